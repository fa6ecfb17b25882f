#pragma once

// The byte format of one Shadowsocks TCP connection as the client writes and reads it: the request
// (salt, the 2022 identity and request headers, length and payload chunks) and the response (salt, the
// 2022 response header, chunks). Plain values without timers or I/O; the layer owns one of each.

#include "platform/crypto/AEAD.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/crypto/ChaCha20.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

// One direction's cipher: the nonce is a little-endian counter, moved on after every seal or open,
// whether it succeeded or not.
class ShadowsocksAEAD {
public:
    // None yet: a stream's before its salt is known. Neither seals nor opens.
    ShadowsocksAEAD() = default;
    ShadowsocksAEAD(ShadowsocksMethod::Cipher cipher, platform::crypto::ByteView key, std::size_t nonceSize);

    explicit operator bool() const noexcept { return aead_ || xChaCha_; }

    // Appends ciphertext and tag to `out`.
    void seal(platform::crypto::ByteView plaintext, Bytes& out);
    // Writes them at `at`, which has room for plaintext.size() + 16 bytes.
    void sealAt(platform::crypto::ByteView plaintext, uint8_t* at);
    // Throws ShadowsocksError decryptionFailed.
    Bytes open(platform::crypto::ByteView sealed);
    // The same, the plaintext appended to `out` (left as it was on a failure).
    void openAppend(platform::crypto::ByteView sealed, Bytes& out);
    // The same, the plaintext written at `at`, which has room for sealed.size() - 16 bytes.
    void openAt(platform::crypto::ByteView sealed, uint8_t* at);
    platform::crypto::ByteView counter() const { return {counter_.data(), counterSize_}; }
    // Frees the key schedule, the key kept; the next seal or open makes it again.
    void releaseKeySchedules() noexcept;

private:
    void advance();

    // Empty for XChaCha, which has a cipher of its own.
    platform::crypto::AEAD aead_;
    // Behind a pointer: most methods have none, and each direction of every flow keeps this cipher.
    std::unique_ptr<XChaCha20Poly1305> xChaCha_;
    // In place, not on the heap: every direction of every flow has one.
    std::array<uint8_t, 24> counter_{};
    uint8_t counterSize_ = 0;
};

class ShadowsocksRequestStream {
public:
    // None yet: a layer's before it starts.
    ShadowsocksRequestStream() = default;
    // `destination` is the Shadowsocks address with its port.
    ShadowsocksRequestStream(ShadowsocksKeyMaterial material, Bytes destination, ProxyCodecEnvironment environment);

    // The salt, headers and first payload; once only. The salt drawn goes to `salt` when given (the
    // response stream names it): the stream keeps none. Throws ShadowsocksError.
    Bytes sealHead(platform::crypto::ByteView firstPayload, Bytes* salt = nullptr);
    // Length and payload chunks of what follows the head; the bytes themselves for `none`.
    Bytes sealChunks(platform::crypto::ByteView payload);
    void sealChunks(platform::crypto::ByteView payload, Bytes& out);
    // The same written over `out` from its start, cut to their size: `out` may hold
    // sealedChunksSize() bytes already, then none is filled first.
    void sealChunksOver(platform::crypto::ByteView payload, Bytes& out);
    std::size_t sealedChunksSize(std::size_t size) const;

    bool isOpen() const { return isOpen_; }
    // An idle stream's cipher holds no key schedule (about a kilobyte).
    void releaseKeySchedules() noexcept { sealer_.releaseKeySchedules(); }

private:
    std::size_t chunkLimit() const;
    void releaseHeadParts() noexcept;
    // The chunks of `payload` at `into`, which has room for sealedChunksSize() bytes.
    void writeChunks(platform::crypto::ByteView payload, uint8_t* into);

    // What only the head needs, in one block a long-lived stream has let go of.
    struct HeadParts {
        std::vector<Bytes> keys;
        Bytes destination;
        ProxyCodecEnvironment environment;
    };
    // Side by side, and the cipher in place without a flag of its own: every held flow keeps one.
    ShadowsocksMethod method_;
    bool isOpen_ = false;
    std::unique_ptr<HeadParts> head_;
    ShadowsocksAEAD sealer_;
};

class ShadowsocksResponseStream {
public:
    enum class State { salt, responseHeader, length, payload };

    // None yet: a layer's before its request has left.
    ShadowsocksResponseStream() = default;
    ShadowsocksResponseStream(ShadowsocksKeyMaterial material, Bytes requestSalt, ProxyCodecEnvironment environment);

    // The exact size of the next step's input. Not used for `none`, whose bytes pass whole.
    std::size_t neededLength() const;
    // Consumes exactly neededLength() bytes and appends any plaintext to `out`. Throws ShadowsocksError.
    void step(platform::crypto::ByteView input, Bytes& out);
    // The same, the plaintext written at `into`, which has room for input.size() bytes: a caller
    // opening many chunks gives one buffer for them all, filled by nothing else first. Returns the
    // plaintext's size.
    std::size_t stepInto(platform::crypto::ByteView input, uint8_t* into);
    State state() const { return state_; }
    void releaseKeySchedules() noexcept { opener_.releaseKeySchedules(); }

private:
    // What only the server's salt and response header need, let go of once they have passed.
    struct OpeningParts {
        std::vector<Bytes> keys;
        Bytes requestSalt;
        ProxyCodecEnvironment environment;
    };
    ShadowsocksMethod method_;
    State state_ = State::salt;
    std::unique_ptr<OpeningParts> opening_;
    ShadowsocksAEAD opener_;
    std::size_t payloadLength_ = 0;
};

} // namespace muvelo
