/*
 * Makes key pairs, encapsulates and decapsulates with arithmetic modulo q = 3329 on polynomials of
 * 256 coefficients. Key generation expands a seed into both keys; encapsulation hashes its
 * randomness and the key's hash into a shared secret and the coins for encrypt; decapsulation
 * recovers the message, runs encrypt again and compares the ciphertexts. Products are taken in the
 * NTT domain, and the arithmetic helpers expect coefficients already below q. Lengths are checked
 * at the public entry points, because the inner functions slice their buffers at fixed offsets.
 * PortableImplementation puts the same functions behind the platform interface.
 */
#include "shared/protocols/crypto/PortableMLKEM768.h"

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/SecureRandom.h"
#include "shared/protocols/crypto/Keccak.h"

#include <array>

namespace muvelo {

using platform::crypto::ByteView;
using platform::crypto::Bytes;
using platform::crypto::SecureBytes;
using platform::crypto::secureZero;

MLKEM768Error::MLKEM768Error(Case errorCase, std::string description, std::string subject, int64_t count)
    : Error("ML-KEM-768: " + std::move(description)), case_(errorCase), subject_(std::move(subject)), count_(count) {}

MLKEM768Error MLKEM768Error::wrongLength(std::string what, int64_t count) {
    return MLKEM768Error(Case::wrongLength, "the " + what + " has the wrong length (" + std::to_string(count) + ")",
                         what, count);
}
MLKEM768Error MLKEM768Error::cryptoKitFailed(std::string text) {
    return MLKEM768Error(Case::cryptoKitFailed, text, text, 0);
}
MLKEM768Error MLKEM768Error::encapsulationKeyCheck() {
    return MLKEM768Error(Case::encapsulationKeyCheck, "the encapsulation key failed its check", {}, 0);
}
MLKEM768Error MLKEM768Error::randomUnavailable() {
    return MLKEM768Error(Case::randomUnavailable, "no random bytes", {}, 0);
}

namespace {

constexpr int n = 256;
constexpr int k = 3;
constexpr uint32_t q = 3329;
constexpr int du = 10;
constexpr int dv = 4;
constexpr std::size_t polyBytes = 384;
constexpr std::size_t pkeKeyBytes = polyBytes * k;  // 1152

using Poly = std::array<uint16_t, n>;
using PolyVec = std::array<Poly, k>;

// Wipes what it guards when the scope ends, however it ends.
template <class T>
struct Wiped {
    // Starts at zero, which the sums built with multiplyAdd rely on. T must hold its data inline,
    // as the arrays here do, since the destructor overwrites only the object's own bytes.
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    ~Wiped() { secureZero(&value, sizeof value); }
    T& operator*() { return value; }
    T* operator->() { return &value; }
};

// x - q when x >= q, without a branch; x < 2q.
constexpr uint32_t reduceOnce(uint32_t x) {
    // For x < q the subtraction wraps and sets the top bit, which turns the mask to all ones and
    // adds q back: 5 stays 5, while 3330 becomes 1.
    x -= q;
    return x + (q & (0u - (x >> 31)));
}

// x mod q for x < 2^24 (every product of two reduced coefficients), by Barrett's method.
constexpr uint32_t reduce(uint32_t x) {
    // 5039 is floor(2^24 / q), so t is the true quotient or one less, the remainder lies below 2q
    // and one conditional subtraction finishes. The product needs 64 bits.
    const uint32_t t = static_cast<uint32_t>((uint64_t{x} * 5039) >> 24);
    return reduceOnce(x - t * q);
}

// floor(x / q) for x < 2^24, without a division instruction.
constexpr uint32_t divideByQ(uint32_t x) {
    uint32_t t = static_cast<uint32_t>((uint64_t{x} * 5039) >> 24);
    const uint32_t r = x - t * q;
    // r - q wraps when r < q and t stays as it is; otherwise t was one short. For x = 3329 the
    // estimate is 0, r is 3329 and the result is 1.
    return t + (1 - ((r - q) >> 31));
}

constexpr uint32_t mulmod(uint32_t a, uint32_t b) { return reduce(a * b); }
constexpr uint32_t addmod(uint32_t a, uint32_t b) { return reduceOnce(a + b); }
constexpr uint32_t submod(uint32_t a, uint32_t b) { return reduceOnce(a + q - b); }

struct Tables {
    std::array<uint16_t, 128> zetas;  // 17^BitRev7(i)
    std::array<uint16_t, 128> gammas; // 17^(2 BitRev7(i) + 1)
};

const Tables& tables() {
    static const Tables t = [] {
        Tables out{};
        std::array<uint32_t, 256> powers{};
        powers[0] = 1;
        for (int i = 1; i < 256; ++i) powers[i] = mulmod(powers[i - 1], 17);
        for (unsigned i = 0; i < 128; ++i) {
            unsigned r = 0;
            // Reverses the seven bits of i: 1 becomes 64, so zetas[1] is 17^64 and gammas[1] is
            // 17^129. The largest exponent, 2 * 127 + 1, is the last index of powers.
            for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
            out.zetas[i] = static_cast<uint16_t>(powers[r]);
            out.gammas[i] = static_cast<uint16_t>(powers[2 * r + 1]);
        }
        return out;
    }();
    return t;
}

// Seven layers of butterflies in place, from distance 128 down to 2, using zetas[1] to zetas[127]
// once each. The layers stop at pairs, so the result is 128 polynomials of degree one, the form
// multiplyAdd works on.
void ntt(Poly& f) {
    const auto& zetas = tables().zetas;
    int i = 1;
    for (int len = 128; len >= 2; len /= 2)
        for (int start = 0; start < n; start += 2 * len) {
            const uint32_t zeta = zetas[i++];
            for (int j = start; j < start + len; ++j) {
                const uint32_t t = mulmod(zeta, f[j + len]);
                f[j + len] = static_cast<uint16_t>(submod(f[j], t));
                f[j] = static_cast<uint16_t>(addmod(f[j], t));
            }
        }
}

// Undoes ntt by running its layers and zetas backwards. Each layer leaves the values doubled, so
// the closing factor divides out 2^7 = 128; 128 * 3303 is 127 * q + 1.
void inverseNTT(Poly& f) {
    const auto& zetas = tables().zetas;
    int i = 127;
    for (int len = 2; len <= 128; len *= 2)
        for (int start = 0; start < n; start += 2 * len) {
            const uint32_t zeta = zetas[i--];
            for (int j = start; j < start + len; ++j) {
                const uint32_t t = f[j];
                f[j] = static_cast<uint16_t>(addmod(t, f[j + len]));
                f[j + len] = static_cast<uint16_t>(mulmod(zeta, submod(f[j + len], t)));
            }
        }
    for (auto& c : f) c = static_cast<uint16_t>(mulmod(c, 3303));  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void multiplyAdd(Poly& acc, const Poly& f, const Poly& g) {
    const auto& gammas = tables().gammas;
    // Each pair is a polynomial a0 + a1 X taken modulo X^2 - gammas[i], so the product a1 * b1
    // folds back into the constant term, multiplied by gammas[i].
    for (int i = 0; i < 128; ++i) {
        const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        const uint32_t c0 = addmod(mulmod(a0, b0), mulmod(mulmod(a1, b1), gammas[i]));
        const uint32_t c1 = addmod(mulmod(a0, b1), mulmod(a1, b0));
        acc[2 * i] = static_cast<uint16_t>(addmod(acc[2 * i], c0));
        acc[2 * i + 1] = static_cast<uint16_t>(addmod(acc[2 * i + 1], c1));
    }
}

void add(Poly& acc, const Poly& f) {
    for (int i = 0; i < n; ++i) acc[i] = static_cast<uint16_t>(addmod(acc[i], f[i]));
}

// ByteEncode_d / ByteDecode_d: d-bit values packed little-endian.
void encode(const Poly& f, int d, uint8_t* out) {
    uint32_t buffer = 0;
    int bits = 0;
    std::size_t o = 0;
    for (int i = 0; i < n; ++i) {
        buffer |= uint32_t{f[i]} << bits;
        bits += d;
        while (bits >= 8) {
            out[o++] = static_cast<uint8_t>(buffer);
            buffer >>= 8;
            bits -= 8;
        }
    }
    buffer = 0;
}

// Values of 12 bits are taken mod q, as ByteDecode_12 does.
void decode(const uint8_t* in, int d, Poly& f) {
    uint32_t buffer = 0;
    int bits = 0;
    std::size_t o = 0;
    const uint32_t mask = (1u << d) - 1;
    for (int i = 0; i < n; ++i) {
        while (bits < d) {
            buffer |= uint32_t{in[o++]} << bits;
            bits += 8;
        }
        const uint32_t v = buffer & mask;
        f[i] = static_cast<uint16_t>(d == 12 ? reduceOnce(v) : v);
        buffer >>= d;
        bits -= d;
    }
    buffer = 0;
}

void compress(Poly& f, int d) {
    // Rounds c * 2^d / q to the nearest integer, and the mask wraps values near q round to 0. With
    // d = 1, 832 gives 0, 833 gives 1, and 2497 gives 2, which is masked to 0. At d = 10 the
    // dividend still stays below 2^24, as divideByQ needs.
    for (auto& c : f) c = static_cast<uint16_t>(divideByQ((uint32_t{c} << d) + q / 2) & ((1u << d) - 1));
}

void decompress(Poly& f, int d) {
    // Adding half of 2^d rounds to nearest; with d = 1 a set bit becomes 1665, about half of q.
    for (auto& c : f) c = static_cast<uint16_t>((uint32_t{c} * q + (1u << (d - 1))) >> d);
}

// SampleNTT: rejection sampling from SHAKE128(rho || j || i); the matrix is public.
void sampleNTT(ByteView rho, uint8_t j, uint8_t i, Poly& a) {
    KeccakSponge xof = KeccakSponge::shake128();
    xof.absorb(rho);
    const uint8_t indices[2] = {j, i};
    xof.absorb(indices);
    std::array<uint8_t, 168> block;
    int count = 0;
    while (count < n) {
        xof.squeeze(block);
        // 168 is a multiple of 3, so no candidate straddles two squeezes. Three bytes give two
        // 12-bit candidates, and those of q or more are dropped, since reducing them would favour
        // small values.
        for (std::size_t b = 0; b + 3 <= block.size() && count < n; b += 3) {
            const uint32_t d1 = block[b] | (uint32_t{block[b + 1]} & 0x0F) << 8;
            const uint32_t d2 = block[b + 1] >> 4 | uint32_t{block[b + 2]} << 4;
            if (d1 < q) a[count++] = static_cast<uint16_t>(d1);
            if (d2 < q && count < n) a[count++] = static_cast<uint16_t>(d2);
        }
    }
}

// SamplePolyCBD with eta 2 from PRF(s, b) = SHAKE256(s || b, 128).
void sampleCBD(ByteView s, uint8_t b, Poly& f) {
    Wiped<std::array<uint8_t, 128>> bytes;
    KeccakSponge prf = KeccakSponge::shake256();
    prf.absorb(s);
    prf.absorb(ByteView(&b, 1));
    prf.squeeze(*bytes);
    for (int i = 0; i < 128; ++i) {
        const uint32_t byte = (*bytes)[i];
        for (int half = 0; half < 2; ++half) {
            const uint32_t bits = byte >> (4 * half);
            const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
            const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
            // x - y lies between -2 and 2, and adding q keeps it unsigned. Byte 0xC1 gives 1 from
            // its low half and 0 - 2, stored as 3327, from its high half.
            f[2 * i + half] = static_cast<uint16_t>(reduceOnce(x + q - y));
        }
    }
}

using Matrix = std::array<PolyVec, k>;

// A[i][j] = SampleNTT(rho || j || i).
void expandMatrix(ByteView rho, Matrix& a) {
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) sampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
}

// K-PKE.Encrypt into c (1088 bytes); t is the decoded key, rho its last 32 bytes.
void encrypt(const PolyVec& t, ByteView rho, ByteView m, ByteView r, uint8_t* c) {
    Matrix a;
    expandMatrix(rho, a);
    Wiped<PolyVec> y, u;
    Wiped<Poly> e, v, mu;
    // Each noise polynomial takes its own nonce: 0 to 2 for y, 3 to 5 for the noise on u and 6 for
    // the noise on v. The order determines the ciphertext bytes, so it must stay as the standard
    // has it.
    uint8_t nonce = 0;
    for (int i = 0; i < k; ++i) sampleCBD(r, nonce++, (*y)[i]);
    for (int i = 0; i < k; ++i) ntt((*y)[i]);
    for (int i = 0; i < k; ++i) {
        (*u)[i] = {};
        // a[j][i] reads the matrix transposed, while key generation uses a[i][j]; the large terms
        // cancel in decryption only with this pairing.
        for (int j = 0; j < k; ++j) multiplyAdd((*u)[i], a[j][i], (*y)[j]);
        inverseNTT((*u)[i]);
        sampleCBD(r, nonce++, *e);
        add((*u)[i], *e);
    }
    for (int j = 0; j < k; ++j) multiplyAdd(*v, t[j], (*y)[j]);
    inverseNTT(*v);
    sampleCBD(r, nonce++, *e);
    add(*v, *e);
    // Each message bit becomes 0 or 1665, far enough apart for small noise to be rounded away
    // later.
    decode(m.data(), 1, *mu);
    decompress(*mu, 1);
    add(*v, *mu);
    for (int i = 0; i < k; ++i) {
        compress((*u)[i], du);
        // The three parts of u take 320 bytes each and v the last 128, 1088 in all.
        encode((*u)[i], du, c + i * 32 * du);
    }
    compress(*v, dv);
    encode(*v, dv, c + k * 32 * du);
}

// The t of an encapsulation key, after the modulus check of FIPS 203 section 7.2.
bool decodeEncapsulationKey(ByteView ek, PolyVec& t) {
    for (int i = 0; i < k; ++i) {
        const uint8_t* in = ek.data() + i * polyBytes;
        for (int c = 0; c < n / 2; ++c) {
            const uint32_t a = in[3 * c] | (uint32_t{in[3 * c + 1]} & 0x0F) << 8;
            const uint32_t b = in[3 * c + 1] >> 4 | uint32_t{in[3 * c + 2]} << 4;
            // Values of q or more are refused, not reduced as decode would do. On failure t may
            // already be partly written.
            if (a >= q || b >= q) return false;
            t[i][2 * c] = static_cast<uint16_t>(a);
            t[i][2 * c + 1] = static_cast<uint16_t>(b);
        }
    }
    return true;
}

SecureBytes randomBytes(std::size_t count) {
    SecureBytes out(count);
    try {
        platform::crypto::SecureRandom::fill(out.mutableView());
    } catch (const platform::crypto::CryptoError&) {
        throw MLKEM768Error::randomUnavailable();
    }
    return out;
}

// Expects both lengths to have been checked. dk holds the secret vector (1152 bytes), the
// encapsulation key (1184), its hash (32) and the rejection key z (32), in that order.
SecureBytes decapsulateChecked(ByteView dk, ByteView c) {
    platform::crypto::TimingSafeScope timingSafe;
    const ByteView dkPKE = dk.subspan(0, pkeKeyBytes);
    const ByteView ek = dk.subspan(pkeKeyBytes, MLKEM768Sizes::encapsulationKey);
    const ByteView h = dk.subspan(pkeKeyBytes + MLKEM768Sizes::encapsulationKey, 32);
    const ByteView z = dk.subspan(pkeKeyBytes + MLKEM768Sizes::encapsulationKey + 32, 32);

    // K-PKE.Decrypt
    Wiped<PolyVec> s, u;
    Wiped<Poly> v, w;
    Wiped<std::array<uint8_t, 64>> mh;  // m' || h, then G's output (K' || r')
    for (int i = 0; i < k; ++i) {
        decode(dkPKE.data() + i * polyBytes, 12, (*s)[i]);
        decode(c.data() + i * 32 * du, du, (*u)[i]);
        decompress((*u)[i], du);
        ntt((*u)[i]);
        // Key generation stores s in the NTT domain, so only u is transformed here.
        multiplyAdd(*w, (*s)[i], (*u)[i]);
    }
    inverseNTT(*w);
    decode(c.data() + k * 32 * du, dv, *v);
    decompress(*v, dv);
    // Subtracting s * u from v leaves the message plus small noise, which compressing to one bit
    // rounds off.
    for (int i = 0; i < n; ++i) (*w)[i] = static_cast<uint16_t>(submod((*v)[i], (*w)[i]));
    compress(*w, 1);
    encode(*w, 1, mh->data());
    std::copy(h.begin(), h.end(), mh->data() + 32);

    SecureBytes g(sha3_512(*mh));
    // Computed whether or not it is needed, so both outcomes do the same work.
    SecureBytes rejection(KeccakSponge::shake256().finish({z, c}, 32));

    PolyVec t;
    decodeEncapsulationKey(ek, t);  // checked when the key was made or taken
    Wiped<std::array<uint8_t, MLKEM768Sizes::ciphertext>> again;
    encrypt(t, ek.subspan(pkeKeyBytes), ByteView(mh->data(), 32), g.view().subspan(32), again->data());

    uint32_t difference = 0;
    for (std::size_t i = 0; i < c.size(); ++i) difference |= uint32_t{c[i]} ^ (*again)[i];
    // All ones when the ciphertexts agree, else zero; no branch on the outcome.
    const uint8_t keep = static_cast<uint8_t>(0u - ((difference - 1) >> 31));
    SecureBytes secret(32);
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>((g[i] & keep) | (rejection[i] & static_cast<uint8_t>(~keep)));
    return secret;
}

class PortableImplementation final : public platform::crypto::MLKEM768Implementation {
public:
    KeyPair generate() const override {
        auto key = MLKEM768PortableKey::generate();
        return {key.decapsulationKey(), key.encapsulationKey()};
    }
    Encapsulation encapsulate(ByteView encapsulationKey) const override {
        auto e = encapsulateMLKEM768(encapsulationKey);
        return {std::move(e.sharedSecret), std::move(e.ciphertext)};
    }
    SecureBytes decapsulate(ByteView decapsulationKey, ByteView ciphertext) const override {
        return decapsulateMLKEM768(decapsulationKey, ciphertext);
    }
};

} // namespace

MLKEM768PortableKey MLKEM768PortableKey::init(ByteView seed) {
    if (seed.size() != MLKEM768Sizes::seed) throw MLKEM768Error::wrongLength("seed", static_cast<int64_t>(seed.size()));
    platform::crypto::TimingSafeScope timingSafe;
    const ByteView d = seed.subspan(0, 32), z = seed.subspan(32, 32);
    // k is hashed in after d, which ties the expanded seed to this parameter set.
    const uint8_t kByte = k;
    SecureBytes g(KeccakSponge::sha3_512().finish({d, ByteView(&kByte, 1)}, 64));
    const ByteView rho = g.view().subspan(0, 32), sigma = g.view().subspan(32, 32);

    Matrix a;
    expandMatrix(rho, a);
    Wiped<PolyVec> s, e, t;
    // s takes nonces 0 to 2 and e takes 3 to 5; a repeated nonce would give two equal polynomials.
    uint8_t nonce = 0;
    for (int i = 0; i < k; ++i) sampleCBD(sigma, nonce++, (*s)[i]);
    for (int i = 0; i < k; ++i) sampleCBD(sigma, nonce++, (*e)[i]);
    for (int i = 0; i < k; ++i) {
        ntt((*s)[i]);
        ntt((*e)[i]);
    }
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) multiplyAdd((*t)[i], a[i][j], (*s)[j]);
        add((*t)[i], (*e)[i]);
    }

    Bytes ek(MLKEM768Sizes::encapsulationKey);
    SecureBytes dk(MLKEM768Sizes::decapsulationKey);
    for (int i = 0; i < k; ++i) {
        encode((*t)[i], 12, ek.data() + i * polyBytes);
        encode((*s)[i], 12, dk.data() + i * polyBytes);
    }
    // ek has to be complete, with rho at its end, before it is copied into dk and hashed.
    std::copy(rho.begin(), rho.end(), ek.begin() + pkeKeyBytes);
    std::copy(ek.begin(), ek.end(), dk.begin() + pkeKeyBytes);
    const Bytes h = sha3_256(ek);
    std::copy(h.begin(), h.end(), dk.begin() + pkeKeyBytes + ek.size());
    std::copy(z.begin(), z.end(), dk.begin() + pkeKeyBytes + ek.size() + 32);
    return MLKEM768PortableKey(std::move(ek), std::move(dk));
}

