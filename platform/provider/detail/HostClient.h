#pragma once

#include "platform/provider/HostPaths.h"

// For .cpp files only: the app's one connection to the extension host.
#include "platform/foundation/UUID.h"
#include "platform/provider/ProviderError.h"
#include "platform/provider/SystemExtension.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace muvelo::platform::provider::detail {

// Connects on first use and again after a loss; subscribes to status events on every connection.
// Replies run on the client's reader thread (callers move them to the main queue), or on the main
// thread when the main queue can watch descriptors: the connection is then read there, where the
// replies are awaited, and no reader thread wakes first.
class HostClient {
public:
    using Reply = std::function<void(std::optional<ProviderError> error, const nlohmann::json& reply)>;

    static HostClient& shared();
    // The socket the next request goes to (tests, system mode): a connection open to another one is
    // left then, its waiters told of the loss.
    static void setSocketPath(std::string path);

    // Whether a request finding no host brings up again one that an activation started: a read for
    // what is shown (where MuveloCore listens) must not start it.
    enum class WhenGone { bringBack, leaveGone };
    // Sends the request (an "id" is added); `onReply` runs once: with the host's error, with
    // connectionFailed when the host cannot be reached or goes away, or with the reply.
    void request(nlohmann::json request, Reply onReply, WhenGone whenGone = WhenGone::bringBack);
    // The same, but when the host cannot be reached returns false at once without calling `onReply`.
    bool trySend(nlohmann::json request, Reply onReply);
    // trySend of {"op":"tunnel.message"} for `configuration` with `message` as its data, its frame
    // built in one buffer.
    bool trySendProviderMessage(const UUID& configuration, const Bytes& message, Reply onReply);
    // The same, waiting at most `timeout`; throws ProviderError.
    nlohmann::json requestSync(nlohmann::json request, std::chrono::duration<double> timeout);

    // The last status the host announced for a configuration, if any.
    std::optional<VPNStatus> knownStatus(const UUID& configuration);
    // connectionFailed / pluginFailed noted when the host went away while a tunnel ran.
    std::optional<ProviderError> localDisconnectError(const UUID& configuration);

    // Where status and configuration events go (set once by the managers).
    void setStatusHandler(std::function<void(const UUID&, VPNStatus)> handler);
    void setConfigurationHandler(std::function<void(const std::string& kind)> handler);
    // Where the host's records.changed events go: the change word and what they name of the extension.
    void setRecordsHandler(std::function<void(const std::string& change, const ExtensionInfo& info)> handler);
    // Called once for each connection that ends (the host hung up, died, or the client left it), on the
    // thread that saw the end, before the tunnels it carried are told as disconnected.
    void setConnectionLostHandler(std::function<void()> handler);
    // Opens a connection to a host that answers now, without bringing one up: a host that dies is then
    // heard at once. False when none answers.
    bool connectIfAnswering();

    ~HostClient();

private:
    HostClient();
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Where system-extension requests look for the host (defined with them), and whether it is the system
// host, which root runs: the app neither starts, replaces nor stops that one.
void setSystemExtensionSocket(std::string path, HostMode mode);
// The mode of the host that answers a hello at `socket` for this user; none when nothing does (or it
// refuses this user). Waits up to 2 s.
std::optional<HostMode> hostModeAt(const std::string& socket);
// Brings up again a host that an activation started and that is gone without a deactivation (killed,
// crashed); true when it did so and the host answers. Blocks up to the start's time limit. A host that
// refused to start leaves its own words (what is wrong, what to set) in `refusal`, when given.
bool relaunchActivatedHost(std::string* refusal = nullptr);
// The host announced its orderly end: it is not brought back.
void noteActivatedHostEnded();

// The host client with the managers' notifications installed (done once; defined with the tunnel manager).
HostClient& managerClient();

} // namespace muvelo::platform::provider::detail
