#pragma once

// The kill switch's filter system over the extension host's filter manager: the one content-filter
// configuration of this app, kept by MuveloCore.

#include "app/killswitch/KillSwitchFilterSystem.h"
#include "platform/provider/FilterDataProvider.h"

#include <functional>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::provider {
class FilterManager;
}

class HostFilterSystem final : public KillSwitchFilterSystem {
public:
    static constexpr const char* extensionBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    static constexpr const char* description = "Muvelo Kill Switch";
    // How long a refusal waits to learn where MuveloCore's local proxy listens.
    static constexpr double localProxyAskLimit = 2.0;

    // Asks MuveloCore where its local proxy listens ("127.0.0.1:24180"); the answer, on the main actor,
    // is empty when it does not answer or captures transparently. A refusal asks it: the host refuses
    // the filter under the local proxy, where the filter could hold no app.
    using LocalProxyAddresses = std::function<void(std::function<void(std::vector<std::string>)>)>;

    // `manager` outlives the system; it is used on the main thread only.
    HostFilterSystem(platform::provider::FilterManager& manager, LocalProxyAddresses localProxy)
        : manager_(&manager), localProxy_(std::move(localProxy)) {}

    asio::awaitable<KillSwitchFilterRecord> load() override;
    bool heldByBootFilter() override;
    // Saves over the manager as last loaded (callers load first), keeping its other settings.
    asio::awaitable<void> save(KillSwitchFilterSave save) override;
    asio::awaitable<void> remove() override;

    // The vendor dictionary in the property-list kinds the host keeps, and back.
    static platform::provider::PlistDictionary plistOf(const VendorConfiguration& dictionary);
    static VendorConfiguration vendorOf(const platform::provider::PlistDictionary& plist);

private:
    asio::awaitable<bool> runsLocalProxy() const;

    platform::provider::FilterManager* manager_;
    LocalProxyAddresses localProxy_;
};

} // namespace muvelo
