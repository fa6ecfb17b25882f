/*
 * Keeps the stop records, the start time and the settings hooks behind one mutex, so that the
 * provider and the message handling can use them from different threads. A stop's record waits in
 * the pending slot until the next start moves it to the last slot, from which it can be taken once
 * and put back. Hooks are swapped or copied under the lock, but called and released outside it.
 */
#include "extension/provider/ProviderRecords.h"

namespace muvelo {

void ProviderRecords::movePendingStopRecord() {
    std::lock_guard lock(mutex_);
    lastStopRecord_ = std::move(pendingStopRecord_);
    // A moved-from optional still counts as holding a value, so without the reset an emptied
    // record would stay pending. When nothing was pending, the move above leaves the last record
    // empty too.
    pendingStopRecord_.reset();
}

void ProviderRecords::setPendingStopRecord(ExtensionStopRecord record) {
    std::lock_guard lock(mutex_);
    pendingStopRecord_ = std::move(record);
}

std::optional<ExtensionStopRecord> ProviderRecords::lastStopRecord() const {
    std::lock_guard lock(mutex_);
    return lastStopRecord_;
}

std::optional<ExtensionStopRecord> ProviderRecords::takeLastStopRecord() {
    std::lock_guard lock(mutex_);
    auto taken = std::move(lastStopRecord_);
    lastStopRecord_.reset();
    return taken;
}

void ProviderRecords::returnLastStopRecord(ExtensionStopRecord record) {
    std::lock_guard lock(mutex_);
    if (!lastStopRecord_) lastStopRecord_ = std::move(record);
}

std::optional<ExtensionStopRecord> ProviderRecords::pendingStopRecord() const {
    std::lock_guard lock(mutex_);
    return pendingStopRecord_;
}

void ProviderRecords::setTunnelStartedAt(std::optional<Date> date) {
    std::lock_guard lock(mutex_);
    tunnelStartedAt_ = date;
}

std::optional<Date> ProviderRecords::tunnelStartedAt() const {
    std::lock_guard lock(mutex_);
    return tunnelStartedAt_;
}

void ProviderRecords::setHooks(ProxySettingsHook proxySettings, DNSConfigHook dnsConfig) {
    std::shared_ptr<const ProxySettingsHook> oldSettings;
    std::shared_ptr<const DNSConfigHook> oldDNS;
    {
        std::lock_guard lock(mutex_);
        oldSettings = std::move(proxySettingsHook_);
        oldDNS = std::move(dnsConfigHook_);
        // An empty function becomes a null pointer, which is what the deliver methods test.
        proxySettingsHook_ = proxySettings ? std::make_shared<const ProxySettingsHook>(std::move(proxySettings)) : nullptr;
        dnsConfigHook_ = dnsConfig ? std::make_shared<const DNSConfigHook>(std::move(dnsConfig)) : nullptr;
    }
    // The old hooks are released outside the lock: they may hold the last reference to a provider.
}

bool ProviderRecords::deliverProxySettings(ProxySettings settings) const {
    std::shared_ptr<const ProxySettingsHook> hook;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the hook alive through the call even if setHooks swaps it
        // meanwhile, so a delivery already under way can still reach the old hook. The call itself
        // runs unlocked, which lets a hook use these records.
        hook = proxySettingsHook_;
    }
    if (!hook) return false;
    (*hook)(std::move(settings));
    return true;
}

bool ProviderRecords::deliverDNSConfig(DNSConfig config) const {
    std::shared_ptr<const DNSConfigHook> hook;
    {
        std::lock_guard lock(mutex_);
        hook = dnsConfigHook_;
    }
    if (!hook) return false;
    (*hook)(std::move(config));
    return true;
}

} // namespace muvelo
