#pragma once

// The key under which the configuration store keeps its secrets (proxy passwords, key material,
// subscription secrets), held in the secret store. The store file never holds it.

#include "platform/foundation/Bytes.h"
#include "platform/keychain/Keychain.h"
#include "platform/store/ValueSealer.h"

#include <memory>
#include <optional>

namespace muvelo {

struct ConfigurationStoreKey {
    static constexpr const char* service = "com.ravik.Muvelo.ConfigurationStoreKey";
    static constexpr const char* account = "Configuration.store";
    static constexpr std::size_t byteCount = 32;

    // The key: the secret store's item, or a fresh random key added as that item when there is none or
    // the item is no key (damaged: what was sealed under it cannot be read any more, and the secrets are
    // entered again). None when the secret store refuses (locked, failing): a key that was not kept is
    // never used, and a key that is there but locked is never replaced.
    static std::optional<Bytes> obtain(platform::keychain::Keychain& keychain);

    // The sealer of the configuration store over `keychain`, which it keeps.
    static std::shared_ptr<platform::store::ValueSealer> sealer(std::shared_ptr<platform::keychain::Keychain> keychain);
};

} // namespace muvelo
