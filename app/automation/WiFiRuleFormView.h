#pragma once

// The sheet that adds a Wi-Fi rule: the name (with the current network's button while it is known),
// the warning under it, the configurations to choose from, and Cancel and Add. A failed save shows its
// reason under the name and keeps everything as typed.

#include "app/automation/WiFiRuleFormModel.h"

#include <QDialog>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace muvelo {

class WiFiRuleFormView : public QDialog {
    Q_OBJECT
public:
    explicit WiFiRuleFormView(std::unique_ptr<WiFiRuleFormModel> model, QWidget* parent = nullptr);
    ~WiFiRuleFormView() override;

    WiFiRuleFormModel& model() noexcept { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildNetworkBox(QWidget* body);
    QScrollArea* buildConfigurationList(QWidget* body);
    void render();

    std::unique_ptr<WiFiRuleFormModel> model_;
    QLabel* header_ = nullptr;
    QLabel* networkTitle_ = nullptr;
    QWidget* currentRow_ = nullptr;
    QLabel* currentName_ = nullptr;
    QPushButton* useCurrent_ = nullptr;
    QLineEdit* field_ = nullptr;
    QWidget* warningRow_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* configurationTitle_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QScrollArea* listScroll_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* add_ = nullptr;
};

} // namespace muvelo
