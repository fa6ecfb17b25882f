#include "shared/protocols/xhttp/XHTTPRequests.h"

#include "shared/options/OptionText.h"
#include "shared/protocols/http2/HuffmanCode.h"
#include "shared/protocols/http2/LossyUTF8.h"

#include <algorithm>
#include <array>

namespace muvelo::XHTTPRequests {

using Placement = XHTTPSettings::Placement;

namespace {

constexpr std::string_view tokenishAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool sameName(std::string_view a, std::string_view b) {
    return optiontext::asciiLowercased(a) == optiontext::asciiLowercased(b);
}

bool hasField(const std::vector<WebSocketHeader>& fields, std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const WebSocketHeader& f) { return sameName(f.name, name); });
}

// None for a "%" without two hexadecimal digits after it, or when the decoded bytes are no UTF-8 text.
std::optional<std::string> percentDecodedText(std::string_view text) {
    std::optional<std::string> out = optiontext::percentDecoded(text);
    if (!out || lossyUTF8(optiontext::utf8(*out)) != *out) return std::nullopt;
    return out;
}

// The Huffman code length of each tokenish character, and the least of them.
struct TokenishCosts {
    std::array<int, tokenishAlphabet.size()> cost{};
    int least = 0;
};

const TokenishCosts& tokenishCosts() {
    static const TokenishCosts costs = [] {
        TokenishCosts c;
        c.least = 64;
        for (std::size_t i = 0; i < tokenishAlphabet.size(); ++i) {
            c.cost[i] = huffmanCodes()[static_cast<uint8_t>(tokenishAlphabet[i])].length;
            c.least = std::min(c.least, c.cost[i]);
        }
        return c;
    }();
    return costs;
}

struct KeyedPlacement {
    Placement placement;
    const std::optional<std::string>& key;
    const char* headerDefault;
    const char* otherDefault;
};

void place(Request& request, const KeyedPlacement& where, const std::string& value) {
    const std::string key = where.key ? *where.key
                                      : std::string(where.placement == Placement::header ? where.headerDefault
                                                                                         : where.otherDefault);
    switch (where.placement) {
    case Placement::path:
        if (!request.path.ends_with('/')) request.path += '/';
        request.path += value;
        break;
    case Placement::query:
        std::erase_if(request.queryItems, [&](const QueryItem& item) { return item.first == key; });
        request.queryItems.emplace_back(key, value);
        break;
    case Placement::header: request.setField(key, value); break;
    case Placement::cookie: request.cookies.push_back(key + "=" + value); break;
    case Placement::queryInHeader:
    case Placement::body: break;  // never read for these entries
    }
}

void setContentType(Request& request) {
    if (!request.context.settings.noGRPCHeader) request.setField("Content-Type", "application/grpc");
}

} // namespace

const std::vector<WebSocketHeader>& defaultFields() {
    static const std::vector<WebSocketHeader> fields = {
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 "
         "Safari/537.36"},
        {"Sec-CH-UA", R"("Chromium";v="142", "Google Chrome";v="142", "Not_A Brand";v="99")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", R"("Windows")"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Priority", "u=1, i"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Accept", "*/*"},
    };
    return fields;
}

Request makeRequest(const Context& context, std::string method) {
    Request request{context, std::move(method), basePath(context.path, context.settings), queryPart(context.path),
                    {}, context.headers, {}};
    request.fields.insert(request.fields.end(), context.settings.headers.begin(), context.settings.headers.end());
    if (!hasField(request.fields, "User-Agent")) {
        const std::vector<WebSocketHeader> configured = request.fields;
        for (const WebSocketHeader& field : defaultFields())
            if (!hasField(configured, field.name)) request.fields.push_back(field);
    }
    return request;
}

void Request::setField(const std::string& name, std::string value) {
    std::erase_if(fields, [&](const WebSocketHeader& field) { return sameName(field.name, name); });
    fields.push_back(WebSocketHeader{name, std::move(value)});
}

void Request::applyPadding(const RandomBytes& randomBytes) {
    const XHTTPSettings& settings = context.settings;
    const int64_t length = std::max<int64_t>(settings.paddingBytes.draw(randomBytes), 0);
    const std::string url = context.scheme + "://" + context.authority + path + "?";
    if (!settings.paddingObfuscation) {
        setField("Referer", url + "x_padding=" + std::string(static_cast<std::size_t>(length), 'X'));
        return;
    }
    std::string text = paddingText(settings.paddingMethod, length, randomBytes);
    if (text.empty()) return;
    switch (settings.paddingPlacement) {
    case Placement::query: queryItems.emplace_back(settings.paddingKey, std::move(text)); break;
    case Placement::header: setField(settings.paddingHeader, std::move(text)); break;
    case Placement::cookie: cookies.push_back(settings.paddingKey + "=" + text); break;
    case Placement::queryInHeader: setField(settings.paddingHeader, url + settings.paddingKey + "=" + text); break;
    case Placement::path:
    case Placement::body: break;  // refused by the settings reader
    }
}

void Request::placeSessionAndSeq(const std::optional<std::string>& sessionID, const std::optional<std::string>& seq) {
    const XHTTPSettings& settings = context.settings;
    if (sessionID && !sessionID->empty())
        place(*this, {settings.sessionPlacement, settings.sessionKey, "X-Session", "x_session"}, *sessionID);
    if (seq && !seq->empty()) place(*this, {settings.seqPlacement, settings.seqKey, "X-Seq", "x_seq"}, *seq);
}

