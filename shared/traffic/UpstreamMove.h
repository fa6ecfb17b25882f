#pragma once

// How a live upstream connection lost its network, and the watch that reports it: the path's viability,
// a better path, and the interface the path uses. Relays that keep a peer connection per destination
// drop it on the first move, and the next datagram dials again on the network that is up now.

#include "platform/net/Connection.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class UpstreamMove {
public:
    enum Kind { notViable, betterPath, localAddressGone, pathMoved };

    constexpr UpstreamMove(Kind kind) : kind_(kind) {}  // NOLINT: a move is named by its kind
    constexpr Kind kind() const { return kind_; }
    // For log lines, e.g. "a better network is up".
    std::string_view description() const;

    friend constexpr bool operator==(UpstreamMove, UpstreamMove) = default;

    // The interface a connection's path used at its latest update.
    class PathInterface {
    public:
        // True when the path moved a ready connection from one named interface to another. A given
        // name is recorded whether or not the connection is ready; none changes nothing.
        bool update(const std::optional<std::string>& name, bool ready);

    private:
        std::mutex lock_;
        std::optional<std::string> last_;
    };

    // Passes on only the first move ever reported; later ones are dropped.
    class FirstMove {
    public:
        explicit FirstMove(std::function<void(UpstreamMove)> deliver) : deliver_(std::move(deliver)) {}
        // `deliver` runs outside the lock, on the caller's thread.
        void report(UpstreamMove move);

    private:
        std::mutex lock_;
        bool reported_ = false;
        const std::function<void(UpstreamMove)> deliver_;
    };

    // Installs the connection's viability, better-path and path handlers so that its moves reach
    // `report` (in practice a FirstMove's). The handlers hold the connection weakly. A relay reports
    // localAddressGone itself, when the address it sent from disappears.
    static void watch(const std::shared_ptr<platform::net::Connection>& connection,
                      std::function<void(UpstreamMove)> report);

private:
    Kind kind_;
};

} // namespace muvelo
