#pragma once

#include <cstddef>
#include <memory>

#include "platform/net/Connection.h"

namespace muvelo::platform::net {

// Two stream connections joined inside this process, unstarted: what one end sends the other
// receives, the buffers handed over as they were sent, with no socket, no kernel and no event
// registration. Each is ready once started. A send completes once no more than `unreadWindow` bytes
// up to its end are still unread by the other end, so a reader that stops holds the writer back
// and an idle pair holds no buffer. Cancelling an end is an end of stream for the other after the
// bytes sent before it; forceCancel fails the other with ECONNRESET; a send towards an end that is
// gone fails the sender with ECONNRESET. `tcpMetadata()` tells the bytes sent and not yet read by
// the other end (as unsent bytes); the data-transfer report counts them as on the wire once read.
struct InProcessPair {
    std::shared_ptr<Connection> first;   // with the framers of its parameters on top
    std::shared_ptr<Connection> second;  // plain
};

// `firstHome` and `secondHome` are each end's own queue: where it delivers before it is started,
// and what its makeSameThreadQueue() gives (framers over the first run their work there).
InProcessPair makeInProcessPair(Parameters firstParameters, runtime::SerialQueue firstHome, runtime::SerialQueue secondHome);

// Each end's queue may run on another thread: a writer needs this much slack to go on while the
// reader's thread is busy elsewhere (a quarter of it held a fast carrier back on a loaded machine).
inline constexpr std::size_t unreadWindow = 1024 * 1024;

}  // namespace muvelo::platform::net
