/*
 * Reads and deletes secret items through a shared Keychain, turning its status codes into a value,
 * nothing, or a thrown KeychainError. The password calls build on the item calls, with the proxy's
 * UUID string as the account and the fixed service name. The bulk deletes go straight to the store
 * and hand failures back instead of throwing. The class holds no state but the store pointer, and
 * no call depends on an earlier one.
 */
#include "app/entities/KeychainService.h"

#include "platform/log/Logger.h"


namespace muvelo {

using namespace platform::keychain;

namespace {

const platform::log::Logger& keychainLog() {
    // Allocated once and never destroyed, so it can still be used while other statics are torn
    // down at exit.
    static const platform::log::Logger& log = *new platform::log::Logger("com.ravik.Muvelo", "keychain");
    return log;
}

// Well-formed UTF-8: no stray continuation, no overlong form, no surrogate, nothing past U+10FFFF.
bool isUTF8(const Bytes& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one. For C3 A9 the length is 2, the lead keeps 3, and (3 << 6) | 0x29 gives U+00E9.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > bytes.size()) return false;
        std::uint32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it is refused.
        if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

} // namespace

KeychainService::KeychainService(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

std::optional<Bytes> KeychainService::readItem(const std::string& account, const std::string& itemService) {
    KeychainRead read = keychain_->copyMatching(itemService, account, accessGroup);
    if (read.status == errSecItemNotFound) return std::nullopt;
    if (read.status != errSecSuccess) {
        keychainLog().log(platform::log::Level::error, "[Keychain] Failed to read item: " + std::to_string(read.status));
        throw KeychainError::read(read.status);
    }
    // Success without data is an error, so that none keeps the single meaning of no item.
    if (!read.data) throw KeychainError::decoding();
    return read.data;
}

void KeychainService::deleteItem(const std::string& account, const std::string& itemService) {
    const OSStatus status = keychain_->deleteItem(itemService, account, accessGroup);
    if (status == errSecSuccess || status == errSecItemNotFound) return;
    keychainLog().log(platform::log::Level::error, "[Keychain] Failed to delete item: " + std::to_string(status));
    throw KeychainError::remove(status);
}

std::optional<std::string> KeychainService::password(const UUID& proxy) {
    std::optional<Bytes> data = readItem(proxy.uuidString(), service);
    if (!data) return std::nullopt;
    if (!isUTF8(*data)) throw KeychainError::decoding();
    // An empty item passes the check and comes back as an empty string, which differs from none.
    return std::string(data->begin(), data->end());
}

void KeychainService::deletePassword(const UUID& proxy) {
    deleteItem(proxy.uuidString(), service);
    // Logged also when there was no item. The id is kept out of the log unless private values are shown.
    keychainLog().log(platform::log::Level::info,
                      "[Keychain] Password deleted for proxy: " + std::string(platform::log::privateValue(proxy.uuidString())));
}

std::vector<KeychainService::DeleteFailure> KeychainService::deleteAll(const std::vector<std::string>& services) {
    std::vector<DeleteFailure> failures;
    for (const std::string& each : services) {
        if (auto failure = deleteAll(each)) failures.push_back(std::move(*failure));
    }
    return failures;
}

std::optional<KeychainService::DeleteFailure> KeychainService::deleteAll(const std::string& itemService) {
    const OSStatus status = keychain_->deleteAll(itemService, accessGroup);
    if (status == errSecSuccess || status == errSecItemNotFound) return std::nullopt;
    return DeleteFailure{itemService, status};
}

} // namespace muvelo
