#pragma once

// A subscription's secrets: its link and the per-node credentials its nodes need. Kept in the
// subscription's record as JSON, which the store's file holds sealed; earlier builds kept them in a
// secret-store item.
// Least version: what the launch's secrets move needs of the subscription's secret store; the
// subscription service completes it.

#include "app/entities/KeychainService.h"
#include "app/store/StoreSecretsMove.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelObject.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

struct SubscriptionSecrets {
    std::string url;
    std::map<std::string, std::string> nodes;

    // {"url": ..., "nodes": {...}}.
    Bytes encoded() const;
    // None for anything else (another shape, not JSON).
    static std::optional<SubscriptionSecrets> decoded(const Bytes& json);

    // The item of the subscription `id`, or none; KeychainError when it is refused or does not decode.
    static std::optional<SubscriptionSecrets> readFromKeychain(const UUID& id, KeychainService& keychain);
    static void deleteFromKeychain(const UUID& id, KeychainService& keychain);
    // Writes the secrets into the record and clears its keychain mark.
    static void storeInRecord(const SubscriptionSecrets& secrets, platform::store::ModelObject& subscription);

    friend bool operator==(const SubscriptionSecrets&, const SubscriptionSecrets&) = default;
};

// The keychain operations of the secrets move, over the app's keychain service (which outlives them).
std::unique_ptr<StoreSecretsMove::KeychainAccess> secretsMoveKeychainAccess(KeychainService& keychain);

} // namespace muvelo
