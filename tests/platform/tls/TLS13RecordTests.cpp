// The record layer: how payloads are cut into records, the size limits checked on the header, and
// the records refused by type, padding and key state.

#include "platform/tls/TLS13Error.h"
#include "platform/tls/TLS13Records.h"
#include "tests/support/TLS13ErrorCapture.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;
using tlstest::errorOf;

// The secret is fixed, so every call gives equal keys at sequence 0. One set can seal while
// another opens, each keeping its own count.
TLS13TrafficKeys testKeys() { return TLS13TrafficKeys(TLS13CipherSuite::aes128GCM, TLSBytes(32, 0x42)); }

// A protected record as a server would send it: `inner` is the content, its type and any padding.
TLSBytes sealedRecord(TLS13TrafficKeys& keys, const TLSBytes& inner) {
    // The header's length counts the 16-byte tag as well: 6 bytes of inner content give 22, stored
    // as 0x00 0x16.
    TLSBytes record = {23, 3, 3, static_cast<uint8_t>((inner.size() + 16) >> 8),
                       static_cast<uint8_t>(inner.size() + 16)};
    // A copy, because the header is the additional data while the sealed bytes are being appended
    // to the record itself.
    const TLSBytes header = record;
    keys.sealAppending(inner, header, record);
    return record;
}

TEST(TLS13RecordWriterTest, CutsPayloadsIntoRecordsOfAtMost16384Bytes) {
    TLS13RecordWriter plain;
    // An empty payload still makes one record, a header with length 0. The last argument sets the
    // version in the header; without it the writer puts 0x0303, as the next headers show.
    EXPECT_EQ(toHex(plain.write(TLS13ContentType::handshake, {}, 0x0301)), "1603010000");
    const TLSBytes big(16385, 0xab);
    const TLSBytes twoPlain = plain.write(TLS13ContentType::handshake, big);
    // 16385 bytes split into 16384 and 1, each behind a 5-byte header. The second header therefore
    // starts at 5 + 16384 = 16389.
    ASSERT_EQ(twoPlain.size(), 16385u + 10);
    EXPECT_EQ(toHex(TLSByteView(twoPlain).first(5)), "1603034000");
    EXPECT_EQ(toHex(TLSByteView(twoPlain).subspan(16389, 5)), "1603030001");

    TLS13RecordWriter writer;
    writer.setKeys(testKeys());
    // Starts away from zero to show that each record takes one number, 7 and then 8, which leaves
    // 9.
    writer.keys()->setSequence(7);
    const TLSBytes records = writer.write(TLS13ContentType::applicationData, big);
    // Protection adds a type byte and a 16-byte tag to each piece: 16384 + 17 = 16401 (0x4011) and
    // 1 + 17 = 18 (0x12).
    ASSERT_EQ(records.size(), 5 + 16401 + 5 + 18u);
    EXPECT_EQ(toHex(TLSByteView(records).first(5)), "1703034011");
    EXPECT_EQ(toHex(TLSByteView(records).subspan(5 + 16401, 5)), "1703030012");
    EXPECT_EQ(writer.keys()->sequence(), 9u);

    // The reader opens them with consecutive sequence numbers back into the payload.
    TLS13RecordReader reader;
    reader.setKeys(testKeys());
    // Has to match the writer's starting number, or the first record would fail to decrypt.
    reader.keys()->setSequence(7);
    reader.receive(records);
    TLSBytes joined;
    while (auto record = reader.next()) {
        EXPECT_EQ(record->contentType, TLS13ContentType::applicationData);
        joined.insert(joined.end(), record->payload.begin(), record->payload.end());
    }
    EXPECT_EQ(joined, big);
}

// Each row supplies only the five header bytes, so an error shows that the length is judged before
// any body arrives. The plaintext limit is 16384 (0x4000); protected records may have 256 bytes
// more, up to 16640 (0x4100).
TEST(TLS13RecordReaderTest, RefusesOversizedHeadersBeforeTheirBodies) {
    struct Case {
        bool withKeys;
        const char* header;
        std::optional<uint64_t> overflow;  // none: the header is accepted and the reader waits
    } cases[] = {
        {false, "1603034000", std::nullopt}, {false, "1603034001", 16385},
        {true, "1703034100", std::nullopt},  {true, "1703034101", 16641},
        {true, "1403034001", 16385},  // with keys only application data may exceed 16384
    };
    for (const Case& c : cases) {
        TLS13RecordReader reader;
        if (c.withKeys) reader.setKeys(testKeys());
        reader.receive(hex(c.header));
        if (c.overflow) {
            EXPECT_EQ(errorOf([&] { reader.next(); }), TLS13Error::recordOverflow(*c.overflow)) << c.header;
        } else {
            EXPECT_FALSE(reader.next()) << c.header;
            // While the reader waits, the header stays buffered.
            EXPECT_EQ(reader.bufferedByteCount(), 5u);
        }
    }
}

