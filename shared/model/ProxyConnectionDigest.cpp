#include "shared/model/ProxyConnectionDigest.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureRandom.h"
#include "shared/json/Coding.h"

namespace muvelo::ProxyConnectionDigest {
namespace {

std::string hexLower(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string sha256Hex(const Bytes& bytes) { return hexLower(platform::crypto::SHA256::hash(bytes)); }

} // namespace

Opened Opened::of(const ProxyProfileDTO& p) {
    Opened record;
    record.type = p.type;
    record.host = p.host;
    record.port = p.port;
    record.username = p.username;
    record.password = p.password;
    record.tls = p.tls;
    record.tls.clientIdentity = std::nullopt;
    record.hysteria2 = p.hysteria2;
    record.tuic = p.tuic;
    record.anytls = p.anytls;
    record.http2 = p.http2;
    record.masque = p.masque;
    if (p.ssh) record.ssh = p.ssh->sha256Digest();
    if (p.tls.clientIdentity) record.clientIdentity = p.tls.clientIdentity->sha256Digest();
    record.stream = p.stream;
    record.interface = p.outboundInterface;
    if (p.front) record.front = frontText(*p.front);
    return record;
}

void to_json(nlohmann::json& j, const Opened& v) {
    json::Writer w(j);
    w.set("type", v.type);
    w.set("host", v.host);
    w.set("port", v.port);
    w.set("username", v.username);
    w.set("password", v.password);
    w.set("tls", v.tls);
    w.set("hysteria2", v.hysteria2);
    w.set("tuic", v.tuic);
    w.set("anytls", v.anytls);
    w.set("http2", v.http2);
    w.set("masque", v.masque);
    w.set("ssh", v.ssh);
    w.set("clientIdentity", v.clientIdentity);
    w.set("stream", v.stream);
    w.set("interface", v.interface);
    w.set("front", v.front);
}

std::string frontText(const ProxyFront& front) {
    return std::visit(
        [](const auto& c) -> std::string {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, ProxyFront::Proxy>) {
                return "proxy:" + digest(c._0);
            } else if constexpr (std::is_same_v<Case, ProxyFront::Direct>) {
                return "direct";
            } else if constexpr (std::is_same_v<Case, ProxyFront::DirectEntry>) {
                const OutboundInterface& interface = c._0.outboundInterface;
                return "entry:" + interface.name + ":" + (interface.fallsBackToDefault ? "true" : "false");
            } else {
                return "unresolvable";
            }
        },
        front.value());
}

std::string digest(const ProxyProfileDTO& profile) {
    Bytes encoded;
    try {
        nlohmann::json record;
        to_json(record, Opened::of(profile));
        std::string text = json::dumpJSON(record, json::EncodeOptions{.sortedKeys = true});
        encoded.assign(text.begin(), text.end());
    } catch (const json::EncodingError&) {
        // Empty input would give every unencodable profile one shared digest, so a carrier opened under
        // other settings could be reused; random input keeps this profile out of every pool match.
        encoded = platform::crypto::SecureRandom::bytes(32);
    }
    return sha256Hex(encoded);
}

} // namespace muvelo::ProxyConnectionDigest
