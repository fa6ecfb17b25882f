#pragma once

// Internal to platform/crypto.

#include "platform/crypto/EllipticCurve.h"
#include "platform/crypto/detail/OpenSSLSupport.h"
#include "platform/crypto/SecKey.h"

#include <optional>

namespace muvelo::platform::crypto {

struct SecKey::Impl {
    detail::SharedPKey key;
    SecKeyType type;
    SecKeyClass keyClass;
    std::optional<Curve> curve;
};

namespace detail {

struct SecKeyAccess {
    static SecKey make(SecKey::Impl impl) { return SecKey(std::make_shared<const SecKey::Impl>(std::move(impl))); }
    static const SecKey::Impl& impl(const SecKey& key) noexcept { return *key.impl_; }
};

// Wraps a library key if it is one SecKey can stand for (RSA, or EC on the three curves).
std::optional<SecKey> secKeyFrom(PKeyPtr key, SecKeyClass keyClass);

} // namespace detail

} // namespace muvelo::platform::crypto
