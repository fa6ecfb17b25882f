#pragma once

// The kill switch's filter system over the extension host's filter manager: the one content-filter
// configuration of this app, kept by MuveloCore.

#include "app/killswitch/KillSwitchFilterSystem.h"
#include "platform/provider/FilterDataProvider.h"

namespace muvelo {

namespace platform::provider {
class FilterManager;
}

class HostFilterSystem final : public KillSwitchFilterSystem {
public:
    static constexpr const char* extensionBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    static constexpr const char* description = "Muvelo Kill Switch";

    // `manager` outlives the system; it is used on the main thread only.
    explicit HostFilterSystem(platform::provider::FilterManager& manager) : manager_(&manager) {}

    asio::awaitable<KillSwitchFilterRecord> load() override;
    // Saves over the manager as last loaded (callers load first), keeping its other settings.
    asio::awaitable<void> save(KillSwitchFilterSave save) override;
    asio::awaitable<void> remove() override;

    // The vendor dictionary in the property-list kinds the host keeps, and back.
    static platform::provider::PlistDictionary plistOf(const VendorConfiguration& dictionary);
    static VendorConfiguration vendorOf(const platform::provider::PlistDictionary& plist);

private:
    platform::provider::FilterManager* manager_;
};

} // namespace muvelo
