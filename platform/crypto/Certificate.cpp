/*
 * Parses a DER certificate into an OpenSSL X509 and keeps it beside the original bytes, both
 * read-only behind a shared pointer. Names and keys are read from the parsed object, while the
 * fingerprint hashes the stored bytes.
 */
#include "platform/crypto/Certificate.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/detail/SecKeyImpl.h"

#include <openssl/x509.h>

namespace muvelo::platform::crypto {

using namespace detail;

struct Certificate::Impl {
    std::unique_ptr<X509, X509Free> x509;
    Bytes der;
};

namespace {

std::optional<std::string> entryText(const X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 buffer, which has to be freed here. A negative length means
    // failure, with nothing to free.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) {
        clearErrors();
        return std::nullopt;
    }
    // The explicit length keeps an embedded NUL in the text instead of cutting it off there.
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

} // namespace

std::optional<Certificate> Certificate::createWithData(ByteView der) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &cursor, toInt(der.size(), "certificate")));
    // d2i_X509 moves the cursor past what it parsed, so a cursor short of the end reveals trailing
    // bytes, which are refused.
    if (!x509 || cursor != der.data() + der.size()) {
        clearErrors();
        return std::nullopt;
    }
    return Certificate(std::make_shared<const Impl>(Impl{std::move(x509), Bytes(der.begin(), der.end())}));
}

const Bytes& Certificate::data() const noexcept { return impl_->der; }

std::optional<std::string> Certificate::commonName() const {
    const X509_NAME* subject = X509_get_subject_name(impl_->x509.get());
    int last = -1;
    // Each search resumes after index i and gives a negative value at the end. With common names
    // at entries 1 and 3, last ends as 3.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
        last = i;
    if (last < 0) return std::nullopt;
    return entryText(X509_NAME_get_entry(subject, last));
}

std::optional<std::string> Certificate::subjectSummary() const {
    if (auto name = commonName(); name && !name->empty()) return name;
    const X509_NAME* subject = X509_get_subject_name(impl_->x509.get());
    if (X509_NAME_entry_count(subject) == 0) return std::nullopt;
    return entryText(X509_NAME_get_entry(subject, 0));
}

std::optional<SecKey> Certificate::publicKey() const {
    EVP_PKEY* key = X509_get0_pubkey(impl_->x509.get());
    if (key == nullptr) {
        clearErrors();
        return std::nullopt;
    }
    // X509_get0_pubkey only lends the key. The extra reference is the one PKeyPtr releases;
    // without it the certificate's own would be dropped.
    EVP_PKEY_up_ref(key);
    return secKeyFrom(PKeyPtr(key), SecKeyClass::publicKey);
}

Bytes Certificate::sha256Fingerprint() const { return SHA256::hash(impl_->der); }

bool Certificate::matchesKey(const SecKey& key) const {
    EVP_PKEY* own = X509_get0_pubkey(impl_->x509.get());
    // EVP_PKEY_eq gives 0 for different keys and negative values for key types it cannot compare,
    // so only 1 counts as a match.
    const bool same = own != nullptr && EVP_PKEY_eq(own, SecKeyAccess::impl(key).key.get()) == 1;
    clearErrors();
    return same;
}

} // namespace muvelo::platform::crypto
