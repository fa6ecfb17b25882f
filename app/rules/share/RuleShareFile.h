#pragma once

// The rule file: rules with their child rules as one UTF-8 JSON document that another configuration,
// user or computer can read. It says what each rule targets and what it does with the traffic, never
// where the traffic goes (no proxy, direct entry or policy group is named), and paths in the writer's
// home folder are written with "~" so that the reader's own home folder takes their place.

#include "platform/foundation/Date.h"
#include "shared/model/AppType.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct SharedChildRule {
    std::string name;
    std::string bundleID;
    std::optional<std::string> appPath;
    AppType appType = AppType::unknown;
    ProxyMode proxyMode = ProxyMode::proxy;
    std::optional<std::string> targetHosts;
    std::optional<std::string> targetPorts;
    friend bool operator==(const SharedChildRule&, const SharedChildRule&) = default;
};

struct SharedRuleGroup {
    std::string name;
    std::string bundleID;
    std::optional<std::string> appPath;
    AppType appType = AppType::unknown;
    ProxyMode proxyMode = ProxyMode::proxy;
    std::optional<std::string> targetHosts;
    std::optional<std::string> targetPorts;
    std::vector<SharedChildRule> children;
    bool spawnedProcessesInherit = false;
    bool killSwitch = false;
    friend bool operator==(const SharedRuleGroup&, const SharedRuleGroup&) = default;
};

struct RuleSharePayload {
    std::string schemaVersion;
    Date exportedAt;
    std::vector<SharedRuleGroup> groups;
    friend bool operator==(const RuleSharePayload&, const RuleSharePayload&) = default;

    // "1.2" when a group's identifier is a prefix pattern (holds "*"), else "1.1"; children do not count.
    static RuleSharePayload make(std::vector<SharedRuleGroup> groups, Date exportedAt);
    static bool isReadableVersion(std::string_view version);
};

// What a rule file's reading can fail with.
struct RuleShareReadFailure {
    enum class Kind { decodingFailed, unsupportedVersion };
    Kind kind = Kind::decodingFailed;
    std::string detail; // what was wrong, without quoting the file
    friend bool operator==(const RuleShareReadFailure&, const RuleShareReadFailure&) = default;
};

struct RuleShareFile {
    // Larger than any file of rules a person shares; a larger one is refused unread.
    static constexpr std::size_t maximumBytes = 8u << 20;
    static constexpr std::size_t maximumDepth = 16;

    // Pretty-printed UTF-8, the keys of every object sorted, "/" written "\/", the date in RFC 3339 UTC
    // with whole seconds.
    static std::string encode(const RuleSharePayload& payload);
    static std::variant<RuleSharePayload, RuleShareReadFailure> decode(std::string_view text);

    // "YYYY-MM-DDThh:mm:ssZ", the fraction dropped.
    static std::string internetDate(Date date);
    // The internet date-time form without a fraction, "Z" or a "+hh:mm" / "-hh:mm" offset.
    static std::optional<Date> parseInternetDate(std::string_view text);

    // The writer's shortening of a path in the home folder `home` and the reader's expansion.
    static std::string shortenedPath(std::string_view path, std::string_view home);
    static std::string expandedPath(std::string_view path, std::string_view home);
    // The same for the path part of a path identifier ("dir:", "cli:" or an interpreter's name and
    // ":"); bundle identifiers and prefix patterns are never changed.
    static std::string shortenedIdentifier(std::string_view identifier, std::string_view home);
    static std::string expandedIdentifier(std::string_view identifier, std::string_view home);
    // The kind prefix of a path identifier, with its colon; none for a bundle identifier.
    static std::optional<std::string> pathIdentifierPrefix(std::string_view identifier);

    // The mode a rule is written with: its outbound taken as the rule model takes it, so that a proxy
    // rule bound to nothing is written as blocking.
    static ProxyMode writtenMode(ProxyMode mode, std::optional<UUID> targetProxyID);
};

} // namespace muvelo
