#pragma once

// Private keys from PEM text: the armour parser, the unencrypted formats (PKCS #1 RSA, SEC1 EC, PKCS #8,
// the OpenSSH container) and the SSH key reader over them. Every key is checked before it is handed out:
// an EC point must be the scalar's, an Ed25519 public key the seed's, an RSA key's numbers must agree and
// sign. Pure functions of their inputs; failures are thrown KeyImportErrors.

#include "app/entities/KeyImportProblem.h"
#include "platform/crypto/EllipticCurve.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct PEMBlock {
    std::string label;
    std::map<std::string, std::string> headers;
    Bytes der;

    // Texts longer than this give no blocks: chosen files are at most 1 MiB each, a few of them joined.
    static constexpr std::size_t maximumTextByteCount = 8 * 1024 * 1024;

    static std::vector<PEMBlock> parse(std::string_view text);

    friend bool operator==(const PEMBlock&, const PEMBlock&) = default;
};

using PEMHeaders = std::map<std::string, std::string>;

// The blocks whose label ends with "PRIVATE KEY"; none when the bytes are not UTF-8.
std::vector<PEMBlock> privateKeyBlocks(KeyBytesView bytes);

bool privateKeyBlockNeedsPassphrase(std::string_view label, const PEMHeaders& headers, KeyBytesView der);
ProxyKeyMaterial readPrivateKeyBlock(std::string_view label, const PEMHeaders& headers, KeyBytesView der,
                                     const std::optional<std::string>& passphrase);

ProxyKeyMaterial readPKCS1RSAKey(KeyBytesView der);
ProxyKeyMaterial readSEC1ECKey(KeyBytesView der, std::optional<platform::crypto::Curve> curve);
ProxyKeyMaterial readPKCS8Key(KeyBytesView der);
ProxyKeyMaterial readOpenSSHKey(KeyBytesView container, const std::optional<std::string>& passphrase);

// The numbers agree (p * q == n) and the key signs a fixed text that its public key verifies.
bool rsaKeyPassesSelfCheck(KeyBytesView pkcs1);

struct ECKeyMaterial {
    Bytes privateX963;  // 04 ‖ X ‖ Y ‖ d
    Bytes publicX963;   // 04 ‖ X ‖ Y
};
std::optional<ECKeyMaterial> ecKeyMaterial(KeyBytesView scalar, platform::crypto::Curve curve);

// The public key bytes a certificate must carry for this key: the X9.63 point for p256 and p384 (and
// p521), the RSAPublicKey DER for rsa; nothing when they cannot be derived.
std::optional<Bytes> publicKeyBytes(const ProxyKeyMaterial& key);

// The reader an SSH key row is handed: the first private-key block of the text decides.
KeyMaterialReader sshPrivateKeyReader();

// Minimal big-endian magnitudes (no leading zeros; zero is empty), for the RSA numbers.
namespace keynumbers {
Bytes minimal(KeyBytesView value);
int compare(KeyBytesView a, KeyBytesView b);
std::optional<Bytes> minusOne(KeyBytesView value);  // nothing for zero
Bytes modulo(KeyBytesView value, KeyBytesView divisor);  // divisor non-zero
Bytes product(KeyBytesView a, KeyBytesView b);
} // namespace keynumbers

} // namespace muvelo