MLKEM768PortableKey MLKEM768PortableKey::generate() { return init(randomBytes(MLKEM768Sizes::seed).view()); }

SecureBytes MLKEM768PortableKey::decapsulate(ByteView ciphertext) const {
    if (ciphertext.size() != MLKEM768Sizes::ciphertext)
        throw MLKEM768Error::wrongLength("ciphertext", static_cast<int64_t>(ciphertext.size()));
    // The key's hash is not checked again here: the private constructor is called only from init,
    // which computes that hash itself.
    return decapsulateChecked(decapsulationKey_.view(), ciphertext);
}

MLKEM768Encapsulation encapsulateMLKEM768(ByteView encapsulationKey) {
    return encapsulateMLKEM768(encapsulationKey, randomBytes(MLKEM768Sizes::encapsulationRandomness).view());
}

MLKEM768Encapsulation encapsulateMLKEM768(ByteView ek, ByteView m) {
    if (ek.size() != MLKEM768Sizes::encapsulationKey)
        throw MLKEM768Error::wrongLength("encapsulation key", static_cast<int64_t>(ek.size()));
    // This is not an MLKEM768Error, so a handler for that type alone does not catch it.
    if (m.size() != MLKEM768Sizes::encapsulationRandomness)
        throw std::invalid_argument("ML-KEM-768 encapsulation takes 32 bytes of randomness");
    platform::crypto::TimingSafeScope timingSafe;
    PolyVec t;
    if (!decodeEncapsulationKey(ek, t)) throw MLKEM768Error::encapsulationKeyCheck();
    const Bytes h = sha3_256(ek);
    // The first half becomes the shared secret and the second the coins for encrypt; hashing in h
    // binds both to this key.
    SecureBytes g(KeccakSponge::sha3_512().finish({m, h}, 64));
    MLKEM768Encapsulation out{SecureBytes(g.view().subspan(0, 32)), Bytes(MLKEM768Sizes::ciphertext)};
    encrypt(t, ek.subspan(pkeKeyBytes), m, g.view().subspan(32), out.ciphertext.data());
    return out;
}

