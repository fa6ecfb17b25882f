#include "app/health/ProxyStartupService.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/shell/LeastVersionCalls.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/ipc/StartupConfiguration.h"

namespace muvelo {

namespace {

// Before the wiring: no configuration store to read the routing from.
class UnwiredStartupSources final : public ProxyStartupService::Sources {
public:
    explicit UnwiredStartupSources(ExtensionManager& manager) : manager_(manager) {}
    RoutingConfiguration routing() override {
        LeastVersionCalls::record("ProxyStartupService.readRouting");
        throw Error("No active configuration: the configuration store is not available");
    }
    void recordUnissuedStart(ExtensionStartFailure failure) override { manager_.recordStartFailure(std::move(failure)); }

private:
    ExtensionManager& manager_;
};

} // namespace

ProxyStartupService& ProxyStartupService::shared() {
    static ProxyStartupService* service = [] {
        ExtensionManager& manager = ExtensionManager::shared();
        return new ProxyStartupService(manager, platform::defaults::UserDefaults::standard(),
                                       std::make_shared<UnwiredStartupSources>(manager));
    }();
    return *service;
}

ProxyStartupService::ProxyStartupService(ExtensionManager& manager, platform::defaults::UserDefaults& defaults,
                                         std::shared_ptr<Sources> sources)
    : manager_(manager), defaults_(defaults), sources_(std::move(sources)) {}

asio::awaitable<void> ProxyStartupService::start() {
    RoutingConfiguration routing;
    std::exception_ptr unreadable;
    std::string reason;
    try {
        routing = sources_->routing();
    } catch (const std::exception& e) {
        unreadable = std::current_exception();
        reason = e.what();
    } catch (...) {
        unreadable = std::current_exception();
        reason = "unknown error";
    }
    if (unreadable) {
        ExtensionStartFailure failure;
        failure.kind = ExtensionStartFailure::ConfigurationUnreadable{reason};
        sources_->recordUnissuedStart(std::move(failure));
        std::rethrow_exception(unreadable);
    }
    StartupConfiguration startup(routing, ProxySettingsDefaults::load(defaults_));
    co_await manager_.startStop().start(std::move(startup));
}

asio::awaitable<void> ProxyStartupService::startThroughFlight() {
    co_await startFlight_.run([this] { return start(); });
}

} // namespace muvelo
