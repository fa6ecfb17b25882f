#pragma once

// Whether a proxy server's certificate chain is accepted under its TLS settings: public-key or certificate
// pins, verification turned off, a chosen name, and trust evaluation against the system store or given
// anchors. Also the platform TLS set-up of a proxy connection that runs this decision in its verify hook.

#include "platform/foundation/Bytes.h"
#include "platform/tls/Options.h"
#include "platform/tls/Trust.h"
#include "shared/options/ProxyKeyMaterial.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/TLSPeerRejection.h"
#include "shared/protocols/tls/TLS13Authentication.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

// One per connection attempt: the rejection the verify hook decided, read to word the failure.
class TLSVerificationRecord {
public:
    void store(TLSPeerRejection rejection) {
        std::lock_guard guard(lock_);
        stored_ = std::move(rejection);
    }
    std::optional<TLSPeerRejection> stored() const {
        std::lock_guard guard(lock_);
        return stored_;
    }

private:
    mutable std::mutex lock_;
    std::optional<TLSPeerRejection> stored_;
};

namespace TLSPeerVerification {

// None when accepted. May change the trust object's policy and anchors.
std::optional<TLSPeerRejection> verify(platform::tls::Trust& trust, const TLSClientSettings& settings,
                                       const std::optional<std::vector<Bytes>>& anchors);
std::optional<TLSPeerRejection> evaluateTrust(platform::tls::Trust& trust, const std::string& name,
                                              const std::optional<std::vector<Bytes>>& anchors);
// The DER SubjectPublicKeyInfo element of a DER certificate; none when the DER does not read.
std::optional<Bytes> subjectPublicKeyInfo(const Bytes& certificate);
std::optional<std::string> publicKeyFingerprint(const Bytes& certificate);
std::string certificateFingerprint(const Bytes& certificate);

} // namespace TLSPeerVerification

// Client identities built once per distinct key material and kept while the cache lives (at most 64; the
// 65th empties the cache). Failures are not kept. Its owner hands it to every connection that should
// share the identities it built.
class TLSClientIdentityCache {
public:
    static constexpr std::size_t capacity = 64;

    std::shared_ptr<const platform::tls::Identity> platformIdentity(const ProxyKeyMaterial& material);
    // Without caching; none when the material cannot be used (ed25519, P-521, a key that does not read,
    // an empty or unreadable chain, a leaf of another key).
    static std::shared_ptr<const platform::tls::Identity> makePlatformIdentity(const ProxyKeyMaterial& material);

    // The same for the own TLS 1.3 client, kept apart under the same rules.
    std::shared_ptr<const TLS13ClientIdentity> ownIdentity(const ProxyKeyMaterial& material);

    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<const platform::tls::Identity>> identities_;
    std::unordered_map<std::string, std::shared_ptr<const TLS13ClientIdentity>> ownIdentities_;
};

// The platform TLS options of a proxy connection: client identity, server name, ALPN in order, and the
// verify hook when the settings ask for more than the default check. The identity is built through
// `identities`. Throws the transport error clientIdentityUnusable when the identity cannot be built, or
// when the settings name one and no cache is given.
std::shared_ptr<platform::tls::Options> makeProxyTLSOptions(const TLSClientSettings& settings,
                                                            const std::vector<std::string>& alpn,
                                                            std::shared_ptr<TLSVerificationRecord> record,
                                                            TLSClientIdentityCache* identities);
// Whether the settings need the hook (skip, a pin, a verification name, or no server name sent).
bool needsVerifyHook(const ProxyTLSOptions& options);

} // namespace muvelo
