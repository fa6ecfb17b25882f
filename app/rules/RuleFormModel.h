#pragma once

// What the rule editor sheet holds and does, without its widgets: the target (typed, submitted, chosen
// or dropped path, or an identifier prefix), its resolution with the typing pause, the action and
// outbound, the filters, the configurations a new rule goes into, the app's components, the conflict
// warnings and the save through the rule editing service. The sheet renders it and forwards input.
// Main actor only.

// Qt's headers first: the rules module's include path holds the system's own folders, where moc
// otherwise stops at the standard library's concepts header.
#include <QObject>
#include <QString>

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/rules/AppResolver.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleConflictReport.h"
#include "app/rules/RuleDraft.h"
#include "app/rules/RuleListServices.h"
#include "app/rules/VersionedPathSuggestion.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "platform/store/ModelContext.h"

#include <QIcon>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

// The scan of an app's install folder for the programs inside it that become its child rules. It
// never fails: a folder without components gives an empty list.
class RuleComponentScanning {
public:
    virtual ~RuleComponentScanning() = default;
    virtual asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string appBundlePath) = 0;
};

// What the sheet works with, all outliving it: the store's context, the editing environment the rule
// editing service saves, logs and pushes through, the resolver, the component scan, and the clock the
// typing pause runs on.
struct RuleFormEnvironment {
    platform::store::ModelContext& context;
    EditingEnvironment& editing;
    AppResolver& resolver;
    RuleComponentScanning& components;
    platform::runtime::Clock& clock;
    bool showChildRulesUI = false;
    bool advancedTargetFilters = true;
    // The content filter that enforces a rule's kill switch; none where there is none to ask (the
    // switch then turns on without it).
    RuleKillSwitchFilter* killSwitchFilter = nullptr;
};

class RuleFormModel : public QObject {
    Q_OBJECT
public:
    enum class PathStatus { invalid, idle, resolving, resolved };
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

    // The target.
    const std::string& bundleID() const { return bundleID_; }
    const std::string& appName() const { return appName_; }
    const std::string& appPath() const { return appPath_; }
    const QIcon& appIcon() const { return appIcon_; }
    AppType appType() const { return appType_; }
    const std::string& customName() const { return customName_; }
    PathStatus pathStatus() const { return pathStatus_; }
    const QString& pathMessage() const { return pathMessage_; }
    const std::optional<VersionedPathSuggestion>& versionSuggestion() const { return versionSuggestion_; }
    // The identifier as the card shows it: "cli:" dropped before an absolute or home path.
    std::string shownIdentifier() const;
    // The runtime of a shared-interpreter script ("Python"), else none.
    std::optional<std::string> scriptRuntimeLabel() const;
    // The badge's colour name: "green", "blue", "red", "orange", "gray", "purple", "teal", "indigo",
    // "secondary".
    std::string targetBadgeColor() const;

    // The field's text changed (typing, clearing, or a resolution writing the target's path).
    void setPathText(const std::string& text);
    void submitPath();
    // A path that arrived whole: chosen in the file picker or dropped.
    void resolveChosenPath(const std::string& path);
    void clearTarget();
    void setCustomName(const std::string& name);
    void useSuggestedPath();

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
    enum class KillSwitchShortfall { filterMissing, filterOff };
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
    bool showsAdvancedOptions() const { return environment_.advancedTargetFilters && appType_ != AppType::bundlePrefix; }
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
    const std::vector<ComponentScanner::ScannedComponent>& scannedComponents() const { return scannedComponents_; }
    std::vector<ComponentScanner::ScannedComponent> childComponents() const;
    bool isScanning() const { return isScanning_; }
    bool scanCompleted() const { return scanCompleted_; }
    bool showsChildComponents() const {
        return isAddMode() && environment_.showChildRulesUI && appType_ == AppType::app && !appPath_.empty();
    }

    // The bottom bar.
    RuleDraft makeDraft() const;
    bool hasConfigurationChoice() const;
    std::set<UUID> targetConfigurationIDs() const;
    RuleConflictReport conflictReport() const;
    ConflictRow conflictRow() const;
    QString conflictText() const;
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
    void applyBundlePrefix(const std::string& text);
    void startTypedResolution(const std::string& path);
    void startResolution(const std::string& path, bool chosen);
    void applyResolvedTarget(const ResolvedApp& app);
    void applyIdentifier(const std::string& identifier);
    void scanComponents(const std::string& path);
    void cancelResolution();
    void forgetComponents();
    void raiseError(const QString& message);
    QString text(const char* key) const;

    RuleFormEnvironment environment_;
    std::optional<AppRule> editedRule_;
    std::vector<OutboundDirectory::Entry> proxies_;
    std::optional<std::string> initialBundleID_;
    std::optional<std::string> initialAppPath_;
    std::vector<AppConfiguration> configurations_;
    std::vector<AppRule> allRules_;

    std::set<UUID> selectedConfigIDs_;
    std::string bundleID_;
    std::string appName_;
    std::string appPath_;
    QIcon appIcon_;
    AppType appType_ = AppType::unknown;
    std::string customName_;
    ProxyMode proxyMode_ = ProxyMode::proxy;
    std::optional<UUID> selectedProxyID_;
    bool isEnabled_ = true;
    bool spawnedProcessesInherit_ = RuleDraft::standard().spawnedProcessesInherit;
    bool offersSpawnedProcessesSwitch_ = false;
    bool killSwitch_ = false;
    std::string targetHosts_;
    std::string targetPorts_;
    bool advancedOptionsExpanded_ = false;
    std::vector<ComponentScanner::ScannedComponent> scannedComponents_;
    bool isScanning_ = false;
    bool scanCompleted_ = false;
    bool showingError_ = false;
    QString errorMessage_;
    std::optional<VersionedPathSuggestion> versionSuggestion_;
    PathStatus pathStatus_ = PathStatus::idle;
    QString pathMessage_;

    // The one running resolution; a newer one cancels it, and only the latest may write.
    std::optional<platform::runtime::Task<void>> pathTask_;
    std::uint64_t resolution_ = 0;
    // Only the scan of the current target may fill the components.
    std::uint64_t scan_ = 0;
    bool writingPath_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
