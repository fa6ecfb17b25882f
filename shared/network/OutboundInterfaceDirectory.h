#pragma once

// The directory of the interfaces on the current network path: turns an interface
// name, or the interface of an app's flow, into an interface a connection can be bound to.

#include "platform/net/Interface.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "shared/network/OutboundInterfaceError.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class OutboundInterfaceDirectory : public std::enable_shared_from_this<OutboundInterfaceDirectory> {
public:
    using MonitorFactory = std::function<std::shared_ptr<platform::net::PathMonitor>()>;
    // The kernel's interface of a name ("192.0.2.1%name" parsed as a scoped address), known or not.
    using InterfaceByName = std::function<std::optional<platform::net::Interface>(const std::string&)>;

    static constexpr double firstSnapshotWait = 0.5;
    static constexpr double firstSnapshotPoll = 0.005;

    static std::shared_ptr<OutboundInterfaceDirectory> make(MonitorFactory makeMonitor = platform::net::PathMonitor::make,
                                                            InterfaceByName interfaceByName = {},
                                                            platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // Starts following the path once; later calls do nothing.
    void start();
    // From what the directory holds now.
    OutboundInterfaceLookup lookup(const std::string& name) const;
    // After the first path update, or half a second without one.
    asio::awaitable<OutboundInterfaceLookup> resolve(std::string name);
    asio::awaitable<void> awaitFirstSnapshot();
    // The listed interface with the flow's interface index, when binding is asked for.
    std::optional<platform::net::Interface> currentInterface(const std::optional<platform::net::Interface>& flowInterface,
                                                             bool bind) const;
    bool hasPath() const;

private:
    OutboundInterfaceDirectory(MonitorFactory makeMonitor, InterfaceByName interfaceByName, platform::runtime::Clock& clock);

    MonitorFactory makeMonitor_;
    InterfaceByName interfaceByName_;
    platform::runtime::Clock& clock_;
    platform::runtime::SerialQueue queue_;
    mutable std::mutex lock_;
    std::shared_ptr<platform::net::PathMonitor> monitor_;
    std::vector<platform::net::Interface> available_;
    bool hasPath_ = false;
};

} // namespace muvelo
