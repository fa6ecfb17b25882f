#pragma once

// The user's list of domains that always resolve for real, never to fake addresses: validated,
// compiled into a host filter and held for the DNS handlers.

#include "shared/filters/CompiledFilter.h"
#include "platform/foundation/Error.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class AlwaysRealIPError : public Error {
public:
    enum class Kind { notADomain, matchAllNotAllowed, subdomainsNeedStar, onlyLeadingLabelWildcard };
    AlwaysRealIPError(Kind kind, std::string entry);

    Kind kind() const noexcept { return kind_; }
    const std::string& entry() const noexcept { return entry_; }
    friend bool operator==(const AlwaysRealIPError& a, const AlwaysRealIPError& b) {
        return a.kind_ == b.kind_ && a.entry_ == b.entry_;
    }

    static constexpr std::string_view exampleEntry = "*.cdn.example.com";

private:
    Kind kind_;
    std::string entry_;
};

class AlwaysRealIPDomains {
public:
    // The installed extension graph's; with none installed, one made on first use and never freed.
    static AlwaysRealIPDomains& shared();

    // No filter for an empty list; throws AlwaysRealIPError or HostPortMatcherError for a bad entry.
    static std::optional<CompiledFilter> compile(std::optional<std::string_view> text);
    // Installs the compiled list (a rejected list switches it off) and returns the settings summary.
    std::string apply(std::optional<std::string_view> text);
    std::optional<CompiledFilter> currentFilter() const;

private:
    mutable std::mutex lock_;
    std::optional<CompiledFilter> filter_;
};

} // namespace muvelo
