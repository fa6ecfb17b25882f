/*
 * Seals and opens AES-GCM and ChaCha20-Poly1305 records by calling the functions of OpenSSL's
 * provider directly. Construction picks a cipher by algorithm and key size, finds its function
 * table in a process-wide map and keeps a pointer to it beside the key. The first seal or open
 * makes a keyed context for that direction; after that a record only sets its nonce, feeds the
 * authenticated data, then the text, and finishes with the tag. The allocating seal and open are
 * wrappers around sealInto and openInto. A move hands the contexts over, while a copy takes only
 * the key and the table.
 */
#include "platform/crypto/AEAD.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unordered_map>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

// Used for error texts only: the AES name lacks the key size, so cipherFor spells out the names it
// fetches.
const char* nameOf(AEADAlgorithm algorithm) {
    return algorithm == AEADAlgorithm::aesGCM ? "AES-GCM" : "ChaCha20-Poly1305";
}

// The key's length alone selects the AES variant. No size above 32 bytes gets through, which is
// what lets the constructor copy the key into a 32-byte array.
const EVP_CIPHER* cipherFor(AEADAlgorithm algorithm, std::size_t keySize) {
    if (algorithm == AEADAlgorithm::chaCha20Poly1305) {
        if (keySize != 32)
            throw CryptoError(CryptoError::Case::incorrectKeySize,
                              "ChaCha20-Poly1305: the key must be 32 bytes, not " + std::to_string(keySize));
        return fetchCipher("ChaCha20-Poly1305");
    }
    switch (keySize) {
    case 16: return fetchCipher("AES-128-GCM");
    case 24: return fetchCipher("AES-192-GCM");
    case 32: return fetchCipher("AES-256-GCM");
    default:
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          "AES-GCM: the key must be 16, 24 or 32 bytes, not " + std::to_string(keySize));
    }
}

// The functions of the provider's implementation of one fetched cipher. Records are sealed and opened
// through them: EVP would look the nonce's length and the tag up by name on every record, which for a
// record of a few kilobytes costs more than sealing it.
struct ProviderCipher {
    void* providerContext = nullptr;
    OSSL_FUNC_cipher_newctx_fn* newContext = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freeContext = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* getParameters = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* setParameters = nullptr;

    // A table that lacks even one function is refused by providerCipher, so the sealing and
    // opening code calls through these pointers without null checks.
    bool complete() const noexcept {
        return newContext && freeContext && encryptInit && decryptInit && update && final && getParameters && setParameters;
    }
};

// A provider lists a cipher's aliases in one string, separated by colons. Whole names are
// compared, ignoring case: in "A:BC" a search for "bc" skips "A" for its length and matches the
// second name, while "B" matches nothing.
bool cipherNamesInclude(const char* names, const char* name) {
    const std::size_t length = std::strlen(name);
    for (const char* at = names; at && *at;) {
        const char* end = std::strchr(at, ':');
        const std::size_t size = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (size == length && strncasecmp(at, name, length) == 0) return true;
        at = end ? end + 1 : nullptr;
    }
    return false;
}

// On failure the result has functions left null instead of an exception being thrown; the caller
// finds out through complete().
ProviderCipher lookUpProviderCipher(const EVP_CIPHER* cipher) {
    ProviderCipher found;
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(cipher);
    const char* name = EVP_CIPHER_get0_name(cipher);
    if (!provider || !name) return found;
    int noCache = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &noCache);
    // The list ends at an entry without names, and each function table at an id of 0.
    for (const OSSL_ALGORITHM* algorithm = algorithms; algorithm && algorithm->algorithm_names; ++algorithm) {
        if (!cipherNamesInclude(algorithm->algorithm_names, name)) continue;
        // The OSSL_FUNC_cipher_ helpers turn the table's untyped function pointer into the typed
        // one for that id. Ids not needed here are skipped.
        for (const OSSL_DISPATCH* f = algorithm->implementation; f && f->function_id != 0; ++f) {
            switch (f->function_id) {
            case OSSL_FUNC_CIPHER_NEWCTX: found.newContext = OSSL_FUNC_cipher_newctx(f); break;
            case OSSL_FUNC_CIPHER_FREECTX: found.freeContext = OSSL_FUNC_cipher_freectx(f); break;
            case OSSL_FUNC_CIPHER_ENCRYPT_INIT: found.encryptInit = OSSL_FUNC_cipher_encrypt_init(f); break;
            case OSSL_FUNC_CIPHER_DECRYPT_INIT: found.decryptInit = OSSL_FUNC_cipher_decrypt_init(f); break;
            case OSSL_FUNC_CIPHER_UPDATE: found.update = OSSL_FUNC_cipher_update(f); break;
            case OSSL_FUNC_CIPHER_FINAL: found.final = OSSL_FUNC_cipher_final(f); break;
            case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: found.getParameters = OSSL_FUNC_cipher_get_ctx_params(f); break;
            case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: found.setParameters = OSSL_FUNC_cipher_set_ctx_params(f); break;
            default: break;
            }
        }
        break;
    }
    // Gives back what the query lent. From here on only the copied function pointers and the
    // provider's context are used, not the array.
    if (algorithms) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    found.providerContext = OSSL_PROVIDER_get0_provider_ctx(provider);
    return found;
}

