#pragma once

// A proxy's private-network routes as the user writes them: addresses and networks only, one term per
// entry. Read where the extension routes and where the app checks an entry before it is saved.

#include "platform/foundation/Error.h"
#include "shared/filters/CompiledFilter.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// An entry of a proxy's private-network routes that names no address or network.
class PrivateNetworkRoutesError : public Error {
public:
    enum class Kind { notAnAddress, matchAllNotAllowed };
    static PrivateNetworkRoutesError notAnAddress(std::string entry);
    static PrivateNetworkRoutesError matchAllNotAllowed(std::string entry);

    Kind kind() const noexcept { return kind_; }
    const std::string& entry() const noexcept { return entry_; }
    friend bool operator==(const PrivateNetworkRoutesError& a, const PrivateNetworkRoutesError& b) {
        return a.kind_ == b.kind_ && a.entry_ == b.entry_;
    }

private:
    PrivateNetworkRoutesError(Kind kind, std::string entry);
    Kind kind_;
    std::string entry_;
};

// None for a text with no entry; throws PrivateNetworkRoutesError or HostPortMatcherError at the first
// bad entry.
std::optional<CompiledFilter> privateNetworkRoutesFilter(std::optional<std::string_view> routes);

} // namespace muvelo
