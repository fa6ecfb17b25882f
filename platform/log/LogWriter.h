#pragma once

#include <cstddef>

#include "platform/log/LogSink.h"

namespace muvelo::platform::log {

// The process's lines reach their sink on one writer thread, so a slow sink (a pipe, a file,
// journald) costs the logging thread a copy of the line, not the write. The queue is bounded: a
// line it cannot take is dropped, and once lines flow again one notice says how many were lost
// (the sink's own drops included). Fault lines are written before log() returns, after every line
// queued before them. The queue drains when the sink is replaced and when the process exits.
inline constexpr std::size_t queuedLineLimit = 4096;
inline constexpr std::size_t queuedByteLimit = 1024 * 1024;
// A longer line is not queued: it is written whole on the logging thread, after the queued ones.
inline constexpr std::size_t queuedTextByteLimit = 16 * 1024;

// Returns once every line logged before the call is written, or after a short deadline when the
// sink does not take them. Does not wait when called from the writer itself (a sink that logs).
void flush() noexcept;

// For a fatal signal's handler (async-signal-safe): waits a short while for the writer to write
// the lines queued so far, so that they are not lost with the process.
void awaitQueuedLinesInSignalHandler() noexcept;

namespace detail {
// Queues the line (or, for a fault, a long line or once the process is exiting, writes it in place).
void submit(const Record& record) noexcept;
} // namespace detail

} // namespace muvelo::platform::log
