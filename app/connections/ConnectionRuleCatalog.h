#pragma once

// The configured rules as the connections page needs them, and what the page reads of them.

#include "app/connections/ConnectionAppLabel.h"
#include "app/connections/ConnectionDetailsPopover.h"
#include "platform/foundation/UUID.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

// The configured rules as the page needs them: their naming facts, their host filters and, for the
// popover, their current shown form.
class ConnectionRuleCatalog {
public:
    struct Rule {
        UUID id;
        ConnectionAppLabel::RuleNaming naming;
        std::optional<std::string> targetHosts;
        ConnectionMatchedRule shown;
    };
    virtual ~ConnectionRuleCatalog() = default;
    // Every rule of every configuration; empty when the store cannot be read.
    virtual std::vector<Rule> rules() = 0;
    // The rule with this id as the details show it, read when they open; none when there is no such
    // rule. Throws when the store cannot be read.
    virtual std::optional<ConnectionMatchedRule> rule(const UUID& id);
};

// The page's map from rule id to naming facts; rules naming a prefix are left out.
std::map<UUID, ConnectionAppLabel::RuleNaming> connectionRuleNames(const std::vector<ConnectionRuleCatalog::Rule>& rules);

} // namespace muvelo
