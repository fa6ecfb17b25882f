/*
 * Adapts the extension manager, the app's notifier, the desktop and the host's list of local
 * proxies to the interfaces the data-plane heartbeat works against, then builds the heartbeat over
 * them. Its requests go out through the adapters. Desktop events come in on a serial queue and are
 * posted to the main actor's executor before the heartbeat sees them, while extension state comes
 * straight from the manager's signal. The heartbeat is given references to the adapters, so they
 * are made before it and destroyed after it.
 */
#include "app/launch/HeartbeatWiring.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/health/HeartbeatService.h"
#include "app/health/NetworkChangeMonitor.h"
#include "app/health/ProxyStartupService.h"
#include "app/window/UserNotifier.h"
#include "platform/host/PowerEvents.h"
#include "platform/host/ScreenSaverEvents.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/Continuation.h"

#include <QObject>

namespace muvelo {

namespace {

namespace rt = platform::runtime;

// Holds references alone, so the manager, platform and services must outlive it. Its one resource
// is the state subscription, which hangs on context_.
class ManagerForHeartbeat final : public DataPlaneHeartbeat::Extension {
public:
    ManagerForHeartbeat(ExtensionManager& manager, LiveExtensionPlatform& platform, ProxyStartupService& startup,
                        HeartbeatService& ipc)
        : manager_(manager), platform_(platform), startup_(startup), ipc_(ipc) {}

    ExtensionState state() override { return manager_.state(); }
    void observeState(std::function<void(const ExtensionState&)> handler) override {
        // Shared because the handler is used twice: by the lasting connection and by the direct
        // call that delivers the current state at once.
        auto shared = std::make_shared<std::function<void(const ExtensionState&)>>(std::move(handler));
        // The signal is only a cue: the handler gets the state read from the manager at that
        // moment. With context_ as receiver the connection ends with this adapter, so the captured
        // this is not used afterwards. A second observeState call adds a connection and does not
        // replace the first.
        QObject::connect(&manager_, &ExtensionManager::stateChanged, &context_, [this, shared] { (*shared)(manager_.state()); });
        (*shared)(manager_.state());
    }
    // What stop returns is dropped, so the heartbeat learns nothing of the outcome here; state
    // changes reach it through observeState.
    void stopProxy() override { (void)manager_.startStop().stop(false); }
    asio::awaitable<bool> endUnresponsiveCore() override {
        // Bridges a callback to a coroutine: the host's answer resumes the continuation and
        // becomes the result of the co_await. The coroutine stays suspended until that callback
        // comes.
        auto ask = [&platform = platform_](rt::Continuation<bool> answer) {
            platform.endUnresponsiveHost([answer](bool ended) { answer.resume(ended); });
        };
        co_return co_await rt::withCheckedContinuation<bool>(ask, "ManagerForHeartbeat.endUnresponsiveCore");
    }
    asio::awaitable<void> startTunnel() override {
        // The startup service builds the configuration from the active routing and its settings and
        // starts the tunnel with it.
        co_await startup_.startThroughFlight();
    }
    asio::awaitable<bool> waitForNetworkReady(double timeout) override {
        co_return co_await manager_.waitForNetworkReady(timeout);
    }
    void setRecoveryInFlight(bool value) override { manager_.setRecoveryInFlight(value); }
    bool lostRunningSession() override { return manager_.silentRestart().lostRunningSession(); }
    // Clears two records together, the lost session and the unexpected disconnect, so neither is
    // left behind to describe a drop the other no longer knows of.
    void clearLostRunningSession() override {
        manager_.silentRestart().setLostRunningSession(false);
        manager_.silentRestart().clearUnexpectedDisconnect();
    }
    void reportTunnelDrop(ExtensionUnavailability unavailability) override {
        manager_.silentRestart().announceTunnelDropped(unavailability);
    }
    asio::awaitable<std::vector<OwnConnectionProbeResult>> probeOwnConnections() override {
        co_return co_await manager_.ipc().probeOwnConnections();
    }
    // Answered by the IPC heartbeat, a separate watch from the data-plane heartbeat that asks.
    bool messageChannelHealthy() override { return ipc_.isHealthy(); }

private:
    ExtensionManager& manager_;
    LiveExtensionPlatform& platform_;
    ProxyStartupService& startup_;
    HeartbeatService& ipc_;
    // Declared last and so destroyed first, which ends the state connection before the rest of the
    // adapter goes.
    QObject context_;
};

// The unreachable-network notice is the one that can be withdrawn through here; the others are
// only posted.
class NotifierForHeartbeat final : public DataPlaneHeartbeat::Notices {
public:
    explicit NotifierForHeartbeat(UserNotifier& notifier) : notifier_(notifier) {}
    void postDataPlaneStuck(int recoveries) override { notifier_.notifyDataPlaneStuck(recoveries); }
    void postNetworkUnreachable() override { notifier_.notifyNetworkUnreachable(); }
    void withdrawNetworkUnreachable() override { notifier_.withdraw(UserNotificationKind::networkUnreachable); }
    void postProxyDown(int recoveries) override { notifier_.notifyProxyDown(false, recoveries); }
    void postProxyRecovered() override { notifier_.notifyProxyRecovered(); }

private:
    UserNotifier& notifier_;
};

// logind's sleep and wake, the screen saver (its end is the screens' wake; while it runs the display
// sleeps) and the path monitor.
class DesktopForHeartbeat final : public DataPlaneHeartbeat::Environment {
public:
    DesktopForHeartbeat(MainActor actor, std::optional<std::string> logindBus, std::optional<std::string> sessionBus)
        : actor_(std::move(actor)), logindBus_(std::move(logindBus)), sessionBus_(std::move(sessionBus)) {}
    // Work already posted to the main executor can run after this object is gone; it then finds
    // the flag false and leaves the heartbeat alone. The flag is a plain bool read by that work,
    // so destruction belongs on the main actor too. The monitor is null when watch was never
    // called.
    ~DesktopForHeartbeat() override {
        *alive_ = false;
        if (monitor_) monitor_->cancel();
    }

