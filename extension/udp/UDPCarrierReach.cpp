#include "extension/udp/UDPCarrierReach.h"

#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DirectDNSResolver.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ConnectionLogger.h"

namespace muvelo {

std::optional<CompiledFilter> SnapshotDNSPolicyLists::alwaysReal() const { return alwaysReal_.currentFilter(); }

DNSPolicyLists::Names SnapshotDNSPolicyLists::names() const {
    const SnapshotState state = snapshot_.state();
    return {state.ownMeasurement().names, state.proxyServerNames().names};
}

bool ConnectionLoggerUDPRows::wantsRows() { return logger_.isEnabled(); }

void ConnectionLoggerUDPRows::log(ConnectionLogDTO row) { logger_.logNow(std::move(row)); }

asio::awaitable<std::optional<std::string>> DirectFakeNameResolver::resolve(std::string name, std::string bundleID) {
    // Kept for the whole resolution.
    const DirectDNSResolver::Environment environment = DirectDNSResolver::Environment::over(fakeIPs_, observed_);
    auto resolving =
        DirectDNSResolver::resolveFakeMappedForDirectUDP(std::move(name), std::move(bundleID), environment);
    co_return co_await std::move(resolving);
}

asio::awaitable<std::optional<std::string>> DirectFakeNameResolver::resolveThroughInterface(
    std::string name, platform::net::Interface interface, std::string bundleID) {
    const std::string via = interface.name;
    const std::string tag = "[" + bundleID + "]";
    auto resolving = DirectDNSResolver::resolveThroughInterface(name, std::move(interface));
    auto resolution = co_await std::move(resolving);
    if (!resolution) {
        PubLog::flow().warning(tag + " Could not resolve fake-mapped " + name + " through " + via +
                               " \u2014 dropping the datagrams that waited for it so the app can fall back to TCP");
        co_return std::nullopt;
    }
    PubLog::flow().infoDeferred([&] {
        return tag + " \U0001F50E Resolved fake-mapped " + name + " \u2192 " + resolution->ipv4 + " via " +
               resolution->resolver;
    });
    co_return resolution->ipv4;
}

} // namespace muvelo
