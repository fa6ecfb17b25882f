/*
 * Answers the page's questions by linear scans over a list of rules: names by id, the shown form
 * of one rule, and which suspect apps have a rule that targets host names.
 */
#include "app/connections/ConnectionRuleCatalog.h"

#include <QString>

#include <algorithm>

namespace muvelo {

std::map<UUID, ConnectionAppLabel::RuleNaming> connectionRuleNames(const std::vector<ConnectionRuleCatalog::Rule>& rules) {
    std::map<UUID, ConnectionAppLabel::RuleNaming> names;
    for (const auto& rule : rules) {
        if (rule.naming.appType == AppType::bundlePrefix) continue;
        // emplace keeps the first rule when an id occurs twice.
        names.emplace(rule.id, rule.naming);
    }
    return names;
}

bool hasHostnameTargetRule(const std::vector<ConnectionRuleCatalog::Rule>& rules, const std::string& bundleID) {
    for (const auto& rule : rules) {
        if (rule.naming.bundleID != bundleID || !rule.targetHosts) continue;
        const QString hosts = QString::fromStdString(*rule.targetHosts);
        if (std::any_of(hosts.begin(), hosts.end(), [](QChar c) { return c.isLetter(); })) return true;
    }
    return false;
}

// Each call asks rules() again, so the answer is current and a failure to read passes through to
// the caller.
std::optional<ConnectionMatchedRule> ConnectionRuleCatalog::rule(const UUID& id) {
    for (const Rule& known : rules()) {
        if (known.id == id) return known.shown;
    }
    return std::nullopt;
}

std::vector<std::string> encryptedDNSAffectedApps(const std::set<std::string>& suspects,
                                                  const std::vector<ConnectionRuleCatalog::Rule>& rules) {
    std::vector<std::string> affected;
    for (const std::string& bundle : suspects) {
        if (hasHostnameTargetRule(rules, bundle)) affected.push_back(bundle);
    }
    return affected; // a std::set iterates in ascending order already
}

} // namespace muvelo
