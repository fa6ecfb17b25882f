#pragma once

// The proxy settings in force for the extension's flow paths: one value, replaced whole by its
// writers and copied out by its readers, on its own actor. The extension graph owns the one in force and
// hands it to the parts made over it.

#include "platform/runtime/Actor.h"
#include "shared/model/ProxySettings.h"

#include <mutex>

namespace muvelo {

class ProxySettingsStore : public platform::runtime::Actor {
public:
    ProxySettingsStore();

    asio::awaitable<ProxySettings> settings();
    asio::awaitable<void> replace(ProxySettings settings);

    // The same without a hop: a read takes a copy under a lock of its own, so that a flow's start may
    // read it from any thread, an executor's included. The write still goes through the queue.
    ProxySettings settingsNow();
    void replaceNow(ProxySettings settings);

private:
    // Taken by writers (on the queue) and by settingsNow.
    std::mutex readLock_;
    ProxySettings settings_;
};

} // namespace muvelo
