/*
 * Opens a PKCS#12 file with its password and hands back the private key, its certificate and the
 * chain. Decoding runs under a separate library context that is the thread's default for the
 * length of the call. Key and certificates come out of PKCS12_parse as raw pointers, go into
 * owners at once, and pass on through secKeyFrom and certificateFrom. The reason for a failure
 * lies in OpenSSL's error queue, so it must be read before anything clears that queue.
 */
#include "platform/crypto/PKCS12.h"

#include "platform/crypto/detail/SecKeyImpl.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <string>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

struct PKCS12Free { void operator()(PKCS12* p) const noexcept { PKCS12_free(p); } };
struct X509StackFree { void operator()(STACK_OF(X509)* p) const noexcept { sk_X509_pop_free(p, X509_free); } };

// A library context of its own with the legacy ciphers beside the default ones, so that old
// files read without making RC2 and friends available to the rest of the process.
OSSL_LIB_CTX* importContext() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx != nullptr) {
            OSSL_PROVIDER_load(ctx, "default");
            OSSL_PROVIDER_load(ctx, "legacy"); // absent: only current files read
        }
        ERR_clear_error();
        return ctx;
    }();
    return context;
}

// The PKCS#12 calls take no context argument and use the thread's default, so that is swapped for
// the life of the scope. A null context changes nothing: previous_ stays null and nothing is
// restored.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(OSSL_LIB_CTX* ctx) : previous_(ctx ? OSSL_LIB_CTX_set0_default(ctx) : nullptr) {}
    ~ThreadDefaultContext() {
        if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
    }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    OSSL_LIB_CTX* previous_;
};

// PKCS12_parse returns just 0 on failure; the cause is in the error queue. The loop does not stop
// at a match, so the queue is empty afterwards.
bool macRefusedPassword() {
    bool refused = false;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error())
        if (ERR_GET_LIB(error) == ERR_LIB_PKCS12 && ERR_GET_REASON(error) == PKCS12_R_MAC_VERIFY_FAILURE) refused = true;
    return refused;
}

CryptoError unreadable(const std::string& why) {
    clearErrors();
    return CryptoError(CryptoError::Case::malformedData, "PKCS#12: " + why);
}

Certificate certificateFrom(X509* x509) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(x509, &der);
    if (length <= 0) throw unreadable("a certificate does not encode");
    std::optional<Certificate> certificate = Certificate::createWithData(ByteView(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    if (!certificate) throw unreadable("a certificate does not read");
    return *certificate;
}

} // namespace

PKCS12Identity importPKCS12(ByteView data, std::string_view password) {
    // c_str() would end at the NUL, and "ab\0cd" would be tried as "ab".
    if (password.find('\0') != std::string_view::npos)
        throw CryptoError(CryptoError::Case::invalidParameter, "PKCS#12: the password holds a NUL character");
    const std::string passwordText(password);

    ThreadDefaultContext scope(importContext());
    const unsigned char* cursor = data.data();
    std::unique_ptr<PKCS12, PKCS12Free> file(d2i_PKCS12(nullptr, &cursor, toInt(data.size(), "PKCS#12 file")));
    // d2i_PKCS12 moves cursor past what it read, so bytes left after the structure are refused
    // too.
    if (!file || cursor != data.data() + data.size()) throw unreadable("not a PKCS#12 file");

    EVP_PKEY* keyOut = nullptr;
    X509* certificateOut = nullptr;
    STACK_OF(X509)* othersOut = nullptr;
    const int parsed = PKCS12_parse(file.get(), passwordText.c_str(), &keyOut, &certificateOut, &othersOut);
    // Owned before the result is checked, so that the throws below free them.
    PKeyPtr key(keyOut);
    std::unique_ptr<X509, X509Free> leaf(certificateOut);
    std::unique_ptr<STACK_OF(X509), X509StackFree> others(othersOut);
    if (parsed != 1) {
        if (macRefusedPassword())
            throw CryptoError(CryptoError::Case::wrongPassword, "PKCS#12: the password is not the file's",
                              CryptoError::authFailedStatus);
        throw unreadable("the file does not read");
    }
    if (!key || !leaf) throw unreadable("the file holds no private key with its certificate");

    PKCS12Identity identity{certificateFrom(leaf.get()), secKeyFrom(std::move(key), SecKeyClass::privateKey), {}};
    identity.certificateChain.push_back(identity.certificate);
    // others is null when the file has no further certificates.
    for (int i = 0; others && i < sk_X509_num(others.get()); ++i)
        identity.certificateChain.push_back(certificateFrom(sk_X509_value(others.get(), i)));
    clearErrors();
    return identity;
}

} // namespace muvelo::platform::crypto
