#pragma once

// Internal to platform/net sources: the asio side of the shared executor.

#include <asio/any_io_executor.hpp>

#include "platform/runtime/EventLoop.h"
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
// The strand of an owner pinned to the given event loop, shared by every such owner there: the I/O
// objects of the owner are made on that loop too.
inline Strand loopStrand(const asio::any_io_executor& loop) {
    tls::initializeLibrary();
    return runtime::EventLoop::sharedQueue(loop);
}

}  // namespace muvelo::platform::net
