#pragma once

// The add and edit sheet of a policy group: name and kind, the member list, the subscriptions whose
// nodes the group takes, the rows of the group's kind, the message line, Cancel and Save. It renders
// its model and forwards every input to it.

#ifndef Q_MOC_RUN
#include "app/groups/ProxyGroupFormModel.h"
#endif

#include <QDialog>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class LatencyCell;

class ProxyGroupFormView : public QDialog {
    Q_OBJECT
public:
    // The sheet keeps its model. `defaultTestURL`: the placeholder of the test URL field.
    ProxyGroupFormView(std::unique_ptr<ProxyGroupFormModel> model, QString defaultTestURL, QWidget* parent = nullptr);
    ~ProxyGroupFormView() override;

    ProxyGroupFormModel& model() noexcept { return *model_; }
    QLineEdit& nameField() noexcept { return *name_; }
    QComboBox& kindPicker() noexcept { return *kind_; }
    QPushButton& saveButton() noexcept { return *save_; }
    QLabel& messageLabel() noexcept { return *message_; }
    QLabel& nodeCountLabel() noexcept { return *nodeCount_; }
    QToolButton& addMemberButton() noexcept { return *addMember_; }
    // The labels of the kind section's rows shown now, top to bottom.
    QStringList kindRows() const;
    // The member rows' names, in order.
    QStringList memberRows() const;
    // The member rows' symbols and latency cells, in order.
    std::vector<QString> memberSymbols() const;
    std::vector<LatencyCell*> memberLatencyCells() const { return memberLatency_; }
    // The message line's symbol beside its text.
    QLabel& messageSymbol() noexcept { return *messageSymbol_; }

    // Saves through the model and closes on success.
    void save();

private:
    QFormLayout* buildNameAndKind(QWidget* body);
    QGroupBox* buildMembers(QWidget* body);
    QWidget* buildSources(QWidget* body);
    QFormLayout* buildKindRows(QWidget* body, const QString& defaultTestURL);
    void connectInputs();
    void render();
    void renderMembers();
    void renderSources();
    void renderLatency();
    // After a row's own button or box rebuilt the rows: the focus goes to its match in the new ones.
    void refocusMember();

    std::unique_ptr<ProxyGroupFormModel> model_;
    QLineEdit* name_;
    QComboBox* kind_;
    QVBoxLayout* members_;
    QToolButton* addMember_;
    QWidget* sourcesBox_;
    QVBoxLayout* sources_;
    QLineEdit* keep_;
    QLineEdit* leave_;
    QLabel* nodeCount_;
    QFormLayout* kindForm_;
    QComboBox* selection_;
    QComboBox* strategy_;
    QLineEdit* testURL_;
    QSpinBox* interval_;
    QSpinBox* tolerance_;
    QSpinBox* timeout_;
    QCheckBox* notify_;
    QWidget* messageRow_;
    QLabel* messageSymbol_;
    QLabel* message_;
    std::vector<LatencyCell*> memberLatency_;
    QPushButton* save_;
    bool rendering_ = false;
    // While a member row's button acts: the row the member is in then, and the button.
    std::optional<std::pair<std::size_t, QString>> memberFocus_;
    // While a subscription's box is switched.
    std::optional<UUID> sourceFocus_;
};

} // namespace muvelo
