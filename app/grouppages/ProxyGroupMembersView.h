#pragma once

// The member picker of one group: its members with their kind, the search, the choice of the member
// in use (or "Automatic"), the error of a failed choice and Done. It renders its model and forwards
// every input to it.

#ifndef Q_MOC_RUN
#include "app/grouppages/ProxyGroupMembersModel.h"
#endif

#include <QDialog>

#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace muvelo {

class ProxyGroupMembersView : public QDialog {
    Q_OBJECT
public:
    explicit ProxyGroupMembersView(std::unique_ptr<ProxyGroupMembersModel> model, QWidget* parent = nullptr);
    ~ProxyGroupMembersView() override;

    ProxyGroupMembersModel& model() noexcept { return *model_; }
    QLineEdit& searchField() noexcept { return *search_; }
    QPushButton& testAllButton() noexcept { return *testAll_; }
    // One line per row shown: "[x] " or "[ ] ", the name, then " <" and the kind text when there is one,
    // then " ~" and the latency text when there is one.
    QStringList rowLines() const;

private:
    void render();

    std::unique_ptr<ProxyGroupMembersModel> model_;
    QLabel* title_;
    QLineEdit* search_;
    QVBoxLayout* list_;
    QLabel* error_;
    QPushButton* testAll_;
    std::vector<QWidget*> rows_;
};

} // namespace muvelo
