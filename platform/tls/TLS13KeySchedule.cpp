/*
 * Derives the TLS 1.3 secrets with HKDF and turns a traffic secret into keys that seal and open
 * records. The order of calls matters: deriveHandshakeSecrets stores the handshake secret that
 * deriveApplicationSecrets starts from, and each takes the transcript hash of its own point in the
 * handshake. A traffic secret then feeds TLS13TrafficKeys, which expands it to a key and an IV and
 * mixes a running sequence number into the nonce of each record. Both peers must count records
 * alike, or decryption fails.
 */
#include "platform/tls/TLS13KeySchedule.h"

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/HMAC.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/tls/TLS13Error.h"

#include <limits>

namespace muvelo {

namespace crypto = platform::crypto;

namespace {

crypto::DigestAlgorithm hashOf(bool usesSHA384) {
    return usesSHA384 ? crypto::DigestAlgorithm::sha384 : crypto::DigestAlgorithm::sha256;
}

// Both AES suites map to one algorithm; the length of the key handed to the AEAD, 16 or 32 bytes,
// tells them apart.
crypto::AEADAlgorithm aeadOf(TLS13CipherSuite suite) {
    return suite == TLS13CipherSuite::chacha20Poly1305 ? crypto::AEADAlgorithm::chaCha20Poly1305
                                                       : crypto::AEADAlgorithm::aesGCM;
}

} // namespace

namespace TLS13Suites {
std::optional<TLS13CipherSuite> fromCode(uint16_t code) noexcept {
    // The enumerators are contiguous, so a range check is enough: 0x1302 gives aes256GCM, 0x1304
    // gives none. A suite added outside this range would be refused until the bounds change too.
    if (code < 0x1301 || code > 0x1303) return std::nullopt;
    return static_cast<TLS13CipherSuite>(code);
}
bool usesSHA384(TLS13CipherSuite suite) noexcept { return suite == TLS13CipherSuite::aes256GCM; }
std::size_t hashByteCount(TLS13CipherSuite suite) noexcept { return usesSHA384(suite) ? 48 : 32; }
// Key length and hash vary separately: chacha20Poly1305 takes a 32-byte key like aes256GCM but
// uses SHA-256 like aes128GCM.
std::size_t keyByteCount(TLS13CipherSuite suite) noexcept { return suite == TLS13CipherSuite::aes128GCM ? 16 : 32; }
} // namespace TLS13Suites

TLS13TranscriptHash::TLS13TranscriptHash(bool usesSHA384) : digest_(hashOf(usesSHA384)) {}

TLS13KeySchedule::Secret TLS13KeySchedule::extract(TLSByteView salt, TLSByteView inputKeyMaterial, bool usesSHA384) {
    // HKDF-Extract is the HMAC keyed with the salt; an empty salt would mean zeros of hash length anyway.
    TLSBytes code = crypto::HMAC::authenticationCode(hashOf(usesSHA384), salt, inputKeyMaterial);
    return Secret(std::move(code));
}

TLS13KeySchedule::Secret TLS13KeySchedule::expand(TLSByteView pseudoRandomKey, TLSByteView info, std::size_t length,
                                                  bool usesSHA384) {
    return crypto::HKDF::expand(hashOf(usesSHA384), pseudoRandomKey, info, length);
}

TLS13KeySchedule::Secret TLS13KeySchedule::expandLabel(TLSByteView secret, std::string_view label,
                                                       TLSByteView context, std::size_t length, bool usesSHA384) {
    static constexpr std::string_view prefix = "tls13 ";
    TLSBytes info;
    // The 4 counts the two bytes of output length and the one-byte lengths of label and context.
    // For the label "key", no context and 16 bytes of output, the info is 00 10, 09, "tls13 key",
    // 00: 13 bytes in all.
    info.reserve(4 + prefix.size() + label.size() + context.size());
    info.push_back(static_cast<uint8_t>(length >> 8));
    info.push_back(static_cast<uint8_t>(length));
    // This length and the context's are one byte each, so prefix plus label, and the context, must
    // each stay within 255 bytes. The longest label used here makes 18 and a SHA-384 hash 48.
    info.push_back(static_cast<uint8_t>(prefix.size() + label.size()));
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return expand(secret, info, length, usesSHA384);
}

const TLSBytes& TLS13KeySchedule::emptyHash(bool usesSHA384) {
    // Function-local statics are initialised once, even with several threads, so the returned
    // reference stays valid and is free to share. The first call computes both hashes, whichever
    // it asks for.
    static const TLSBytes sha256 = crypto::Digest::hash(crypto::DigestAlgorithm::sha256, {});
    static const TLSBytes sha384 = crypto::Digest::hash(crypto::DigestAlgorithm::sha384, {});
    return usesSHA384 ? sha384 : sha256;
}

const TLS13KeySchedule::Secret& TLS13KeySchedule::derivedEarlySecret(bool usesSHA384) {
    // Without a pre-shared key the early secret is extracted from zeros alone. Nothing in it
    // belongs to one connection, which is why the result can be cached per hash.
    auto make = [](bool wide) {
        const TLSBytes zeros(wide ? 48 : 32, 0);
        const Secret early = extract(zeros, zeros, wide);
        return expandLabel(early, "derived", emptyHash(wide), zeros.size(), wide);
    };
    static const Secret sha256 = make(false);
    static const Secret sha384 = make(true);
    return usesSHA384 ? sha384 : sha256;
}

TLS13KeySchedule::Secret TLS13KeySchedule::nextTrafficSecret(TLSByteView secret, bool usesSHA384) {
    // The next secret depends on nothing but the current one, so both ends reach the same value
    // without exchanging data, and the old one cannot be computed back from it.
    return expandLabel(secret, "traffic upd", {}, usesSHA384 ? 48 : 32, usesSHA384);
}

TLSBytes TLS13KeySchedule::finishedMAC(TLSByteView baseSecret, TLSByteView transcriptHash, bool usesSHA384) {
    // The MAC is not keyed with the base secret itself but with a key of hash length expanded from
    // it. The base secret is that of the side whose Finished is computed or checked.
    const Secret finishedKey = expandLabel(baseSecret, "finished", {}, usesSHA384 ? 48 : 32, usesSHA384);
    return crypto::HMAC::authenticationCode(hashOf(usesSHA384), finishedKey, transcriptHash);
}

void TLS13KeySchedule::deriveHandshakeSecrets(TLSByteView sharedSecret, TLSByteView transcriptHash) {
    const bool wide = TLS13Suites::usesSHA384(suite_);
    const std::size_t length = TLS13Suites::hashByteCount(suite_);
    // The cached early step is the salt and the (EC)DHE result the key material. `transcriptHash`
    // covers ClientHello through ServerHello and must come from the suite's own hash, or the
    // peer's secrets will differ.
    handshakeSecret_ = extract(derivedEarlySecret(wide), sharedSecret, wide);
    clientHandshakeSecret_ = expandLabel(handshakeSecret_, "c hs traffic", transcriptHash, length, wide);
    serverHandshakeSecret_ = expandLabel(handshakeSecret_, "s hs traffic", transcriptHash, length, wide);
}

void TLS13KeySchedule::deriveApplicationSecrets(TLSByteView transcriptHash) {
    const bool wide = TLS13Suites::usesSHA384(suite_);
    const std::size_t length = TLS13Suites::hashByteCount(suite_);
    // Reads what deriveHandshakeSecrets stored, so that call must come first. The "derived" step
    // separates the two extractions, and its context is the hash of nothing, not the transcript.
    const Secret derived = expandLabel(handshakeSecret_, "derived", emptyHash(wide), length, wide);
    const TLSBytes zeros(length, 0);
    // No new key material enters at this stage, so zeros of hash length take its place. What sets
    // the application secrets apart per handshake is the handshake secret and the transcript hash.
    const Secret master = extract(derived, zeros, wide);
    clientApplicationSecret_ = expandLabel(master, "c ap traffic", transcriptHash, length, wide);
    serverApplicationSecret_ = expandLabel(master, "s ap traffic", transcriptHash, length, wide);
}

// Members are initialised in the order the class declares them, and `aead_` is built from `key_`,
// so `key_` must stay declared before it. The traffic secret itself is kept because next() derives
// the following generation from it.
TLS13TrafficKeys::TLS13TrafficKeys(TLS13CipherSuite suite, TLSByteView trafficSecret)
    : suite_(suite),
      key_(TLS13KeySchedule::expandLabel(trafficSecret, "key", {}, TLS13Suites::keyByteCount(suite),
                                         TLS13Suites::usesSHA384(suite))),
      iv_(TLS13KeySchedule::expandLabel(trafficSecret, "iv", {}, TLS13Suites::ivByteCount,
                                        TLS13Suites::usesSHA384(suite))
              .copyBytes()),
      secret_(trafficSecret),
      aead_(aeadOf(suite), key_) {}

std::array<uint8_t, 12> TLS13TrafficKeys::nonce() const noexcept {
    std::array<uint8_t, 12> nonce{};
    for (std::size_t i = 0; i < 12; ++i) nonce[i] = iv_[i];
    // XORs the sequence number, as a big-endian 64-bit value, into the last 8 bytes; the first 4
    // stay the IV's. Sequence 258 (0x0102) changes byte 11 by 0x02 and byte 10 by 0x01.
    for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
    return nonce;
}

TLS13TrafficKeys TLS13TrafficKeys::next() const {
    const auto nextSecret = TLS13KeySchedule::nextTrafficSecret(secret_, TLS13Suites::usesSHA384(suite_));
    // This object stays as it is; the caller has to put the returned keys in its place for the new
    // generation to take effect.
    return TLS13TrafficKeys(suite_, nextSecret);
}

void TLS13TrafficKeys::sealInPlace(TLSBytes& out, std::size_t start, TLSByteView additionalData) {
    // The last sequence number is never used, so that a nonce cannot repeat after the counter wraps.
    if (sequence_ == std::numeric_limits<uint64_t>::max()) throw TLS13Error::notWritable();
    const auto n = nonce();
    // The length is taken before the resize adds the tag, and the pointers after it, because
    // growing may move the storage. For the same reason `additionalData` must not point into
    // `out`. With `start` 5 and 105 bytes in `out`, 100 bytes are sealed into a span of 116.
    const std::size_t length = out.size() - start;
    out.resize(out.size() + TLS13Suites::tagByteCount);
    aead_.sealInto(n, TLSByteView(out.data() + start, length), additionalData,
                   std::span<uint8_t>(out.data() + start, length + TLS13Suites::tagByteCount));
    ++sequence_;
}

void TLS13TrafficKeys::sealAppending(TLSByteView innerPlaintext, TLSByteView additionalData, TLSBytes& out) {
    const std::size_t start = out.size();
    out.insert(out.end(), innerPlaintext.data(), innerPlaintext.data() + innerPlaintext.size());
    sealInPlace(out, start, additionalData);
}

TLSBytes TLS13TrafficKeys::seal(TLSByteView innerPlaintext, TLSByteView additionalData) {
    TLSBytes out;
    sealAppending(innerPlaintext, additionalData, out);
    return out;
}

void TLS13TrafficKeys::openInto(TLSByteView body, TLSByteView additionalData, std::span<uint8_t> out) {
    // A body too short for a tag and a spent sequence number give the same error as a failed tag,
    // so callers handle one outcome.
    if (body.size() < TLS13Suites::tagByteCount || sequence_ == std::numeric_limits<uint64_t>::max())
        throw TLS13Error::badRecordMAC();
    try {
        aead_.openInto(nonce(), body, additionalData, out);
    } catch (const crypto::CryptoError&) {
        throw TLS13Error::badRecordMAC();
    }
    // Reached just when the tag was right, so a forged record does not put the counter out of step
    // with the peer.
    ++sequence_;
}

TLSBytes TLS13TrafficKeys::open(TLSByteView body, TLSByteView additionalData) {
    // A body shorter than the tag gives an empty buffer instead of wrapping the unsigned
    // subtraction; openInto then rejects it. 116 bytes give 100, 15 give 0.
    TLSBytes plain(body.size() < TLS13Suites::tagByteCount ? 0 : body.size() - TLS13Suites::tagByteCount);
    openInto(body, additionalData, plain);
    return plain;
}

std::size_t TLS13TrafficKeys::openInPlace(std::span<uint8_t> body, TLSByteView additionalData) {
    const std::size_t length = body.size() < TLS13Suites::tagByteCount ? 0 : body.size() - TLS13Suites::tagByteCount;
    // The output is the front of `body` itself, so the plaintext overwrites the ciphertext and no
    // second buffer is needed.
    openInto(body, additionalData, body.first(length));
    return length;
}

} // namespace muvelo
