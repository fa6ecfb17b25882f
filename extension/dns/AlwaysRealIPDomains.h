#pragma once

// The user's list of domains that always resolve for real, never to fake addresses: validated,
// compiled into a host filter and held for the DNS handlers.

#include "shared/filters/AlwaysRealIPList.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class AlwaysRealIPDomains {
public:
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