// Looked up once per cipher for the process; the fetched ciphers (and so their providers) live as long.
const ProviderCipher& providerCipher(const EVP_CIPHER* cipher, const char* what) {
    static std::mutex mutex;
    // Never deleted, so that an AEAD destroyed late in process exit still finds its table. AEADs
    // keep the address of an entry, which stays valid as the map grows because an unordered_map
    // does not move its elements.
    static auto* const known = new std::unordered_map<const EVP_CIPHER*, ProviderCipher>();
    std::lock_guard lock(mutex);
    auto it = known->find(cipher);
    // An incomplete table is stored as well: later requests for the same cipher throw again
    // without another query.
    if (it == known->end()) it = known->emplace(cipher, lookUpProviderCipher(cipher)).first;
    if (!it->second.complete()) {
        clearErrors();
        throw CryptoError(CryptoError::Case::unavailable, std::string(what) + ": the provider's functions are not available");
    }
    return it->second;
}

// Feeds `in` (the authenticated data when `out` is null) in pieces the implementation's int counts hold.
bool updateThrough(const ProviderCipher& functions, void* context, std::uint8_t* out, ByteView in) {
    // Empty input makes no call and succeeds, so absent authenticated data needs no special case.
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t piece = std::min(maxPiece, in.size() - done);
        std::size_t written = 0;
        // For text, the count written must equal the piece, since the next piece goes to out +
        // done and a shorter write would leave a gap. For authenticated data nothing is written
        // out and the count is ignored.
        if (functions.update(context, out == nullptr ? nullptr : out + done, &written, piece, in.data() + done, piece) != 1 ||
            (out != nullptr && written != piece))
            return false;
        done += piece;
    }
    return true;
}

} // namespace

