/*
 * Builds the first-run wizard as one widget that owns the adapters the wizard works through. The
 * host at the end creates them in dependency order and hands the wizard three: one to save and
 * check through, one to load a backup for a restore, and one to read and steer the running app.
 * Calls go from the wizard through an adapter to the app graph's live parts, and state changes
 * come back through a single changed signal. The adapters hold mostly references, so the app graph
 * and the latency tester have to outlive the widget.
 */
#include "app/launch/OnboardingWiring.h"

#include "app/configuration/LiveEditingEnvironment.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionRequests.h"
#include "app/health/ProxyStartupService.h"
#include "app/killswitch/KillSwitchInstallSheet.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/launch/BackupWiring.h"
#include "app/launch/AppGraph.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/ProxyFormWiring.h"
#include "app/launch/RuleEditorWiring.h"
#include "app/onboarding/BackupOnboardingRestore.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/OnboardingWizardView.h"
#include "app/proxies/ProxyFormChecks.h"
#include "app/proxies/ProxyFormState.h"
#include "app/proxies/SSHHostKeyCheck.h"
#include "app/proxies/editing/LiveTLSPreflightChecks.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "app/rules/ComponentScanner.h"
#include "app/shell/AppLanguage.h"
#include "app/store/PersistenceStack.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// Adapts the app's scanner to the interface the target resolver takes, flattening the scan result
// into one list of components. It holds the scanner by reference, so the scanner has to outlive
// it.
class OnboardingComponentScan final : public RuleComponentScan {
public:
    explicit OnboardingComponentScan(const ComponentScanner& scanner) : scanner_(scanner) {}
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string appBundlePath) override {
        ComponentScanner::ScanResult result = co_await scanner_.scan(std::move(appBundlePath));
        co_return result.allComponents();
    }

private:
    const ComponentScanner& scanner_;
};

// Forwards the wizard's saves and checks to the live parts it is given. Rules and configurations
// share one editing environment, so edits to either go through the same object. Only the scan
// adapter is owned here; the rest are references.
class LiveOnboardingDependencies final : public OnboardingDependencies {
public:
    LiveOnboardingDependencies(ProxyFormServices& proxies, LiveEditingEnvironment& editing, AppResolver& resolver,
                               const ComponentScanner& components)
        : proxies_(proxies), editing_(editing), resolver_(resolver), scan_(components) {}

    ProxyEditingService::Dependencies& proxies() override { return proxies_.editing(); }
    EditingEnvironment& rules() override { return editing_; }
    EditingEnvironment& configurations() override { return editing_; }
    // The draft and the profile are taken by value, so they live in the coroutine's frame while
    // the check is suspended, whatever the form does with its own copies in the meantime.
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        std::optional<TLSPreflightFailure> failure = co_await proxies_.tlsPreflight(std::move(draft), std::move(edited));
        co_return failure;
    }
    asio::awaitable<ResolvedApp> resolveApp(std::string path) override {
        ResolvedApp app = co_await resolver_.resolvePath(std::move(path));
        co_return app;
    }
    asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string path) override {
        // The resolver and the scan are members used while this coroutine runs, so this object has
        // to stay alive until the awaited resolve has ended.
        RuleTargetResolver::Target target = co_await RuleTargetResolver::resolve(std::move(path), resolver_, scan_);
        co_return target;
    }

private:
    ProxyFormServices& proxies_;
    LiveEditingEnvironment& editing_;
    AppResolver& resolver_;
    OnboardingComponentScan scan_;
};

} // namespace

// The result keeps references to all four arguments, so the caller has to keep them alive for as
// long as it uses the result.
std::unique_ptr<OnboardingDependencies> liveOnboardingDependencies(ProxyFormServices& proxies, LiveEditingEnvironment& editing,
                                                                   AppResolver& resolver, const ComponentScanner& components) {
    return std::make_unique<LiveOnboardingDependencies>(proxies, editing, resolver, components);
}

