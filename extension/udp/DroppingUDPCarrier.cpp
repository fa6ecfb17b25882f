/*
 * Counts and discards the datagrams of a refused UDP flow while the flow itself stays open. The
 * counter does two jobs: its step from 0 to 1 picks the one datagram that is logged, and its value
 * at the stop goes into the closing log line. The row is handed to a spawned task, since writing
 * it is a coroutine and the datagram path is not.
 */
#include "extension/udp/DroppingUDPCarrier.h"

#include "extension/udp/UDPFlowRows.h"
#include "extension/udp/UDPHostDatagrams.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ConnectionLogger.h"

namespace muvelo {

DroppingUDPCarrier::DroppingUDPCarrier(UDPRefusal refusal, FlowAttribution attribution, ConnectionLogger& rows)
    : refusal_(std::move(refusal)), attribution_(std::move(attribution)), rows_(rows) {}

void DroppingUDPCarrier::start() {
    PubLog::proxy().infoDeferred([&] {
        return refusal_.logLine(attribution_.bundleID) + " \u2014 the flow stays open and its datagrams are dropped";
    });
}

void DroppingUDPCarrier::carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) {
    std::optional<std::string> first;
    muvelo::forEachHostDatagram(datagrams, endpoints, [&](const Bytes&, const platform::provider::HostEndpoint& endpoint, std::uint16_t port) {
        // fetch_add returns the value before the add, so even with concurrent callers exactly one
        // datagram sees 0 and fills `first`.
        if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0)
            first = endpoint.hostname + ":" + std::to_string(port);
        return true;
    });
    if (!first || !rows_.isEnabled()) return;
    ConnectionLogDTO row = udpConnectionRow(attribution_, *first, Date::now());
    row.action = ConnectionLogDTO::ConnectionAction::block;
    row.matchedVia = attribution_.matchedVia;
    // The task holds the logger by reference, so the logger must outlive it. The row is moved in
    // because this call's locals may be gone when the task runs.
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                     [&rows = rows_, row = std::move(row)]() mutable -> asio::awaitable<void> {
                                         co_await rows.log(std::move(row));
                                     });
}

void DroppingUDPCarrier::stop(const std::string& reason) {
    const std::int64_t count = dropped();
    PubLog::proxy().infoDeferred([&] {
        return "[" + attribution_.bundleID + "] Dropped UDP flow released (" + reason + "); " + std::to_string(count) +
               " datagrams dropped";
    });
}

std::int64_t DroppingUDPCarrier::dropped() const { return dropped_.load(std::memory_order_relaxed); }

} // namespace muvelo
