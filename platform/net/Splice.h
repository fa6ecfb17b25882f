#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/net/Connection.h"

namespace muvelo::platform::net {

// True when bytes can move from `from` to `to` inside the kernel: both plain stream sockets (TCP or
// Unix), with no TLS and no framer between them and the caller.
bool canSplice(const Connection& from, const Connection& to);
// True when `c` could be one side of such a relay.
bool isSpliceable(const Connection& c);

// One direction of a plain relay moved by splice() through a pipe, never through user space. Both
// connections must be ready, `from` with no receive pending and `to` with no send pending; while it
// runs the caller issues neither on them. Bytes `from` had already read go first. It ends at
// `from`'s end of stream (then `to` is half-closed, as a final send would), at an error of either
// side (that side fails with it), or when either is cancelled; then `completion` runs once on
// `queue` with the bytes moved and the error (ECANCELED for a cancelled side, also one cancelled
// before the start; EINVAL at once when canSplice() is false or another precondition does not hold). Best run with both connections on one thread (makeSameThreadQueue).
// `sourceEnded`, when given, runs once at `from`'s end of stream, on the relay's own thread (not on
// `queue`) and before `to` is half-closed: whoever relays the other way learns of that end only
// after it, so the order of the two ends is seen as it happened. It must be quick and thread-safe.
// `progress`, when given, runs on the relay's own thread as the relay pauses (to wait for the source
// or for room in the sink) and once before `completion` is queued: with the bytes moved since its
// last call and whether the relay now waits for room in the sink. A pause that changes neither is
// not told. Its counts add up to the completion's. It must be quick and thread-safe.
using SpliceCompletion = std::function<void(uint64_t bytes, std::optional<NWError> error)>;
using SpliceProgress = std::function<void(uint64_t moved, bool waitsForSink)>;
void spliceRelay(std::shared_ptr<Connection> from, std::shared_ptr<Connection> to, runtime::SerialQueue queue,
                 SpliceCompletion completion, std::function<void()> sourceEnded = {}, SpliceProgress progress = {});

}  // namespace muvelo::platform::net
