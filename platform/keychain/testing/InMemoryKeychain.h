#pragma once

#include "platform/keychain/Keychain.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace muvelo::platform::keychain::testing {

// The keychain's statuses over a map, with a writer to seed items and a way to fail on purpose.
class InMemoryKeychain : public Keychain {
public:
    void seed(const std::string& service, const std::string& account, Bytes data,
              const std::string& accessGroup = defaultAccessGroup);
    // Every later call answers this status (errSecInteractionNotAllowed, ...); none restores.
    void failWith(std::optional<OSStatus> status);
    std::size_t count() const;

    KeychainRead copyMatching(const std::string& service, const std::string& account,
                              const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus addItem(const std::string& service, const std::string& account, const Bytes& data,
                     const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus deleteItem(const std::string& service, const std::string& account,
                        const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus deleteAll(const std::string& service, const std::string& accessGroup = defaultAccessGroup) override;

private:
    using Key = std::tuple<std::string, std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, Bytes> items_;
    std::optional<OSStatus> failure_;
};

} // namespace muvelo::platform::keychain::testing
