#pragma once

#include "platform/keychain/Keychain.h"

#include <mutex>
#include <string>

namespace muvelo::platform::keychain {

// Items kept in one JSON file ({"items": [{service, account, accessGroup, data in Base64}]}) for
// sessions without a Secret Service. The file must be a regular file of this user, readable by
// nobody else (0600), or it is refused at every read with errSecInternalComponent; it is rewritten
// atomically, 0600 in a 0700 folder. A missing file holds no items.
class FileKeychain : public Keychain {
public:
    explicit FileKeychain(std::string path);

    // $XDG_DATA_HOME/muvelo/keychain.json
    static std::string defaultPath();

    KeychainRead copyMatching(const std::string& service, const std::string& account,
                              const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus addItem(const std::string& service, const std::string& account, const Bytes& data,
                     const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus deleteItem(const std::string& service, const std::string& account,
                        const std::string& accessGroup = defaultAccessGroup) override;
    OSStatus deleteAll(const std::string& service, const std::string& accessGroup = defaultAccessGroup) override;
    KeychainStore store() const override { return {KeychainStoreKind::file, path_}; }

private:
    std::string path_;
    std::mutex mutex_;
};

} // namespace muvelo::platform::keychain
