/*
 * Reads the JSON description of a separate XHTTP download connection into an XHTTPDownload and
 * builds stream options from it. parse() checks the address, the security and the nested XHTTP
 * settings in turn, and the refusals made here throw the same Problem, naming "downloadSettings".
 * The download's own settings are passed through XHTTPSettings and kept as canonical text, which
 * streamOptions() later hands on. The remaining functions derive a profile ID and convert between
 * JSON objects and text.
 */
#include "shared/options/XHTTPDownload.h"

#include "shared/json/Coding.h"
#include "platform/crypto/Digest.h"
#include "shared/options/OptionText.h"
#include "shared/options/XHTTPSettings.h"

#include <cmath>

namespace muvelo {

using optiontext::Blanks;

namespace {

// Being noreturn, it lets callers use a pointer or optional right after the check that led here.
[[noreturn]] void refuseDownload() { throw XHTTPSettings::Problem::value("downloadSettings"); }

// The pointer leads into the given object and holds only while that object is alive and unchanged.
const nlohmann::json* find(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so callers that must refuse it have to look with
// find() instead.
const std::string* textAt(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = find(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool containsWhitespace(std::string_view text) {
    // Any scalar that trimming would remove is white space.
    for (std::size_t i = 0; i < text.size();) {
        // The lead byte tells the length of a UTF-8 scalar, so a multi-byte blank is tested whole:
        // 0xC2 0xA0 is one step of 2, not two single bytes.
        std::size_t length = 1;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xF0) length = 4;
        else if (b >= 0xE0) length = 3;
        else if (b >= 0xC0) length = 2;
        // substr stops at the end of the text, so a scalar cut short there is not read past it.
        const auto scalar = text.substr(i, length);
        if (optiontext::trimmed(scalar, Blanks::whitespaceAndNewlines).empty()) return true;
        i += length;
    }
    return false;
}

// Accepts a number or a decimal text: 443, 443.9 and "443" all give 443. A missing value or
// another type is refused.
int64_t readPort(const nlohmann::json* value) {
    if (!value) refuseDownload();
    int64_t port = 0;
    // Tested first, because is_number_integer() is also true for unsigned numbers.
    if (value->is_number_unsigned()) {
        const auto n = value->get<uint64_t>();
        if (n > 65535) refuseDownload();
        port = static_cast<int64_t>(n);
    } else if (value->is_number_integer()) {
        port = value->get<int64_t>();
    } else if (value->is_number_float()) {
        const double d = std::trunc(value->get<double>());
        // The range is checked before the cast, since converting NaN or a double too large for
        // int64_t is undefined.
        if (!std::isfinite(d) || d < 0 || d > 65535) refuseDownload();
        port = static_cast<int64_t>(d);
    } else if (value->is_string()) {
        const auto n = optiontext::parseDecimal(value->get_ref<const std::string&>());
        if (!n) refuseDownload();
        port = *n;
    } else {
        refuseDownload();
    }
    // Catches what the branches let through: 0, negative integers and texts such as "70000".
    if (port < 1 || port > 65535) refuseDownload();
    return port;
}

// The first non-empty piece of a comma-separated text.
std::optional<std::string> firstPiece(const std::string& text) {
    // Empty pieces are dropped, so ",a,b" gives "a", and a text of commas alone gives none.
    const auto pieces = optiontext::split(text, ",", /*dropEmpty=*/true);
    if (pieces.empty()) return std::nullopt;
    return std::string(pieces.front());
}

// Strict where a wrong value would change the handshake offer or the pin, and lenient elsewhere: a
// serverName that is not text or an allowInsecure that is not a boolean leaves the default.
ProxyTLSOptions readTLSSettings(const nlohmann::json& settings) {
    if (!settings.is_object()) refuseDownload();
    ProxyTLSOptions tls;
    if (const std::string* name = textAt(settings, "serverName"); name && !name->empty()) tls.serverName = *name;
    if (const nlohmann::json* alpn = find(settings, "alpn")) {
        if (alpn->is_array()) {
            // Array entries are taken as they stand; only the text form goes through
            // validALPNList().
            for (const auto& entry : *alpn) {
                if (!entry.is_string()) refuseDownload();
                tls.alpn.push_back(entry.get<std::string>());
            }
        } else if (alpn->is_string()) {
            auto list = ProxyTLSOptions::validALPNList(alpn->get_ref<const std::string&>());
            if (!list) refuseDownload();
            tls.alpn = std::move(*list);
        } else {
            refuseDownload();
        }
    }
    if (const nlohmann::json* insecure = find(settings, "allowInsecure"); insecure && insecure->is_boolean()) {
        tls.skipsCertificateVerification = insecure->get<bool>();
    }
    if (const std::string* pins = textAt(settings, "pinnedPeerCertSha256")) {
        if (const auto first = firstPiece(*pins)) {
            // Only the first pin is used, but it must be a valid fingerprint; ignoring a bad one
            // would connect without the pin that was asked for.
            auto pin = ProxyTLSOptions::normalizedFingerprint(*first);
            if (!pin) refuseDownload();
            tls.certificateSHA256 = std::move(*pin);
        }
    }
    if (const std::string* names = textAt(settings, "verifyPeerCertByName")) tls.verifyName = firstPiece(*names);
    return tls;
}

RealityOptions readRealitySettings(const nlohmann::json* settings) {
    if (!settings || !settings->is_object()) refuseDownload();
    // A non-empty ML-DSA-65 key asks for a verification that RealityOptions has no field for, so
    // it is refused, not dropped.
    if (const std::string* mldsa = textAt(*settings, "mldsa65Verify"); mldsa && !mldsa->empty()) refuseDownload();
    RealityOptions reality;
    const std::string* serverName = textAt(*settings, "serverName");
    if (!serverName || serverName->empty()) refuseDownload();
    reality.serverName = *serverName;
    const std::string* key = textAt(*settings, "password");
    // "publicKey" is read only when "password" is absent or not text. A "password" that does not
    // parse is refused without trying the other.
    if (!key) key = textAt(*settings, "publicKey");
    if (!key) refuseDownload();
    auto publicKey = RealityOptions::parsePublicKey(*key);
    if (!publicKey) refuseDownload();
    reality.publicKey = std::move(*publicKey);
    const std::string* shortIDText = textAt(*settings, "shortId");
    // The short ID is optional: an absent one is parsed as empty text, but a malformed one is
    // refused.
    auto shortID = RealityOptions::parseShortID(shortIDText ? *shortIDText : std::string());
    if (!shortID) refuseDownload();
    reality.shortID = std::move(*shortID);
    reality.fingerprint = RealityFingerprint::chrome;
    reality.postQuantum = true;
    return reality;
}

// The canonical text of the download's own XHTTP settings, or "" when there are none.
std::string makeExtra(const nlohmann::json& object) {
    if (object.empty()) return "";
    const auto text = jsonText(object);
    if (!text) refuseDownload();
    // The round trip through XHTTPSettings both checks the settings and gives them one canonical
    // form.
    auto parsed = XHTTPSettings::parse(*text);
    if (std::holds_alternative<XHTTPSettings::Problem>(parsed)) refuseDownload();
    const auto& settings = std::get<XHTTPSettings>(parsed);
    const auto canonical = settings.jsonText();
    if (settings.headers.empty()) return canonical.value_or("");
    // Headers are put back as an object on top of the canonical settings, or on an empty object
    // when there is no canonical text.
    nlohmann::json withHeaders = jsonObject(canonical).value_or(nlohmann::json::object());
    nlohmann::json headers = nlohmann::json::object();
    // Names become keys, so if a name occurs twice the last value stays.
    for (const WebSocketHeader& header : settings.headers) headers[header.name] = header.value;
    withHeaders["headers"] = std::move(headers);
    const auto written = jsonText(withHeaders);
    if (!written) refuseDownload();
    return *written;
}

} // namespace

// Returns a download that passed every check or throws; the caller never gets a half-filled one.
XHTTPDownload XHTTPDownload::parse(const nlohmann::json& value) {
    if (!value.is_object()) refuseDownload();
    XHTTPDownload download;

    const std::string* network = textAt(value, "network");
    if (!network) refuseDownload();
    // Both names of the transport are accepted in any case, so "SplitHTTP" passes.
    const std::string lowered = optiontext::asciiLowercased(*network);
    if (lowered != "xhttp" && lowered != "splithttp") refuseDownload();

    const std::string* address = textAt(value, "address");
    if (!address || address->empty() || containsWhitespace(*address)) refuseDownload();
    download.host = *address;

    download.port = readPort(find(value, "port"));

    if (const nlohmann::json* sockopt = find(value, "sockopt")) {
        if (!sockopt->is_object()) refuseDownload();
        // A dialer proxy cannot be represented in the result, so it is refused; other socket
        // options are passed over.
        if (const std::string* dialer = textAt(*sockopt, "dialerProxy"); dialer && !dialer->empty()) refuseDownload();
    }

    // Stays "none" when the field is absent or not text.
    std::string security = "none";
    if (const std::string* text = textAt(value, "security")) security = optiontext::asciiLowercased(*text);
    if (security.empty() || security == "none") {
        download.security = StreamSecurity::none();
    } else if (security == "tls") {
        download.security = StreamSecurity::tls();
        if (const nlohmann::json* settings = find(value, "tlsSettings")) download.tls = readTLSSettings(*settings);
    } else if (security == "reality") {
        // Reality settings are required and travel inside the security value, whereas TLS settings
        // may be absent and go to download.tls.
        download.security = StreamSecurity::reality(readRealitySettings(find(value, "realitySettings")));
    } else {
        refuseDownload();
    }

    nlohmann::json settings = nlohmann::json::object();
    const nlohmann::json* given = find(value, "xhttpSettings");
    // The older name is looked up only when "xhttpSettings" is absent; the two are not merged.
    if (!given) given = find(value, "splithttpSettings");
    if (given) {
        if (!given->is_object()) refuseDownload();
        // A copy, so the erasures below leave the input whole for download.json.
        settings = *given;
    }
    if (const auto it = settings.find("path"); it != settings.end()) {
        if (it->is_string()) download.path = it->get<std::string>();
        settings.erase(it);
    }
    if (const auto it = settings.find("host"); it != settings.end()) {
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) download.hostHeader = it->get<std::string>();
        settings.erase(it);
    }
    settings.erase("mode");
    // "extra" replaces all that is left, not just the keys it repeats: {"path": "/p", "a": 1,
    // "extra": {"b": 2}} gives the path "/p" and the settings {"b": 2}.
    if (const auto it = settings.find("extra"); it != settings.end()) {
        if (!it->is_object()) refuseDownload();
        // The object lives inside settings, so it is copied out before the assignment destroys its
        // owner.
        nlohmann::json extra = *it;
        settings = std::move(extra);
    }
    // Checked after "extra" has taken over, so it covers the settings really used; a download
    // cannot hold another download.
    if (settings.contains("downloadSettings")) refuseDownload();
    // Added after the replacement, or "extra" would discard it. It overrides a "finalmask" in the
    // settings.
    if (const nlohmann::json* finalmask = find(value, "finalmask")) settings["finalmask"] = *finalmask;
    // Blanks around the path are tolerated and stay in download.path; a blank inside it or a
    // non-ASCII byte is refused.
    if (containsNonTokenCharacter(optiontext::trimmed(download.path, Blanks::spacesAndTabs))) refuseDownload();

    std::string extra = makeExtra(settings);
    if (!extra.empty()) download.extra = std::move(extra);

    const auto whole = jsonText(value);
    if (!whole) refuseDownload();
    download.json = *whole;
    return download;
}

// Carries only the stream part. The host, the port and the TLS settings are not in the result and
// must be taken from the download itself.
ProxyStreamOptions XHTTPDownload::streamOptions() const {
    ProxyStreamOptions options;
    options.security = security;
    options.transport = ProxyStreamOptions::Transport::xhttp;
    options.path = path;
    options.host = hostHeader;
    options.headers = {};
    options.maxEarlyData = 0;
    options.earlyDataHeaderName = "Sec-WebSocket-Protocol";
    options.fastOpen = false;
    options.grpcMultiMode = false;
    options.xhttpMode = XHTTPMode::auto_;
    options.xhttpExtra = extra;
    return options;
}

// Derives the ID from the proxy's ID alone, so the same proxy gets the same profile ID each time
// without it being stored. Changing the suffix would change every derived ID.
UUID xhttpDownloadProfileID(const UUID& proxyID) {
    platform::crypto::SHA256 hash;
    hash.update(optiontext::utf8(proxyID.uuidString() + ":xhttp-download"));
    const Bytes digest = hash.finalize();
    UUID::Bytes16 bytes{};
    std::copy_n(digest.begin(), 16, bytes.begin());
    // Sets the UUID version nibble to 5 and, below, the variant bits to binary 10: 0xAB becomes
    // 0x5B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

// Looks for bytes outside 33 to 126, that is blanks, control bytes and non-ASCII. Delimiters such
// as "/" and "?" pass, which a path needs.
bool containsNonTokenCharacter(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 33 || b > 126) return true;
    }
    return false;
}

std::optional<std::string> jsonText(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    // Sorted keys make the text independent of the order in which members were added.
    return json::dumpJSON(object, json::EncodeOptions{.sortedKeys = true});
}

// Absent text, text that does not parse and JSON other than an object all give none; exceptions
// other than DecodingError pass through.
std::optional<nlohmann::json> jsonObject(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        nlohmann::json value = json::parseJSON(*text);
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

} // namespace muvelo
