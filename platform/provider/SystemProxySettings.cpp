/*
 * Keeps the session's proxy settings and the host's own listening endpoints in one process-wide
 * store behind a single mutex. Readers get copies, so a later push does not change what they hold.
 * Both setters replace their whole value and then post the same notification, which does not tell
 * which of the two changed.
 */
#include "platform/provider/SystemProxySettings.h"

#include "platform/runtime/NotificationCenter.h"

#include <mutex>

namespace muvelo::platform::provider {

namespace {

struct SystemProxySettingsStore {
    std::mutex mutex;
    PlistDictionary settings;
    std::vector<HostEndpoint> localInbound;
};

SystemProxySettingsStore& systemProxySettingsStore() {
    // Allocated once and not deleted, so a thread still running at process exit finds the mutex
    // intact.
    static auto* store = new SystemProxySettingsStore();
    return *store;
}

} // namespace

PlistDictionary copySystemProxySettings() {
    auto& store = systemProxySettingsStore();
    std::lock_guard lock(store.mutex);
    return store.settings;
}

void setSystemProxySettings(PlistDictionary settings) {
    auto& store = systemProxySettingsStore();
    {
        // The lock ends before the post, so an observer may read the settings back while it is
        // being notified.
        std::lock_guard lock(store.mutex);
        store.settings = std::move(settings);
    }
    runtime::NotificationCenter::defaultCenter().post({systemProxySettingsDidChangeNotification, {}});
}

std::vector<HostEndpoint> localInboundEndpoints() {
    auto& store = systemProxySettingsStore();
    std::lock_guard lock(store.mutex);
    return store.localInbound;
}

void setLocalInboundEndpoints(std::vector<HostEndpoint> endpoints) {
    auto& store = systemProxySettingsStore();
    {
        std::lock_guard lock(store.mutex);
        store.localInbound = std::move(endpoints);
    }
    runtime::NotificationCenter::defaultCenter().post({systemProxySettingsDidChangeNotification, {}});
}

} // namespace muvelo::platform::provider