namespace {

// Where an import keeps its safety copy: beside the configuration's snapshot in the app group.
std::optional<std::string> wizardSafetyCopyFolder() {
    const std::optional<std::string> root = PersistenceStack::appGroupBaseURL(MuveloApp::appGroup);
    if (!root) return std::nullopt;
    // With a root of "/data/group", for instance, the folder is derived from
    // "/data/group/config-snapshot.json". Without an app group root there is no folder to name,
    // and the caller gets nullopt.
    return BackupWiring::safetyCopyFolderFor(*root + "/config-snapshot.json");
}

// The wizard's readings of the running app.
class LiveOnboardingWizardServices final : public OnboardingWizardServices {
public:
    LiveOnboardingWizardServices(AppGraph& configuration, ProxyLatencyTester& latency)
        : configuration_(configuration), manager_(configuration.extensionManager()),
          backup_(configuration_, configuration_.automation().wifi(), latency, platform::defaults::UserDefaults::standard(),
                  wizardSafetyCopyFolder(), MainActor::current()) {
        // Four sources feed one signal, so the wizard has a single thing to listen to and asks the
        // getters below for the current values. The filter needs its own connection because its
        // state comes from the kill switch coordinator and not from the extension manager.
        connect(&manager_, &ExtensionManager::stateChanged, this, &OnboardingWizardServices::changed);
        connect(&manager_, &ExtensionManager::approvalStatusChanged, this, &OnboardingWizardServices::changed);
        connect(&manager_, &ExtensionManager::lastStartFailureChanged, this, &OnboardingWizardServices::changed);
        connect(&configuration_.killSwitch().coordinator(), &KillSwitchCoordinator::filterChanged, this,
                &OnboardingWizardServices::changed);
    }

    ExtensionState extensionState() override { return manager_.state(); }
    ExtensionApprovalStatus approvalStatus() override { return manager_.approvalStatus(); }
    std::optional<std::string> lastStartFailureMessage() override {
        if (!manager_.lastStartFailure()) return std::nullopt;
        return manager_.lastStartFailure()->userMessage();
    }
    void requestInstall() override { manager_.requests().requestInstall(); }
    // The approval is the desktop's authentication dialog: there is no settings page to open for it.
    bool canOpenApprovalSettings() override { return false; }
    void openApprovalSettings() override { manager_.openRecommendedSettingsPane(); }
    asio::awaitable<void> watchApproval(Seconds every, Seconds span, Seconds thenEvery) override {
        co_await manager_.stateCheck().watchApproval(every, span, thenEvery);
    }
    asio::awaitable<void> startProxy() override { co_await configuration_.startup().startThroughFlight(); }
    void requestNotificationAuthorization(std::function<void(bool)> completion) override {
        configuration_.notifier().requestAuthorization(std::move(completion));
    }
    KillSwitchFilterState killSwitchFilter() override {
        const auto state = configuration_.killSwitch().state();
        // No state at all reads as not installed, the same answer as an explicit notInstalled.
        if (!state) return KillSwitchFilterState::notInstalled;
        switch (*state) {
        // Installed and on when MuveloCore last answered: nothing to install, whatever it says now.
        case RuleKillSwitchFilter::State::enabled:
        case RuleKillSwitchFilter::State::unconfirmed: return KillSwitchFilterState::enabled;
        case RuleKillSwitchFilter::State::disabled: return KillSwitchFilterState::disabled;
        // Leaves the switch for the return below. Without a default label, a compiler that checks
        // enum switches can point out a state added later.
        case RuleKillSwitchFilter::State::notInstalled: break;
        }
        return KillSwitchFilterState::notInstalled;
    }
    KillSwitchExtensionReadiness killSwitchReadiness() override { return killSwitchExtensionReadiness(manager_); }
    QWidget* makeShortfallWarning(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent) override {
        // The parent given here owns the widget, as Qt deletes children with their parent; with a
        // null parent the caller has to delete it.
        return new KillSwitchShortfallWarning(cause, std::move(onFix), parent);
    }
    QWidget* makeKillSwitchHelp(QWidget* parent) override { return makeKillSwitchRuleHelp(parent); }
    // Opens the install sheet and returns it, finding it by comparing the window's sheets before
    // and after the call. Returns null without a widget to open over, or when no new sheet turns
    // up under its window; in both cases onClosed is not connected to anything and does not run.
    QWidget* presentKillSwitchInstall(QWidget* over, std::function<void()> onInstalled, std::function<void()> onClosed) override {
        LiveKillSwitch* killSwitch = &configuration_.killSwitch();
        if (!over) return nullptr;
        QWidget* window = over->window();
        // Taken before the sheet opens, so that an earlier sheet still among the window's children
        // is not mistaken for the new one. With one sheet before and two after, the loop skips the
        // first and returns the second.
        const QList<KillSwitchInstallSheet*> before = window->findChildren<KillSwitchInstallSheet*>();
        killSwitch->openInstallSheet(over, std::nullopt, std::move(onInstalled));
        for (KillSwitchInstallSheet* sheet : window->findChildren<KillSwitchInstallSheet*>()) {
            if (before.contains(sheet)) continue;
            // QDialog emits finished for accepting and rejecting alike, so onClosed runs whichever
            // way the sheet ends. With the sheet as context, the connection goes when the sheet
            // does.
            connect(sheet, &QDialog::finished, sheet, [onClosed] {
                if (onClosed) onClosed();
            });
            return sheet;
        }
        return nullptr;
    }
    BackupImporting* backupImporter() override { return backup_.service(); }
    platform::store::ModelContext* modelContext() override {
        // Null while there is no container, so callers have to check before they use the context.
        const auto& store = configuration_.switches().modelContainer();
        return store ? &store->mainContext() : nullptr;
    }
    std::optional<std::string> chooseBackupFile(QWidget* over) override {
        const QString path = QFileDialog::getOpenFileName(over, QString(), QDir::homePath(), AppLanguage::localizedForCurrentChoice("JSON (*.json)"));
        // The dialog returns an empty path when the user cancels, which becomes nullopt here.
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    }
    std::optional<std::string> chooseApp(QWidget* over) override {
        // Qt separates the filters with two semicolons; in English the string reads "Applications
        // (*.desktop);;All Files (*)". The first one is preselected, and the second lets the user
        // pick a file that is not a desktop entry.
        const QString path = QFileDialog::getOpenFileName(over, QString(), QStringLiteral("/usr/share/applications"),
                                                          AppLanguage::localizedForCurrentChoice("Applications") +
                                                              QStringLiteral(" (*.desktop);;") +
                                                              AppLanguage::localizedForCurrentChoice("All Files") +
                                                              QStringLiteral(" (*)"));
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    }
    void markOnboardingCompleted() override { platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true); }

