/*
 * Decides whether a server's certificate chain is acceptable and builds the platform TLS options
 * that ask for that decision during the handshake. Both verify and the hook set by
 * makeProxyTLSOptions end in verifyChain, which tries a public-key pin, a certificate pin, the
 * skip setting and then evaluateTrust; an empty result means accepted. A small DER reader finds
 * the public key that the first pin is compared with. The rest builds client identities and caches
 * them by key-material digest in two maps behind one lock, which is not held while an identity is
 * built.
 */
#include "shared/transport/TLSPeerVerification.h"

#include "platform/crypto/Certificate.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/SecKey.h"
#include "shared/options/OptionText.h"
#include "shared/transport/ProxyTransportConnectionError.h"

namespace muvelo {

namespace {

// One DER element at `at` in [begin, end): tag, length (short form or 1 to 4 length bytes), contents.
struct VerificationDERElement {
    // Offsets into the buffer that was read: start is at the tag, contents just past the length
    // bytes, and end one past the last content byte, which is where a following sibling begins.
    std::size_t start = 0;
    std::size_t contents = 0;
    std::size_t end = 0;
    uint8_t tag = 0;
};

// Reads one element without copying. The caller passes the end of the enclosing element as `end`,
// so a child cannot reach past its parent; `end` must not exceed der.size().
std::optional<VerificationDERElement> readVerificationDER(const Bytes& der, std::size_t at, std::size_t end) {
    if (end < at || end - at < 2) return std::nullopt;
    VerificationDERElement e;
    e.start = at;
    e.tag = der[at];
    std::size_t p = at + 1;
    std::size_t length = der[p++];
    // A set high bit means the low seven bits count the length bytes that follow: 0x82 0x01 0x2C
    // gives count 2 and length 300. A lone 0x80, the indefinite form that DER does not allow,
    // gives count 0 and is refused.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count < 1 || count > 4 || end - p < count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[p++];
    }
    // Compared by subtraction, so a huge length cannot overflow a sum and slip past the bound.
    if (end - p < length) return std::nullopt;
    e.contents = p;
    e.end = p + length;
    return e;
}

// An X9.63 private key (04 X Y d) of P-256 or P-384 as a SEC1 ECPrivateKey the TLS library reads.
std::optional<Bytes> sec1FromX963(const Bytes& x963, ProxyKeyMaterial::Kind kind) {
    Bytes oid;
    std::size_t scalar = 0;
    if (kind == ProxyKeyMaterial::Kind::p256) {
        oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        scalar = 32;
    } else if (kind == ProxyKeyMaterial::Kind::p384) {
        oid = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
        scalar = 48;
    } else {
        return std::nullopt;
    }
    // One prefix byte, two coordinates and the private scalar: 97 bytes for P-256 and 145 for
    // P-384. The slices below rely on this exact size.
    if (x963.size() != 1 + 3 * scalar) return std::nullopt;
    // One length byte is enough for the bodies built here. The outer body comes to 119 bytes for
    // P-256, which fits the short form, and to 164 for P-384, which needs the 0x81 form.
    auto withLength = [](uint8_t tag, const Bytes& body) {
        Bytes out{tag};
        if (body.size() < 0x80) {
            out.push_back(static_cast<uint8_t>(body.size()));
        } else {
            out.push_back(0x81);
            out.push_back(static_cast<uint8_t>(body.size()));
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const Bytes publicPoint(x963.begin(), x963.begin() + static_cast<std::ptrdiff_t>(1 + 2 * scalar));
    const Bytes d(x963.begin() + static_cast<std::ptrdiff_t>(1 + 2 * scalar), x963.end());
    // The contents of a BIT STRING start with the number of unused bits, here none.
    Bytes bitString{0x00};
    bitString.insert(bitString.end(), publicPoint.begin(), publicPoint.end());
    Bytes body{0x02, 0x01, 0x01};
    const Bytes octets = withLength(0x04, d);
    body.insert(body.end(), octets.begin(), octets.end());
    const Bytes params = withLength(0xA0, oid);
    body.insert(body.end(), params.begin(), params.end());
    const Bytes pub = withLength(0xA1, withLength(0x03, bitString));
    body.insert(body.end(), pub.begin(), pub.end());
    return withLength(0x30, body);
}

} // namespace

namespace TLSPeerVerification {

std::optional<Bytes> subjectPublicKeyInfo(const Bytes& certificate) {
    if (certificate.empty() || certificate[0] != 0x30) return std::nullopt;
    auto cert = readVerificationDER(certificate, 0, certificate.size());
    if (!cert || cert->contents >= cert->end || certificate[cert->contents] != 0x30) return std::nullopt;
    auto tbs = readVerificationDER(certificate, cert->contents, cert->end);
    if (!tbs) return std::nullopt;
    std::size_t at = tbs->contents;
    // The version element is optional and absent from v1 certificates. It is skipped on its own so
    // that the count of five below fits both layouts.
    if (at < tbs->end && certificate[at] == 0xA0) {
        auto version = readVerificationDER(certificate, at, tbs->end);
        if (!version) return std::nullopt;
        at = version->end;
    }
    // Steps over serial number, signature algorithm, issuer, validity and subject. The next
    // element is the public key info.
    for (int skipped = 0; skipped < 5; ++skipped) {
        auto element = readVerificationDER(certificate, at, tbs->end);
        if (!element) return std::nullopt;
        at = element->end;
    }
    auto spki = readVerificationDER(certificate, at, tbs->end);
    if (!spki || spki->tag != 0x30) return std::nullopt;
    // Copied from the tag onward, header included, because the fingerprint is taken over the whole
    // element.
    return Bytes(certificate.begin() + static_cast<std::ptrdiff_t>(spki->start),
                 certificate.begin() + static_cast<std::ptrdiff_t>(spki->end));
}

// Hashes the key element alone, so the result stays the same when a certificate is reissued for
// the same key, whereas certificateFingerprint changes. Both give lower-case hex and are compared
// as text, so a pin has to be in that form to match.
std::optional<std::string> publicKeyFingerprint(const Bytes& certificate) {
    std::optional<Bytes> spki = subjectPublicKeyInfo(certificate);
    if (!spki) return std::nullopt;
    return optiontext::hexLower(platform::crypto::Digest::hash(platform::crypto::DigestAlgorithm::sha256, *spki));
}

std::string certificateFingerprint(const Bytes& certificate) {
    return optiontext::hexLower(platform::crypto::Digest::hash(platform::crypto::DigestAlgorithm::sha256, certificate));
}

// Policy and anchors have to be set before evaluate. Given anchors replace the system store rather
// than add to it; without them the trust object's own anchors stay in force.
std::optional<TLSPeerRejection> evaluateTrust(platform::tls::Trust& trust, const std::string& name,
                                              const std::optional<std::vector<Bytes>>& anchors) {
    trust.setSSLServerPolicy(name);
    if (anchors) {
        trust.setAnchorCertificates(*anchors);
        trust.setAnchorCertificatesOnly(true);
    }
    std::optional<int32_t> code = trust.evaluate();
    if (!code) return std::nullopt;
    switch (*code) {
    case -67843: return TLSPeerRejection::untrusted("the certificate does not chain to a trusted root");
    case -67818: return TLSPeerRejection::untrusted("the certificate has expired");
    case -67602: return TLSPeerRejection::untrusted("the certificate's names do not include " + name);
    default:
        return TLSPeerRejection::untrusted("the certificate is not trusted for " + name + " (error " +
                                           std::to_string(*code) + ")");
    }
}

namespace {

// What the check of a server's chain reads of a proxy's TLS settings: a connection keeps its check for
// its life, and neither the client identity's key nor the protocol list belongs in it.
struct PeerCheck {
    std::string name;
    std::optional<std::string> publicKeySHA256;
    std::optional<std::string> certificateSHA256;
    bool skipsVerification = false;
};

// The name checked comes from verificationName(), which is separate from the sentServerName() that
// goes on the wire.
PeerCheck peerCheckOf(const TLSClientSettings& settings) {
    const ProxyTLSOptions& o = settings.options;
    return {settings.verificationName(), o.publicKeySHA256, o.certificateSHA256, o.skipsCertificateVerification};
}

std::optional<TLSPeerRejection> verifyChain(platform::tls::Trust& trust, const PeerCheck& check,
                                            const std::optional<std::vector<Bytes>>& anchors) {
    const std::vector<Bytes> chain = trust.certificates();
    if (chain.empty()) return TLSPeerRejection::untrusted("the server presented no certificate");
    // A public-key pin settles the matter alone: on a match, names, dates and chain are not
    // evaluated and a certificate pin is not consulted. A leaf whose key cannot be read counts as
    // a mismatch.
    if (check.publicKeySHA256) {
        std::optional<std::string> fingerprint = publicKeyFingerprint(chain.front());
        if (!fingerprint || *fingerprint != *check.publicKeySHA256) return TLSPeerRejection::publicKeyMismatch();
        return std::nullopt;
    }
    if (check.certificateSHA256) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (certificateFingerprint(chain[i]) != *check.certificateSHA256) continue;
            // A pin on the leaf accepts it outright. With a chain of leaf and intermediate and the
            // pin on the intermediate, i is 1, and the leaf must then chain to that one
            // certificate as sole anchor and pass for the name. The caller's anchors play no part
            // here.
            if (i == 0) return std::nullopt;
            return evaluateTrust(trust, check.name, std::vector<Bytes>{chain[i]});
        }
        return TLSPeerRejection::certificateMismatch();
    }
    // Tested after the pins, so a configured pin is still enforced when verification is turned
    // off.
    if (check.skipsVerification) return std::nullopt;
    return evaluateTrust(trust, check.name, anchors);
}

} // namespace

std::optional<TLSPeerRejection> verify(platform::tls::Trust& trust, const TLSClientSettings& settings,
                                       const std::optional<std::vector<Bytes>>& anchors) {
    return verifyChain(trust, peerCheckOf(settings), anchors);
}

} // namespace TLSPeerVerification

