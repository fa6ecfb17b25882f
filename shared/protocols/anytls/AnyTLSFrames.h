#pragma once

// What an AnyTLS client writes into, and reads from, the plaintext inside its TLS connection: the
// authentication message, the seven-byte frame header (command, stream ID, payload length), the settings
// text, a stream's opening and data, and the incremental frame reader.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace muvelo {

enum class AnyTLSCommand : std::uint8_t {
    waste = 0,
    syn = 1,
    push = 2,
    fin = 3,
    settings = 4,
    alert = 5,
    updatePaddingScheme = 6,
    synAck = 7,
    heartRequest = 8,
    heartResponse = 9,
    serverSettings = 10,
};

struct AnyTLSFrame {
    std::uint8_t command = 0;  // a byte, not the enumeration: unknown codes are the session's to judge
    std::uint32_t streamID = 0;
    Bytes payload;
    friend bool operator==(const AnyTLSFrame&, const AnyTLSFrame&) = default;
};

struct AnyTLSFraming {
    static constexpr std::size_t headerSize = 7;
    static constexpr std::size_t maxPayload = 65535;
    static constexpr std::uint8_t protocolVersion = 2;

    // None when the payload is over 65,535 bytes.
    static std::optional<Bytes> encodeFrame(AnyTLSCommand command, std::uint32_t streamID,
                                            std::span<const std::uint8_t> payload = {});
    // The payload cut into push frames of at most 65,535 bytes; an empty payload is one empty frame.
    static Bytes pushFrames(std::span<const std::uint8_t> payload, std::uint32_t streamID);
    // A syn and a push carrying the destination (SOCKS address and port); none for a name over 255 bytes.
    static std::optional<Bytes> streamOpening(std::uint32_t streamID, std::string_view host, std::uint16_t port);
    // SHA-256 of the password, the padding length (clamped to 0...65,535) and that many zero bytes.
    static Bytes authentication(std::string_view password, std::int64_t paddingLength);
    // `client` must already have passed AnyTLSOptions::acceptedClient.
    static Bytes settingsText(std::string_view paddingDigest, const std::optional<std::string>& client);
    // None when the bytes are not UTF-8.
    static std::optional<std::map<std::string, std::string>> settingsPairs(std::span<const std::uint8_t> bytes);
    static std::optional<std::int64_t> serverVersion(std::span<const std::uint8_t> settings);
};

// Keeps one growing buffer and an offset; the consumed front goes once it is at least half the buffer,
// so copying stays proportional to the bytes received. It never fails: a frame cut short waits for more.
class AnyTLSFrameReader {
public:
    void append(std::span<const std::uint8_t> bytes);
    std::optional<AnyTLSFrame> next();
    // The command and stream ID of the next frame once its header is here, its payload perhaps not yet:
    // what the header alone gives away is judged before the payload is waited for.
    std::optional<std::pair<std::uint8_t, std::uint32_t>> nextHeader() const;
    // Received and not yet returned as frames.
    std::size_t buffered() const noexcept { return buffer_.size() - consumed_; }
    // What the buffer holds, returned frames not yet discarded included.
    std::size_t held() const noexcept { return buffer_.size(); }

private:
    Bytes buffer_;
    std::size_t consumed_ = 0;
};

} // namespace muvelo
