/*
 * Builds the short description of a key by walking from raw material to something readable. For an
 * SSH key the material gives a public key blob, the blob is parsed, and the parsed key gives the
 * fingerprint; a failure at either step ends with no summary. A client identity is described by
 * the first certificate of its chain, with the key's kind as the fallback name. Import problems
 * take a separate path, from problem case to English sentence to translation.
 */
#include "app/proxies/KeyMaterialSummaries.h"

#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/keys/ClientIdentity.h"
#include "shared/protocols/ssh/SSHSigningKey.h"

namespace muvelo {

std::string_view keyKindName(ProxyKeyMaterial::Kind kind) {
    switch (kind) {
    case ProxyKeyMaterial::Kind::ed25519: return "Ed25519";
    case ProxyKeyMaterial::Kind::p256: return "ECDSA P-256";
    case ProxyKeyMaterial::Kind::p384: return "ECDSA P-384";
    case ProxyKeyMaterial::Kind::p521: return "ECDSA P-521";
    case ProxyKeyMaterial::Kind::rsa: return "RSA";
    }
    // Reached only by a value outside the listed kinds. The switch has no default label, so a
    // compiler can warn when a new kind lacks its case.
    return "";
}

std::optional<KeyMaterialSummary> sshPrivateKeySummary(const ProxyKeyMaterial& material) {
    const std::optional<Bytes> blob = SSHSigningKey::publicKeyBlob(material);
    if (!blob) return std::nullopt;
    const std::optional<SSHPublicKey> key = SSHPublicKey::parse(*blob);
    if (!key) return std::nullopt;
    KeyMaterialSummary summary;
    summary.kind = std::string(keyKindName(material.kind));
    summary.detail = SSHHostKeyText::fingerprintText(*key);
    return summary;
}

std::optional<KeyMaterialSummary> clientIdentitySummary(const ProxyKeyMaterial& identity) {
    if (identity.certificateChain.empty()) return std::nullopt;
    const Bytes& leaf = identity.certificateChain.front();
    KeyMaterialSummary summary;
    // A leaf without a display name falls back to the key's kind, so a P-256 identity then reads
    // "ECDSA P-256".
    summary.kind = certificateDisplayName(leaf).value_or(std::string(keyKindName(identity.kind)));
    if (auto expiry = certificateExpiry(leaf)) {
        // The tick count is taken as seconds since 1970, which holds only while certificateExpiry
        // gives a time point that ticks in seconds. Without an expiry the field stays as it was
        // constructed.
        summary.expires = Date::fromTimeIntervalSince1970(static_cast<double>(expiry->time_since_epoch().count()));
    }
    return summary;
}

std::optional<QString> describeSSHKeyProblem(const KeyImportProblem& problem, AppLanguage::Case language) {
    using Case = KeyImportProblem::Case;
    // The English sentences double as translation keys: rewording one here also changes what
    // AppLanguage::localized looks up.
    const char* key = nullptr;
    switch (problem.problemCase) {
    case Case::unsupportedKind: key = "This kind of key can't be used. Use an Ed25519, ECDSA or RSA key."; break;
    case Case::needsPassphrase: return std::nullopt;
    case Case::wrongPassphrase: key = "The passphrase is incorrect."; break;
    case Case::unsupportedEncryption:
        key = "This key is encrypted in a way Muvelo can't open. Save it again in OpenSSH format with ssh-keygen -p -f <file>, "
              "then add it.";
        break;
    case Case::tooManyRounds:
        key = "This key's passphrase takes more rounds than Muvelo runs. Save it again with ssh-keygen -p -a 16 -f <file>, then "
              "add it.";
        break;
    // Any case not named above gets this sentence, including one added to KeyImportProblem later.
    default: key = "This isn't a private key Muvelo can read. Use an OpenSSH, PEM or PKCS#8 private key."; break;
    }
    return AppLanguage::localized(key, language);
}

} // namespace muvelo
