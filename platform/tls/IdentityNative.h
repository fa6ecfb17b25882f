#pragma once

// The OpenSSL objects of an identity, for the modules that present it in a handshake.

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
