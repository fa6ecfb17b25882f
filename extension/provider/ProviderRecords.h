#pragma once

// What the provider's entries share with the app-message handling, process-wide: the stop records,
// when the tunnel started, and the hooks through which settings messages reach the running provider.

#include "platform/foundation/Date.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/model/ProxySettings.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace muvelo {

class ProviderRecords {
public:
    using ProxySettingsHook = std::function<void(ProxySettings)>;
    using DNSConfigHook = std::function<void(DNSConfig)>;


    // The start: the previous run's stop record becomes the one the app can ask for.
    void movePendingStopRecord();
    void setPendingStopRecord(ExtensionStopRecord record);
    std::optional<ExtensionStopRecord> lastStopRecord() const;
    // The record the app asks for, handed over once: taken and cleared in one step.
    std::optional<ExtensionStopRecord> takeLastStopRecord();
    // A taken record whose reply was never sent; a newer record is kept instead.
    void returnLastStopRecord(ExtensionStopRecord record);
    std::optional<ExtensionStopRecord> pendingStopRecord() const;

    void setTunnelStartedAt(std::optional<Date> date);
    std::optional<Date> tunnelStartedAt() const;

    // Each replaces (and releases) the hook held before; empty clears it.
    void setHooks(ProxySettingsHook proxySettings, DNSConfigHook dnsConfig);
    // False when no provider runs to take them.
    bool deliverProxySettings(ProxySettings settings) const;
    bool deliverDNSConfig(DNSConfig config) const;

private:
    mutable std::mutex mutex_;
    std::optional<ExtensionStopRecord> lastStopRecord_;
    std::optional<ExtensionStopRecord> pendingStopRecord_;
    std::optional<Date> tunnelStartedAt_;
    std::shared_ptr<const ProxySettingsHook> proxySettingsHook_;
    std::shared_ptr<const DNSConfigHook> dnsConfigHook_;
};

} // namespace muvelo
