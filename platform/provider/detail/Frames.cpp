/*
 * Carries whole frames over a stream socket, where one call may move only part of the data, so
 * both directions loop until the full count is through. Nothing here locks: callers must keep two
 * writers off one descriptor, or their frames interleave.
 */
#include "platform/provider/detail/Frames.h"

#include "platform/provider/detail/Secure.h"

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace muvelo::platform::provider::detail {

namespace {

// 1: all read, 0: end of stream before anything, -1: failure or a cut-off frame.
int readExactly(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return done == 0 ? 0 : -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 1;
}

} // namespace

FrameRead readFrame(int fd, std::string& frame) {
    unsigned char header[4];
    const int got = readExactly(fd, reinterpret_cast<char*>(header), sizeof header);
    if (got == 0) return FrameRead::closed;
    if (got < 0) return FrameRead::failed;
    // Widened before the shift, as a byte promoted to int could overflow at 24 bits; 00 00 01 02
    // gives 258.
    const std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                                 std::uint32_t(header[2]) << 8 | std::uint32_t(header[3]);
    // Checked before allocating, so a header cannot demand nearly 4 GiB; the body stays unread,
    // leaving the stream off a frame boundary.
    if (length > maximumFrame) return FrameRead::tooLarge;
    frame.assign(length, '\0');
    // A stream ending right after the header yields 0 here and counts as failed, not closed.
    return readExactly(fd, frame.data(), length) == 1 || length == 0 ? FrameRead::frame : FrameRead::failed;
}

bool writeFrame(int fd, const std::string& frame) {
    if (frame.size() > maximumFrame) return false;
    const auto length = static_cast<std::uint32_t>(frame.size());
    std::string data;
    // With the full size reserved, appending never reallocates and leaves no stray copy that
    // secureZero would miss.
    data.reserve(frame.size() + 4);
    data.push_back(static_cast<char>(length >> 24));
    data.push_back(static_cast<char>(length >> 16));
    data.push_back(static_cast<char>(length >> 8));
    data.push_back(static_cast<char>(length));
    data += frame;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            secureZero(data);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The copy may hold start options.
    secureZero(data);
    return true;
}

} // namespace muvelo::platform::provider::detail
