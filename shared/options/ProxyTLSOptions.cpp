#include "shared/options/ProxyTLSOptions.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using optiontext::Blanks;

const ProxyTLSOptions& ProxyTLSOptions::defaultOptions() {
    static const ProxyTLSOptions options;
    return options;
}

std::vector<std::string> ProxyTLSOptions::alpnList(std::string_view text) {
    text = optiontext::trimmed(text, Blanks::whitespace);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    std::vector<std::string> list;
    for (const auto piece : optiontext::split(text, ",", /*dropEmpty=*/true)) {
        const auto entry = optiontext::trimmed(piece, Blanks::whitespace);
        if (!entry.empty()) list.emplace_back(entry);
    }
    return list;
}

std::optional<std::vector<std::string>> ProxyTLSOptions::validALPNList(std::string_view text) {
    auto list = alpnList(text);
    for (const std::string& entry : list) {
        if (entry.empty() || entry.size() > 255) return std::nullopt;
        for (const char c : entry) {
            if (c < 0x21 || c > 0x7E) return std::nullopt;
        }
    }
    return list;
}

std::optional<std::string> ProxyTLSOptions::normalizedFingerprint(std::string_view text) {
    const auto pieces = optiontext::split(text, "=", /*dropEmpty=*/true);
    const std::string_view chosen = pieces.empty() ? text : pieces.back();
    std::string digits;
    for (const char c : optiontext::asciiLowercased(chosen)) {
        if (c == ':' || c == '-' || c == ' ' || c == '\t') continue;
        digits.push_back(c);
    }
    if (digits.size() != 64) return std::nullopt;
    for (const char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return digits;
}

std::optional<std::string> TLSClientSettings::sentServerName() const {
    if (options.omitsServerName) return std::nullopt;
    return options.serverName ? *options.serverName : host;
}

std::string TLSClientSettings::verificationName() const {
    if (options.verifyName) return *options.verifyName;
    if (options.omitsServerName || !options.serverName) return host;
    return *options.serverName;
}

void to_json(nlohmann::json& j, const ProxyTLSOptions& v) {
    json::Writer w(j);
    w.set("serverName", v.serverName);
    w.set("omitsServerName", v.omitsServerName);
    w.set("verifyName", v.verifyName);
    w.set("alpn", v.alpn);
    w.set("skipsCertificateVerification", v.skipsCertificateVerification);
    w.set("certificateSHA256", v.certificateSHA256);
    w.set("publicKeySHA256", v.publicKeySHA256);
    w.set("clientIdentity", v.clientIdentity);
}

void from_json(const nlohmann::json& j, ProxyTLSOptions& v) {
    json::Reader r(j);
    v.serverName = r.optional<std::string>("serverName");
    v.omitsServerName = r.value("omitsServerName", false);
    v.verifyName = r.optional<std::string>("verifyName");
    v.alpn = r.value<std::vector<std::string>>("alpn", {});
    v.skipsCertificateVerification = r.value("skipsCertificateVerification", false);
    v.certificateSHA256 = r.optional<std::string>("certificateSHA256");
    v.publicKeySHA256 = r.optional<std::string>("publicKeySHA256");
    v.clientIdentity = r.optional<ProxyKeyMaterial>("clientIdentity");
}

} // namespace muvelo
