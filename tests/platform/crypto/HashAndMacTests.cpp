/*
 * Runs hashes, message authentication codes and key derivation functions on fixed inputs and
 * compares the results, mostly as hex text, with known answers. Table entries flow through a loop
 * that calls the one-shot function and, for digests and HMAC, feeds the same input again in
 * pieces, so both routes must agree. The tests also pin down object behaviour, such as reading a
 * hash midway, copying it or moving from it, and which CryptoError case bad sizes and counts
 * raise. HMAC results serve in turn as the reference for single-iteration PBKDF2. Each test builds
 * its own objects, so the tests can run in any order.
 */
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/HMAC.h"
#include "platform/crypto/KeyDerivation.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo::platform::crypto {
namespace {

using test::ascii;
using test::caseOf;
using test::hex;
using test::toHex;

// FIPS 180-4 examples and RFC 1321's test suite.
struct DigestVector {
    DigestAlgorithm algorithm;
    std::string message;
    // Two lowercase hex digits per byte. The comparison is between strings, so letter case matters
    // as well as value.
    std::string digest;
};

// The empty message covers finalizing with no input. The longer SHA-256 message has 56 bytes: with
// the 0x80 marker and the 8-byte length it needs 65, one more than a 64-byte block, so the padding
// spills into a second block.
const DigestVector digestVectors[] = {
    {DigestAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {DigestAlgorithm::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {DigestAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestAlgorithm::sha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {DigestAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DigestAlgorithm::sha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {DigestAlgorithm::sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

TEST(DigestTest, KnownAnswersOneShotAndIncremental) {
    for (const auto& v : digestVectors) {
        // The same algorithm can appear more than once, so the message is put into the failure
        // output to tell the entries apart.
        SCOPED_TRACE(v.message);
        EXPECT_EQ(toHex(Digest::hash(v.algorithm, ascii(v.message))), v.digest);
        Digest running(v.algorithm);
        // Feeding one byte at a time makes the hash collect partial blocks across calls. With the
        // empty message the loop body does not run, and finalize must still give the digest of no
        // input.
        for (char c : v.message) running.update(ascii(std::string(1, c)));
        EXPECT_EQ(toHex(running.finalize()), v.digest);
        // The expected text gives the length too: 64 hex digits for SHA-256 mean 32 bytes.
        EXPECT_EQ(digestByteCount(v.algorithm), v.digest.size() / 2);
    }
}

TEST(DigestTest, FinalizeLeavesTheRunningHashAndCopiesFork) {
    // A transcript hash is read mid-way and then continued, and forks into copies.
    SHA256 transcript;
    transcript.update(ascii("ab"));
    const Bytes early = transcript.finalize();
    // Copied after a finalize and before "c" is added, so the fork stands at "ab" while the
    // original moves on to "abc".
    SHA256 fork = transcript;
    transcript.update(ascii("c"));
    EXPECT_EQ(early, SHA256::hash(ascii("ab")));
    EXPECT_EQ(toHex(transcript.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The original has taken in "c" by now. If the two shared state, the fork would no longer give
    // the digest of "ab".
    EXPECT_EQ(fork.finalize(), early);
    fork.update(ascii("x"));
    // The fork was finalized just above and then updated, so this also shows that a copy can be
    // read and continued like its source.
    EXPECT_EQ(fork.finalize(), SHA256::hash(ascii("abx")));
}

TEST(DigestTest, MovedFromObjectIsAnErrorNotACrash) {
    SHA1 a;
    SHA1 b = std::move(a);
    // The use after the move is deliberate: the emptied object must report an error that can be
    // caught when it is given more data.
    EXPECT_THROW(a.update(ascii("x")), CryptoError); // NOLINT(bugprone-use-after-move)
    // The state passed to b is that of a fresh hash, so it finalizes to the digest of empty input.
    EXPECT_EQ(b.finalize(), SHA1::hash({}));
}

// RFC 4231 test cases 1-7 (case 5 truncated to 128 bits), plus MD5 and SHA-1 of a common example.
struct HMACVector {
    // Used in failure messages to find the entry; 0 marks the two entries that are not from the
    // RFC.
    int testCase;
    Bytes key;
    Bytes data;
    DigestAlgorithm algorithm;
    // May be shorter than the algorithm's full output. Its length decides how many leading bytes
    // of the computed code are compared with it.
    std::string mac;
};

std::vector<HMACVector> hmacVectors() {
    // At 131 bytes this is longer than both block sizes in the RFC cases, 64 bytes for SHA-224 and
    // SHA-256 and 128 for SHA-384 and SHA-512, so each of them has to hash the key first.
    const Bytes largeKey(131, 0xaa);
    const Bytes k1(20, 0x0b), k3(20, 0xaa), k5(20, 0x0c);
    Bytes k4;
    // Gives the 25 bytes 0x01 to 0x19. The loop includes 25, and the cast makes the narrowing from
    // int explicit.
    for (int i = 1; i <= 25; ++i) k4.push_back(static_cast<std::uint8_t>(i));
    const Bytes d1 = ascii("Hi There"), d2 = ascii("what do ya want for nothing?"), d3(50, 0xdd), d4(50, 0xcd),
                d5 = ascii("Test With Truncation"),
                d6 = ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
                d7 = ascii("This is a test using a larger than block-size key and a larger than block-size data. The "
                           "key needs to be hashed before being used by the HMAC algorithm.");
    using A = DigestAlgorithm;
    // Each RFC case repeats one key and message under four algorithms, which keeps a fault in one
    // digest apart from a fault in the HMAC construction. The strings of case 5 have 32 digits, so
    // they hold just the first 16 bytes of each code.
    return {
        {1, k1, d1, A::sha224, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {1, k1, d1, A::sha256, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {1, k1, d1, A::sha384, "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {1, k1, d1, A::sha512, "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {2, ascii("Jefe"), d2, A::sha224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {2, ascii("Jefe"), d2, A::sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {2, ascii("Jefe"), d2, A::sha384, "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {2, ascii("Jefe"), d2, A::sha512, "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {3, k3, d3, A::sha224, "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
        {3, k3, d3, A::sha256, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {3, k3, d3, A::sha384, "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        {3, k3, d3, A::sha512, "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {4, k4, d4, A::sha224, "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
        {4, k4, d4, A::sha256, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {4, k4, d4, A::sha384, "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        {4, k4, d4, A::sha512, "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {5, k5, d5, A::sha224, "0e2aea68a90c8d37c988bcdb9fca6fa8"},
        {5, k5, d5, A::sha256, "a3b6167473100ee06e0c796c2955552b"},
        {5, k5, d5, A::sha384, "3abf34c3503b2a23a46efc619baef897"},
        {5, k5, d5, A::sha512, "415fad6271580a531d4179bc891d87a6"},
        {6, largeKey, d6, A::sha224, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {6, largeKey, d6, A::sha256, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {6, largeKey, d6, A::sha384, "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {6, largeKey, d6, A::sha512, "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {7, largeKey, d7, A::sha224, "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
        {7, largeKey, d7, A::sha256, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {7, largeKey, d7, A::sha384, "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
        {7, largeKey, d7, A::sha512, "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
        {0, ascii("key"), ascii("The quick brown fox jumps over the lazy dog"), A::md5, "80070713463e7749b90c2dc24911e275"},
        {0, ascii("key"), ascii("The quick brown fox jumps over the lazy dog"), A::sha1, "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
    };
}

TEST(HMACTest, RFC4231) {
    // The vector is returned by value. The range-for keeps that temporary alive until the loop
    // ends, so the reference v stays valid in the body.
    for (const auto& v : hmacVectors()) {
        SCOPED_TRACE("test case " + std::to_string(v.testCase) + " " + v.mac);
        const Bytes mac = HMAC::authenticationCode(v.algorithm, v.key, v.data);
        // Hex digits halved give the byte count. A full SHA-256 entry compares 32 bytes, while
        // case 5 compares 16 of the 32 computed.
        EXPECT_EQ(toHex(ByteView(mac).first(v.mac.size() / 2)), v.mac);
        // Incremental, in two pieces, through a copy.
        HMAC running(v.algorithm, v.key);
        // Integer division puts the odd byte in the second piece: the 43-byte fox sentence splits
        // into 21 and 22. The subspan below starts at the same offset, so no byte is lost or fed
        // twice.
        running.update(ByteView(v.data).first(v.data.size() / 2));
        // Copied with the key and the first half already taken in. The copy must carry both to
        // reach the right code, as it is given just the second half.
        HMAC copy = running;
        copy.update(ByteView(v.data).subspan(v.data.size() / 2));
        // Compared with the full one-shot code, so the truncated case 5 has its remaining bytes
        // checked for agreement here.
        EXPECT_EQ(copy.finalize(), mac);
    }
}

TEST(HMACTest, ValidationComparesTheWholeCode) {
    const Bytes key = ascii("key"), message = ascii("message");
    Bytes mac = HMAC::authenticationCode(DigestAlgorithm::sha256, key, message);
    EXPECT_TRUE(HMAC::isValidAuthenticationCode(DigestAlgorithm::sha256, key, message, mac));
    // These 16 bytes are a correct prefix of the code. Accepting them would let a caller pass with
    // a shortened code, so a length mismatch must fail by itself.
    EXPECT_FALSE(HMAC::isValidAuthenticationCode(DigestAlgorithm::sha256, key, message, ByteView(mac).first(16)));
    // Changes one bit in the last byte, which a comparison that stopped early would miss.
    mac.back() ^= 1;
    EXPECT_FALSE(HMAC::isValidAuthenticationCode(DigestAlgorithm::sha256, key, message, mac));
    // An empty key is a key (HMAC pads it with zeros), not an error.
    EXPECT_EQ(HMAC::authenticationCode(DigestAlgorithm::sha256, {}, message),
              HMAC::authenticationCode(DigestAlgorithm::sha256, Bytes(64, 0), message));
}

// RFC 8439 2.5.2; one context keyed anew per message.
TEST(Poly1305Test, RFC8439AndRekeying) {
    // The first 16 bytes are the multiplier r, which is masked before use, and the last 16 are s,
    // which is added at the end.
    const Bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const Bytes message = ascii("Cryptographic Forum Research Group");
    Poly1305 poly;
    EXPECT_EQ(toHex(poly.tag(message, key)), "a8061dc1305136c6c22b8baf0c0127a9");
    // Runs a different key between two uses of the first one. If key material or accumulator state
    // were left over from one call to the next, the repeated tag below would change.
    const auto other = poly.tag(message, Bytes(32, 7));
    EXPECT_NE(toHex(other), "a8061dc1305136c6c22b8baf0c0127a9");
    EXPECT_EQ(toHex(poly.tag(message, key)), "a8061dc1305136c6c22b8baf0c0127a9");
    // RFC 8439 A.3 vectors 1, 5 and 6 (the all-zero case and the final reduction), and 32 bytes 00..1f
    // under the key 64..83 (hex), worked from the definition.
    Bytes counting(32);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    // A full block counts as m + 2^128, and arithmetic is modulo p = 2^130 - 5. For sixteen 0xff
    // bytes with r = 2 and s = 0, (2^129 - 1) * 2 = 2^130 - 2, which reduces to 3. For m = 2 with
    // r = 2 and s = 2^128 - 1, the product 2^129 + 4 is below p, and adding s gives 3 * 2^128 + 3,
    // which is 3 after dropping the bits above 128.
    const struct {
        Bytes message;
        const char* key;
        const char* tag;
    } cases[] = {
        {Bytes(64, 0), "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000"},
        {Bytes(16, 0xff), "0200000000000000000000000000000000000000000000000000000000000000", "03000000000000000000000000000000"},
        {hex("02000000000000000000000000000000"), "02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
         "03000000000000000000000000000000"},
        {counting, "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283", "563fa8957a4a3c6ab3c9df28f1a91255"},
        // With r = 1 a one-block message m tags as (m + s) mod 2^128: the last addition alone, with
        // a carry through every word and one out of the top word that is dropped.
        {Bytes(16, 0), "010000000000000000000000000000000102030405060708090a0b0c0d0e0f10", "0102030405060708090a0b0c0d0e0f10"},
        {hex("ffffffffffffffffffffffff00000000"), "0100000000000000000000000000000001000000000000000000000000000000",
         "00000000000000000000000001000000"},
        {Bytes(16, 0xff), "0100000000000000000000000000000002000000000000000000000000000000", "01000000000000000000000000000000"},
        {hex("11111111222222223333333344444444"), "01000000000000000000000000000000efeeeeeeddddddddccccccccbbbbbbbb",
         "00000000000000000000000000000000"},
    };
    // The context used above goes on through every case, so each one also starts from the state
    // the previous one left behind. The expected tag doubles as the label of a failing case.
    for (const auto& c : cases) EXPECT_EQ(toHex(poly.tag(c.message, hex(c.key))), c.tag) << c.tag;
    // An empty message is a message.
    EXPECT_EQ(toHex(poly.tag({}, Bytes(32, 0))), std::string(32, '0'));
    // Half a key must be refused; the tag needs 32 bytes to fill both r and s.
    EXPECT_EQ(caseOf([&] { poly.tag(message, Bytes(16)); }), CryptoError::Case::incorrectKeySize);
}

// RFC 5869 appendix A: cases 1 and 3 (SHA-256), 4 and 7 (SHA-1).
struct HKDFVector {
    DigestAlgorithm algorithm;
    Bytes ikm, salt, info;
    // Counted in bytes, so okm has twice as many hex digits: 84 for the 42 bytes used here.
    std::size_t length;
    std::string prk, okm;
};

TEST(HKDFTest, RFC5869) {
    // 42 bytes is not a multiple of either digest size. SHA-256 needs two blocks and keeps 10
    // bytes of the second; SHA-1 needs three and keeps 2 bytes of the third. That checks both the
    // chaining of blocks and the final cut.
    const HKDFVector vectors[] = {
        {DigestAlgorithm::sha256, Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {DigestAlgorithm::sha256, Bytes(22, 0x0b), {}, {}, 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {DigestAlgorithm::sha1, Bytes(11, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        {DigestAlgorithm::sha1, Bytes(22, 0x0c), {}, {}, 42, "2adccada18779e7c2077ad2eb19d3f3e731385dd",
         "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.okm);
        const SecureBytes prk = HKDF::extract(v.algorithm, v.ikm, v.salt);
        EXPECT_EQ(toHex(prk), v.prk);
        // Expands the key just extracted instead of the one in the table, so a wrong extract shows
        // up here as well.
        EXPECT_EQ(toHex(HKDF::expand(v.algorithm, prk, v.info, v.length)), v.okm);
        // The combined call must give the same bytes as the two steps run by hand.
        EXPECT_EQ(toHex(HKDF::deriveKey(v.algorithm, v.ikm, v.salt, v.info, v.length)), v.okm);
    }
}

TEST(HKDFTest, OutputLengthLimits) {
    const Bytes prk(32, 1);
    // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks is the most it can
    // produce: 8160 bytes with SHA-256. This length must still work.
    EXPECT_EQ(HKDF::expand(DigestAlgorithm::sha256, prk, {}, 255 * 32).size(), 255u * 32);
    // Zero bytes is a valid request here and gives an empty result, whereas PBKDF2 refuses it in
    // the test further down.
    EXPECT_TRUE(HKDF::expand(DigestAlgorithm::sha256, prk, {}, 0).empty());
    try {
        HKDF::expand(DigestAlgorithm::sha256, prk, {}, 255 * 32 + 1);
        // FAIL leaves the test function at once, so the SHA-1 check below is not reached when no
        // error is raised.
        FAIL() << "no error";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.errorCase(), CryptoError::Case::invalidParameter);
    }
    // The limit follows the digest size: 255 blocks of 20 bytes make 5100, and this asks for 5101.
    // Here prk is plain input key material.
    EXPECT_THROW(HKDF::deriveKey(DigestAlgorithm::sha1, prk, {}, {}, 255 * 20 + 1), CryptoError);
}

TEST(PBKDF2Test, RFC6070) {
    struct Vector {
        std::string password, salt;
        std::uint32_t iterations;
        std::size_t length;
        std::string key;
    };
    // The 25-byte entry is longer than one 20-byte SHA-1 block, so it needs a second block cut to
    // 5 bytes; the 16-byte entry cuts the first. The last entry gives explicit lengths because a
    // string built from the bare literal would end at the embedded zero, as "pass" and "sa".
    const Vector vectors[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(toHex(PBKDF2::deriveKey(DigestAlgorithm::sha1, ascii(v.password), ascii(v.salt), v.iterations, v.length)),
                  v.key);
}

TEST(PBKDF2Test, OneIterationIsHMACOfSaltAndBlockIndex) {
    // T1 = U1 = HMAC(P, S ‖ INT(1)): covers the PRFs without published vectors (SHA-224, SHA-384).
    const Bytes password = ascii("muvelo"), salt = ascii("NaCl");
    Bytes block = salt;
    // The block index is a four-byte big-endian number after the salt, so the HMAC input is the
    // four salt bytes followed by 00 00 00 01.
    block.insert(block.end(), {0, 0, 0, 1});
    for (auto algorithm : {DigestAlgorithm::sha224, DigestAlgorithm::sha256, DigestAlgorithm::sha384, DigestAlgorithm::sha512}) {
        const Bytes expected = HMAC::authenticationCode(algorithm, password, block);
        // Asking for exactly one digest of output keeps the derivation to block 1. With one
        // iteration there is nothing to XOR in, so the block is the HMAC itself.
        EXPECT_EQ(PBKDF2::deriveKey(algorithm, password, salt, 1, expected.size()).copyBytes(), expected);
    }
}

TEST(PBKDF2Test, RefusesZeroIterationsAndEmptyOutput) {
    // The pairs are zero iterations, zero output bytes, and 2^31 iterations, which is one more
    // than a signed 32-bit int can hold. The first pair spells out the type, and the brace-only
    // ones take it over.
    for (auto [iterations, length] : {std::pair<std::uint32_t, std::size_t>{0, 32}, {1, 0}, {0x80000000u, 32}}) {
        try {
            PBKDF2::deriveKey(DigestAlgorithm::sha256, ascii("p"), ascii("s"), iterations, length);
            // Records the failure without leaving the loop, so the remaining pairs are still
            // tried.
            ADD_FAILURE() << "no error for " << iterations << " / " << length;
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.errorCase(), CryptoError::Case::invalidParameter);
        }
    }
}

} // namespace
} // namespace muvelo::platform::crypto
