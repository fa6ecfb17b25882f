#pragma once

// The sheet that copies one rule, with its child rules, into other configurations: every configuration
// but the rule's own, marked "Already exists" (not selectable) where a rule there already covers the
// app and "Path overlap" where one only overlaps its path; Copy hands the ticked ones to the copy
// service. 460 by 420 points. A failed copy keeps the sheet open with its selection and says why.

// moc fails on the standard library's concepts header when this file begins with
// EditingEnvironment.h; begun with the entity headers it reads it.
#include "app/entities/AppConfiguration.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppRule.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <map>
#include <set>
#include <vector>

class QCheckBox;
class QPushButton;
class QVBoxLayout;

namespace muvelo {

class CopyRuleToConfigSheet : public QDialog {
    Q_OBJECT
public:
    enum class RowState { free, overlapping, blocked };

    CopyRuleToConfigSheet(AppRule rule, std::vector<AppRule> children, std::vector<AppConfiguration> configurations,
                          std::vector<AppRule> allRules, platform::store::ModelContext& context, EditingEnvironment& editing,
                          QWidget* parent = nullptr);

    // The offered configurations, in the given order, and each one's state now.
    const std::vector<AppConfiguration>& offered() const noexcept { return offered_; }
    RowState state(const UUID& configuration) const;
    const std::set<UUID>& selected() const noexcept { return selected_; }
    // A tap on a configuration's card: ticks or unticks it; a blocked one stays as it is.
    void tap(const UUID& configuration);
    QPushButton& copyButton() noexcept { return *copy_; }
    QPushButton& cancelButton() noexcept { return *cancel_; }
    // Copies into the ticked configurations; true when the sheet closed.
    bool copy();
    QMessageBox* errorAlert() const { return alert_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    // A configuration's tick box, the card's part that the keyboard and screen readers reach.
    QCheckBox* tick(const UUID& configuration) const;

    AppRule rule_;
    std::vector<AppRule> children_;
    std::vector<AppConfiguration> offered_;
    std::vector<AppRule> allRules_;
    platform::store::ModelContext& context_;
    EditingEnvironment& editing_;
    std::set<UUID> selected_;
    std::map<QObject*, UUID> cards_;
    std::map<UUID, QCheckBox*> ticks_;
    QVBoxLayout* rows_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPointer<QMessageBox> alert_;
};

} // namespace muvelo
