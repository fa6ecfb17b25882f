/*
 * Writes the client's half of a Shadowsocks connection and reads the server's. The request stream
 * makes its head once, which draws the salt and sets up the sealer, and then cuts later payload
 * into chunks. The response stream is a state machine: the caller asks for neededLength(), passes
 * in that many bytes and repeats. Each direction has its own ShadowsocksAEAD, whose counter must
 * match the peer's message for message, so chunks have to be sealed and opened in wire order. The
 * 2022 response is tied to its request by the salt that sealHead hands out.
 */
#include "shared/protocols/shadowsocks/ShadowsocksStreams.h"

#include "shared/protocols/shadowsocks/ShadowsocksError.h"

#include <algorithm>

namespace muvelo {

namespace {

namespace crypto = platform::crypto;
using crypto::ByteView;
using Family = ShadowsocksMethod::Family;

// 18 bytes: the two-byte length is sealed as a message of its own, with its own tag.
constexpr std::size_t streamsLengthBlock = 2 + shadowsocks::tagSize;
// Type, timestamp and variable-header length.
constexpr std::size_t streamsFixedHeader = 1 + 8 + 2;
constexpr std::size_t streamsPaddingModulus = 900;

Bytes streamsRandom(const ProxyCodecEnvironment& environment, std::size_t count) {
    Bytes bytes = environment.randomBytes(static_cast<int64_t>(count));
    bytes.resize(count);
    return bytes;
}

} // namespace

// Sets just one of the two ciphers, which is how the other methods choose their path. The counter
// starts at zero, and its size is capped at the 24 bytes of its array.
ShadowsocksAEAD::ShadowsocksAEAD(ShadowsocksMethod::Cipher cipher, ByteView key, std::size_t nonceSize)
    : counterSize_(static_cast<uint8_t>(std::min(nonceSize, std::size_t{24}))) {
    if (cipher == ShadowsocksMethod::Cipher::xChaChaPoly) {
        xChaCha_ = std::make_unique<XChaCha20Poly1305>(key);
    } else {
        aead_ = crypto::AEAD(cipher == ShadowsocksMethod::Cipher::aesGCM ? crypto::AEADAlgorithm::aesGCM
                                                                          : crypto::AEADAlgorithm::chaCha20Poly1305,
                             key);
    }
}

// Reaches aead_ alone, so a stream using XChaCha is left as it is.
void ShadowsocksAEAD::releaseKeySchedules() noexcept {
    aead_.releaseKeySchedules();
}

// Adds one with the lowest byte first, carrying on only while a byte wraps to zero: FF 00 becomes
// 00 01, and 01 00 becomes 02 00.
void ShadowsocksAEAD::advance() {
    for (std::size_t i = 0; i < counterSize_; ++i)
        if (++counter_[i] != 0) break;
}

// `plaintext` must not be a view into `out`, because the resize may move the buffer.
void ShadowsocksAEAD::seal(ByteView plaintext, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + shadowsocks::tagSize);
    sealAt(plaintext, out.data() + at);
}

void ShadowsocksAEAD::sealAt(ByteView plaintext, uint8_t* at) {
    // The destructor moves the counter on after the cipher has used it, on a return and on a throw
    // alike, so no exit can leave the same nonce for the next message.
    struct Advance {
        ShadowsocksAEAD& aead;
        ~Advance() { aead.advance(); }
    } advance{*this};
    const std::span<uint8_t> into(at, plaintext.size() + shadowsocks::tagSize);
    if (xChaCha_) {
        const Bytes sealed = xChaCha_->seal(counter(), plaintext);
        std::copy(sealed.begin(), sealed.end(), into.begin());
        return;
    }
    aead_.sealInto(counter(), plaintext, {}, into);
}

Bytes ShadowsocksAEAD::open(ByteView sealed) {
    Bytes out;
    openAppend(sealed, out);
    return out;
}

void ShadowsocksAEAD::openAppend(ByteView sealed, Bytes& out) {
    // openAt is not reached for input this short, so the counter is moved here to keep one step
    // per attempt. The check also keeps the size below from wrapping.
    if (sealed.size() < shadowsocks::tagSize) {
        advance();
        throw ShadowsocksError::decryptionFailed();
    }
    const std::size_t at = out.size();
    out.resize(at + sealed.size() - shadowsocks::tagSize);
    try {
        openAt(sealed, out.data() + at);
    } catch (...) {
        out.resize(at);
        throw;
    }
}

