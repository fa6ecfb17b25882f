#pragma once

// Guidance while the system extension waits for the user's approval or is turned off: the state in a
// header, the steps that give the approval on this desktop, the buttons to open the desktop's settings
// (where it has such a page) and to report the approval, and, after a delay without an approval, help
// for the case that no dialog appeared. Also the note shown before the extension is installed. The view
// shows what its host hands it and calls the host's actions; the host rebuilds it when the state changes.

#include "app/extension/ExtensionState.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace muvelo {

class DisclosureHeader;

class ExtensionApprovalGuidanceView : public QWidget {
    Q_OBJECT
public:
    // Without `onOpenSettings` (no settings page on this desktop) its button is not shown.
    ExtensionApprovalGuidanceView(ExtensionState state, ExtensionApprovalStatus approvalStatus,
                                  std::chrono::milliseconds missedDialogHintDelay, std::function<void()> onOpenSettings,
                                  std::function<void()> onRetryInstall, QWidget* parent = nullptr,
                                  MainActor actor = MainActor::current());
    ~ExtensionApprovalGuidanceView() override;

    // The state asks the user to approve; it is turned off.
    bool isAwaitingApproval() const;
    bool isTurnedOff() const;
    // "Didn't see a dialog?" is offered (after the delay, only while awaiting approval).
    bool showsMissedDialogHint() const;
    bool isMissedDialogHelpExpanded() const;
    void setMissedDialogHelpExpanded(bool expanded);
    // The steps shown, in the source language.
    const std::vector<std::string>& steps() const noexcept { return steps_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    // The parts of the guidance, made in `content_` in the order they read.
    QHBoxLayout* headerRow();
    QFrame* stepsBox();
    QHBoxLayout* buttonRow();
    QWidget* missedDialogHelp();
    void offerMissedDialogHelp();

    ExtensionState state_;
    ExtensionApprovalStatus approvalStatus_;
    std::chrono::milliseconds delay_;
    std::function<void()> onOpenSettings_;
    std::function<void()> onRetryInstall_;
    MainActor actor_;
    std::vector<std::string> steps_;
    bool showsMissedDialogHelp_ = false;
    bool missedDialogHelpExpanded_ = false;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
    std::optional<platform::runtime::Task<void>> timer_;
};

// The note under the "Install Extension" button.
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
