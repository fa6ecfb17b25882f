#pragma once

// The hold watch: tells the user once, with a time-sensitive notice, that the kill switch holds an app
// while the proxy is not running (apps held at this app's own start, a held app just opened, or held
// apps whose running proxy went away without being stopped), after the extension has settled; takes
// the notice back once the proxy runs or nothing is held any more. One instance for the app's run.
// Main actor only.

#include "app/extension/ExtensionState.h"
#include "app/killswitch/HeldAppMatching.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/RoutingConfiguration.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

// What the hold notice says.
struct KillSwitchHoldNotice {
    struct App {
        std::string name;
        friend bool operator==(const App&, const App&) = default;
    };
    struct Apps {
        std::string first; // the first name in sorted order
        int total = 2;     // at least 2
        friend bool operator==(const Apps&, const Apps&) = default;
    };
    std::variant<App, Apps> subject;
    // The extension needs an upgrade before the proxy can start.
    bool startNeedsUpdate = false;
    // Told because the running proxy went away under its apps, not for a start or a launch.
    bool proxyDropped = false;

    // The activity entry's text.
    std::string message() const;
    // The notice's body in the source language (the notifier builds the shown one in the interface language).
    std::string alertBody() const;
    friend bool operator==(const KillSwitchHoldNotice&, const KillSwitchHoldNotice&) = default;
};

class KillSwitchHoldWatch {
public:
    using Seconds = platform::runtime::Seconds;

    struct Timing {
        Seconds settle{3};
        Seconds poll{2};
        Seconds patience{90};
        // How often the running programs are compared for new ones: the desktop announces no launches.
        Seconds launchPoll{2};
    };

    // The world the watch reads and acts on; every call comes on the main actor.
    class Dependencies {
    public:
        virtual ~Dependencies() = default;
        // None while the extension manager has not read the state yet.
        virtual std::optional<ExtensionState> extensionState() = 0;
        virtual bool needsUpgrade() = 0;
        virtual bool isSettling() = 0;
        // The routing copy the filter carries; none unless the filter is enabled.
        virtual std::optional<RoutingConfiguration> heldRouting() = 0;
        // Top-level Kill Switch rules in that copy; 0 unless the filter is enabled.
        virtual int heldApps() = 0;
        virtual std::vector<KillSwitchWatchedApp> runningApps() = 0;
        // Records the activity entry, then shows the notice.
        virtual void post(const KillSwitchHoldNotice& notice) = 0;
        virtual void withdraw() = 0;
    };

    KillSwitchHoldWatch(Timing timing, Dependencies& dependencies, MainActor actor = MainActor::current(),
                        KillSwitchHeldApps::ResolvePath resolvePath = &KillSwitchHeldApps::resolvedPath);
    ~KillSwitchHoldWatch();
    KillSwitchHoldWatch(const KillSwitchHoldWatch&) = delete;
    KillSwitchHoldWatch& operator=(const KillSwitchHoldWatch&) = delete;

    // Once, at launch after the coordinator has started: watches for launches and looks for this app's own start.
    void start();
    bool isStarted() const noexcept { return started_; }
    // The extension manager's state changed (consecutive repeats are ignored): a running proxy ends the
    // hold; one that leaves running other than by stopping (MuveloCore or its provider died) starts a look.
    void extensionStateChanged(const ExtensionState& state);
    void appLaunched(const KillSwitchWatchedApp& app);
    // Starts a look for a launched app, or for this app's own start; false when none was started.
    bool beginLook(std::optional<KillSwitchWatchedApp> app);
    // Starts a look for the apps a dropped proxy left held; false when none was started.
    bool beginDropLook();
    // The proxy runs: cancels the look, clears the notice.
    void endHold();
    // Nothing is held any more (the coordinator's word): clears the notice, leaves a running look alone.
    void takeNoticeBack();

    // The decision; `proxyDropped` names the held running apps for a dropped proxy, as for this app's start.
    std::optional<KillSwitchHoldNotice> makeNotice(const std::optional<ExtensionState>& state, bool needsUpgrade,
                                                   const std::optional<RoutingConfiguration>& routing, int heldApps,
                                                   const std::optional<KillSwitchWatchedApp>& launched,
                                                   bool proxyDropped = false);

    bool hasNotified() const noexcept { return hasNotified_; }
    bool isLooking() const noexcept { return look_.has_value(); }
    // Reads of the extension state by looks so far (for tests of the wait).
    int stateChecks() const noexcept { return stateChecks_; }

private:
    bool startLook(std::optional<KillSwitchWatchedApp> app, bool proxyDropped);
    asio::awaitable<void> runLook(std::optional<KillSwitchWatchedApp> app, std::string cause, bool proxyDropped);
    asio::awaitable<void> watchLaunches();
    void launchTick();

    Timing timing_;
    Dependencies& dependencies_;
    MainActor actor_;
    KillSwitchHeldApps::ResolvePath resolvePath_;
    bool started_ = false;
    bool hasNotified_ = false;
    int stateChecks_ = 0;
    std::optional<platform::runtime::Task<void>> look_;
    std::optional<platform::runtime::Task<void>> launches_;
    std::optional<ExtensionState> lastState_;
    // The programs seen at the last launch poll; none when there is no baseline to compare with.
    std::optional<std::vector<KillSwitchWatchedApp>> seen_;
    // What the look and the launch poll see of the watch: empty once it is gone.
    std::shared_ptr<KillSwitchHoldWatch*> self_;
};

} // namespace muvelo