    // Lets the restore adapter work on the same backup wiring that backupImporter() uses, instead
    // of building a second one.
    BackupWiring& backup() noexcept { return backup_; }

private:
    AppGraph& configuration_;
    ExtensionManager& manager_;
    BackupWiring backup_;
};

// The restore over the backup service once the store is open.
class LiveOnboardingRestore final : public OnboardingBackupRestore {
public:
    explicit LiveOnboardingRestore(BackupWiring& backup) : backup_(backup) {}
    BackupImportPlan loadPlan(const std::string& path, platform::store::ModelContext& context) override {
        // Asked for at each load and not kept from construction, because the service can still be
        // missing when the wizard is built. A missing service ends the load with a message in the
        // user's language.
        ConfigBackupService* service = backup_.service();
        if (!service) throw OnboardingRestoreFailure{AppLanguage::localizedForCurrentChoice("No active configuration found").toStdString()};
        return BackupOnboardingRestore(*service).loadPlan(path, context);
    }

private:
    BackupWiring& backup_;
};

// The wizard with what it saves through; they go with it.
class LiveOnboardingHost final : public QWidget {
public:
    // Each part is built from those before it: the extension tests feed the preflight checks,
    // these the form checks, then the form services, and finally the dependencies. C++ initialises
    // members in declaration order, whatever this list says, so a reordering has to be made in the
    // member list too.
    LiveOnboardingHost(AppGraph& configuration, ProxyLatencyTester& latency, std::function<void()> onComplete)
        : extensionTests_(configuration.extensionManager().ipc()), preflightChecks_(extensionTests_, configuration.tlsIdentities()), preflight_(preflightChecks_),
          hostKeyCheck_(hostKeyFetcher_), formChecks_(preflight_, hostKeyCheck_),
          formServices_(liveProxyFormServices(configuration, formChecks_, configuration.outbounds())),
          ruleEditor_(configuration, configuration.componentScanner()),
          dependencies_(liveOnboardingDependencies(*formServices_, configuration.editing(), ruleEditor_.resolver(),
                                                   configuration.componentScanner())),
          services_(configuration, latency), restore_(services_.backup()) {
        setObjectName(QStringLiteral("onboardingHost"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        wizard_ = new OnboardingWizardView(*dependencies_, restore_, services_, std::move(onComplete), MainActor::current(), this);
        column->addWidget(wizard_);
    }
    // The wizard reads the parts below: it goes first.
    ~LiveOnboardingHost() override { delete wizard_.data(); }

private:
    IPCExtensionProxyTests extensionTests_;
    LiveTLSPreflightChecks preflightChecks_;
    TLSPreflight preflight_;
    LiveSSHHostKeyFetcher hostKeyFetcher_;
    SaveHostKeyCheck hostKeyCheck_;
    ProxyFormChecks formChecks_;
    std::unique_ptr<ProxyFormServices> formServices_;
    LiveRuleEditor ruleEditor_;
    std::unique_ptr<OnboardingDependencies> dependencies_;
    LiveOnboardingWizardServices services_;
    // Refers to the backup wiring inside services_, so it has to stay declared after it.
    LiveOnboardingRestore restore_;
    QPointer<OnboardingWizardView> wizard_;
};

} // namespace

// The widget comes back without a parent: the caller has to place it in a window or layout, or
// delete it.
QWidget* makeLiveOnboardingWizard(AppGraph& configuration, ProxyLatencyTester& latency, std::function<void()> onComplete) {
    return new LiveOnboardingHost(configuration, latency, std::move(onComplete));
}

} // namespace muvelo