void ShadowsocksAEAD::openAt(ByteView sealed, uint8_t* at) {
    struct Advance {
        ShadowsocksAEAD& aead;
        ~Advance() { aead.advance(); }
    } advance{*this};
    if (sealed.size() < shadowsocks::tagSize) throw ShadowsocksError::decryptionFailed();
    const std::span<uint8_t> into(at, sealed.size() - shadowsocks::tagSize);
    // Whatever the cipher throws becomes decryptionFailed, so callers have one failure to handle.
    try {
        if (xChaCha_) {
            const Bytes plain = xChaCha_->open(counter(), sealed);
            std::copy(plain.begin(), plain.end(), into.begin());
            return;
        }
        aead_.openInto(counter(), sealed, {}, into);
    } catch (...) {
        throw ShadowsocksError::decryptionFailed();
    }
}

ShadowsocksRequestStream::ShadowsocksRequestStream(ShadowsocksKeyMaterial material, Bytes destination,
                                                   ProxyCodecEnvironment environment)
    : method_(material.method),
      head_(std::make_unique<HeadParts>(
          HeadParts{std::move(material.keys), std::move(destination), std::move(environment)})) {}

std::size_t ShadowsocksRequestStream::chunkLimit() const {
    return method_.family() == Family::shadowsocks2022 ? shadowsocks::chunkLimit2022 : shadowsocks::aeadChunkLimit;
}

// Needs head_, which each successful path releases at its end, hence a single call. It also has to
// come before sealChunks for the encrypted methods, since the sealer has no cipher until then.
Bytes ShadowsocksRequestStream::sealHead(ByteView firstPayload, Bytes* saltOut) {
    isOpen_ = true;
    const ShadowsocksMethod method = method_;
    Bytes out;
    // The plain form is the address followed by the payload. There is no salt, so `saltOut` is
    // left untouched.
    if (method.family() == Family::plain) {
        out = std::move(head_->destination);
        out.insert(out.end(), firstPayload.begin(), firstPayload.end());
        releaseHeadParts();
        return out;
    }
    const auto saltSize = static_cast<std::size_t>(method.saltSize());
    Bytes salt = streamsRandom(head_->environment, saltSize);
    // The salt leads the stream unencrypted, because the server needs it to derive the same
    // subkey.
    out = salt;
    if (method.family() == Family::aead) {
        sealer_ = ShadowsocksAEAD(*method.cipher(), shadowsocks::classicSubkey(head_->keys.back(), salt),
                                  static_cast<std::size_t>(method.nonceSize()));
        // Address and payload are sealed as one run of bytes, so they share the first chunk. A
        // 7-byte destination with 100 bytes of payload makes a 107-byte chunk, 18 + 107 + 16 = 141
        // bytes after the salt.
        Bytes first = head_->destination;
        first.insert(first.end(), firstPayload.begin(), firstPayload.end());
        sealChunks(first, out);
        releaseHeadParts();
        if (saltOut) *saltOut = std::move(salt);
        return out;
    }

    // One 16-byte header for each key but the last: it carries the hash of the next key, encrypted
    // under a subkey of the current one. Keys A, B, C give B's hash under A and then C's hash
    // under B; a single key gives no header.
    for (std::size_t i = 0; i + 1 < head_->keys.size(); ++i) {
        std::optional<Bytes> header =
            shadowsocks::aesBlockTransform(true, shadowsocks::identityHash(head_->keys[i + 1]),
                                           shadowsocks::identitySubkey(head_->keys[i], salt));
        if (!header) throw ShadowsocksError::invalidKey("an identity header could not be encrypted");
        out.insert(out.end(), header->begin(), header->end());
    }
    sealer_ = ShadowsocksAEAD(*method.cipher(), shadowsocks::sessionSubkey2022(head_->keys.back(), salt),
                              static_cast<std::size_t>(method.nonceSize()));
    Bytes padding;
    // Only a head without payload is padded, by 1 to 900 bytes: a draw of 0 gives 1, 899 gives 900
    // and 900 gives 1 again.
    if (firstPayload.empty()) {
        const Bytes drawn = streamsRandom(head_->environment, 2);
        const std::size_t count = shadowsocks::readBigEndian(drawn, 0, 2) % streamsPaddingModulus + 1;
        padding = streamsRandom(head_->environment, count);
    }
    // The variable header's length field is two bytes: what does not fit follows in chunks.
    const std::size_t room = shadowsocks::chunkLimit2022 - 2 - head_->destination.size() - padding.size();
    // With a 7-byte destination and no padding the room is 65535 - 2 - 7 = 65526. Of a 70000-byte
    // payload 65526 bytes go here and 4474 follow in a chunk.
    const std::size_t initial = std::min(firstPayload.size(), room);

    Bytes fixed;
    fixed.reserve(streamsFixedHeader);
    // Type 0 marks a request; the response stream expects 1 in the same place.
    fixed.push_back(0);
    shadowsocks::appendBigEndian(fixed, shadowsocks::unixSeconds(head_->environment.now()), 8);
    // This must equal the size of `variable` built below, since it tells the server how much to
    // read next. A new field there has to be counted here too.
    shadowsocks::appendBigEndian(fixed, head_->destination.size() + 2 + padding.size() + initial, 2);
    sealer_.seal(fixed, out);

    Bytes variable = head_->destination;
    shadowsocks::appendBigEndian(variable, padding.size(), 2);
    variable.insert(variable.end(), padding.begin(), padding.end());
    variable.insert(variable.end(), firstPayload.begin(), firstPayload.begin() + static_cast<std::ptrdiff_t>(initial));
    // The second message under this subkey. Any chunks that follow go on from the same counter, so
    // the order of these seals is part of the format.
    sealer_.seal(variable, out);
    sealChunks(firstPayload.subspan(initial), out);
    releaseHeadParts();
    if (saltOut) *saltOut = std::move(salt);
    return out;
}

