// VLESS, VMess and Trojan share links: a stream security (none, TLS or REALITY), the protocol's own
// options and a stream transport.
#include "app/entities/ProxyDraft.h"
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionLinkReaders.h"
#include "app/subscriptions/SubscriptionLinkTLS.h"
#include "app/subscriptions/SubscriptionTransports.h"

#include "shared/filters/UnicodeText.h"
#include "shared/options/OptionText.h"
#include "shared/options/XHTTPMode.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <nlohmann/json.hpp>

namespace muvelo {

namespace {

using V2RaySkipKind = SubscriptionSkipReason::Kind;

// Nesting deeper than any VMess object needs is refused before the JSON reader sees it.
constexpr int vmessJSONDepthLimit = 16;

std::string v2rayLowered(const std::optional<std::string>& text) { return unicode::lowercased(text.value_or("")); }

SubscriptionImport::Entry v2raySkipped(std::optional<std::string> name, std::string type, SubscriptionSkipReason reason) {
    return SubscriptionSkippedNode{std::move(name), std::move(type), std::move(reason)};
}

SubscriptionImport::Entry v2rayUnreadable(std::optional<std::string> name, std::string type) {
    return SubscriptionImport::skippedLink(std::move(name), std::move(type), V2RaySkipKind::unreadable, "the link");
}

ProxyDraft v2rayDraft(ProxyType type, const std::string& name, const LinkParts& parts) {
    ProxyDraft draft;
    draft.kind = ProxyDraft::Kind::proxy;
    draft.type = type;
    draft.name = name;
    draft.host = parts.host;
    draft.port = parts.port.value_or(0);
    draft.stream = ProxyDraft::defaultStream(type);
    return draft;
}

// The REALITY security of the stream, with the draft's fields set. The node holds only the parsed key
// and identifier, so texts that do not parse are refused here with the candidate check's texts.
std::variant<StreamSecurity, SubscriptionSkipReason> linkRealitySecurity(const LinkParts& parts, ProxyDraft& draft) {
    auto read = SubscriptionImport::linkReality(parts);
    if (auto* refused = std::get_if<SubscriptionSkipReason>(&read)) return *refused;
    const RealityOptions options = std::get<RealityOptions>(read);
    if (!RealityOptions::parsePublicKey(parts.value("pbk").value_or(""))) {
        return SubscriptionSkipReason{V2RaySkipKind::invalid, "REALITY public key is not 32 bytes"};
    }
    if (!RealityOptions::parseShortID(parts.value("sid").value_or(""))) {
        return SubscriptionSkipReason{V2RaySkipKind::invalid, "REALITY short ID is not hex"};
    }
    draft.reality = ProxyDraft::RealityFields(options);
    return StreamSecurity::reality(options);
}

SubscriptionImport::Entry v2rayCandidate(ProxyDraft draft, std::optional<std::string> secret) {
    SubscriptionImport::Candidate candidate;
    candidate.name = draft.name;
    candidate.draft = std::move(draft);
    candidate.secret = std::move(secret);
    candidate.statedUDP = true;
    return candidate;
}

std::optional<std::string> linkDecodedUserinfo(const LinkParts& parts) {
    if (!parts.userinfo) return std::nullopt;
    return percentDecoded(*parts.userinfo);
}

// The deepest nesting of objects and arrays, strings skipped.
int vmessJSONNesting(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

SubscriptionImport::Entry SubscriptionImport::parseVLESSLink(std::string_view text, ProxyType type) {
    const bool vmess = type == ProxyType::vmess;
    const std::string typeText = vmess ? "vmess" : "vless";
    const auto parts = LinkParts::parse(text, std::nullopt);
    if (!parts || !parts->port) return v2rayUnreadable(parts ? parts->fragment : std::nullopt, typeText);
    std::string name = candidateName(parts->fragment, parts->host, *parts->port);
    ProxyDraft draft = v2rayDraft(type, name, *parts);
    const auto encryption = parts->value("encryption");
    if (vmess) {
        const auto security = vmessSecurityFromSubscriptionText(encryption.value_or("auto"));
        if (!security) return skippedLink(std::move(name), typeText, V2RaySkipKind::unsupportedOption, "cipher " + *encryption);
        draft.vmess.security = *security;
    } else if (encryption && !VLESSEncryptionConfig::isNone(*encryption)) {
        draft.vless.encryption = *encryption;
    }
    StreamSecurity security = StreamSecurity::none();
    const std::string securityText = v2rayLowered(parts->value("security"));
    if (securityText == "tls") {
        draft.tls = linkTLSOptions(*parts);
        security = StreamSecurity::tls();
    } else if (securityText == "reality") {
        auto reality = linkRealitySecurity(*parts, draft);
        if (auto* refused = std::get_if<SubscriptionSkipReason>(&reality)) return v2raySkipped(std::move(name), typeText, *refused);
        security = std::get<StreamSecurity>(reality);
    } else if (!securityText.empty() && securityText != "none") {
        return skippedLink(std::move(name), typeText, V2RaySkipKind::unsupportedOption, securityText);
    }
    if (const auto flow = parts->value("flow")) {
        const auto read = vmess ? std::nullopt : vlessFlowFromSubscriptionText(*flow);
        if (!read) return skippedLink(std::move(name), typeText, V2RaySkipKind::unsupportedOption, "flow " + *flow);
        draft.vless.flow = *read;
    }
    if (auto refused = linkTransport(*parts, draft, security)) return v2raySkipped(std::move(name), typeText, *refused);
    if (v2rayLowered(parts->value("packetEncoding")) == "xudp") draft.packetEncoding = V2RayPacketEncoding::xudp;
    return v2rayCandidate(std::move(draft), linkDecodedUserinfo(*parts));
}

SubscriptionImport::Entry SubscriptionImport::parseTrojanLink(std::string_view text, bool trojanGo) {
    auto parts = LinkParts::parse(text, trojanGo ? std::optional<std::int64_t>(443) : std::nullopt);
    if (!parts || !parts->port) return v2rayUnreadable(parts ? parts->fragment : std::nullopt, "trojan");
    std::string name = candidateName(parts->fragment, parts->host, *parts->port);
    const std::string securityText = v2rayLowered(parts->value("security"));
    const bool reality = securityText == "reality";
    if (securityText == "none") return skippedLink(std::move(name), "trojan", V2RaySkipKind::unsupportedOption, "Trojan without TLS");
    if (!securityText.empty() && securityText != "tls" && !reality) {
        return skippedLink(std::move(name), "trojan", V2RaySkipKind::unsupportedOption, securityText);
    }
    if (const auto flow = parts->value("flow")) return skippedLink(std::move(name), "trojan", V2RaySkipKind::unsupportedOption, "flow " + *flow);
    if (const auto encryption = parts->value("encryption"); encryption && unicode::lowercased(*encryption) != "none") {
        const auto pieces = optiontext::split(*encryption, ";", true);
        return skippedLink(std::move(name), "trojan", V2RaySkipKind::unsupportedOption,
                           "encryption " + std::string(pieces.empty() ? std::string_view() : pieces.front()));
    }
    ProxyDraft draft = v2rayDraft(ProxyType::trojan, name, *parts);
    StreamSecurity security = StreamSecurity::tls();
    if (reality) {
        auto read = linkRealitySecurity(*parts, draft);
        if (auto* refused = std::get_if<SubscriptionSkipReason>(&read)) return v2raySkipped(std::move(name), "trojan", *refused);
        security = std::get<StreamSecurity>(read);
    } else {
        draft.tls = linkTLSOptions(*parts);
    }
    if (const auto plugin = parts->value("plugin"); plugin && plugin->starts_with("obfs-local")) {
        const auto options = pluginOptions(*plugin);
        if (const auto obfs = options.find("obfs"); obfs != options.end()) {
            parts->overrides["type"] = obfs->second == "websocket" ? "ws" : obfs->second;
        }
        if (const auto host = options.find("obfs-host"); host != options.end()) parts->overrides["host"] = host->second;
        if (const auto uri = options.find("obfs-uri"); uri != options.end()) parts->overrides["path"] = uri->second;
    } else if (trojanGo && v2rayLowered(parts->value("type")) == "original") {
        parts->overrides["type"] = "tcp";
    }
    if (auto refused = linkTransport(*parts, draft, security)) return v2raySkipped(std::move(name), "trojan", *refused);
    return v2rayCandidate(std::move(draft), linkDecodedUserinfo(*parts));
}

SubscriptionImport::Entry SubscriptionImport::parseVMessLink(std::string_view text) {
    const std::string_view body = text.substr(0, std::min(text.find('#'), text.find('?')));
    if (body.find('@') != std::string_view::npos) return parseVLESSLink(text, ProxyType::vmess);
    const std::size_t hash = text.find('#');
    const std::string_view beforeHash = text.substr(0, hash);
    const std::size_t question = beforeHash.find('?');
    const auto bytes = SubscriptionFormat::decodeBase64(percentDecoded(beforeHash.substr(0, question)));
    const auto decoded = bytes ? utf8Text(*bytes) : std::nullopt;
    if (decoded) {
        const std::string_view inner = optiontext::trimmed(*decoded, optiontext::Blanks::whitespaceAndNewlines);
        if (inner.starts_with('{')) return parseVMessJSONLink(inner);
        const std::size_t colon = inner.find(':');
        if (colon != std::string_view::npos && inner.find('@') != std::string_view::npos) {
            std::string rest(inner.substr(colon + 1));
            if (question != std::string_view::npos) rest.append(beforeHash.substr(question));
            if (hash != std::string_view::npos) rest.append(text.substr(hash));
            return parseVMessCipherLink(rest, inner.substr(0, colon));
        }
    }
    const auto parts = LinkParts::parse(text, std::nullopt);
    return v2rayUnreadable(parts ? parts->fragment : std::nullopt, "vmess");
}

SubscriptionImport::Entry SubscriptionImport::parseVMessJSONLink(std::string_view json) {
    nlohmann::json object;
    if (vmessJSONNesting(json) <= vmessJSONDepthLimit) object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object()) return skippedLink(std::nullopt, "vmess", V2RaySkipKind::unreadable, "the VMess JSON");
    std::string host = jsonText(object, "add").value_or("");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = optiontext::parseDecimal(jsonText(object, "port").value_or(""));
    std::optional<std::string> name;
    if (!host.empty() && port) name = candidateName(jsonText(object, "ps"), host, *port);
    else name = jsonText(object, "ps");
    if (host.empty()) return skippedLink(std::move(name), "vmess", V2RaySkipKind::invalid, "no server");
    if (!port) return skippedLink(std::move(name), "vmess", V2RaySkipKind::invalid, "no port");
    const auto cipher = jsonText(object, "scy");
    const auto vmessSecurity = vmessSecurityFromSubscriptionText(cipher.value_or("auto"));
    if (!vmessSecurity) return skippedLink(std::move(name), "vmess", V2RaySkipKind::unsupportedOption, "cipher " + *cipher);

    LinkParts parts;
    parts.host = host;
    parts.port = *port;
    auto& overrides = parts.overrides;
    const std::string net = unicode::lowercased(jsonText(object, "net").value_or("tcp"));
    overrides["type"] = net;
    const auto headerType = jsonText(object, "type");
    if (net == "tcp" && headerType) overrides["headerType"] = *headerType;
    if (net == "grpc") {
        if (auto path = jsonText(object, "path")) overrides["serviceName"] = *path;
        if (v2rayLowered(headerType) == "multi") overrides["mode"] = "multi";
        if (auto authority = jsonText(object, "host")) overrides["authority"] = *authority;
    }
    if (net == "xhttp" || net == "splithttp") {
        if (headerType) {
            const std::string mode = unicode::lowercased(optiontext::trimmed(*headerType, optiontext::Blanks::whitespace));
            const auto parsed = mode.empty() ? std::optional<XHTTPMode>(XHTTPMode::auto_) : xhttpModeFromRawValue(mode);
            if (parsed) overrides["mode"] = std::string(rawValue(*parsed));
        }
        if (auto extra = jsonText(object, "extra")) overrides["extra"] = *extra;
    }
    for (const char* key : {"host", "path", "sni", "alpn", "insecure", "pcs", "vcn", "pbk", "sid", "pqv"}) {
        if (auto value = jsonText(object, key)) overrides[key] = *value;
    }

    ProxyDraft draft = v2rayDraft(ProxyType::vmess, *name, parts);
    draft.vmess.security = *vmessSecurity;
    const std::string tls = v2rayLowered(jsonText(object, "tls"));
    StreamSecurity security = StreamSecurity::none();
    if (tls == "reality") {
        auto read = linkRealitySecurity(parts, draft);
        if (auto* refused = std::get_if<SubscriptionSkipReason>(&read)) return v2raySkipped(std::move(name), "vmess", *refused);
        security = std::get<StreamSecurity>(read);
    } else if (tls.ends_with("tls")) {
        draft.tls = linkTLSOptions(parts);
        security = StreamSecurity::tls();
    }
    if (auto refused = linkTransport(parts, draft, security)) return v2raySkipped(std::move(name), "vmess", *refused);
    return v2rayCandidate(std::move(draft), jsonText(object, "id"));
}

SubscriptionImport::Entry SubscriptionImport::parseVMessCipherLink(std::string_view rest, std::string_view cipher) {
    auto parts = LinkParts::parse(rest, std::nullopt);
    if (!parts || !parts->port) return v2rayUnreadable(parts ? parts->fragment : std::nullopt, "vmess");
    auto remark = parts->value("remark");
    std::string name = candidateName(remark ? remark : parts->fragment, parts->host, *parts->port);
    const auto vmessSecurity = vmessSecurityFromSubscriptionText(cipher);
    if (!vmessSecurity) return skippedLink(std::move(name), "vmess", V2RaySkipKind::unsupportedOption, "cipher " + std::string(cipher));
    ProxyDraft draft = v2rayDraft(ProxyType::vmess, name, *parts);
    draft.vmess.security = *vmessSecurity;
    const bool tls = parts->value("tls") == "1";
    if (auto peer = parts->value("peer")) parts->overrides["sni"] = *peer;
    const std::string obfs = v2rayLowered(parts->value("obfs"));
    parts->overrides["type"] = obfs.empty() || obfs == "none" || obfs == "http" ? "tcp" : obfs == "websocket" ? "ws" : obfs;
    if (obfs == "http") parts->overrides["headerType"] = "http";
    if (auto param = parts->value("obfsParam")) parts->overrides["host"] = *param;
    StreamSecurity security = StreamSecurity::none();
    if (tls) {
        draft.tls = linkTLSOptions(*parts);
        security = StreamSecurity::tls();
    }
    if (auto refused = linkTransport(*parts, draft, security)) return v2raySkipped(std::move(name), "vmess", *refused);
    return v2rayCandidate(std::move(draft), linkDecodedUserinfo(*parts));
}

} // namespace muvelo
