/*
 * Orders stored rules for display and duplicates a set of them for another configuration, reading
 * generic stored objects by property name. Sorting rests on precedes, which takes its second key
 * from displayName, so a rename can move a rule. Copying takes two passes: new ids are fixed for
 * the whole set, then the copies are inserted and their parent links translated.
 */
#include "app/rules/AppRule.h"

#include "app/store/ConfigurationSchema.h"
#include "app/store/OutboundOrder.h"
#include "app/store/StoredValues.h"

#include <algorithm>
#include <map>

namespace muvelo {

using platform::store::ModelObject;
using platform::store::Value;

std::string AppRule::displayName(const ModelObject& rule) {
    const std::string* custom = stored::storedText(rule, "customName");
    if (custom && !custom->empty()) return *custom;
    return stored::storedTextOrEmpty(rule, "appName");
}

bool AppRule::precedes(const ModelObject& a, const ModelObject& b) {
    const auto orderA = stored::storedInteger(a, "sortOrder");
    const auto orderB = stored::storedInteger(b, "sortOrder");
    if (orderA != orderB) {
        // Two absent orders compare equal and fall through to the name. With 3 against absent, the
        // 3 goes first whichever side it is on.
        if (!orderA) return false;
        if (!orderB) return true;
        return *orderA < *orderB;
    }
    const int byName = localizedStandardCompare(displayName(a), displayName(b));
    if (byName != 0) return byName < 0;
    return a.id().uuidString() < b.id().uuidString();
}

void AppRule::sortForDisplay(std::vector<std::shared_ptr<ModelObject>>& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return precedes(*a, *b); });
}

std::vector<std::shared_ptr<ModelObject>> RuleCloneService::copyRules(platform::store::ModelContext& context,
                                                                      const std::vector<std::shared_ptr<ModelObject>>& rules,
                                                                      const UUID& configuration) {
    std::map<UUID, UUID> copiedIDs;
    // A child may stand before its parent in the list, so all new ids must exist before the first
    // link is translated.
    for (const auto& rule : rules) copiedIDs.emplace(rule->id(), UUID::random());
    std::vector<std::shared_ptr<ModelObject>> copies;
    copies.reserve(rules.size());
    for (const auto& rule : rules) {
        auto copy = context.insert(ConfigurationModel::appRule, copiedIDs.at(rule->id()));
        const auto& properties = rule->entity().properties;
        for (std::size_t i = 1; i < properties.size(); ++i) copy->setValue(properties[i].name, rule->value(properties[i].name));
        // Must follow the loop, which has just copied the source's own configurationID.
        copy->setValue("configurationID", configuration);
        if (auto parent = stored::storedUUID(*rule, "parentRuleID")) {
            auto mapped = copiedIDs.find(*parent);
            if (mapped != copiedIDs.end()) copy->setValue("parentRuleID", mapped->second);
        }
        copies.push_back(std::move(copy));
    }
    return copies;
}

} // namespace muvelo
