#include "shared/options/RealityOptions.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using optiontext::Blanks;

MUVELO_JSON_ENUM(RealityFingerprint, {RealityFingerprint::chrome, "chrome"})

std::optional<Bytes> RealityOptions::parsePublicKey(std::string_view text) {
    std::string base64(optiontext::trimmed(text, Blanks::spacesAndTabs));
    if (base64.empty()) return std::nullopt;
    for (char& c : base64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '/' || c == '=';
        if (!allowed) return std::nullopt;
    }
    while (base64.size() % 4 != 0) base64.push_back('=');
    auto bytes = base64Decoded(base64);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

std::optional<Bytes> RealityOptions::parseShortID(std::string_view text) {
    text = optiontext::trimmed(text, Blanks::spacesAndTabs);
    if (text.size() % 2 != 0 || text.size() > 16) return std::nullopt;
    Bytes bytes(text.size() / 2);
    if (!hexDecode(text, bytes.data())) return std::nullopt;
    return bytes;
}

std::string RealityOptions::shortIDText(const Bytes& shortID) { return optiontext::hexLower(shortID); }

namespace {

std::string urlSafeUnpadded(const Bytes& bytes) {
    std::string text = base64Encoded(bytes);
    std::string out;
    for (const char c : text) {
        if (c == '=') continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

} // namespace

void to_json(nlohmann::json& j, const RealityOptions& v) {
    json::Writer w(j);
    w.set("serverName", v.serverName);
    w.set("publicKey", urlSafeUnpadded(v.publicKey));
    w.set("shortId", RealityOptions::shortIDText(v.shortID));
    w.set("fingerprint", v.fingerprint);
    w.set("postQuantum", v.postQuantum);
}

void from_json(const nlohmann::json& j, RealityOptions& v) {
    json::Reader r(j);
    v.serverName = r.value("serverName", "");
    const std::string publicKey = r.value("publicKey", "");
    if (publicKey.empty()) {
        v.publicKey.clear();
    } else if (auto key = RealityOptions::parsePublicKey(publicKey)) {
        v.publicKey = std::move(*key);
    } else {
        r.fail("publicKey", json::DecodingError::Kind::dataCorrupted, "not a 32-byte key");
    }
    if (auto shortID = RealityOptions::parseShortID(r.value("shortId", ""))) {
        v.shortID = std::move(*shortID);
    } else {
        r.fail("shortId", json::DecodingError::Kind::dataCorrupted, "not a short id");
    }
    v.fingerprint = r.value("fingerprint", RealityFingerprint::chrome);
    v.postQuantum = r.value("postQuantum", true);
}

} // namespace muvelo
