#pragma once

// What the configuration's code reads of per-app rules: their display order and their copies into
// another configuration. Least version: the rule model and its editing service complete it.

#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"

#include <memory>
#include <string>
#include <vector>

namespace muvelo {

struct AppRule {
    // The name a rule shows: its custom name when present and not empty, else its app name.
    static std::string displayName(const platform::store::ModelObject& rule);
    // The rule list's order: ascending sortOrder (absent last), then the display name as the desktop
    // orders names, then the id's text.
    static bool precedes(const platform::store::ModelObject& a, const platform::store::ModelObject& b);
    static void sortForDisplay(std::vector<std::shared_ptr<platform::store::ModelObject>>& rules);
};

struct RuleCloneService {
    // One new rule per rule given, inserted into `context` and belonging to `configuration`: every
    // value copied, a fresh id, and a child rule whose parent is among `rules` pointing at that
    // parent's copy. Nothing is saved.
    static std::vector<std::shared_ptr<platform::store::ModelObject>> copyRules(
        platform::store::ModelContext& context, const std::vector<std::shared_ptr<platform::store::ModelObject>>& rules,
        const UUID& configuration);
};

} // namespace muvelo
