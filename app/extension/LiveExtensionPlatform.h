#pragma once

// The extension manager's platform on this system: MuveloCore's host through platform/provider's
// client (its control socket), the system-extension requests that start and stop that host, the
// network path monitor and the Qt application's activation. The launch makes the app's one and hands it
// to the extension manager and the parts that reach MuveloCore's host.

#include "app/extension/ExtensionPlatform.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ProgramVersionOnDisk;

class LiveExtensionPlatform final : public ExtensionPlatform {
public:
    LiveExtensionPlatform();
    ~LiveExtensionPlatform() override;

    // How an activation brings up MuveloCore (this copy's executable and its version).
    void configureHost(platform::provider::SystemExtensionConfiguration configuration);
    // Ends MuveloCore where this app brought it up as the user's own process; `completion` (main
    // actor) hears whether it ended.
    void endAppStartedHost(std::function<void(bool)> completion);
    // Ends such a MuveloCore when it answers nothing (frozen); `completion` (main actor) hears whether it ended.
    void endUnresponsiveHost(std::function<void(bool)> completion);
    // Where MuveloCore's local proxy listens, as its host answers (main actor).
    struct LocalProxyAnswer {
        // "127.0.0.1:24180" and "[::1]:24180" as it reports them; none when it captures transparently
        // or did not answer.
        std::vector<std::string> addresses;
        // Why it did not answer though its host took the ask (a frozen MuveloCore); none when it answered
        // or nothing could be reached (nothing listens then).
        std::optional<std::string> unanswered;
    };
    void fetchLocalProxy(std::function<void(LocalProxyAnswer)> completion);
    // The addresses alone: none when it does not answer or captures transparently.
    void fetchLocalProxyAddresses(std::function<void(std::vector<std::string>)> completion);

    // Heard on the main actor once an activation of the system host completed (MuveloHostSetup
    // installed it): the launch makes this process the copy of Muvelo the host takes requests from.
    void setSystemHostInstalledHandler(std::function<void()> handler);
    void chooseSystemHost() override;
    // The launch has chosen the host: a later choice of the system host leaves this user's behind.
    void noteLaunched() { launched_ = true; }
    // Ends the MuveloCore this app started as the user's own before it chose the system host;
    // `completion` (main actor) hears whether it ended (true also when none was left).
    void endUserHostLeftBehind(std::function<void(bool)> completion);

    void loadAllConfigurations(std::function<void(Configurations, std::optional<ProviderError>)> completion) override;
    std::shared_ptr<TunnelConfiguration> makeConfiguration() override;
    void submitRequest(std::shared_ptr<platform::provider::SystemExtensionRequest> request) override;
    PlatformObservation monitorNetworkPath(std::function<void(bool)> handler) override;
    PlatformObservation observeApplicationActive(std::function<void()> handler) override;
    std::optional<ProviderError> addWorkspaceObserver(
        std::shared_ptr<platform::provider::SystemExtensionsWorkspaceObserver> observer) override;
    std::optional<std::string> appVersionLabel() override;
    std::optional<std::string> appVersionLabelOnDisk() override;
    void activateApplication() override;
    void openNetworkSettings() override;
    void openExtensionApprovalSettings() override;
    PlatformObservation observeHostConnectionLost(std::function<void()> handler) override;
    PlatformObservation observeHostBroughtBack(std::function<void()> handler) override;
    void watchHostConnection() override;
    bool hostIsRoots() override;
    // Asks the MuveloCore this app started as its own process to go on running after the app ends
    // (the user's "Keep Proxy Running"); false when the app started none.
    bool keepAppStartedHost();

private:
    class SystemHostDelegate;

    bool systemHost_ = false;
    bool launched_ = false;
    // The user's host this app drove before it chose the system host; empty when none.
    std::string userHostSocket_;
    std::function<void()> systemHostInstalled_;
    // The forwarding delegates of activations under way (the request holds its delegate weakly).
    std::vector<std::shared_ptr<platform::provider::SystemExtensionRequestDelegate>> forwarding_;
    // The installed program, followed from the first ask on.
    std::unique_ptr<ProgramVersionOnDisk> programOnDisk_;
};

} // namespace muvelo
