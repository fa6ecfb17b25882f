#pragma once

// The views that warn that rules want the kill switch while the content filter is missing or off, each
// with the fix its host hands in (the install sheet): the dashboard's card, the one-line warning by a
// rule's Kill Switch setting, the mark in a rule's row with its explanation in a popover, and the help
// mark by the setting.

#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/uikit/HelpGlyph.h"

#include <QFrame>
#include <QPointer>
#include <QToolButton>

#include <functional>

class QLabel;
class QPushButton;

namespace muvelo {

// The cause's sentence, its fix button's label and the card's line under its title, in the source language.
const char* killSwitchShortfallSentence(KillSwitchShortfall::Cause cause);
const char* killSwitchShortfallFixLabel(KillSwitchShortfall::Cause cause);
const char* killSwitchShortfallCardText(KillSwitchShortfall::Cause cause);

class KillSwitchShortfallCard : public QFrame {
    Q_OBJECT
public:
    KillSwitchShortfallCard(KillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent = nullptr);
};

// Its texts follow the interface language while it is shown.
class KillSwitchShortfallWarning : public QWidget {
    Q_OBJECT
public:
    KillSwitchShortfallWarning(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent = nullptr);
    KillSwitchShortfall::Cause cause() const noexcept { return cause_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    KillSwitchShortfall::Cause cause_;
    QLabel* sentence_ = nullptr;
    QPushButton* fix_ = nullptr;
};

class KillSwitchShortfallExplanation : public QWidget {
    Q_OBJECT
public:
    KillSwitchShortfallExplanation(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent = nullptr);
};

// A press opens the explanation above the mark, another closes it; its fix closes it first.
class KillSwitchShortfallMark : public QToolButton {
    Q_OBJECT
public:
    KillSwitchShortfallMark(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent = nullptr);
    ~KillSwitchShortfallMark() override;
    bool isPresented() const noexcept { return popover_ != nullptr; }
    void setPresented(bool presented);
    HelpPopover* popover() const noexcept { return popover_; }

private:
    KillSwitchShortfall::Cause cause_;
    std::function<void()> onFix_;
    QPointer<HelpPopover> popover_;
};

// The dashboard's card while the coordinator reports a shortfall; hidden otherwise. Its fix is `onFix`,
// but for a silent MuveloCore, where it reads the filter again.
class KillSwitchShortfallCardHost : public QWidget {
    Q_OBJECT
public:
    // `coordinator` outlives the host.
    KillSwitchShortfallCardHost(KillSwitchCoordinator& coordinator, std::function<void()> onFix, QWidget* parent = nullptr);
    std::optional<KillSwitchShortfall> shown() const noexcept { return shown_; }

private:
    void refresh();
    KillSwitchCoordinator& coordinator_;
    std::function<void()> onFix_;
    std::optional<KillSwitchShortfall> shown_;
    QWidget* card_ = nullptr;
};

// The help mark by a rule's Kill Switch setting.
HelpGlyph* makeKillSwitchRuleHelp(QWidget* parent = nullptr);

} // namespace muvelo
