#pragma once

// Whether the bytes handed to an upstream TCP connection after the app's side ended have really left
// (sent and acknowledged), judged from repeated readings of the connection; and the meter of what was
// handed to a connection against what went on the wire, from which the unsent bytes are derived.

#include "platform/net/Connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace muvelo {

struct UpstreamDeparture {
    // One look at the connection.
    struct Reading {
        bool layersHoldOutput = false;
        // Sent bytes not yet acknowledged; none without TCP metadata.
        std::optional<std::uint32_t> awaitingAcknowledgement;
        // Handed to the connection and not yet on the wire; none when no measurement came with the look.
        std::optional<std::uint64_t> unsentBytes;

        // Nothing outstanding: no layer holds output, and both figures are absent or zero.
        bool isClear() const;
        friend bool operator==(const Reading&, const Reading&) = default;
    };

    enum class Verdict { keepWatching, departed, gaveUp };

    // Seconds without any change in the readings before giving up.
    double stall = 15;
    // Seconds since the first look before giving up.
    double limit = 60;
    // Times are seconds of the uptime clock.
    std::optional<double> startedAt;
    std::optional<double> lastMovedAt;
    std::optional<Reading> previous;
    std::int64_t clearInARow = 0;
    std::int64_t looks = 0;
    std::optional<std::uint32_t> peakAwaitingAcknowledgement;

    // One clear look is never enough: departed needs two clear looks in a row.
    Verdict look(const Reading& reading, double now);
};

class UpstreamTransferMeter : public std::enable_shared_from_this<UpstreamTransferMeter> {
public:
    struct Totals {
        // Application bytes handed to the connection.
        std::uint64_t handed = 0;
        // Transport bytes sent less those sent again.
        std::uint64_t transmitted = 0;
        friend bool operator==(const Totals&, const Totals&) = default;
    };

    // Starts the first report at once. Kept in a shared_ptr: a measurement holds the meter until it is in.
    explicit UpstreamTransferMeter(std::shared_ptr<platform::net::Connection> connection);
    static std::shared_ptr<UpstreamTransferMeter> make(std::shared_ptr<platform::net::Connection> connection) {
        return std::make_shared<UpstreamTransferMeter>(std::move(connection));
    }

    // Collects the running report (the next period goes on from here); on `queue`, adds it to the totals
    // and hands the new totals to `handler`. A connection that keeps no reports hands the totals unchanged.
    void measure(platform::runtime::SerialQueue queue, std::function<void(Totals)> handler);

    Totals totals() const;

    // Adds one collected report; answers the new totals. A report with more retransmitted than sent
    // bytes adds nothing to `transmitted`.
    Totals add(const platform::net::DataTransferReport& report);

private:
    std::shared_ptr<platform::net::Connection> connection_;
    mutable std::mutex lock_;
    std::shared_ptr<platform::net::PendingDataTransferReport> running_;
    Totals totals_;
};

} // namespace muvelo
