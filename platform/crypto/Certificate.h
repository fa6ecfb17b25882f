#pragma once

#include "platform/crypto/SecKey.h"
#include "platform/crypto/SecureBytes.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::crypto {

// The Security framework's certificate object, made from DER. Immutable; copies share it.
class Certificate {
public:
    // None unless the bytes are exactly one DER X.509 certificate.
    static std::optional<Certificate> createWithData(ByteView der);

    const Bytes& data() const noexcept;
    // The subject's common name (the last one when there are several).
    std::optional<std::string> commonName() const;
    // A display name: the common name, else the first attribute of the subject.
    std::optional<std::string> subjectSummary() const;
    // None for keys SecKey does not stand for (Ed25519, other curves).
    std::optional<SecKey> publicKey() const;
    Bytes sha256Fingerprint() const;
    bool matchesKey(const SecKey& key) const;

private:
    struct Impl;
    explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

} // namespace muvelo::platform::crypto
