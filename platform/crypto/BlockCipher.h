#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <memory>
#include <span>

namespace muvelo::platform::crypto {

// AES on whole 16-byte blocks, each on its own (ECB, no padding). Keys of 16, 24 or 32 bytes.
// The key schedule is made once. One thread at a time.
class AESBlock {
public:
    static constexpr std::size_t blockByteCount = 16;

    explicit AESBlock(ByteView key);
    AESBlock(const AESBlock& other);
    AESBlock& operator=(const AESBlock& other);
    AESBlock(AESBlock&& other) noexcept;
    AESBlock& operator=(AESBlock&& other) noexcept;
    ~AESBlock();

    // Input: a non-empty whole number of blocks.
    Bytes encrypt(ByteView blocks);
    Bytes decrypt(ByteView blocks);
    // out has in's length and may be in's own buffer.
    void encrypt(ByteView in, std::span<std::uint8_t> out);
    void decrypt(ByteView in, std::span<std::uint8_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// AES in counter mode: the 16-byte counter block counts as one 128-bit big-endian number and
// wraps from all ones to zero. One continuous keystream for the life of the object.
class AESCTRStream {
public:
    AESCTRStream(ByteView key, ByteView counterBlock);
    AESCTRStream(const AESCTRStream& other);
    AESCTRStream& operator=(const AESCTRStream& other);
    AESCTRStream(AESCTRStream&& other) noexcept;
    AESCTRStream& operator=(AESCTRStream&& other) noexcept;
    ~AESCTRStream();

    // XORs the next data.size() keystream bytes into data.
    void apply(std::span<std::uint8_t> data);
    Bytes keystream(std::size_t count);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ChaCha20 (RFC 8439) as a stream cipher: the keystream of a 32-byte key from a given block counter
// under a 12-byte nonce, continuing across calls until restarted. One thread at a time.
class ChaCha20Stream {
public:
    static constexpr std::size_t keyByteCount = 32;
    static constexpr std::size_t nonceByteCount = 12;
    static constexpr std::size_t blockByteCount = 64;

    ChaCha20Stream(ByteView key, std::uint32_t counter, ByteView nonce);
    ChaCha20Stream(ChaCha20Stream&& other) noexcept;
    ChaCha20Stream& operator=(ChaCha20Stream&& other) noexcept;
    ~ChaCha20Stream();

    // The keystream from block `counter` of `nonce` on, under the same key.
    void restart(std::uint32_t counter, ByteView nonce);
    // out receives in XOR the next in.size() keystream bytes; it has in's length and may be in's buffer.
    void apply(ByteView in, std::span<std::uint8_t> out);
    void apply(std::span<std::uint8_t> data) { apply(data, data); }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// CBC without padding: the input must be a non-empty whole number of blocks.
// AES: 16, 24 or 32 key bytes and a 16-byte IV. Triple DES (EDE3): 24 key bytes and an 8-byte IV.
enum class CBCAlgorithm { aes, tripleDES };

struct BlockCipherCBC {
    static Bytes encrypt(CBCAlgorithm algorithm, ByteView key, ByteView iv, ByteView plaintext);
    // The plaintext of what this serves (encrypted key files) is secret.
    static SecureBytes decrypt(CBCAlgorithm algorithm, ByteView key, ByteView iv, ByteView ciphertext);
};

} // namespace muvelo::platform::crypto
