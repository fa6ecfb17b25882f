#pragma once

// The latency test's reads and writes on its own connection: each an awaitable with a hard deadline,
// stamped with the monotonic clock it is handed, its network errors turned into LatencyError (or
// ServerTLSAlert for an alert that refuses the client). A deadline that passes leaves the send or read
// pending on the connection; its late completion is ignored, and the caller cancels the connection.
// The clock handed in outlives the connection: a late completion still reads it.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "shared/groups/URLTestExchange.h"

#include <exception>

namespace muvelo::latency {

using platform::runtime::Clock;
using platform::runtime::ContinuousInstant;

// One read moves at most this many bytes.
inline constexpr std::size_t readLimit = 1024;
inline constexpr double stepTimeout = 10;
inline constexpr double reuseTimeout = 3;

// A known TLS alert status becomes ServerTLSAlert, a reset or broken pipe noReply (the far end hung
// up), every other error linkFailed with its text.
std::exception_ptr mappedNetworkError(const platform::net::NWError& error);
// An opening that failed on a reset or a broken pipe (the TLS handshake's, the HTTP CONNECT's) as
// noReply too; any other error unchanged.
std::exception_ptr hangUpAsNoReply(std::exception_ptr error);

// The instant read just before the bytes were handed to the connection.
asio::awaitable<ContinuousInstant> send(Bytes data, platform::net::Connection& connection, double timeout, Clock& clock);
// One read of `minLength` (at least 1) to readLimit bytes; noReply at the end of the stream.
asio::awaitable<URLTestExchange::Received> receiveOnce(platform::net::Connection& connection, std::size_t minLength,
                                                       double timeout, Clock& clock);
// At least `count` bytes (at most readLimit) unless the peer closed after some; 10 s per read. The
// first read's errors are raised, later ones too except noReply, which returns what was held.
asio::awaitable<Bytes> receiveAtLeast(platform::net::Connection& connection, std::size_t count, Clock& clock);

} // namespace muvelo::latency
