#pragma once

// Internal to platform/net sources: the asio side of the shared executor.

#include <asio/any_io_executor.hpp>

#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/tls/Library.h"

namespace muvelo::platform::net {

// Each connection, listener and monitor runs its own state on one serial queue.
using Strand = runtime::SerialQueue;

inline asio::any_io_executor ioExecutor() {
    tls::initializeLibrary();
    return runtime::Executor::shared().executor();
}
inline Strand makeStrand(const char* label) {
    tls::initializeLibrary();
    return runtime::SerialQueue(label);
}
// A strand on the given event loop: the I/O objects of the same owner are made on that loop too.
inline Strand makeStrand(const char* label, const asio::any_io_executor& loop) {
    tls::initializeLibrary();
    return runtime::SerialQueue(label, loop);
}

}  // namespace muvelo::platform::net
