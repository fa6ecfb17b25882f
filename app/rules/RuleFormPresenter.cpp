/*
 * Both ways of opening the editor end in present, which builds a model, hands it to a new view and
 * shows that window-modal.
 */
#include "app/rules/RuleFormPresenter.h"

#include "app/rules/RuleFormView.h"

namespace muvelo {

RuleFormView* RuleFormPresenter::presentAdd(QWidget* parent, std::optional<std::string> initialBundleID,
                                            std::optional<std::string> initialAppPath) {
    return present(std::nullopt, std::move(initialBundleID), std::move(initialAppPath), parent);
}

RuleFormView* RuleFormPresenter::presentEdit(const UUID& ruleID, QWidget* parent) {
    for (const AppRule& rule : AppRule::fetchAll(environment_.context)) {
        // The first match wins and is copied into the model, so the sheet does not depend on the
        // fetched list.
        if (rule.id() == ruleID) return present(rule, std::nullopt, std::nullopt, parent);
    }
    return nullptr;
}

RuleFormView* RuleFormPresenter::present(std::optional<AppRule> rule, std::optional<std::string> bundleID,
                                         std::optional<std::string> path, QWidget* parent) {
    auto model = std::make_unique<RuleFormModel>(environment_, std::move(rule), outbounds_.entries(), std::move(bundleID), std::move(path));
    auto* view = new RuleFormView(std::move(model), parent);
    // Closing deletes the view, so a caller must not use the returned pointer after that.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    view->open();
    return view;
}

} // namespace muvelo
