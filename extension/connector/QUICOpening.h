#pragma once

// What every opener of a pooled QUIC connection (HTTP/3, Hysteria2, TUIC) does before it dials: the checks
// of the profile and the interface the connection must use, and the hopping texts its log lines share.

#include "platform/net/Interface.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/HopPortSet.h"
#include "shared/transport/QUICProxyConnection.h"

#include <optional>
#include <string>

namespace muvelo::QUICOpening {

// Refuses a port outside 0 to 65535 (invalidEndpoint), a proxy reached through front proxies
// (needsConnectionOfItsOwn: QUIC is never chained) and an outbound interface that cannot be used; gives
// the interface the connection must leave through, none for any.
std::optional<platform::net::Interface> requiredInterface(const ProxyProfileDTO& profile);

// Hopping over a set of two or more ports, every `interval` (30 seconds when none); none otherwise.
std::optional<QUICProxyConnection::Hopping> hopping(const std::optional<HopPortSet>& ports,
                                                    const std::optional<HopInterval>& interval);
// "hopping over 11 ports every 10-20s".
std::string hoppingText(const QUICProxyConnection::Hopping& hopping);

} // namespace muvelo::QUICOpening
