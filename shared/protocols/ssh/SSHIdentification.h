#pragma once

// The identification lines exchanged before any packet: the client's own line, and the reader that
// finds the server's line behind the other lines a server may send first.

#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

// Lines before the identification line, and the bytes they may take.
inline constexpr int sshMaximumBannerLines = 64;
inline constexpr std::size_t sshMaximumBannerBytes = 8192;
// The identification line with its line end.
inline constexpr std::size_t sshMaximumIdentificationBytes = 255;

// "SSH-2.0-Muvelo_" and the version with "-", whitespace and non-ASCII characters as "_".
std::string makeSSHIdentification(std::string_view softwareVersion);

struct SSHIdentificationLine {
    std::string line;        // without CR LF
    std::size_t consumed = 0;  // bytes from the buffer's start through the line's LF
};
// Nothing while more bytes are needed; otherwise the line, or SSHError NotSSH or
// UnsupportedProtocolVersion carrying a printable text.
std::optional<std::variant<SSHIdentificationLine, SSHError>> parseSSHIdentification(SSHByteView buffer);

// The first 64 bytes, each outside 0x20..0x7E as "?".
std::string printableSSHText(SSHByteView bytes);
// The bytes before the first CR or LF, printable.
std::string printableFirstLine(SSHByteView bytes);

} // namespace muvelo