Bytes SealedBox::combined() const {
    Bytes out;
    out.reserve(nonce.size() + ciphertext.size() + tag.size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

SealedBox SealedBox::fromCombined(ByteView combined) {
    // The least is 12 + 16 = 28 bytes, which gives an empty ciphertext; 33 bytes give a ciphertext
    // of 5.
    if (combined.size() < nonceByteCount + tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          "sealed box: " + std::to_string(combined.size()) + " bytes is shorter than nonce and tag");
    SealedBox box;
    box.nonce.assign(combined.begin(), combined.begin() + nonceByteCount);
    box.ciphertext.assign(combined.begin() + nonceByteCount, combined.end() - tagByteCount);
    box.tag.assign(combined.end() - tagByteCount, combined.end());
    return box;
}

namespace {

// The class holds the table as a void pointer, so its header need not know ProviderCipher. The
// cast is valid because functions_ is only ever null or the address of a providerCipher result;
// callers rule out null first.
const ProviderCipher& functionsOf(const void* functions) { return *static_cast<const ProviderCipher*>(functions); }

}  // namespace

// Each context is keyed on its first use: a relay's AEAD seals or opens, seldom both, and an unused
// context would hold a key schedule of its own for nothing.
void* AEAD::context(bool sealing) {
    // A reference to the member itself, so that the assignment at the end stores the new context
    // for the right direction.
    void*& made = sealing ? sealer_ : opener_;
    if (made) return made;
    const ProviderCipher& functions = functionsOf(functions_);
    void* fresh = functions.newContext(functions.providerContext);
    // Only the key is set here; the nonce is left null and comes with each record.
    const int keyed = !fresh ? 0
                      : sealing ? functions.encryptInit(fresh, key_.data(), keySize_, nullptr, 0, nullptr)
                                : functions.decryptInit(fresh, key_.data(), keySize_, nullptr, 0, nullptr);
    // The member is still null at this point, so a failed set-up leaves nothing half-made behind
    // and the next call starts afresh.
    if (keyed != 1) {
        if (fresh) functions.freeContext(fresh);
        throwPlatformFailure(std::string(nameOf(algorithm_)) + " set-up");
    }
    made = fresh;
    return fresh;
}

// Without a table there are no contexts either, as in an empty or moved-from AEAD. The pointers
// are reset so that a second call frees nothing twice.
void AEAD::releaseContexts() noexcept {
    if (!functions_) return;
    const ProviderCipher& functions = functionsOf(functions_);
    if (sealer_) functions.freeContext(sealer_);
    if (opener_) functions.freeContext(opener_);
    sealer_ = opener_ = nullptr;
}

// The contexts go first: freeing them needs the table that functions_ points to. algorithm_ stays,
// and still names the cipher in the error for use after a move.
void AEAD::clear() noexcept {
    releaseContexts();
    secureZero(key_);
    keySize_ = 0;
    functions_ = nullptr;
}

// The provider first: it refuses a key of a size the algorithm has not, before any is copied.
AEAD::AEAD(AEADAlgorithm algorithm, ByteView key)
    : algorithm_(algorithm),
      keySize_(static_cast<std::uint8_t>(key.size())),
      functions_(&providerCipher(cipherFor(algorithm, key.size()), nameOf(algorithm))) {
    // The size check ran on the full length, not on the narrowed keySize_: a key of 288 bytes
    // would narrow to 32, but cipherFor saw 288 and threw. The bytes behind a shorter key stay
    // zero.
    std::copy(key.begin(), key.end(), key_.begin());
}

// The contexts are not taken over, so both start null here and the copy makes its own on first
// use. Sharing one would mix the state of two records and free it twice.
AEAD::AEAD(const AEAD& other)
    : algorithm_(other.algorithm_), keySize_(other.keySize_), functions_(other.functions_), key_(other.key_) {}

// The copy is built first and then moved in, which also wipes the old key and frees the old
// contexts. Assigning to itself changes nothing and keeps the contexts already made.
AEAD& AEAD::operator=(const AEAD& other) {
    if (this != &other) {
        AEAD copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void AEAD::releaseKeySchedules() noexcept { releaseContexts(); }

AEAD::AEAD(AEAD&& other) noexcept
    : algorithm_(other.algorithm_),
      keySize_(other.keySize_),
      functions_(other.functions_),
      key_(other.key_),
      sealer_(other.sealer_),
      opener_(other.opener_) {
    // The contexts now belong to this one. They must be taken from other before clear(), which
    // would free them; clear() then only wipes the key and drops the table.
    other.sealer_ = other.opener_ = nullptr;
    other.clear();
}

AEAD& AEAD::operator=(AEAD&& other) noexcept {
    // Without this, clear() would wipe the very key that is about to be copied.
    if (this == &other) return *this;
    // The old contexts have to be freed through their own table, before functions_ is replaced by
    // one that may belong to another cipher.
    clear();
    algorithm_ = other.algorithm_;
    keySize_ = other.keySize_;
    functions_ = other.functions_;
    key_ = other.key_;
    sealer_ = other.sealer_;
    opener_ = other.opener_;
    other.sealer_ = other.opener_ = nullptr;
    other.clear();
    return *this;
}

AEAD::~AEAD() { clear(); }

void AEAD::sealInto(ByteView nonce, ByteView plaintext, ByteView authenticatedData, std::span<std::uint8_t> out) {
    const ByteView pieces[] = {plaintext};
    sealInto(nonce, pieces, authenticatedData, out);
}

// All sizes and overlaps are checked before a context is made or a byte of out is written, so a
// refused call leaves out as it was.
void AEAD::sealInto(ByteView nonce, std::span<const ByteView> plaintext, ByteView authenticatedData,
                    std::span<std::uint8_t> out) {
    const char* name = nameOf(algorithm_);
    if (!functions_) throw CryptoError(CryptoError::Case::invalidParameter, std::string(name) + ": used after a move");
    if (nonce.size() != nonceByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(name) + ": the nonce must be 12 bytes, not " + std::to_string(nonce.size()));
    std::size_t length = 0;
    for (const ByteView piece : plaintext) length += piece.size();
    if (out.size() != length + tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(name) + ": the output must be 16 bytes longer than the input");
    // at is the offset in out where the piece will be sealed. With pieces of 5 and 100 bytes, out
    // has 121 bytes: the first may lie at offset 0 and the second at 5, or either one outside out.
    // A piece elsewhere inside out could be overwritten before it is read.
    for (std::size_t i = 0, at = 0; i < plaintext.size(); at += plaintext[i].size(), ++i) {
        const ByteView piece = plaintext[i];
        const bool own = piece.empty() || piece.data() == out.data() + at;
        const bool outside = piece.data() + piece.size() <= out.data() || piece.data() >= out.data() + out.size();
        if (!own && !outside)
            throw CryptoError(CryptoError::Case::invalidParameter, std::string(name) + ": input and output overlap");
    }
    const ProviderCipher& functions = functionsOf(functions_);
    void* ctx = context(true);
    // A null key keeps the key schedule and starts a new record with this nonce. The authenticated
    // data must go in before the first byte of text.
    if (functions.encryptInit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1 ||
        !updateThrough(functions, ctx, nullptr, authenticatedData))
        throwPlatformFailure(name);
    std::size_t at = 0;
    // The pieces form one continuous stream in the same context, so a single tag covers them all
    // and the way the text was split does not show in the result.
    for (const ByteView piece : plaintext) {
        if (!updateThrough(functions, ctx, out.data() + at, piece)) throwPlatformFailure(name);
        at += piece.size();
    }
    std::size_t written = 0;
    OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + length, tagByteCount),
                        OSSL_PARAM_construct_end()};
    // The tag exists only after the final step, so it is fetched last, straight into the 16 bytes
    // behind the ciphertext. The final step has no room to write, and must report 0 bytes, because
    // the updates already gave out everything.
    if (functions.final(ctx, out.data() + length, &written, 0) != 1 || written != 0 ||
        functions.getParameters(ctx, tag) != 1)
        throwPlatformFailure(name);
}

void AEAD::openInto(ByteView nonce, ByteView in, ByteView authenticatedData, std::span<std::uint8_t> out) {
    const std::string name = nameOf(algorithm_);
    if (!functions_) throw CryptoError(CryptoError::Case::invalidParameter, name + ": used after a move");
    if (nonce.size() != nonceByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          name + ": the nonce must be 12 bytes, not " + std::to_string(nonce.size()));
    // Exactly 16 bytes is accepted: an empty text whose tag is still checked.
    if (in.size() < tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize, name + ": the input is shorter than a tag");
    const std::size_t length = in.size() - tagByteCount;
    if (out.size() != length)
        throw CryptoError(CryptoError::Case::incorrectParameterSize, name + ": the output must be 16 bytes shorter than the input");
    if (overlapsPartly(in, out))
        throw CryptoError(CryptoError::Case::invalidParameter, name + ": input and output overlap");
    // The tag is read before decryption writes over an in-place buffer.
    std::uint8_t tag[tagByteCount];
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(length), in.end(), tag);
    const ProviderCipher& functions = functionsOf(functions_);
    void* ctx = context(false);
    OSSL_PARAM expected[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagByteCount),
                             OSSL_PARAM_construct_end()};
    // Same order as in sealing: nonce, authenticated data, text. The expected tag is handed over
    // before the final step, which is where it is compared.
    if (functions.decryptInit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1 ||
        !updateThrough(functions, ctx, nullptr, authenticatedData) || !updateThrough(functions, ctx, out.data(), in.first(length)) ||
        functions.setParameters(ctx, expected) != 1)
        throwPlatformFailure(name);
    std::size_t written = 0;
    // Until this succeeds, out holds decrypted bytes that nothing has vouched for. On a mismatch
    // they are wiped, so a caller who catches the error cannot use them by mistake.
    if (functions.final(ctx, out.data() + length, &written, 0) != 1 || written != 0) {
        clearErrors();
        secureZero(out);
        throw CryptoError(CryptoError::Case::authenticationFailure, name + ": authentication failure");
    }
}

