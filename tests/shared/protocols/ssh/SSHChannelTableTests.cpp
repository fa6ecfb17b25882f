/*
 * Drives the channel table on its own, with no socket, cipher or clock behind it. Calls that open,
 * write, finish or abandon a channel and messages fed to handle() change its state, and the
 * returned list of outputs is compared exactly, so the order of data, write reports, EOF and CLOSE
 * is part of each expectation. Incoming messages are built with the local channel number, outgoing
 * ones with the server's. Time enters as an argument, which lets the lingering test jump by
 * minutes without waiting.
 */
#include "shared/protocols/ssh/SSHChannelTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace muvelo {
namespace {

using Table = SSHChannelTable;
using Output = Table::Output;
using Outputs = Table::Outputs;

// The server's number for the channel, far from the local numbers 0, 1 and 2 that the tables here
// hand out, so an output addressed with the local number by mistake fails the comparison.
constexpr uint32_t kRemote = 700;

Output sendOut(SSHMessage::Value message) { return Output{Output::Send{SSHMessage{std::move(message)}}}; }
Output dataOut(Bytes bytes) {
    // Taken before the move below: the braces evaluate from left to right, so a size read after
    // make_shared would come from a moved-from vector.
    const std::size_t n = bytes.size();
    return Output{Output::SendData{kRemote, std::make_shared<const Bytes>(std::move(bytes)), 0, n}};
}
Output dataOut(size_t n, uint8_t fill = 'a') { return dataOut(Bytes(n, fill)); }
Output closeOut() { return sendOut(SSHMessage::ChannelClose{kRemote}); }
Output eofOut() { return sendOut(SSHMessage::ChannelEOF{kRemote}); }
Output written(uint32_t local, int64_t token) { return Output{Output::Written{local, token}}; }
Output writeFailed(uint32_t local, int64_t token) { return Output{Output::WriteFailed{local, token}}; }
Output ended(uint32_t local) { return Output{Output::Ended{local}}; }
Output serverFinished(uint32_t local) { return Output{Output::ServerFinished{local}}; }

SSHMessage confirmation(uint32_t local, uint32_t window, uint32_t maxPacket) {
    return SSHMessage{SSHChannelOpenConfirmation{local, kRemote, window, maxPacket, {}}};
}
SSHMessage refusal(uint32_t local) {
    return SSHMessage{SSHMessage::ChannelOpenFailure{local, {SSHChannelOpenFailureReason::resourceShortage}, "full"}};
}
SSHMessage adjust(uint32_t local, uint32_t bytes) { return SSHMessage{SSHMessage::ChannelWindowAdjust{local, bytes}}; }
SSHMessage data(uint32_t local, size_t n) { return SSHMessage{SSHMessage::ChannelData{local, Bytes(n, 'z')}}; }
SSHMessage eof(uint32_t local) { return SSHMessage{SSHMessage::ChannelEOF{local}}; }
SSHMessage serverClose(uint32_t local) { return SSHMessage{SSHMessage::ChannelClose{local}}; }

// Turns the outcome of one message into text: the violation's own words, another SSHError under a
// prefix, or "no error" when the table took the message. A missing throw therefore shows up as a
// plain text mismatch. Exceptions of other types pass through to gtest.
std::string violationText(Table& table, const SSHMessage& message) {
    try {
        table.handle(message);
    } catch (const SSHError& e) {
        if (const auto* v = std::get_if<SSHError::ProtocolViolation>(&e.value())) return v->text;
        return "other error: " + e.plainText();
    }
    return "no error";
}

// A table with channel 0 confirmed by the server with this window and packet limit.
struct Confirmed {
    Table table;
    uint32_t local = 0;
    Confirmed(uint32_t window, uint32_t maxPacket) {
        local = table.open();
        // With nothing written or finished beforehand, the confirmation yields the Opened output
        // alone. The check is an EXPECT because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        const auto out = table.handle(confirmation(local, window, maxPacket));
        EXPECT_EQ(out, (Outputs{Output{Output::Opened{local}}}));
    }
    // Looks the channel up again at each call. Use it while the channel is still in the table,
    // since at() throws once it has ended.
    const Table::Channel& channel() const { return table.channels().at(local); }
};

TEST(SSHChannelTable, OpenNumbersChannelsAndConfirmationClampsThePacketLimit) {
    Table table;
    EXPECT_EQ(table.open(), 0u);
    EXPECT_EQ(table.open(), 1u);
    // Before the confirmation there is no server number and a remote window of 0, so nothing can
    // be sent yet. The receive window is already the full 2 MiB, which is 2 x 1,048,576.
    const auto& fresh = table.channels().at(1);
    EXPECT_FALSE(fresh.remote);
    EXPECT_EQ(fresh.receiveWindow, 2'097'152u);
    EXPECT_EQ(fresh.remoteWindow, 0u);
    EXPECT_EQ(fresh.remoteMaxPacket, 1u);

    // A packet limit of 0 is raised to 1. Cutting writes into pieces of 0 bytes would make no
    // progress, however large the window.
    table.handle(confirmation(0, 10, 0));
    EXPECT_EQ(table.channels().at(0).remoteMaxPacket, 1u);
    // 10 + 4,294,967,295 does not fit in 32 bits. The window stops at the maximum, where plain
    // unsigned addition would wrap round to 9.
    table.handle(adjust(0, 4'294'967'295u));
    EXPECT_EQ(table.channels().at(0).remoteWindow, 4'294'967'295u);
}

TEST(SSHChannelTable, WritesAreCutByTheWindowAndThePeersPacketLimit) {
    {
        Confirmed c(100, 32'768);
        // The window lets 100 of the 200 bytes out. Token 7 is not reported yet, because a write
        // counts as written when its last byte has left. The adjust then frees the other 100 and
        // leaves 1000 - 100 = 900.
        EXPECT_EQ(c.table.write(Bytes(200, 'a'), 7, c.local), (Outputs{dataOut(100)}));
        EXPECT_EQ(c.table.handle(adjust(c.local, 1000)), (Outputs{dataOut(100), written(c.local, 7)}));
        EXPECT_EQ(c.channel().remoteWindow, 900u);
    }
    {
        Confirmed c(100'000, 32'768);
        // Here the packet limit does the cutting, as the window of 100,000 covers it all: 70,000 =
        // 2 x 32,768 + 4,464, with one report after the last piece.
        EXPECT_EQ(c.table.write(Bytes(70'000, 'a'), 1, c.local),
                  (Outputs{dataOut(32'768), dataOut(32'768), dataOut(4'464), written(c.local, 1)}));
    }
    {
        // The tail of a cut write keeps its bytes in order, and a later write waits behind it.
        Confirmed c(3, 32'768);
        Bytes first = {'1', '2', '3', '4', '5'};
        EXPECT_EQ(c.table.write(first, 1, c.local),
                  (Outputs{dataOut(Bytes{'1', '2', '3'})}));
        EXPECT_EQ(c.table.write(Bytes{'6'}, 2, c.local), Outputs{});
        // Two writes waiting together are not merged into one packet. Each keeps its own data and
        // is followed by its own token, so the caller learns of them one by one in the order they
        // were made.
        EXPECT_EQ(c.table.handle(adjust(c.local, 10)),
                  (Outputs{dataOut(Bytes{'4', '5'}), written(c.local, 1), dataOut(Bytes{'6'}), written(c.local, 2)}));
    }
    {
        Confirmed c(0, 32'768);
        // An empty write needs no window, so it is reported at once even at window 0, and no empty
        // data packet is sent.
        EXPECT_EQ(c.table.write({}, 3, c.local), (Outputs{written(c.local, 3)}));
    }
}

TEST(SSHChannelTable, WritesBeforeTheConfirmationGoOutWithIt) {
    Table table;
    const auto local = table.open();
    EXPECT_EQ(table.write(Bytes(10, 'a'), 1, local), Outputs{});
    EXPECT_EQ(table.finish(local, {}), Outputs{});
    // Opened comes first, so the caller knows the channel before any report about it. The EOF
    // comes last, behind the data written before finish().
    EXPECT_EQ(table.handle(confirmation(local, 1000, 1000)),
              (Outputs{Output{Output::Opened{local}}, dataOut(10), written(local, 1), eofOut()}));
    // After finish() a write fails through an output carrying its token, not through an exception.
    // A channel number the table does not know is treated the same way.
    EXPECT_EQ(table.write(Bytes(1, 'a'), 2, local), (Outputs{writeFailed(local, 2)}));
    EXPECT_EQ(table.write(Bytes(1, 'a'), 3, 99), (Outputs{writeFailed(99, 3)}));
}

TEST(SSHChannelTable, EOFWaitsForPendingDataAndCloseFollowsBothEOFs) {
    Confirmed c(0, 32'768);
    // An EOF takes no window, so it leaves at window 0 as long as no data waits ahead of it.
    // Finishing again sends nothing.
    EXPECT_EQ(c.table.finish(c.local, {}), (Outputs{eofOut()}));
    EXPECT_EQ(c.table.finish(c.local, {}), Outputs{});

    Confirmed d(0, 32'768);
    d.table.write(Bytes(5, 'a'), 1, d.local);
    EXPECT_EQ(d.table.finish(d.local, {}), Outputs{});
    EXPECT_EQ(d.table.handle(eof(d.local)), (Outputs{serverFinished(d.local)}));
    EXPECT_EQ(d.table.handle(eof(d.local)), Outputs{});  // a second EOF is no error
    // Five bytes of window release the whole chain: the data, its report and the EOF held behind
    // it. The server's EOF is already in, so the CLOSE follows at once. The channel stays in the
    // table until the server's CLOSE arrives.
    EXPECT_EQ(d.table.handle(adjust(d.local, 5)), (Outputs{dataOut(5), written(d.local, 1), eofOut(), closeOut()}));
    EXPECT_EQ(d.table.handle(serverClose(d.local)), (Outputs{ended(d.local)}));
    EXPECT_TRUE(d.table.channels().empty());
}

TEST(SSHChannelTable, ServerCloseFailsPendingWritesOldestFirst) {
    Confirmed c(0, 32'768);
    c.table.write(Bytes(5, 'a'), 1, c.local);
    c.table.write(Bytes(5, 'a'), 2, c.local);
    // The server closed without an EOF, so its end is reported first, then the failed writes, and
    // the CLOSE is answered before the channel is dropped. Any further message for that number is
    // a violation.
    EXPECT_EQ(c.table.handle(serverClose(c.local)),
              (Outputs{serverFinished(c.local), writeFailed(c.local, 1), writeFailed(c.local, 2), closeOut(),
                       ended(c.local)}));
    EXPECT_EQ(violationText(c.table, serverClose(c.local)), "a message for channel 0, which is not open");
}

TEST(SSHChannelTable, AbandoningAndRefusal) {
    {
        Table table;
        const auto local = table.open();
        table.abandon(local);
        // The server's number is unknown until its confirmation, so the CLOSE has to wait for it.
        // The caller gave the channel up and gets no Opened.
        EXPECT_EQ(table.handle(confirmation(local, 10, 10)), (Outputs{closeOut()}));
    }
    {
        Table table;
        const auto local = table.open();
        table.write(Bytes(3, 'a'), 1, local);
        table.abandon(local);
        EXPECT_EQ(table.handle(refusal(local)), (Outputs{ended(local)}));
    }
    {
        Table table;
        const auto local = table.open();
        table.write(Bytes(3, 'a'), 1, local);
        const auto out = table.handle(refusal(local));
        // The queued write gets no failure of its own when the server refuses: token 1 is absent
        // here, and OpenFailed followed by ended has to settle it for the caller.
        const Outputs expected{
            Output{Output::OpenFailed{local, SSHError(SSHError::ChannelOpenFailed{
                                                 {SSHChannelOpenFailureReason::resourceShortage}, "full"})}},
            ended(local)};
        EXPECT_EQ(out, expected);
    }
    {
        // Data still arriving for an abandoned open channel is counted but never handed on.
        Confirmed c(0, 32'768);
        c.table.write(Bytes(3, 'a'), 1, c.local);
        EXPECT_EQ(c.table.abandon(c.local), (Outputs{writeFailed(c.local, 1), closeOut()}));
        EXPECT_EQ(c.table.abandon(c.local), Outputs{});
        EXPECT_EQ(c.table.handle(data(c.local, 10)), Outputs{});
        EXPECT_EQ(c.channel().receiveWindow, 2'097'152u - 10);
        EXPECT_EQ(c.table.consumed(1'048'576, c.local), Outputs{});
        // The CLOSE went out when the channel was abandoned, so the server's is not answered
        // again, and the caller is not told that the server finished.
        EXPECT_EQ(c.table.handle(serverClose(c.local)), (Outputs{ended(c.local)}));
    }
}

TEST(SSHChannelTable, ReceiveWindowIsBatchedAndBounded) {
    // One adjust once half the 2 MiB window (1 MiB) was taken, all that was taken in one.
    Confirmed c(0, 32'768);
    size_t received = 0;
    // 64 packets of 32,768 bytes fill the 2,097,152 exactly. Nothing is reported as consumed in
    // between, so the window runs down to 0 without an adjust.
    while (received < 2'097'152) {
        auto out = c.table.handle(data(c.local, 32'768));
        ASSERT_EQ(out.size(), 1u);
        received += 32'768;
    }
    EXPECT_EQ(c.channel().receiveWindow, 0u);
    EXPECT_EQ(c.table.consumed(1'048'575, c.local), Outputs{});
    EXPECT_EQ(c.table.consumed(1, c.local), (Outputs{sendOut(SSHMessage::ChannelWindowAdjust{kRemote, 1'048'576})}));
    EXPECT_EQ(c.channel().receiveWindow, 1'048'576u);
    // The count starts afresh after an adjust: 65,536 stays below the half, and 983,040 more makes
    // exactly 1,048,576.
    EXPECT_EQ(c.table.consumed(65'536, c.local), Outputs{});
    EXPECT_EQ(c.table.consumed(983'040, c.local), (Outputs{sendOut(SSHMessage::ChannelWindowAdjust{kRemote, 1'048'576})}));
    EXPECT_EQ(c.channel().receiveWindow, 2'097'152u);
    // A local side reporting more than it was given cannot inflate the window past what was announced.
    EXPECT_EQ(c.table.consumed(5'000'000, c.local), Outputs{});
    // One byte is outstanding, so a report of 1,048,576 counts for no more than that byte and
    // stays far below the half. The surplus of the earlier report is not carried over either.
    c.table.handle(data(c.local, 1));
    EXPECT_EQ(c.table.consumed(1'048'576, c.local), Outputs{});
    EXPECT_EQ(c.channel().receiveWindow, 2'097'152u - 1);

    // Extended data is counted and dropped at once.
    Confirmed e(0, 32'768);
    // 31 x 32,768 = 1,015,808 stays under 1,048,576, and the 32nd packet reaches it. No consumed()
    // call is needed, as these bytes are not handed to anyone.
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(e.table.handle(SSHMessage{SSHMessage::ChannelExtendedData{e.local, 1, Bytes(32'768, 'e')}}), Outputs{});
    EXPECT_EQ(e.table.handle(SSHMessage{SSHMessage::ChannelExtendedData{e.local, 1, Bytes(32'768, 'e')}}),
              (Outputs{sendOut(SSHMessage::ChannelWindowAdjust{kRemote, 1'048'576})}));
}

TEST(SSHChannelTable, ProtocolViolationsFromTheServer) {
    struct Case {
        const char* name;
        SSHMessage message;
        const char* text;
    };
    const Case cases[] = {
        {"data past the packet limit", data(0, 32'769), "32769 bytes on channel 0, past its window or packet size"},
        {"data for an unknown channel", data(5, 1), "a message for channel 5, which is not open"},
        {"confirmation twice", confirmation(0, 1, 1), "a message for channel 0, which is not open"},
        {"refusal after confirmation", refusal(0), "a message for channel 0, which is not open"},
        {"EOF on an unconfirmed channel", eof(1), "a message for channel 1, which is not open"},
        {"adjust on an unconfirmed channel", adjust(1, 1), "a message for channel 1, which is not open"},
        {"request on an unknown channel", SSHMessage{SSHMessage::ChannelRequest{9, "x", true, {}}},
         "a message for channel 9, which is not open"},
        {"extended data on an unconfirmed channel", SSHMessage{SSHMessage::ChannelExtendedData{1, 1, Bytes(1)}},
         "a message for channel 1, which is not open"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh table with channel 0 confirmed and channel 1 still waiting for
        // its answer, the two states the cases refer to. The first two settings bound what the
        // server may send, 32,768 bytes to a packet.
        Table table({2'097'152, 32'768, 60});
        table.open();
        table.open();
        table.handle(confirmation(0, 10, 10));
        EXPECT_EQ(violationText(table, c.message), c.text) << c.name;
    }

    // Data exactly filling the window is accepted; one byte more is refused, and after EOF any data is.
    Table small({100, 1000, 60});
    small.open();
    small.handle(confirmation(0, 10, 10));
    EXPECT_EQ(small.handle(data(0, 100)).size(), 1u);
    EXPECT_EQ(small.channels().at(0).receiveWindow, 0u);
    EXPECT_EQ(violationText(small, data(0, 1)), "1 bytes on channel 0, past its window or packet size");
    small.handle(eof(0));
    // Zero bytes would pass both the window and the packet limit, so this refusal can come from
    // the EOF alone.
    EXPECT_EQ(violationText(small, data(0, 0)), "data on channel 0 after its EOF");
}

TEST(SSHChannelTable, RequestsAreRefusedAndOthersIgnored) {
    Confirmed c(0, 32'768);
    // The server's wish for a reply decides the answer: true brings a failure addressed to its own
    // channel number, false brings silence.
    EXPECT_EQ(c.table.handle(SSHMessage{SSHMessage::ChannelRequest{c.local, "exit-status", true, {}}}),
              (Outputs{sendOut(SSHMessage::ChannelFailure{kRemote})}));
    EXPECT_EQ(c.table.handle(SSHMessage{SSHMessage::ChannelRequest{c.local, "exit-status", false, {}}}), Outputs{});
    EXPECT_EQ(c.table.handle(SSHMessage{SSHMessage::ChannelSuccess{c.local}}), Outputs{});
    // Unlike data or an adjust, a reply for an unknown channel is passed over without an error.
    EXPECT_EQ(c.table.handle(SSHMessage{SSHMessage::ChannelFailure{42}}), Outputs{});
}

TEST(SSHChannelTable, LingeringChannelIsClosedFromItsFinishAndCloseAllFailsWrites) {
    const Table::Instant start{};
    Confirmed c(100, 32'768);
    c.table.finish(c.local, start);
    // The limit is inclusive: nothing happens at 59 seconds, and the CLOSE goes out at 60. A later
    // sweep does not send it twice.
    EXPECT_EQ(c.table.sweep(start.addingTimeInterval(59)), Outputs{});
    EXPECT_EQ(c.table.sweep(start.addingTimeInterval(60)), (Outputs{closeOut()}));
    EXPECT_EQ(c.table.sweep(start.addingTimeInterval(120)), Outputs{});

    // The time counts from the finish even when the EOF left later.
    Confirmed late(0, 32'768);
    late.table.write(Bytes(1, 'a'), 1, late.local);
    late.table.finish(late.local, start);
    EXPECT_EQ(late.table.sweep(start.addingTimeInterval(100)), Outputs{});  // EOF not sent yet
    late.table.handle(adjust(late.local, 1));
    // This sweep's time is earlier than the last one's. It closes because 60 seconds have passed
    // since the finish; the adjust that released the EOF carries no time to count from.
    EXPECT_EQ(late.table.sweep(start.addingTimeInterval(60)), (Outputs{closeOut()}));

    // A comparison with NaN is false, so a linger time of NaN never comes due, even after
    // 1,000,000 seconds.
    Table never({2'097'152, 32'768, std::numeric_limits<double>::quiet_NaN()});
    const auto local = never.open();
    never.handle(confirmation(local, 0, 1));
    never.finish(local, start);
    EXPECT_EQ(never.sweep(start.addingTimeInterval(1'000'000)), Outputs{});
    never.write(Bytes(1, 'a'), 1, never.open());
    never.write(Bytes(1, 'a'), 2, never.open());
    // Channel 0 has no write waiting and adds nothing. The others fail in channel order, and no
    // CLOSE messages are produced, though the table ends up empty.
    EXPECT_EQ(never.closeAll(), (Outputs{writeFailed(1, 1), writeFailed(2, 2)}));
    EXPECT_TRUE(never.channels().empty());
}

} // namespace
} // namespace muvelo
