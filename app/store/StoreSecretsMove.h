#pragma once

// Proxy passwords and subscription secrets that earlier builds kept in the keychain move into their
// records in the store. A record leaves its mark ("kept in the keychain") once its secret is copied, or
// once the keychain says it has none; a secret the keychain refuses stays where it is, with its mark,
// and is tried again next time. Keychain items are deleted only after the store has saved.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

struct StoreSecretsMove {
    // The four keychain operations the move uses. A read throws when the keychain refuses (or, for a
    // subscription, when its item cannot be decoded); deletions may throw, and that is ignored.
    // The app's is secretsMoveKeychainAccess's, over the keychain service.
    class KeychainAccess {
    public:
        virtual ~KeychainAccess() = default;
        virtual std::optional<std::string> readProxyPassword(const UUID& proxy) = 0;
        virtual void deleteProxyPassword(const UUID& proxy) = 0;
        // The secrets as the subscription's secret store codes them into `secretsData` (JSON).
        virtual std::optional<Bytes> readSubscriptionSecrets(const UUID& subscription) = 0;
        virtual void deleteSubscriptionSecrets(const UUID& subscription) = 0;
    };

    struct Counts {
        // Records whose mark was cleared.
        std::int64_t moved = 0;
        // Records whose keychain read was refused.
        std::int64_t refused = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // Throws the store's error when a fetch or the save fails; then nothing is deleted from the keychain
    // and the changes stay pending in the context.
    static Counts move(platform::store::ModelContext& context, KeychainAccess& keychain);
    // The move with its outcome logged on "data"; never throws. Secrets are never logged.
    static void run(platform::store::ModelContext& context, KeychainAccess& keychain);
};

} // namespace muvelo
