/*
 * Holds the AEADs, AES blocks, CBC and the two keystream ciphers to published answers, to their
 * own inverses and to the error case a wrongly shaped call must give. The AEAD tests share one
 * table of vectors, built anew for a test, and run whole seals, copies, moves and released key
 * schedules against it. Where no published answer is used, a result is checked by a second route:
 * pieces against the whole, chained blocks against single ones, a CTR keystream against AES of its
 * counter blocks. Cipher objects are often reused within a test on purpose, since what an earlier
 * call leaves behind must not change the next result.
 */
#include "platform/crypto/AEAD.h"
#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/CryptoError.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace muvelo::platform::crypto {
namespace {

using test::ascii;
using test::caseOf;
using test::hex;
using test::toHex;

// ---- AEADs

struct AEADVector {
    // Names the row in a failure's trace, as the tests loop over the table.
    std::string name;
    AEADAlgorithm algorithm;
    Bytes key, nonce, aad, plaintext;
    // Hex text compared as strings with toHex's output, so the letters here must be in the case
    // toHex writes. The two are kept apart, and a test that needs the sealed form joins them as
    // ciphertext then tag.
    std::string ciphertext, tag;
};

// The rows cover 16 and 32 byte AES keys, an empty plaintext, whole blocks, and a partial last
// block together with associated data, so a fault in one of these paths shows in a row of its own.
std::vector<AEADVector> aeadVectors() {
    const Bytes gcmKey = hex("feffe9928665731c6d6a8f9467308308");
    const Bytes gcmKey256 = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes gcmNonce = hex("cafebabefacedbaddecaf888");
    const Bytes gcmPlain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    // 60 bytes are three AES blocks and 12 bytes more, so the rows using this end in a partial
    // block; the 64 byte text ends on a block boundary.
    const Bytes gcmPlain60(gcmPlain.begin(), gcmPlain.begin() + 60);
    const Bytes gcmAAD = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    Bytes chachaKey;
    // Appends 0x80 to 0x9f, which is the 32 bytes a ChaCha20 key needs.
    for (int i = 0x80; i < 0xa0; ++i) chachaKey.push_back(static_cast<std::uint8_t>(i));
    // Test cases from McGrew and Viega's GCM paper, and RFC 8439 section 2.8.2.
    return {
        {"GCM 1", AEADAlgorithm::aesGCM, Bytes(16), Bytes(12), {}, {}, "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {"GCM 2", AEADAlgorithm::aesGCM, Bytes(16), Bytes(12), {}, Bytes(16), "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"GCM 3", AEADAlgorithm::aesGCM, gcmKey, gcmNonce, {}, gcmPlain,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"GCM 4", AEADAlgorithm::aesGCM, gcmKey, gcmNonce, gcmAAD, gcmPlain60,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"GCM 13", AEADAlgorithm::aesGCM, Bytes(32), Bytes(12), {}, {}, "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"GCM 14", AEADAlgorithm::aesGCM, Bytes(32), Bytes(12), {}, Bytes(16), "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {"GCM 15", AEADAlgorithm::aesGCM, gcmKey256, gcmNonce, {}, gcmPlain,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"GCM 16", AEADAlgorithm::aesGCM, gcmKey256, gcmNonce, gcmAAD, gcmPlain60,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
        {"RFC 8439 2.8.2", AEADAlgorithm::chaCha20Poly1305, chachaKey, hex("070000004041424344454647"),
         hex("50515253c0c1c2c3c4c5c6c7"),
         ascii("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."),
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
         "1ae10b594f09e26a7e902ecbd0600691"},
    };
}

// Ciphertext and tag are checked apart, so a failure tells whether the encryption or the
// authentication went wrong.
TEST(AEADTest, KnownAnswersSealAndOpen) {
    for (const auto& v : aeadVectors()) {
        SCOPED_TRACE(v.name);
        AEAD cipher(v.algorithm, v.key);
        const SealedBox box = cipher.seal(v.plaintext, v.nonce, v.aad);
        EXPECT_EQ(toHex(box.ciphertext), v.ciphertext);
        EXPECT_EQ(toHex(box.tag), v.tag);
        // The box has to carry the nonce, as the open below is given the box and the associated
        // data but no nonce.
        EXPECT_EQ(box.nonce, v.nonce);
        EXPECT_EQ(cipher.open(box, v.aad), v.plaintext);
        // The keyed object is reusable: the same seal again gives the same bytes.
        EXPECT_EQ(cipher.seal(v.plaintext, v.nonce, v.aad).combined(), box.combined());
    }
}

// A relay's cipher seals or opens only, and copies are taken before and after first use: each
// direction is keyed on its own, whichever comes first and in whichever copy.
TEST(AEADTest, EachDirectionWorksAloneAndInCopies) {
    for (const auto& v : aeadVectors()) {
        SCOPED_TRACE(v.name);
        // The expected combined form is put together from the table and not from a seal, so it
        // stays independent of the code under test: 12 nonce bytes, then ciphertext, then tag.
        Bytes combined = v.nonce;
        const Bytes sealed = hex(v.ciphertext + v.tag);
        combined.insert(combined.end(), sealed.begin(), sealed.end());
        AEAD opener(v.algorithm, v.key);
        // Copied before the opener has worked in either direction, and const, so it stays in that
        // state until it is copied again below.
        const AEAD unused = opener;
        EXPECT_EQ(opener.open(v.nonce, hex(v.ciphertext), hex(v.tag), v.aad), v.plaintext);
        AEAD copyOfUnused = unused;
        EXPECT_EQ(copyOfUnused.seal(v.plaintext, v.nonce, v.aad).combined(), combined);
        // This source has opened but not sealed, so the copy's seal must work without a seal
        // having come before it in the source.
        AEAD copyOfOpener = opener;
        EXPECT_EQ(copyOfOpener.seal(v.plaintext, v.nonce, v.aad).combined(), combined);
        // What is moved has sealed, and was copied from a cipher that had opened; the new owner
        // must still be able to open.
        AEAD moved = std::move(copyOfOpener);
        EXPECT_EQ(moved.open(v.nonce, hex(v.ciphertext), hex(v.tag), v.aad), v.plaintext);
    }
}

// An idle connection's cipher gives its key schedules back: whenever that happens, before first use,
// between directions or twice in a row, the next seal or open is keyed again and gives the same bytes.
TEST(AEADTest, KeySchedulesGivenBackAreMadeAgain) {
    for (const auto& v : aeadVectors()) {
        SCOPED_TRACE(v.name);
        AEAD cipher(v.algorithm, v.key);
        // Released before any seal or open, so there may be nothing to give back yet; the seal
        // that follows must work all the same.
        cipher.releaseKeySchedules();
        EXPECT_EQ(toHex(cipher.seal(v.plaintext, v.nonce, v.aad).ciphertext), v.ciphertext);
        cipher.releaseKeySchedules();
        EXPECT_EQ(cipher.open(v.nonce, hex(v.ciphertext), hex(v.tag), v.aad), v.plaintext);
        cipher.releaseKeySchedules();
        // A second release directly after the first finds nothing left and must change nothing.
        cipher.releaseKeySchedules();
        EXPECT_EQ(toHex(cipher.seal(v.plaintext, v.nonce, v.aad).tag), v.tag);
        EXPECT_EQ(cipher.open(v.nonce, hex(v.ciphertext), hex(v.tag), v.aad), v.plaintext);
        // The seal and open just above have keyed the cipher again, so the move happens with
        // schedules in place. They are then released from the new owner, and the last open can
        // succeed only if the key itself came along with the move.
        AEAD moved = std::move(cipher);
        cipher.releaseKeySchedules();  // a moved-from cipher has none to give
        moved.releaseKeySchedules();
        EXPECT_EQ(moved.open(v.nonce, hex(v.ciphertext), hex(v.tag), v.aad), v.plaintext);
    }
}

TEST(AEADTest, EveryTamperingIsAnAuthenticationFailure) {
    for (auto algorithm : {AEADAlgorithm::aesGCM, AEADAlgorithm::chaCha20Poly1305}) {
        // A 32 byte key is valid for both algorithms, so one loop body serves the two.
        AEAD cipher(algorithm, Bytes(32, 7));
        const Bytes nonce(12, 1), aad = ascii("header");
        const SealedBox box = cipher.seal(ascii("attack at dawn"), nonce, aad);
        for (int part = 0; part < 4; ++part) {
            // Starts from the good box in each round, so exactly one of ciphertext, tag, nonce and
            // associated data is wrong at a time.
            SealedBox bad = box;
            Bytes badAAD = aad;
            if (part == 0) bad.ciphertext[3] ^= 0x40;
            // The last byte of the tag, which a comparison of a shortened tag would miss.
            if (part == 1) bad.tag[15] ^= 0x01;
            if (part == 2) bad.nonce[0] ^= 0x80;
            // Both algorithms pad the associated data with zeros to 16 bytes before authenticating
            // it. "header" with one zero more therefore pads to the same block, and just the
            // length that is authenticated with it (6 against 7) tells the two apart.
            if (part == 3) badAAD.push_back(0);
            EXPECT_EQ(caseOf([&] { cipher.open(bad, badAAD); }), CryptoError::Case::authenticationFailure) << part;
        }
        EXPECT_EQ(cipher.open(box, aad), ascii("attack at dawn")); // a refusal leaves the cipher usable
    }
}

TEST(AEADTest, WrongSizesAreErrors) {
    using C = CryptoError::Case;
    // 20 lies between the AES key sizes of 16 and 24 bytes, so it must be refused and not cut down
    // or filled up.
    EXPECT_EQ(caseOf([] { AESGCM(Bytes(20)); }), C::incorrectKeySize);
    EXPECT_EQ(caseOf([] { AESGCM(Bytes{}); }), C::incorrectKeySize);
    EXPECT_EQ(caseOf([] { ChaChaPoly(Bytes(16)); }), C::incorrectKeySize);
    AESGCM cipher(Bytes(16));
    // Tries both neighbours of 12 and the sizes of a 64 bit nonce and a full block. GCM as such
    // defines other nonce lengths, but this interface takes 12 bytes.
    for (std::size_t nonceSize : {0u, 8u, 11u, 13u, 16u})
        EXPECT_EQ(caseOf([&] { cipher.seal(ascii("x"), Bytes(nonceSize)); }), C::incorrectParameterSize) << nonceSize;
    // The nonce is right and the tag one byte short, so a truncated tag is a size error and not a
    // failed authentication.
    EXPECT_EQ(caseOf([&] { cipher.open(Bytes(12), ascii("x"), Bytes(15)); }), C::incorrectParameterSize);
    // One byte less than the 28 that a nonce and a tag take even around an empty ciphertext.
    EXPECT_EQ(caseOf([] { SealedBox::fromCombined(Bytes(27)); }), C::incorrectParameterSize);
}

TEST(AEADTest, CombinedFormIsNonceCiphertextTag) {
    ChaChaPoly cipher(Bytes(32, 9));
    const Bytes nonce = hex("000102030405060708090a0b");
    const SealedBox box = cipher.seal(ascii("payload"), nonce);
    const Bytes combined = box.combined();
    // Asserted, not just expected, because the line below slices off the first 12 bytes and would
    // run past a shorter result.
    ASSERT_EQ(combined.size(), 12u + 7u + 16u);
    EXPECT_EQ(Bytes(combined.begin(), combined.begin() + 12), nonce);
    const SealedBox back = SealedBox::fromCombined(combined);
    EXPECT_EQ(back.ciphertext, box.ciphertext);
    EXPECT_EQ(back.tag, box.tag);
    // The nonce read back is not compared by itself; this open passes only if fromCombined
    // restored it.
    EXPECT_EQ(cipher.open(back), ascii("payload"));
}

TEST(AEADTest, InPlaceSealAndOpenAndZeroedOutputOnFailure) {
    AESGCM cipher(Bytes(16, 3));
    const Bytes nonce(12, 5);
    const Bytes message = ascii("sixteen byte msg plus more");
    Bytes buffer = message;
    // Makes room for the tag before any view of the buffer is taken, since growing it may move its
    // storage and leave an earlier view dangling.
    buffer.resize(message.size() + 16);
    // Input and output start at the same byte, the overlap that must work: 26 bytes of text go in
    // and 42 bytes, ciphertext and tag, come out.
    cipher.sealInto(nonce, ByteView(buffer).first(message.size()), {}, buffer);
    const SealedBox box = cipher.seal(message, nonce);
    Bytes expected = box.ciphertext;
    expected.insert(expected.end(), box.tag.begin(), box.tag.end());
    EXPECT_EQ(buffer, expected);
    // Kept before the open below overwrites the front of the buffer with plaintext; the damaged
    // input further down is made from it.
    Bytes sealed = buffer;
    cipher.openInto(nonce, buffer, {}, std::span(buffer).first(message.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(message.size())), message);

    sealed[0] ^= 1;
    // Filled with a value other than zero, so the zeros expected afterwards must have been written
    // by the failing open.
    Bytes out(message.size(), 0xee);
    EXPECT_EQ(caseOf([&] { cipher.openInto(nonce, sealed, {}, out); }), CryptoError::Case::authenticationFailure);
    EXPECT_EQ(out, Bytes(message.size(), 0)); // no unauthenticated plaintext is left behind

    Bytes overlapping(64);
    // The input starts one byte into the output, so writing would run over plaintext not yet read.
    // The sizes fit, 20 bytes in and 20 + 16 = 36 out, which leaves the overlap as the reason for
    // the refusal.
    EXPECT_EQ(caseOf([&] { cipher.sealInto(nonce, ByteView(overlapping).subspan(1, 20), {}, std::span(overlapping).first(36)); }),
              CryptoError::Case::invalidParameter);
}

// A plaintext in pieces (some in their own stretch of the output, some elsewhere) seals to the bytes
// of the same plaintext whole, at every split, block-aligned or not.
TEST(AEADTest, PiecesSealAsTheWholeAndOverlapsAreRefused) {
    const Bytes nonce(12, 7);
    const Bytes aad = ascii("head");
    for (const AEADAlgorithm algorithm : {AEADAlgorithm::aesGCM, AEADAlgorithm::chaCha20Poly1305}) {
        SCOPED_TRACE(static_cast<int>(algorithm));
        AEAD cipher(algorithm, Bytes(32, 4));
        Bytes message(100);
        // 7 is odd, so i * 7 modulo 256 gives a different value at each of the 100 places, and a
        // piece taken from the wrong place changes the result.
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
        Bytes whole(message.size() + 16);
        cipher.sealInto(nonce, message, aad, whole);
        // The middle piece is the range from first up to second. 0/0 and 100/100 leave it empty
        // and put the whole text in the output, 0/100 puts the whole text elsewhere, 16/32 falls
        // on AES block edges, and 10/42 starts and ends inside blocks.
        for (const auto& [first, second] : {std::pair<std::size_t, std::size_t>{0, 0}, {1, 1}, {10, 42}, {16, 32},
                                            {3, 97}, {0, 100}, {100, 100}}) {
            SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(second));
            // The middle piece lies elsewhere; the first and last lie where they are sealed.
            Bytes out(message.size() + 16, 0);
            // Just the outer pieces are copied in. With 10/42, bytes 10 to 41 of the output stay
            // zero, so a seal that read the middle from there and not from its own piece would
            // give other bytes.
            std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(first), out.begin());
            std::copy(message.begin() + static_cast<std::ptrdiff_t>(second), message.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(second));
            const ByteView pieces[] = {ByteView(out).first(first), ByteView(message).subspan(first, second - first),
                                       ByteView(out).subspan(second, message.size() - second)};
            cipher.sealInto(nonce, pieces, aad, out);
            EXPECT_EQ(out, whole);
        }
        Bytes out(message.size() + 16);
        std::copy(message.begin(), message.end(), out.begin());
        // A piece in another piece's stretch of the output would be overwritten before it is read.
        const ByteView shifted[] = {ByteView(out).first(10), ByteView(out).subspan(5, 90)};
        // The pieces add up to 10 + 90 = 100 bytes and the output holds 116, so the sizes are
        // right and the overlap alone is refused.
        EXPECT_EQ(caseOf([&] { cipher.sealInto(nonce, shifted, aad, std::span(out).first(116)); }),
                  CryptoError::Case::invalidParameter);
        // 50 bytes would seal to 66, but the output has 116: the output must match the pieces'
        // total plus the tag exactly, not merely be large enough.
        const ByteView tooFew[] = {ByteView(message).first(50)};
        EXPECT_EQ(caseOf([&] { cipher.sealInto(nonce, tooFew, aad, out); }), CryptoError::Case::incorrectParameterSize);
    }
}

// ---- AES blocks, CBC, CTR

TEST(AESBlockTest, FIPS197) {
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    const struct {
        std::size_t keySize;
        std::string cipher;
    } vectors[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                   {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                   {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto& v : vectors) {
        Bytes key;
        // The standard's example keys count up from zero, so one loop makes the 16, 24 and 32 byte
        // keys.
        for (std::size_t i = 0; i < v.keySize; ++i) key.push_back(static_cast<std::uint8_t>(i));
        AESBlock aes(key);
        EXPECT_EQ(toHex(aes.encrypt(plain)), v.cipher);
        EXPECT_EQ(aes.decrypt(hex(v.cipher)), plain);
        // Two blocks at once are two independent blocks (ECB).
        Bytes two = plain;
        two.insert(two.end(), plain.begin(), plain.end());
        EXPECT_EQ(toHex(aes.encrypt(two)), v.cipher + v.cipher);
    }
}

TEST(AESBlockTest, RefusesBadShapes) {
    using C = CryptoError::Case;
    EXPECT_EQ(caseOf([] { AESBlock(Bytes(20)); }), C::incorrectKeySize);
    AESBlock aes(Bytes(16));
    // No input is an error here, not an empty result.
    EXPECT_EQ(caseOf([&] { aes.encrypt(Bytes{}); }), C::incorrectParameterSize);
    EXPECT_EQ(caseOf([&] { aes.decrypt(Bytes(17)); }), C::incorrectParameterSize);
}

// NIST SP 800-38A F.2.1/F.2.2 (CBC-AES128) and F.5.1/F.5.5 (CTR-AES128, CTR-AES256).
const Bytes sp80038aPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

TEST(BlockCipherCBCTest, SP80038AAES128) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("000102030405060708090a0b0c0d0e0f");
    const std::string expected =
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
    EXPECT_EQ(toHex(BlockCipherCBC::encrypt(CBCAlgorithm::aes, key, iv, sp80038aPlain)), expected);
    // Decryption's result is not compared directly as encryption's is; its bytes are first taken
    // out with copyBytes.
    EXPECT_EQ(BlockCipherCBC::decrypt(CBCAlgorithm::aes, key, iv, hex(expected)).copyBytes(), sp80038aPlain);
}

TEST(BlockCipherCBCTest, TripleDESSP80067Example) {
    // SP 800-67 rev. 2 appendix B: three keys, "The qufck brown fox jump" in ECB. A single block
    // under a zero IV is that block's ECB result; chaining is checked block by block.
    const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const Bytes plain = ascii("The qufck brown fox jump");
    const Bytes ecb = hex("A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
    for (std::size_t block = 0; block < 3; ++block)
        EXPECT_EQ(BlockCipherCBC::encrypt(CBCAlgorithm::tripleDES, key, Bytes(8), ByteView(plain).subspan(block * 8, 8)),
                  Bytes(ecb.begin() + static_cast<std::ptrdiff_t>(block * 8), ecb.begin() + static_cast<std::ptrdiff_t>(block * 8 + 8)));
    const Bytes iv = hex("0001020304050607");
    const Bytes chained = BlockCipherCBC::encrypt(CBCAlgorithm::tripleDES, key, iv, plain);
    // CBC mixes the previous ciphertext block into the next plaintext block, and the IV stands in
    // for it at the first. Encrypting one block with the previous ciphertext as its IV must
    // therefore give the same block as the chained run.
    Bytes previous = iv;
    for (std::size_t block = 0; block < 3; ++block) {
        const Bytes one = BlockCipherCBC::encrypt(CBCAlgorithm::tripleDES, key, previous, ByteView(plain).subspan(block * 8, 8));
        EXPECT_EQ(one, Bytes(chained.begin() + static_cast<std::ptrdiff_t>(block * 8), chained.begin() + static_cast<std::ptrdiff_t>(block * 8 + 8)));
        previous = one;
    }
    EXPECT_EQ(BlockCipherCBC::decrypt(CBCAlgorithm::tripleDES, key, iv, chained).copyBytes(), plain);
}

TEST(BlockCipherCBCTest, RefusesBadShapesWithoutPadding) {
    using C = CryptoError::Case;
    // Keys of the right size, so that in the calls below one argument at a time is wrong and the
    // error case tells which check refused it.
    const Bytes aesKey(16), desKey(24);
    EXPECT_EQ(caseOf([&] { BlockCipherCBC::encrypt(CBCAlgorithm::aes, aesKey, Bytes(16), Bytes(15)); }), C::incorrectParameterSize);
    EXPECT_EQ(caseOf([&] { BlockCipherCBC::decrypt(CBCAlgorithm::aes, aesKey, Bytes(16), Bytes{}); }), C::incorrectParameterSize);
    EXPECT_EQ(caseOf([&] { BlockCipherCBC::decrypt(CBCAlgorithm::aes, aesKey, Bytes(8), Bytes(16)); }), C::incorrectParameterSize);
    EXPECT_EQ(caseOf([&] { BlockCipherCBC::decrypt(CBCAlgorithm::aes, Bytes(15), Bytes(16), Bytes(16)); }), C::incorrectKeySize);
    // 16 bytes would be a two-key triple DES key; it is refused, not extended to the 24 bytes of
    // three keys.
    EXPECT_EQ(caseOf([&] { BlockCipherCBC::decrypt(CBCAlgorithm::tripleDES, Bytes(16), Bytes(8), Bytes(8)); }), C::incorrectKeySize);
    // One and a half DES blocks: with no padding in use, a partial block cannot be a valid
    // ciphertext.
    EXPECT_EQ(caseOf([&] { BlockCipherCBC::decrypt(CBCAlgorithm::tripleDES, desKey, Bytes(8), Bytes(12)); }), C::incorrectParameterSize);
    // Whole blocks come back whole: no padding is added or stripped.
    EXPECT_EQ(BlockCipherCBC::encrypt(CBCAlgorithm::aes, aesKey, Bytes(16), Bytes(32)).size(), 32u);
    EXPECT_EQ(BlockCipherCBC::decrypt(CBCAlgorithm::tripleDES, desKey, Bytes(8), Bytes(8)).size(), 8u);
}

TEST(AESCTRStreamTest, SP80038A) {
    const Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const struct {
        std::string key, cipher;
    } vectors[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (const auto& v : vectors) {
        AESCTRStream stream(hex(v.key), counter);
        Bytes data = sp80038aPlain;
        // Uneven pieces: the stream continues across calls.
        stream.apply(std::span(data).first(5));
        // The cuts fall at 5 and 35, inside the first and the third 16 byte block, so the unused
        // rest of a keystream block must be kept for the next call.
        stream.apply(std::span(data).subspan(5, 30));
        stream.apply(std::span(data).subspan(35));
        EXPECT_EQ(toHex(data), v.cipher);
    }
}

TEST(AESCTRStreamTest, CounterWrapsAsOne128BitNumber) {
    const Bytes key(16, 0x42);
    AESBlock aes(key);
    // The counter of all ones followed by the one it wraps to, all zeros. CTR's keystream is the
    // AES encryption of its successive counters, so encrypting these two blocks gives the expected
    // 32 bytes.
    Bytes counters(16, 0xff);
    counters.insert(counters.end(), 16, 0x00);
    Bytes expected = aes.encrypt(counters);
    AESCTRStream stream(key, Bytes(16, 0xff));
    EXPECT_EQ(stream.keystream(32), expected);
    // A carry through the low 64 bits reaches the high half.
    Bytes carryCounter = hex("000000000000000affffffffffffffff");
    Bytes blocks = carryCounter;
    // Adding one to the full low half clears it and carries, so the high half goes from 0a to 0b.
    // A counter of just 64 bits would leave 0a there.
    Bytes next = hex("000000000000000b0000000000000000");
    blocks.insert(blocks.end(), next.begin(), next.end());
    AESCTRStream carry(key, carryCounter);
    EXPECT_EQ(carry.keystream(32), aes.encrypt(blocks));
}

TEST(AESCTRStreamTest, OneLongRequestEqualsManyShortOnes) {
    const Bytes key(32, 1), counter(16, 2);
    AESCTRStream whole(key, counter), pieces(key, counter);
    Bytes joined = pieces.keystream(1);
    // Begins one byte into a block, so the 15 bytes left from the first request come out before
    // new blocks are made.
    const Bytes rest = pieces.keystream(4999);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole.keystream(5000), joined);
    // Copied after 5000 bytes, which is 312 blocks and 8 bytes, so the copy must take over the
    // half-used block as well as the counter. It is read first, and that must not move the
    // original along.
    AESCTRStream copy = whole;
    EXPECT_EQ(copy.keystream(16), whole.keystream(16));
}

// RFC 8439 2.4.2, in uneven pieces; a restart goes back to any block of any nonce.
TEST(ChaCha20StreamTest, RFC8439AndRestart) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    const Bytes nonce = hex("000000000000004a00000000");
    const Bytes plain = ascii("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                              "sunscreen would be it.");
    const std::string cipher =
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
        "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d";
    ChaCha20Stream stream(key, 1, nonce);
    Bytes out(plain.size());
    // The form with separate input and output; the 7 byte cut leaves most of the first 64 byte
    // block's keystream for the next call.
    stream.apply(ByteView(plain).first(7), std::span(out).first(7));
    stream.apply(ByteView(plain).subspan(7), std::span(out).subspan(7));
    EXPECT_EQ(toHex(out), cipher);
    // Block 0 then the same text: the text's keystream starts at block 1 again.
    stream.restart(0, nonce);
    // Exactly one ChaCha20 block, so applying the stream to it uses up block 0 and leaves the
    // stream at the start of block 1.
    Bytes block0(64, 0);
    stream.apply(block0);
    // Applying the keystream is an XOR, so the same bytes over the ciphertext give the plaintext
    // back, here in place.
    stream.apply(out);
    EXPECT_EQ(out, plain);
    using C = CryptoError::Case;
    EXPECT_EQ(caseOf([&] { ChaCha20Stream(Bytes(16), 0, nonce); }), C::incorrectKeySize);
    EXPECT_EQ(caseOf([&] { stream.restart(0, Bytes(8)); }), C::incorrectParameterSize);
    // An output shorter than the input is refused, not filled as far as it goes.
    EXPECT_EQ(caseOf([&] { stream.apply(plain, std::span(out).first(3)); }), C::incorrectParameterSize);
}

TEST(AESCTRStreamTest, RefusesBadShapes) {
    EXPECT_EQ(caseOf([] { AESCTRStream(Bytes(20), Bytes(16)); }), CryptoError::Case::incorrectKeySize);
    // The counter is a whole 16 byte block; a 12 byte nonce, as the AEADs take it, is not
    // extended.
    EXPECT_EQ(caseOf([] { AESCTRStream(Bytes(16), Bytes(12)); }), CryptoError::Case::incorrectParameterSize);
}

} // namespace
} // namespace muvelo::platform::crypto
