#pragma once

// The calling thread's stack as text, for records of unexpected exceptions, and whether the calling
// thread is the process's main thread.

#include <cstddef>
#include <string>
#include <vector>

namespace muvelo::platform::system {

// Up to `maxFrames` return addresses of the current stack, the caller of this function first (this
// function's own frame is dropped), each described: "?" for a null address; for an address inside a
// loaded image, the image's file name ("?" when it has no path), "+0x" and the offset from the image's
// base in lower-case hexadecimal, then a space and the symbol when there is one; else "0x" and the
// address in lower-case hexadecimal.
std::vector<std::string> describedCallStack(std::size_t maxFrames);

// True on the thread that started the process.
bool onMainThread();

} // namespace muvelo::platform::system
