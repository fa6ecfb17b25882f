#pragma once

// Guidance while the system extension waits for the user's approval or is turned off, and the note shown
// before the extension is installed. Least version: the state in words with the two actions; the steps of
// the approval walk-through come with the onboarding issue.

#include "app/extension/ExtensionState.h"

#include <QWidget>

#include <chrono>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace muvelo {

class ExtensionApprovalGuidanceView : public QWidget {
    Q_OBJECT
public:
    ExtensionApprovalGuidanceView(ExtensionState state, ExtensionApprovalStatus approvalStatus,
                                  std::chrono::milliseconds missedDialogHintDelay, std::function<void()> onOpenSettings,
                                  std::function<void()> onRetryInstall, QWidget* parent = nullptr);

    // Shown once the hint delay has passed without an approval.
    bool showsMissedDialogHint() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    ExtensionState state_;
    ExtensionApprovalStatus approvalStatus_;
    QLabel* status_;
    QLabel* hint_;
    QPushButton* openSettings_;
    QPushButton* retry_;
    QTimer* hintTimer_;
};

// The note above the "Install System Extension" button.
class ExtensionApprovalPreflightNote : public QWidget {
    Q_OBJECT
public:
    explicit ExtensionApprovalPreflightNote(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    QLabel* text_;
};

} // namespace muvelo
