#pragma once

// Sending the active configuration's whole routing to the running extension: the snapshot read from
// the store, the programs of proxies served on this computer, one configuration sync and, once that
// succeeded, one settings sync. Nothing is sent while the extension cannot take it; its next start
// carries the stored routing.

#include "app/configuration/ProxyServerProfile.h"
#include "app/subscriptions/SubscriptionPool.h"
#include "platform/runtime/Awaitable.h"
#include "platform/store/ModelContext.h"
#include "shared/ipc/RoutingConfiguration.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ActiveConfigurationPush {
    struct Dependencies {
        std::function<bool()> extensionAcceptsPushes;
        std::function<asio::awaitable<std::vector<std::string>>(std::vector<ProxyProfileDTO>)> detectProxyServerPaths;
        std::function<asio::awaitable<void>(RoutingConfiguration)> sendConfiguration;
        std::function<asio::awaitable<void>()> sendSettings;
        ProxyServerProfile::PasswordReader readPassword;
        // The subscriptions' secrets as the secret store keeps them.
        SubscriptionPool::SecretsReader subscriptionSecrets;

        // The app's: the shared extension client, the background detection, the settings of the user
        // defaults, the proxies' own passwords and the secret store.
        static Dependencies live();
    };

    Dependencies dependencies;

    // The number of rules of the active configuration sent (all of them, before the message keeps only
    // those that take effect), or none when nothing was sent. Fails with the store's or a send's error;
    // a failed configuration sync sends no settings.
    asio::awaitable<std::optional<std::int64_t>> push(platform::store::ModelContext& context) const;
};

// The app's push entry: the live push, its failure logged (never thrown).
asio::awaitable<void> pushActiveConfiguration(platform::store::ModelContext& context);

} // namespace muvelo
