#pragma once

// The proxy settings in force for the extension's flow paths: one value, replaced whole by its
// writers and copied out by its readers, on its own actor.

#include "platform/runtime/Actor.h"
#include "shared/model/ProxySettings.h"

namespace muvelo {

class ProxySettingsStore : public platform::runtime::Actor {
public:
    // The installed extension graph's; with none installed, one made on first use and never freed.
    static ProxySettingsStore& shared();
    ProxySettingsStore();

    asio::awaitable<ProxySettings> settings();
    asio::awaitable<void> replace(ProxySettings settings);

    // The same for threads that may block.
    ProxySettings settingsNow();
    void replaceNow(ProxySettings settings);

private:
    ProxySettings settings_;
};

} // namespace muvelo
