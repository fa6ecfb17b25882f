#pragma once

// The edits of a rule's child rules: the inheritance switch that makes every child follow its parent,
// a child's own switch, its deletion, its form's save, and the record of a re-scan that changed them.
// Each writes the stored rules directly, saves the context, records one activity entry and starts the
// push of the rules; nothing is recorded or pushed after a failed save, and a failed save leaves the
// rules as they were before the edit.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppRule.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ChildRuleEditingService {
public:
    ChildRuleEditingService(platform::store::ModelContext& context, EditingEnvironment& editing);

    platform::store::ModelContext& context() noexcept { return context_; }
    Date now() { return editing_.now(); }

    // The activity and log words of an outbound: "Proxy", "Direct", "Block"; lowercased for the log.
    static std::string modeWord(const OutboundReference& outbound);
    static std::string logWord(const OutboundReference& outbound);

    // Sets the parent's switch; turning it on also gives every child the parent's outbound and enabled
    // state. A failed save puts back the parent's and every child's values and gives the error's text.
    std::optional<std::string> applyChildrenInherit(const AppRule& parent, const std::vector<AppRule>& children, bool on);
    // A failed save puts the child's switch back and gives the error's text.
    std::optional<std::string> setChildEnabled(const AppRule& parent, const AppRule& child, bool on);
    // A child no longer stored is left alone. A failed save brings the child back and gives the error's text.
    std::optional<std::string> deleteChild(const AppRule& parent, const AppRule& child);
    // The form's save: the enabled state and the outbound made of `mode` and `proxyID`. On failure the
    // rule is as it was and the error's text is returned, for the form to show.
    std::optional<std::string> saveChild(const AppRule& child, bool isEnabled, ProxyMode mode, std::optional<UUID> proxyID);
    // A re-scan that added or removed children: recorded and pushed; nothing for (0, 0).
    void rescanned(const AppRule& parent, std::int64_t added, std::int64_t removed);

private:
    void push();

    platform::store::ModelContext& context_;
    EditingEnvironment& editing_;
};

} // namespace muvelo
