/*
 * Runs AES, ChaCha20 and triple DES through OpenSSL's EVP contexts. Each operation picks a cipher
 * by name, keys a context in makeContext and pushes the bytes through run; lengths are checked
 * first, because padding is off and no final call collects a remainder. AESBlock, AESCTRStream and
 * ChaCha20Stream keep their contexts in a heap State that a move leaves null, so using a
 * moved-from object throws instead of dereferencing null. CBC keeps nothing between calls and
 * builds a new context each time.
 */
#include "platform/crypto/BlockCipher.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

#include <algorithm>
#include <array>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {


const EVP_CIPHER* aesCipher(const char* mode, std::size_t keySize, const char* who) {
    // The length check comes first because the cipher name is derived from it: 32 bytes with mode
    // "CTR" become "AES-256-CTR", while 20 bytes would ask for a nonexistent AES-160.
    if (keySize != 16 && keySize != 24 && keySize != 32)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(who) + ": the key must be 16, 24 or 32 bytes, not " + std::to_string(keySize));
    const std::string name = "AES-" + std::to_string(keySize * 8) + "-" + mode;
    return fetchCipher(name.c_str());
}

// The key and IV go in as bare pointers, so callers must have checked both lengths. A null iv is
// for ECB, which has none; encrypt is 1 to encrypt and 0 to decrypt, fixed for the context.
CipherCtxPtr makeContext(const EVP_CIPHER* cipher, ByteView key, const std::uint8_t* iv, int encrypt, const char* who) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // EVP pads by default. Left on, decryption would hold back its last block, and run would take
    // the short count for a failure.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throwPlatformFailure(std::string(who) + " set-up");
    return ctx;
}

// EVP counts in int, so long input goes through in pieces of at most maxPiece. The context carries
// its state from one piece to the next, which makes the split invisible in the result. Empty input
// skips the loop and succeeds.
void run(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, const char* who) {
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t piece = std::min(maxPiece, in.size() - done);
        int written = 0;
        // For ECB and CBC a piece must be a whole number of blocks, or EVP would keep the tail and
        // write less than it was given. That makes maxPiece a multiple of 16 by necessity.
        if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece)
            throwPlatformFailure(who);
        done += piece;
    }
}

// Zero is refused as well as a remainder. With 40 bytes, a 16-byte block leaves 8 over and throws,
// while an 8-byte block gives five blocks and passes.
void checkBlocks(std::size_t size, std::size_t block, const char* who) {
    if (size == 0 || size % block != 0)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(who) + ": " + std::to_string(size) + " bytes is not a whole number of " +
                              std::to_string(block) + "-byte blocks");
}


} // namespace

// ---- AESBlock

struct AESBlock::State {
    // Kept so that a copy of the object can build its own contexts from the key.
    SecureBytes key;
    // A context works in one direction only, hence one for each. ECB chains nothing between
    // blocks, so both can be reused call after call without a reset.
    CipherCtxPtr encryptor;
    CipherCtxPtr decryptor;

    explicit State(ByteView keyBytes) : key(keyBytes) {
        const EVP_CIPHER* cipher = aesCipher("ECB", keyBytes.size(), "AES");
        encryptor = makeContext(cipher, key, nullptr, 1, "AES");
        decryptor = makeContext(cipher, key, nullptr, 0, "AES");
    }
};

AESBlock::AESBlock(ByteView key) : state_(std::make_unique<State>(key)) {}
// Copying a moved-from object gives another unusable one, not an error.
AESBlock::AESBlock(const AESBlock& other) : state_(other.state_ ? std::make_unique<State>(other.state_->key) : nullptr) {}
AESBlock& AESBlock::operator=(const AESBlock& other) {
    if (this != &other) {
        // The copy is built before anything is replaced, so if it throws, this object still has
        // its old key.
        AESBlock copy(other);
        *this = std::move(copy);
    }
    return *this;
}
AESBlock::AESBlock(AESBlock&& other) noexcept = default;
AESBlock& AESBlock::operator=(AESBlock&& other) noexcept = default;
AESBlock::~AESBlock() = default;

