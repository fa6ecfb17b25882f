#pragma once

// The SSH data types as they travel (RFC 4251 section 5): a reader over one payload and writers that
// append to a byte array. Readers give nothing on failure; the composite ones (name-list, mpint) leave
// the position where it was, the others do not move it either.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

using SSHByteView = std::span<const uint8_t>;

// Strict: nothing unless the bytes are valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
std::optional<std::string> sshStrictUTF8(SSHByteView bytes);
// Repairing: each maximal invalid subsequence becomes U+FFFD.
std::string sshRepairedUTF8(SSHByteView bytes);

class SSHWireReader {
public:
    explicit SSHWireReader(SSHByteView bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool atEnd() const { return position_ == bytes_.size(); }

    std::optional<uint8_t> readByte();
    // Any non-zero byte is true.
    std::optional<bool> readBoolean();
    std::optional<uint32_t> readUInt32();
    std::optional<SSHByteView> readBytes(std::size_t count);
    std::optional<SSHByteView> readString();
    std::optional<std::string> readStrictText();
    std::optional<std::string> readRepairedText();
    // Split at every ","; empty names stay, the empty string is the empty list.
    std::optional<std::vector<std::string>> readNameList();
    // The unsigned big-endian magnitude without leading zero bytes; a negative number gives nothing.
    std::optional<Bytes> readMPInt();
    SSHByteView readRest();

private:
    SSHByteView bytes_;
    std::size_t position_ = 0;
};

void sshAppendByte(Bytes& out, uint8_t value);
void sshAppendBoolean(Bytes& out, bool value);
void sshAppendUInt32(Bytes& out, uint32_t value);
void sshAppendString(Bytes& out, SSHByteView value);
void sshAppendString(Bytes& out, std::string_view value);
void sshAppendNameList(Bytes& out, const std::vector<std::string>& names);
// Leading zero bytes are dropped, a zero byte goes first when the top bit is set; zero is the empty string.
void sshAppendMPInt(Bytes& out, SSHByteView magnitude);

} // namespace muvelo
