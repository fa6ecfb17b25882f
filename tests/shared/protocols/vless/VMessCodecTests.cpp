// The VMess request header and body and the reading of the server's response, against byte vectors
// worked out from the protocol's description by an independent model: the key derivation, the command
// key and auth ID, the instruction per security, command and address, the sealed header, body chunks per
// cipher, responses split at every byte, and hostile replies refused with their errors.

#include "shared/protocols/crypto/Keccak.h"
#include "shared/protocols/vless/VMessChunks.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VMessRequestStream.h"
#include "shared/protocols/vless/VMessResponseStream.h"
#include "tests/support/Bytes.h"
#include "tests/support/VMessTestVectors.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

const V2RayUserID codecUser = testsupport::vmess::user();
using testsupport::vmess::CountingEnvironment;
using testsupport::vmess::countedSession;
using testsupport::vmess::firstChunk;
using testsupport::vmess::responseHead;
using testsupport::vmess::sealedHeader;
constexpr double codecTime = testsupport::vmess::time;

std::span<const uint8_t> text(const char* label) { return {reinterpret_cast<const uint8_t*>(label), std::strlen(label)}; }

VMessError vmessErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const VMessError& e) {
        return e;
    }
    ADD_FAILURE() << "no VMess error";
    return VMessError::sealingFailed();
}

std::string joined(const std::vector<Bytes>& pieces) {
    std::string out;
    for (const Bytes& piece : pieces) out.append(piece.begin(), piece.end());
    return out;
}

TEST(VMessKDF, NestsOneHMACLevelPerPathElement) {
    const std::string longLabel(70, 'L');
    struct Row {
        const char* name;
        Bytes key;
        std::vector<std::span<const uint8_t>> labels;
        std::string expected;
    };
    const Row rows[] = {
        {"three labels", ascii("muvelo kdf key"), {text("first"), text("second"), text("third")},
         "057dd92a106d07111e2a5b40b2a97026648eae8074f598cbb7931c25c592536e"},
        {"the auth ID label alone", hex("000102030405060708090a0b0c0d0e0f"), {text("AES Auth ID Encryption")},
         "9fa4289c41650861a45b34aeab3879fe"},
        {"a label over one block is hashed first", ascii("k"), {text(longLabel.c_str())},
         "5d22cb148c30fd0ae031d2ac695cee27fd60a72af0ff9923ee53e8916bae8942"},
    };
    for (const Row& row : rows) {
        const std::string full = toHex(vmessKDF(row.key, row.labels));
        const std::string first16 = toHex(vmessKDF16(row.key, row.labels));
        EXPECT_EQ(full.substr(0, 32), first16) << row.name;
        EXPECT_EQ(row.expected.size() == 32 ? first16 : full, row.expected) << row.name;
    }
}

TEST(VMessHeader, CommandKeyAndAuthID) {
    const std::array<uint8_t, 16> commandKey = vmessCommandKey(codecUser);
    EXPECT_EQ(toHex(commandKey), "b50d916ac0cec067981af8e5f38a758f");
    EXPECT_EQ(toHex(*vmessAuthID(commandKey, 1700000000, hex("01020304"))), "4774fe5cc901ea4f81f2159909767a36");
    EXPECT_EQ(toHex(*vmessAuthID(commandKey, 0, hex("fffefdfc"))), "e6084cfb98d7192e7800c8a03b149932");
    EXPECT_FALSE(vmessAuthID(commandKey, 0, hex("010203")));
    EXPECT_FALSE(vmessAuthID(commandKey, 0, hex("0102030405")));
}