void AESBlock::encrypt(ByteView in, std::span<std::uint8_t> out) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "AES: used after a move");
    checkBlocks(in.size(), blockByteCount, "AES");
    if (out.size() != in.size())
        throw CryptoError(CryptoError::Case::incorrectParameterSize, "AES: the output must be the input's length");
    // Working in place is allowed, but with shifted buffers the output would overwrite input that
    // has not been read yet.
    if (overlapsPartly(in, out)) throw CryptoError(CryptoError::Case::invalidParameter, "AES: input and output overlap");
    run(state_->encryptor.get(), in, out.data(), "AES");
}

void AESBlock::decrypt(ByteView in, std::span<std::uint8_t> out) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "AES: used after a move");
    checkBlocks(in.size(), blockByteCount, "AES");
    if (out.size() != in.size())
        throw CryptoError(CryptoError::Case::incorrectParameterSize, "AES: the output must be the input's length");
    if (overlapsPartly(in, out)) throw CryptoError(CryptoError::Case::invalidParameter, "AES: input and output overlap");
    run(state_->decryptor.get(), in, out.data(), "AES");
}

Bytes AESBlock::encrypt(ByteView blocks) {
    // The buffer takes the input's length, and the two-argument overload does the checking; empty
    // input therefore throws there.
    Bytes out(blocks.size());
    encrypt(blocks, out);
    return out;
}

Bytes AESBlock::decrypt(ByteView blocks) {
    Bytes out(blocks.size());
    decrypt(blocks, out);
    return out;
}

// ---- AESCTRStream

struct AESCTRStream::State {
    // Holds the counter and the position inside the current keystream block, so applying 5 bytes
    // and then 11 gives the same result as 16 at once.
    CipherCtxPtr ctx;
};

AESCTRStream::AESCTRStream(ByteView key, ByteView counterBlock) : state_(std::make_unique<State>()) {
    const EVP_CIPHER* cipher = aesCipher("CTR", key.size(), "AES-CTR");
    // EVP reads 16 bytes from the pointer without knowing the length, so a shorter block would be
    // read past its end.
    if (counterBlock.size() != 16)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          "AES-CTR: the counter block must be 16 bytes, not " + std::to_string(counterBlock.size()));
    // Counter mode XORs with the same keystream both ways, so the encrypting direction also
    // decrypts.
    state_->ctx = makeContext(cipher, key, counterBlock.data(), 1, "AES-CTR");
}

AESCTRStream::AESCTRStream(const AESCTRStream& other) : state_(std::make_unique<State>()) {
    if (!other.state_) {
        state_.reset();
        return;
    }
    state_->ctx.reset(EVP_CIPHER_CTX_new());
    // Copies the position along with the key: both objects go on from the same byte and yield the
    // same keystream from there, independently of each other.
    if (!state_->ctx || EVP_CIPHER_CTX_copy(state_->ctx.get(), other.state_->ctx.get()) != 1)
        throwPlatformFailure("AES-CTR copy");
}

AESCTRStream& AESCTRStream::operator=(const AESCTRStream& other) {
    if (this != &other) {
        AESCTRStream copy(other);
        *this = std::move(copy);
    }
    return *this;
}
AESCTRStream::AESCTRStream(AESCTRStream&& other) noexcept = default;
AESCTRStream& AESCTRStream::operator=(AESCTRStream&& other) noexcept = default;
AESCTRStream::~AESCTRStream() = default;

void AESCTRStream::apply(std::span<std::uint8_t> data) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "AES-CTR: used after a move");
    run(state_->ctx.get(), data, data.data(), "AES-CTR");
}

Bytes AESCTRStream::keystream(std::size_t count) {
    // XOR into zeros leaves the bare keystream. The stream moves on by count bytes, exactly as if
    // data had been processed.
    Bytes out(count, 0);
    apply(out);
    return out;
}

// ---- ChaCha20Stream

namespace {

// EVP's 16-byte ChaCha20 IV: the block counter (little-endian) and the nonce.
std::array<std::uint8_t, 16> chaChaIV(std::uint32_t counter, ByteView nonce) {
    if (nonce.size() != ChaCha20Stream::nonceByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          "ChaCha20: the nonce must be 12 bytes, not " + std::to_string(nonce.size()));
    std::array<std::uint8_t, 16> iv;
    // Lowest byte first: counter 0x01020304 is stored as 04 03 02 01, followed by the 12 nonce
    // bytes at offset 4.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    return iv;
}

} // namespace

