#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// An absolute URL split into its parts: scheme ":" ["//" [user-info "@"] host [":" port]] path ["?" query]
// ["#" fragment]. No percent-decoding and no normalisation; absoluteString is the text as given.
struct URL {
    std::string absoluteString;
    std::string scheme;                 // lower-cased
    std::optional<std::string> host;    // IPv6 without its brackets; absent without "//"
    std::optional<uint16_t> port;
    std::string path;                   // "" when the text has none
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;

    // None for text without a scheme, with spaces or control characters, with a bad port or a bad IPv6 host.
    static std::optional<URL> parse(std::string_view text);

    friend bool operator==(const URL& a, const URL& b) { return a.absoluteString == b.absoluteString; }
};

} // namespace muvelo
