#pragma once

#include <cstddef>
#include <string>

namespace muvelo::platform::provider::detail {

// The control socket's frames: a 32-bit big-endian length, then that many bytes of JSON.
inline constexpr std::size_t maximumFrame = 64u << 20;

enum class FrameRead { frame, closed, failed, tooLarge };

FrameRead readFrame(int fd, std::string& frame);
bool writeFrame(int fd, const std::string& frame);

} // namespace muvelo::platform::provider::detail