// What only the head needed: the sealer has its subkey. A long-lived stream keeps none of it.
void ShadowsocksRequestStream::releaseHeadParts() noexcept {
    head_.reset();
}

Bytes ShadowsocksRequestStream::sealChunks(ByteView payload) {
    Bytes out;
    sealChunks(payload, out);
    return out;
}

// Appends: what `out` already holds, such as the salt in sealHead, stays in front.
void ShadowsocksRequestStream::sealChunks(ByteView payload, Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + sealedChunksSize(payload.size()));
    writeChunks(payload, out.data() + start);
}

void ShadowsocksRequestStream::sealChunksOver(ByteView payload, Bytes& out) {
    // Cut first, grown only where shorter: a pooled buffer already long enough is written over as it is.
    const std::size_t size = sealedChunksSize(payload.size());
    out.resize(size);
    writeChunks(payload, out.data());
}

// Must agree exactly with what writeChunks writes, since buffers are sized from it. The chunk
// count is rounded up: 20000 bytes under the 16383 limit make two chunks, 20000 + 2 * 34 = 20068
// bytes. An empty payload makes none.
std::size_t ShadowsocksRequestStream::sealedChunksSize(std::size_t size) const {
    if (method_.family() == Family::plain) return size;
    const std::size_t chunks = (size + chunkLimit() - 1) / chunkLimit();
    return size + chunks * (streamsLengthBlock + shadowsocks::tagSize);
}

