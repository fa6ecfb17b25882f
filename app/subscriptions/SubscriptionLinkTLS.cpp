#include "app/subscriptions/SubscriptionLinkTLS.h"

#include "shared/filters/UnicodeText.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

// The first non-empty ","-piece, as written.
std::optional<std::string> firstLinkPiece(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    for (std::string_view piece : optiontext::split(*text, ",", true)) return std::string(piece);
    return std::nullopt;
}

std::optional<std::string> linkServerName(const LinkParts& link) {
    if (auto sni = link.value("sni")) return sni;
    return link.value("peer");
}

} // namespace

ProxyTLSOptions SubscriptionImport::linkTLSOptions(const LinkParts& link) {
    ProxyTLSOptions tls;
    tls.serverName = linkServerName(link);
    tls.verifyName = firstLinkPiece(link.value("vcn"));
    if (auto alpn = link.value("alpn")) {
        for (std::string_view piece : optiontext::split(*alpn, ",", false)) {
            const std::string_view trimmed = optiontext::trimmed(piece, optiontext::Blanks::whitespace);
            if (!trimmed.empty()) tls.alpn.emplace_back(trimmed);
        }
    }
    // "skip-cert-verify" is how list entries say it; a link that writes it gets its node marked too,
    // rather than the node looking verified while the server expects no check.
    for (const char* key : {"allowInsecure", "insecure", "allow_insecure", "skip-cert-verify"}) {
        if (auto value = link.value(key)) {
            const std::string lowered = unicode::lowercased(*value);
            tls.skipsCertificateVerification = lowered == "1" || lowered == "true";
            break;
        }
    }
    tls.certificateSHA256 = firstLinkPiece(link.value("pcs"));
    return tls;
}

std::variant<RealityOptions, SubscriptionSkipReason> SubscriptionImport::linkReality(const LinkParts& link) {
    if (link.value("pqv")) return SubscriptionSkipReason{SubscriptionSkipReason::Kind::unsupportedOption, "REALITY ML-DSA-65 verification"};
    RealityOptions reality;
    reality.serverName = std::string(optiontext::trimmed(linkServerName(link).value_or(""), optiontext::Blanks::whitespace));
    reality.publicKey = RealityOptions::parsePublicKey(link.value("pbk").value_or("")).value_or(Bytes{});
    reality.shortID = RealityOptions::parseShortID(link.value("sid").value_or("")).value_or(Bytes{});
    reality.postQuantum = true;
    return reality;
}

} // namespace muvelo
