#pragma once

// The app's quit. With the proxy running the user is asked whether to keep it: kept, MuveloCore is
// asked to go on after the app, which ends at once, and MuveloCore routes on; stopped, the tunnel is
// stopped and the app waits until the stop has settled (its activity entry is written by then), ends
// MuveloCore where the app started it as the user's own process, and only then quits. With the proxy
// not running there is nothing to keep: MuveloCore, where the app started it, is ended before the app
// quits. A MuveloCore the app started that nobody asked to keep ends with the app however it ends.
// Main actor only.

#include <asio/awaitable.hpp>

#include <memory>

namespace muvelo {

class ExtensionManager;
class LiveExtensionPlatform;

// What the quit reaches outside itself.
class QuitServices {
public:
    virtual ~QuitServices() = default;
    virtual bool proxyRunning() = 0;
    // Shows the confirmation and returns the index of the button pressed ("Keep Proxy Running",
    // "Stop Proxy & Quit", "Cancel"), -1 for none.
    virtual int askWhetherToKeepTheProxy() = 0;
    // Stops the tunnel, not forced; returns once the stop has settled or its time is up, whatever the
    // outcome.
    virtual asio::awaitable<void> stopProxy() = 0;
    // Ends MuveloCore where the app started it as the user's own process; leaves any other running.
    virtual asio::awaitable<void> endAppStartedCore() = 0;
    // The MuveloCore the app started goes on running after the app ends (the user kept the proxy).
    virtual void keepCore() = 0;
    // The orderly quit: closes the windows and asks the application to end.
    virtual void quit() = 0;
};

// Quit, asking first while the proxy runs.
void confirmQuit(std::shared_ptr<QuitServices> services);
// Ends MuveloCore where the app started it, then quits.
asio::awaitable<void> endCoreAndQuit(std::shared_ptr<QuitServices> services);
// Stops the proxy (and MuveloCore where the app started it), then quits.
asio::awaitable<void> stopProxyAndQuit(std::shared_ptr<QuitServices> services);

// Over `manager` and its `platform` (which outlive them), the quit confirmation's alert, MuveloCore's
// host and quitNow.
std::shared_ptr<QuitServices> liveQuitServices(ExtensionManager& manager, LiveExtensionPlatform& platform);

} // namespace muvelo
