#pragma once

// Certificates of the shape a REALITY server presents (a bare Ed25519 certificate whose signature
// field is an HMAC-SHA-512 of its key), with the knobs the tests turn to bend that shape.

#include "platform/crypto/HMAC.h"
#include "platform/crypto/SecureBytes.h"
#include "shared/protocols/crypto/DER.h"

#include <cstdint>

namespace muvelo::realitytest {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

inline Bytes tlv(uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    const Bytes length = DERReader::encodeLength(contents.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline const Bytes ed25519OID = {0x06, 0x03, 0x2B, 0x65, 0x70};
inline const Bytes ecPublicKeyOID = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

struct CertificateShape {
    bool explicitVersion = true;
    Bytes keyAlgorithm = ed25519OID;  // the SubjectPublicKeyInfo's AlgorithmIdentifier contents
    uint8_t keyUnusedBits = 0;
    uint8_t signatureUnusedBits = 0;
    Bytes afterKeyInfo;     // inside the tbsCertificate, after the SubjectPublicKeyInfo
    Bytes afterSignature;   // inside the certificate, after the signatureValue
};

inline Bytes certificate(ByteView publicKey, ByteView signature, const CertificateShape& shape = {}) {
    const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, joined({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, {'r'})}))));
    const Bytes validity = tlv(0x30, joined({tlv(0x17, Bytes{'2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                             tlv(0x17, Bytes{'3', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
    Bytes keyBits{shape.keyUnusedBits};
    keyBits.insert(keyBits.end(), publicKey.begin(), publicKey.end());
    const Bytes keyInfo = tlv(0x30, joined({tlv(0x30, shape.keyAlgorithm), tlv(0x03, keyBits)}));
    Bytes tbsFields = shape.explicitVersion ? tlv(0xA0, tlv(0x02, {2})) : Bytes{};
    tbsFields = joined({tbsFields, tlv(0x02, {0x01, 0x5E}), tlv(0x30, ed25519OID), name, validity, name, keyInfo,
                        shape.afterKeyInfo});
    Bytes signatureBits{shape.signatureUnusedBits};
    signatureBits.insert(signatureBits.end(), signature.begin(), signature.end());
    return tlv(0x30, joined({tlv(0x30, tbsFields), tlv(0x30, ed25519OID), tlv(0x03, signatureBits), shape.afterSignature}));
}

// The certificate a REALITY server holding `authKey` makes for its Ed25519 key.
inline Bytes signedCertificate(ByteView authKey, ByteView publicKey, const CertificateShape& shape = {}) {
    const Bytes mac = platform::crypto::HMAC::authenticationCode(platform::crypto::DigestAlgorithm::sha512, authKey, publicKey);
    return certificate(publicKey, mac, shape);
}

} // namespace muvelo::realitytest
