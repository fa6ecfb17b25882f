#pragma once

// The one way this layer reads a whole file or a symbolic link: bounded, EINTR retried, the errno
// kept on failure.

#include "platform/system/ProcessInfo.h"

#include <cstddef>
#include <string>

namespace muvelo::platform::system {

// The whole file (at most `limit` bytes), or the open/read errno.
ProcessResult<std::string> readFile(const std::string& path, std::size_t limit = 16u << 20);
// A symbolic link's target (at most `limit` bytes; longer gives ENAMETOOLONG), or the errno.
ProcessResult<std::string> readLink(const std::string& path, std::size_t limit = 4096);

} // namespace muvelo::platform::system
