#pragma once

// What the crash reports carry of the app's state, and the flag the extension's crash harvester leaves
// for the main window.

#include <optional>
#include <string>

namespace muvelo {

// Least version: the crash-diagnostics issue gives it a sink (the crash reporter) and the rest of its
// context; until then it keeps the page shown in memory.
class CrashContext {
public:
    static CrashContext& shared();
    // The raw value of the page shown last ("Dashboard", "PolicyGroups", ...).
    const std::optional<std::string>& page() const noexcept { return page_; }
    void setPage(std::string page) { page_ = std::move(page); }
    // Whether a crash reporter takes custom values; none is configured on this platform yet.
    bool hasSink() const noexcept { return false; }

private:
    std::optional<std::string> page_;
};

struct ExtensionCrashHarvester {
    // A Boolean user default: true when crash reports of the extension were found that were not seen.
    static constexpr const char* pendingNoticeKey = "ExtensionCrashHarvester.pendingNotice";
};

} // namespace muvelo
