#pragma once

// The JSON document of the whole configuration, and its restore into the configuration store.

#include "platform/foundation/Date.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// Least version: the snapshot issue decodes every member; until then the members the recovery offer
// reads: when it was written and its outbound entries and rules, kept as they are.
struct ConfigSnapshot {
    // The file is read whole up to this size; a larger one is no snapshot of ours.
    static constexpr std::size_t maximumFileSize = 64u << 20;

    Date exportedAt;
    std::vector<nlohmann::json> proxies; // outbounds of every kind
    std::vector<nlohmann::json> rules;

    // Bounded JSON; exportedAt as an ISO-8601 date; proxies and rules arrays. None for anything else.
    static std::optional<ConfigSnapshot> decode(std::string_view text);
    // The file at `path`, or none when it cannot be read or decoded.
    static std::optional<ConfigSnapshot> read(const std::string& path);
};

struct ConfigRestoreService {
    struct RuleFilterIssue {
        std::string ruleName;
        std::string message;
    };
    struct Restored {
        int proxies = 0;
        int configurations = 0;
        int rules = 0;
        std::vector<RuleFilterIssue> ruleFilterIssues;
    };
    // Whether `restore` can apply a snapshot at all. Least version: false until the snapshot issue
    // builds the restore, so that no restore is offered that could only fail.
    static constexpr bool canRestore = false;
    // Applies the snapshot to the configuration store and saves it; throws when that fails.
    // Least version: the snapshot issue applies it; until then the restore fails and says so, so that
    // nothing is reported as restored.
    static Restored restore(const ConfigSnapshot& snapshot);
};

} // namespace muvelo