void ShadowsocksRequestStream::writeChunks(ByteView payload, uint8_t* into) {
    if (method_.family() == Family::plain) {
        std::copy(payload.begin(), payload.end(), into);
        return;
    }
    const std::size_t limit = chunkLimit();
    // Each chunk takes two seals, the length and then the data, so the counter moves by two. 20000
    // bytes under the 16383 limit go out as 16383 and 3617.
    for (std::size_t at = 0; at < payload.size();) {
        const std::size_t n = std::min(limit, payload.size() - at);
        const uint8_t length[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        sealer_.sealAt(length, into);
        into += streamsLengthBlock;
        sealer_.sealAt(payload.subspan(at, n), into);
        into += n + shadowsocks::tagSize;
        at += n;
    }
}

ShadowsocksResponseStream::ShadowsocksResponseStream(ShadowsocksKeyMaterial material, Bytes requestSalt,
                                                     ProxyCodecEnvironment environment)
    : method_(material.method),
      opening_(std::make_unique<OpeningParts>(
          OpeningParts{std::move(material.keys), std::move(requestSalt), std::move(environment)})) {}

// Changes with the state, so it has to be asked again after each step. A 2022 header with a
// 32-byte salt needs 11 + 32 + 16 = 59 bytes, and an empty payload still needs the 16 of its tag.
std::size_t ShadowsocksResponseStream::neededLength() const {
    const auto saltSize = static_cast<std::size_t>(method_.saltSize());
    switch (state_) {
    case State::salt: return saltSize;
    case State::responseHeader: return streamsFixedHeader + saltSize + shadowsocks::tagSize;
    case State::length: return streamsLengthBlock;
    case State::payload: return payloadLength_ + shadowsocks::tagSize;
    }
    return 0;
}

void ShadowsocksResponseStream::step(ByteView input, Bytes& out) {
    const std::size_t at = out.size();
    // Input size is the upper bound for the plaintext; the second resize cuts `out` to what was
    // really written, which is nothing for salts, headers and lengths.
    out.resize(at + input.size());
    try {
        out.resize(at + stepInto(input, out.data() + at));
    } catch (...) {
        out.resize(at);
        throw;
    }
}

// Goes from salt to length and payload in turn, with the response header in place of the first
// length for 2022 methods. After a failed open the state is unchanged but the counter has moved,
// so the same bytes cannot be tried again.
std::size_t ShadowsocksResponseStream::stepInto(ByteView input, uint8_t* into) {
    const ShadowsocksMethod method = method_;
    const Family family = method.family();
    if (family == Family::plain) {
        opening_.reset();
        std::copy(input.begin(), input.end(), into);
        return input.size();
    }
    switch (state_) {
    case State::salt: {
        // The whole input is taken as the salt, so a caller passing more or less than
        // neededLength() would get a wrong subkey, noticed only when the next open fails.
        const Bytes subkey = family == Family::aead ? shadowsocks::classicSubkey(opening_->keys.back(), input)
                                                    : shadowsocks::sessionSubkey2022(opening_->keys.back(), input);
        opener_ = ShadowsocksAEAD(*method.cipher(), subkey, static_cast<std::size_t>(method.nonceSize()));
        // The opener has its subkey; only a 2022 response header still names the request's salt.
        if (family == Family::aead) opening_.reset();
        else opening_->keys = std::vector<Bytes>();
        state_ = family == Family::aead ? State::length : State::responseHeader;
        return 0;
    }
    case State::responseHeader: {
        const Bytes header = opener_.open(input);
        if (header[0] != 1)
            throw ShadowsocksError::badReply("its type is " + std::to_string(header[0]) + ", not a response");
        if (!shadowsocks::timestampAccepted(shadowsocks::readBigEndian(header, 1, 8), opening_->environment.now()))
            throw ShadowsocksError::clockSkew();
        // The header holds the type at 0, the time at 1 to 8, the request's salt from 9 and a
        // length in its last two bytes. The salt must be the one this request sent, so a reply
        // meant for another connection is refused.
        if (!std::equal(opening_->requestSalt.begin(), opening_->requestSalt.end(), header.begin() + 9,
                        header.begin() + 9 + static_cast<std::ptrdiff_t>(opening_->requestSalt.size())) ||
            opening_->requestSalt.size() + streamsFixedHeader != header.size())
            throw ShadowsocksError::badReply("it names another request");
        // The header already carries the first chunk's length, so the next state is payload, not
        // length.
        payloadLength_ = shadowsocks::readBigEndian(header, header.size() - 2, 2);
        opening_.reset();
        state_ = State::payload;
        return 0;
    }
    case State::length: {
        // In place: every chunk has one.
        uint8_t length[2] = {};
        // openAt writes input.size() - 16 bytes, so any other input size would not match the
        // two-byte array.
        if (input.size() != streamsLengthBlock) throw ShadowsocksError::decryptionFailed();
        opener_.openAt(input, length);
        const std::size_t n = std::size_t{length[0]} << 8 | length[1];
        const std::size_t limit =
            family == Family::shadowsocks2022 ? shadowsocks::chunkLimit2022 : shadowsocks::aeadChunkLimit;
        // Only the AEAD family can fail here, from 16384 up: two bytes cannot exceed the 2022
        // limit of 65535.
        if (n > limit)
            throw ShadowsocksError::badReply("a chunk length of " + std::to_string(n) + " is over the limit");
        payloadLength_ = n;
        state_ = State::payload;
        return 0;
    }
    case State::payload: {
        opener_.openAt(input, into);
        state_ = State::length;
        return input.size() - shadowsocks::tagSize;
    }
    }
    return 0;
}

} // namespace muvelo
