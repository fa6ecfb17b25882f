#pragma once

// The nodes a subscription contributes to policy groups and to the routing: each with its name and the
// outbound identifier rules and groups point to. Least version: a subscription's cached content is
// read into nodes once the subscription parser exists; until then every pool is empty.

#include "app/subscriptions/SubscriptionSecrets.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelObject.h"
#include "shared/model/ProxyProfileDTO.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct SubscriptionPool {
    struct Node {
        std::string name;
        UUID id;
        friend bool operator==(const Node&, const Node&) = default;
    };
    std::vector<Node> nodes;

    // A subscription's secrets by its identifier, from the secret store; may throw.
    using SecretsReader = std::function<std::optional<SubscriptionSecrets>(const UUID& subscription)>;

    // The pool of a stored subscription.
    static SubscriptionPool read(const platform::store::ModelObject& subscription);
    // The transfer records of its nodes, with their credentials read through `secrets`.
    static std::vector<ProxyProfileDTO> nodeProfiles(const SecretsReader& secrets,
                                                     const platform::store::ModelObject& subscription);

    friend bool operator==(const SubscriptionPool&, const SubscriptionPool&) = default;
};

// Pools by subscription identifier.
using SubscriptionPools = std::map<UUID, SubscriptionPool>;

// A stored subscription's secrets: those its record holds, else (when it says they are in the secret
// store) what `reader` gives, else none. Throws when the record's secrets do not decode (KeychainError
// decodingFailed) and passes on the reader's error.
std::optional<SubscriptionSecrets> subscriptionSecrets(const platform::store::ModelObject& subscription,
                                                       const SubscriptionPool::SecretsReader& reader);

} // namespace muvelo
