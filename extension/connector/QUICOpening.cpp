#include "extension/connector/QUICOpening.h"

#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/ProxyTransportEndpoint.h"

namespace muvelo::QUICOpening {

std::optional<platform::net::Interface> requiredInterface(const ProxyProfileDTO& profile) {
    if (profile.port < 0 || profile.port > 65535)
        throw ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{});
    return ProxyTransportConnection::requiredInterface(ProxyTransportEndpoint(profile));
}

std::optional<QUICProxyConnection::Hopping> hopping(const std::optional<HopPortSet>& ports,
                                                    const std::optional<HopInterval>& interval) {
    return QUICProxyConnection::Hopping::over(ports, interval);
}

std::string hoppingText(const QUICProxyConnection::Hopping& hopping) {
    return "hopping over " + std::to_string(hopping.ports.count()) + " ports every " + hopping.interval.text() + "s";
}

} // namespace muvelo::QUICOpening