TEST(TLS13RecordReaderTest, WaitsForWholeRecordsAndHandsBackTheRest) {
    TLS13RecordReader reader;
    // The header announces two bytes and one has come. The next delivery brings the second along
    // with the first two bytes of another header, which must stay in the buffer.
    reader.receive(hex("16 03 03 00 02 aa"));
    EXPECT_FALSE(reader.next());
    reader.receive(hex("bb 15 03"));
    const auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->contentType, TLS13ContentType::handshake);
    EXPECT_EQ(toHex(record->payload), "aabb");
    EXPECT_FALSE(record->isProtected);
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(toHex(reader.takeBuffered()), "1503");
    EXPECT_EQ(reader.bufferedByteCount(), 0u);
}

TEST(TLS13RecordReaderTest, ProtectedContentLosesItsPaddingAndTakesItsRealType) {
    TLS13TrafficKeys server = testKeys();
    TLS13RecordReader reader;
    reader.setKeys(testKeys());
    // After decryption the zeros are dropped from the end, and the last non-zero byte, 0x16, is
    // the real type (handshake). What stands before it is the payload, 01 02.
    reader.receive(sealedRecord(server, hex("01 02 16 00 00 00")));
    const auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->contentType, TLS13ContentType::handshake);
    EXPECT_EQ(toHex(record->payload), "0102");
    EXPECT_TRUE(record->isProtected);

    // With nothing but zeros there is no type byte to find. The record did decrypt, so it uses up
    // its sequence number even though it is refused; otherwise the next one would fail with a bad
    // MAC instead of an overflow.
    reader.receive(sealedRecord(server, hex("00 00 00")));
    EXPECT_EQ(errorOf([&] { reader.next(); }), TLS13Error::unexpectedMessage("a protected record of padding only"));

    // Content over 16384 bytes after the padding is gone overflows even though the body fitted.
    TLSBytes inner(16385, 1);
    // The body is 16385 + 1 + 16 = 16402 bytes, under the header limit of 16640, so only the check
    // after decryption can catch it.
    inner.push_back(23);
    reader.receive(sealedRecord(server, inner));
    EXPECT_EQ(errorOf([&] { reader.next(); }), TLS13Error::recordOverflow(16385));

    TLSBytes tampered = sealedRecord(server, hex("aa 17"));
    // Changes one bit of the tag, so authentication fails and the reader's count must stay where
    // it was.
    tampered.back() ^= 1;
    reader.receive(tampered);
    const uint64_t before = reader.keys()->sequence();
    EXPECT_EQ(errorOf([&] { reader.next(); }), TLS13Error::badRecordMAC());
    EXPECT_EQ(reader.keys()->sequence(), before);
}

// Without keys the known types pass unprotected, even application data. Once keys are set,
// ChangeCipherSpec (type 20) is the one type here still accepted in the clear; an alert or
// handshake record is refused.
TEST(TLS13RecordReaderTest, RefusesUnknownTypesAndPlaintextAfterTheKeys) {
    struct Case {
        bool withKeys;
        const char* record;
        // The text inside the expected error, or empty if the record is to be accepted.
        std::optional<std::string> unexpected;
    } cases[] = {
        {false, "1803030000", "record of type 24"},
        {false, "1303030000", "record of type 19"},
        {false, "150303000201 00", std::nullopt},
        {false, "170303000101", std::nullopt},
        {true, "140303000101", std::nullopt},
        {true, "150303000202 28", "unprotected record of type 21 after the keys"},
        {true, "160303000101", "unprotected record of type 22 after the keys"},
    };
    for (const Case& c : cases) {
        TLS13RecordReader reader;
        if (c.withKeys) reader.setKeys(testKeys());
        reader.receive(hex(c.record));
        if (c.unexpected) {
            EXPECT_EQ(errorOf([&] { reader.next(); }), TLS13Error::unexpectedMessage(*c.unexpected)) << c.record;
        } else {
            const auto record = reader.next();
            ASSERT_TRUE(record) << c.record;
            EXPECT_FALSE(record->isProtected);
        }
    }
}

TEST(TLSReaderTest, StaysWithinItsBlock) {
    // The three-byte length says 5 but only 4 bytes follow. The error carries the name given to
    // the reader.
    const TLSBytes bytes = hex("00 00 05 01 02 03 04");
    TLSReader reader(bytes, "Certificate");
    EXPECT_EQ(errorOf([&] { reader.readVector(3); }), TLS13Error::malformed("Certificate"));

    const TLSBytes nested = hex("00 03 01 02 03 ff");
    TLSReader outer(nested, "EncryptedExtensions");
    // Reads the length 3 and returns a reader limited to those bytes, with the same name for its
    // errors. The outer reader moves past the block, so its next byte is 0xff.
    TLSReader inner = outer.readVector(2);
    EXPECT_EQ(inner.read(3), hex("010203"));
    EXPECT_TRUE(inner.atEnd());
    // The inner reader must stop at its own end although the outer data has a byte left.
    EXPECT_EQ(errorOf([&] { inner.readByte(); }), TLS13Error::malformed("EncryptedExtensions"));
    EXPECT_EQ(outer.readByte(), 0xff);
    // Here even the length byte is missing.
    EXPECT_EQ(errorOf([&] { outer.readVector(1); }), TLS13Error::malformed("EncryptedExtensions"));
}

} // namespace
} // namespace muvelo
