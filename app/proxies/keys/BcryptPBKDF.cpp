// bcrypt_pbkdf as OpenSSH derives a key file's key, over a Blowfish of our own. Blowfish's initial
// P-array and S-boxes are the first 1,042 32-bit words of the fraction of pi; they are computed once here
// (pi = 16 arctan(1/5) - 4 arctan(1/239) in fixed point), not written out.

#include "app/proxies/keys/EncryptedKeys.h"

#include <array>
#include <vector>

namespace muvelo {

namespace bcrypt_local {

// 18 P-array entries and four S-boxes of 256 entries each.
constexpr std::size_t piWordCount = 18 + 4 * 256;

// value = limbs[0] + limbs[1] / 2^32 + limbs[2] / 2^64 + ...
using FixedPoint = std::vector<uint32_t>;
// Each division cuts off its remainder, so the lowest limb gathers error. The series for 1/5 gains
// about 4.6 bits per term and needs some 7,200 terms for 33,600 fraction bits; the spare limbs
// keep that error away from the words used.
constexpr std::size_t guardLimbs = 8;
constexpr std::size_t limbCount = 1 + piWordCount + guardLimbs;

// Long division from the most significant limb down. The remainder stays below the divisor, so
// each quotient fits 32 bits. Dividing {1, 0} by 5 gives 0 remainder 1, then 2^32 / 5 = 858993459.
void divide(FixedPoint& value, uint32_t divisor) {
    uint64_t remainder = 0;
    for (uint32_t& limb : value) {
        const uint64_t current = remainder << 32 | limb;
        limb = static_cast<uint32_t>(current / divisor);
        remainder = current % divisor;
    }
}

// Runs from the last limb, the least significant, so that carries move up. Both numbers must have
// the same number of limbs, as in subtract.
void add(FixedPoint& into, const FixedPoint& value) {
    uint64_t carry = 0;
    for (std::size_t i = into.size(); i-- > 0;) {
        const uint64_t sum = uint64_t(into[i]) + value[i] + carry;
        into[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
}

// `from` must not be smaller than `value`, since a borrow out of the top limb is lost. Within a
// limb, 0 - 1 becomes 2^32 - 1 with a borrow of 1.
void subtract(FixedPoint& from, const FixedPoint& value) {
    int64_t borrow = 0;
    for (std::size_t i = from.size(); i-- > 0;) {
        int64_t difference = int64_t(from[i]) - value[i] - borrow;
        borrow = difference < 0 ? 1 : 0;
        from[i] = static_cast<uint32_t>(difference + (borrow ? (int64_t(1) << 32) : 0));
    }
}

void multiply(FixedPoint& value, uint32_t factor) {
    uint64_t carry = 0;
    for (std::size_t i = value.size(); i-- > 0;) {
        const uint64_t product = uint64_t(value[i]) * factor + carry;
        value[i] = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
}

bool isZero(const FixedPoint& value) {
    for (uint32_t limb : value)
        if (limb != 0) return false;
    return true;
}

// Sums 1/x - 1/(3x^3) + 1/(5x^5) - ..., with `power` holding 1/x^(2k+1). The loop ends when
// truncation has brought `power` down to zero, so x must be at least 2, and x * x must fit 32
// bits. For 5 the first terms are 0.2 - 0.002666...
FixedPoint arctanOfInverse(uint32_t x) {
    FixedPoint sum(limbCount, 0), power(limbCount, 0), term(limbCount);
    power[0] = 1;
    divide(power, x);
    const uint32_t square = x * x;
    for (uint32_t k = 0; !isZero(power); ++k) {
        term = power;
        divide(term, 2 * k + 1);
        if (k % 2 == 0) add(sum, term);
        else subtract(sum, term);
        divide(power, square);
    }
    return sum;
}

const std::array<uint32_t, piWordCount>& piWords() {
    static const std::array<uint32_t, piWordCount> words = [] {
        FixedPoint pi = arctanOfInverse(5);
        multiply(pi, 4);
        subtract(pi, arctanOfInverse(239));
        multiply(pi, 4);
        std::array<uint32_t, piWordCount> out{};
        // Limb 0 holds the integer part, 3, and is skipped; the first word taken is 0x243F6A88.
        for (std::size_t i = 0; i < piWordCount; ++i) out[i] = pi[1 + i];
        return out;
    }();
    return words;
}

// A new state starts from the pi words. After expand its tables depend on the passphrase hash, so
// the destructor wipes them.
struct Blowfish {
    std::array<uint32_t, 18> p;
    std::array<std::array<uint32_t, 256>, 4> s;

    Blowfish() {
        const auto& words = piWords();
        std::copy_n(words.begin(), 18, p.begin());
        for (std::size_t box = 0; box < 4; ++box) std::copy_n(words.begin() + 18 + 256 * box, 256, s[box].begin());
    }
    ~Blowfish() {
        platform::crypto::secureZero(p.data(), sizeof p);
        platform::crypto::secureZero(s.data(), sizeof s);
    }

    // The additions have to wrap at 32 bits, which uint32_t gives.
    uint32_t f(uint32_t x) const {
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
    }

    void encipher(uint32_t& left, uint32_t& right) const {
        uint32_t l = left ^ p[0], r = right;
        // Two rounds per pass, with the halves taking turns, so no swap is needed inside the loop.
        // The crossed assignment at the end puts the halves in the order Blowfish expects.
        for (std::size_t i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ p[i];
            l ^= f(r) ^ p[i + 1];
        }
        left = r ^ p[17];
        right = l;
    }

    // The next four bytes of `data`, read round and round, as one big-endian word.
    static uint32_t streamWord(KeyBytesView data, std::size_t& position) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            // `data` must not be empty, because the position is taken modulo its size. The caller
            // keeps the position, so successive calls continue through the data.
            word = word << 8 | data[position];
            position = (position + 1) % data.size();
        }
        return word;
    }

    // The expensive key setup's step: the key into the P-array, then every entry re-made by encryption
    // with `data` (when not empty) mixed in.
    void expand(KeyBytesView data, KeyBytesView key) {
        std::size_t position = 0;
        // A 64-byte key is shorter than the 72 bytes the P-array takes, so the last two entries
        // use its first eight bytes again.
        for (uint32_t& entry : p) entry ^= streamWord(key, position);
        position = 0;
        // `left`, `right` and `position` run on through the P-array into the S-boxes. With 64
        // bytes of data, the nine P-array steps use 72 bytes, so the first S-box step starts at
        // byte 8.
        uint32_t left = 0, right = 0;
        const auto mix = [&] {
            if (!data.empty()) {
                left ^= streamWord(data, position);
                right ^= streamWord(data, position);
            }
            encipher(left, right);
        };
        // Entries are replaced while encipher is already using them, so each step depends on the
        // ones before and the order cannot change.
        for (std::size_t i = 0; i < 18; i += 2) {
            mix();
            p[i] = left;
            p[i + 1] = right;
        }
        for (auto& box : s)
            for (std::size_t i = 0; i < 256; i += 2) {
                mix();
                box[i] = left;
                box[i + 1] = right;
            }
    }
};

constexpr std::size_t hashLength = 32;

std::array<uint8_t, hashLength> bcryptHash(KeyBytesView sha2pass, KeyBytesView sha2salt) {
    Blowfish state;
    state.expand(sha2salt, sha2pass);
    for (int i = 0; i < 64; ++i) {
        // Salt before passphrase in every pass; swapping the two gives a different hash and
        // therefore a key that opens nothing.
        state.expand({}, sha2salt);
        state.expand({}, sha2pass);
    }
    static constexpr std::string_view text = "OxychromaticBlowfishSwatDynamite";
    const KeyBytesView textBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::array<uint32_t, 8> words{};
    std::size_t position = 0;
    for (uint32_t& word : words) word = Blowfish::streamWord(textBytes, position);
    for (int i = 0; i < 64; ++i)
        for (std::size_t k = 0; k < words.size(); k += 2) state.encipher(words[k], words[k + 1]);
    std::array<uint8_t, hashLength> out{};
    // Words were read big-endian but are written low byte first: 0x01020304 becomes 04 03 02 01.
    for (std::size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + static_cast<std::size_t>(b)] = static_cast<uint8_t>(words[i] >> (8 * b));
    platform::crypto::secureZero(words.data(), sizeof words);
    return out;
}

} // namespace bcrypt_local

std::optional<platform::crypto::SecureBytes> bcryptPBKDF(KeyBytesView passphrase, KeyBytesView salt, uint32_t rounds,
                                                         std::size_t outputLength) {
    using namespace bcrypt_local;
    using platform::crypto::SecureBytes;
    using platform::crypto::SHA512;
    // The limit of 1024 is 32 blocks of 32 bytes, which keeps the stride at 32 or less.
    if (rounds < 1 || passphrase.empty() || salt.empty() || outputLength == 0 || outputLength > 1024)
        return std::nullopt;
    // Output bytes are interleaved across blocks rather than appended. For 48 bytes the stride is
    // 2 and the amount 24: block 1 fills positions 0, 2, ... 46 and block 2 fills 1, 3, ... 47.
    const std::size_t stride = (outputLength + hashLength - 1) / hashLength;
    const std::size_t amount = (outputLength + stride - 1) / stride;
    const SecureBytes sha2pass(SHA512::hash(passphrase));
    SecureBytes key(outputLength);
    std::size_t left = outputLength;
    for (uint32_t count = 1; left > 0; ++count) {
        Bytes countSalt(salt.begin(), salt.end());
        // The block number, counted from 1, follows the salt as four big-endian bytes, so block 1
        // adds 00 00 00 01.
        for (int shift = 24; shift >= 0; shift -= 8) countSalt.push_back(static_cast<uint8_t>(count >> shift));
        SecureBytes sha2salt(SHA512::hash(countSalt));
        std::array<uint8_t, hashLength> block = bcryptHash(sha2pass.view(), sha2salt.view());
        std::array<uint8_t, hashLength> out = block;
        // Later rounds use the hash of the previous block as their salt, and all blocks are XORed
        // into `out`. With one round the loop is skipped.
        for (uint32_t round = 1; round < rounds; ++round) {
            sha2salt = SecureBytes(SHA512::hash(block));
            block = bcryptHash(sha2pass.view(), sha2salt.view());
            for (std::size_t i = 0; i < hashLength; ++i) out[i] ^= block[i];
        }
        const std::size_t take = std::min(amount, left);
        std::size_t i = 0;
        for (; i < take; ++i) {
            const std::size_t destination = i * stride + (count - 1);
            // Needed when the length does not divide evenly: for 97 bytes the stride is 4 and the
            // amount 25, and block 2 would put its last byte at position 97, so it stops after 24.
            if (destination >= outputLength) break;
            key[destination] = out[i];
        }
        // Subtracts the bytes really written, not `take`; otherwise a block cut short would end
        // the loop with gaps in the key.
        left -= i;
        platform::crypto::secureZero(block);
        platform::crypto::secureZero(out);
    }
    return key;
}

} // namespace muvelo
