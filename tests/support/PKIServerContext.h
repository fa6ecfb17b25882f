#pragma once

// Header-only, for tests and benchmarks (no test framework): an OpenSSL TLS 1.3 server context with the
// test PKI's "localhost" leaf and its intermediate, without session tickets and without read-ahead, so
// that one SSL_read takes exactly one record off the socket.

#include "tests/support/TestPKI.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

namespace muvelo::test {

inline std::shared_ptr<SSL_CTX> pkiServerContext() {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_use_certificate_file(context.get(), pkiPath("server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context.get(), pkiPath("server.key").c_str(), SSL_FILETYPE_PEM);
    BIO* chain = BIO_new_file(pkiPath("inter-ca.pem").c_str(), "r");
    if (X509* intermediate = chain ? PEM_read_bio_X509(chain, nullptr, nullptr, nullptr) : nullptr)
        SSL_CTX_add0_chain_cert(context.get(), intermediate);
    BIO_free(chain);
    return context;
}

} // namespace muvelo::test
