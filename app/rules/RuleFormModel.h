#pragma once

// What the rule editor sheet holds and does, without its widgets: the target (its own object, which
// resolves it and scans an app's components; the form forwards to it), the action and outbound, the
// filters, the configurations a new rule goes into, the conflict warnings and the save through the rule
// editing service. The sheet renders it and forwards input. Main actor only.

// Qt's headers first: the rules module's include path holds the system's own folders, where moc
// otherwise stops at the standard library's concepts header.
#include <QObject>
#include <QString>

#include <asio/any_io_executor.hpp>

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/rules/AppResolver.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleConflictReport.h"
#include "app/rules/RuleDraft.h"
#include "app/rules/RuleFormTarget.h"
#include "app/rules/RuleListServices.h"
#include "platform/runtime/Clock.h"
#include "platform/store/ModelContext.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

// What the sheet works with, all outliving it: the store's context, the editing environment the rule
// editing service saves, logs and pushes through, the resolver, the component scan, and the clock the
// typing pause runs on.
struct RuleFormEnvironment {
    platform::store::ModelContext& context;
    EditingEnvironment& editing;
    AppResolver& resolver;
    RuleComponentScanning& components;
    platform::runtime::Clock& clock;
    bool advancedTargetFilters = true;
    // The content filter that enforces a rule's kill switch; none where there is none to ask (the
    // switch then turns on without it).
    RuleKillSwitchFilter* killSwitchFilter = nullptr;
    // The concurrent executor a long conflict check runs on, off the main thread; none: every check
    // runs in place.
    asio::any_io_executor background = {};
    // The desktop's entries as MuveloCore reads them, which tell whether a rule for an entry applies;
    // none reads no index. Outlives the sheet.
    platform::system::DesktopEntryIndex* desktopEntries = nullptr;
};

// It is its target's listener.
class RuleFormModel : public QObject, private RuleFormTargetListener {
    Q_OBJECT
public:
    using PathStatus = RuleFormTarget::PathStatus;
    enum class ConflictRow { none, hard, soft };

    // `editedRule` absent: add mode.
    RuleFormModel(RuleFormEnvironment environment, std::optional<AppRule> editedRule,
                  std::vector<OutboundDirectory::Entry> proxies, std::optional<std::string> initialBundleID = {},
                  std::optional<std::string> initialAppPath = {}, QObject* parent = nullptr);
    ~RuleFormModel() override;

    // Fills the state from the edited rule, or preselects a configuration and starts from the initial
    // identifier and path. Run when the sheet comes on screen.
    void loadInitialState();

    bool isAddMode() const { return !editedRule_; }
    const std::optional<AppRule>& editedRule() const { return editedRule_; }
    const std::vector<OutboundDirectory::Entry>& proxies() const { return proxies_; }
    const std::vector<AppConfiguration>& configurations() const { return configurations_; }
    const RuleFormEnvironment& environment() const { return environment_; }

    // The target: its own object's, forwarded as the sheet reads and writes it.
    const std::string& bundleID() const { return target_.bundleID(); }
    const std::string& appName() const { return target_.appName(); }
    const std::string& appPath() const { return target_.appPath(); }
    const QIcon& appIcon() const { return target_.appIcon(); }
    AppType appType() const { return target_.appType(); }
    const std::string& customName() const { return target_.customName(); }
    PathStatus pathStatus() const { return target_.pathStatus(); }
    const QString& pathMessage() const { return target_.pathMessage(); }
    const std::optional<VersionedPathSuggestion>& versionSuggestion() const { return target_.versionSuggestion(); }
    std::string shownIdentifier() const { return target_.shownIdentifier(); }
    std::optional<std::string> scriptRuntimeLabel() const { return target_.scriptRuntimeLabel(); }
    std::string targetBadgeColor() const { return target_.badgeColor(); }

    void setPathText(const std::string& text) { target_.setPathText(text); }
    void submitPath() { target_.submitPath(); }
    void resolveChosenPath(const std::string& path) { target_.resolveChosenPath(path); }
    void clearTarget() { target_.clear(); }
    void setCustomName(const std::string& name) { target_.setCustomName(name); }
    void useSuggestedPath() { target_.useSuggestedPath(); }

    // The action.
    ProxyMode proxyMode() const { return proxyMode_; }
    void setProxyMode(ProxyMode mode);
    const std::optional<UUID>& selectedProxyID() const { return selectedProxyID_; }
    void setSelectedProxyID(std::optional<UUID> id);
    bool spawnedProcessesInherit() const { return spawnedProcessesInherit_; }
    bool offersSpawnedProcessesSwitch() const { return offersSpawnedProcessesSwitch_; }
    void setSpawnedProcessesInherit(bool on);
    bool killSwitchIsOn() const { return killSwitch_ && proxyMode_ != ProxyMode::direct; }
    // Turning it on may first need the content filter: installed or re-enabled quietly when the user
    // agreed before, else through the install sheet (killSwitchSheetRequested); the switch turns on
    // only once the filter is in effect.
    void setKillSwitch(bool on);
    // Why the switch that reads on is not in effect: the filter missing or turned off; none while the
    // filter is in effect or its state is not known.
    using KillSwitchShortfall = RuleKillSwitchShortfall;
    std::optional<KillSwitchShortfall> killSwitchShortfall() const;
    // The warning's fix: the install sheet, with no failure.
    void fixKillSwitch();
    // The sheet's or the quiet enable's success.
    void killSwitchInstalled();
    // The outbound choices in picker order: groups, proxies, direct entries; subscriptions left out.
    std::vector<std::vector<OutboundDirectory::Entry>> proxySections() const;