SecureBytes decapsulateMLKEM768(ByteView dk, ByteView ciphertext) {
    if (ciphertext.size() != MLKEM768Sizes::ciphertext)
        throw MLKEM768Error::wrongLength("ciphertext", static_cast<int64_t>(ciphertext.size()));
    if (dk.size() != MLKEM768Sizes::decapsulationKey)
        throw MLKEM768Error::wrongLength("decapsulation key", static_cast<int64_t>(dk.size()));
    const ByteView ek = dk.subspan(pkeKeyBytes, MLKEM768Sizes::encapsulationKey);
    const Bytes h = sha3_256(ek);
    PolyVec t;
    // Key bytes from outside may be damaged, so the embedded key must match its hash and pass the
    // range check here; decapsulateChecked does not look at the result when it decodes the key
    // again.
    if (!platform::crypto::timingSafeEqual(h, dk.subspan(pkeKeyBytes + ek.size(), 32)) ||
        !decodeEncapsulationKey(ek, t))
        throw MLKEM768Error::encapsulationKeyCheck();
    return decapsulateChecked(dk, ciphertext);
}

// One instance is made on the first call and shared by later ones; it has no fields, so callers
// cannot disturb each other through it.
std::shared_ptr<const platform::crypto::MLKEM768Implementation> portableMLKEM768() {
    static const auto implementation = std::make_shared<const PortableImplementation>();
    return implementation;
}

} // namespace muvelo
