#include "app/store/ConfigurationStoreKey.h"

#include "app/shell/AppLog.h"
#include "platform/crypto/SecureRandom.h"

namespace muvelo {

using namespace platform::keychain;

namespace {

bool isStoreKey(const KeychainRead& read) {
    return read.status == errSecSuccess && read.data && read.data->size() == ConfigurationStoreKey::byteCount;
}

// Unsure counts as holding: a key made over sealed values loses them, one not made yet only waits.
bool storeHoldsSealedValues(const ConfigurationStoreKey::SealedValuesExist& sealedValuesExist) {
    if (!sealedValuesExist) return true;
    try {
        return sealedValuesExist();
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Whether the configuration store holds sealed secrets cannot be told: ") + error.what());
        return true;
    }
}

} // namespace

std::optional<Bytes> ConfigurationStoreKey::obtain(Keychain& keychain, const SealedValuesExist& sealedValuesExist) {
    KeychainRead read = keychain.copyMatching(service, account);
    if (isStoreKey(read)) return read.data;
    if (read.status != errSecSuccess && read.status != errSecItemNotFound) {
        AppLog::data().error("The configuration store's key cannot be read from the secret store: " + std::to_string(read.status) +
                             " — asked again later");
        return std::nullopt;
    }
    if (storeHoldsSealedValues(sealedValuesExist)) {
        AppLog::data().error(read.status == errSecSuccess
                                 ? "The configuration store's key in the secret store is damaged; it is left as it is and "
                                   "the secrets sealed under it stay in the store unopened"
                                 : "The secret store does not show the configuration store's key now (locked or not yet "
                                   "available); the secrets sealed under it stay in the store and the key is asked again later");
        return std::nullopt;
    }
    if (read.status == errSecSuccess) {
        // No value is sealed under it: a fresh key costs nothing.
        AppLog::data().error("The configuration store's key in the secret store is damaged — a new key takes its place");
        const OSStatus removed = keychain.deleteItem(service, account);
        if (removed != errSecSuccess && removed != errSecItemNotFound) {
            AppLog::data().error("The damaged key cannot be removed from the secret store: " + std::to_string(removed));
            return std::nullopt;
        }
    }
    Bytes fresh = platform::crypto::SecureRandom::bytes(byteCount);
    const OSStatus added = keychain.addItem(service, account, fresh);
    platform::crypto::secureZero(fresh);
    if (added != errSecSuccess && added != errSecDuplicateItem) {
        AppLog::data().error("The configuration store's key cannot be kept in the secret store: " + std::to_string(added));
        return std::nullopt;
    }
    // What the secret store kept is the key, also when another process added one first.
    KeychainRead kept = keychain.copyMatching(service, account);
    if (!isStoreKey(kept)) {
        AppLog::data().error("The configuration store's new key cannot be read back from the secret store: " +
                             std::to_string(kept.status));
        return std::nullopt;
    }
    return kept.data;
}

std::shared_ptr<platform::store::KeyedValueSealer> ConfigurationStoreKey::sealer(std::shared_ptr<Keychain> keychain,
                                                                                SealedValuesExist sealedValuesExist,
                                                                                platform::store::KeyedValueSealer::Clock clock) {
    return std::make_shared<platform::store::KeyedValueSealer>(
        [keychain = std::move(keychain), sealedValuesExist = std::move(sealedValuesExist)] {
            return obtain(*keychain, sealedValuesExist);
        },
        std::move(clock));
}

} // namespace muvelo