std::shared_ptr<const platform::tls::Identity> TLSClientIdentityCache::makePlatformIdentity(
    const ProxyKeyMaterial& material) {
    using Kind = ProxyKeyMaterial::Kind;
    if (material.kind == Kind::ed25519) return nullptr;
    if (!ProxyKeyMaterial::isPlausiblePrivateKey(material.kind, material.privateKey)) return nullptr;
    if (material.certificateChain.empty()) return nullptr;
    for (const Bytes& der : material.certificateChain) {
        if (!platform::crypto::Certificate::createWithData(der)) return nullptr;
    }
    Bytes keyDER;
    if (material.kind == Kind::rsa) {
        keyDER = material.privateKey;
    } else {
        // P-521 material also arrives here and is turned away, as sec1FromX963 knows two curves.
        // RSA keys are passed on unchanged above.
        std::optional<Bytes> sec1 = sec1FromX963(material.privateKey, material.kind);
        if (!sec1) return nullptr;
        keyDER = std::move(*sec1);
    }
    // Identity::make checks that the leaf belongs to the key.
    return platform::tls::Identity::make(keyDER, material.certificateChain);
}

namespace {

// Built outside the lock; an entry another caller inserted meanwhile is kept.
template <class Identity, class Make>
std::shared_ptr<const Identity> cachedIdentity(std::mutex& lock,
                                               std::unordered_map<std::string, std::shared_ptr<const Identity>>& map,
                                               const ProxyKeyMaterial& material, Make make) {
    const std::string key = material.sha256Digest();
    {
        std::lock_guard guard(lock);
        if (auto hit = map.find(key); hit != map.end()) return hit->second;
    }
    std::shared_ptr<const Identity> built = make();
    if (!built) return nullptr;
    std::lock_guard guard(lock);
    // The lock was released during the build, so two callers may both have missed. The later one
    // drops its own object and returns the stored one, so both share it.
    if (auto raced = map.find(key); raced != map.end()) return raced->second;
    // With 64 entries stored, 64 > 63 holds, so the map is emptied and the new identity becomes
    // its sole entry. Identities already handed out live on through their shared pointers.
    if (map.size() > TLSClientIdentityCache::capacity - 1) map.clear();
    map.emplace(key, built);
    return built;
}

} // namespace

