// The SOCKS5 messages against byte vectors worked by hand from RFC 1928 and RFC 1929.

#include "platform/socks5/SOCKS5Wire.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace muvelo::platform::socks5 {
namespace {

using testsupport::ascii;
using testsupport::hex;
using Span = std::span<const std::uint8_t>;

// Taking the left side by value lets a chain such as hex + ascii + hex grow one temporary, while a
// named operand stays as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a parser made of bytes, as text: "more N", "done N <value>" or "bad <field> <byte>".
template <class T, class Show>
std::string outcome(const Parsed<T>& p, Show show) {
    // For an unfinished message, size is the total length wanted, counted from the message's first
    // byte, not the number of bytes still missing. Testing this and the fault first means show
    // runs on a finished parse alone.
    if (p.needsMore()) return "more " + std::to_string(p.size);
    // The offending byte is printed in decimal, so a datagram with address type 05 gives "bad
    // address type 5".
    if (p.malformed()) return "bad " + std::string(faultText(p.fault)) + " " + std::to_string(p.found);
    return "done " + std::to_string(p.size) + " " + show(p.value);
}

// An empty host leaves two spaces in a row in the expected text, as in "done 7 0  port 443".
std::string endpoint(const Address& a, std::uint16_t port) { return a.text() + " port " + std::to_string(port); }

// The command list decides what parseRequest accepts: the bytes 05 03 give "bad command 3" with
// this list and a finished request with the next one.
const Command connectOnly[] = {Command::connect};
const Command connectAndAssociate[] = {Command::connect, Command::udpAssociate};

using Reader = std::function<std::string(Span)>;
// Hiding the parser's own result type behind a string lets one table hold rows for different
// messages. The methods print as hex without spaces, so 00 02 becomes "0002" and an empty offer
// leaves "done 2 " with its trailing space.
const Reader greeting = [](Span b) { return outcome(parseGreeting(b), [](const Greeting& g) { return testsupport::toHex(g.methods); }); };
const Reader selection = [](Span b) { return outcome(parseMethodSelection(b), [](std::uint8_t m) { return std::to_string(m); }); };
const Reader password = [](Span b) {
    // The slash keeps two empty texts visible: they print as "/".
    return outcome(parsePasswordRequest(b), [](const Credentials& c) { return c.username + "/" + c.password; });
};
const Reader status = [](Span b) { return outcome(parsePasswordStatus(b), [](std::uint8_t s) { return std::to_string(s); }); };
// The command prints as its number, so a row pins the value on the wire: 1 for CONNECT, 3 for UDP
// ASSOCIATE.
std::string showRequest(const Request& r) { return std::to_string(int(r.command)) + " " + endpoint(r.address, r.port); }
const Reader request = [](Span b) { return outcome(parseRequest(b, connectOnly), showRequest); };
const Reader requestOrAssociate = [](Span b) { return outcome(parseRequest(b, connectAndAssociate), showRequest); };
// The head is the reply's first four bytes and stops before the bound address, so the size is 4
// however long the whole reply is.
const Reader replyHead = [](Span b) { return outcome(parseReplyHead(b), [](const ReplyHead& h) { return std::to_string(h.code); }); };
const Reader reply = [](Span b) {
    return outcome(parseReply(b), [](const Reply& r) { return std::to_string(r.code) + " " + endpoint(r.bound, r.port); });
};
const Reader datagram = [](Span b) {
    return outcome(parseDatagramHeader(b), [](const DatagramHeader& h) {
        // The reserved field is reported and not judged: 0001 parses to "rsv 1" instead of a
        // fault.
        return "rsv " + std::to_string(h.reserved) + " " + endpoint(h.address, h.port);
    });
};

// The longest name one length byte can announce: 5 bytes up to and including the length ff, 255 of
// name and 2 of port make the 262 in the expected text. The port 01 bb is 443.
Bytes longNameReply() {
    Bytes r = hex("05 00 00 03 ff");
    r.resize(r.size() + 255, 'n');
    r.insert(r.end(), {0x01, 0xbb});
    return r;
}

// One message, the reader to try on it and the exact text that outcome must give. The reader is
// held by value, so a row doesn't depend on where it was built.
struct Row {
    const char* name;
    Reader read;
    Bytes message;
    std::string expected;
};

const std::vector<Row>& wellFormed() {
    // Built at the first call from a running test, when the readers copied into the rows have been
    // initialized.
    static const std::vector<Row> rows = {
        {"greeting offering none and password", greeting, hex("05 02 00 02"), "done 4 0002"},
        {"greeting offering nothing", greeting, hex("05 00"), "done 2 "},
        {"method selection", selection, hex("05 02"), "done 2 2"},
        {"no acceptable method", selection, hex("05 ff"), "done 2 255"},
        {"password request", password, hex("01 03 626f62 03 707764"), "done 9 bob/pwd"},
        {"password request with empty texts", password, hex("01 00 00"), "done 3 /"},
        {"password accepted", status, hex("01 00"), "done 2 0"},
        {"password refused", status, hex("01 01"), "done 2 1"},
        {"CONNECT to IPv4", request, hex("05 01 00 01 c0000201 01bb"), "done 10 1 192.0.2.1 port 443"},
        {"CONNECT to a name", request, hex("05 01 00 03 0b") + ascii("example.org") + hex("0050"),
         "done 18 1 example.org port 80"},
        {"CONNECT to IPv6", request, hex("05 01 00 04 20010db8000000000000000000000001 0050"),
         "done 22 1 2001:db8::1 port 80"},
        {"UDP ASSOCIATE, client not said", requestOrAssociate, hex("05 03 00 01 00000000 0000"), "done 10 3 0.0.0.0 port 0"},
        {"reply bound to IPv4", reply, hex("05 00 00 01 c0000207 01bb"), "done 10 0 192.0.2.7 port 443"},
        {"reply bound to a name", reply, hex("05 00 00 03 0b") + ascii("example.org") + hex("01bb"),
         "done 18 0 example.org port 443"},
        {"reply bound to a name of 255 bytes", reply, longNameReply(), "done 262 0 " + std::string(255, 'n') + " port 443"},
        {"reply bound to an empty name", reply, hex("05 00 00 03 00 01bb"), "done 7 0  port 443"},
        {"reply bound to IPv6", reply, hex("05 00 00 04 20010db8000000000000000000000001 01bb"),
         "done 22 0 2001:db8::1 port 443"},
        {"refusal", reply, hex("05 05 00 01 00000000 0000"), "done 10 5 0.0.0.0 port 0"},
        {"refusal with the last assigned code", reply, hex("05 08 00 01 00000000 0000"), "done 10 8 0.0.0.0 port 0"},
        // The head says a failure before an address type is judged.
        {"failed reply head", replyHead, hex("05 05 00 ff"), "done 4 5"},
        {"datagram to IPv4", datagram, hex("0000 00 01 0a000001 0035"), "done 10 rsv 0 10.0.0.1 port 53"},
        {"datagram to a name, reserved bytes set", datagram, hex("0001 00 03 0b") + ascii("svc.example") + hex("0050"),
         "done 18 rsv 1 svc.example port 80"},
    };
    return rows;
}

// Each message takes exactly its bytes, whatever follows it in the stream, and every piece of it asks
// for more without asking past its end, so a reader that reads what is asked never takes the next
// message's bytes (the fault of a reply whose bound name is read one byte short, or one too long).
TEST(SOCKS5Wire, EachMessageTakesExactlyItsBytes) {
    for (const Row& r : wellFormed()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.read(r.message), r.expected);
        Bytes followed = r.message;
        followed.insert(followed.end(), {'d', 'a', 't', 'a'});
        // Four bytes of a next message must change neither the size nor the value.
        EXPECT_EQ(r.read(followed), r.expected);
        // Starts at 0, since an empty buffer must ask for more too, and stops one byte short of
        // the whole message.
        for (std::size_t n = 0; n < r.message.size(); ++n) {
            // A copy of its own, so that the sanitizer sees a read past the piece.
            const Bytes piece(r.message.begin(), r.message.begin() + static_cast<std::ptrdiff_t>(n));
            const std::string got = r.read(piece);
            // rfind at position 0 is a test for the prefix. It has to be an ASSERT because the
            // number is cut out of the text right after it.
            ASSERT_EQ(got.rfind("more ", 0), 0u) << n << " bytes: " << got;
            const std::size_t asked = std::stoul(got.substr(5));
            // Asking for no more than is already there would leave a reading loop without
            // progress.
            EXPECT_GT(asked, n) << n << " bytes";
            EXPECT_LE(asked, r.message.size()) << n << " bytes";
        }
    }
}

