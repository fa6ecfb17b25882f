#pragma once

// The split form of one share link that every link reader of subscription lists starts from, the small
// text operations those readers share, and the readings of the option names whose vocabulary a
// subscription may use. Pure text processing: nothing here throws, stores or logs.

#include "app/entities/SubscriptionContent.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo {

struct LinkParts {
    struct QueryItem {
        std::string key;
        std::string value;
        friend bool operator==(const QueryItem&, const QueryItem&) = default;
    };
    struct HostPort {
        std::string host;
        std::optional<std::int64_t> port;
        friend bool operator==(const HostPort&, const HostPort&) = default;
    };
    struct Credentials {
        std::optional<std::string> user;
        std::optional<std::string> password;
        friend bool operator==(const Credentials&, const Credentials&) = default;
    };

    std::optional<std::string> userinfo;   // as written, not percent-decoded
    std::string host;                      // never empty; a bracketed host without its brackets
    std::optional<std::int64_t> port;      // written, or the reader's default
    std::string path;                      // percent-decoded, with its leading "/"
    std::vector<QueryItem> queryItems;     // in order, repeated keys kept
    std::optional<std::string> fragment;   // percent-decoded and trimmed; none when that leaves nothing
    std::map<std::string, std::string> overrides;  // options a link form derives from its own syntax

    // The text after "://"; none when no usable host and port can be found.
    static std::optional<LinkParts> parse(std::string_view text, std::optional<std::int64_t> defaultPort);
    // "host", "host:port", "[v6]" or "[v6]:port" (spaces and tabs around it ignored); none when unusable.
    static std::optional<HostPort> splitHostPort(std::string_view authority, std::optional<std::int64_t> defaultPort);
    // Whether the text starts with an authority that could end a link's user information.
    static bool isAuthority(std::string_view text);
    // "%XX" escapes decoded; the text unchanged when the result would not be UTF-8.
    static std::string percentDecode(std::string_view text);
    // The query after "?": pieces split at "&", then at the first "=", both sides percent-decoded;
    // empty pieces and empty keys dropped.
    static std::vector<QueryItem> splitQuery(std::string_view query);
    // The fragment after "#", decoded and trimmed of spaces and tabs; none when that leaves nothing.
    static std::optional<std::string> readFragment(std::string_view fragment);

    // An option's value, trimmed: from `overrides` when the key is there, else the first query item of
    // exactly that key, else the first whose key equals it ignoring case; none when empty or missing.
    std::optional<std::string> value(std::string_view key) const;
    // User and password of the user information (plain, or in Base64 when it holds no ":"); none
    // without user information.
    std::optional<Credentials> credentials() const;

    friend bool operator==(const LinkParts&, const LinkParts&) = default;
};

// "%XX" sequences decoded; the text unchanged when the result would not be UTF-8.
std::string percentDecoded(std::string_view text);

namespace SubscriptionImport {

// A plugin name followed by "key=value" options, all separated by unescaped ";" (a backslash makes
// the next character literal); the later of two equal keys wins.
std::map<std::string, std::string> pluginOptions(std::string_view text);
// A field of a decoded JSON object as text: a text as it is, a number as its decimal text (a boolean
// as "1" or "0"), trimmed of spaces and tabs; none for other kinds, a missing key or an empty text.
std::optional<std::string> jsonText(const nlohmann::json& object, std::string_view key);

// The skipped entry a link reader returns.
SubscriptionSkippedNode skippedLink(std::optional<std::string> name, std::string type, SubscriptionSkipReason::Kind kind,
                                    std::string text);

} // namespace SubscriptionImport

// The flow and security names of subscription entries; none means the option is unsupported.
std::optional<VLESSFlow> vlessFlowFromSubscriptionText(std::string_view text);
std::optional<VMessSecurity> vmessSecurityFromSubscriptionText(std::string_view text);
// A Shadowsocks method name or one of its aliases, spaces and tabs around it ignored, any case.
std::optional<ShadowsocksMethod> shadowsocksMethodFromSubscriptionText(std::string_view text);

// Bytes as UTF-8 text, none when they are not well-formed.
std::optional<std::string> utf8Text(std::string_view bytes);

} // namespace muvelo