struct ChaCha20Stream::State {
    CipherCtxPtr ctx;
};

ChaCha20Stream::ChaCha20Stream(ByteView key, std::uint32_t counter, ByteView nonce) : state_(std::make_unique<State>()) {
    if (key.size() != keyByteCount)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          "ChaCha20: the key must be 32 bytes, not " + std::to_string(key.size()));
    const auto iv = chaChaIV(counter, nonce);
    state_->ctx = makeContext(fetchCipher("ChaCha20"), key, iv.data(), 1, "ChaCha20");
}

ChaCha20Stream::ChaCha20Stream(ChaCha20Stream&& other) noexcept = default;
ChaCha20Stream& ChaCha20Stream::operator=(ChaCha20Stream&& other) noexcept = default;
ChaCha20Stream::~ChaCha20Stream() = default;

void ChaCha20Stream::restart(std::uint32_t counter, ByteView nonce) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "ChaCha20: used after a move");
    // A nonce of the wrong length throws here, before the context is touched, so the stream stays
    // where it was.
    const auto iv = chaChaIV(counter, nonce);
    // Null cipher and null key keep the ones already set; only the IV is replaced. Output starts
    // again at the beginning of a block, whatever part of the previous one was unused.
    if (EVP_CipherInit_ex2(state_->ctx.get(), nullptr, nullptr, iv.data(), 1, nullptr) != 1)
        throwPlatformFailure("ChaCha20 restart");
}

void ChaCha20Stream::apply(ByteView in, std::span<std::uint8_t> out) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "ChaCha20: used after a move");
    // run writes as many bytes as it reads, so a shorter output would be overrun. The same buffer
    // for both is fine.
    if (out.size() != in.size() || overlapsPartly(in, out))
        throw CryptoError(CryptoError::Case::incorrectParameterSize, "ChaCha20: the output must match the input");
    run(state_->ctx.get(), in, out.data(), "ChaCha20");
}

// ---- CBC

namespace {

// What the two CBC algorithms differ in, so that encrypt and decrypt can share the rest; name goes
// into error texts.
struct CBCShape {
    const EVP_CIPHER* cipher;
    std::size_t block;
    const char* name;
};

// Checks key and IV lengths before a context exists, since makeContext sees only pointers. An AES
// key is checked inside aesCipher.
CBCShape cbcShape(CBCAlgorithm algorithm, ByteView key, ByteView iv) {
    CBCShape shape{};
    if (algorithm == CBCAlgorithm::aes) {
        shape = {aesCipher("CBC", key.size(), "AES-CBC"), 16, "AES-CBC"};
    } else {
        if (key.size() != 24)
            throw CryptoError(CryptoError::Case::incorrectKeySize,
                              "3DES-CBC: the key must be 24 bytes, not " + std::to_string(key.size()));
        shape = {fetchCipher("DES-EDE3-CBC"), 8, "3DES-CBC"};
    }
    if (iv.size() != shape.block)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(shape.name) + ": the IV must be " + std::to_string(shape.block) + " bytes, not " +
                              std::to_string(iv.size()));
    return shape;
}

} // namespace

Bytes BlockCipherCBC::encrypt(CBCAlgorithm algorithm, ByteView key, ByteView iv, ByteView plaintext) {
    const CBCShape shape = cbcShape(algorithm, key, iv);
    checkBlocks(plaintext.size(), shape.block, shape.name);
    // The caller's IV starts a new chain on each call; nothing carries over from an earlier
    // message.
    CipherCtxPtr ctx = makeContext(shape.cipher, key, iv.data(), 1, shape.name);
    Bytes out(plaintext.size());
    run(ctx.get(), plaintext, out.data(), shape.name);
    return out;
}

SecureBytes BlockCipherCBC::decrypt(CBCAlgorithm algorithm, ByteView key, ByteView iv, ByteView ciphertext) {
    const CBCShape shape = cbcShape(algorithm, key, iv);
    checkBlocks(ciphertext.size(), shape.block, shape.name);
    CipherCtxPtr ctx = makeContext(shape.cipher, key, iv.data(), 0, shape.name);
    SecureBytes out(ciphertext.size());
    run(ctx.get(), ciphertext, out.data(), shape.name);
    return out;
}

} // namespace muvelo::platform::crypto
