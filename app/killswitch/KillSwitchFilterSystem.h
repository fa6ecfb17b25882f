#pragma once

// The content-filter configuration as the kill switch sees it: its state, what a load answers and a
// save writes, and the three operations on the system's one filter configuration of this app.

#include "app/window/KillSwitchFilterState.h"
#include "platform/runtime/Awaitable.h"
#include "shared/ipc/KillSwitchRouting.h"
#include "shared/ipc/RoutingConfiguration.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// The case name: "notInstalled", "enabled" or "disabled".
std::string_view rawValue(KillSwitchFilterState state);
std::optional<KillSwitchFilterState> killSwitchFilterStateFromRawValue(std::string_view raw);
// The case name, or "unread" for a state not known yet.
std::string stateName(const std::optional<KillSwitchFilterState>& state);

struct KillSwitchFilterRecord {
    KillSwitchFilterState state = KillSwitchFilterState::notInstalled;
    // Absent when not installed, and when the configuration carries no readable copy.
    std::optional<KillSwitchVendorConfiguration> vendor;

    static const KillSwitchFilterRecord notInstalled;

    friend bool operator==(const KillSwitchFilterRecord&, const KillSwitchFilterRecord&) = default;
};

struct KillSwitchFilterSave {
    KillSwitchVendorConfiguration vendor;
    bool isEnabled = false;

    friend bool operator==(const KillSwitchFilterSave&, const KillSwitchFilterSave&) = default;
};

// Why the filter configuration was refused, as far as the refusing side said.
struct KillSwitchRefusal {
    // Its own words (outside text); none when it gave none.
    std::optional<std::string> reason;
    // MuveloCore takes its flows from the local proxy, which sees only the programs that use it: there
    // the filter can hold no app.
    bool underLocalProxy = false;
    friend bool operator==(const KillSwitchRefusal&, const KillSwitchRefusal&) = default;
};

// What the user does when the filter was refused under the local proxy: the window's own install of
// the system host, named as its button is.
inline constexpr const char* killSwitchTransparentCaptureStep =
    "Kill Switch needs MuveloCore with transparent capture, which runs as root, as the system host (it needs "
    "CAP_NET_ADMIN and CAP_NET_RAW). Press Install System Host: the desktop asks for your password, then Muvelo "
    "drives the system host and Kill Switch can be turned on.";
// The details of the activity entry of a refused filter: the refusing side's words, and what to do.
std::string killSwitchRefusalDetails(const KillSwitchRefusal& refusal);

// The system refused the filter configuration.
class KillSwitchFilterSystemError : public std::runtime_error {
public:
    enum class Case { permissionDenied };
    explicit KillSwitchFilterSystemError(Case which = Case::permissionDenied, KillSwitchRefusal refusal = {});
    Case which() const noexcept { return which_; }
    const KillSwitchRefusal& refusal() const noexcept { return refusal_; }
    friend bool operator==(const KillSwitchFilterSystemError& a, const KillSwitchFilterSystemError& b) {
        return a.which_ == b.which_ && a.refusal_ == b.refusal_;
    }

private:
    Case which_;
    KillSwitchRefusal refusal_;
};

// Load, save and remove of the app's one content-filter configuration, run on the caller's executor.
// Each may fail with the system's error; a refused save fails with KillSwitchFilterSystemError.
class KillSwitchFilterSystem {
public:
    virtual ~KillSwitchFilterSystem() = default;
    virtual asio::awaitable<KillSwitchFilterRecord> load() = 0;
    virtual asio::awaitable<void> save(KillSwitchFilterSave save) = 0;
    virtual asio::awaitable<void> remove() = 0;
    // Whether root's MuveloFilter, started at boot, holds this user's kill-switch apps whenever MuveloCore
    // does not serve: what is known of the filter when nothing answers for its configuration.
    virtual bool heldByBootFilter() { return false; }
};

// The rules the content filter holds apps by: those that take effect, with the kill switch on, not
// sent direct. Child rules included.
std::vector<AppRuleDTO> killSwitchRules(const std::vector<AppRuleDTO>& rules);
// Of those, the top-level ones: one per app.
int topLevelKillSwitchRuleCount(const std::vector<AppRuleDTO>& rules);

} // namespace muvelo
