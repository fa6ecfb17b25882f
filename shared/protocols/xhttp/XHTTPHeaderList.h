#pragma once

// The header list of an XHTTP request over HTTP/2 or HTTP/3 (either field type: a name and a value), and
// the status of the answer's header list.

#include "shared/protocols/xhttp/XHTTPRequests.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// The fields that are HTTP/1.1's own ("connection", "keep-alive", "proxy-connection",
// "transfer-encoding", "upgrade", "host"), never sent over HTTP/2 or HTTP/3; by the lower-cased name.
bool xhttpConnectionSpecificField(std::string_view lowercasedName);
std::string xhttpLowercased(std::string_view name);
// The first ":status" as a decimal (a sign allowed); 0 when there is none or it is no number.
int64_t xhttpStatusOf(const std::string* status);

enum class XHTTPPseudoOrder {
    pathThenAuthority,  // HTTP/2: :method, :scheme, :path, :authority
    authorityThenPath,  // HTTP/3: :method, :scheme, :authority, :path
};

// The pseudo-header fields in the version's order, the head's fields with lower-cased names (those of
// HTTP/1.1 left out), then "content-length" when the head has a length.
template <class Field>
std::vector<Field> xhttpHeaderList(const XHTTPRequestHead& head, XHTTPPseudoOrder order) {
    std::vector<Field> fields = {{":method", head.method}, {":scheme", head.scheme}};
    if (order == XHTTPPseudoOrder::pathThenAuthority) {
        fields.push_back({":path", head.target});
        fields.push_back({":authority", head.authority});
    } else {
        fields.push_back({":authority", head.authority});
        fields.push_back({":path", head.target});
    }
    for (const WebSocketHeader& field : head.fields) {
        std::string name = xhttpLowercased(field.name);
        if (!xhttpConnectionSpecificField(name)) fields.push_back({std::move(name), field.value});
    }
    if (head.contentLength) fields.push_back({"content-length", std::to_string(*head.contentLength)});
    return fields;
}

template <class Field>
int64_t xhttpResponseStatus(const std::vector<Field>& fields) {
    for (const Field& field : fields)
        if (field.name == ":status") return xhttpStatusOf(&field.value);
    return xhttpStatusOf(nullptr);
}

} // namespace muvelo
