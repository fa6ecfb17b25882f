/*
 * Supplies the connections page with live implementations of what its model and view ask for: the
 * extension over IPC, saved choices in the user defaults, app labels, and rules from the
 * configuration store. The constructor builds these parts, makes the model over them and links it
 * to the extension, whose state reaches the model as a plain running flag. makePage then puts a
 * view over the same model, so the parts and the model must outlive the page.
 */
#include "app/launch/ConnectionPageWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppRule.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/launch/AppGraph.h"
#include "app/launch/DiscoveryFallbackWiring.h"
#include "app/rules/RuleListServices.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AppInstance.h"

namespace muvelo {

// Forwards to the manager and its IPC client. The requests are not held back here when the
// extension is stopped; isRunning() and acceptsPushes() let the caller decide that. The manager is
// a plain reference and must outlive each holder of the shared pointer to this object.
class LiveConnectionsPage::Core final : public ConnectionsViewModel::Core {
public:
    explicit Core(ExtensionManager& manager) : manager_(manager) {}
    bool isRunning() const override { return manager_.state() == ExtensionState::running; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { return manager_.ipc().getLogs(); }
    asio::awaitable<void> setLogging(bool enabled) override { return manager_.ipc().setLogging(enabled); }
    bool acceptsPushes() const override { return manager_.acceptsPushes(); }
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                           std::optional<Date> expiresAt) override {
        return manager_.ipc().setDiscoveryMode(enabled, std::move(fallback), expiresAt);
    }

private:
    ExtensionManager& manager_;
};

class LiveConnectionsPage::Settings final : public ConnectionsViewModel::Settings {
public:
    // The key strings here and below are the names the choices are saved under; changing one makes
    // the app lose sight of the value already stored.
    static constexpr const char* key = "ConnectionsLoggingEnabled";
    // Optional, so that a choice not yet made can be told from logging switched off.
    std::optional<bool> loggingEnabled() const override { return platform::defaults::UserDefaults::standard().boolValue(key); }
    void setLoggingEnabled(bool enabled) override { platform::defaults::UserDefaults::standard().set(key, enabled); }
    static constexpr const char* fallbackKindKey = "DiscoveryFallbackKind";
    static constexpr const char* fallbackProxyKey = "DiscoveryFallbackProxyID";
    std::optional<std::string> discoveryFallbackKind() const override {
        return platform::defaults::UserDefaults::standard().string(fallbackKindKey);
    }
    std::optional<std::string> discoveryFallbackProxyID() const override {
        return platform::defaults::UserDefaults::standard().string(fallbackProxyKey);
    }
    void setDiscoveryFallback(const std::string& kind, const std::optional<std::string>& proxyID) override {
        auto& defaults = platform::defaults::UserDefaults::standard();
        defaults.set(fallbackKindKey, kind);
        if (proxyID) {
            defaults.set(fallbackProxyKey, *proxyID);
        } else {
            // Clears the ID of an earlier choice. Without this, going from a proxy with ID X to a
            // kind without a proxy would save the new kind but still return X from
            // discoveryFallbackProxyID().
            defaults.removeObject(fallbackProxyKey);
        }
    }
};

// The bundles this desktop knows carry no executable name, so every path is outside an app bundle.
class LiveConnectionsPage::Bundles final : public ConnectionAppLabel::BundleExecutables {
public:
    std::optional<std::string> mainExecutable(const std::string&) override { return std::nullopt; }
};

class LiveConnectionsPage::Rules final : public ConnectionRuleCatalog {
public:
    explicit Rules(AppGraph& configuration) : configuration_(configuration) {}
    // Gives an empty list both when there is no store and when reading fails; only the failure is
    // logged.
    std::vector<Rule> rules() override {
        std::vector<Rule> out;
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        if (!store) return out;
        try {
            for (const AppRule& rule : AppRule::fetchAll(store->mainContext())) {
                // The fetched list can hold rules already marked as deleted; they must not label
                // connections any more.
                if (rule.isDeleted()) continue;
                out.push_back(Rule{rule.id(), {rule.bundleID(), rule.appName(), rule.customName(), rule.appType()},
                                   rule.targetHosts(), shown(rule)});
            }
        } catch (const std::exception& error) {
            AppLog::data().errorEvent("connection-rules-read-failed", std::string("error=") + error.what());
            // Drops the rows gathered before the failure, so the caller gets no partial list: if
            // the third of three rules throws, the result is empty rather than two rules.
            out.clear();
        }
        return out;
    }
    // Read from the store when the details open, so a failing store is told apart from a missing rule.
    std::optional<ConnectionMatchedRule> rule(const UUID& id) override {
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        // No store gives the same answer as an unknown rule; only a failing read looks different
        // to the caller.
        if (!store) return std::nullopt;
        // Not caught here, unlike in rules(): an exception from the fetch passes to the caller.
        for (const AppRule& rule : AppRule::fetchAll(store->mainContext())) {
            if (!rule.isDeleted() && rule.id() == id) return shown(rule);
        }
        return std::nullopt;
    }

private:
    // The rule as the details popover names it.
    static ConnectionMatchedRule shown(const AppRule& rule) {
        const OutboundReference outbound = rule.outboundReference();
        // Tested in this order, with block as the remainder: a reference that is neither an entry
        // nor direct is shown as block, and so would be any further kind of outbound added later.
        const ConnectionMatchedRule::Mode mode = outbound.isEntry()    ? ConnectionMatchedRule::Mode::proxy
                                                 : outbound.isDirect() ? ConnectionMatchedRule::Mode::direct
                                                                       : ConnectionMatchedRule::Mode::block;
        return {rule.displayName(), rule.appType(), mode, rule.appPath()};
    }

