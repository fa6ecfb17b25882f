// Shadowsocks, SOCKS and HTTP share links.
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionLinkReaders.h"
#include "app/subscriptions/SubscriptionLinkTLS.h"

#include "shared/filters/UnicodeText.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

using LinkSkipKind = SubscriptionSkipReason::Kind;

SubscriptionImport::Entry unreadableLink(std::optional<std::string> name, std::string type) {
    return SubscriptionImport::skippedLink(std::move(name), std::move(type), LinkSkipKind::unreadable, "the link");
}

std::optional<std::string> linkFragmentOf(const std::optional<LinkParts>& parts) {
    return parts ? parts->fragment : std::nullopt;
}

} // namespace

SubscriptionImport::Candidate SubscriptionImport::linkCandidate(std::string name, ProxyType type, const std::string& host,
                                                                std::int64_t port) {
    Candidate candidate;
    candidate.draft.kind = ProxyDraft::Kind::proxy;
    candidate.draft.name = name;
    candidate.draft.type = type;
    candidate.draft.host = host;
    candidate.draft.port = port;
    candidate.name = std::move(name);
    return candidate;
}

SubscriptionImport::Entry SubscriptionImport::shadowsocksCandidate(const std::optional<std::string>& nameText, const std::string& host,
                                                                   std::int64_t port, std::string_view methodText,
                                                                   const std::string& password,
                                                                   const std::optional<std::string>& pluginText, bool statedUDP) {
    std::string name = candidateName(nameText, host, port);
    const auto method = shadowsocksMethodFromSubscriptionText(methodText);
    if (!method) return skippedLink(std::move(name), "ss", LinkSkipKind::unsupportedOption, "cipher " + std::string(methodText));
    ShadowsocksOptions options{*method, std::nullopt, std::nullopt, std::nullopt};
    if (pluginText && !pluginText->empty() && unicode::lowercased(*pluginText) != "none") {
        const auto pieces = optiontext::split(*pluginText, ";", true);
        const std::string pluginName(pieces.empty() ? std::string_view(*pluginText) : pieces.front());
        const std::string lowered = unicode::lowercased(pluginName);
        if (lowered != "obfs-local" && lowered != "simple-obfs") {
            return skippedLink(std::move(name), "ss", LinkSkipKind::unsupportedOption, "plugin " + pluginName);
        }
        const auto pluginSettings = pluginOptions(*pluginText);
        const auto setting = [&](const char* key) -> std::optional<std::string> {
            const auto it = pluginSettings.find(key);
            if (it == pluginSettings.end()) return std::nullopt;
            return it->second;
        };
        const std::string modeText = setting("obfs").value_or("");
        const std::string mode = unicode::lowercased(optiontext::trimmed(modeText, optiontext::Blanks::whitespace));
        SimpleObfsOptions obfs;
        if (mode == "http") {
            obfs.mode = SimpleObfsOptions::Mode::http;
        } else if (mode == "tls") {
            obfs.mode = SimpleObfsOptions::Mode::tls;
        } else {
            return skippedLink(std::move(name), "ss", LinkSkipKind::unsupportedOption, "obfs " + modeText);
        }
        obfs.host = setting("obfs-host");
        obfs.uri = setting("obfs-uri");
        options.obfs = std::move(obfs);
    }
    Candidate candidate = linkCandidate(std::move(name), ProxyType::shadowsocks, host, port);
    candidate.draft.shadowsocks = std::move(options);
    candidate.statedUDP = statedUDP;
    candidate.secret = password;
    return candidate;
}

