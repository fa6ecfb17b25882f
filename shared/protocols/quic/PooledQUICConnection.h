#pragma once

// What an HTTP/3, Hysteria2 or TUIC connection gives the QUIC carrier pool. The checks answer from the
// state the connection's own queue keeps, read under its lock, so the pool never blocks on that queue; a
// connection never waits for its pool.

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace muvelo::platform::net {
class Connection;
} // namespace muvelo::platform::net

namespace muvelo {

class PooledQUICConnection {
public:
    virtual ~PooledQUICConnection() = default;

    // The QUIC connection failed or was closed.
    virtual bool hasEnded() const = 0;
    // No stream counts against the stream limit and no UDP session is open.
    virtual bool isIdle() const = 0;
    // The server's limit of bidirectional streams is known and reached.
    virtual bool isAtStreamLimit() const = 0;
    // Why it ended (a TUIC connection's own reason before the QUIC one); none while it runs.
    virtual std::exception_ptr endError() const = 0;
    // Runs `handler` once, on the connection's queue, when it ends; at once when it has ended.
    virtual void onEnd(std::function<void(std::exception_ptr)> handler) = 0;
    // Asynchronously on its queue: ends it with an error made from `reason` and closes its streams.
    virtual void close(std::string reason) = 0;
    // A new bidirectional stream; throws when none can be opened.
    virtual std::shared_ptr<platform::net::Connection> openStream() = 0;
};

} // namespace muvelo
