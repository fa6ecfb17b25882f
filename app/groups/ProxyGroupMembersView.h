#pragma once

// The member picker of one group: its members with their kind, the search, the choice of the member
// in use (or "Automatic"), the error of a failed choice and Done. It renders its model and forwards
// every input to it; its list draws only the rows in sight.

#ifndef Q_MOC_RUN
#include "app/groups/ProxyGroupMembersModel.h"
#endif

#include <QDialog>
#include <QPointer>

#include <memory>
#include <vector>

class QFrame;
class QLabel;
class QTimer;
class QLineEdit;
class QListView;
class QPushButton;

namespace muvelo {

class ProxyGroupMemberRows;

class ProxyGroupMembersView : public QDialog {
    Q_OBJECT
public:
    explicit ProxyGroupMembersView(std::unique_ptr<ProxyGroupMembersModel> model, QWidget* parent = nullptr);
    ~ProxyGroupMembersView() override;

    ProxyGroupMembersModel& model() noexcept { return *model_; }
    QLineEdit& searchField() noexcept { return *search_; }
    QPushButton& testAllButton() noexcept { return *testAll_; }
    // One line per row shown: "[x] " or "[ ] ", the name, then " <" and the kind text when there is
    // one, then " ~" and the latency cell's text when there is one (an ellipsis while it is tested).
    QStringList rowLines() const;
    // Each row's member symbol; empty for "Automatic".
    std::vector<QString> rowSymbols() const;
    // The row marked as the member MuveloCore reports in use; -1 for none.
    int inUseRow() const;
    // A row's latency detail, as a click on its cell opens it; none while tested or without a reading.
    QFrame* openLatencyDetail(int row);
    QListView& memberList() noexcept { return *list_; }
    // The row's choice mark pressed: its member (or "Automatic") chosen; false when the group is gone.
    bool chooseRow(int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();

    std::unique_ptr<ProxyGroupMembersModel> model_;
    QLabel* title_;
    QLineEdit* search_;
    ProxyGroupMemberRows* rows_;
    QListView* list_;
    QLabel* error_;
    QPushButton* testAll_;
    QTimer* spinner_;
    QPointer<QFrame> detail_;
    int spin_ = 0;
    bool live_ = true;
};

} // namespace muvelo
