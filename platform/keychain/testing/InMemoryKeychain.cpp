#include "platform/keychain/testing/InMemoryKeychain.h"

namespace muvelo::platform::keychain::testing {

void InMemoryKeychain::seed(const std::string& service, const std::string& account, Bytes data, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    items_[{service, account, accessGroup}] = std::move(data);
}

void InMemoryKeychain::failWith(std::optional<OSStatus> status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
}

std::size_t InMemoryKeychain::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

KeychainRead InMemoryKeychain::copyMatching(const std::string& service, const std::string& account, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    if (failure_) return {*failure_, std::nullopt};
    auto it = items_.find({service, account, accessGroup});
    if (it == items_.end()) return {errSecItemNotFound, std::nullopt};
    return {errSecSuccess, it->second};
}

OSStatus InMemoryKeychain::addItem(const std::string& service, const std::string& account, const Bytes& data,
                                   const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    return items_.try_emplace({service, account, accessGroup}, data).second ? errSecSuccess : errSecDuplicateItem;
}

OSStatus InMemoryKeychain::deleteItem(const std::string& service, const std::string& account, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    const auto removed = std::erase_if(items_, [&](const auto& item) {
        return std::get<0>(item.first) == service && std::get<1>(item.first) == account && std::get<2>(item.first) == accessGroup;
    });
    return removed ? errSecSuccess : errSecItemNotFound;
}

OSStatus InMemoryKeychain::deleteAll(const std::string& service, const std::string& accessGroup) {
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    const auto removed = std::erase_if(
        items_, [&](const auto& item) { return std::get<0>(item.first) == service && std::get<2>(item.first) == accessGroup; });
    return removed ? errSecSuccess : errSecItemNotFound;
}

} // namespace muvelo::platform::keychain::testing
