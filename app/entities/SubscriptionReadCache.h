#pragma once

// One decoded copy per subscription of its content, its pool and its secrets, valid while the stored
// bytes (and, for the pool, the settings) stay the same: a repeated read costs a byte comparison, not
// a decode and a pool build. Process-wide; the lock is held for lookups and stores only, never while
// decoding or building. Entries live until the process ends.

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionSecrets.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "shared/runtime/LogThrottle.h"

#include <cstdint>
#include <optional>

namespace muvelo {

class SubscriptionReadCache {
public:
    SubscriptionReadCache() = delete;

    // None for absent or empty data (which drops the entry) and for data that does not decode (which
    // leaves the entry alone).
    static std::optional<SubscriptionContent> content(const UUID& subscription, const Bytes* contentData);
    static SubscriptionPool pool(const UUID& subscription, const Bytes* contentData, const SubscriptionSettings& settings);
    // Throws KeychainError decodingFailed when the bytes are not secrets.
    static SubscriptionSecrets decodedSecrets(const UUID& subscription, const Bytes& secretsData);

    // How often each kind of work was done, for the diagnostics report and its tests.
    struct Work {
        std::int64_t contentDecodes = 0;
        std::int64_t poolBuilds = 0;
        std::int64_t secretsDecodes = 0;
    };
    static Work work();

    // One line a minute per subscription for an unreadable secrets read.
    static LogThrottle& keychainThrottle();
};

} // namespace muvelo
