#include "extension/connector/TLSRecordAccumulator.h"

#include "shared/runtime/ClientHelloServerName.h"

namespace muvelo {

TLSRecordAccumulation accumulateTLSRecord(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                                          std::int64_t limit) {
    using Kind = TLSRecordAccumulation::Kind;
    constexpr std::uint8_t handshakeContentType = 22;
    constexpr std::size_t headerSize = 5;
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    if (buffer.empty()) return {limit < 0 ? Kind::overLimit : Kind::needsMore, std::nullopt};
    if (buffer.front() != handshakeContentType) return {Kind::notTLS, std::nullopt};
    if (limit < 0 || buffer.size() > static_cast<std::uint64_t>(limit)) return {Kind::overLimit, std::nullopt};
    if (buffer.size() < headerSize) return {Kind::needsMore, std::nullopt};
    const std::size_t recordSize = headerSize + ((std::size_t(buffer[3]) << 8) | buffer[4]);
    if (buffer.size() < recordSize) return {Kind::needsMore, std::nullopt};
    std::optional<std::string> name = sniServerNameFromClientHello(std::span(buffer.data(), recordSize));
    if (!name) return {Kind::noServerName, std::nullopt};
    return {Kind::serverName, std::move(name)};
}

} // namespace muvelo
