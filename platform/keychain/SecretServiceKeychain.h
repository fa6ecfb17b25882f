#pragma once

#include "platform/keychain/Keychain.h"

#include <atomic>
#include <memory>

namespace muvelo::platform::keychain {

// Items in the Secret Service over libsecret, schema "com.ravik.Muvelo.GenericPassword" with the
// attributes service, account and accessGroup. Statuses: nothing found → errSecItemNotFound; a locked
// collection that could not be unlocked → errSecInteractionNotAllowed; no Secret Service on the bus
// (or no bus) → the fallback's answer, or errSecNotAvailable without one; any other error →
// errSecInternalComponent. Once the service was found missing, the fallback answers from then on.
// While the service runs, an item it does not hold is still read from the fallback (kept there in a
// session without the service), and deletes reach the fallback's items too.
class SecretServiceKeychain : public Keychain {
public:
    explicit SecretServiceKeychain(std::shared_ptr<Keychain> fallback = nullptr);

    KeychainRead copyMatching(const std::string& service, const std::string& account,
                              const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus addItem(const std::string& service, const std::string& account, const Bytes& data,
                     const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus deleteItem(const std::string& service, const std::string& account,
                        const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus deleteAll(const std::string& service, const std::string& accessGroup = defaultAccessGroup) override;

    // Whether calls go to the fallback because no Secret Service answered.
    bool usesFallback() const { return serviceMissing_; }

private:
    std::shared_ptr<Keychain> fallback_;
    std::atomic<bool> serviceMissing_{false};
};

} // namespace muvelo::platform::keychain
