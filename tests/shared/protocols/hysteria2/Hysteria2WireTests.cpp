#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/hysteria2/Hysteria2Wire.h"
#include "shared/protocols/http3/HTTP3Frame.h"
#include "shared/protocols/quic/QUICWire.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

// Random bytes from a script, then zeros; every request is recorded.
struct ScriptedRandom {
    std::deque<uint8_t> script;
    std::vector<int64_t> asked;
    ProxyCodecEnvironment environment() {
        ProxyCodecEnvironment e;
        e.randomBytes = [this](int64_t count) {
            asked.push_back(count);
            Bytes out;
            for (int64_t i = 0; i < count; ++i) {
                out.push_back(script.empty() ? 0 : script.front());
                if (!script.empty()) script.pop_front();
            }
            return out;
        };
        e.now = [] { return Date{}; };
        return e;
    }
};

TEST(Hysteria2Addresses, BracketIPv6AndSplitBack) {
    EXPECT_EQ(hysteria2Address("2001:db8::1", 443), "[2001:db8::1]:443");
    EXPECT_EQ(hysteria2Address("[2001:db8::1]", 443), "[2001:db8::1]:443");
    EXPECT_EQ(hysteria2Address("192.0.2.7", 8443), "192.0.2.7:8443");
    EXPECT_EQ(hysteria2SplitAddress("[2001:db8::1]:443"), (std::pair<std::string, uint16_t>{"2001:db8::1", 443}));
    EXPECT_EQ(hysteria2SplitAddress("example.com:53"), (std::pair<std::string, uint16_t>{"example.com", 53}));
    for (const char* bad : {"example.com:", "example.com:70000", ":443", "nocolon", "host:+1", "host:-1", "[]:1"})
        EXPECT_FALSE(hysteria2SplitAddress(bad)) << bad;
}

TEST(Hysteria2TCPRequest, CarriesTheAddressAndLetterPadding) {
    ScriptedRandom random;
    random.script = {0x00, 0x10};  // padding length 64 + 16 = 80, then padding bytes 0 -> 'a'
    const Bytes request = hysteria2TCPRequest("192.0.2.7", 80, random.environment());
    std::string padding;
    for (int i = 0; i < 80; ++i) padding += "61";
    EXPECT_EQ(toHex(request), "4401" "0c" + toHex(ascii("192.0.2.7:80")) + "4050" + padding);

    try {
        hysteria2TCPRequest(std::string(2049 - 2, 'h'), 1, random.environment());
        FAIL() << "an address of 2,049 bytes was written";
    } catch (const QUICWireError& error) {
        EXPECT_EQ(error, QUICWireError::malformed("an address of 2049 bytes"));
    }
}

TEST(Hysteria2TCPResponse, ReadsExactlyTheResponseAndSaysHowMuchIsMissing) {
    using Parsed = Hysteria2TCPResponse::Parsed;
    struct Case {
        const char* bytes;
        std::optional<Parsed> complete;
        int64_t atLeast;
    };
    const Case cases[] = {
        {"", {}, 2},
        {"00", {}, 2},
        {"0000", {}, 3},
        {"000000", Parsed{0, "", 3}, 0},
        {"01026e6f00", Parsed{1, "no", 5}, 0},
        {"0040", {}, 3},
        {"00 4002 6e6f", {}, 6},
        {"00 01 6e 40", {}, 5},
        {"00 01 6e 4003 6161", {}, 8},
        {"00 01 6e 4003 616161", Parsed{0, "n", 8}, 0},
        {"00 02 ff6e 00", Parsed{0, "\xef\xbf\xbdn", 5}, 0},
    };
    for (const Case& c : cases) {
        const auto front = Hysteria2TCPResponse::front(hex(c.bytes));
        EXPECT_EQ(front.complete, c.complete) << c.bytes;
        if (!c.complete) {
            EXPECT_EQ(front.atLeast, c.atLeast) << c.bytes;
        }
    }
    EXPECT_THROW(Hysteria2TCPResponse::front(hex("00 4801 00")), QUICWireError) << "a message of 2,049 bytes";
    EXPECT_THROW(Hysteria2TCPResponse::front(hex("00 00 5001")), QUICWireError) << "padding of 4,097 bytes";
}

