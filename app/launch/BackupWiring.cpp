/*
 * Connects the backup service to the running app through two adapters. One reads and applies
 * preferences through the services that own them; the other answers for secrets, activity records,
 * routing and subscription refreshes. The constructor builds the adapters in a chain, each holding
 * a reference to the one before, while the backup service itself waits until a store container
 * exists. Secret lookups turn thrown errors into a presence value in some methods and let them
 * through in others, so callers must know which kind they use.
 */
#include "app/launch/BackupWiring.h"

#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionSecrets.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/automation/WiFiMonitorService.h"
#include "app/launch/AppGraph.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/system/PrivateFolders.h"

#include <QCoreApplication>


namespace muvelo {

namespace {

// Gives the host list migration its settings and its notices. Settings go straight to the user
// defaults on each call, with no copy kept here, so a load after a save reads what the defaults
// then hold.
class BackupWiringHostLists final : public HostListMigration::Environment {
public:
    BackupWiringHostLists(platform::defaults::UserDefaults& defaults, ActivityLogger& activity, MainActor actor)
        : defaults_(defaults), activity_(activity), actor_(actor) {}
    ProxySettings loadSettings() override { return ProxySettingsDefaults::load(defaults_); }
    void saveSettings(const ProxySettings& settings) override { ProxySettingsDefaults::save(settings, defaults_); }
    void record(const HostListMigration::Notice& notice) override {
        // Level and category are chosen independently: a proxy notice that lost entries is
        // recorded as a warning under proxy, while one from another category that lost nothing is
        // recorded as info under settings.
        activity_.record(notice.entriesLost ? ActivityLogLevel::warning : ActivityLogLevel::info,
                         notice.category == HostListMigration::Category::proxy ? ActivityLogCategory::proxy
                                                                               : ActivityLogCategory::settings,
                         notice.title, notice.details, actor_.clock().wallNow());
    }

private:
    platform::defaults::UserDefaults& defaults_;
    ActivityLogger& activity_;
    MainActor actor_;
};

} // namespace

// The latency test URL is the running tester's, which writes it through to the user defaults: the pages
// that test show the restored one at once.
class BackupWiring::Owners final : public BackupPreferenceOwners {
public:
    Owners(LaunchAtLoginService& login, WiFiMonitorService& wifi, AppearanceApplier& appearance, ProxyLatencyTester& latency)
        : login_(login), wifi_(wifi), appearance_(appearance), latency_(latency) {}
    asio::awaitable<bool> launchAtLogin() override {
        // The refresh has to finish first, because isEnabled is a plain getter and would otherwise
        // answer with the state from before the refresh.
        co_await login_.refresh();
        co_return login_.isEnabled();
    }
    asio::awaitable<void> setLaunchAtLogin(bool enabled) override { co_await login_.setEnabled(enabled); }
    bool switchConfigurationsAutomatically() override { return wifi_.autoActivateEnabled(); }
    void setSwitchConfigurationsAutomatically(bool enabled) override { wifi_.setAutoActivateEnabled(enabled); }
    std::string latencyTestURL() override { return latency_.testURL(); }
    void setLatencyTestURL(const std::string& url) override { latency_.setTestURL(url); }
    void applyAppearance(const std::string& name) override {
        // A name that matches no appearance mode is ignored, so the current look stays as it is.
        if (const std::optional<AppearanceMode> mode = appearanceModeFromRawValue(name)) appearance_.apply(*mode);
    }
    // As the settings' language picker does: the stored choice, then every window's texts again.
    void applyLanguage(const std::string& name) override {
        // The choice is stored first because applyToApplication takes no language argument and so
        // can't be told the new one directly.
        AppLanguage::setStoredChoice(name);
        AppLanguage::applyToApplication();
    }

private:
    LaunchAtLoginService& login_;
    WiFiMonitorService& wifi_;
    AppearanceApplier& appearance_;
    ProxyLatencyTester& latency_;
};

// Answers the backup service's requests from the app graph. It owns the subscription secret store,
// the keychain access for the secrets move and the host list adapter; the graph and the
// preferences are only referenced and must outlive it.
class BackupWiring::Surroundings final : public ConfigBackupDependencies {
public:
    Surroundings(AppGraph& configuration, platform::defaults::UserDefaults& defaults,
                 BackupPreferencesStore& preferences, std::optional<std::string> folder, MainActor actor)
        : configuration_(configuration), preferences_(preferences), folder_(std::move(folder)), actor_(actor),
          subscriptions_(keychainSubscriptionSecretStore(configuration.keychain())),
          move_(secretsMoveKeychainAccess(configuration.keychain())), hostLists_(defaults, configuration.activity(), actor) {}