TEST(VMessRequestStream, InstructionPerSecurityCommandAndAddress) {
    struct Row {
        uint8_t start;
        VMessSecurity security;
        VMessStream::Command command;
        std::string host;
        uint16_t port;
        std::string expected;
    };
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    const std::string iv = "101112131415161718191a1b1c1d1e1f";
    const std::string aesTCP = "01" + iv + key + "200d13000101bb020b6578616d706c652e636f6d2234aeb779";
    const Row rows[] = {
        // One byte of padding (0x22) before the FNV-1a hash.
        {0, VMessSecurity::aes128GCM, VMessStream::Command::tcp, "example.com", 443, aesTCP},
        {0, VMessSecurity::auto_, VMessStream::Command::tcp, "example.com", 443, aesTCP},
        {0, VMessSecurity::chacha20Poly1305, VMessStream::Command::udp, "192.0.2.1", 53,
         "01" + iv + key + "200d140002003501c000020122d7472dec"},
        {0, VMessSecurity::none, VMessStream::Command::tcp, "2001:db8::1", 8080,
         "01" + iv + key + "20051500011f900320010db800000000000000000000000122d0913218"},
        // A padding byte whose low nibble is 0: the hash follows the address.
        {15, VMessSecurity::zero, VMessStream::Command::tcp, "example.com", 80,
         "011f202122232425262728292a2b2c2d2e0f101112131415161718191a1b1c1d1e2f000500010050020b6578616d706c652e636f6d"
         "2436ee5f"},
        // No port and no address over the mux.
        {0, VMessSecurity::aes128GCM, VMessStream::Command::mux, "v1.mux.cool", 0,
         "01" + iv + key + "200d13000322981c2b39"},
    };
    for (const Row& row : rows) {
        CountingEnvironment counting(row.start);
        VMessRequestStream request(codecUser, row.security, row.command, row.host, row.port, counting.environment);
        EXPECT_EQ(toHex(request.command()), row.expected) << row.host << " " << rawValue(row.security);
        EXPECT_EQ(request.session().security, row.security);
        EXPECT_FALSE(request.isOpen());
    }
}

TEST(VMessRequestStream, NamesUpTo255BytesAndEnoughRandomBytes) {
    CountingEnvironment counting(0);
    EXPECT_NO_THROW(VMessRequestStream(codecUser, VMessSecurity::none, VMessStream::Command::tcp, std::string(255, 'a'),
                                       1, counting.environment));
    EXPECT_EQ(vmessErrorOf([&] {
                  VMessRequestStream(codecUser, VMessSecurity::none, VMessStream::Command::tcp, std::string(256, 'a'), 1,
                                     counting.environment);
              }),
              VMessError::addressTooLong());
    ProxyCodecEnvironment stingy = counting.environment;
    stingy.randomBytes = [](int64_t count) { return Bytes(static_cast<std::size_t>(count > 0 ? count - 1 : 0)); };
    EXPECT_EQ(vmessErrorOf([&] {
                  VMessRequestStream(codecUser, VMessSecurity::none, VMessStream::Command::tcp, "a", 1, stingy);
              }),
              VMessError::sealingFailed());
}

TEST(VMessRequestStream, SealsTheHeaderOnceWithTheTimeInWholeSeconds) {
    struct Row {
        double seconds;
        bool sameAsVector;
    };
    // The fraction is dropped; a clock before 1970 seals as time 0, which differs from the vector.
    const Row rows[] = {{codecTime, true}, {codecTime + 0.9, true}, {codecTime + 1, false}};
    for (const Row& row : rows) {
        CountingEnvironment counting(0, row.seconds);
        VMessRequestStream request(codecUser, VMessSecurity::aes128GCM, VMessStream::Command::tcp, "example.com", 443,
                                   counting.environment);
        const Bytes header = request.sealHeader();
        EXPECT_EQ(header.size(), 58u + 57u + 1u);
        EXPECT_EQ(toHex(header) == sealedHeader, row.sameAsVector) << row.seconds;
        EXPECT_TRUE(request.isOpen());
        EXPECT_TRUE(request.command().empty());
        if (row.sameAsVector) {
            EXPECT_EQ(toHex(request.sealBody(ascii(testsupport::vmess::firstWrite))), firstChunk);
        }
        EXPECT_EQ(vmessErrorOf([&] { request.sealHeader(); }), VMessError::sealingFailed());
    }
    auto headerAt = [](double seconds) {
        CountingEnvironment counting(0, seconds);
        VMessRequestStream request(codecUser, VMessSecurity::aes128GCM, VMessStream::Command::tcp, "example.com", 443,
                                   counting.environment);
        return request.sealHeader();
    };
    EXPECT_EQ(headerAt(-86400.5), headerAt(0));
    EXPECT_NE(headerAt(1), headerAt(0));
}

TEST(VMessRequestStream, AnAuthIDWithoutItsFourRandomBytesFailsTheSealing) {
    CountingEnvironment counting(0);
    ProxyCodecEnvironment starving = counting.environment;
    // The three draws of the instruction (secrets, padding length, one padding byte), then nothing.
    starving.randomBytes = [calls = std::make_shared<int>(0), inner = counting.environment.randomBytes](int64_t count) {
        return ++*calls <= 3 ? inner(count) : Bytes{};
    };
    VMessRequestStream request(codecUser, VMessSecurity::aes128GCM, VMessStream::Command::tcp, "example.com", 443,
                               starving);
    EXPECT_EQ(vmessErrorOf([&] { request.sealHeader(); }), VMessError::sealingFailed());
    EXPECT_FALSE(request.isOpen());
}

