#pragma once

// The split form of one share link that every link parser of subscription lists reads, and the
// readings of the two option names whose vocabulary a subscription may use.

#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"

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

    std::optional<std::string> userinfo;   // as written, not percent-decoded
    std::string host;
    std::optional<std::int64_t> port;      // written, or the parser's default
    std::string path;                      // percent-decoded
    std::vector<QueryItem> queryItems;     // in order, repeated keys kept
    std::optional<std::string> fragment;   // percent-decoded and trimmed; none when that leaves nothing
    std::map<std::string, std::string> overrides;  // options a link form derives from its own syntax

    // The query after "?" split at "&" (empty pieces dropped) and each piece at its first "=", both
    // sides percent-decoded; a piece without "=" has the empty value.
    static std::vector<QueryItem> splitQuery(std::string_view query);
    // The fragment after "#", decoded and trimmed of spaces and tabs.
    static std::optional<std::string> readFragment(std::string_view fragment);
    // An option's value: from `overrides` when the key is there (none when empty), else the first
    // query item of that key.
    std::optional<std::string> option(const std::string& key) const;

    friend bool operator==(const LinkParts&, const LinkParts&) = default;
};

// "%XX" sequences decoded; one that is not two hexadecimal digits stays as written.
std::string percentDecoded(std::string_view text);

// The flow and security names of subscription entries; none means the option is unsupported.
std::optional<VLESSFlow> vlessFlowFromSubscriptionText(std::string_view text);
std::optional<VMessSecurity> vmessSecurityFromSubscriptionText(std::string_view text);

} // namespace muvelo