TEST(Hysteria2Auth, BuildsTheRequestHeadAndReadsTheReply) {
    ScriptedRandom random;
    random.script = {0x01, 0x00};  // 256 + 256 = 512 characters of padding
    const auto fields = Hysteria2Auth::requestFields("s3cret", 100, true, random.environment());
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields[0], (HTTP3HeaderField{":method", "POST"}));
    EXPECT_EQ(fields[2], (HTTP3HeaderField{":authority", "hysteria"}));
    EXPECT_EQ(fields[3], (HTTP3HeaderField{":path", "/auth"}));
    EXPECT_EQ(fields[4], (HTTP3HeaderField{"hysteria-auth", "s3cret"}));
    EXPECT_EQ(fields[5], (HTTP3HeaderField{"hysteria-cc-rx", "12500000"}));
    EXPECT_EQ(fields[6].value.size(), 512u);
    for (std::optional<int64_t> rate : {std::optional<int64_t>{}, std::optional<int64_t>{0}, std::optional<int64_t>{-3}})
        EXPECT_EQ(Hysteria2Auth::requestFields("p", rate, false, random.environment())[5].value, "0");
    EXPECT_EQ(toHex(Hysteria2Auth::controlStreamPreface()), "000400");

    using R = Hysteria2Auth;
    struct Case {
        std::vector<HTTP3HeaderField> fields;
        R::Reply reply;
    };
    const Case cases[] = {
        {{{":status", "233"}, {"Hysteria-UDP", "TRUE"}, {"Hysteria-CC-RX", "Auto"}}, {233, true, R::Auto{}}},
        {{{":status", "233"}, {"hysteria-cc-rx", "0"}, {"hysteria-udp", "yes"}}, {233, false, R::Unlimited{}}},
        {{{":status", "+404"}, {"hysteria-cc-rx", "+7000"}, {"hysteria-udp", "t"}}, {404, true, R::BytesPerSecond{7000}}},
        {{{":status", "233"}, {"hysteria-cc-rx", "-5"}}, {233, false, R::Unstated{}}},
        {{{":status", "233"}, {"hysteria-cc-rx", "-0"}}, {233, false, R::Unlimited{}}},
        {{{":status", "233"}, {"hysteria-cc-rx", "fast"}, {"hysteria-udp", "1"}}, {233, true, R::Unstated{}}},
        {{{":status", "-1"}}, {-1, false, R::Unstated{}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Hysteria2Auth::reply(c.fields), c.reply) << c.fields[0].value;
    for (const char* status : {"", "ok", "2 33", "+-1", "233x"}) {
        try {
            Hysteria2Auth::reply({{":status", status}});
            ADD_FAILURE() << "status " << status << " was read";
        } catch (const QUICWireError& error) {
            EXPECT_EQ(error, QUICWireError::malformed("a reply without a status"));
        }
    }
    EXPECT_THROW(Hysteria2Auth::reply({}), QUICWireError);
}

TEST(Hysteria2Auth, FindsTheReplyHeadInTheStream) {
    EXPECT_FALSE(Hysteria2Auth::replyHead(hex("")));
    EXPECT_FALSE(Hysteria2Auth::replyHead(hex("0103 0000"))) << "a HEADERS frame cut short waits";
    EXPECT_EQ(Hysteria2Auth::replyHead(hex("2100 0103 0000d9")), (std::vector<HTTP3HeaderField>{{":status", "200"}}))
        << "a frame of another type before it is passed over";
    const std::pair<const char*, std::string> refused[] = {
        {"0103 000080", "the auth reply's headers: malformed(\"an indexed dynamic-table field\")"},
        {"0180010001", "the auth reply's frames: malformed(\"a length of 65537, over 65536\")"},
        {"0107 0000 27 faffff07", "the auth reply's headers: malformed(\"a prefix integer over 16777216\")"},
    };
    for (const auto& [bytes, text] : refused) {
        try {
            Hysteria2Auth::replyHead(hex(bytes));
            ADD_FAILURE() << bytes << " was read";
        } catch (const Hysteria2Error& error) {
            EXPECT_EQ(error, Hysteria2Error::malformedReply(text)) << error.what();
        }
    }
}

TEST(Hysteria2UDPMessage, EncodesDecodesAndRefusesWhatIsIncomplete) {
    Hysteria2UDPMessage message{0x01020304, 0x0506, 0, 1, "1.2.3.4:53", ascii("hi")};
    const Bytes encoded = message.encoded();
    EXPECT_EQ(toHex(encoded), "01020304" "0506" "00" "01" "0a" + toHex(ascii("1.2.3.4:53")) + toHex(ascii("hi")));
    EXPECT_EQ(message.headerSize(), 19);
    EXPECT_EQ(Hysteria2UDPMessage::decode(encoded), message);

    struct Bad {
        const char* bytes;
        QUICWireError error;
    };
    const Bad bad[] = {
        {"01020304050607", QUICWireError::truncated()},
        {"0102030405060708 00 aa", QUICWireError::malformed("a UDP message without an address")},
        {"0102030405060708 01 61", QUICWireError::malformed("a UDP message without a payload")},
        {"0102030405060708 02 61", QUICWireError::truncated()},
        {"0102030405060708 4801", QUICWireError::malformed("a length of 2049, over 2048")},
    };
    for (const Bad& b : bad) {
        try {
            Hysteria2UDPMessage::decode(hex(b.bytes));
            ADD_FAILURE() << b.bytes << " decoded";
        } catch (const QUICWireError& error) {
            EXPECT_EQ(error, b.error) << b.bytes;
        }
    }
}

TEST(Hysteria2UDPMessage, SplitsIntoFragmentsAndJoinsThemBack) {
    Hysteria2UDPMessage message;
    message.sessionID = 9;
    message.address = std::string(11, 'a');  // header 8 + 1 + 11 = 20 bytes
    message.payload.resize(3000);
    for (std::size_t i = 0; i < message.payload.size(); ++i) message.payload[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(message.headerSize(), 20);

    const auto fragments = message.fragments(1000, 77);
    ASSERT_EQ(fragments.size(), 4u);
    const std::size_t sizes[] = {980, 980, 980, 60};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fragments[i].payload.size(), sizes[i]);
        EXPECT_LE(fragments[i].encoded().size(), 1000u);
        EXPECT_EQ(fragments[i].packetID, 77);
        EXPECT_EQ(fragments[i].fragmentID, i);
        EXPECT_EQ(fragments[i].fragmentCount, 4);
    }
    EXPECT_EQ(message.fragments(3020, 77), std::vector<Hysteria2UDPMessage>{message}) << "it fits: unchanged";
    EXPECT_TRUE(message.fragments(20, 77).empty());
    EXPECT_TRUE(message.fragments(31, 77).empty()) << "256 fragments of 11 bytes";

    // Out of order, with a duplicate, joined once.
    Hysteria2Defragmenter defragmenter;
    EXPECT_FALSE(defragmenter.add(fragments[2]));
    EXPECT_FALSE(defragmenter.add(fragments[0]));
    EXPECT_FALSE(defragmenter.add(fragments[0]));
    EXPECT_FALSE(defragmenter.add(fragments[3]));
    const auto whole = defragmenter.add(fragments[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->payload, message.payload);
    EXPECT_EQ(whole->fragmentCount, 1);
    EXPECT_EQ(whole->packetID, 77);
    EXPECT_FALSE(defragmenter.add(fragments[1])) << "a late repeat finds its slot filled";

    // Another packet in between loses the first.
    const auto other = message.fragments(1000, 78);
    Hysteria2Defragmenter interleaved;
    EXPECT_FALSE(interleaved.add(fragments[0]));
    EXPECT_FALSE(interleaved.add(other[0]));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(interleaved.add(fragments[i]));

    Hysteria2UDPMessage single = message;
    single.fragmentCount = 0;
    EXPECT_EQ(Hysteria2Defragmenter().add(single), single) << "no fragments: passes through";
    Hysteria2UDPMessage outOfRange = fragments[0];
    outOfRange.fragmentID = 4;
    EXPECT_FALSE(Hysteria2Defragmenter().add(outOfRange));
}

// Random fragments of random packets: never more than one packet's fragments are held, and a clean packet
// afterwards is joined as ever.
TEST(Hysteria2Defragmenter, HoldsOnePacketAtATimeUnderAFlood) {
    std::mt19937 random(11);
    Hysteria2Defragmenter defragmenter;
    std::size_t mostHeld = 0;
    for (int i = 0; i < 20000; ++i) {
        Hysteria2UDPMessage piece;
        piece.sessionID = 1;
        piece.packetID = static_cast<uint16_t>(random() % 64);
        piece.fragmentCount = static_cast<uint8_t>(random() % 256);
        piece.fragmentID = static_cast<uint8_t>(random() % 256);
        piece.address = "192.0.2.1:53";
        piece.payload = Bytes(1000, 0x61);
        defragmenter.add(std::move(piece));
        mostHeld = std::max(mostHeld, defragmenter.heldBytes());
    }
    EXPECT_LE(mostHeld, 255u * 1000u);
    Hysteria2UDPMessage message;
    message.sessionID = 1;
    message.address = "192.0.2.1:53";
    message.payload = Bytes(2500, 0x62);
    const auto pieces = message.fragments(1000, 4242);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_FALSE(defragmenter.add(pieces[2]));
    EXPECT_FALSE(defragmenter.add(pieces[0]));
    const auto whole = defragmenter.add(pieces[1]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->payload, message.payload);
}

TEST(Hysteria2Error, TextsNameTheCase) {
    EXPECT_STREQ(Hysteria2Error::authenticationFailed(404).what(), "Hysteria2: the server answered the password with status 404");
    EXPECT_STREQ(Hysteria2Error::destinationRefused("blocked").what(),
                 "Hysteria2: the server could not reach the destination (blocked)");
    EXPECT_STREQ(Hysteria2Error::datagramTooLarge(5000).what(),
                 "Hysteria2: a UDP message of 5000 bytes is over the 4,096 a server takes");
    EXPECT_STREQ(Hysteria2Error::handshakeTimedOut().what(),
                 "Hysteria2: the QUIC handshake did not complete (server down, UDP blocked, or a wrong obfuscation password)");
}

} // namespace
} // namespace muvelo
