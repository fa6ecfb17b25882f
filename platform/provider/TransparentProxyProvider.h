#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/provider/NetworkRules.h"
#include "platform/provider/PlistValue.h"
#include "platform/provider/ProviderError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo::platform::provider {

// The tunnel's status as the app sees it.
enum class VPNStatus : int { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };

// Why a provider is stopped (the values the host sends; the others exist for the system's texts).
namespace stopReason {
inline constexpr int none = 0;
inline constexpr int userInitiated = 1;
inline constexpr int providerFailed = 2;
inline constexpr int configurationDisabled = 9;
inline constexpr int configurationRemoved = 10;
inline constexpr int appUpdate = 16;
} // namespace stopReason

// The saved configuration's protocol as the provider reads it.
struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    // "startupConfig" holds the app's startup configuration as data.
    PlistDictionary providerConfiguration;

    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

// Where the tunnel's network settings go: nftables for the transparent source, a record elsewhere.
class NetworkSettingsSink {
public:
    virtual ~NetworkSettingsSink() = default;
    // Applies (or, with none, removes) the settings; calls `done` once, from any thread.
    virtual void apply(const std::optional<TransparentProxyNetworkSettings>& settings, ErrorCompletion done) = 0;
};

// The transparent app-proxy provider that the system derives from. The host calls the entries:
// start, stop and messages on the shared executor, flow entries synchronously on the flow source's
// threads (several at once), sleep and wake on power events.
class TransparentProxyProviderBase {
public:
    using StartCompletion = ErrorCompletion;
    using MessageCompletion = std::function<void(std::optional<Bytes>)>;

    virtual ~TransparentProxyProviderBase();
    TransparentProxyProviderBase(const TransparentProxyProviderBase&) = delete;
    TransparentProxyProviderBase& operator=(const TransparentProxyProviderBase&) = delete;

    // Returns at once; `completion` must be called exactly once. `options` is none for a start the
    // app did not ask for.
    virtual void startProxy(std::optional<PlistDictionary> options, StartCompletion completion) = 0;
    virtual void stopProxy(int reason, std::function<void()> completion) = 0;
    // `completion` may be empty (no reply wanted). Several messages may be in flight at once.
    virtual void handleAppMessage(Bytes message, MessageCompletion completion);
    virtual void sleep(std::function<void()> completion);
    virtual void wake();
    // True: the provider owns the flow. False: it goes on as if no provider existed. Must not wait.
    virtual bool handleNewFlow(const std::shared_ptr<AppProxyTCPFlow>& flow);
    virtual bool handleNewUDPFlow(const std::shared_ptr<AppProxyUDPFlow>& flow, const HostEndpoint& initialRemoteEndpoint);

    // Replaces the network rules (none removes them). Refused unless the tunnel is connecting or
    // connected, so a start that already failed cannot capture traffic. The completion runs on the
    // shared executor, possibly more than once.
    void setTunnelNetworkSettings(std::optional<TransparentProxyNetworkSettings> settings, ErrorCompletion completion);
    TunnelProviderProtocol protocolConfiguration() const;

    // For the host and the test driver: what the provider runs in.
    struct Context {
        TunnelProviderProtocol protocolConfiguration;
        // The tunnel's status now; empty = connected (a provider driven without a host).
        std::function<VPNStatus()> status;
        // Empty: settings are accepted and go nowhere.
        std::shared_ptr<NetworkSettingsSink> networkSettings;
        // The flows come from the local SOCKS5/HTTP proxy, not from a transparent capture.
        bool localProxy = false;
    };
    void attach(Context context);
    bool servesLocalProxy() const;

protected:
    TransparentProxyProviderBase();

private:
    mutable std::mutex mutex_;
    Context context_;
};

} // namespace muvelo::platform::provider