    AppGraph& configuration_;
};

// The row's "Add Rule" opens the rule sheet the Rules page opens.
class LiveConnectionsPage::Adding final : public ConnectionRuleAdding {
public:
    explicit Adding(RuleEditorSheets& sheets) : sheets_(sheets) {}
    void addRule(QWidget* page, const std::string& bundleID, const std::optional<std::string>& appPath) override {
        sheets_.openForAdd(page, bundleID, appPath);
    }

private:
    RuleEditorSheets& sheets_;
};

// The declaration order in the class matters: bundles_ comes before sources_, which refers to it,
// and model_ comes last because it is made over the parts before it. It is therefore also
// destroyed first, while those parts still exist.
LiveConnectionsPage::LiveConnectionsPage(AppGraph& configuration, AppResolver& resolver, RuleEditorSheets& ruleSheets)
    : core_(std::make_shared<Core>(configuration.extensionManager())), settings_(std::make_unique<Settings>()),
      bundles_(std::make_unique<Bundles>()), sources_(std::make_unique<StandardConnectionAppSources>(resolver, *bundles_)),
      rules_(std::make_unique<Rules>(configuration)), adding_(std::make_unique<Adding>(ruleSheets)),
      fallbacks_(std::make_unique<LiveDiscoveryFallbacks>(configuration)),
      detector_(std::make_unique<EncryptedDNSDetector>(MainActor::current().clock())),
      model_(std::make_unique<ConnectionsViewModel>(core_, *settings_, *sources_, *detector_, MainActor::current().executor(),
                                                    platform::runtime::Executor::background().executor(),
                                                    MainActor::current().clock(), std::string(AppLog::subsystem),
                                                    platform::system::ownExecutablePath())) {
    // The current state at once, then each change of it (repeats of one state removed).
    ExtensionManager& manager = configuration.extensionManager();
    // Shared because connect() stores its own copy of the lambda, while the direct call below uses
    // the local one. With a separate value in each, the stored copy would start empty and could
    // deliver the initial state a second time.
    auto last = std::make_shared<std::optional<ExtensionState>>();
    ConnectionsViewModel* model = model_.get();
    const auto deliver = [&manager, model, last] {
        // Compares the whole state, not the running flag, so a change between two different states
        // that are both not running still reaches the model, as false again. The empty optional
        // lets the first call through.
        if (*last == manager.state()) return;
        *last = manager.state();
        model->extensionStateChanged(manager.state() == ExtensionState::running);
    };
    // The model is the context object, so the connection ends with it and the raw pointer in the
    // lambda is not used afterwards.
    QObject::connect(&manager, &ExtensionManager::stateChanged, model, deliver);
    deliver();
}

// Defined here because the nested classes are incomplete in the header, and the unique_ptr members
// need them complete to delete them.
LiveConnectionsPage::~LiveConnectionsPage() = default;

// The view is created without a parent, so the caller has to take it over. Each call makes a new
// one on the same model.
QWidget* LiveConnectionsPage::makePage() { return new ConnectionsView(*model_, *rules_, *adding_, *fallbacks_); }

} // namespace muvelo
