#pragma once

// A UDP flow the provider takes but relays as it is, without asking the rules: an exited sender,
// an IPv6 socket sending to IPv4, a flow near a wake. Each destination gets one socket of its own;
// replies go back to the app as coming from that destination.

#include "platform/provider/AppProxyFlow.h"
#include "shared/groups/RoutedConnections.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace muvelo {

namespace platform::net {
class Connection;
} // namespace platform::net

class PassThroughUDPSession final : public RoutedConnection,
                                    public std::enable_shared_from_this<PassThroughUDPSession> {
public:
    // Destinations one session relays to at once; datagrams to further ones are dropped.
    static constexpr std::size_t maxPeers = 64;
    static constexpr std::size_t maxDatagram = 65535;

    struct Options {
        std::shared_ptr<platform::provider::AppProxyUDPFlow> flow;
        std::string bundleID;
        std::string label;
        // The routing generation the pass-through was planned at.
        std::int64_t generation = 0;
        // Called once when the session ends, however it ended.
        std::function<void(const std::string& detail)> onEnded;
    };

    explicit PassThroughUDPSession(Options options);
    ~PassThroughUDPSession() override;

    // Opens the flow and relays until the app closes it or the session is ended.
    void run();
    // Ends the session once: both sides of the flow close with "connection aborted", every
    // destination socket is cancelled, then onEnded runs. Later calls do nothing.
    void end(const std::string& detail);

    bool hasEnded() const;
    std::size_t peerCount() const;
    const std::string& bundleID() const noexcept { return options_.bundleID; }
    const std::string& label() const noexcept { return options_.label; }
    std::int64_t plannedGeneration() const noexcept { return options_.generation; }

    // It passed no policy group: nothing to re-decide or interrupt.
    void recheckRoute() override {}
    std::optional<OutboundReference> memberThrough(const UUID&) const override { return std::nullopt; }
    void interrupt(const std::string&) override {}

private:
    void readNext();
    void relay(Bytes datagram, const platform::provider::HostEndpoint& destination);
    void receiveFrom(std::shared_ptr<platform::net::Connection> peer, platform::provider::HostEndpoint source);

    const Options options_;
    mutable std::mutex stateLock_;
    bool ended_ = false;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<platform::net::Connection>> peers_;
};

} // namespace muvelo
