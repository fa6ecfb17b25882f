#pragma once

// Every request of an XHTTP tunnel, whatever HTTP version carries it: the path with the session
// identifier and the sequence number, the query, the header fields and cookies, the padding, and for
// packet uploads the body or the pieces it is moved into. The result is a head that a requester writes
// as HTTP/1.1, HTTP/2 or HTTP/3.

#include "platform/foundation/Bytes.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/options/XHTTPSettings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo {

// The request a requester is given.
struct XHTTPRequestHead {
    std::string method;
    std::string target;  // path and query
    std::string scheme;
    std::string authority;
    std::vector<WebSocketHeader> fields;  // in sending order
    std::optional<int64_t> contentLength;

    friend bool operator==(const XHTTPRequestHead&, const XHTTPRequestHead&) = default;
};

namespace XHTTPRequests {

using RandomBytes = std::function<Bytes(std::size_t)>;
using QueryItem = std::pair<std::string, std::string>;

// What every request of one direction of a tunnel starts from.
struct Context {
    std::string scheme;     // "https" or "http"
    std::string authority;  // the host the requests address, no port
    std::string path;       // the configured path, possibly with a query
    std::vector<WebSocketHeader> headers;
    XHTTPSettings settings;
};

// One request while it is built; it reads the context it was made from, which outlives it.
struct Request {
    const Context& context;
    std::string method;
    std::string path;
    std::string query;  // the configured query, after "?"
    std::vector<QueryItem> queryItems;
    std::vector<WebSocketHeader> fields;
    std::vector<std::string> cookies;  // "key=value"

    // Removes every field of the name (letter case ignored) and appends the new one.
    void setField(const std::string& name, std::string value);
    void applyPadding(const RandomBytes& randomBytes);
    // Each present, non-empty value at its placement: the session identifier first.
    void placeSessionAndSeq(const std::optional<std::string>& sessionID, const std::optional<std::string>& seq);
    // No content length; placed cookies replace every configured "Cookie" field.
    XHTTPRequestHead head() const;
};

// The browser-like fields a request gets unless a "User-Agent" is configured.
const std::vector<WebSocketHeader>& defaultFields();

Request makeRequest(const Context& context, std::string method);

struct Upload {
    XHTTPRequestHead head;  // with the body's length
    Bytes body;
};
// One packet-up post: its bytes in the body, or moved into header fields or cookies.
Upload uploadHead(const Context& context, const std::string& sessionID, int64_t seq, Bytes packet,
                  const RandomBytes& randomBytes);

// The heads of the three other requests of a tunnel.
XHTTPRequestHead downloadHead(const Context& context, const std::string& sessionID, const RandomBytes& randomBytes);
XHTTPRequestHead uploadStreamHead(const Context& context, const std::string& sessionID,
                                  const RandomBytes& randomBytes);
XHTTPRequestHead streamOneHead(const Context& context, const RandomBytes& randomBytes);

// The configured path up to its "?", with a leading "/", and a trailing one when a value goes in the path.
std::string basePath(std::string_view path, const XHTTPSettings& settings);
// After the first "?"; empty without one.
std::string queryPart(std::string_view path);
// "?" and the query unchanged when nothing was placed in it; else its pairs with the items over them,
// sorted by key and form-encoded.
std::string queryString(std::string_view query, const std::vector<QueryItem>& items);
// Key and value of one "key=value" piece, percent escapes decoded ("+" is a space in the value only);
// none for an empty or undecodable key.
std::optional<QueryItem> parseQueryPair(std::string_view piece);
std::string formEncode(std::string_view text);
std::string paddingText(XHTTPSettings::PaddingMethod method, int64_t length, const RandomBytes& randomBytes);
// Characters of the tokenish alphabet until their Huffman code lengths reach `bits`.
std::string tokenishText(int64_t bits, const RandomBytes& randomBytes);

} // namespace XHTTPRequests

} // namespace muvelo
