#pragma once

// A heartbeat's collaborators that do nothing of their own, for tests that drive it by its events.

#include "app/health/DataPlaneHeartbeat.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// MuveloCore in one state for good; it probes nothing and never needs recovering.
struct StillCore final : DataPlaneHeartbeat::Extension {
    explicit StillCore(ExtensionState state) : state_(state) {}
    ExtensionState state() override { return state_; }
    void observeState(std::function<void(const ExtensionState&)> handler) override { handler(state()); }
    void stopProxy() override {}
    asio::awaitable<bool> endUnresponsiveCore() override { co_return false; }
    asio::awaitable<void> startTunnel() override { co_return; }
    asio::awaitable<bool> waitForNetworkReady(double) override { co_return true; }
    void setRecoveryInFlight(bool) override {}
    bool lostRunningSession() override { return false; }
    void clearLostRunningSession() override {}
    void reportTunnelDrop(ExtensionUnavailability) override {}
    asio::awaitable<std::vector<OwnConnectionProbeResult>> probeOwnConnections() override {
        co_return std::vector<OwnConnectionProbeResult>{};
    }
    bool messageChannelHealthy() override { return true; }

private:
    ExtensionState state_;
};

struct NoHeartbeatNotices final : DataPlaneHeartbeat::Notices {
    void postDataPlaneStuck(int) override {}
    void postNetworkUnreachable() override {}
    void withdrawNetworkUnreachable() override {}
    void postProxyDown(int) override {}
    void postProxyRecovered() override {}
};

// A desktop that never sleeps, on a network path that is always there.
struct AwakeDesktop final : DataPlaneHeartbeat::Environment {
    void watch(DataPlaneHeartbeat&) override {}
    bool mainDisplayAsleep() override { return false; }
    std::optional<bool> pathSatisfied() override { return true; }
};

struct PassingProbe final : DataPlaneProber {
    asio::awaitable<bool> probe(std::string, std::uint16_t, double) override { co_return true; }
};

} // namespace muvelo::testsupport
