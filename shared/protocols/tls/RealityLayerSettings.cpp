#include "shared/protocols/tls/RealityLayerSettings.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/net/Endpoint.h"
#include "shared/protocols/tls/RealityCertificate.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/TLS13Client.h"

#include <algorithm>
#include <cmath>

namespace muvelo {

namespace {

namespace crypto = platform::crypto;

constexpr uint8_t sessionIDVersion[4] = {0x1A, 0x0A, 0x0A, 0x00};
constexpr std::size_t authKeySaltByteCount = 20;
constexpr std::size_t nonceOffsetInRandom = 20;
constexpr uint64_t realityRecordsPerKey = uint64_t(1) << 24;

std::string trimmedBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool RealityLayerSettings::isAddressLiteral(const std::string& name) {
    std::string literal = name;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    return platform::net::isIPAddressLiteral(literal);
}

std::optional<std::string> RealityLayerSettings::serverNameToSend() const {
    std::string name = trimmedBlanks(options.serverName);
    if (name.empty()) name = host;
    if (isAddressLiteral(name)) return std::nullopt;
    return name;
}

crypto::SecureBytes RealityLayerSettings::deriveAuthKey(const crypto::X25519::PrivateKey& helloKey,
                                                        TLSByteView serverPublicKey, TLSByteView helloRandom) {
    if (serverPublicKey.size() != crypto::X25519::keyByteCount || helloRandom.size() < authKeySaltByteCount)
        throw RealityError::invalidPublicKey();
    crypto::X25519::Agreement agreement;
    try {
        agreement = helloKey.sharedSecret(serverPublicKey);
    } catch (const std::exception&) {
        throw RealityError::invalidPublicKey();
    }
    if (agreement.outcome != crypto::X25519::Agreement::Outcome::ok || agreement.sharedSecret.size() != 32 ||
        std::all_of(agreement.sharedSecret.begin(), agreement.sharedSecret.end(), [](uint8_t b) { return b == 0; }))
        throw RealityError::invalidPublicKey();
    static const uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    return crypto::HKDF::deriveKey(crypto::DigestAlgorithm::sha256, agreement.sharedSecret.view(),
                                   helloRandom.first(authKeySaltByteCount), info, 32);
}

TLSBytes RealityLayerSettings::sealSessionID(TLSByteView authKey, TLSByteView shortID, Date now, TLSByteView helloRandom,
                                             TLSByteView zeroedHello) {
    if (shortID.size() > maxShortIDByteCount) throw RealityError::invalidShortID();
    if (helloRandom.size() != 32) throw RealityError::keyUnavailable("a ClientHello random of the wrong size");
    crypto::SecureBytes plaintext(sessionIDPlaintextByteCount);
    std::copy(std::begin(sessionIDVersion), std::end(sessionIDVersion), plaintext.begin());
    const auto seconds = static_cast<int64_t>(std::floor(now.timeIntervalSince1970()));
    const auto time = static_cast<uint32_t>(static_cast<uint64_t>(seconds));
    for (int i = 0; i < 4; ++i) plaintext[4 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
    std::copy(shortID.begin(), shortID.end(), plaintext.begin() + 8);
    crypto::AESGCM aead(authKey);
    const crypto::SealedBox box = aead.seal(plaintext.view(), helloRandom.subspan(nonceOffsetInRandom), zeroedHello);
    TLSBytes sealed = box.ciphertext;
    sealed.insert(sealed.end(), box.tag.begin(), box.tag.end());
    return sealed;
}

RealityPreparedHello RealityLayerSettings::prepareHello() const {
    std::optional<crypto::MLKEM768::PrivateKey> kemKey;
    if (options.postQuantum) {
        try {
            kemKey = makeKEMKey();
        } catch (const std::exception& error) {
            throw RealityError::keyUnavailable(error.what());
        }
    }
    TLS13ClientHello hello =
        TLS13ClientHello::make(serverNameToSend(), std::move(kemKey), environment, TLS13ClientHello::defaultALPN());
    crypto::SecureBytes authKey = deriveAuthKey(hello.x25519Key, options.publicKey, hello.random);
    return RealityPreparedHello{std::move(hello), std::move(authKey)};
}

std::shared_ptr<TLS13Client> RealityLayerSettings::makeClient() {
    if (options.publicKey.size() != crypto::X25519::keyByteCount) throw RealityError::invalidPublicKey();
    if (options.shortID.size() > maxShortIDByteCount) throw RealityError::invalidShortID();
    std::optional<RealityPreparedHello> prepared;
    {
        std::lock_guard guard(lock);
        prepared.swap(preparedHello);
    }
    if (!prepared) prepared = prepareHello();
    const Date now = environment.now();

    TLSBytes& message = prepared->hello.message;
    const auto sessionID = message.begin() + static_cast<std::ptrdiff_t>(TLS13ClientHello::sessionIDOffset);
    std::fill_n(sessionID, TLS13ClientHello::sessionIDByteCount, 0);
    const TLSBytes sealed = sealSessionID(prepared->authKey.view(), options.shortID, now, prepared->hello.random, message);
    std::copy(sealed.begin(), sealed.end(), sessionID);

    auto authenticator = std::make_shared<RealityCertificate>(std::move(prepared->authKey));
    return std::make_shared<TLS13Client>(std::move(prepared->hello), std::move(authenticator), std::nullopt,
                                         realityRecordsPerKey);
}

} // namespace muvelo
