#pragma once

// A stream socket made on an event loop's own executor: the type a stream connection's I/O runs on.
// asio registers a socket with its loop's epoll when the socket is made and can move it to another
// executor type only by leaving epoll; a socket accepted or wrapped as this type is carried to the
// connection that takes it over, registered once.

#include <asio/any_io_executor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>

#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"

namespace muvelo::platform::net {

using LoopExecutor = asio::io_context::executor_type;
using LoopStreamSocket = asio::basic_stream_socket<asio::generic::stream_protocol, LoopExecutor>;

// The executor of the event loop under `executor` (a loop's own, or a strand over one); the next
// loop's for any other executor.
LoopExecutor loopExecutorOf(const asio::any_io_executor& executor);

// For a socket whose descriptor was made non-blocking as it was accepted (accept4 with SOCK_NONBLOCK):
// its reads and writes then never wait, as after non_blocking(true), without that call's system call.
void noteAcceptedNonBlocking(LoopStreamSocket& socket);

// adoptConnectedStream for a socket object: when it is already on the loop the connection runs on
// (that of `loopOf`, else the caller's or the next), it stays registered as it is.
std::shared_ptr<Connection> adoptConnectedStream(LoopStreamSocket socket,
                                                 const std::optional<runtime::SerialQueue>& loopOf = std::nullopt);
// The same for a TCP socket whose peer is known already (it came with the accept): nothing is asked of
// the socket.
std::shared_ptr<Connection> adoptConnectedStream(LoopStreamSocket socket, Endpoint remote,
                                                 const std::optional<runtime::SerialQueue>& loopOf);

}  // namespace muvelo::platform::net
