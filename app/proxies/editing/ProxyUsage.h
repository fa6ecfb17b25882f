#pragma once

// Where an outbound about to be deleted is still used: app rules, a configuration's default rule,
// Discovery's fallback, policy groups and proxies that go through it. Deleting is refused while it is
// in use, and the message names the first obstacle the user has to remove.

#include "app/shell/AppLanguage.h"
#include "platform/foundation/UUID.h"

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

struct ProxyUsage {
    enum class Subject { proxy, group, subscription };

    Subject subject = Subject::proxy;
    int ruleCount = 0;
    bool usedByDefault = false;
    bool usedByDiscovery = false;
    std::vector<std::string> groupNames;        // sorted by code point
    std::vector<std::string> frontProxyOfNames; // sorted by code point

    struct Group {
        std::string name;
        std::vector<UUID> memberIDs;
    };
    struct Proxy {
        std::string name;
        std::optional<UUID> frontProxyID;
    };

    ProxyUsage() = default;
    // `ruleTargets`: one per counted rule; `defaultTargets`: one per configuration.
    ProxyUsage(const UUID& id, Subject subject, const std::vector<std::optional<UUID>>& ruleTargets,
               const std::vector<std::optional<UUID>>& defaultTargets, const std::optional<UUID>& discoveryFallbackProxyID,
               const std::vector<Group>& groups, const std::vector<Proxy>& proxies);

    bool isInUse() const noexcept;
    QString message(AppLanguage::Case language) const;

    friend bool operator==(const ProxyUsage&, const ProxyUsage&) = default;
};

} // namespace muvelo
