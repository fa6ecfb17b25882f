#include "platform/foundation/HTTPFieldSyntax.h"

#include <algorithm>

namespace muvelo {

namespace {

bool tokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

bool isHTTPToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

bool parseHTTPFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // A space before the colon, or one that starts the line (a folded line), makes no token.
    name = line.substr(0, colon);
    if (!isHTTPToken(name)) return false;
    value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return isHTTPTextChar(static_cast<unsigned char>(c)); }))
        return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return true;
}

} // namespace muvelo
