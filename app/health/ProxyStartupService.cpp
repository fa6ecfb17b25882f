#include "app/health/ProxyStartupService.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/shell/LaunchStepLog.h"
#include "platform/defaults/UserDefaults.h"

#include <charconv>

namespace muvelo {

namespace {

// Before the wiring: no configuration store is open.
class UnwiredStartupSources final : public ProxyStartupService::Sources {
public:
    explicit UnwiredStartupSources(ExtensionManager& manager) : manager_(manager) {}
    std::optional<RoutingConfiguration> routing() override {
        throw ProxyStartupError(ProxyStartupError::Case::notConfigured);
    }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
        co_return std::vector<std::string>{};
    }
    void recordUnissuedStart(ExtensionStartFailure failure) override { manager_.startStop().recordStartFailure(std::move(failure)); }
    asio::awaitable<void> startTunnel(StartupConfiguration configuration) override {
        co_await manager_.startStop().start(std::move(configuration));
    }
    void scheduleCoexistenceRecheck() override { LaunchStepLog::record("CoexistenceMonitor.scheduleRecheck"); }

private:
    ExtensionManager& manager_;
};

} // namespace

std::string ProxyStartupError::text(Case c) {
    switch (c) {
    case Case::notConfigured: return "ProxyStartupService not configured with ModelContainer";
    case Case::noActiveConfiguration: return "No active configuration could be read from the configuration store";
    }
    return "";
}

std::shared_ptr<ProxyStartupService::Sources> ProxyStartupService::unwired(ExtensionManager& manager) {
    return std::make_shared<UnwiredStartupSources>(manager);
}

ProxyStartupService::ProxyStartupService(platform::defaults::UserDefaults& defaults, std::shared_ptr<Sources> sources)
    : defaults_(defaults), sources_(std::move(sources)) {}

RoutingConfiguration ProxyStartupService::readActiveRouting() {
    std::exception_ptr unreadable;
    std::string reason;
    try {
        if (std::optional<RoutingConfiguration> routing = sources_->routing()) return std::move(*routing);
        throw ProxyStartupError(ProxyStartupError::Case::noActiveConfiguration);
    } catch (const std::exception& e) {
        unreadable = std::current_exception();
        reason = e.what();
    } catch (...) {
        unreadable = std::current_exception();
        reason = "unknown error";
    }
    ExtensionStartFailure failure;
    failure.kind = ExtensionStartFailure::ConfigurationUnreadable{reason};
    sources_->recordUnissuedStart(std::move(failure));
    std::rethrow_exception(unreadable);
}

asio::awaitable<StartupConfiguration> ProxyStartupService::makeStartupConfiguration() {
    // The sources are held for the run: a later setSources does not pull them away mid-start.
    std::shared_ptr<Sources> sources = sources_;
    const std::weak_ptr<bool> alive = alive_;
    RoutingConfiguration routing = readActiveRouting();
    const ProxySettings settings = ProxySettingsDefaults::load(defaults_);
    routing.proxyServerPaths = co_await sources->detectProxyServerPaths(routing.proxies.wrappedValue);
    if (alive.expired()) throw CancellationError();
    co_return StartupConfiguration(routing, settings);
}

asio::awaitable<void> ProxyStartupService::runStart() {
    std::shared_ptr<Sources> sources = sources_;
    const std::weak_ptr<bool> alive = alive_;
    StartupConfiguration configuration = co_await makeStartupConfiguration();
    if (alive.expired()) throw CancellationError();
    co_await sources->startTunnel(std::move(configuration));
    if (alive.expired()) throw CancellationError();
    sources->scheduleCoexistenceRecheck();
}

asio::awaitable<void> ProxyStartupService::startThroughFlight() {
    co_await startFlight_.run([this] { return runStart(); });
}

std::vector<std::int32_t> parseProcessIdentifiers(std::string_view text) {
    std::vector<std::int32_t> identifiers;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.front() == '+') {
            line.remove_prefix(1);
            if (line.empty() || line.front() == '-' || line.front() == '+') continue;
        }
        std::int32_t value = 0;
        const auto [end2, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc() || end2 != line.data() + line.size()) continue;
        if (value > 0) identifiers.push_back(value);
    }
    return identifiers;
}

} // namespace muvelo
