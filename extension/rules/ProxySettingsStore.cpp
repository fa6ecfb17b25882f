/*
 * Holds one settings value whose writes run on the actor's queue and take readLock_ as well, so
 * settings() reads it there without the lock while settingsNow() needs only the lock.
 */
#include "extension/rules/ProxySettingsStore.h"

namespace muvelo {

ProxySettingsStore::ProxySettingsStore()
    : Actor("com.ravik.Muvelo.ProxySettingsStore"), settings_(ProxySettings::defaultSettings()) {}

asio::awaitable<ProxySettings> ProxySettingsStore::settings() {
    co_return co_await isolated([this] { return settings_; });
}

asio::awaitable<void> ProxySettingsStore::replace(ProxySettings settings) {
    // Capturing the parameter by reference holds because the coroutine frame keeps it until the
    // await returns.
    auto store = [this, &settings] {
        std::lock_guard lock(readLock_);
        settings_ = std::move(settings);
    };
    co_await isolated(store);
}

ProxySettings ProxySettingsStore::settingsNow() {
    std::lock_guard lock(readLock_);
    return settings_;
}

void ProxySettingsStore::replaceNow(ProxySettings settings) {
    queue().syncOrInline([this, &settings] {
        std::lock_guard lock(readLock_);
        settings_ = std::move(settings);
    });
}

} // namespace muvelo
