/*
 * Adds bytes to the end of a file in one open, write and close; as the open does not create, a
 * missing file is a failure.
 */
#include "platform/system/FileAppend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace muvelo::platform::system {

bool appendToExistingFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Closing can report a late write error, so it counts too. After a failure, part of the bytes
    // may remain in the file.
    const bool closed = ::close(fd) == 0;
    return written == bytes.size() && closed;
}

} // namespace muvelo::platform::system
