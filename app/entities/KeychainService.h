#pragma once

// The app's one access to the secret store: reading and deleting the items in which proxy passwords and
// subscription secrets were kept before the configuration store took them over. Nothing here writes an
// item; the configuration store's key (ConfigurationStoreKey) is kept in the same secret store. Main
// actor only.
// Every query is of the access group below; items of another group are neither read nor deleted.
// The calls are synchronous: a locked collection may ask to be unlocked and hold the caller until it is.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UUID.h"
#include "platform/keychain/Keychain.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class KeychainError : public Error {
public:
    enum Kind { saveFailed, readFailed, deleteFailed, encodingFailed, decodingFailed };
    static KeychainError read(std::int32_t status) { return {readFailed, status, "Failed to read password: " + std::to_string(status)}; }
    static KeychainError remove(std::int32_t status) {
        return {deleteFailed, status, "Failed to delete password: " + std::to_string(status)};
    }
    static KeychainError decoding() { return {decodingFailed, 0, "Failed to decode password"}; }
    Kind kind;
    std::int32_t status;

private:
    KeychainError(Kind k, std::int32_t s, std::string text) : Error(std::move(text)), kind(k), status(s) {}
};

class KeychainService {
public:
    static constexpr const char* accessGroup = "group.app.com.ravik.Muvelo";
    static constexpr const char* service = "com.ravik.Muvelo.ProxyPassword";
    static constexpr const char* subscriptionService = "com.ravik.Muvelo.Subscription";

    explicit KeychainService(std::shared_ptr<platform::keychain::Keychain> keychain);

    // The item's bytes, or none when there is no item; KeychainError when the store refuses.
    std::optional<Bytes> readItem(const std::string& account, const std::string& itemService);
    // Deleting an item that is not there succeeds.
    void deleteItem(const std::string& account, const std::string& itemService);
    // The proxy's password (UTF-8), or none; an item that is not UTF-8 is decodingFailed.
    std::optional<std::string> password(const UUID& proxy);
    void deletePassword(const UUID& proxy);
    // A service whose items could not all be deleted, with the secret store's status.
    using DeleteFailure = std::pair<std::string, platform::keychain::OSStatus>;
    // Every item of each service, in order; a failure never stops the others. Nothing is logged or
    // thrown: the caller reports.
    std::vector<DeleteFailure> deleteAll(const std::vector<std::string>& services);
    std::optional<DeleteFailure> deleteAll(const std::string& itemService);
    // The secret store itself, for the configuration store's key.
    const std::shared_ptr<platform::keychain::Keychain>& keychain() const { return keychain_; }

private:
    std::shared_ptr<platform::keychain::Keychain> keychain_;
};

} // namespace muvelo
