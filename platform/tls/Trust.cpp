#include "platform/tls/Trust.h"
#include "platform/tls/detail/AddressLiteral.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <list>
#include <mutex>
#include <utility>

#include "platform/tls/TLSStatus.h"

namespace muvelo::platform::tls {

namespace {

X509* parse(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

X509_STORE* systemStore() {
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        X509_STORE_set_default_paths(s);
        return s;
    }();
    return store;
}

// The system's roots with extra anchors: loading the roots costs far more than a verification, and a
// proxy's connections name the same anchors each time, so a few such stores are kept (as the system
// store is, for the process's life). Each is returned with a reference of the caller's own.
X509_STORE* systemStoreWith(const std::vector<Bytes>& anchors) {
    // Never destroyed, like the system store: a verification on another thread may outlast exit's destructors.
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::list<std::pair<std::vector<Bytes>, X509_STORE*>>; // latest used first
    constexpr std::size_t keptAtMost = 8;
    std::lock_guard lock(mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->first != anchors) continue;
        kept.splice(kept.begin(), kept, it);
        X509_STORE_up_ref(it->second);
        return it->second;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    X509_STORE_set_default_paths(store);
    for (const auto& a : anchors)
        if (X509* c = parse(a)) {
            X509_STORE_add_cert(store, c);
            X509_free(c);
        }
    kept.emplace_front(anchors, store);
    if (kept.size() > keptAtMost) {
        X509_STORE_free(kept.back().second);
        kept.pop_back();
    }
    X509_STORE_up_ref(store);
    return store;
}

}  // namespace

Trust::Trust(std::vector<Bytes> chain) : chain_(std::move(chain)) {}
Trust::~Trust() = default;
Trust::Trust(Trust&&) noexcept = default;
Trust& Trust::operator=(Trust&&) noexcept = default;

void Trust::setSSLServerPolicy(std::optional<std::string> name) {
    hasPolicy_ = true;
    policyName_ = std::move(name);
}
void Trust::setAnchorCertificates(std::vector<Bytes> anchors) { anchors_ = std::move(anchors); }
void Trust::setAnchorCertificatesOnly(bool only) { anchorsOnly_ = only; }
void Trust::setVerifyTime(std::optional<std::time_t> time) { verifyTime_ = time; }

std::optional<int32_t> Trust::evaluate() const {
    if (chain_.empty()) return trustcode::notTrusted;
    std::optional<int> error = evaluateVerifyError();
    if (!error) return std::nullopt;
    return trustCodeForVerifyError(*error);
}

std::optional<int> Trust::evaluateVerifyError() const {
    if (chain_.empty()) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    X509* leaf = parse(chain_.front());
    if (!leaf) return X509_V_ERR_UNSPECIFIED;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain_.size(); ++i)
        if (X509* c = parse(chain_[i])) sk_X509_push(untrusted, c);

    // Ours to free: a store of the anchors alone, or a kept one of the roots with them.
    bool customStore = anchorsOnly_ || !anchors_.empty();
    X509_STORE* store = !customStore ? systemStore() : anchorsOnly_ ? X509_STORE_new() : systemStoreWith(anchors_);
    if (customStore && !store) {
        sk_X509_pop_free(untrusted, X509_free);
        X509_free(leaf);
        return X509_V_ERR_OUT_OF_MEM;
    }
    if (anchorsOnly_) {
        for (const auto& a : anchors_)
            if (X509* c = parse(a)) {
                X509_STORE_add_cert(store, c);
                X509_free(c);
            }
    }

    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, untrusted);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    if (anchorsOnly_) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (verifyTime_) X509_VERIFY_PARAM_set_time(param, *verifyTime_);
    if (hasPolicy_ && policyName_ && !policyName_->empty()) {
        if (isAddressLiteral(*policyName_))
            X509_VERIFY_PARAM_set1_ip_asc(param, policyName_->c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, policyName_->c_str(), 0);
    }
    int ok = X509_verify_cert(context);
    int error = X509_STORE_CTX_get_error(context);

    X509_STORE_CTX_free(context);
    if (customStore) X509_STORE_free(store);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    if (ok == 1) return std::nullopt;
    return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

}  // namespace muvelo::platform::tls