    // Each callback arrives on queue_ and hops to the main executor, where alive is tested before
    // the heartbeat is touched. The heartbeat is held by plain pointer and guarded by this
    // object's flag, not by one of its own, so the two have to be torn down together on the main
    // actor.
    void watch(DataPlaneHeartbeat& heartbeat) override {
        auto alive = alive_;
        DataPlaneHeartbeat* watched = &heartbeat;
        const asio::any_io_executor main = actor_.executor();
        platform::host::PowerEvents::Handlers handlers;
        handlers.willSleep = [alive, watched, main](std::function<void()> allow) {
            // Nothing to finish first: the sleep goes ahead at once.
            allow();
            // The sleep has already been allowed, so systemWillSleep cannot count on finishing
            // before the machine goes down.
            asio::post(main, [alive, watched] {
                if (*alive) watched->systemWillSleep();
            });
        };
        handlers.didWake = [alive, watched, main] {
            asio::post(main, [alive, watched] {
                if (*alive) watched->systemDidWake();
            });
        };
        power_ = platform::host::PowerEvents::subscribe(std::move(handlers), queue_, logindBus_);
        screenSaver_ = platform::host::ScreenSaverEvents::subscribe(
            [alive, watched, main](bool active) {
                // The saver's start is not passed on; whether it is running is read on demand by
                // mainDisplayAsleep.
                if (active) return;
                asio::post(main, [alive, watched] {
                    if (*alive) watched->screensDidWake();
                });
            },
            queue_, sessionBus_);
        monitor_ = platform::net::PathMonitor::make();
        // The signature and the satisfied flag are worked out on queue_ and copied into the posted
        // work, so the path itself does not cross to the main actor.
        monitor_->setPathUpdateHandler([alive, watched, main](platform::net::Path path) {
            const NetworkPathSignature signature = NetworkChangeMonitor::signatureOf(path);
            const bool satisfied = path.status == platform::net::Path::Status::satisfied;
            asio::post(main, [alive, watched, signature, satisfied] {
                if (*alive) watched->pathUpdated(signature, satisfied);
            });
        });
        // Started after the handler is set, so that the first update finds a handler to take it.
        monitor_->start(queue_);
    }
    // Answers false while there is no screen saver subscription, which includes the time before
    // watch.
    bool mainDisplayAsleep() override { return screenSaver_ && screenSaver_->active(); }
    // Keeps "not known" apart from "not satisfied": nullopt means there is no monitor yet or it
    // has no current path, while false means a path was read with another status.
    std::optional<bool> pathSatisfied() override {
        if (!monitor_) return std::nullopt;
        const std::optional<platform::net::Path> path = monitor_->currentPath();
        if (!path) return std::nullopt;
        return path->status == platform::net::Path::Status::satisfied;
    }

private:
    MainActor actor_;
    std::optional<std::string> logindBus_;
    std::optional<std::string> sessionBus_;
    // Shared with the callbacks, so the flag itself can still be read after this object is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Handed to all three subscriptions. Declared ahead of them, so it is destroyed after they are
    // released.
    rt::SerialQueue queue_{"com.ravik.Muvelo.data-plane-heartbeat"};
    std::shared_ptr<platform::host::PowerEvents> power_;
    std::shared_ptr<platform::host::ScreenSaverEvents> screenSaver_;
    std::shared_ptr<platform::net::PathMonitor> monitor_;

public:
    // A copy would share alive_, and destroying either one would silence the callbacks of both.
    DesktopForHeartbeat(const DesktopForHeartbeat&) = delete;
    DesktopForHeartbeat& operator=(const DesktopForHeartbeat&) = delete;
};

// MuveloCore's local SOCKS5 listener as its host reports it: the first IPv4 loopback one, else the first.
class HostLocalProxyRoute final : public DataPlaneTunnelProber::Route {
public:
    explicit HostLocalProxyRoute(LiveExtensionPlatform& platform) : platform_(platform) {}

