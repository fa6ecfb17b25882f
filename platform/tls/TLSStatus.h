#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo::platform::tls {

// Status numbers of the platform's TLS failures, as the system's error tables name them.
namespace status {
inline constexpr int32_t protocol = -9800;          // other protocol errors
inline constexpr int32_t fatalAlert = -9802;        // a received alert without its own status
inline constexpr int32_t closedGracefully = -9806;  // peer closed during the handshake
inline constexpr int32_t closedNoNotify = -9816;    // the transport ended without the peer's close_notify
inline constexpr int32_t badCertificate = -9807;    // chain invalid (signature, CA, path length, purpose)
inline constexpr int32_t certificateMalformed = -9808;  // also: a rejection by the verify hook
inline constexpr int32_t unknownRoot = -9812;
inline constexpr int32_t noRootCertificate = -9813;
inline constexpr int32_t certificateExpired = -9814;
inline constexpr int32_t certificateNotYetValid = -9815;
inline constexpr int32_t hostNameMismatch = -9843;
inline constexpr int32_t verifyHookRejected = certificateMalformed;
}  // namespace status

// Status for a fatal alert received from the peer (RFC 8446 alert description byte).
int32_t statusForReceivedAlert(uint8_t alert);

// Status for a local certificate verification failure (an X509_V_ERR_* value).
int32_t statusForVerifyError(int x509Error);

// Short text naming what a status stands for ("certificate expired", "handshake_failure alert").
std::string statusText(int32_t status);
// What a status means, in words a user reads ("the server's certificate has expired").
std::string statusWords(int32_t status);

// Trust-evaluation result codes of the certificate trust object.
namespace trustcode {
inline constexpr int32_t notTrusted = -67843;
inline constexpr int32_t certificateExpired = -67818;
inline constexpr int32_t hostNameMismatch = -67602;
}  // namespace trustcode

// Code that a trust evaluation returns for an X509_V_ERR_* value: one of trustcode, or the
// (positive) OpenSSL verify code itself for every other failure.
int32_t trustCodeForVerifyError(int x509Error);

}  // namespace muvelo::platform::tls