SealedBox AEAD::seal(ByteView plaintext, ByteView nonce, ByteView authenticatedData) {
    // One buffer takes ciphertext and tag. The tag is copied out before the resize cuts it off,
    // and the shortened buffer then becomes the ciphertext without another copy.
    Bytes sealed(plaintext.size() + tagByteCount);
    sealInto(nonce, plaintext, authenticatedData, sealed);
    SealedBox box;
    box.nonce.assign(nonce.begin(), nonce.end());
    box.tag.assign(sealed.end() - tagByteCount, sealed.end());
    sealed.resize(plaintext.size());
    box.ciphertext = std::move(sealed);
    return box;
}

Bytes AEAD::open(ByteView nonce, ByteView ciphertext, ByteView tag, ByteView authenticatedData) {
    // Checked here because openInto sees only the joined bytes: with a 15-byte tag it would take
    // the last byte of the ciphertext as the tag's first.
    if (tag.size() != tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(nameOf(algorithm_)) + ": the tag must be 16 bytes, not " + std::to_string(tag.size()));
    Bytes in;
    in.reserve(ciphertext.size() + tagByteCount);
    in.insert(in.end(), ciphertext.begin(), ciphertext.end());
    in.insert(in.end(), tag.begin(), tag.end());
    // Opens in place: for 5 bytes of ciphertext the buffer holds 21, and the text replaces the
    // first 5. The resize then drops the tag.
    openInto(nonce, in, authenticatedData, std::span<std::uint8_t>(in.data(), ciphertext.size()));
    in.resize(ciphertext.size());
    return in;
}

Bytes AEAD::open(const SealedBox& box, ByteView authenticatedData) {
    return open(box.nonce, box.ciphertext, box.tag, authenticatedData);
}

} // namespace muvelo::platform::crypto
