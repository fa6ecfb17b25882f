#include "platform/tls/Identity.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/tls/IdentityNative.h"

namespace muvelo::platform::tls {

namespace {

X509* parseCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && p != der.data() + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool isSupportedKey(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "RSA")) return true;
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {0};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
    return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "secp384r1") == 0;
}

}  // namespace

Identity::~Identity() = default;

std::shared_ptr<const Identity> Identity::make(const Bytes& privateKey, const std::vector<Bytes>& chain) {
    if (chain.empty() || privateKey.empty()) return nullptr;
    auto native = std::make_unique<Native>();
    const unsigned char* p = privateKey.data();
    native->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privateKey.size()));
    if (!native->key || !isSupportedKey(native->key)) return nullptr;
    native->leaf = parseCertificate(chain.front());
    if (!native->leaf) return nullptr;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        X509* cert = parseCertificate(chain[i]);
        if (!cert) return nullptr;
        native->rest.push_back(cert);
    }
    if (EVP_PKEY_eq(X509_get0_pubkey(native->leaf), native->key) != 1) return nullptr;
    std::shared_ptr<Identity> identity(new Identity());
    identity->chain_ = chain;
    identity->native_ = std::move(native);
    return identity;
}

}  // namespace muvelo::platform::tls