SubscriptionImport::Entry SubscriptionImport::parseShadowsocksLink(std::string_view text) {
    if (text.substr(0, text.find('#')).find('@') == std::string_view::npos) return parseLegacyShadowsocksLink(text);
    const auto parts = LinkParts::parse(text, std::nullopt);
    if (!parts || !parts->userinfo || !parts->port) return unreadableLink(linkFragmentOf(parts), "ss");
    std::string credentials = percentDecoded(*parts->userinfo);
    if (credentials.find(':') == std::string::npos) {
        const auto decoded = SubscriptionFormat::decodeBase64(credentials);
        credentials = decoded ? utf8Text(*decoded).value_or("") : "";
    }
    const std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) return unreadableLink(parts->fragment, "ss");
    bool statedUDP = true;
    if (parts->value("uot") == "1") {
        statedUDP = false;
    } else if (const auto overTCP = parts->value("udp-over-tcp"); overTCP && unicode::lowercased(*overTCP) == "true") {
        statedUDP = false;
    }
    return shadowsocksCandidate(parts->fragment, parts->host, *parts->port, std::string_view(credentials).substr(0, colon),
                                credentials.substr(colon + 1), parts->value("plugin"), statedUDP);
}

SubscriptionImport::Entry SubscriptionImport::parseLegacyShadowsocksLink(std::string_view text) {
    std::optional<std::string> nameText;
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        nameText = percentDecoded(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    text = text.substr(0, text.find('?'));
    const auto bytes = SubscriptionFormat::decodeBase64(percentDecoded(text));
    const auto decoded = bytes ? utf8Text(*bytes) : std::nullopt;
    if (!decoded) return unreadableLink(nameText, "ss");
    const std::size_t at = decoded->rfind('@');
    const std::size_t colon = decoded->find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return unreadableLink(nameText, "ss");
    const auto hostPort = LinkParts::splitHostPort(std::string_view(*decoded).substr(at + 1), std::nullopt);
    if (!hostPort || !hostPort->port) return unreadableLink(nameText, "ss");
    return shadowsocksCandidate(nameText, hostPort->host, *hostPort->port, std::string_view(*decoded).substr(0, colon),
                                decoded->substr(colon + 1, at - colon - 1), std::nullopt, true);
}

SubscriptionImport::Entry SubscriptionImport::parseSOCKSLink(std::string_view text) {
    auto parts = LinkParts::parse(text, std::nullopt);
    if ((!parts || !parts->userinfo) && text.find('@') == std::string_view::npos) {
        const std::size_t hash = text.find('#');
        const auto bytes = SubscriptionFormat::decodeBase64(text.substr(0, hash));
        if (auto decoded = bytes ? utf8Text(*bytes) : std::nullopt) {
            if (hash != std::string_view::npos) decoded->append(text.substr(hash));
            parts = LinkParts::parse(*decoded, std::nullopt);
        }
    }
    if (!parts || !parts->port) return unreadableLink(linkFragmentOf(parts), "socks");
    Candidate candidate =
        linkCandidate(candidateName(parts->fragment, parts->host, *parts->port), ProxyType::socks5, parts->host, *parts->port);
    candidate.statedUDP = true;
    if (auto credentials = parts->credentials()) {
        candidate.draft.username = credentials->user;
        candidate.secret = credentials->password;
    }
    return candidate;
}

SubscriptionImport::Entry SubscriptionImport::parseHTTPLink(std::string_view text, bool https) {
    const auto parts = LinkParts::parse(text, https ? 443 : 80);
    if (!parts) return unreadableLink(std::nullopt, "http");
    std::string name = candidateName(parts->fragment, parts->host, *parts->port);
    if (!parts->path.empty() && parts->path != "/") {
        return skippedLink(std::move(name), "http", LinkSkipKind::unsupportedOption, "a link to another subscription");
    }
    const auto security = parts->value("security");
    const bool tls = https || (security && unicode::lowercased(*security) == "tls");
    Candidate candidate = linkCandidate(std::move(name), tls ? ProxyType::https : ProxyType::http, parts->host, *parts->port);
    if (tls) candidate.draft.tls = linkTLSOptions(*parts);
    if (auto credentials = parts->credentials()) {
        candidate.draft.username = credentials->user;
        candidate.secret = credentials->password;
    }
    return candidate;
}

} // namespace muvelo