// A reader that reads exactly what each answer asks for ends right after the message.
TEST(SOCKS5Wire, ReadingWhatIsAskedEndsAtTheMessage) {
    const Bytes stream = hex("05 00 00 03 0b") + ascii("example.org") + hex("01bb") + ascii("data");
    Bytes received;
    // Parsing the empty buffer yields the first length to read, so the loop needs no size of its
    // own.
    Parsed<Reply> parsed = parseReply(received);
    // The bound of ten reads ends the test if the parser keeps asking without ever finishing.
    for (int reads = 0; parsed.needsMore() && reads < 10; ++reads) {
        // Appends the stream from what was received up to the total asked for. The range holds
        // only while that total lies between received.size() and stream.size().
        received.insert(received.end(), stream.begin() + static_cast<std::ptrdiff_t>(received.size()),
                        stream.begin() + static_cast<std::ptrdiff_t>(parsed.size));
        parsed = parseReply(received);
    }
    ASSERT_TRUE(parsed.done());
    // The message is 5 + 11 + 2 = 18 bytes, and the buffer must hold just those, with "data" still
    // unread in the stream.
    EXPECT_EQ(parsed.size, received.size());
    EXPECT_EQ(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(parsed.size), stream.end()), ascii("data"));
}

TEST(SOCKS5Wire, MalformedMessagesNameTheirField) {
    // Several messages stop at the bad byte or soon after it, so a parser that waited for the rest
    // before judging would answer "more" and fail the row. The single byte 04 is the shortest
    // case.
    const std::vector<Row> rows = {
        {"greeting of SOCKS4", greeting, hex("04 01 00"), "bad version 4"},
        {"selection of another version", selection, hex("01 00"), "bad version 1"},
        {"password request of another version", password, hex("02 00 00"), "bad version 2"},
        {"password status of another version", status, hex("05 00"), "bad version 5"},
        {"request of another version, at its first byte", request, hex("04"), "bad version 4"},
        {"BIND", request, hex("05 02 00 01 01020304 0050"), "bad command 2"},
        {"UDP ASSOCIATE where only CONNECT is served", request, hex("05 03 00 01"), "bad command 3"},
        {"the command is judged before the address type", request, hex("05 02 00 02"), "bad command 2"},
        {"request address type 2", request, hex("05 01 00 02"), "bad address type 2"},
        {"reply of another version", reply, hex("06 00 00 01"), "bad version 6"},
        {"unassigned reply code", reply, hex("05 09 00 01"), "bad reply code 9"},
        {"unassigned reply code, in the head", replyHead, hex("05 09"), "bad reply code 9"},
        {"reply address type 5", reply, hex("05 00 00 05"), "bad address type 5"},
        {"fragment", datagram, hex("0000 01 01 0a000001 0035"), "bad fragment 1"},
        {"datagram address type 5", datagram, hex("0000 00 05 0a000001 0035"), "bad address type 5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.read(r.message), r.expected);
    }
}

TEST(SOCKS5Wire, WritesEachMessage) {
    const std::uint8_t noneAndPassword[] = {method::none, method::password};
    const auto name = Address::ofHost("example.org");
    const auto v6 = Address::ofHost("2001:db8::1");
    // ofHost gives nothing for a host it can't encode, so both results are checked before they are
    // dereferenced below.
    ASSERT_TRUE(name && v6);
    // Entry i here is compared with entry i of expected, so a new message goes into both lists at
    // the same position.
    const std::vector<std::pair<const char*, Bytes>> written = {
        {"greeting", encodeGreeting(noneAndPassword)},
        {"selection", encodeMethodSelection(method::noAcceptable)},
        {"password request", encodePasswordRequest("bob", "pwd").value()},
        {"password status", encodePasswordStatus(false)},
        {"CONNECT to a name", encodeRequest({Command::connect, *name, 80})},
        {"UDP ASSOCIATE to IPv6", encodeRequest({Command::udpAssociate, *v6, 53})},
        {"refusal", encodeReply(reply::commandNotSupported)},
        {"reply", encodeReply({reply::succeeded, Address::ipv4({127, 0, 0, 1}), 1080})},
        {"datagram header", encodeDatagramHeader(*Address::ofHost("10.0.0.1"), 53)},
    };
    const std::vector<Bytes> expected = {
        hex("05 02 00 02"),
        hex("05 ff"),
        hex("01 03 626f62 03 707764"),
        hex("01 01"),
        hex("05 01 00 03 0b") + ascii("example.org") + hex("0050"),
        hex("05 03 00 04 20010db8000000000000000000000001 0035"),
        hex("05 07 00 01 00000000 0000"),
        hex("05 00 00 01 7f000001 0438"),
        hex("0000 00 01 0a000001 0035"),
    };
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].second, expected[i]) << written[i].first;

    // A name and each credential carry one length byte: 255 bytes is the most.
    EXPECT_EQ(Address::ofHost(std::string(255, 'a'))->encodedSize(), 257u);
    // At 255 bytes the encoded address is 1 type byte + 1 length byte + 255 = 257. One byte more
    // no longer fits the length, and the host is refused, not cut.
    EXPECT_FALSE(Address::ofHost(std::string(256, 'a')));
    // Version, two length bytes and two texts of 255 bytes make 1 + 2 + 510 = 513, which
    // maximumMessage has to equal.
    EXPECT_EQ(encodePasswordRequest(std::string(255, 'u'), std::string(255, 'p'))->size(), maximumMessage);
    // Either text alone being too long refuses the request, even when the other is empty.
    EXPECT_FALSE(encodePasswordRequest(std::string(256, 'u'), ""));
    EXPECT_FALSE(encodePasswordRequest("", std::string(256, 'p')));
}

} // namespace
} // namespace muvelo::platform::socks5
