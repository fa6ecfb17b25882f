#include "shared/options/XHTTPSettings.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

#include <algorithm>
#include <initializer_list>

namespace muvelo {

using optiontext::Blanks;
using Placement = XHTTPSettings::Placement;
using XHTTPProblem = XHTTPSettings::Problem;

namespace {

std::string problemText(XHTTPProblem::Kind kind, const std::string& text) {
    if (kind == XHTTPProblem::Kind::notJSON) return "notJSON";
    return "value(" + optiontext::quotedDebugText(text) + ")";
}

constexpr std::pair<Placement, std::string_view> placementTexts[] = {
    {Placement::path, "path"},     {Placement::query, "query"},
    {Placement::header, "header"}, {Placement::cookie, "cookie"},
    {Placement::queryInHeader, "queryInHeader"}, {Placement::body, "body"},
};

// Reads the members of the settings object with the readers of the key table.
class SettingsReader {
public:
    explicit SettingsReader(const nlohmann::json& object) : object_(object) {}

    const nlohmann::json* find(std::string_view key) const {
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // Missing or empty is none; anything but a string fails with `key`.
    std::optional<std::string> text(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (!value) return std::nullopt;
        if (!value->is_string()) throw XHTTPProblem::value(std::string(key));
        const auto& text = value->get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }

    void boolean(std::string_view key, bool& field) const {
        const nlohmann::json* value = find(key);
        if (!value) return;
        if (!value->is_boolean()) throw XHTTPProblem::value(std::string(key));
        field = value->get<bool>();
    }

    std::optional<XHTTPRange> range(std::string_view key) const {
        const nlohmann::json* value = find(key);
        if (!value) return std::nullopt;
        const auto range = XHTTPRange::read(*value);
        if (!range) throw XHTTPProblem::value(std::string(key));
        return range;
    }

    // "auto" means body where body is allowed.
    void placement(std::string_view key, std::initializer_list<Placement> allowed, Placement& field) const {
        const auto given = text(key);
        if (!given) return;
        const bool bodyAllowed = std::find(allowed.begin(), allowed.end(), Placement::body) != allowed.end();
        if (*given == "auto" && bodyAllowed) {
            field = Placement::body;
            return;
        }
        for (const auto& [placement, raw] : placementTexts) {
            if (raw == *given && std::find(allowed.begin(), allowed.end(), placement) != allowed.end()) {
                field = placement;
                return;
            }
        }
        throw XHTTPProblem::value(std::string(key));
    }

private:
    const nlohmann::json& object_;
};

// A range read from the settings whose upper bound exceeds its cap is refused: each one sizes something
// every request or tunnel holds (header bytes, a session identifier, buffered upload bytes, a sleep).
std::optional<XHTTPRange> capped(std::optional<XHTTPRange> range, const char* key, int64_t cap) {
    if (range && range->to > cap) throw XHTTPProblem::value(key);
    return range;
}

XHTTPSettings readSettings(const nlohmann::json& object) {
    const SettingsReader r(object);
    XHTTPSettings s;
    if (const auto range = capped(r.range("xPaddingBytes"), "xPaddingBytes", XHTTPSettings::paddingBytesCap)) {
        if (range->to < 1) throw XHTTPProblem::value("xPaddingBytes");
        s.paddingBytes = *range;
    }
    r.boolean("xPaddingObfsMode", s.paddingObfuscation);
    if (auto key = r.text("xPaddingKey")) s.paddingKey = std::move(*key);
    if (auto header = r.text("xPaddingHeader")) s.paddingHeader = std::move(*header);
    r.placement("xPaddingPlacement", {Placement::queryInHeader, Placement::header, Placement::query, Placement::cookie},
                s.paddingPlacement);
    if (const auto method = r.text("xPaddingMethod")) {
        if (*method == "repeat-x") s.paddingMethod = XHTTPSettings::PaddingMethod::repeatX;
        else if (*method == "tokenish") s.paddingMethod = XHTTPSettings::PaddingMethod::tokenish;
        else throw XHTTPProblem::value("xPaddingMethod");
    }
    if (const auto method = r.text("uplinkHTTPMethod")) s.uplinkMethod = optiontext::asciiUppercased(*method);

    const std::initializer_list<Placement> pathQueryHeaderCookie = {Placement::path, Placement::query,
                                                                     Placement::header, Placement::cookie};
    const char* sessionPlacementKey = r.text("sessionIDPlacement") ? "sessionIDPlacement" : "sessionPlacement";
    r.placement(sessionPlacementKey, pathQueryHeaderCookie, s.sessionPlacement);
    s.sessionKey = r.text("sessionIDKey");
    if (!s.sessionKey) s.sessionKey = r.text("sessionKey");
    s.sessionTable = r.text("sessionIDTable");
    s.sessionLength = capped(r.range("sessionIDLength"), "sessionIDLength", XHTTPSettings::sessionLengthCap);
    r.placement("seqPlacement", pathQueryHeaderCookie, s.seqPlacement);
    s.seqKey = r.text("seqKey");
    r.placement("uplinkDataPlacement", {Placement::body, Placement::header, Placement::cookie},
                s.uplinkDataPlacement);
    s.uplinkDataKey = r.text("uplinkDataKey");
    s.uplinkChunkSize = capped(r.range("uplinkChunkSize"), "uplinkChunkSize", XHTTPSettings::uplinkChunkSizeCap);
    if (s.uplinkChunkSize && s.uplinkChunkSize->from < 64) throw XHTTPProblem::value("uplinkChunkSize");
    r.boolean("noGRPCHeader", s.noGRPCHeader);
    if (const auto range = capped(r.range("scMaxEachPostBytes"), "scMaxEachPostBytes", XHTTPSettings::maxEachPostBytesCap)) {
        if (range->from < 1) throw XHTTPProblem::value("scMaxEachPostBytes");
        s.maxEachPostBytes = *range;
    }
    if (const auto range =
            capped(r.range("scMinPostsIntervalMs"), "scMinPostsIntervalMs", XHTTPSettings::minPostsIntervalMsCap)) {
        if (range->from < 0) throw XHTTPProblem::value("scMinPostsIntervalMs");
        s.minPostsIntervalMs = *range;
    }
    if (const nlohmann::json* xmux = r.find("xmux")) s.xmux = XMUXLimits::parse(*xmux);
    if (const nlohmann::json* finalmask = r.find("finalmask")) s.portHopping = XHTTPPortHopping::parse(*finalmask);
    if (const nlohmann::json* download = r.find("downloadSettings")) s.download = XHTTPDownload::parse(*download);
    if (const nlohmann::json* headers = r.find("headers")) {
        if (!headers->is_object()) throw XHTTPProblem::value("headers");
        // The object's members come in byte order of their names.
        for (const auto& [name, value] : headers->items()) {
            if (name.empty() || !value.is_string()) throw XHTTPProblem::value("headers");
            s.headers.push_back(WebSocketHeader{name, value.get<std::string>()});
        }
    }
    return s;
}

} // namespace

XHTTPSettings::Problem::Problem(Kind kind, std::string text)
    : Error(problemText(kind, text)), kind_(kind), text_(std::move(text)) {}

std::string_view rawValue(XHTTPSettings::Placement value) {
    for (const auto& [placement, raw] : placementTexts) {
        if (placement == value) return raw;
    }
    return {};
}

std::string_view rawValue(XHTTPSettings::PaddingMethod value) {
    return value == XHTTPSettings::PaddingMethod::repeatX ? "repeat-x" : "tokenish";
}

std::variant<XHTTPSettings, XHTTPSettings::Problem> XHTTPSettings::parse(const std::optional<std::string>& text) {
    if (!text || optiontext::trimmed(*text, Blanks::whitespaceAndNewlines).empty()) return XHTTPSettings{};
    nlohmann::json object;
    try {
        object = json::parseJSON(*text);
    } catch (const std::exception&) {
        return XHTTPProblem::notJSON();
    }
    if (!object.is_object()) return XHTTPProblem::notJSON();
    try {
        return readSettings(object);
    } catch (const XHTTPProblem& problem) {
        return problem;
    } catch (const std::exception&) {
        return XHTTPProblem::notJSON();
    }
}

std::optional<std::string> XHTTPSettings::jsonText() const {
    const XHTTPSettings defaults;
    nlohmann::json object = nlohmann::json::object();
    auto range = [&](const char* key, const XHTTPRange& value) { to_json(object[key], value); };
    if (paddingBytes != defaults.paddingBytes) range("xPaddingBytes", paddingBytes);
    if (paddingObfuscation) {
        object["xPaddingObfsMode"] = true;
        if (paddingKey != defaults.paddingKey) object["xPaddingKey"] = paddingKey;
        if (paddingHeader != defaults.paddingHeader) object["xPaddingHeader"] = paddingHeader;
        if (paddingPlacement != defaults.paddingPlacement) object["xPaddingPlacement"] = rawValue(paddingPlacement);
        if (paddingMethod != defaults.paddingMethod) object["xPaddingMethod"] = rawValue(paddingMethod);
    }
    if (uplinkMethod != defaults.uplinkMethod) object["uplinkHTTPMethod"] = uplinkMethod;
    if (sessionPlacement != Placement::path) object["sessionIDPlacement"] = rawValue(sessionPlacement);
    if (sessionKey) object["sessionIDKey"] = *sessionKey;
    if (sessionTable) object["sessionIDTable"] = *sessionTable;
    if (sessionLength) range("sessionIDLength", *sessionLength);
    if (seqPlacement != Placement::path) object["seqPlacement"] = rawValue(seqPlacement);
    if (seqKey) object["seqKey"] = *seqKey;
    if (uplinkDataPlacement != Placement::body) object["uplinkDataPlacement"] = rawValue(uplinkDataPlacement);
    if (uplinkDataKey) object["uplinkDataKey"] = *uplinkDataKey;
    if (uplinkChunkSize) range("uplinkChunkSize", *uplinkChunkSize);
    if (noGRPCHeader) object["noGRPCHeader"] = true;
    if (maxEachPostBytes != defaults.maxEachPostBytes) range("scMaxEachPostBytes", maxEachPostBytes);
    if (minPostsIntervalMs != defaults.minPostsIntervalMs) range("scMinPostsIntervalMs", minPostsIntervalMs);
    if (!xmux.isEmpty()) to_json(object["xmux"], xmux);
    if (portHopping) object["finalmask"] = portHopping->json();
    if (download) {
        if (auto value = jsonObject(download->json)) object["downloadSettings"] = std::move(*value);
    }
    if (object.empty()) return std::nullopt;
    return muvelo::jsonText(object);
}

const std::map<std::string, std::string, std::less<>>& XHTTPSettings::sessionTables() {
    static const std::map<std::string, std::string, std::less<>> tables = {
        {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        {"HEX", "0123456789ABCDEF"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
        {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
        {"hex", "0123456789abcdef"},
        {"number", "0123456789"},
    };
    return tables;
}

std::string XHTTPSettings::makeSessionID(const std::function<Bytes(std::size_t)>& randomBytes) const {
    if (sessionTable && sessionLength) {
        const auto& tables = sessionTables();
        const auto named = tables.find(*sessionTable);
        const std::string& alphabet = named == tables.end() ? *sessionTable : named->second;
        const int64_t length = alphabet.empty() ? 0 : sessionLength->draw(randomBytes);
        if (length > 0) {
            std::string id;
            for (const uint8_t byte : randomBytes(static_cast<std::size_t>(length)))
                id.push_back(alphabet[byte % alphabet.size()]);
            return id;
        }
    }
    Bytes bytes = randomBytes(16);
    bytes.resize(16);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = optiontext::hexLower(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

XHTTPHTTPVersion chooseXHTTPDownloadHTTPVersion(const StreamSecurity& security, const ProxyTLSOptions& tls) {
    if (security.isNone()) return XHTTPHTTPVersion::http1_1;
    if (security.isReality()) return XHTTPHTTPVersion::http2;
    if (tls.alpn.size() == 1 && tls.alpn.front() == "h3") return XHTTPHTTPVersion::http3;
    if (tls.alpn.size() == 1 && tls.alpn.front() == "http/1.1") return XHTTPHTTPVersion::http1_1;
    return XHTTPHTTPVersion::http2;
}

} // namespace muvelo
