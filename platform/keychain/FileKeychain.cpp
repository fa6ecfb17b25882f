/*
 * Stores secrets as base64 text in one JSON file, an object whose "items" array holds the entries.
 * Each operation takes the object's mutex and reads the file afresh; nothing is cached between
 * calls. Changes are made to the loaded array, and the whole file is then replaced. A load that
 * fails ends the operation before any write, so a refused or damaged file is left as it is.
 */
#include "platform/keychain/FileKeychain.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/system/FileRead.h"
#include "platform/keychain/detail/KeychainLogger.h"
#include "platform/system/FileWrite.h"
#include "platform/system/UserFolders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::keychain {

namespace {

// 4 MiB, that is 4,194,304 bytes.
constexpr std::size_t maximumFileSize = 4u << 20;

// `items` counts only when `status` is errSecSuccess; after a failure it is merely empty.
struct Loaded {
    OSStatus status = errSecSuccess;
    nlohmann::json items = nlohmann::json::array();
};

// The file's items, read through one descriptor that was checked first: a file that someone else
// owns or may read is never used (nor a link, which O_NOFOLLOW refuses).
Loaded load(const std::string& path) {
    Loaded loaded;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file is an empty keychain, not an error, so the first addItem can create it.
        if (errno == ENOENT) return loaded;
        detail::keychainLogger().log(log::Level::error, "The keychain file cannot be opened: " + std::string(std::strerror(errno)));
        loaded.status = errSecInternalComponent;
        return loaded;
    }
    struct stat st {};
    // fstat looks at the opened file itself, so the file checked is the file read. The mask 077
    // covers all group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
    const bool checked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                         (st.st_mode & 077) == 0 && static_cast<std::size_t>(st.st_size) <= maximumFileSize;
    if (!checked) {
        ::close(fd);
        detail::keychainLogger().log(log::Level::error, "The keychain file " + path + " is refused: it must be a regular file of this user, mode 0600");
        loaded.status = errSecInternalComponent;
        return loaded;
    }
    // Asks for one byte more than allowed, so a file that grew after the size check shows up as
    // too large instead of being cut off unnoticed.
    auto text = system::readDescriptor(fd, maximumFileSize + 1);
    ::close(fd);
    if (!text || text.value->size() > maximumFileSize) {
        detail::keychainLogger().log(log::Level::error, "The keychain file " + path + " cannot be read");
        loaded.status = errSecInternalComponent;
        return loaded;
    }
    JSONParseFailure failure;
    auto json = parseBoundedJSON(*text.value, &failure);
    // Damage is reported as an error and not as an empty list; otherwise the next addItem would
    // overwrite what is there.
    if (!json || !json->is_object() || !json->contains("items") || !(*json)["items"].is_array()) {
        detail::keychainLogger().log(log::Level::error, "The keychain file " + path + " is damaged");
        loaded.status = errSecInternalComponent;
        return loaded;
    }
    loaded.items = std::move((*json)["items"]);
    return loaded;
}

// A missing or non-string field counts as no match. The type test must come first, because get_ref
// throws on a different type.
bool field(const nlohmann::json& item, const char* name, const std::string& expected) {
    auto it = item.find(name);
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Drops each object that `matches` accepts, duplicates included, and keeps entries that are not
// objects. The caller must hold the mutex, since the load and the write belong together.
OSStatus removeWhere(const std::string& path, const std::function<bool(const nlohmann::json&)>& matches) {
    auto loaded = load(path);
    if (loaded.status != errSecSuccess) return loaded.status;
    auto kept = nlohmann::json::array();
    bool removed = false;
    for (auto& item : loaded.items) {
        if (item.is_object() && matches(item)) {
            removed = true;
        } else {
            kept.push_back(std::move(item));
        }
    }
    // With nothing to remove the file is not rewritten, and the caller gets errSecItemNotFound
    // instead of success.
    if (!removed) return errSecItemNotFound;
    const int error = system::writeFileAtomically(path, nlohmann::json{{"items", std::move(kept)}}.dump(2) + "\n");
    if (error != 0) {
        detail::keychainLogger().log(log::Level::error, "The keychain file cannot be written: " + std::string(std::strerror(error)));
        return errSecInternalComponent;
    }
    return errSecSuccess;
}

} // namespace

FileKeychain::FileKeychain(std::string path) : path_(std::move(path)) {}

std::string FileKeychain::defaultPath() { return system::appGroupContainer() + "/keychain.json"; }

// The first entry with the same service, account and access group decides the result. If its data
// is missing or cannot be decoded, the call fails with errSecInternalComponent and looks no
// further, so callers can tell a damaged entry from an absent one.
KeychainRead FileKeychain::copyMatching(const std::string& service, const std::string& account, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    auto loaded = load(path_);
    if (loaded.status != errSecSuccess) return {loaded.status, std::nullopt};
    for (const auto& item : loaded.items) {
        if (!item.is_object() || !field(item, "service", service) || !field(item, "account", account) ||
            !field(item, "accessGroup", accessGroup)) {
            continue;
        }
        auto data = item.find("data");
        if (data == item.end() || !data->is_string()) return {errSecInternalComponent, std::nullopt};
        auto bytes = base64Decoded(data->get<std::string>());
        if (!bytes) return {errSecInternalComponent, std::nullopt};
        return {errSecSuccess, std::move(bytes)};
    }
    return {errSecItemNotFound, std::nullopt};
}

// Service, account and access group together form the key. An existing key gives
// errSecDuplicateItem even when the data differs, so replacing a value takes a deleteItem first.
OSStatus FileKeychain::addItem(const std::string& service, const std::string& account, const Bytes& data,
                               const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    auto loaded = load(path_);
    if (loaded.status != errSecSuccess) return loaded.status;
    for (const auto& item : loaded.items) {
        if (item.is_object() && field(item, "service", service) && field(item, "account", account) &&
            field(item, "accessGroup", accessGroup)) {
            return errSecDuplicateItem;
        }
    }
    // JSON strings hold text, not raw bytes, hence the base64: the bytes 01 02 03 are stored as
    // "AQID".
    loaded.items.push_back({{"service", service}, {"account", account}, {"accessGroup", accessGroup}, {"data", base64Encoded(data)}});
    const int error = system::writeFileAtomically(path_, nlohmann::json{{"items", std::move(loaded.items)}}.dump(2) + "\n");
    if (error != 0) {
        detail::keychainLogger().log(log::Level::error, "The keychain file cannot be written: " + std::string(std::strerror(error)));
        return errSecInternalComponent;
    }
    return errSecSuccess;
}

OSStatus FileKeychain::deleteItem(const std::string& service, const std::string& account, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    return removeWhere(path_, [&](const nlohmann::json& item) {
        return field(item, "service", service) && field(item, "account", account) && field(item, "accessGroup", accessGroup);
    });
}

// Ignores the account. With entries (s, a, g), (s, b, g) and (s, a, h), a call for s and g removes
// the first two and keeps the third.
OSStatus FileKeychain::deleteAll(const std::string& service, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    return removeWhere(path_,
                       [&](const nlohmann::json& item) { return field(item, "service", service) && field(item, "accessGroup", accessGroup); });
}

} // namespace muvelo::platform::keychain
