#pragma once

// The asio side of the shared executor, for every module whose sockets run on it.

#include <asio/any_io_executor.hpp>

#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/tls/Library.h"

namespace muvelo::platform::net {

inline asio::any_io_executor ioExecutor() {
    tls::initializeLibrary();
    return runtime::Executor::shared().executor();
}
// Each connection, listener and monitor runs its own state on one serial queue.
inline runtime::SerialQueue makeOwnQueue(const char* label) {
    tls::initializeLibrary();
    return runtime::SerialQueue(label);
}
// The queue of an owner pinned to the given event loop, shared by every such owner there: the I/O
// objects of the owner are made on that loop too.
inline runtime::SerialQueue loopQueue(const asio::any_io_executor& loop) {
    tls::initializeLibrary();
    return runtime::EventLoop::sharedQueue(loop);
}

}  // namespace muvelo::platform::net
