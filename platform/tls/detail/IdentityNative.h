#pragma once

// Internal to platform/tls and platform/net sources: OpenSSL objects of an identity.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/tls/Identity.h"

namespace muvelo::platform::tls {

struct Identity::Native {
    X509* leaf = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> rest;

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() {
        X509_free(leaf);
        EVP_PKEY_free(key);
        for (X509* c : rest) X509_free(c);
    }
};

}  // namespace muvelo::platform::tls
