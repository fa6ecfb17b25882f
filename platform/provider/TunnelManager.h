#pragma once

#include "platform/foundation/UUID.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/PlistValue.h"
#include "platform/provider/ProviderError.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::provider {

// Which host the app's managers and system-extension requests talk to (user mode unless told); call
// before the first request.
void connectToHost(HostMode mode);
// Connects to the system host at `systemSocket` when one answers there and serves this user (its
// transparent capture is what holds kill-switch apps), else to the user host. Asks once, up to 2 s:
// call before the first request.
HostMode connectToServingHost(const std::string& systemSocket);

// Where the host's local proxy listens (SOCKS5 and HTTP on each endpoint), as the host reports it: its
// real port, which is not the default one where another user's host holds that. None under transparent
// capture. The completion runs on the main queue, with connectionFailed when no host can be reached (a
// host that is gone is not brought up for it), or ETIMEDOUT (POSIX) when one takes the connection but
// does not answer within `timeLimit` (a frozen one).
void fetchLocalProxyEndpoints(std::function<void(std::vector<HostEndpoint>, std::optional<ProviderError>)> completion,
                              std::chrono::duration<double> timeLimit = std::chrono::seconds(3));

// Posted through runtime::NotificationCenter::defaultCenter(); the object is the
// `const TunnelProviderSession*` whose status changed.
inline constexpr const char* vpnStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";
// Posted when the saved tunnel configurations changed (no object).
inline constexpr const char* vpnConfigurationChangeNotification = "NEVPNConfigurationChangeNotification";
// Posted when the app's connection to the host ends (no object): the host hung up, died, or the app
// left it. Posted before the tunnels it carried are told as disconnected.
inline constexpr const char* hostConnectionLostNotification = "MuveloHostConnectionLostNotification";
// Posted when a host an activation started, found gone, was brought up again for a request (no object).
inline constexpr const char* hostBroughtBackNotification = "MuveloHostBroughtBackNotification";
// Opens the app's connection to a host that answers now, without bringing one up, so that its end is
// heard when it comes; false when none answers.
bool watchHostConnection();

// Unless said otherwise, completions of the app-side managers run on the main queue
// (runtime::MainQueue) and their errors are in NEVPNErrorDomain: connectionFailed when the host
// cannot be reached, configurationReadWriteFailed when it could not save.
class TunnelProviderSession {
public:
    using Seconds = std::chrono::duration<double>;

    // The tunnel's status as last announced; invalid for a configuration that is not saved.
    VPNStatus status() const;
    // Asks the host to start the tunnel with these options (they are kept in memory only). Blocks
    // briefly for the host's answer; throws ProviderError: configurationInvalid (not saved),
    // configurationDisabled, connectionFailed.
    void startTunnel(std::optional<PlistDictionary> options = std::nullopt);
    void stopTunnel();
    // The same, with the host's answer: none when it took the stop, else why not (connectionFailed
    // when it cannot be reached).
    void stopTunnel(std::function<void(std::optional<ProviderError>)> completion);
    // Where a reply is handed over: the main queue, or the client's reader thread for a caller that
    // takes it from any thread (one hop fewer).
    enum class ReplyDelivery { mainQueue, anyThread };
    // One request, one reply (none when the provider gives none, is not running, or the time limit
    // passes first). Throws connectionFailed when it cannot be sent.
    void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> responseHandler,
                             Seconds timeLimit = Seconds(std::numeric_limits<double>::infinity()),
                             ReplyDelivery delivery = ReplyDelivery::mainQueue);
    void fetchLastDisconnectError(std::function<void(std::optional<ProviderError>)> completion);

    const UUID& configurationIdentifier() const noexcept { return identifier_; }

private:
    friend class TransparentProxyManager;
    explicit TunnelProviderSession(UUID identifier, bool saved);
    UUID identifier_;
    bool saved_;
};

// One saved transparent-proxy configuration. Its members are plain values the app edits on the main
// thread; saveToPreferences sends them to the host.
class TransparentProxyManager : public std::enable_shared_from_this<TransparentProxyManager> {
public:
    using ManagersCompletion =
        std::function<void(std::vector<std::shared_ptr<TransparentProxyManager>>, std::optional<ProviderError>)>;
    using Completion = std::function<void(std::optional<ProviderError>)>;

    // A new configuration, not yet saved.
    static std::shared_ptr<TransparentProxyManager> create();
    ~TransparentProxyManager();
    static void loadAllFromPreferences(ManagersCompletion completion);

    void loadFromPreferences(Completion completion);
    // configurationInvalid without a protocol configuration.
    void saveToPreferences(Completion completion);
    void removeFromPreferences(Completion completion);

    std::optional<TunnelProviderProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<PlistValue::Array> onDemandRules;

    TunnelProviderSession& connection() noexcept { return *session_; }
    const UUID& identifier() const noexcept { return identifier_; }

private:
    explicit TransparentProxyManager(UUID identifier, bool saved);
    UUID identifier_;
    std::unique_ptr<TunnelProviderSession> session_;
};

} // namespace muvelo::platform::provider
