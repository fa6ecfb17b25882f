#pragma once

// Internal to platform/crypto: EC key building shared by the CryptoKit-shaped keys and SecKey.

#include "platform/crypto/EllipticCurve.h"
#include "platform/crypto/detail/OpenSSLSupport.h"

#include <optional>

namespace muvelo::platform::crypto::detail {

std::optional<Curve> curveOfKey(EVP_PKEY* key);
// Checks the point (uncompressed, on the curve) and builds a public key.
PKeyPtr ecPublicKey(Curve curve, ByteView x963Point);
// Checks the scalar's range, derives its point and, when one is given, requires that point.
// Gives the key and the derived 04 ‖ X ‖ Y.
PKeyPtr ecPrivateKey(Curve curve, ByteView scalar, std::optional<ByteView> expectedPoint, Bytes& pointOut);
Bytes ecPublicPoint(EVP_PKEY* key, Curve curve);
SecureBytes ecPrivateScalar(EVP_PKEY* key, Curve curve);

Bytes ecdsaRawFromDER(Curve curve, ByteView der); // throws malformedData
Bytes ecdsaDERFromRaw(ByteView raw);

} // namespace muvelo::platform::crypto::detail
