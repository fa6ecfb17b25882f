#pragma once

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::keychain {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecInternalComponent = -2070;

inline constexpr const char* defaultAccessGroup = "group.app.com.ravik.Muvelo";

struct KeychainRead {
    OSStatus status = errSecItemNotFound;
    // Present with errSecSuccess only; an empty secret is present and empty.
    std::optional<Bytes> data;
};

// Which store holds the items, for telling the user once.
enum class KeychainStoreKind {
    unknown,        // the keychain cannot tell
    secretService,  // the Secret Service on the session bus
    file,           // the file store at `path`
    none,           // no store: every call answers errSecNotAvailable
};

struct KeychainStore {
    KeychainStoreKind kind = KeychainStoreKind::unknown;
    std::string path;  // the file store's, with KeychainStoreKind::file only
};

// Generic-password items matched by service, account and access group. The app reads and deletes
// them, and adds only the key that protects its configuration store's secrets; "not found" is a
// status, never a failure.
class Keychain {
public:
    virtual ~Keychain() = default;

    // The data of the one item that matches all three.
    virtual KeychainRead copyMatching(const std::string& service, const std::string& account,
                                      const std::string& accessGroup = defaultAccessGroup) = 0;
    // Adds an item; errSecDuplicateItem when one with the three already exists (it is left as it is).
    virtual OSStatus addItem(const std::string& service, const std::string& account, const Bytes& data,
                             const std::string& accessGroup = defaultAccessGroup) = 0;
    // Deletes every item of the service and account in the access group.
    virtual OSStatus deleteItem(const std::string& service, const std::string& account,
                                const std::string& accessGroup = defaultAccessGroup) = 0;
    // Deletes every item of the service in the access group.
    virtual OSStatus deleteAll(const std::string& service, const std::string& accessGroup = defaultAccessGroup) = 0;

    // The store that answers now; safe from any thread.
    virtual KeychainStore store() const { return {}; }

    // Runs `changed` after something happened that may turn an errSecInteractionNotAllowed into an
    // answer (a collection locked or unlocked, a collection appearing, the store appearing), for as
    // long as the returned token is held. Which thread runs it is the keychain's to say. nullptr:
    // this keychain cannot tell.
    virtual std::shared_ptr<void> watchAvailability(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }

    // The process's keychain: the Secret Service on the session bus; where none runs, the file store
    // at $XDG_DATA_HOME/muvelo/keychain.json (or errSecNotAvailable with `fileStoreAllowed` false).
    static std::shared_ptr<Keychain> makeSystem(bool fileStoreAllowed = true);
};

} // namespace muvelo::platform::keychain