TEST(VMessChunks, SealedChunksPerCipher) {
    struct Row {
        VMessSecurity security;
        std::string hello;
        std::string world;
    };
    const Row rows[] = {
        {VMessSecurity::aes128GCM, "8e65a316c4d586054e854b4a74fc9040de5bd5eb74d177a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0",
         "b6b440387f8943863177611c700a6d10a08b2d5bffd7b1b9b1b2b3b4"},
        {VMessSecurity::chacha20Poly1305,
         "8e65d7f66656047edbebabfc02352cca6f96fcc82771bca0a1a2a3a4a5a6a7a8a9aaabacadaeafb0",
         "b6b4dbb86cef3e96bde66f8bd09b13822da3d6ba7fc1a245b1b2b3b4"},
        // In clear and unpadded.
        {VMessSecurity::none, "fc9468656c6c6f", "8e45776f726c6421"},
    };
    const Bytes secret = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes iv = hex("101112131415161718191a1b1c1d1e1f");
    for (const Row& row : rows) {
        CountingEnvironment counting(0xA0);
        VMessChunkSealer sealer(vmessCipher(row.security), std::span<const uint8_t, 16>(secret.data(), 16),
                                std::span<const uint8_t, 16>(iv.data(), 16), counting.environment);
        Bytes hello, world;
        sealer.sealChunk(ascii("hello"), hello);
        sealer.sealChunk(ascii("world!"), world);
        EXPECT_EQ(toHex(hello), row.hello) << rawValue(row.security);
        EXPECT_EQ(toHex(world), row.world) << rawValue(row.security);
        EXPECT_EQ(sealer.counter(), 2);
    }
    EXPECT_EQ(toHex(vmessBodyKey(std::span<const uint8_t, 16>(secret.data(), 16), VMessCipher::chaChaPoly)).size(), 64u);
    EXPECT_EQ(toHex(vmessChunkNonce(0x0102, std::span<const uint8_t, 16>(iv.data(), 16))), "010212131415161718191a1b");
}

