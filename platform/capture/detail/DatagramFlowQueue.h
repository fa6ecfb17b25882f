#pragma once

// The datagrams a flow source received for one UDP flow, waiting for the provider's read: at most
// `limit` of them (more are dropped, as the network may drop them), handed over whole to the one
// read that waits. The transparent capture's flows and the local proxy's SOCKS5 associations each
// keep one.

#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/provider/NetworkRules.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace muvelo::platform::capture::detail {

class DatagramFlowQueue {
public:
    explicit DatagramFlowQueue(std::size_t limit) : limit_(limit) {}

    // Answers at once with what waits, the flow's end (read closed, ended) or an error (released, a
    // read already waiting); else keeps `done` for the next datagram or the end. True when it waits.
    bool read(provider::DatagramsCompletion done);
    // Queues one datagram; `queued` (if any) runs once it is queued, before a waiting read gets all
    // that waits. False when it was dropped (the read side closed, released, ended or full).
    bool deliver(Bytes datagram, provider::HostEndpoint from, const std::function<void()>& queued = {});
    // The provider reads no more: what waits is dropped, a waiting read gets the end.
    void closeRead();
    // The flow was released: what waits is dropped, a waiting read and later ones fail.
    void release();
    // The flow ended (its socket or association is gone): a waiting read gets the end, later ones too.
    void end();

    // A read waits on an empty queue.
    bool readWaits() const;
    bool isReleased() const;
    bool isEnded() const;

private:
    using Batch = std::pair<std::vector<Bytes>, std::vector<provider::HostEndpoint>>;
    Batch takeLocked();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<std::pair<Bytes, provider::HostEndpoint>> queue_;
    provider::DatagramsCompletion pending_;
    bool readClosed_ = false, released_ = false, ended_ = false;
};

} // namespace muvelo::platform::capture::detail
