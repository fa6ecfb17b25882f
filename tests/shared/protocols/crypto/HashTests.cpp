#include "shared/protocols/crypto/BLAKE3.h"
#include "shared/protocols/crypto/Keccak.h"

#include "VectorFiles.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using cryptotest::countingBytes;
using platform::crypto::ByteView;
using testsupport::hex;
using testsupport::toHex;

TEST(KeccakTest, KnownAnswersAcrossEveryRateBoundary) {
    const auto vectors = cryptotest::fixture("keccak_vectors.json");
    for (const auto& c : vectors.at("cases")) {
        const std::string function = c.at("function");
        const auto input = countingBytes(c.at("input_len"));
        const std::string expected = c.at("output");
        SCOPED_TRACE(function + " of " + std::to_string(input.size()) + " bytes");
        const std::size_t count = expected.size() / 2;
        Bytes out = function == "shake128"   ? shake128(input, count)
                    : function == "shake256" ? shake256(input, count)
                    : function == "sha3_256" ? sha3_256(input)
                                             : sha3_512(input);
        EXPECT_EQ(toHex(out), expected);
    }
}

// Short known answers from FIPS 202's own examples and the NIST byte-oriented SHAKE128 file.
TEST(KeccakTest, PublishedShortMessages) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(toHex(sha3_256(abc)), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(toHex(shake128({}, 16)), "7f9c2ba4e88f827d616045507605853e");
    EXPECT_EQ(toHex(shake128(hex("7216a825029da1"), 16)), "9de6ffacf3e59693a3de81b02f7db77a");
}

// A caller squeezing in pieces of any size, across permutations, sees one stream; pieces absorbed
// one by one read as their concatenation.
TEST(KeccakTest, StreamingMatchesOneShot) {
    const auto input = countingBytes(400);
    const Bytes whole = shake128(input, 1000);
    for (std::size_t piece : {1u, 7u, 167u, 168u, 169u, 500u}) {
        SCOPED_TRACE(piece);
        KeccakSponge sponge = KeccakSponge::shake128();
        sponge.absorb(ByteView(input).subspan(0, 123));
        sponge.absorb(ByteView(input).subspan(123));
        Bytes streamed;
        while (streamed.size() < whole.size()) {
            Bytes part(std::min(piece, whole.size() - streamed.size()));
            sponge.squeeze(part);
            streamed.insert(streamed.end(), part.begin(), part.end());
        }
        EXPECT_EQ(streamed, whole);
    }
    KeccakSponge sponge = KeccakSponge::shake256();
    Bytes one(1);
    sponge.squeeze(one);
    EXPECT_THROW(sponge.absorb(one), std::logic_error);
}

TEST(BLAKE3Test, PublishedVectorsForHashAndDeriveKey) {
    const auto vectors = cryptotest::fixture("blake3_vectors.json");
    const std::string context = vectors.at("context_string");
    const ByteView contextBytes(reinterpret_cast<const uint8_t*>(context.data()), context.size());
    for (const auto& c : vectors.at("cases")) {
        const auto input = countingBytes(c.at("input_len"));
        SCOPED_TRACE(input.size());
        const std::string hash = c.at("hash"), derived = c.at("derive_key");
        // The extended output starts with the default-length output.
        EXPECT_EQ(toHex(BLAKE3::hash(input, hash.size() / 2)), hash);
        EXPECT_EQ(toHex(BLAKE3::hash(input)), hash.substr(0, 64));
        EXPECT_EQ(toHex(BLAKE3::deriveKey(contextBytes, input, derived.size() / 2)), derived);
        EXPECT_EQ(toHex(BLAKE3::deriveKey(contextBytes, input)), derived.substr(0, 64));
    }
}

} // namespace
} // namespace muvelo
