#include "shared/protocols/crypto/BLAKE2b.h"

#include "VectorFiles.h"
#include "tests/support/Bytes.h"
#include "tests/support/Commands.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace muvelo {
namespace {

using cryptotest::countingBytes;
using testsupport::toHex;

// RFC 7693 Appendix A: BLAKE2b-512 of "abc" is a single final compression of the padded block from
// the parameter-mixed IV, so the compression function is checked against the published digest.
TEST(BLAKE2bTest, CompressionGivesTheRFCDigestOfABC) {
    BLAKE2bState h = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                      0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    h[0] ^= 0x01010040;
    uint8_t block[128] = {'a', 'b', 'c'};
    blake2bCompress(h, block, 3, true);
    std::vector<uint8_t> digest;
    for (uint64_t word : h)
        for (int i = 0; i < 8; ++i) digest.push_back(static_cast<uint8_t>(word >> (8 * i)));
    EXPECT_EQ(toHex(digest),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Unkeyed 32-byte digests of the counting bytes 0, 1, ... 250, 0, ...: lengths on either side of the
// 128-byte block, where the last block must be the final one even when it is full.
TEST(BLAKE2bTest, DigestsAcrossBlockBoundaries) {
    const struct {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {3, "3d8c3d594928271f44aad7a04b177154806867bcf918e1549c0bc16f9da2b09b"},
        {127, "f2fe67ff342e21b8f45e8f2e0bcd1d9243245d50ee6c78042e9c491388791c72"},
        {128, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1"},
        {129, "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9"},
        {255, "d9ef0fc521b4266d16df662bec231bc2ec3989e7adeaf63169c295dc239dbbea"},
        {256, "582f782226018ec33076bd8d1c42413530ac7e1126260ffc0f306ba3befc3f24"},
        {1000, "b372d0608f720c8c3dd41e9c8eecb10143b41abe520b616607e754bf79c08331"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(toHex(blake2b256(countingBytes(c.length))), c.digest);
    }
    EXPECT_EQ(toHex(blake2b256(testsupport::ascii("abc"))),
              "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// The system's own b2sum, asked at run time for random inputs of lengths around the block boundaries.
TEST(BLAKE2bTest, DigestsAgreeWithTheSystemsB2sum) {
    if (!testsupport::haveTool("b2sum")) GTEST_SKIP() << "b2sum (coreutils) is not installed";
    testsupport::TempDir dir;
    std::mt19937 random(20240601);
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{40}, std::size_t{127},
                               std::size_t{128}, std::size_t{129}, std::size_t{256}, std::size_t{1500}, std::size_t{65536}}) {
        SCOPED_TRACE(length);
        std::string input(length, '\0');
        for (char& c : input) c = static_cast<char>(random());
        dir.write("input", input);
        const auto b2sum = testsupport::runCommand({"b2sum", "-l", "256", dir.file("input")});
        ASSERT_EQ(b2sum.exitCode, 0);
        const std::vector<uint8_t> bytes(input.begin(), input.end());
        EXPECT_EQ(toHex(blake2b256(bytes)), b2sum.output.substr(0, 64));
    }
}

} // namespace
} // namespace muvelo
