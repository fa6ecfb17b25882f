#pragma once

// How other pages open the rule editor: for a new rule (from an identifier and a path when the caller
// has them, as the script browser and the connections page do), or for the stored rule of an id. The
// sheet is window-modal over `parent`, goes away when it closes, and works through `environment`,
// which outlives it.

#include "app/rules/RuleFormModel.h"

#include <optional>
#include <string>

class QWidget;

namespace muvelo {

class RuleFormView;

// What the rule list and the other pages call; the sheet's own presenter implements it.
class RuleEditorOpening {
public:
    virtual ~RuleEditorOpening() = default;
    virtual RuleFormView* presentAdd(QWidget* parent, std::optional<std::string> initialBundleID = {},
                                     std::optional<std::string> initialAppPath = {}) = 0;
    // None when no rule has that id.
    virtual RuleFormView* presentEdit(const UUID& ruleID, QWidget* parent) = 0;
};

// The outbound choices the sheet offers, read when it opens.
class RuleFormOutbounds {
public:
    virtual ~RuleFormOutbounds() = default;
    virtual std::vector<OutboundDirectory::Entry> entries() = 0;
};

class RuleFormPresenter final : public RuleEditorOpening {
public:
    RuleFormPresenter(RuleFormEnvironment environment, RuleFormOutbounds& outbounds)
        : environment_(environment), outbounds_(outbounds) {}

    RuleFormView* presentAdd(QWidget* parent, std::optional<std::string> initialBundleID = {},
                             std::optional<std::string> initialAppPath = {}) override;
    RuleFormView* presentEdit(const UUID& ruleID, QWidget* parent) override;

private:
    RuleFormView* present(std::optional<AppRule> rule, std::optional<std::string> bundleID, std::optional<std::string> path,
                          QWidget* parent);
    RuleFormEnvironment environment_;
    RuleFormOutbounds& outbounds_;
};

} // namespace muvelo
