#pragma once

// What the rules page reaches outside itself, handed at construction: the rule editor sheet, the
// active configuration's id, and the kill switch's filter with its installation sheet.

#include <QString>

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "platform/foundation/UUID.h"
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QWidget;

namespace muvelo {

class RuleFileDialogs;
class RuleRescanService;
class RuleShareService;

// What the page's child-rules window and rule file sheets work with: the rule file reader and writer,
// the re-scan of an app bundle's components, and the file choosers.
struct RuleSheetServices {
    const RuleShareService& share;
    RuleRescanService& rescan;
    RuleFileDialogs& dialogs;
};

// The rule editor sheet, opened over the page: for a new rule (with a target to start from when the
// package browser chose one), or for a stored rule. The sheet closes itself; the page learns of a save
// through the store.
class RuleEditorSheets {
public:
    virtual ~RuleEditorSheets() = default;
    virtual void openForAdd(QWidget* page, const std::optional<std::string>& initialBundleID,
                            const std::optional<std::string>& initialAppPath) = 0;
    virtual void openForEdit(const UUID& rule, QWidget* page) = 0;
};

// Why kill-switch rules are not protected now, as the rules page and the rule editor show it.
enum class RuleKillSwitchShortfall { filterOff, filterMissing, unconfirmed };

// The kill switch's content filter as the page needs it before it turns a rule's kill switch on.
class RuleKillSwitchFilter {
public:
    // unconfirmed: enabled when MuveloCore last answered for it, which it does not do now.
    enum class State { notInstalled, enabled, disabled, unconfirmed };
    virtual ~RuleKillSwitchFilter() = default;

    // Whether the extension can enforce a kill switch at all now.
    virtual bool extensionAvailable() = 0;
    // None while not yet known.
    virtual std::optional<State> state() = 0;
    // Whether the user already agreed to the content filter.
    virtual bool hasConsent() = 0;
    // Installs (not installed) or re-enables (disabled) the filter without asking; `done` gets none on
    // success, else the text the installation sheet shows. Called back on the main actor.
    virtual void enableQuietly(std::function<void(std::optional<QString> failure)> done) = 0;
    // The installation sheet over the page, showing `failure` when given; `onInstalled` runs once the
    // filter is in effect.
    virtual void openInstallSheet(QWidget* page, const std::optional<QString>& failure, std::function<void()> onInstalled) = 0;
    // Asks MuveloCore for the filter again (an unconfirmed one); the answer comes as a changed state.
    virtual void readAgain() = 0;
    // `changed` runs on the main actor after each change of state() while the returned token is held.
    virtual std::shared_ptr<void> followState(std::function<void()> changed) = 0;
    // The mark a rule's row shows beside its kill switch while the filter falls short: a press explains
    // why, with a fix that runs `onFix`.
    virtual QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) = 0;
    // The one-line warning the rule editor shows under a kill switch that is on while the filter falls
    // short: the cause's sentence and a fix button that runs `onFix`.
    virtual QWidget* makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) = 0;
};

// The sentence the rule list's kill-switch cell explains itself with (a text key).
const char* ruleKillSwitchShortfallSentence(RuleKillSwitchShortfall shortfall);
// The cells' word for it ("filterOff", "filterMissing", "unconfirmed").
const char* ruleKillSwitchShortfallName(RuleKillSwitchShortfall shortfall);

// Which configuration is active now (the page follows its changes through activeConfigurationChanged).
class ActiveConfigurationReading {
public:
    virtual ~ActiveConfigurationReading() = default;
    virtual std::optional<UUID> activeConfigurationID() = 0;
};

} // namespace muvelo
