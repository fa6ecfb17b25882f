#pragma once

// The key under which the configuration store keeps its secrets (proxy passwords, key material,
// subscription secrets), held in the secret store. The store file never holds it.

#include "platform/foundation/Bytes.h"
#include "platform/keychain/Keychain.h"
#include "platform/store/ValueSealer.h"

#include <functional>
#include <memory>
#include <optional>

namespace muvelo {

struct ConfigurationStoreKey {
    static constexpr const char* service = "com.ravik.Muvelo.ConfigurationStoreKey";
    static constexpr const char* account = "Configuration.store";
    static constexpr std::size_t byteCount = 32;

    // Whether the store holds any value sealed under the key; throws when it cannot tell.
    using SealedValuesExist = std::function<bool()>;

    // The key: the secret store's item. A fresh random key is added (with an add that never replaces an
    // item; one another process added first is read back) only for a store that holds no sealed value,
    // where nothing can be lost: when there is no item, or the item is no key (damaged). For a store
    // that holds sealed values a missing, locked or unreadable item answers none, "not now": a locked
    // or not yet visible collection also answers "not found", and a key made then would leave every
    // sealed value unopenable for good. None too when the secret store refuses (locked, failing).
    static std::optional<Bytes> obtain(platform::keychain::Keychain& keychain, const SealedValuesExist& sealedValuesExist);

    // The sealer of the configuration store over `keychain`, which it keeps; `sealedValuesExist` is
    // asked only when the secret store holds no key.
    static std::shared_ptr<platform::store::KeyedValueSealer> sealer(std::shared_ptr<platform::keychain::Keychain> keychain,
                                                                     SealedValuesExist sealedValuesExist,
                                                                     platform::store::KeyedValueSealer::Clock clock = {});
};

} // namespace muvelo
