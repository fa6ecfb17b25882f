/*
 * Works out where one outbound is still referred to and turns the result into the text that
 * refuses its deletion. The constructor compares the id with plain lists handed to it and fills
 * the fields; isInUse() and message() read nothing else, so this code needs no access to the
 * store. message() names one obstacle at a time in a fixed order, starting with rules and the
 * default rule, so a user who clears one may meet the next on another try. Ask isInUse() first,
 * because message() returns a sentence even when nothing is in use.
 */
#include "app/proxies/editing/ProxyUsage.h"

#include <QStringList>

#include <algorithm>

namespace muvelo {

namespace {

// Plain byte order: UTF-8 sorts as its code points do, whatever the locale.
std::vector<std::string> sortedUsageNames(std::vector<std::string> names) {
    // The vector is taken by value, so the sort works on the function's own copy. Capitals come
    // before small letters in this order: "Zed" sorts before "alpha".
    std::sort(names.begin(), names.end());
    return names;
}

// Two names A and B become “A”, “B”. An empty list would give an empty string and leave a gap in
// the sentence, so message() checks for names before it calls this.
QString quotedUsageNames(const std::vector<std::string>& names) {
    QStringList quoted;
    for (const std::string& name : names) quoted << QStringLiteral("\u201C") + QString::fromStdString(name) + QStringLiteral("\u201D");
    return quoted.join(QStringLiteral(", "));
}

QString usageText(const char* key, AppLanguage::Case language) { return AppLanguage::localized(key, language); }

} // namespace

ProxyUsage::ProxyUsage(const UUID& id, Subject subject, const std::vector<std::optional<UUID>>& ruleTargets,
                       const std::vector<std::optional<UUID>>& defaultTargets, const std::optional<UUID>& discoveryFallbackProxyID,
                       const std::vector<Group>& groups, const std::vector<Proxy>& proxies)
    : subject(subject) {
    // Counts each match, so targets A, B, A with id A give 2. An empty target never equals a
    // filled one and is not counted.
    ruleCount = int(std::count(ruleTargets.begin(), ruleTargets.end(), std::optional<UUID>(id)));
    // One configuration is enough; how many use the outbound as their default is not kept.
    usedByDefault = std::find(defaultTargets.begin(), defaultTargets.end(), std::optional<UUID>(id)) != defaultTargets.end();
    // An optional without a value compares unequal to any id, so no fallback means false.
    usedByDiscovery = discoveryFallbackProxyID == id;
    std::vector<std::string> containing;
    for (const Group& group : groups) {
        // The search stops at the first hit, so a group that lists the id twice is named once,
        // while two groups of the same name both appear.
        if (std::find(group.memberIDs.begin(), group.memberIDs.end(), id) != group.memberIDs.end()) containing.push_back(group.name);
    }
    // Sorting makes the message and the defaulted operator== independent of the order in which the
    // groups were passed in.
    groupNames = sortedUsageNames(std::move(containing));
    std::vector<std::string> behind;
    for (const Proxy& proxy : proxies) {
        // Only direct use counts: a proxy that reaches this one through another front proxy is not
        // listed.
        if (proxy.frontProxyID == id) behind.push_back(proxy.name);
    }
    frontProxyOfNames = sortedUsageNames(std::move(behind));
}

// Any single kind of use is enough. A new kind needs a field, a term here and a branch in
// message().
bool ProxyUsage::isInUse() const noexcept {
    return ruleCount > 0 || usedByDefault || usedByDiscovery || !groupNames.empty() || !frontProxyOfNames.empty();
}

QString ProxyUsage::message(AppLanguage::Case language) const {
    const auto text = [language](const char* key) { return usageText(key, language); };
    const bool byRules = ruleCount >= 1;
    switch (subject) {
    case Subject::proxy:
        // The combined case has to come before the two single ones; otherwise three rules plus the
        // default rule would be reported as three rules only.
        if (byRules && usedByDefault)
            return text("This proxy is in use by %1 app rules and the default rule. Update those rules in the Rules list first, "
                        "then try again.")
                .arg(ruleCount);
        if (byRules)
            return text("This proxy is in use by %1 app rules. Update those rules in the Rules list first, then try again.").arg(ruleCount);
        if (usedByDefault)
            return text("This proxy is in use by the default rule. Update those rules in the Rules list first, then try again.");
        // Each text gets a single arg() call, so a name that itself contains %1 is inserted as it
        // is and not filled in again.
        if (!groupNames.empty())
            return text("This proxy is a member of the policy groups %1. Remove it from those groups first, then try again.")
                .arg(quotedUsageNames(groupNames));
        if (!frontProxyOfNames.empty())
            return text("This proxy is the front proxy of %1. Change those proxies first, then try again.")
                .arg(quotedUsageNames(frontProxyOfNames));
        if (usedByDiscovery)
            return text("Discovery is sending apps without rules through this proxy. Turn Discovery off, or pick another fallback, "
                        "then try again.");
        // For a proxy all five kinds of use are tested above, so this is reached only when
        // isInUse() is false.
        return text("This proxy is in use. Update those rules in the Rules list first, then try again.");
    case Subject::group:
        if (byRules && usedByDefault)
            return text("This policy group is in use by %1 app rules and the default rule. Update those rules in the Rules list "
                        "first, then try again.")
                .arg(ruleCount);
        if (byRules)
            return text("This policy group is in use by %1 app rules. Update those rules in the Rules list first, then try again.")
                .arg(ruleCount);
        if (usedByDefault)
            return text("This policy group is in use by the default rule. Update those rules in the Rules list first, then try again.");
        if (!groupNames.empty())
            return text("This policy group is a member of the policy groups %1. Remove it from those groups first, then try again.")
                .arg(quotedUsageNames(groupNames));
        if (!frontProxyOfNames.empty())
            return text("This policy group is the front proxy of %1. Change those proxies first, then try again.")
                .arg(quotedUsageNames(frontProxyOfNames));
        return text("This policy group is in use. Update those rules in the Rules list first, then try again.");
    case Subject::subscription:
        if (byRules && usedByDefault)
            return text("This subscription is in use by %1 app rules and the default rule. Update those rules in the Rules list "
                        "first, then try again.")
                .arg(ruleCount);
        if (byRules)
            return text("This subscription is in use by %1 app rules. Update those rules in the Rules list first, then try again.")
                .arg(ruleCount);
        if (usedByDefault)
            return text("This subscription is in use by the default rule. Update those rules in the Rules list first, then try again.");
        // A subscription is a source of a group, not a member of it, hence the different wording
        // for the same groupNames field.
        if (!groupNames.empty())
            return text("The policy groups %1 use this subscription. Remove it from those groups first, then try again.")
                .arg(quotedUsageNames(groupNames));
        return text("This subscription is in use. Update those rules in the Rules list first, then try again.");
    }
    // Every enumerator returns inside the switch; this covers a value outside the enum.
    return {};
}

} // namespace muvelo