    // Keeps three outcomes apart: a password found is present, an empty result is absent, and a
    // thrown error is unreadable. Folding the last into absent would make a failed read look like
    // a proxy that has no password.
    KeychainPasswordPresence passwordPresence(const UUID& proxy) override {
        try {
            return configuration_.keychain().password(proxy) ? KeychainPasswordPresence::present : KeychainPasswordPresence::absent;
        } catch (const std::exception&) {
            return KeychainPasswordPresence::unreadable;
        }
    }
    void savePassword(const std::string& password, const ProxyServerProfile& proxy) override {
        // An empty password leaves the profile untouched, so neither its password nor its migrated
        // flag changes.
        if (password.empty()) return;
        proxy.setPassword(password);
        // The flag is cleared along with the new password, so the profile doesn't go on claiming
        // that its password has been migrated to the Keychain.
        proxy.setPasswordKeychainMigrated(false);
    }
    void deletePassword(const UUID& proxy) override {
        // A failed deletion is logged and goes no further, so the caller carries on but isn't told
        // that the password may still be there.
        try {
            configuration_.keychain().deletePassword(proxy);
        } catch (const std::exception& error) {
            AppLog::data().error(std::string("Could not delete a proxy's password from the Keychain: ") + error.what());
        }
    }
    BackupPreferencesStore& preferences() override { return preferences_; }
    std::optional<std::string> previousConfigurationDirectory() override { return folder_; }
    asio::awaitable<void> adoptConfiguration(platform::store::ModelContext& context) override {
        // The switch service is refreshed before routing is pushed, and the push is awaited, so
        // this coroutine completes only after pushRouting has returned.
        configuration_.switches().refresh();
        co_await configuration_.switches().pushRouting(context);
    }
    void recordActivity(const std::string& title, const std::string& details) override {
        configuration_.activity().record(ActivityLogLevel::info, ActivityLogCategory::app, title, details, actor_.clock().wallNow());
    }
    std::string home() override { return platform::system::userHomeFolder(); }
    std::string appVersion() override {
        // Qt returns an empty string when the application has set no version; the backup then gets
        // the text "unknown" instead of an empty field.
        const QString version = QCoreApplication::applicationVersion();
        return version.isEmpty() ? std::string("unknown") : version.toStdString();
    }
    Date now() override { return actor_.clock().wallNow(); }
    // Follows the same three-way rule as passwordPresence, but counts any stored secrets record as
    // present without looking at the link inside it.
    KeychainPasswordPresence subscriptionLinkPresence(const UUID& subscription) override {
        try {
            return subscriptions_->read(subscription) ? KeychainPasswordPresence::present : KeychainPasswordPresence::absent;
        } catch (const std::exception&) {
            return KeychainPasswordPresence::unreadable;
        }
    }
    // Removal is best effort: an exception ends here without a log entry, and the caller can't
    // tell it from success.
    void deleteSubscriptionSecrets(const UUID& subscription) override {
        try {
            subscriptions_->remove(subscription);
        } catch (const std::exception&) {
        }
    }
    void updateSubscriptions(platform::store::ModelContext& context) override {
        SubscriptionUpdater& updater = configuration_.subscriptionUpdater();
        // Runs on its own; the updater and the store outlive it.
        auto refresh = platform::runtime::Task<>::spawn(actor_.executor(), updater.updateDue(context, actor_.clock().wallNow()));
        (void)refresh;
    }
    void moveStoredSecrets(platform::store::ModelContext& context) override { StoreSecretsMove::run(context, *move_); }
    // Unlike passwordPresence, this doesn't catch a keychain error: an empty result means no
    // password, and a failed read reaches the caller as an exception. keychainSubscriptionLink
    // behaves the same way.
    std::optional<std::string> keychainPassword(const UUID& proxy) override { return configuration_.keychain().password(proxy); }
    std::optional<std::string> keychainSubscriptionLink(const UUID& subscription) override {
        std::optional<SubscriptionSecrets> secrets = subscriptions_->read(subscription);
        // No stored record gives no link; otherwise only the link is handed out, and the rest of
        // the secrets stays here.
        if (!secrets) return std::nullopt;
        return secrets->url;
    }
    HostListMigration::Environment& hostLists() override { return hostLists_; }

private:
    AppGraph& configuration_;
    BackupPreferencesStore& preferences_;
    std::optional<std::string> folder_;
    MainActor actor_;
    std::unique_ptr<SubscriptionSecretStore> subscriptions_;
    std::unique_ptr<StoreSecretsMove::KeychainAccess> move_;
    BackupWiringHostLists hostLists_;
};

// The order of the members in the class matters: the preferences store refers to the owners, the
// surroundings refer to the preferences store, and the service refers to the surroundings. Members
// are built in declaration order and destroyed in reverse, so the service goes first and no
// reference outlasts its target. Reordering the declarations would break this.
BackupWiring::BackupWiring(AppGraph& configuration, WiFiMonitorService& wifi, ProxyLatencyTester& latency,
                           platform::defaults::UserDefaults& defaults, std::optional<std::string> safetyCopyFolder,
                           MainActor actor)
    : owners_(std::make_unique<Owners>(configuration.settings().launchAtLogin(), wifi, configuration.settings().appearance(),
                                       latency)),
      preferences_(std::make_unique<LiveBackupPreferencesStore>(defaults, *owners_)),
      surroundings_(std::make_unique<Surroundings>(configuration, defaults, *preferences_, std::move(safetyCopyFolder), actor)),
      configuration_(configuration) {}

BackupWiring::~BackupWiring() = default;

// Creates the service on the first call that finds a store container. Without one it returns null
// and remembers nothing, so a later call tries again. After that, each call returns the same
// object, still bound to the container it was built with. The wiring keeps ownership, so callers
// must not delete the pointer or use it after the wiring is gone.
ConfigBackupService* BackupWiring::service() {
    if (!service_) {
        const auto& container = configuration_.switches().modelContainer();
        if (!container) return nullptr;
        service_ = std::make_unique<ConfigBackupService>(container->mainContext(), *surroundings_,
                                                      container->configuration().sealer);
    }
    return service_.get();
}

// Cuts the text at its last slash and drops the slash: "/data/group/snapshot.json" gives
// "/data/group". No input, or a name without a slash, gives none. It only handles text and never
// checks that the folder exists.
std::optional<std::string> BackupWiring::safetyCopyFolderFor(const std::optional<std::string>& snapshotFileURL) {
    if (!snapshotFileURL) return std::nullopt;
    const std::size_t slash = snapshotFileURL->find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    return snapshotFileURL->substr(0, slash);
}

} // namespace muvelo
