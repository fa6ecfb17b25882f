#include "shared/transport/ConnectionSupportTypes.h"

#include "shared/model/ProxyProfileDTO.h"

#include <functional>

namespace muvelo {

UDPRelayKey UDPRelayKey::destination(std::string_view host, uint16_t port) {
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return UDPRelayKey{Kind::destination, std::move(lower), port};
}

UDPRelayKey UDPRelayKey::forProfile(const ProxyProfileDTO& profile, std::string_view host, uint16_t port) {
    if (profile.type != ProxyType::vmess && profile.type != ProxyType::vless) return shared();
    const bool vision = profile.type == ProxyType::vless && profile.vless && profile.vless->flow == VLESSFlow::vision;
    const bool xudp = profile.packetEncoding.value_or(V2RayPacketEncoding::plain) == V2RayPacketEncoding::xudp;
    if (vision || xudp) return shared();
    return destination(host, port);
}

} // namespace muvelo

std::size_t std::hash<muvelo::UDPRelayKey>::operator()(const muvelo::UDPRelayKey& key) const noexcept {
    if (key.kind == muvelo::UDPRelayKey::Kind::shared) return std::hash<int>()(0);
    std::size_t h = std::hash<int>()(1);
    h = h * 31 + std::hash<std::string>()(key.host);
    return h * 31 + std::hash<uint16_t>()(key.port);
}
