// Gathering a flow's first TLS record across reads and reading its server name.

#include "extension/connector/TLSRecordAccumulator.h"
#include "tests/support/Bytes.h"
#include "tests/support/ClientHellos.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using AccumulationKind = TLSRecordAccumulation::Kind;
using AccumulatorBytes = std::vector<std::uint8_t>;

// The captured ClientHello that the cases below are cut from. It is bound by reference, so the
// slices, limits and expected buffers all speak of the same bytes.
const AccumulatorBytes& accumulatorHello = testsupport::openSSLHelloTLS12MailExampleOrg();

// Copies the half-open range from `from` up to but not including `to`, so slices that share a cut
// point join without a gap or a repeated byte.
AccumulatorBytes accumulatorSlice(std::size_t from, std::size_t to) {
    return AccumulatorBytes(accumulatorHello.begin() + std::ptrdiff_t(from), accumulatorHello.begin() + std::ptrdiff_t(to));
}

TEST(TLSRecordAccumulator, JudgesTheBufferSoFar) {
    // A five-byte record header and a body of 0xd0 (208) bytes make 213. The rows and the cuts in
    // the next test count on the capture being exactly one whole record.
    ASSERT_EQ(accumulatorHello.size(), 0xd0u + 5);
    const TLSRecordAccumulation named{AccumulationKind::serverName, std::string("mail.example.org")};
    AccumulatorBytes secondRecordStart = accumulatorHello;
    // Only four bytes follow the first record, one short of a full header, so a reader that went
    // on to the second record would have to ask for more instead of giving the name.
    secondRecordStart.insert(secondRecordStart.end(), {0x17, 0x03, 0x03, 0x40});
    // A whole record of another handshake message: framed, but no ClientHello in it.
    const AccumulatorBytes serverHelloRecord = testsupport::hex("160303000402000000");
    // The limit is signed so that a row can pass a negative one.
    struct Row {
        const char* name;
        AccumulatorBytes bytes;
        std::int64_t limit;
        TLSRecordAccumulation expected;
    };
    // The limit is inclusive: 213 bytes pass at 213 and are over at 212, although the record is
    // complete by then. An empty buffer needs more under 8192 but is already over a limit of -1.
    const Row rows[] = {
        {"an HTTP request is not TLS", testsupport::hex("474554202f20485454502f312e310d0a"), 8192, {AccumulationKind::notTLS, {}}},
        {"one non-TLS byte is enough", {0x47}, 8192, {AccumulationKind::notTLS, {}}},
        {"nothing yet", {}, 8192, {AccumulationKind::needsMore, {}}},
        {"nothing yet, negative limit", {}, -1, {AccumulationKind::overLimit, {}}},
        {"four header bytes", accumulatorSlice(0, 4), 8192, {AccumulationKind::needsMore, {}}},
        {"the header alone", accumulatorSlice(0, 5), 8192, {AccumulationKind::needsMore, {}}},
        {"one byte short of the record", accumulatorSlice(0, accumulatorHello.size() - 1), 8192, {AccumulationKind::needsMore, {}}},
        {"the whole record", accumulatorHello, 8192, named},
        {"the start of a second record is not looked at", secondRecordStart, 8192, named},
        {"a record holding no ClientHello", serverHelloRecord, 8192, {AccumulationKind::noServerName, {}}},
        {"over the limit even when complete", accumulatorHello, std::int64_t(accumulatorHello.size()) - 1,
         {AccumulationKind::overLimit, {}}},
        {"exactly at the limit", accumulatorHello, std::int64_t(accumulatorHello.size()), named},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from an empty buffer, so its verdict rests on that row's bytes alone.
        AccumulatorBytes buffer;
        EXPECT_EQ(accumulateTLSRecord(buffer, r.bytes, r.limit), r.expected);
        // The bytes are kept whatever the verdict, even for notTLS and overLimit, so the caller
        // still holds all it has read.
        EXPECT_EQ(buffer, r.bytes);
    }
}

TEST(TLSRecordAccumulator, GathersAcrossReads) {
    AccumulatorBytes buffer;
    std::vector<AccumulationKind> kinds;
    // Splits at the header's edges and inside the body.
    const std::size_t cuts[] = {0, 1, 4, 5, 6, 100, accumulatorHello.size()};
    TLSRecordAccumulation last;
    for (std::size_t i = 1; i < std::size(cuts); ++i) {
        // Each read hands over only the new bytes, and the buffer carries the earlier ones. After
        // the six reads it holds 1, 4, 5, 6, 100 and then 213 bytes, and only the last makes the
        // record whole.
        last = accumulateTLSRecord(buffer, accumulatorSlice(cuts[i - 1], cuts[i]), 8192);
        kinds.push_back(last.kind);
    }
    EXPECT_EQ(kinds, (std::vector<AccumulationKind>{AccumulationKind::needsMore, AccumulationKind::needsMore, AccumulationKind::needsMore, AccumulationKind::needsMore,
                                        AccumulationKind::needsMore, AccumulationKind::serverName}));
    EXPECT_EQ(last.serverName, "mail.example.org");
    EXPECT_EQ(buffer, accumulatorHello);

    // 8193 bytes starting with the content type are over the probe's limit.
    AccumulatorBytes big;
    AccumulatorBytes bytes(8193, 0);
    // 22 is the handshake content type, so the first byte does not already rule out TLS. The
    // length is one byte past the limit of 8192.
    bytes[0] = 22;
    EXPECT_EQ(accumulateTLSRecord(big, bytes, 8192).kind, AccumulationKind::overLimit);
}

} // namespace
} // namespace muvelo
