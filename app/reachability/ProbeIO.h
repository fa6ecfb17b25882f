#pragma once

// The waits every probe is made of: a connection until it is ready, one send and one receive, each under
// its own deadline on the clock the prober is handed, so that no probe hangs on a silent server.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"

#include <exception>
#include <memory>
#include <optional>

namespace muvelo {

class ProbeIO {
public:
    // Deadlines run on `clock`, their actions on `timers`.
    ProbeIO(double ioTimeout, platform::runtime::Clock& clock, asio::any_io_executor timers);

    double ioTimeout() const noexcept { return ioTimeout_; }
    platform::runtime::Clock& clock() const noexcept { return clock_; }
    const asio::any_io_executor& timers() const noexcept { return timers_; }

    // Starts the unstarted connection; throws ProbeError "timeout", "cancelled" or the readable text of a
    // failed state, and then the connection has been cancelled. A waiting state waits on to the deadline.
    asio::awaitable<void> waitUntilReady(std::shared_ptr<platform::net::Connection> connection, double timeout) const;
    // One complete message within ioTimeout. Throws ProbeError or ServerTLSAlert; a send that timed out
    // stays pending until the caller cancels the connection.
    asio::awaitable<void> send(Bytes bytes, std::shared_ptr<platform::net::Connection> connection) const;
    // At least `minimum` and at most 2048 bytes within `timeout` (none: ioTimeout). Throws ProbeError
    // "no data" at the end of the stream, "timeout", or the error of the read (its bytes dropped).
    asio::awaitable<Bytes> receive(std::shared_ptr<platform::net::Connection> connection, std::size_t minimum,
                                   std::optional<double> timeout = std::nullopt) const;

    // A TLS status of a known server alert as ServerTLSAlert, any other as ProbeError with its text.
    static std::exception_ptr networkFailure(const platform::net::NWError& error);

    static constexpr std::size_t maximumRead = 2048;

private:
    double ioTimeout_;
    platform::runtime::Clock& clock_;
    asio::any_io_executor timers_;
};

} // namespace muvelo
