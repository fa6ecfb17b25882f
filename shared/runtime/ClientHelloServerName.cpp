#include "shared/runtime/ClientHelloServerName.h"

#include "shared/runtime/UTF8Text.h"

namespace muvelo {
namespace {

constexpr std::uint8_t handshakeRecord = 22;
constexpr std::uint8_t clientHello = 1;
constexpr std::uint16_t serverNameExtension = 0;
constexpr std::uint8_t hostNameType = 0;

// Callers have checked that both bytes lie inside the buffer.
std::size_t bigEndian16(std::span<const std::uint8_t> buffer, std::size_t at) {
    return (std::size_t{buffer[at]} << 8) | buffer[at + 1];
}

} // namespace

std::optional<std::string> sniServerNameFromClientHello(std::span<const std::uint8_t> buffer) {
    const std::size_t n = buffer.size();
    // Record header (5), handshake type and length (4), client version (2), random (32).
    if (n < 43 || buffer[0] != handshakeRecord || buffer[5] != clientHello) {
        return std::nullopt;
    }
    if (n < 44) {
        return std::nullopt;
    }
    const std::size_t sessionIDLength = buffer[43];
    if (n < sessionIDLength + 46) {
        return std::nullopt;
    }
    const std::size_t cipherSuitesLength = bigEndian16(buffer, sessionIDLength + 44);
    const std::size_t compressionAt = sessionIDLength + 46 + cipherSuitesLength;
    if (compressionAt >= n) {
        return std::nullopt;
    }
    const std::size_t compressionEnd = compressionAt + buffer[compressionAt];
    if (n < compressionEnd + 3) {
        return std::nullopt;
    }
    const std::size_t extensionsLength = bigEndian16(buffer, compressionEnd + 1);
    std::size_t at = compressionEnd + 3;
    const std::size_t end = at + extensionsLength;
    // An extension header may reach past the declared end as long as it starts before it.
    while (n >= at + 4 && at < end) {
        const std::size_t type = bigEndian16(buffer, at);
        const std::size_t length = bigEndian16(buffer, at + 2);
        if (type == serverNameExtension) {
            return sniServerNameFromExtensions(buffer, at + 4);
        }
        at += 4 + length;
    }
    return std::nullopt;
}

std::optional<std::string> sniServerNameFromExtensions(std::span<const std::uint8_t> buffer, std::size_t offset) {
    const std::size_t n = buffer.size();
    // The list length (2 bytes) is not read; then the name type (1) and the name length (2).
    if (offset > n || n - offset <= 2 || buffer[offset + 2] != hostNameType) {
        return std::nullopt;
    }
    if (n - offset < 5) {
        return std::nullopt;
    }
    const std::size_t nameLength = bigEndian16(buffer, offset + 3);
    if (n - offset - 5 < nameLength) {
        return std::nullopt;
    }
    return decodeUTF8(buffer.subspan(offset + 5, nameLength));
}

} // namespace muvelo