    // Configurations and filters.
    const std::set<UUID>& selectedConfigIDs() const { return selectedConfigIDs_; }
    void toggleConfiguration(const UUID& id);
    bool showsConfigurationCard() const { return isAddMode() && configurations_.size() >= 2; }
    bool showsAdvancedOptions() const { return environment_.advancedTargetFilters && appType() != AppType::bundlePrefix; }
    bool advancedOptionsExpanded() const { return advancedOptionsExpanded_; }
    void setAdvancedOptionsExpanded(bool expanded);
    const std::string& targetHosts() const { return targetHosts_; }
    const std::string& targetPorts() const { return targetPorts_; }
    void setTargetHosts(const std::string& text);
    void setTargetPorts(const std::string& text);
    bool hostsAreMalformed() const;
    bool portsAreMalformed() const;
    bool hasFilterText() const;
    bool showsDefaultTrafficNote() const { return hasFilterText() && proxyMode_ != ProxyMode::direct; }
    bool showsDNSNote() const;

    // Components.
    const std::vector<ComponentScanner::ScannedComponent>& scannedComponents() const { return target_.scannedComponents(); }
    std::vector<ComponentScanner::ScannedComponent> childComponents() const { return target_.childComponents(); }
    bool isScanning() const { return target_.isScanning(); }
    bool scanCompleted() const { return target_.scanCompleted(); }
    bool showsChildComponents() const {
        if (!isAddMode() || (appType() != AppType::app && appType() != AppType::cli) || appPath().empty()) return false;
        // The section shows while the scan runs and whenever the target has parts of its own: the save
        // makes a child rule of each, and none may be made unseen.
        return isScanning() || (scanCompleted() && !childComponents().empty());
    }

    // The bottom bar.
    RuleDraft makeDraft() const;
    bool hasConfigurationChoice() const;
    std::set<UUID> targetConfigurationIDs() const;
    // The report of the form as it is now; none while a check of it still runs off the main thread
    // (the form then shows no warning and does not save, and announces a change once it has one).
    std::optional<RuleConflictReport> conflictReport() const;
    ConflictRow conflictRow() const;
    QString conflictText() const;
    // What becomes of a rule for the desktop entry the target is: none for any other target, or while
    // its check runs.
    std::optional<DesktopEntryReach> entryReach() const;
    // Whether the target is an entry a rule never applies for: the save is refused then, and the
    // editor says why and what to choose instead.
    bool entryMissesItsProgram() const;
    // Points the target at the file the entry's app runs, whose rule applies.
    void useEntryAlternative();
    QString saveButtonTitle() const;
    bool isSaveDisabled() const;
    // Stores the rule (or the rules) and asks to close; a failure raises the error and keeps everything.
    void save();

    // The "Error" alert.
    bool showingError() const { return showingError_; }
    const QString& errorMessage() const { return errorMessage_; }
    void dismissError();

signals:
    void changed();
    // The field's text was set by the model (a resolved target's path, a clear).
    void pathTextReplaced();
    void errorRaised();
    void closeRequested();
    // The kill switch's install sheet, with the quiet enable's failure when it failed.
    void killSwitchSheetRequested(std::optional<QString> failure);

private:
    void targetChanged() override { emit changed(); }
    void targetPathTextReplaced() override { emit pathTextReplaced(); }
    void targetPathFailed(const QString& message) override { raiseError(message); }
    void targetBecamePrefix() override;
    void raiseError(const QString& message);
    QString text(const char* key) const;

    RuleFormEnvironment environment_;
    std::optional<AppRule> editedRule_;
    std::vector<OutboundDirectory::Entry> proxies_;
    std::optional<std::string> initialBundleID_;
    std::optional<std::string> initialAppPath_;
    std::vector<AppConfiguration> configurations_;
    // Copies of the stored rules as the sheet opened, which a check off the main thread reads.
    std::shared_ptr<const std::vector<RuleConflictReport::Candidate>> conflictCandidates_ =
        std::make_shared<const std::vector<RuleConflictReport::Candidate>>();
    std::size_t candidatePaths_ = 0;
    // The last report and what it was made of: it resolves every rule's path, so one change of the
    // form makes one report however many rows read it.
    struct ConflictQuestion {
        std::string identifier;
        std::optional<std::string> path;
        std::optional<std::set<UUID>> scope;
        std::optional<UUID> leaving;
        friend bool operator==(const ConflictQuestion&, const ConflictQuestion&) = default;
    };
    ConflictQuestion conflictQuestion() const;
    void checkConflictsOffTheMainThread(ConflictQuestion question) const;
    mutable std::optional<std::pair<ConflictQuestion, RuleConflictReport>> lastConflictReport_;
    // The question a check off the main thread is wanted for (the latest asked), and whether one runs:
    // one at a time, so a burst of keystrokes queues no pile of stale checks.
    mutable std::optional<ConflictQuestion> wantedConflictCheck_;
    mutable bool conflictCheckRunning_ = false;

    std::set<UUID> selectedConfigIDs_;
    ProxyMode proxyMode_ = ProxyMode::proxy;
    std::optional<UUID> selectedProxyID_;
    bool isEnabled_ = true;
    bool spawnedProcessesInherit_ = RuleDraft::standard().spawnedProcessesInherit;
    bool offersSpawnedProcessesSwitch_ = false;
    bool killSwitch_ = false;
    std::string targetHosts_;
    std::string targetPorts_;
    bool advancedOptionsExpanded_ = false;
    bool showingError_ = false;
    QString errorMessage_;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<void> filterFollow_;
    // Last: its running resolution and scan, which reach the form as their listener, end first.
    RuleFormTarget target_;
};

} // namespace muvelo
