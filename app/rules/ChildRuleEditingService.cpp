/*
 * Applies edits to child rules as small transactions: note the old state, change the stored rules
 * in place, save the context, then push the rules and record the activity. The setters take effect
 * in the shared context before the save, so each failure path has to undo them itself before
 * returning the error's text. An empty optional means success. The exception is rescanned, which
 * changes and saves nothing and only announces a change already made.
 */
#include "app/rules/ChildRuleEditingService.h"

#include "app/shell/AppLog.h"

#include <exception>

namespace muvelo {

namespace {

std::string childRuleQuoted(const AppRule& rule) { return "\"" + rule.displayName() + "\""; }

ProxyMode childRuleModeOf(const OutboundReference& outbound) {
    if (outbound.isEntry()) return ProxyMode::proxy;
    if (outbound.isDirect()) return ProxyMode::direct;
    // Whatever is neither an entry nor direct counts as block, so no outbound is left without a
    // mode.
    return ProxyMode::block;
}

std::string childRuleModeWord(ProxyMode mode) {
    switch (mode) {
    case ProxyMode::proxy: return "Proxy";
    case ProxyMode::direct: return "Direct";
    default: return "Block";
    }
}

// What an edit can change of one rule, to put back after a failed save.
struct ChildRuleNoted {
    // Works as a handle to the stored rule, not as a snapshot: its setters are const and write
    // through. That is why the old values are held beside it and restore can be const.
    AppRule rule;
    bool isEnabled;
    OutboundReference outbound;
    bool childrenInherit;
    explicit ChildRuleNoted(const AppRule& r)
        : rule(r), isEnabled(r.isEnabled()), outbound(r.outboundReference()), childrenInherit(r.childrenInherit()) {}
    void restore() const {
        rule.setEnabled(isEnabled);
        rule.setOutboundReference(outbound);
        rule.setChildrenInherit(childrenInherit);
    }
};

} // namespace

ChildRuleEditingService::ChildRuleEditingService(platform::store::ModelContext& context, EditingEnvironment& editing)
    : context_(context), editing_(editing) {}

std::string ChildRuleEditingService::modeWord(const OutboundReference& outbound) { return childRuleModeWord(childRuleModeOf(outbound)); }

std::string ChildRuleEditingService::logWord(const OutboundReference& outbound) { return std::string(rawValue(childRuleModeOf(outbound))); }

// Called only after a save has gone through. The result of startPush is dropped, so callers do not
// learn how the push went.
void ChildRuleEditingService::push() { (void)editing_.startPush(ExtensionPush::rules(), context_); }

std::optional<std::string> ChildRuleEditingService::applyChildrenInherit(const AppRule& parent, const std::vector<AppRule>& children, bool on) {
    // The old values must be noted before the first setter runs, parent included; afterwards there
    // would be nothing to go back to.
    std::vector<ChildRuleNoted> noted{ChildRuleNoted(parent)};
    for (const AppRule& child : children) noted.emplace_back(child);
    parent.setChildrenInherit(on);
    // Read whether the switch goes on or off, because the activity entry names the parent's mode
    // in both cases.
    const OutboundReference outbound = parent.outboundReference();
    if (on) {
        for (const AppRule& child : children) {
            child.setOutboundReference(outbound);
            child.setEnabled(parent.isEnabled());
        }
        AppLog::data().info("Updated " + std::to_string(children.size()) + " child rules to inherit parent's mode=" + logWord(outbound));
    }
    try {
        editing_.save(context_);
    } catch (const std::exception& error) {
        // Left in the context, the overwritten children would show as saved and go out with the next
        // unrelated save, unrecorded and unpushed.
        for (const auto& rule : noted) rule.restore();
        AppLog::data().error("Failed to save child inherit setting for " + parent.displayName() + ": " + error.what());
        return std::string(error.what());
    }
    // For a parent named Mail with a proxy outbound and three children, the entry reads: Child
    // Inherit Enabled, "Mail" → Proxy, 3 children. The count is that of the children passed in,
    // also when switching off, which changes none of them.
    editing_.recordActivity(ActivityLogCategory::rule, std::string("Child Inherit ") + (on ? "Enabled" : "Disabled"),
                            childRuleQuoted(parent) + " \u2192 " + modeWord(outbound) + ", " + std::to_string(children.size()) +
                                " children");
    push();
    return std::nullopt;
}

std::optional<std::string> ChildRuleEditingService::setChildEnabled(const AppRule& parent, const AppRule& child, bool on) {
    const bool before = child.isEnabled();
    child.setEnabled(on);
    try {
        editing_.save(context_);
    } catch (const std::exception& error) {
        child.setEnabled(before);
        AppLog::data().error("Failed to save child rule toggle for " + child.displayName() + ": " + error.what());
        return std::string(error.what());
    }
    push();
    editing_.recordActivity(ActivityLogCategory::rule, "Child Rule " + childRuleQuoted(child) + (on ? " Enabled" : " Disabled"),
                            "Parent: " + childRuleQuoted(parent));
    return std::nullopt;
}

std::optional<std::string> ChildRuleEditingService::deleteChild(const AppRule& parent, const AppRule& child) {
    // Counts as success, so the caller sees no error, and nothing is saved, pushed or recorded.
    if (child.isDeleted()) return std::nullopt;
    // Both texts are taken while the child is still stored, since the log and the activity entry
    // are written after its removal.
    const std::string name = child.displayName();
    const std::string quoted = childRuleQuoted(child);
    context_.remove(child.object());
    try {
        editing_.save(context_);
    } catch (const std::exception& error) {
        // Setting values back cannot undo a removal, so this path relies on the context's rollback
        // instead of noted values.
        context_.rollback();
        AppLog::data().error("Failed to delete child rule " + name + ": " + error.what());
        return std::string(error.what());
    }
    push();
    editing_.recordActivity(ActivityLogCategory::rule, "Child Rule " + quoted + " Deleted", "Parent: " + childRuleQuoted(parent));
    return std::nullopt;
}

std::optional<std::string> ChildRuleEditingService::saveChild(const AppRule& child, bool isEnabled, ProxyMode mode,
                                                              std::optional<UUID> proxyID) {
    const ChildRuleNoted noted(child);
    // Taken from the noted outbound because the rule itself is about to change; the activity entry
    // needs the mode on both sides of the arrow.
    const ProxyMode notedMode = childRuleModeOf(noted.outbound);
    child.setEnabled(isEnabled);
    child.setOutboundReference(OutboundReference::fromMode(mode, proxyID));
    try {
        editing_.save(context_);
    } catch (const std::exception& error) {
        noted.restore();
        context_.rollback();
        AppLog::data().error("Failed to save child rule " + child.bundleID() + ": " + error.what());
        return std::string(error.what());
    }
    // Picking another proxy while the mode stays Proxy gives no entry, as the text would read
    // Proxy → Proxy, but it is still saved and pushed below.
    if (mode != notedMode || isEnabled != noted.isEnabled) {
        editing_.recordActivity(ActivityLogCategory::rule, "Child Rule " + childRuleQuoted(child) + " Modified",
                                "Mode: " + childRuleModeWord(notedMode) + " \u2192 " + childRuleModeWord(mode));
    }
    push();
    return std::nullopt;
}

void ChildRuleEditingService::rescanned(const AppRule& parent, std::int64_t added, std::int64_t removed) {
    // One positive count is enough: (2, 0) is pushed and recorded, (0, 0) is not.
    if (added <= 0 && removed <= 0) return;
    push();
    editing_.recordActivity(ActivityLogCategory::rule, "Child Components Re-scanned",
                            childRuleQuoted(parent) + ": " + std::to_string(added) + " added, " + std::to_string(removed) + " removed");
}

} // namespace muvelo
