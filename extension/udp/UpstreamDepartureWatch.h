#pragma once

// Lets a TCP upstream go once the app's side of its relay has ended: cancelling it at once would
// throw away the app's last bytes while a protocol layer still holds them, the connection still
// queues them or the server has not acknowledged them yet. The watch looks at the connection every
// 20 ms, reads and drops whatever the server still sends, and cancels the connection once its last
// bytes have left, when nothing moved for 15 s, after 60 s in all, when the connection fails or is
// cancelled elsewhere, or when the tunnel stops. One log line tells how the departure went.

#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Timer.h"
#include "shared/traffic/UpstreamDeparture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class TCPConnectionRegistry;

// How a departure watch finished.
struct UpstreamDepartureEnding {
    enum class Kind { cleared, gaveUp, cancelledElsewhere, tunnelStopping, connection };
    Kind kind = Kind::cleared;
    // With `connection`: "waiting: " or "failed: " and the error's description.
    std::string text;
};

// The live watch takes the defaults; tests shorten the times and observe.
struct UpstreamDepartureWatchSettings {
    platform::runtime::Seconds lookInterval{0.02};
    double stall = 15;
    double limit = 60;
    platform::runtime::Clock* clock = &platform::runtime::Clock::system();
    // Every reading, as it is judged, and the end with the judge's state, after the log line.
    std::function<void(const UpstreamDeparture::Reading&)> onLook;
    std::function<void(const UpstreamDepartureEnding&, const UpstreamDeparture&)> onFinished;
};

class UpstreamDepartureWatch : public std::enable_shared_from_this<UpstreamDepartureWatch> {
public:
    using Ending = UpstreamDepartureEnding;
    using Settings = UpstreamDepartureWatchSettings;

    // Takes the connection over; the caller keeps no reference. `layersHoldOutput` may be empty (no
    // layers), `meter` none. `registry` (whose teardown ends the watch) outlives the watch.
    static void begin(std::shared_ptr<platform::net::Connection> connection, std::function<bool()> layersHoldOutput,
                      std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID, TCPConnectionRegistry& registry);
    static void begin(std::shared_ptr<platform::net::Connection> connection, std::function<bool()> layersHoldOutput,
                      std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID, TCPConnectionRegistry& registry,
                      Settings settings);

    UpstreamDepartureWatch(std::shared_ptr<platform::net::Connection> connection, std::function<bool()> layersHoldOutput,
                           std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID, TCPConnectionRegistry& registry,
                           Settings settings);

private:
    void start();
    void stateChanged(const platform::net::ConnectionState& state);
    void receiveNext();
    void tick();
    void look(std::optional<std::uint64_t> unsentBytes);
    void finish(Ending ending);
    double uptime() const;

    const std::shared_ptr<platform::net::Connection> connection_;
    const std::function<bool()> layersHoldOutput_;
    const std::shared_ptr<UpstreamTransferMeter> meter_;
    const std::string bundleID_;
    Settings settings_;
    TCPConnectionRegistry& registry_;
    // On the connection's thread; everything below runs on it.
    const platform::runtime::SerialQueue queue_;
    UpstreamDeparture departure_;
    platform::runtime::Timer timer_;
    bool finished_ = false;
    bool measuring_ = false;
    // The connection told TCP figures at the last look (and is taken to, before the first).
    bool tcp_ = true;
    // The app's end.
    const platform::runtime::UptimeInstant startedAt_;
    // Keeps the watch until it finishes.
    std::shared_ptr<UpstreamDepartureWatch> self_;
};

} // namespace muvelo
