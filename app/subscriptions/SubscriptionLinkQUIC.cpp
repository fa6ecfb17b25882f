// Hysteria2, TUIC and AnyTLS share links: proxies over TLS or QUIC with TLS.
#include "app/subscriptions/SubscriptionEntryReaders.h"
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionLinkReaders.h"
#include "app/subscriptions/SubscriptionLinkTLS.h"

#include "shared/filters/UnicodeText.h"
#include "shared/options/OptionText.h"

#include <arpa/inet.h>

#include <algorithm>

namespace muvelo {

namespace {

using QUICSkipKind = SubscriptionSkipReason::Kind;

bool isLinkDigit(char c) { return c >= '0' && c <= '9'; }

// One "N" or "N-M" piece of a written port list.
bool isPortListPiece(std::string_view piece) {
    const std::size_t dash = piece.find('-');
    const auto digitsOnly = [](std::string_view digits) {
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), isLinkDigit);
    };
    if (dash == std::string_view::npos) return digitsOnly(piece);
    return digitsOnly(piece.substr(0, dash)) && digitsOnly(piece.substr(dash + 1));
}

// The first ":" followed by a port list (two or more ports or ranges, or one range) that ends at "/",
// "?", "#" or the end of the text: where the ":" stands and how long the list is after it. A single
// plain port is no list.
std::optional<std::pair<std::size_t, std::size_t>> writtenPortList(std::string_view text) {
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        std::size_t end = colon + 1;
        while (end < text.size() && (isLinkDigit(text[end]) || text[end] == ',' || text[end] == '-')) ++end;
        if (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') continue;
        const std::string_view list = text.substr(colon + 1, end - colon - 1);
        if (list.empty()) continue;
        std::size_t pieces = 0;
        bool wellFormed = true;
        bool hasRange = false;
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string_view::npos) comma = list.size();
            const std::string_view piece = list.substr(start, comma - start);
            if (!isPortListPiece(piece)) {
                wellFormed = false;
                break;
            }
            hasRange = hasRange || piece.find('-') != std::string_view::npos;
            ++pieces;
            start = comma + 1;
        }
        if (wellFormed && (pieces >= 2 || hasRange)) return std::pair{colon, list.size()};
    }
    return std::nullopt;
}

bool isLinkAddressText(const std::string& text) {
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

SubscriptionImport::Entry unreadableQUICLink(std::optional<std::string> name, std::string type) {
    return SubscriptionImport::skippedLink(std::move(name), std::move(type), QUICSkipKind::unreadable, "the link");
}

} // namespace

SubscriptionImport::Entry SubscriptionImport::parseHysteria2Link(std::string_view text) {
    std::string rewritten(text);
    std::optional<std::string> writtenPorts;
    if (const auto list = writtenPortList(text)) {
        const std::string listText(text.substr(list->first + 1, list->second));
        if (const auto set = HopPortSet::parse(listText); set && !set->ranges.empty()) {
            rewritten.replace(list->first, list->second + 1, ":" + std::to_string(set->ranges.front().lower));
            writtenPorts = listText;
        }
    }
    const auto parts = LinkParts::parse(rewritten, 443);
    if (!parts) {
        const auto asWritten = LinkParts::parse(text, 443);
        return unreadableQUICLink(asWritten ? asWritten->fragment : std::nullopt, "hysteria2");
    }
    std::string name = candidateName(parts->fragment, parts->host, *parts->port);
    if (parts->value("ech")) return skippedLink(std::move(name), "hysteria2", QUICSkipKind::unsupportedOption, "ECH");
    const std::string portsText = writtenPorts ? *writtenPorts : parts->value("mport") ? *parts->value("mport") : parts->value("ports").value_or("");
    const std::string hopText = parts->value("hop-interval") ? *parts->value("hop-interval") : parts->value("mportHopInt").value_or("");
    ProxyDraft::Hysteria2Fields fields;
    // The texts stay as written: the candidate check judges them as the proxy editor does.
    fields.ports = portsText;
    fields.hopInterval = hopText;
    if (const auto obfs = parts->value("obfs")) {
        const std::string kind = unicode::lowercased(*obfs);
        if (kind == "salamander" || kind == "gecko") {
            fields.obfuscation = kind == "gecko" ? Hysteria2Obfuscation::Kind::gecko : Hysteria2Obfuscation::Kind::salamander;
            fields.obfuscationPassword = parts->value("obfs-password").value_or("");
        } else if (kind != "none") {
            return skippedLink(std::move(name), "hysteria2", QUICSkipKind::unsupportedOption, "obfs " + kind);
        }
    }
    if (const auto down = parts->value("down")) fields.downloadMbps = bandwidthMbps(*down);
    Candidate candidate = linkCandidate(std::move(name), ProxyType::hysteria2, parts->host, *parts->port);
    candidate.statedUDP = true;
    ProxyTLSOptions tls = linkTLSOptions(*parts);
    if (auto pin = parts->value("pinSHA256")) tls.certificateSHA256 = std::move(pin);
    candidate.draft.tls = std::move(tls);
    candidate.draft.hysteria2 = std::move(fields);
    if (parts->userinfo) candidate.secret = percentDecoded(*parts->userinfo);
    return candidate;
}

