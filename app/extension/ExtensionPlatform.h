#pragma once

// What the extension manager asks of the platform: the saved transparent-proxy configurations with
// their tunnel sessions, the system-extension requests, the network path, the application's
// activation and versions. The live set (LiveExtensionPlatform) talks to MuveloCore's host through
// platform/provider's client; tests give a host of their own in virtual time.
//
// Every completion and handler runs on the main actor, except sendProviderMessage's, which may run on
// any thread.

#include "platform/foundation/Bytes.h"
#include "platform/provider/PlistValue.h"
#include "platform/provider/ProviderError.h"
#include "platform/provider/SystemExtension.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

using platform::provider::ProviderError;
using platform::provider::VPNStatus;

using PlatformCompletion = std::function<void(std::optional<ProviderError>)>;
// Dropping it ends the observation.
using PlatformObservation = std::shared_ptr<void>;

// The tunnel session of one saved configuration (NETunnelProviderSession).
class TunnelSession {
public:
    virtual ~TunnelSession() = default;

    virtual VPNStatus status() const = 0;
    // The options exist only in memory and are wiped once handed over. The completion hears the
    // host's refusal (not saved, disabled, host unreachable) or none when the start was accepted.
    virtual void startTunnel(std::optional<platform::provider::PlistDictionary> options, PlatformCompletion completion) = 0;
    // The completion hears the host's refusal, or none when the stop was taken.
    virtual void stopTunnel(PlatformCompletion completion) = 0;
    // One request, one reply: the reply's bytes, none when the provider gives none, or the error of a
    // send that could not be made. May complete on any thread.
    virtual void sendProviderMessage(Bytes message,
                                     std::function<void(std::optional<Bytes>, std::exception_ptr)> completion) = 0;
    virtual void fetchLastDisconnectError(std::function<void(std::optional<ProviderError>)> completion) = 0;
};

// One saved transparent-proxy configuration (NETransparentProxyManager). Its fields are plain values
// edited on the main actor; saveToPreferences hands them to the host.
class TunnelConfiguration {
public:
    virtual ~TunnelConfiguration() = default;

    std::optional<platform::provider::TunnelProviderProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<platform::provider::PlistValue::Array> onDemandRules;

    virtual void loadFromPreferences(PlatformCompletion completion) = 0;
    virtual void saveToPreferences(PlatformCompletion completion) = 0;
    virtual void removeFromPreferences(PlatformCompletion completion) = 0;
    virtual TunnelSession& connection() = 0;
    // `changed` runs on the main actor after each status change of this configuration's session.
    virtual PlatformObservation observeStatus(std::function<void()> changed) = 0;
};

class ExtensionPlatform {
public:
    using Configurations = std::vector<std::shared_ptr<TunnelConfiguration>>;

    virtual ~ExtensionPlatform() = default;

    virtual void loadAllConfigurations(std::function<void(Configurations, std::optional<ProviderError>)> completion) = 0;
    // A new configuration, not yet saved.
    virtual std::shared_ptr<TunnelConfiguration> makeConfiguration() = 0;

    // Activation, deactivation and properties requests; the request's delegate hears the answers on
    // the main actor.
    virtual void submitRequest(std::shared_ptr<platform::provider::SystemExtensionRequest> request) = 0;
    // From now on the requests are the system host's (root's service, which an activation installs and
    // a deactivation removes), not a MuveloCore of this user's. A platform with one kind of host only
    // stays as it is.
    virtual void chooseSystemHost() {}

    // `handler` hears whether the network path is satisfied, first for the current path, then at each
    // change, on the main actor.
    virtual PlatformObservation monitorNetworkPath(std::function<void(bool satisfied)> handler) = 0;
    // `handler` runs on the main actor each time the application becomes active.
    virtual PlatformObservation observeApplicationActive(std::function<void()> handler) = 0;
    // Registers `observer`, held weakly, for the system's announcements of extension changes (on any
    // thread); the refusal when the system will not take it.
    virtual std::optional<ProviderError> addWorkspaceObserver(
        std::shared_ptr<platform::provider::SystemExtensionsWorkspaceObserver> observer) = 0;

    // The running app's version label; none when the build has none.
    virtual std::optional<std::string> appVersionLabel() = 0;
    // The label of the app as installed on disk now; none when it cannot be read.
    virtual std::optional<std::string> appVersionLabelOnDisk() = 0;

    virtual void activateApplication() = 0;
    // Where the user removes the tunnel configuration (network) or lets the extension run (approval).
    virtual void openNetworkSettings() = 0;
    virtual void openExtensionApprovalSettings() = 0;

    // ---- The app's connection to MuveloCore's host ----
    // `handler` runs on the main actor each time the app's connection to the host ends (it hung up,
    // died, or was left), before the tunnels it carried are told as disconnected. A platform whose
    // connection is never lost tells nothing.
    virtual PlatformObservation observeHostConnectionLost(std::function<void()> handler) {
        (void)handler;
        return nullptr;
    }
    // `handler` runs on the main actor each time a host that was gone was brought up again for a request.
    virtual PlatformObservation observeHostBroughtBack(std::function<void()> handler) {
        (void)handler;
        return nullptr;
    }
    // Opens the connection to a host that answers now, without bringing one up, so that its end is
    // heard when it comes.
    virtual void watchHostConnection() {}
    // The host is root's (the system host): the app can neither bring it up nor stop it, and while it
    // is gone the app waits for it to come back.
    virtual bool hostIsRoots() { return false; }
};

} // namespace muvelo
