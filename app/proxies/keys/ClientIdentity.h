#pragma once

// TLS client identities: a PEM text with certificates and a private key (one file or several joined), or
// a PKCS #12 file with its password, read into key material whose chain starts with the key's own
// certificate. Only P-256, P-384 and RSA keys serve as client keys. Pure functions; the PKCS #12 import
// keeps everything in memory, and a file whose key derivation would cost more than the PBES2 limit is
// refused before any password is tried.

#include "app/entities/KeyImportProblem.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// Bytes longer than this are refused before the PKCS #12 parser sees them.
inline constexpr std::size_t maximumPKCS12ByteCount = 1024 * 1024;

KeyMaterialReader clientIdentityReader();

ProxyKeyMaterial assembleClientIdentity(const std::vector<Bytes>& certificates, const ProxyKeyMaterial& key);
ProxyKeyMaterial readPKCS12Identity(KeyBytesView bytes, const std::string& password);

// The highest key-derivation count a PKCS #12 file names where it can be read without a password (its
// integrity check, its encrypted parts, its keys outside them); nothing when the file does not parse.
std::optional<uint64_t> pkcs12LargestIterationCount(KeyBytesView bytes);

using CertificateDate = std::chrono::sys_seconds;
std::optional<CertificateDate> certificateExpiry(KeyBytesView der);
std::optional<std::string> certificateDisplayName(KeyBytesView der);
// "yyyy-MM-dd" in GMT.
std::string isoDay(CertificateDate date);

} // namespace muvelo
