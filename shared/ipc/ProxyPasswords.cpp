/*
 * Carries the proxies' secrets apart from their profiles. splitting moves them out of the profiles
 * into maps keyed by proxy id, startOptions encodes those maps as options, and decodeStartOptions
 * rebuilds the maps on the receiving side. The two option functions share key names and value
 * shapes, so a change in one needs the same change in the other. Decoding reports no errors: bad
 * input only leaves entries out.
 */
#include "shared/ipc/ProxyPasswords.h"

#include "shared/json/Coding.h"
#include "shared/options/RealityOptions.h"

namespace muvelo {
namespace {

// Put in place of a VLESS encryption text, so that the field stays set in the copy and still shows
// that the proxy has one.
constexpr const char* kWithheld = "withheld";
// Still a JSON object, but its downloadSettings is a text and not an object, so
// xhttpExtraHoldsRealitySecrets answers false for it.
constexpr const char* kWithheldXHTTPExtra = R"({"downloadSettings":"withheld"})";

// Rewrites standard Base64 into the URL alphabet and drops the padding: the bytes FB FF encode to
// "+/8=" and come out as "-_8". A 32-byte key gives 43 characters instead of 44.
std::string urlSafeUnpaddedBase64(const Bytes& bytes) {
    std::string out;
    for (char c : base64Encoded(bytes)) {
        if (c == '=') continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

// The result points into the given options, so it may be used only while they live unchanged. Null
// stands for a missing key, which the decoders take as an empty option.
const StartOptionValue* option(const StartOptions& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

// Works in two passes with different strictness. A value of the wrong shape anywhere empties the
// whole result, while an entry of the right shape with a bad id, a missing member or an unparsable
// key or short id is skipped alone.
std::map<UUID, RealityKeys> decodeRealityKeys(const StartOptionValue* value) {
    const auto* entries = value ? value->asDictionary() : nullptr;
    if (!entries) return {};
    // The whole option must be a dictionary of dictionaries of texts.
    for (const auto& [key, entry] : *entries) {
        const auto* members = entry.asDictionary();
        if (!members) return {};
        for (const auto& [name, member] : *members)
            if (!member.asString()) return {};
    }
    std::map<UUID, RealityKeys> keys;
    for (const auto& [key, entry] : *entries) {
        auto id = UUID::fromString(key);
        if (!id) continue;
        // Dereferenced without a check, as are the texts below, because the first pass has already
        // returned for any entry that is not a dictionary of texts.
        const auto& members = *entry.asDictionary();
        auto publicKey = members.find("publicKey");
        auto shortID = members.find("shortId");
        if (publicKey == members.end() || shortID == members.end()) continue;
        auto parsedKey = RealityOptions::parsePublicKey(*publicKey->second.asString());
        auto parsedShortID = RealityOptions::parseShortID(*shortID->second.asString());
        if (!parsedKey || !parsedShortID) continue;
        keys[*id] = RealityKeys{std::move(*parsedKey), std::move(*parsedShortID)};
    }
    return keys;
}

// The counterpart of decodeTextMap: ids become text keys and each secret a text value.
StartOptionValue textDictionary(const std::map<UUID, std::string>& texts) {
    StartOptionValue::Dictionary dictionary;
    for (const auto& [id, text] : texts) dictionary[id.uuidString()] = StartOptionValue{text};
    return StartOptionValue{std::move(dictionary)};
}

} // namespace

std::map<UUID, std::string> ProxyPasswords::decodeTextMap(const StartOptionValue* value) {
    const auto* entries = value ? value->asDictionary() : nullptr;
    if (!entries) return {};
    // Checked before anything is stored, so there is never a partial map. Two texts and one number
    // give nothing, even when the number sits under a key that is no UUID and would have been
    // skipped.
    for (const auto& [key, entry] : *entries)
        if (!entry.asString()) return {};
    std::map<UUID, std::string> texts;
    for (const auto& [key, entry] : *entries)
        if (auto id = UUID::fromString(key)) texts[*id] = *entry.asString();
    return texts;
}

ProxyPasswords ProxyPasswords::decodeStartOptions(const std::optional<StartOptions>& options) {
    if (!options || options->empty()) return {};
    ProxyPasswords secrets;
    // Each option is decoded on its own, so a malformed one loses only its own kind of secret and
    // the others still arrive.
    secrets.byProxyID = decodeTextMap(option(*options, "proxyPasswords"));
    secrets.realityKeysByProxyID = decodeRealityKeys(option(*options, "proxyRealityKeys"));
    secrets.shadowTLSPasswordsByProxyID = decodeTextMap(option(*options, "proxyShadowTLSPasswords"));
    secrets.hysteria2ObfuscationPasswordsByProxyID =
        decodeTextMap(option(*options, "proxyHysteria2ObfuscationPasswords"));
    secrets.vlessEncryptionByProxyID = decodeTextMap(option(*options, "proxyVLESSEncryption"));
    secrets.xhttpExtraByProxyID = decodeTextMap(option(*options, "proxyXHTTPExtra"));
    secrets.keyMaterials = ProxyKeyMaterials::decodeStartOption(option(*options, "proxyKeyMaterials"));
    return secrets;
}

bool xhttpExtraHoldsRealitySecrets(std::string_view text) {
    nlohmann::json extra;
    try {
        extra = json::parseJSON(text);
    } catch (const json::DecodingError&) {
        return false;
    }
    if (!extra.is_object()) return false;
    auto download = extra.find("downloadSettings");
    if (download == extra.end() || !download->is_object()) return false;
    auto reality = download->find("realitySettings");
    if (reality == download->end() || !reality->is_object()) return false;
    // The presence of a name is enough, so an empty or null value counts too.
    return reality->contains("publicKey") || reality->contains("password") || reality->contains("shortId");
}

// Works on a copy of each profile and leaves the input unchanged. Every secret is stored before
// its field is reset, cleared or replaced, an order that must hold because the copy is the source
// of the stored value.
std::pair<std::vector<ProxyProfileDTO>, ProxyPasswords> ProxyPasswords::splitting(
    const std::vector<ProxyProfileDTO>& proxies) {
    ProxyPasswords secrets;
    std::vector<ProxyProfileDTO> copies;
    copies.reserve(proxies.size());
    for (const ProxyProfileDTO& proxy : proxies) {
        ProxyProfileDTO copy = proxy;
        const UUID& id = proxy.id;
        if (copy.password) {
            secrets.byProxyID[id] = *copy.password;
            copy.password.reset();
        }
        if (copy.stream) {
            if (RealityOptions* reality = copy.stream->security.realityOptions()) {
                secrets.realityKeysByProxyID[id] = RealityKeys{reality->publicKey, reality->shortID};
                // Only the contents are emptied. The REALITY options themselves stay, so the copy
                // still shows which kind of security the stream uses.
                reality->publicKey.clear();
                reality->shortID.clear();
            }
        }
        if (copy.shadowsocks && copy.shadowsocks->shadowTLS) {
            secrets.shadowTLSPasswordsByProxyID[id] = copy.shadowsocks->shadowTLS->password;
            copy.shadowsocks->shadowTLS->password.clear();
        }
        if (copy.hysteria2 && copy.hysteria2->obfuscation) {
            secrets.hysteria2ObfuscationPasswordsByProxyID[id] = copy.hysteria2->obfuscation->password;
            copy.hysteria2->obfuscation->password.clear();
        }
        if (copy.vless && copy.vless->encryption) {
            secrets.vlessEncryptionByProxyID[id] = *copy.vless->encryption;
            copy.vless->encryption = kWithheld;
        }
        if (copy.stream && copy.stream->xhttpExtra && xhttpExtraHoldsRealitySecrets(*copy.stream->xhttpExtra)) {
            // The text is taken out whole and not member by member, so the copy also loses its
            // harmless settings until the stored text is put back.
            secrets.xhttpExtraByProxyID[id] = *copy.stream->xhttpExtra;
            copy.stream->xhttpExtra = kWithheldXHTTPExtra;
        }
        ProxyKeyMaterials::Held held;
        if (copy.ssh && copy.ssh->privateKey) {
            std::string digest = copy.ssh->privateKey->sha256Digest();
            // Keyed by digest, so equal materials are stored once: three proxies with the same SSH
            // key give one entry in byDigest and three in heldByProxy.
            secrets.keyMaterials.byDigest[digest] = *copy.ssh->privateKey;
            held.sshPrivateKey = std::move(digest);
            copy.ssh->privateKey.reset();
        }
        if (copy.tls.clientIdentity) {
            std::string digest = copy.tls.clientIdentity->sha256Digest();
            secrets.keyMaterials.byDigest[digest] = *copy.tls.clientIdentity;
            held.tlsClientIdentity = std::move(digest);
            copy.tls.clientIdentity.reset();
        }
        // A proxy without materials gets no entry. isEmpty and startOptions rely on this, as they
        // take an empty heldByProxy to mean that there are no key materials.
        if (held.sshPrivateKey || held.tlsClientIdentity) secrets.keyMaterials.heldByProxy[id.uuidString()] = held;
        copies.push_back(std::move(copy));
    }
    return {std::move(copies), std::move(secrets)};
}

bool ProxyPasswords::isEmpty() const {
    return byProxyID.empty() && realityKeysByProxyID.empty() && shadowTLSPasswordsByProxyID.empty() &&
           hysteria2ObfuscationPasswordsByProxyID.empty() && vlessEncryptionByProxyID.empty() &&
           xhttpExtraByProxyID.empty() && keyMaterials.heldByProxy.empty();
}

StartOptions ProxyPasswords::startOptions() const {
    StartOptions options;
    // Written even when the map is empty, so the options built here are never empty themselves.
    options["proxyPasswords"] = textDictionary(byProxyID);
    if (!realityKeysByProxyID.empty()) {
        StartOptionValue::Dictionary keys;
        for (const auto& [id, reality] : realityKeysByProxyID) {
            // The member names and text forms have to match what decodeRealityKeys looks up and
            // parses. An entry lacking either member would be skipped there.
            keys[id.uuidString()] = StartOptionValue{StartOptionValue::Dictionary{
                {"publicKey", StartOptionValue{urlSafeUnpaddedBase64(reality.publicKey)}},
                {"shortId", StartOptionValue{RealityOptions::shortIDText(reality.shortID)}}}};
        }
        options["proxyRealityKeys"] = StartOptionValue{std::move(keys)};
    }
    if (!shadowTLSPasswordsByProxyID.empty())
        options["proxyShadowTLSPasswords"] = textDictionary(shadowTLSPasswordsByProxyID);
    if (!hysteria2ObfuscationPasswordsByProxyID.empty())
        options["proxyHysteria2ObfuscationPasswords"] = textDictionary(hysteria2ObfuscationPasswordsByProxyID);
    if (!vlessEncryptionByProxyID.empty()) options["proxyVLESSEncryption"] = textDictionary(vlessEncryptionByProxyID);
    if (!xhttpExtraByProxyID.empty()) options["proxyXHTTPExtra"] = textDictionary(xhttpExtraByProxyID);
    if (!keyMaterials.heldByProxy.empty()) {
        try {
            // Travels as the bytes of one JSON record, unlike the dictionaries above, because
            // ProxyKeyMaterials::decodeStartOption accepts only a data value.
            options["proxyKeyMaterials"] = StartOptionValue{json::encodeJSONData(keyMaterials)};
        } catch (const json::EncodingError&) {
            // The materials stay behind; the proxies that need them start disabled.
        }
    }
    return options;
}

} // namespace muvelo
