#pragma once

// Sending the active configuration's whole routing to the running extension: the snapshot read from
// the store, the programs of proxies served on this computer, one configuration sync and, once that
// succeeded, one settings sync. Nothing is sent while the extension cannot take it; its next start
// carries the stored routing.

#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "platform/runtime/Awaitable.h"
#include "platform/store/ModelContext.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/ProxySettings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ExtensionPushClient;
class KeychainService;

class ActiveConfigurationPush {
public:
    // What the push reads besides the store: the programs of proxies served on this computer, the
    // proxies' own passwords, the subscriptions' secrets and the settings sent after the routing.
    class Sources {
    public:
        virtual ~Sources() = default;
        virtual asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) = 0;
        virtual std::optional<std::string> readPassword(const ProxyServerProfile& proxy) = 0;
        // The subscription's secrets as the secret store keeps them.
        virtual std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID& subscription) = 0;
        virtual ProxySettings proxySettings() = 0;
    };

    // The app's sources: the detection on the concurrent executor `background`, the proxies' own
    // passwords, the secret store over `keychain` (which outlives them), the settings of the user defaults.
    class LiveSources final : public Sources {
    public:
        LiveSources(asio::any_io_executor background, KeychainService& keychain)
            : background_(std::move(background)), keychain_(keychain) {}
        asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) override;
        std::optional<std::string> readPassword(const ProxyServerProfile& proxy) override;
        std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID& subscription) override;
        ProxySettings proxySettings() override;

    private:
        asio::any_io_executor background_;
        KeychainService& keychain_;
    };

    // Both are kept by reference and outlive the push.
    ActiveConfigurationPush(ExtensionPushClient& client, Sources& sources) : client_(&client), sources_(&sources) {}

    // The number of rules of the active configuration sent (all of them, before the message keeps only
    // those that take effect), or none when nothing was sent. Fails with the store's or a send's error;
    // a failed configuration sync sends no settings.
    asio::awaitable<std::optional<std::int64_t>> push(platform::store::ModelContext& context) const;

    ExtensionPushClient& client() const noexcept { return *client_; }

private:
    ExtensionPushClient* client_;
    Sources* sources_;
};

} // namespace muvelo