    asio::awaitable<std::optional<DataPlaneTunnelProber::LocalProxy>> localProxy() override {
        auto ask = [&platform = platform_](rt::Continuation<std::vector<std::string>> answer) {
            platform.fetchLocalProxyAddresses(
                [answer](std::vector<std::string> addresses) { answer.resume(std::move(addresses)); });
        };
        const std::vector<std::string> addresses =
            co_await rt::withCheckedContinuation<std::vector<std::string>>(ask, "HostLocalProxyRoute.localProxy");
        std::optional<DataPlaneTunnelProber::LocalProxy> chosen;
        for (const std::string& address : addresses) {
            // The last colon parts host from port, as an IPv6 host has colons of its own:
            // "[::1]:1080" gives "[::1]" and 1080, and the brackets are then cut to leave "::1".
            // An entry without a colon is skipped.
            const std::size_t colon = address.rfind(':');
            if (colon == std::string::npos) continue;
            std::string host = address.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
            // Text that does not start with a number reads as 0 and falls out at the range check,
            // which also makes sure the port fits 16 bits.
            const int port = std::atoi(address.c_str() + colon + 1);
            if (port <= 0 || port > 65535) continue;
            DataPlaneTunnelProber::LocalProxy proxy{host, std::uint16_t(port)};
            if (!chosen || (host == "127.0.0.1" && chosen->host != "127.0.0.1")) chosen = proxy;
        }
        co_return chosen;
    }

private:
    LiveExtensionPlatform& platform_;
};

} // namespace

std::unique_ptr<DataPlaneHeartbeat::Environment> desktopForDataPlaneHeartbeat(MainActor actor,
                                                                           std::optional<std::string> logindBus,
                                                                           std::optional<std::string> sessionBus) {
    return std::make_unique<DesktopForHeartbeat>(std::move(actor), std::move(logindBus), std::move(sessionBus));
}

// A null environment is replaced by the desktop's own on the default buses. The actor is copied
// for each earlier user and moved only into the heartbeat, the last one.
LiveDataPlaneHeartbeat::LiveDataPlaneHeartbeat(ExtensionManager& manager, LiveExtensionPlatform& platform,
                                               ProxyStartupService& startup,
                                               HeartbeatService& ipc, ActivityLogger& activity, UserNotifier& notifier,
                                               MainActor actor,
                                               Targets targets, std::unique_ptr<DataPlaneHeartbeat::Environment> environment)
    : extension_(std::make_unique<ManagerForHeartbeat>(manager, platform, startup, ipc)),
      notices_(std::make_unique<NotifierForHeartbeat>(notifier)),
      environment_(environment ? std::move(environment) : desktopForDataPlaneHeartbeat(actor)),
      route_(std::make_unique<HostLocalProxyRoute>(platform)) {
    // The prober is given the route by reference, so route_ must live as long as the heartbeat
    // that holds the prober.
    auto prober = std::make_shared<DataPlaneTunnelProber>(*route_, actor);
    DataPlaneHeartbeat::Collaborators collaborators{*extension_, *notices_, *environment_, activity};
    // The burst's targets are needed twice: passed here still intact, and moved only into the
    // heartbeat's own burst below. Moving them here would leave that burst empty.
    OutsideTunnelProbe outside = OutsideTunnelProbe::forThisSystem(
        std::move(targets.pings), targets.burst,
        OutsideTunnelProbe::plainConnections(actor), ICMPEchoProbe::PingSystem::live());
    heartbeat_ = std::make_unique<DataPlaneHeartbeat>(collaborators, ProbeBurst{prober, std::move(targets.burst)},
                                                      std::move(outside), std::move(actor));
}

// The heartbeat goes before the adapters it was given by reference. Its place as the last member
// gives the same order; the reset keeps it so if the members are ever rearranged.
LiveDataPlaneHeartbeat::~LiveDataPlaneHeartbeat() { heartbeat_.reset(); }

// Only backoff, with its date, and an unreachable network are singled out; every other health
// state gives the default reading.
DashboardHealthReading HeartbeatDashboardHealth::healthState() {
    const HealthState& state = heartbeat_.healthState();
    if (state.is(HealthState::Case::backoff)) return {DashboardHealthReading::Kind::backoff, state.date()};
    if (state.is(HealthState::Case::networkUnreachable)) return {DashboardHealthReading::Kind::networkUnreachable, std::nullopt};
    return {};
}

} // namespace muvelo
