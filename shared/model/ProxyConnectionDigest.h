#pragma once

// A fixed-length text that changes whenever a setting changes that the outer connection to a proxy server
// is opened with. Pools of shared carriers key each carrier by the proxy's identifier and this digest, so a
// carrier opened under earlier settings is never handed out for new ones. Lives only in memory.

#include "shared/model/ProxyProfileDTO.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace muvelo::ProxyConnectionDigest {

// The connection-relevant settings of one proxy. Key material appears only as digests.
struct Opened {
    ProxyType type = ProxyType::socks5;
    std::string host;
    int64_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    ProxyTLSOptions tls;  // without its client identity
    std::optional<Hysteria2Options> hysteria2;
    std::optional<TUICOptions> tuic;
    std::optional<AnyTLSOptions> anytls;
    std::optional<HTTP2ProxyOptions> http2;
    std::optional<MASQUEOptions> masque;
    std::optional<std::string> ssh;             // SSHOptions::sha256Digest
    std::optional<std::string> clientIdentity;  // ProxyKeyMaterial::sha256Digest
    std::optional<ProxyStreamOptions> stream;
    std::optional<OutboundInterface> interface;
    std::optional<std::string> front;  // frontText of the profile's front

    static Opened of(const ProxyProfileDTO& profile);
};

// Encoding only: the record is never read back.
void to_json(nlohmann::json& json, const Opened& value);

// "proxy:" and the front proxy's own digest, "direct", "entry:<interface name>:<true|false>" or
// "unresolvable"; the policy groups do not enter it.
std::string frontText(const ProxyFront& front);

// 64 lower-case hexadecimal characters. Never fails: a profile whose record cannot be encoded gets a
// digest of fresh random bytes, which matches no other, so it never shares a carrier.
std::string digest(const ProxyProfileDTO& profile);

} // namespace muvelo::ProxyConnectionDigest