std::shared_ptr<const platform::tls::Identity> TLSClientIdentityCache::platformIdentity(
    const ProxyKeyMaterial& material) {
    return cachedIdentity(lock_, identities_, material, [&] { return makePlatformIdentity(material); });
}

std::shared_ptr<const TLS13ClientIdentity> TLSClientIdentityCache::ownIdentity(const ProxyKeyMaterial& material) {
    // The return type is spelled out because the two return statements have different types, which
    // deduction would reject.
    return cachedIdentity(lock_, ownIdentities_, material, [&]() -> std::shared_ptr<const TLS13ClientIdentity> {
        std::optional<TLS13ClientIdentity> made = TLS13ClientIdentity::make(material);
        if (!made) return nullptr;
        return std::make_shared<const TLS13ClientIdentity>(std::move(*made));
    });
}

std::size_t TLSClientIdentityCache::count() const {
    std::lock_guard guard(lock_);
    // Counts the platform identities; those built for the own TLS 1.3 client are not included.
    return identities_.size();
}

bool needsVerifyHook(const ProxyTLSOptions& o) {
    return o.skipsCertificateVerification || o.certificateSHA256 || o.publicKeySHA256 || o.verifyName ||
           o.omitsServerName;
}

std::shared_ptr<platform::tls::Options> makeProxyTLSOptions(const TLSClientSettings& settings,
                                                            const std::vector<std::string>& alpn,
                                                            std::shared_ptr<TLSVerificationRecord> record,
                                                            TLSClientIdentityCache* identities) {
    auto options = std::make_shared<platform::tls::Options>();
    if (settings.options.clientIdentity) {
        if (identities) options->localIdentity = identities->platformIdentity(*settings.options.clientIdentity);
        if (!options->localIdentity)
            throw ProxyTransportConnectionError(ProxyTransportConnectionError::ClientIdentityUnusable{});
    }
    options->serverName = settings.sentServerName();
    options->applicationProtocols = alpn;
    // A proxy's stream ends with the server's close_notify; without it the tunnel was cut.
    options->endRequiresCloseNotify = true;
    if (needsVerifyHook(settings.options)) {
        // The hook captures a copy of the check and shares the record, so it does not depend on
        // `settings` still existing when the handshake reaches it.
        options->verifyHook = [check = TLSPeerVerification::peerCheckOf(settings), record](
                                  std::shared_ptr<platform::tls::Trust> trust, std::function<void(bool)> complete) {
            std::optional<TLSPeerRejection> rejection = TLSPeerVerification::verifyChain(*trust, check, std::nullopt);
            // Stored before complete is called, so the reason is already there when the refused
            // handshake is reported. With no anchors passed, evaluation uses the system store.
            if (rejection && record) record->store(*rejection);
            complete(!rejection);
        };
    }
    return options;
}

} // namespace muvelo
