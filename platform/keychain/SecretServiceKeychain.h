#pragma once

#include "platform/keychain/Keychain.h"

#include <atomic>
#include <memory>

namespace muvelo::platform::keychain {

// Items in the Secret Service over libsecret, schema "com.ravik.Muvelo.GenericPassword" with the
// attributes service, account and accessGroup.
//
// Statuses: errSecItemNotFound only when the service answered, showed at least one collection, no
// collection was locked (a locked one is unlocked first, with one prompt, and searched again: some
// services leave its items out of a search), and no item matches in any of them (nor in the fallback);
// a match or collection that stays locked (its unlock prompt dismissed or impossible), or a service that
// shows no collection yet → errSecInteractionNotAllowed, to be asked again later; a service that does not
// answer within a few seconds (a prompt's time apart), or whose activation hangs → errSecNotAvailable for
// that call only; no session bus, no way to start one, or nobody to provide the Secret Service on it → the
// fallback's answer, or errSecNotAvailable without one; any other error → errSecInternalComponent. Once
// the service was found missing, the fallback answers from then on for this object.
//
// An add goes to the collection aliased "default", else the login collection, else a collection it
// creates with the "default" alias as libsecret's own store does; it never replaces an item: it looks
// first as a read does (unlocking what is locked), answering as the read would where that finds no
// answer; adds in this process are serialised with their check (the service offers no create-if-absent
// across processes). While the service runs, an item it does not hold or cannot show yet is still read
// from the fallback (kept there in a session without the service), and deletes reach the fallback's
// items too.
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

    // The Secret Service until it was found missing, then the fallback's store (or none).
    KeychainStore store() const override;

    // `changed` runs on a thread of the token's own, one call at a time and never once the token is
    // gone, after the Secret Service's collections lock or unlock, a collection appears, or a Secret
    // Service comes onto the session bus. nullptr when no session bus can be reached. The token may
    // be dropped on any thread, `changed`'s own included. A service that appears does not move this
    // object off its fallback: a new keychain uses it.
    std::shared_ptr<void> watchAvailability(std::function<void()> changed) override;

    // Whether calls go to the fallback because no Secret Service answered.
    bool usesFallback() const { return serviceMissing_; }

private:
    KeychainRead keptOr(OSStatus status, const std::string& service, const std::string& account, const std::string& accessGroup);

    std::shared_ptr<Keychain> fallback_;
    std::atomic<bool> serviceMissing_{false};
};

} // namespace muvelo::platform::keychain
