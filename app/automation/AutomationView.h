#pragma once

// The Automation page: the automatic-switching card and the Wi-Fi card (its rules with their Remove
// buttons, the location prompt while the permission is missing, the configuration for other Wi-Fi
// networks and "Add Wi-Fi Network", which opens the rule form). Rebuilt from its model on each change.

#include "app/automation/AutomationPageModel.h"
#include "app/uikit/DeclaredLayout.h"

#include <QWidget>

#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class ToggleSwitch;
class LocationExplanationSheet;
class WiFiRuleFormView;

class AutomationView : public QWidget {
    Q_OBJECT
public:
    explicit AutomationView(std::unique_ptr<AutomationPageModel> model, QWidget* parent = nullptr);
    ~AutomationView() override;

    AutomationPageModel& model() noexcept { return *model_; }
    // The open rule form, if any.
    WiFiRuleFormView* ruleForm() const;
    void openRuleForm();
    // The explainer before the permission request, if open.
    LocationExplanationSheet* locationExplanation() const;
    void openLocationExplanation();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* switchCard(QWidget* content);
    QWidget* wifiCard(QWidget* content);
    void render();
    std::vector<QWidget*> ruleRows() const;
    void clearRows();
    // The Wi-Fi card's rows, each made in `holder`.
    QWidget* locationPrompt(QWidget* holder, bool refused);
    QWidget* emptyRow(QWidget* holder);
    QWidget* ruleRow(QWidget* holder, const AutomationPageModel::Rule& rule);
    QToolButton* removeButton(QWidget* line, const AutomationPageModel::Rule& rule);
    QWidget* failureRow(QWidget* holder, const AutomationPageModel::Failure& failure);
    QWidget* otherNetworksRow(QWidget* holder);
    QPushButton* addButton(QWidget* holder);

    std::unique_ptr<AutomationPageModel> model_;
    ui::Texts texts_;
    QLabel* switchTitle_ = nullptr;
    ToggleSwitch* toggle_ = nullptr;
    QLabel* wifiTitle_ = nullptr;
    QLabel* wifiSubtitle_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QComboBox* otherNetworks_ = nullptr;
};

} // namespace muvelo
