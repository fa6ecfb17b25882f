#include "app/store/ConfigurationStoreKey.h"

#include "app/shell/AppLog.h"
#include "platform/crypto/SecureRandom.h"

namespace muvelo {

using namespace platform::keychain;

namespace {

bool isKey(const KeychainRead& read) {
    return read.status == errSecSuccess && read.data && read.data->size() == ConfigurationStoreKey::byteCount;
}

} // namespace

std::optional<Bytes> ConfigurationStoreKey::obtain(Keychain& keychain) {
    KeychainRead read = keychain.copyMatching(service, account);
    if (isKey(read)) return read.data;
    if (read.status == errSecSuccess) {
        // What was sealed under it is lost either way; a fresh key lets the secrets be entered again.
        AppLog::data().error("The configuration store's key in the secret store is damaged — a new key takes its place, "
                             "and the secrets kept under the old one are missing");
        const OSStatus removed = keychain.deleteItem(service, account);
        if (removed != errSecSuccess && removed != errSecItemNotFound) {
            AppLog::data().error("The damaged key cannot be removed from the secret store: " + std::to_string(removed));
            return std::nullopt;
        }
    } else if (read.status != errSecItemNotFound) {
        AppLog::data().error("The configuration store's key cannot be read from the secret store: " + std::to_string(read.status));
        return std::nullopt;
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
    if (!isKey(kept)) {
        AppLog::data().error("The configuration store's new key cannot be read back from the secret store: " +
                             std::to_string(kept.status));
        return std::nullopt;
    }
    return kept.data;
}

std::shared_ptr<platform::store::ValueSealer> ConfigurationStoreKey::sealer(std::shared_ptr<Keychain> keychain) {
    return std::make_shared<platform::store::KeyedValueSealer>([keychain = std::move(keychain)] { return obtain(*keychain); });
}

} // namespace muvelo