TEST(VMessChunks, WritesAreCutIntoPiecesOfOneChunkEach) {
    const VMessSession session = countedSession(VMessSecurity::aes128GCM);
    struct Row {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const Row rows[] = {{0, {}}, {1, {1}}, {8112, {8112}}, {8113, {8112, 1}}, {3 * 8112 + 5, {8112, 8112, 8112, 5}}};
    for (const Row& row : rows) {
        CountingEnvironment counting(0);
        VMessChunkSealer sealer(vmessCipher(session.security), session.requestKey, session.requestIV, counting.environment);
        VMessChunkOpener opener(vmessCipher(session.security), session.requestKey, session.requestIV);
        Bytes data(row.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
        Bytes sealed;
        sealer.seal(data, sealed);
        const VMessChunkOpener::Opened opened = opener.open(sealed);
        std::vector<std::size_t> sizes;
        Bytes back;
        for (const Bytes& piece : opened.pieces) {
            sizes.push_back(piece.size());
            back.insert(back.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(sizes, row.pieces) << row.size;
        EXPECT_EQ(back, data);
        EXPECT_EQ(opened.consumed, sealed.size());
        EXPECT_FALSE(opened.ended);

        // A write sealed at once gives the bytes of its chunks sealed one by one, and draws as much.
        CountingEnvironment oneByOne(0);
        VMessChunkSealer single(vmessCipher(session.security), session.requestKey, session.requestIV, oneByOne.environment);
        Bytes chunks;
        for (std::size_t at = 0; at < data.size(); at += VMessChunkCodec::maximumPiece)
            single.sealChunk(std::span<const uint8_t>(data).subspan(at, std::min(VMessChunkCodec::maximumPiece, data.size() - at)),
                             chunks);
        EXPECT_EQ(chunks, sealed) << row.size;
        EXPECT_EQ(*oneByOne.next, *counting.next) << row.size;

        // Written over a longer buffer that holds other bytes: the same chunks, the buffer cut after them.
        CountingEnvironment over(0);
        VMessChunkSealer overSealer(vmessCipher(session.security), session.requestKey, session.requestIV, over.environment);
        EXPECT_LE(sealed.size(), overSealer.sealedBound(data.size())) << row.size;
        Bytes reused(overSealer.sealedBound(data.size()) + 7, 0xEE);
        overSealer.sealOver(data, reused, 0);
        EXPECT_EQ(reused, sealed) << row.size;

        // Opened onto one buffer, cut anywhere: the same bytes, the chunk left unfinished kept for later.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, sealed.size() / 2, sealed.size()}) {
            VMessChunkOpener streaming(vmessCipher(session.security), session.requestKey, session.requestIV);
            Bytes joinedBack;
            const auto first = streaming.open(std::span<const uint8_t>(sealed).first(cut), &joinedBack);
            EXPECT_TRUE(first.pieces.empty());
            Bytes rest(sealed.begin() + static_cast<std::ptrdiff_t>(first.consumed), sealed.end());
            const auto second = streaming.open(rest, &joinedBack);
            EXPECT_EQ(first.consumed + second.consumed, sealed.size()) << row.size << " cut at " << cut;
            EXPECT_EQ(joinedBack, data) << row.size << " cut at " << cut;
        }
    }
    // Zero sends the bytes as they are.
    CountingEnvironment counting(0);
    VMessRequestStream zero(codecUser, VMessSecurity::zero, VMessStream::Command::tcp, "a", 1, counting.environment);
    EXPECT_EQ(zero.sealBody(ascii("as is")), ascii("as is"));
}

TEST(VMessChunks, TheCounterWrapsAfter65536Chunks) {
    const VMessSession session = countedSession(VMessSecurity::aes128GCM);
    CountingEnvironment counting(0);
    VMessChunkSealer sealer(VMessCipher::aesGCM, session.requestKey, session.requestIV, counting.environment);
    VMessChunkOpener opener(VMessCipher::aesGCM, session.requestKey, session.requestIV);
    Bytes chunk;
    for (int i = 0; i < 65536; ++i) {
        chunk.clear();
        sealer.sealChunk(ascii("w"), chunk);
        ASSERT_EQ(opener.open(chunk).pieces.size(), 1u) << i;
    }
    EXPECT_EQ(sealer.counter(), 0);
    chunk.clear();
    sealer.sealChunk(ascii("w"), chunk);
    // The size mask, the payload sealed under counter 0 again, then padding that goes on with the bytes drawn.
    EXPECT_EQ(toHex(chunk), "e3d6bca13dfcd8779abbcd07882479c3995ac5aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2"
                            "c3c4c5c6");
    EXPECT_EQ(joined(opener.open(chunk).pieces), "w");
}

TEST(VMessChunks, PaddingIsDrawnInBlocksThatLastAcrossWrites) {
    const VMessSession session = countedSession(VMessSecurity::aes128GCM);
    CountingEnvironment counting(0);
    std::vector<int64_t> draws;
    ProxyCodecEnvironment watched = counting.environment;
    watched.randomBytes = [&draws, inner = counting.environment.randomBytes](int64_t count) {
        draws.push_back(count);
        return inner(count);
    };
    VMessChunkSealer sealer(VMessCipher::aesGCM, session.requestKey, session.requestIV, watched);
    // The chunk sizes read back with the mask stream (padding size, then size mask, per chunk).
    KeccakSponge masks = KeccakSponge::shake128();
    masks.absorb(session.requestIV);
    Bytes padding;
    const Bytes data(64 * 1024 + 3, 0x5A);
    for (int write = 0; write < 12; ++write) {
        Bytes sealed;
        sealer.seal(data, sealed);
        for (std::size_t at = 0; at < sealed.size();) {
            std::array<uint8_t, 4> drawn{};
            masks.squeeze(drawn);
            const std::size_t size = static_cast<uint16_t>(sealed[at] << 8 | sealed[at + 1]) ^ (drawn[2] << 8 | drawn[3]);
            const std::size_t padded = drawn[1] & 0x3F;
            ASSERT_LE(at + 2 + size, sealed.size());
            padding.insert(padding.end(), sealed.begin() + static_cast<std::ptrdiff_t>(at + 2 + size - padded),
                           sealed.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
            at += 2 + size;
        }
    }
    // The bytes drawn, in the order drawn, none left out; a block each time the one before ran out.
    for (std::size_t i = 0; i < padding.size(); ++i) ASSERT_EQ(padding[i], static_cast<uint8_t>(i)) << i;
    const std::size_t block = VMessChunkSealer::paddingBlock;
    EXPECT_EQ(draws, std::vector<int64_t>((padding.size() + block - 1) / block, static_cast<int64_t>(block)));

    // An environment that falls short fails the write and leaves what was there.
    ProxyCodecEnvironment stingy = counting.environment;
    stingy.randomBytes = [](int64_t count) { return Bytes(static_cast<std::size_t>(count > 0 ? count - 1 : 0)); };
    VMessChunkSealer starved(VMessCipher::aesGCM, session.requestKey, session.requestIV, stingy);
    Bytes out = ascii("kept");
    EXPECT_EQ(vmessErrorOf([&] { starved.seal(data, out); }), VMessError::sealingFailed());
    EXPECT_EQ(out, ascii("kept"));
}

TEST(VMessResponseStream, OpensTheHeadAndBodyOfEachSecuritySplitAtEveryByte) {
    struct Row {
        VMessSecurity security;
        std::string body;
    };
    const Row rows[] = {
        {VMessSecurity::aes128GCM, testsupport::vmess::aesResponseBody},
        {VMessSecurity::chacha20Poly1305, testsupport::vmess::chachaResponseBody},
        {VMessSecurity::none, testsupport::vmess::noneResponseBody},
    };
    for (const Row& row : rows) {
        const Bytes wire = hex(responseHead + row.body);
        for (std::size_t split = 0; split <= wire.size(); ++split) {
            VMessResponseStream response(countedSession(row.security));
            std::vector<Bytes> pieces = response.read(std::span<const uint8_t>(wire).first(split));
            for (Bytes& piece : response.read(std::span<const uint8_t>(wire).subspan(split))) pieces.push_back(piece);
            EXPECT_EQ(joined(pieces), "pong!") << rawValue(row.security) << " split at " << split;
            EXPECT_EQ(response.stage(), VMessResponseStream::Stage::ended);
            // Read as a stream, onto one buffer.
            VMessResponseStream stream(countedSession(row.security));
            Bytes streamed;
            stream.readInto(std::span<const uint8_t>(wire).first(split), streamed);
            stream.readInto(std::span<const uint8_t>(wire).subspan(split), streamed);
            EXPECT_EQ(std::string(streamed.begin(), streamed.end()), "pong!") << rawValue(row.security) << " split at " << split;
            // Opened where the bytes stand, each read in a buffer of its own.
            VMessResponseStream inPlace(countedSession(row.security));
            std::string opened;
            for (Bytes piece : {Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(split)),
                                Bytes(wire.begin() + static_cast<std::ptrdiff_t>(split), wire.end())}) {
                inPlace.readInPlace(piece);
                opened.append(piece.begin(), piece.end());
            }
            EXPECT_EQ(opened, "pong!") << rawValue(row.security) << " in place, split at " << split;
            EXPECT_EQ(inPlace.stage(), VMessResponseStream::Stage::ended);
            // What follows the end of the stream is dropped.
            EXPECT_TRUE(response.read(ascii("late")).empty());
        }
        // Byte by byte, each chunk is still one piece.
        VMessResponseStream response(countedSession(row.security));
        std::vector<std::string> pieces;
        for (uint8_t byte : wire) {
            for (const Bytes& piece : response.read(std::span<const uint8_t>(&byte, 1))) pieces.emplace_back(piece.begin(), piece.end());
        }
        EXPECT_EQ(pieces, (std::vector<std::string>{"pong", "!"})) << rawValue(row.security);
        // And in place, so that every chunk is cut across reads, some across three or more.
        VMessResponseStream inPlace(countedSession(row.security));
        std::string opened;
        for (uint8_t byte : wire) {
            Bytes piece{byte};
            const uint8_t* storage = piece.data();
            inPlace.readInPlace(piece);
            // A read that completes nothing still holds its own buffer, for its owner to give back to a pool.
            if (piece.empty()) EXPECT_EQ(piece.data(), storage) << rawValue(row.security) << " in place, byte by byte";
            opened.append(piece.begin(), piece.end());
        }
        EXPECT_EQ(opened, "pong!") << rawValue(row.security) << " in place, byte by byte";
        EXPECT_EQ(inPlace.stage(), VMessResponseStream::Stage::ended);
    }
}

TEST(VMessResponseStream, ZeroPassesTheBytesAfterTheHeadAsTheyCome) {
    VMessResponseStream response(countedSession(VMessSecurity::zero));
    const Bytes head = hex(responseHead);
    Bytes first = head;
    first.insert(first.end(), {'a', 'b'});
    EXPECT_EQ(response.read(first), std::vector<Bytes>{ascii("ab")});
    EXPECT_EQ(response.read(ascii("cde")), std::vector<Bytes>{ascii("cde")});
    EXPECT_EQ(response.stage(), VMessResponseStream::Stage::body);
}

TEST(VMessResponseStream, HostileRepliesAreRefusedWithTheirErrors) {
    auto flipped = [](std::string wire, std::size_t byte) {
        Bytes bytes = hex(wire);
        bytes.at(byte) ^= 0x01;
        return bytes;
    };
    // The chunk of "pong": size, 4 bytes sealed, the tag and 28 bytes of padding.
    const std::string pong = testsupport::vmess::aesResponseBody.substr(0, 2 * (2 + 4 + 16 + 28));
    struct Row {
        const char* name;
        Bytes wire;
        VMessSession session;
        VMessError error;
    };
    VMessSession otherCheck = countedSession(VMessSecurity::aes128GCM);
    otherCheck.responseCheck = 0x21;
    const Row rows[] = {
        {"head length tag", flipped(responseHead, 17), countedSession(VMessSecurity::aes128GCM),
         VMessError::decryptionFailed()},
        {"head", flipped(responseHead, 20), countedSession(VMessSecurity::aes128GCM), VMessError::decryptionFailed()},
        {"another user's keys", hex(responseHead), [] {
             VMessSession s = countedSession(VMessSecurity::aes128GCM);
             s.requestKey[0] ^= 1;
             return s;
         }(), VMessError::decryptionFailed()},
        {"another response check", hex(responseHead), otherCheck,
         VMessError::badReply("the response does not answer this request")},
        {"a head of three bytes", hex("936bfbf1419f54dd8964db9a148aad9d5dbbd010e4538aa619243e6d5747ea87539273f791"),
         countedSession(VMessSecurity::aes128GCM), VMessError::badReply("a response head of 3 bytes")},
        {"an empty head", hex("936839e535bf77e213a31933493d04bed9f583b6fd401566de901b918bb80f8fabd1"),
         countedSession(VMessSecurity::aes128GCM), VMessError::badReply("a response head of 0 bytes")},
        {"chunk tag", flipped(responseHead + pong, 38 + 2 + 4 + 3), countedSession(VMessSecurity::aes128GCM),
         VMessError::decryptionFailed()},
        {"chunk sealed with the other cipher", hex(responseHead + pong), countedSession(VMessSecurity::chacha20Poly1305),
         VMessError::decryptionFailed()},
        // 43 bytes cannot hold 28 of padding and a tag.
        {"a chunk smaller than its padding and tag",
         hex("936c422a7a3f0c4835561f50648898c4d6e3d010e4a65c871aac250792ebd1349d3f7436638ac22c"),
         countedSession(VMessSecurity::aes128GCM), VMessError::badReply("a chunk of 43 bytes with 28 of padding")},
    };
    for (const Row& row : rows) {
        VMessResponseStream response(row.session);
        EXPECT_EQ(vmessErrorOf([&] { response.read(row.wire); }), row.error) << row.name;
    }
    EXPECT_STREQ(VMessError::badReply("a chunk of 43 bytes with 28 of padding").what(),
                 "VMess: the server's reply did not answer this request: a chunk of 43 bytes with 28 of padding");
    EXPECT_STREQ(VMessError::decryptionFailed().what(),
                 "VMess: the server's data did not decrypt (another user ID or security, or not a VMess server)");
    EXPECT_STREQ(VMessError::addressTooLong().what(), "VMess: the destination's name is longer than 255 bytes");
    EXPECT_STREQ(VMessError::sealingFailed().what(), "VMess: the request could not be sealed");
}

TEST(VMessResponseStream, AHeadLongerThanFourBytesIsReadPast) {
    VMessResponseStream response(countedSession(VMessSecurity::none));
    Bytes wire = hex("93409401d6bc5de769e126ec7ffadf9abf6bd011e6a5dd89b7e40711fefe1222d9ef37a18daf56af4036ae5379799a2bd866"
                     "b9ddd29b572c4b21a6a6280fee5cfdff30a58adef8b10090");
    EXPECT_TRUE(response.read(wire).empty());
    EXPECT_EQ(response.headLength(), 40u);
    EXPECT_EQ(response.stage(), VMessResponseStream::Stage::body);
}

} // namespace
} // namespace muvelo
