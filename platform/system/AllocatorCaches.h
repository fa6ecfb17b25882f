#pragma once

// The allocator's caches of freed blocks kept by every thread, bounded for a program with a thread
// per processor.

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::system {

// The allocator's settings (GLIBC_TUNABLES, `current` as it reads now) with its threads' caches
// keeping freed blocks of up to 256 bytes only; none when `current` sets that bound already (the
// user's own, or an earlier start's).
std::optional<std::string> tunablesBoundingThreadCaches(std::string_view current);

// glibc's threads each keep several KiB of freed blocks for reuse, most of it in blocks of up to a
// KiB: on a program with an event loop per processor that is memory kept for flows long gone, and
// it grows with the processors. The setting is read only as a program starts, so the program is
// started again, in the same process, with it (the environment its children see is put back as it
// was). Returns when that is not needed or not possible: under a sanitizer's allocator, for a
// program started with raised rights (whose allocator settings glibc ignores), or when the start
// failed. First thing in main, before any thread or descriptor is made.
void boundAllocatorThreadCaches(char** argv);

} // namespace muvelo::platform::system