XHTTPRequestHead Request::head() const {
    XHTTPRequestHead head{method, path + queryString(query, queryItems), context.scheme, context.authority, fields,
                          std::nullopt};
    if (!cookies.empty()) {
        std::erase_if(head.fields, [](const WebSocketHeader& field) { return sameName(field.name, "Cookie"); });
        std::string joined;
        for (const std::string& cookie : cookies) joined += (joined.empty() ? "" : "; ") + cookie;
        head.fields.push_back(WebSocketHeader{"Cookie", std::move(joined)});
    }
    return head;
}

Upload uploadHead(const Context& context, const std::string& sessionID, int64_t seq, Bytes packet,
                  const RandomBytes& randomBytes) {
    const XHTTPSettings& settings = context.settings;
    Request request = makeRequest(context, settings.uplinkMethod);
    const Placement placement = settings.uplinkDataPlacement;
    if (placement == Placement::header || placement == Placement::cookie) {
        std::string text = base64Encoded(packet);
        std::replace(text.begin(), text.end(), '+', '-');
        std::replace(text.begin(), text.end(), '/', '_');
        std::erase(text, '=');
        const bool header = placement == Placement::header;
        const std::string key = settings.uplinkDataKey ? *settings.uplinkDataKey : (header ? "X-Data" : "x_data");
        const XHTTPRange sizes = settings.uplinkChunkSize.value_or(header ? XHTTPRange{3000, 4000}
                                                                          : XHTTPRange{2048, 3072});
        std::size_t position = 0;
        for (int64_t index = 0; position < text.size(); ++index) {
            const auto size = static_cast<std::size_t>(std::max<int64_t>(sizes.draw(randomBytes), 1));
            std::string piece = text.substr(position, size);
            position += piece.size();
            if (header) request.setField(key + "-" + std::to_string(index), std::move(piece));
            else request.cookies.push_back(key + "_" + std::to_string(index) + "=" + piece);
        }
        packet.clear();
    }
    request.applyPadding(randomBytes);
    request.placeSessionAndSeq(sessionID, std::to_string(seq));
    XHTTPRequestHead head = request.head();
    head.contentLength = static_cast<int64_t>(packet.size());
    return Upload{std::move(head), std::move(packet)};
}

XHTTPRequestHead downloadHead(const Context& context, const std::string& sessionID, const RandomBytes& randomBytes) {
    Request request = makeRequest(context, "GET");
    request.applyPadding(randomBytes);
    request.placeSessionAndSeq(sessionID, std::nullopt);
    return request.head();
}

XHTTPRequestHead uploadStreamHead(const Context& context, const std::string& sessionID,
                                  const RandomBytes& randomBytes) {
    Request request = makeRequest(context, context.settings.uplinkMethod);
    request.applyPadding(randomBytes);
    request.placeSessionAndSeq(sessionID, std::nullopt);
    setContentType(request);
    return request.head();
}

XHTTPRequestHead streamOneHead(const Context& context, const RandomBytes& randomBytes) {
    Request request = makeRequest(context, context.settings.uplinkMethod);
    request.applyPadding(randomBytes);
    setContentType(request);
    return request.head();
}

std::string basePath(std::string_view configured, const XHTTPSettings& settings) {
    std::string path(configured.substr(0, configured.find('?')));
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    const bool placesInPath = settings.sessionPlacement == Placement::path || settings.seqPlacement == Placement::path;
    if (placesInPath && !path.ends_with('/')) path += '/';
    return path;
}

std::string queryPart(std::string_view path) {
    const std::size_t mark = path.find('?');
    return mark == std::string_view::npos ? std::string() : std::string(path.substr(mark + 1));
}

std::string queryString(std::string_view query, const std::vector<QueryItem>& items) {
    if (items.empty()) return query.empty() ? std::string() : "?" + std::string(query);
    std::vector<QueryItem> pairs;
    for (const std::string_view piece : optiontext::split(query, "&", /*dropEmpty=*/true))
        if (auto pair = parseQueryPair(piece)) pairs.push_back(std::move(*pair));
    for (const QueryItem& item : items) {
        std::erase_if(pairs, [&](const QueryItem& pair) { return pair.first == item.first; });
        pairs.push_back(item);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const QueryItem& a, const QueryItem& b) { return a.first < b.first; });
    std::string out;
    for (const QueryItem& pair : pairs)
        out += (out.empty() ? "?" : "&") + formEncode(pair.first) + "=" + formEncode(pair.second);
    return out;
}

std::optional<QueryItem> parseQueryPair(std::string_view piece) {
    const std::size_t equals = piece.find('=');
    const std::optional<std::string> key = percentDecodedText(piece.substr(0, equals));
    if (!key || key->empty()) return std::nullopt;
    if (equals == std::string_view::npos) return QueryItem{*key, ""};
    std::string value(piece.substr(equals + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return QueryItem{*key, percentDecodedText(value).value_or("")};
}

std::string formEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (kept) out.push_back(c);
        else if (c == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        }
    }
    return out;
}

std::string paddingText(XHTTPSettings::PaddingMethod method, int64_t length, const RandomBytes& randomBytes) {
    if (length <= 0) return {};
    if (method == XHTTPSettings::PaddingMethod::repeatX) return std::string(static_cast<std::size_t>(length), 'X');
    return tokenishText(8 * length, randomBytes);
}

std::string tokenishText(int64_t bits, const RandomBytes& randomBytes) {
    if (bits <= 0) return {};
    const TokenishCosts& costs = tokenishCosts();
    std::string text;
    int64_t total = 0;
    for (const uint8_t byte : randomBytes(static_cast<std::size_t>(bits / costs.least + 1))) {
        if (total >= bits) break;
        const std::size_t index = byte % tokenishAlphabet.size();
        text.push_back(tokenishAlphabet[index]);
        total += costs.cost[index];
    }
    return text;
}

} // namespace muvelo::XHTTPRequests
