#include "shared/model/ProxyTransportEndpoint.h"

#include "shared/model/FrontProxyError.h"

namespace muvelo {

ProxyTransportEndpoint::ProxyTransportEndpoint(const ProxyProfileDTO& profile)
    : outboundInterface(profile.outboundInterface), frontProxyID(profile.frontProxyID), front(profile.front) {}

ProxyTransportEndpoint::Departure ProxyTransportEndpoint::departure() const {
    if (!frontProxyID) return Departure::straight(outboundInterface);
    if (!front) throw FrontProxyError::unresolved();
    return std::visit(
        [&](const auto& c) -> Departure {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, ProxyFront::Proxy>) {
                return Departure::through(c._0);
            } else if constexpr (std::is_same_v<Case, ProxyFront::Direct>) {
                return Departure::straight(outboundInterface);
            } else if constexpr (std::is_same_v<Case, ProxyFront::DirectEntry>) {
                return Departure::straight(c._0.outboundInterface);
            } else {
                throw FrontProxyError::unresolvable(c._0.description());
            }
        },
        front->value());
}

} // namespace muvelo
