#include "app/store/ConfigurationStoreKey.h"

#include "app/shell/AppLog.h"
#include "platform/crypto/SecureRandom.h"

namespace muvelo {

using namespace platform::keychain;

namespace {

// The item's key when it is one; the log names the status, never the bytes.
std::optional<Bytes> keptKey(const KeychainRead& read) {
    if (read.status != errSecSuccess || !read.data) return std::nullopt;
    if (read.data->size() != ConfigurationStoreKey::byteCount) {
        AppLog::data().error("The configuration store's key in the secret store is damaged — its secrets cannot be read");
        return std::nullopt;
    }
    return read.data;
}

} // namespace

std::optional<Bytes> ConfigurationStoreKey::obtain(Keychain& keychain) {
    KeychainRead read = keychain.copyMatching(service, account);
    if (read.status == errSecSuccess) return keptKey(read);
    if (read.status != errSecItemNotFound) {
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
    return keptKey(keychain.copyMatching(service, account));
}

std::shared_ptr<platform::store::ValueSealer> ConfigurationStoreKey::sealer(std::shared_ptr<Keychain> keychain) {
    return std::make_shared<platform::store::KeyedValueSealer>([keychain = std::move(keychain)] { return obtain(*keychain); });
}

} // namespace muvelo
