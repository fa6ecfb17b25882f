#pragma once

// The key under which the configuration store keeps its secrets (proxy passwords, key material,
// subscription secrets), held in the secret store. The store file never holds it.

#include "platform/foundation/Bytes.h"
#include "platform/keychain/Keychain.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ValueSealer.h"

#include <functional>
#include <memory>
#include <optional>

namespace muvelo {

struct ConfigurationStoreKey {
    static constexpr const char* service = "com.ravik.Muvelo.ConfigurationStoreKey";
    static constexpr const char* account = "Configuration.store";
    static constexpr std::size_t byteCount = 32;

    // One value the store holds sealed under its key, none when it holds none; throws when it cannot tell.
    using SealedSample = std::function<std::optional<platform::store::ModelContainer::SealedSample>()>;

    struct Answer {
        std::optional<Bytes> key;
        // The secret store refused for its user (locked, its prompt dismissed): asked again only once
        // they act or it unlocks, never by a read.
        bool waitsForUser = false;
        // The secret store did not answer within the call's deadline (hanging, slow, still starting).
        bool unanswered = false;
    };

    // The key: the secret store's item, taken only where it opens the value `sealedSample` gives (any
    // item of the right size would otherwise be taken, and secrets sealed under it lost to the real
    // key). A fresh random key is added (with an add that never replaces an item; one another process
    // added first is read back) only for a store that holds no sealed value, where nothing can be lost:
    // when there is no item, or the item is no key (damaged). For a store that holds sealed values a
    // missing, locked, unreadable or foreign item answers none, "not now": a locked or not yet visible
    // collection also answers "not found", and a key made then would leave every sealed value
    // unopenable for good. None too when the secret store refuses (locked, failing).
    static Answer ask(platform::keychain::Keychain& keychain, const SealedSample& sealedSample);
    static std::optional<Bytes> obtain(platform::keychain::Keychain& keychain, const SealedSample& sealedSample) {
        return ask(keychain, sealedSample).key;
    }

    // The sealer of the configuration store over `keychain`, which it keeps, asking it on the caller's
    // thread; `sealedSample` is asked when the secret store gives an item or none.
    static std::shared_ptr<platform::store::KeyedValueSealer> sealer(std::shared_ptr<platform::keychain::Keychain> keychain,
                                                                     SealedSample sealedSample,
                                                                     platform::store::KeyedValueSealer::Clock clock = {});
    // The same, its key fetched on a thread of its own: asking never waits for the secret store (a
    // service that hangs, answers late or not at all holds no launch and no window), and answers none
    // until an answer with the key came, which the sealer is then given (its arrival observers run on
    // that thread). A secret store that does not answer is asked again by the fetch itself, after a
    // pause that grows from 10 s to a minute (a deliberate ask cuts it short), until it answers; a fetch
    // it answered without the key is made again at the next ask, but after it refused for its user only
    // at a deliberate one (a seal, obtainKey). At most one fetch runs at a time; one still running at
    // exit ends with the process.
    static std::shared_ptr<platform::store::KeyedValueSealer> fetchingSealer(std::shared_ptr<platform::keychain::Keychain> keychain,
                                                                             SealedSample sealedSample,
                                                                             platform::store::KeyedValueSealer::Clock clock = {});
};

} // namespace muvelo
