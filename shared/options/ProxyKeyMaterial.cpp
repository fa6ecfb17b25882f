#include "shared/options/ProxyKeyMaterial.h"

#include "shared/json/Coding.h"
#include "platform/crypto/Digest.h"
#include "shared/options/OptionText.h"

#include <ostream>

namespace muvelo {

MUVELO_JSON_ENUM(ProxyKeyMaterial::Kind, {ProxyKeyMaterial::Kind::ed25519, "ed25519"},
                 {ProxyKeyMaterial::Kind::p256, "p256"}, {ProxyKeyMaterial::Kind::p384, "p384"},
                 {ProxyKeyMaterial::Kind::p521, "p521"}, {ProxyKeyMaterial::Kind::rsa, "rsa"})

std::string_view ProxyKeyMaterial::rawValue(Kind kind) {
    return *muveloJSONEnumTexts(static_cast<const Kind*>(nullptr)).text(kind);
}

std::optional<ProxyKeyMaterial::Kind> ProxyKeyMaterial::kindFromRawValue(std::string_view text) {
    return muveloJSONEnumTexts(static_cast<const Kind*>(nullptr)).value(text);
}

bool ProxyKeyMaterial::isPlausiblePrivateKey(Kind kind, const Bytes& privateKey) {
    auto x963 = [&](std::size_t length) { return privateKey.size() == length && privateKey[0] == 0x04; };
    switch (kind) {
    case Kind::ed25519:
        return privateKey.size() == 32;
    case Kind::p256:
        return x963(97);
    case Kind::p384:
        return x963(145);
    case Kind::p521:
        return x963(199);
    case Kind::rsa:
        return !privateKey.empty() && privateKey[0] == 0x30;
    }
    return false;
}

std::string ProxyKeyMaterial::sha256Digest() const {
    platform::crypto::SHA256 hash;
    hash.update(optiontext::utf8(rawValue(kind)));
    auto feed = [&](const Bytes& buffer) {
        const auto n = static_cast<uint32_t>(buffer.size());
        const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        hash.update(length);
        hash.update(buffer);
    };
    feed(privateKey);
    for (const Bytes& certificate : certificateChain) feed(certificate);
    return optiontext::hexLower(hash.finalize());
}

std::string ProxyKeyMaterial::description() const {
    return "ProxyKeyMaterial(" + std::string(rawValue(kind)) + ", " + std::to_string(certificateChain.size()) +
           " certificate(s), " + sha256Digest().substr(0, 8) + ")";
}

std::ostream& operator<<(std::ostream& out, const ProxyKeyMaterial& value) { return out << value.description(); }

void to_json(nlohmann::json& j, const ProxyKeyMaterial& v) {
    json::Writer w(j);
    w.set("kind", v.kind);
    w.set("privateKey", v.privateKey);
    w.set("certificateChain", v.certificateChain);
}

void from_json(const nlohmann::json& j, ProxyKeyMaterial& v) {
    json::Reader r(j);
    v.kind = r.required<ProxyKeyMaterial::Kind>("kind");
    v.privateKey = r.required<Bytes>("privateKey");
    v.certificateChain = r.value<std::vector<Bytes>>("certificateChain", {});
    if (!ProxyKeyMaterial::isPlausiblePrivateKey(v.kind, v.privateKey)) {
        r.fail("privateKey", json::DecodingError::Kind::dataCorrupted,
               "not a " + std::string(ProxyKeyMaterial::rawValue(v.kind)) + " private key");
    }
}

} // namespace muvelo