SubscriptionImport::Entry SubscriptionImport::parseTUICLink(std::string_view text) {
    const auto parts = LinkParts::parse(text, std::nullopt);
    if (!parts || !parts->port) return unreadableQUICLink(parts ? parts->fragment : std::nullopt, "tuic");
    std::string name = candidateName(parts->fragment, parts->host, *parts->port);
    const std::string userinfo = parts->userinfo.value_or("");
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string::npos) {
        if (userinfo.empty()) return skippedLink(std::move(name), "tuic", QUICSkipKind::invalid, "no UUID");
        return skippedLink(std::move(name), "tuic", QUICSkipKind::unsupportedOption, "TUIC v4 (token)");
    }
    auto modeText = parts->value("udp_relay_mode");
    if (!modeText) modeText = parts->value("udp-relay-mode");
    ProxyDraft::TUICFields fields;
    if (modeText) {
        const std::string mode = unicode::lowercased(*modeText);
        if (mode == "native") {
            fields.udpRelayMode = TUICOptions::UDPRelayMode::native;
        } else if (mode == "quic") {
            fields.udpRelayMode = TUICOptions::UDPRelayMode::quic;
        } else {
            return skippedLink(std::move(name), "tuic", QUICSkipKind::unsupportedOption, "udp_relay_mode " + mode);
        }
    }
    Candidate candidate = linkCandidate(std::move(name), ProxyType::tuic, parts->host, *parts->port);
    candidate.draft.username = percentDecoded(std::string_view(userinfo).substr(0, colon));
    candidate.statedUDP = true;
    candidate.draft.tls = linkTLSOptions(*parts);
    candidate.draft.tuic = std::move(fields);
    candidate.secret = percentDecoded(std::string_view(userinfo).substr(colon + 1));
    return candidate;
}

SubscriptionImport::Entry SubscriptionImport::parseAnyTLSLink(std::string_view text) {
    const auto parts = LinkParts::parse(text, 443);
    if (!parts) return unreadableQUICLink(std::nullopt, "anytls");
    Candidate candidate =
        linkCandidate(candidateName(parts->fragment, parts->host, *parts->port), ProxyType::anytls, parts->host, *parts->port);
    candidate.statedUDP = true;
    ProxyTLSOptions tls = linkTLSOptions(*parts);
    // No server name is sent for an address.
    if (tls.serverName && isLinkAddressText(*tls.serverName)) {
        tls.serverName.reset();
        tls.omitsServerName = true;
    }
    candidate.draft.tls = std::move(tls);
    if (parts->userinfo) candidate.secret = percentDecoded(*parts->userinfo);
    return candidate;
}

} // namespace muvelo
