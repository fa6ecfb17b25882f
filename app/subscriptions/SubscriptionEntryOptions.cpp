/*
 * Maps one entry of a subscription list to a proxy draft, with one function per protocol and
 * shared ones for TLS, Reality and the Shadowsocks plugins. A protocol function sets the draft's
 * type, puts the credential into the candidate's secret and fills the options; VMess and VLESS
 * then go through mapV2RayEntryOptions for security and transport. The result is inverted from
 * what one might expect: a returned reason means the entry is refused, and nullopt means it was
 * mapped. A refusal can leave the candidate half filled, so its draft must not be used. Many
 * missing texts become empty strings instead of refusals.
 */
#include "app/subscriptions/SubscriptionEntryOptions.h"

#include "app/subscriptions/SubscriptionEntryReaders.h"
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionTransports.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <array>

namespace muvelo {

namespace entryoptions {
namespace {

using SubscriptionImport::entryFlag;
using SubscriptionImport::entryInteger;
using SubscriptionImport::entryList;
using SubscriptionImport::entryText;
using SubscriptionImport::entryValue;
using SubscriptionImport::lowercased;

// The text should name the option together with its value, as in "cipher X", since it is the only
// detail the reason carries.
SubscriptionSkipReason unsupported(std::string text) {
    return SubscriptionSkipReason{SubscriptionSkipReason::Kind::unsupportedOption, std::move(text)};
}

// A missing flag, or one that entryFlag cannot read, counts as false.
bool isTrue(std::string_view key, const SubscriptionYAMLValue& in) { return entryFlag(key, in).value_or(false); }

// The plugin's options; a value that is no mapping has no keys.
SubscriptionYAMLValue pluginOptions(const SubscriptionYAMLValue& entry) {
    // The empty mapping lets the plugin functions look up their keys without a special case; they
    // then see every option as absent.
    return entryValue("plugin-opts", entry).value_or(SubscriptionYAMLValue::mapping({}));
}

// Builds the security value for the transport from the draft's texts, so mapEntryRealityOptions
// has to run first.
StreamSecurity realitySecurity(const ProxyDraft::RealityFields& fields) {
    RealityOptions options;
    // Trimmed only for the options built here; the draft keeps the text as it was given.
    options.serverName = std::string(SubscriptionImport::trimmedBlanks(fields.serverName));
    // A key that does not read gives no bytes; the draft keeps its text for the validation to name.
    options.publicKey = RealityOptions::parsePublicKey(fields.publicKey).value_or(Bytes{});
    options.shortID = RealityOptions::parseShortID(fields.shortID).value_or(Bytes{});
    // The same for each entry: no field of the draft is consulted for it.
    options.fingerprint = RealityFingerprint::chrome;
    options.postQuantum = fields.postQuantum;
    return StreamSecurity::reality(std::move(options));
}

} // namespace
} // namespace entryoptions

// Replaces the draft's TLS options as a whole, so values set earlier do not survive.
void SubscriptionImport::mapEntryTLSOptions(const SubscriptionYAMLValue& entry, ProxyDraft& draft) {
    ProxyTLSOptions tls;
    tls.serverName = entryText("servername", entry);
    // The second key is read only when the first gives no text; with both present, "servername"
    // wins.
    if (!tls.serverName) tls.serverName = entryText("sni", entry);
    tls.skipsCertificateVerification = entryoptions::isTrue("skip-cert-verify", entry);
    tls.alpn = entryList("alpn", entry);
    // In this place the key holds the hash of a certificate, not the client fingerprint that
    // Reality uses.
    tls.certificateSHA256 = entryText("fingerprint", entry);
    tls.verifyName = entryText("name-cert-verify", entry);
    draft.tls = std::move(tls);
}

// The return value tells the caller which security to use: true for Reality, false for a look at
// TLS instead. On false the draft has not been touched.
bool SubscriptionImport::mapEntryRealityOptions(const SubscriptionYAMLValue& entry, ProxyDraft& draft) {
    const auto reality = entryValue("reality-opts", entry);
    if (!reality) return false;
    // The server name sits on the entry itself, while the keys below come from the nested mapping.
    auto serverName = entryText("servername", entry);
    if (!serverName) serverName = entryText("sni", entry);
    draft.reality.serverName = serverName.value_or("");
    draft.reality.publicKey = entryText("public-key", *reality).value_or("");
    draft.reality.shortID = entryText("short-id", *reality).value_or("");
    draft.reality.postQuantum = entryoptions::isTrue("support-x25519mlkem768", *reality);
    return true;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapShadowTLSPlugin(const SubscriptionYAMLValue& entry, ProxyDraft& draft) {
    const SubscriptionYAMLValue options = entryoptions::pluginOptions(entry);
    // Applies when no version is given. A version of 3 selects v3, 2 keeps this value, and 1 is
    // refused as "ShadowTLS v1".
    ShadowTLSVersion version = ShadowTLSVersion::v2;
    if (const auto number = entryInteger("version", options)) {
        if (*number == 3) version = ShadowTLSVersion::v3;
        else if (*number != 2) return entryoptions::unsupported("ShadowTLS v" + std::to_string(*number));
    }
    // A missing host or password becomes empty text here and does not refuse the entry.
    draft.shadowsocks.shadowTLS =
        ShadowTLSOptions{version, entryText("host", options).value_or(""), entryText("password", options).value_or("")};
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapSimpleObfsPlugin(const SubscriptionYAMLValue& entry, ProxyDraft& draft) {
    const SubscriptionYAMLValue options = entryoptions::pluginOptions(entry);
    const auto mode = entryText("mode", options);
    // There is no default mode: without one the entry is invalid, which is a different kind of
    // reason from an unsupported mode.
    if (!mode) return SubscriptionSkipReason{SubscriptionSkipReason::Kind::invalid, "simple-obfs without a mode"};
    SimpleObfsOptions obfs;
    // Compared in lower case, so "TLS" is accepted; the refusal below quotes the mode as it was
    // written.
    const std::string lowered = lowercased(*mode);
    if (lowered == "http") obfs.mode = SimpleObfsOptions::Mode::http;
    else if (lowered == "tls") obfs.mode = SimpleObfsOptions::Mode::tls;
    else return entryoptions::unsupported("obfs mode " + *mode);
    obfs.host = entryText("host", options);
    draft.shadowsocks.obfs = std::move(obfs);
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapShadowsocksEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    ProxyDraft& draft = candidate.draft;
    draft.type = ProxyType::shadowsocks;
    const auto cipher = entryText("cipher", entry);
    if (!cipher) return SubscriptionSkipReason{SubscriptionSkipReason::Kind::invalid, "no cipher"};
    const auto method = shadowsocksMethodFromSubscriptionText(*cipher);
    if (!method) return entryoptions::unsupported("cipher " + *cipher);
    // Has to come before the plugin is read. The plugin functions write into this value, and
    // assigning it afterwards would erase their shadowTLS or obfs options.
    draft.shadowsocks = ShadowsocksOptions{*method, std::nullopt, std::nullopt, std::nullopt};
    candidate.secret = entryText("password", entry);
    if (const auto plugin = entryText("plugin", entry)) {
        const std::string lowered = lowercased(*plugin);
        // Stays empty for "none" and for a plugin that was mapped, so both go on to the UDP flag
        // below.
        std::optional<SubscriptionSkipReason> refusal;
        if (lowered == "none") {
            // No plugin.
        } else if (lowered == "shadow-tls") {
            refusal = mapShadowTLSPlugin(entry, draft);
        } else if (lowered == "obfs" || lowered == "obfs-local" || lowered == "simple-obfs") {
            refusal = mapSimpleObfsPlugin(entry, draft);
        } else {
            refusal = entryoptions::unsupported("plugin " + *plugin);
        }
        if (refusal) return refusal;
    }
    // The entry is kept, but marked as not offering UDP. When the flag is false or missing,
    // statedUDP keeps the value it had.
    if (entryoptions::isTrue("udp-over-tcp", entry)) candidate.statedUDP = false;
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapTrojanEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    ProxyDraft& draft = candidate.draft;
    draft.type = ProxyType::trojan;
    candidate.secret = entryText("password", entry);
    // The options alone do not refuse the entry; they have to be switched on with "enabled".
    if (const auto ss = entryValue("ss-opts", entry); ss && entryoptions::isTrue("enabled", *ss)) {
        return entryoptions::unsupported("ss-opts");
    }
    // Reality takes precedence. Without it the entry uses TLS whether or not it has a "tls" key,
    // unlike VMess and VLESS, which stay without security unless the key is true.
    if (mapEntryRealityOptions(entry, draft)) return entryTransport(entry, draft, entryoptions::realitySecurity(draft.reality));
    mapEntryTLSOptions(entry, draft);
    return entryTransport(entry, draft, StreamSecurity::tls());
}

// Chooses the security first, because the transport is built from it. The type and the credential
// have to be set by the caller.
std::optional<SubscriptionSkipReason> SubscriptionImport::mapV2RayEntryOptions(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    ProxyDraft& draft = candidate.draft;
    StreamSecurity security = StreamSecurity::none();
    // The presence of "reality-opts" is enough; the "tls" flag is not looked at in that case.
    if (mapEntryRealityOptions(entry, draft)) {
        security = entryoptions::realitySecurity(draft.reality);
    } else if (entryoptions::isTrue("tls", entry)) {
        mapEntryTLSOptions(entry, draft);
        security = StreamSecurity::tls();
    }
    if (auto refusal = entryTransport(entry, draft, security)) return refusal;
    // Either spelling turns it on, and the second in any letter case. Other packet encodings are
    // neither refused nor stored, and the draft keeps its default.
    if (entryoptions::isTrue("xudp", entry) || lowercased(entryText("packet-encoding", entry).value_or("")) == "xudp") {
        draft.packetEncoding = V2RayPacketEncoding::xudp;
    }
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapVMessEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    candidate.draft.type = ProxyType::vmess;
    candidate.secret = entryText("uuid", entry);
    // A missing cipher is treated as "auto", whereas a Shadowsocks entry without one is refused.
    const std::string cipher = entryText("cipher", entry).value_or("auto");
    const auto security = vmessSecurityFromSubscriptionText(cipher);
    if (!security) return entryoptions::unsupported("cipher " + cipher);
    candidate.draft.vmess.security = *security;
    return mapV2RayEntryOptions(entry, candidate);
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapVLESSEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    candidate.draft.type = ProxyType::vless;
    candidate.secret = entryText("uuid", entry);
    // Without the key the draft keeps its default flow; a text that does not read as a flow
    // refuses the entry, so it is not used with a different flow from the one it asks for.
    if (const auto flowText = entryText("flow", entry)) {
        const auto flow = vlessFlowFromSubscriptionText(*flowText);
        if (!flow) return entryoptions::unsupported("flow " + *flowText);
        candidate.draft.vless.flow = *flow;
    }
    // "None" is left out, so a set value means that encryption is wanted. The text is copied
    // without being parsed, and problems in it do not refuse the entry here.
    if (const auto encryption = entryText("encryption", entry); encryption && !VLESSEncryptionConfig::isNone(*encryption)) {
        candidate.draft.vless.encryption = *encryption;
    }
    return mapV2RayEntryOptions(entry, candidate);
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapSOCKSEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    // One flag decides both the proxy type and whether the TLS keys are read; without it a "sni"
    // or "alpn" in the entry has no effect.
    const bool tls = entryoptions::isTrue("tls", entry);
    candidate.draft.type = tls ? ProxyType::socks5TLS : ProxyType::socks5;
    candidate.draft.username = entryText("username", entry);
    candidate.secret = entryText("password", entry);
    if (tls) mapEntryTLSOptions(entry, candidate.draft);
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapHTTPEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    const bool tls = entryoptions::isTrue("tls", entry);
    candidate.draft.type = tls ? ProxyType::https : ProxyType::http;
    candidate.draft.username = entryText("username", entry);
    candidate.secret = entryText("password", entry);
    // Only a mapping with at least one header refuses the entry. An empty mapping, or a value of
    // another kind, asks for nothing and passes.
    if (const auto headers = entryValue("headers", entry);
        headers && headers->kind() == SubscriptionYAMLValue::Kind::mapping && !headers->entries().empty()) {
        return entryoptions::unsupported("CONNECT headers");
    }
    if (tls) mapEntryTLSOptions(entry, candidate.draft);
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapHysteria2Entry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    ProxyDraft& draft = candidate.draft;
    draft.type = ProxyType::hysteria2;
    candidate.secret = entryText("password", entry);
    // Some entries carry the credential under "auth"; it is read only when "password" gives no
    // text.
    if (!candidate.secret) candidate.secret = entryText("auth", entry);
    // Refused as soon as the key has a value, without looking for a switch inside as with ECH
    // below.
    if (entryValue("realm-opts", entry)) return entryoptions::unsupported("realm");
    if (const auto ech = entryValue("ech-opts", entry)) {
        // A sequence counts as switched on by being there, a mapping only when "enable" is true.
        // Thus a mapping with "enable" false is accepted.
        if (ech->kind() == SubscriptionYAMLValue::Kind::sequence ||
            (ech->kind() == SubscriptionYAMLValue::Kind::mapping && entryoptions::isTrue("enable", *ech))) {
            return entryoptions::unsupported("ECH");
        }
    }
    ProxyDraft::Hysteria2Fields fields;
    fields.ports = entryText("ports", entry).value_or("");
    fields.hopInterval = entryText("hop-interval", entry).value_or("");
    // A missing key becomes "none", so the chain below refuses only names it does not know.
    const std::string obfs = lowercased(entryText("obfs", entry).value_or("none"));
    if (obfs == "salamander" || obfs == "gecko") {
        fields.obfuscation = obfs == "salamander" ? Hysteria2Obfuscation::Kind::salamander : Hysteria2Obfuscation::Kind::gecko;
        fields.obfuscationPassword = entryText("obfs-password", entry).value_or("");
        fields.minimumPacketSize = entryInteger("obfs-min-packet-size", entry);
        fields.maximumPacketSize = entryInteger("obfs-max-packet-size", entry);
    } else if (obfs != "none") {
        return entryoptions::unsupported("obfs " + obfs);
    }
    // Only the download rate is taken over, and the field keeps its default when the entry states
    // none.
    if (const auto down = entryText("down", entry)) fields.downloadMbps = bandwidthMbps(*down);
    draft.hysteria2 = std::move(fields);
    mapEntryTLSOptions(entry, draft);
    return std::nullopt;
}

std::optional<SubscriptionSkipReason> SubscriptionImport::mapTUICEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    ProxyDraft& draft = candidate.draft;
    draft.type = ProxyType::tuic;
    const auto uuid = entryText("uuid", entry);
    // A token marks the older protocol only when no uuid stands beside it; an entry with both goes
    // on to the version check.
    if (entryText("token", entry) && !uuid) return entryoptions::unsupported("TUIC v4 (token)");
    // A missing version is accepted as 5; any other number is refused with that number in the
    // text.
    if (const auto version = entryInteger("version", entry); version && *version != 5) {
        return entryoptions::unsupported("TUIC v" + std::to_string(*version));
    }
    // The uuid goes into the user name because the password takes the place of the secret, while
    // for VMess and VLESS the uuid is the secret itself. It may still be absent here.
    draft.username = uuid;
    candidate.secret = entryText("password", entry);
    ProxyDraft::TUICFields fields;
    const std::string relay = lowercased(entryText("udp-relay-mode", entry).value_or("native"));
    // "Native", also assumed when the key is missing, needs no assignment, as the field's default
    // stays. Any other mode is refused.
    if (relay == "quic") fields.udpRelayMode = TUICOptions::UDPRelayMode::quic;
    else if (relay != "native") return entryoptions::unsupported("udp-relay-mode " + relay);
    fields.ports = entryText("ports", entry).value_or("");
    fields.hopInterval = entryText("hop-interval", entry).value_or("");
    draft.tuic = std::move(fields);
    mapEntryTLSOptions(entry, draft);
    return std::nullopt;
}

// Refuses nothing by itself: a missing password leaves the secret unset, and a missing
// "client-metadata" gives empty text. The TLS keys are read without asking for a "tls" flag.
std::optional<SubscriptionSkipReason> SubscriptionImport::mapAnyTLSEntry(const SubscriptionYAMLValue& entry, ListEntryCandidate& candidate) {
    candidate.draft.type = ProxyType::anytls;
    candidate.secret = entryText("password", entry);
    candidate.draft.anytlsClient = entryText("client-metadata", entry).value_or("");
    mapEntryTLSOptions(entry, candidate.draft);
    return std::nullopt;
}

} // namespace muvelo
