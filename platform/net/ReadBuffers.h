#pragma once

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <functional>

namespace muvelo::platform::net {

// The read buffers of the calling thread's event loop, shared with its connections: a buffer read by
// one owner and written by another on the same loop comes back here once written, so a relay cycles
// the same few buffers instead of allocating (and zero-filling) one per chunk. A buffer taken is
// readBufferSize() bytes long, its bytes unspecified.
std::size_t readBufferSize();
Bytes takeReadBuffer();
// One of at least `atLeast` bytes (at most readBufferSize()), as long as it is pooled already: a buffer
// to write over, filled only where it is shorter than asked.
Bytes takeReadBuffer(std::size_t atLeast);
// A buffer of `size` bytes to write over, its bytes unspecified: for half a read buffer or more, a
// pooled one with room for them (the newest such), filled only where it is shorter than asked; else
// a new one. A writer that seals into it skips the fill of a new buffer, and the buffer comes back
// here once written.
Bytes takeWriteBuffer(std::size_t size);
// Kept when it is of read size, the pool has room and the caller runs on a loop; freed otherwise.
void giveReadBuffer(Bytes&& buffer);
// Frees every pooled buffer, on each loop, then calls `then` on the last of them: for a process
// giving its freed memory back once many flows ended, whose next flows fill the pool again as they
// need it.
void releasePooledReadBuffers(std::function<void()> then);

}  // namespace muvelo::platform::net
