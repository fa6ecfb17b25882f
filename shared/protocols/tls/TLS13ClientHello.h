#pragma once

// The one ClientHello of the own TLS 1.3 client: GREASE values, X25519 and the hybrid
// X25519MLKEM768 key shares, a GREASE encrypted_client_hello and an extension order shuffled anew for
// every hello. All randomness comes from the environment, so a fixed source gives a fixed hello.

#include "platform/crypto/Curve25519.h"
#include "platform/crypto/MLKEM768.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "platform/tls/TLS13KeySchedule.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct TLS13ClientHello {
    // Their order here is the order before shuffling.
    enum class Extension : uint16_t {
        serverName = 0,
        statusRequest = 5,
        supportedGroups = 10,
        ecPointFormats = 11,
        signatureAlgorithms = 13,
        alpn = 16,
        signedCertificateTimestamp = 18,
        extendedMasterSecret = 23,
        compressCertificate = 27,
        sessionTicket = 35,
        supportedVersions = 43,
        pskKeyExchangeModes = 45,
        keyShare = 51,
        applicationSettings = 17613,
        trustAnchors = 51764,
        encryptedClientHello = 65037,
        renegotiationInfo = 65281,
    };

    static constexpr std::size_t sessionIDOffset = 39;
    static constexpr std::size_t sessionIDByteCount = 32;
    static constexpr uint16_t x25519Group = 0x001d;
    static constexpr uint16_t hybridGroup = 0x11ec;

    // The handshake message; callers may overwrite the legacy session id at bytes 39 to 70.
    TLSBytes message;
    std::array<uint8_t, 32> random{};
    platform::crypto::X25519::PrivateKey x25519Key;
    std::optional<platform::crypto::X25519::PrivateKey> hybridX25519Key;  // exactly when kemKey is present
    std::optional<platform::crypto::MLKEM768::PrivateKey> kemKey;
    std::vector<uint16_t> extensionOrder;  // as written, the two GREASE extensions included
    std::vector<TLSBytes> alpnProtocols;

    // Fails with invalidServerName, invalidALPNProtocol, or the error of an X25519 key the
    // environment's bytes do not make.
    static TLS13ClientHello make(const std::optional<std::string>& serverName,
                                 std::optional<platform::crypto::MLKEM768::PrivateKey> kemKey,
                                 const ProxyCodecEnvironment& environment, const std::vector<TLSBytes>& alpnProtocols);

    static const std::vector<TLSBytes>& defaultALPN();
    // Lower-cased; 1 to 253 bytes of 0x21 to 0x7e, no trailing dot; else invalidServerName.
    static TLSBytes serverNameBytes(const std::string& serverName);
    static uint16_t greaseValue(uint8_t poolByte) noexcept { return static_cast<uint16_t>((poolByte & 0x0f) * 0x1010 + 0x0a0a); }
};

} // namespace muvelo
