#pragma once

// The writing side of a VMess connection: the per-connection secrets, the instruction that names the
// destination and hands the server the body keys, its sealing into the AEAD header that goes out once
// in front of the first body bytes, and the body chunks after it.

#include "platform/crypto/SecureBytes.h"
#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/VMessOptions.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/protocols/vless/VMessChunks.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace muvelo {

struct VMessStream {
    // What the connection carries; the value is the command byte of the instruction.
    enum class Command : uint8_t { tcp = 1, udp = 2, mux = 3 };
};

// The secrets of one connection, shared by its request and response sides.
struct VMessSession {
    std::array<uint8_t, 16> requestKey{};
    std::array<uint8_t, 16> requestIV{};
    // The server echoes it at the start of its response head.
    uint8_t responseCheck = 0;
    VMessSecurity security = VMessSecurity::auto_;
};

// HMACs over SHA-256 nested once per element of "VMess AEAD KDF" and the labels, applied to `key`.
std::array<uint8_t, 32> vmessKDF(std::span<const uint8_t> key, const std::vector<std::span<const uint8_t>>& labels);
std::array<uint8_t, 16> vmessKDF16(std::span<const uint8_t> key, const std::vector<std::span<const uint8_t>>& labels);
std::array<uint8_t, 16> vmessCommandKey(const V2RayUserID& userID);
// None unless `random` is exactly 4 bytes, or when AES fails.
std::optional<std::array<uint8_t, 16>> vmessAuthID(std::span<const uint8_t, 16> commandKey, uint64_t time,
                                                   std::span<const uint8_t> random);

class VMessRequestStream {
public:
    // Draws the secrets and builds the instruction; throws addressTooLong for a name over 255 bytes, and
    // sealingFailed when the environment gives fewer random bytes than asked.
    VMessRequestStream(const V2RayUserID& userID, VMessSecurity security, VMessStream::Command command,
                       std::string_view targetHost, uint16_t targetPort, ProxyCodecEnvironment environment);

    // The AEAD header (58 bytes and the sealed instruction), once: the stream is open after it and the
    // plain instruction is wiped. Throws sealingFailed, also when called again. The time, the auth ID's
    // random bytes and the connection nonce are taken now.
    Bytes sealHeader();
    // Appends the chunks that carry `bytes` (the bytes themselves for the security zero); throws sealingFailed.
    void sealBody(std::span<const uint8_t> bytes, Bytes& out);
    Bytes sealBody(std::span<const uint8_t> bytes);
    // The same written over `out` from its start, cut to their size; `out` may hold sealedBodyBound()
    // bytes already, then none is filled first.
    void sealBodyOver(std::span<const uint8_t> bytes, Bytes& out);
    std::size_t sealedBodyBound(std::size_t size) const noexcept { return body_ ? body_->sealedBound(size) : size; }

    const VMessSession& session() const noexcept { return session_; }
    // The plain instruction, kept until the header is sealed.
    const Bytes& command() const noexcept { return command_; }
    bool isOpen() const noexcept { return isOpen_; }

private:
    VMessSession session_;
    std::array<uint8_t, 16> commandKey_{};
    Bytes command_;
    ProxyCodecEnvironment environment_;
    std::optional<VMessChunkSealer> body_;
    bool isOpen_ = false;
};

} // namespace muvelo
