#include "app/health/ProxyStartupService.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/shell/LeastVersionCalls.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/ipc/StartupConfiguration.h"

namespace muvelo {

ProxyStartupService& ProxyStartupService::shared() {
    static ProxyStartupService* service = [] {
        ExtensionManager& manager = ExtensionManager::shared();
        Dependencies dependencies;
        dependencies.readRouting = []() -> RoutingConfiguration {
            LeastVersionCalls::record("ProxyStartupService.readRouting");
            throw Error("No active configuration: the configuration store is not available");
        };
        dependencies.recordUnissuedStart = [&manager](ExtensionStartFailure failure) {
            manager.recordStartFailure(std::move(failure));
        };
        return new ProxyStartupService(manager, platform::defaults::UserDefaults::standard(), std::move(dependencies));
    }();
    return *service;
}

ProxyStartupService::ProxyStartupService(ExtensionManager& manager, platform::defaults::UserDefaults& defaults,
                                         Dependencies dependencies)
    : manager_(manager), defaults_(defaults), dependencies_(std::move(dependencies)) {}

asio::awaitable<void> ProxyStartupService::start() {
    RoutingConfiguration routing;
    std::exception_ptr unreadable;
    std::string reason;
    try {
        routing = dependencies_.readRouting();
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
        if (dependencies_.recordUnissuedStart) dependencies_.recordUnissuedStart(std::move(failure));
        std::rethrow_exception(unreadable);
    }
    StartupConfiguration startup(routing, ProxySettingsDefaults::load(defaults_));
    co_await manager_.startStop().start(std::move(startup));
}

asio::awaitable<void> ProxyStartupService::startThroughFlight() {
    co_await startFlight_.run([this] { return start(); });
}

} // namespace muvelo
