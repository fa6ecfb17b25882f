/*
 * Drives a UDP session over HTTP/2 against a scripted peer that reads the client's frames and
 * answers by hand. A datagram to a new destination opens an extended CONNECT stream, and once the
 * peer answers 200 the payloads travel as capsules in DATA frames. The fixture reserves a stream
 * slot, builds the session and records through its handlers what was received and how it ended,
 * while log lines go to the harness's log. The tests then follow sizes, refusals, unreadable input
 * and ends, and check that stream slots are given back. Callbacks may come later than the frames
 * that cause them, so results are mostly awaited before they are compared.
 */
#include "shared/transport/HTTP2UDPSession.h"

#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"

#include "tests/support/HTTP2TestServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using http2test::Fields;
using http2test::Harness;
using http2test::errorText;
using testsupport::ascii;
using testsupport::eventually;
using testsupport::hex;
using testsupport::toHex;

// The peer's SETTINGS with extended CONNECT switched on. Without this setting the session ends
// before it opens a stream, which one test below provokes by passing an empty list.
const http2test::Settings extendedConnect = {{HTTP2PeerSettings::enableConnectProtocolID, 1}};

// What the session's callbacks reported. The handlers and the fixture share ownership, and the
// lock guards the lists because a handler may run while the test is counting.
struct Seen {
    std::mutex lock;
    std::vector<std::string> datagrams;  // "host port payload"
    std::vector<std::exception_ptr> ends;
    std::size_t datagramCount() {
        std::lock_guard guard(lock);
        return datagrams.size();
    }
    std::size_t endCount() {
        std::lock_guard guard(lock);
        return ends.size();
    }
};

// A UDP session on the harness's HTTP/2 session, made as the connector makes it: one slot reserved first.
struct UDPFixture {
    // The handshake comes first, so that the peer's settings are known before the session is made.
    // The default timeout of 60 seconds is long enough not to interfere with tests that are not
    // about it.
    explicit UDPFixture(std::optional<std::string> username = std::nullopt, double timeout = 60,
                        const http2test::Settings& settings = extendedConnect) {
        h.handshake(settings);
        // This slot passes to the UDP session: its first destination uses it, or close gives it
        // back if no destination was opened.
        EXPECT_TRUE(h.session->reserveStream());
        // The empty argument after the user name leaves the password out, which is why the
        // credentials expected below end in a bare colon.
        udp = HTTP2UDPSession::make(h.session, "proxy.test:443", std::move(username), std::nullopt, timeout,
                                    [log = h.log](std::string line) {
                                        std::lock_guard guard(log->lock);
                                        log->lines.push_back(std::move(line));
                                    });
        // The handlers hold a copy of the shared pointer and not the fixture itself, so what they
        // write to stays alive for as long as they do.
        udp->setReceiver([seen = seen](Bytes payload, std::string host, std::uint16_t port) {
            std::lock_guard guard(seen->lock);
            seen->datagrams.push_back(host + " " + std::to_string(port) + " " +
                                      std::string(payload.begin(), payload.end()));
        });
        udp->setEndHandler([seen = seen](std::exception_ptr error) {
            std::lock_guard guard(seen->lock);
            seen->ends.push_back(error);
        });
    }
    ~UDPFixture() { udp->close(); }

    // The next HEADERS frame the client writes, decoded.
    std::pair<uint32_t, Fields> nextRequest() {
        // Frames of other types are read and thrown away on the way, so DATA that a test wants to
        // check has to be read before the next request is asked for.
        for (;;) {
            HTTP2Frame frame = h.peer->frameSkippingWindowUpdates();
            if (frame.type == HTTP2Frame::headers) return {frame.streamID, h.peer->decode(frame)};
        }
    }
    // The DATA bytes of `stream` until `count` bytes came.
    Bytes data(uint32_t stream, std::size_t count) {
        // Whole frames are appended, so the result can be longer than count. Callers compare all
        // of it, and surplus bytes in the last frame then show up as a mismatch.
        Bytes out;
        while (out.size() < count) {
            HTTP2Frame frame = h.peer->frameSkippingWindowUpdates();
            if (frame.type == HTTP2Frame::data && frame.streamID == stream)
                out.insert(out.end(), frame.payload.begin(), frame.payload.end());
        }
        return out;
    }
    // Skips whatever else the client writes, then returns the first RST_STREAM on any stream. The
    // caller has to check the stream number itself.
    HTTP2Frame nextReset() {
        for (;;) {
            HTTP2Frame frame = h.peer->frameSkippingWindowUpdates();
            if (frame.type == HTTP2Frame::rstStreamType) return frame;
        }
    }

    // Members are destroyed in reverse order, so the fixture lets go of the UDP session before the
    // harness whose HTTP/2 session it runs on.
    Harness h;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<HTTP2UDPSession> udp;
};

// Gives the kind of an error if it is of the type asked for, and nothing for an error of another
// type. The pointer must hold an exception, since rethrowing a null one is undefined.
template <class Error>
std::optional<typename Error::Case> kindOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// Follows one destination from its first datagrams to received ones, in both directions on stream
// 1.
TEST(HTTP2UDPSession, DatagramsBothWaysAsCapsules) {
    UDPFixture f;
    // Ten at once before the stream is up: eight wait, two are lost.
    for (int i = 0; i < 10; ++i) f.udp->send(ascii("d" + std::to_string(i)), "example.test", 5353);
    const auto [stream, fields] = f.nextRequest();
    EXPECT_EQ(stream, 1u);
    EXPECT_EQ(fields, (Fields{{":method", "CONNECT"},
                              {":protocol", "connect-udp"},
                              {":scheme", "https"},
                              {":authority", "proxy.test:443"},
                              {":path", "/.well-known/masque/udp/example.test/5353/"},
                              {"capsule-protocol", "?1"}}));
    f.h.peer->sendHeaders(1, {{":status", "200"}}, false);
    // Type 0, length 3, context 0, then the payload.
    Bytes expected;
    for (int i = 0; i < 8; ++i) {
        // 64 is "d" and 3i the digit, so the datagram for i = 7 is 00 03 00 64 37. Eight capsules
        // of five bytes make the 40 bytes awaited below.
        const Bytes capsule = hex("00 03 00 64 3" + std::to_string(i));
        expected.insert(expected.end(), capsule.begin(), capsule.end());
    }
    EXPECT_EQ(toHex(f.data(1, expected.size())), toHex(expected));
    f.udp->send(ascii("late"), "example.test", 5353);
    // Length 5 counts the context byte and the four letters of "late". As these are the next bytes
    // on the stream, d8 and d9 were really dropped and not just delayed.
    EXPECT_EQ(toHex(f.data(1, 7)), "0005006c617465");

    // Split across frames, with a foreign capsule and another context skipped.
    f.h.peer->send(HTTP2Frame{HTTP2Frame::data, 0, 1, hex("00 04 00 70 6f")});
    // The 6e completes the capsule begun in the frame before: length 4, context 0, "pon". Then 17
    // 02 aa bb is a capsule of another type, 00 02 01 ff a datagram with context 1, and 00 01 00 a
    // datagram with an empty payload. Two of the four are delivered, the empty one among them.
    f.h.peer->send(HTTP2Frame{HTTP2Frame::data, 0, 1, hex("6e 17 02 aa bb 00 02 01 ff 00 01 00")});
    ASSERT_TRUE(eventually([&] { return f.seen->datagramCount() == 2; }));
    EXPECT_EQ(f.seen->datagrams, (std::vector<std::string>{"example.test 5353 pon", "example.test 5353 "}));
    // The pool's reserved slot served the first destination: one slot in use, no more.
    EXPECT_EQ(f.h.session->streamsInUse(), 1);
}

// 65,527 is the largest payload UDP can carry under its 16-bit length: 65,535 less the 8-byte
// header. One byte more is an error thrown by send itself and does not end the session.
TEST(HTTP2UDPSession, DatagramSizeLimit) {
    UDPFixture f;
    EXPECT_NO_THROW(f.udp->send(Bytes(HTTP2UDPSession::maximumPayload), "example.test", 1));
    try {
        f.udp->send(Bytes(65528), "example.test", 1);
        ADD_FAILURE() << "a datagram over the limit went out";
    } catch (const HTTP3ProxyError& e) {
        EXPECT_EQ(e, HTTP3ProxyError::datagramTooLarge(65528));
    }
    EXPECT_EQ(f.seen->endCount(), 0u);
}

// Sorts refusals by how far they reach. 405 and 501 say that the server has no CONNECT-UDP, and
// 407 that the credentials will not do, so both end the session. 403 concerns one destination and
// leaves the session usable.
TEST(HTTP2UDPSession, RefusalsByStatus) {
    struct Case {
        const char* status;
        std::optional<std::string> username;
        // Ends the whole session with this (HTTP2Error or HTTP2ConnectError) kind; none: only the
        // destination is refused.
        std::optional<HTTP2Error::Case> sessionError;
        std::optional<HTTP2ConnectError::Case> connectError;
        std::string logLine;
    };
    // The two 407 rows differ in the user name alone: without one, credentials are required; with
    // one, they were tried and failed.
    const std::vector<Case> cases = {
        {"405", std::nullopt, HTTP2Error::Case::connectUDPUnsupported, std::nullopt,
         "CONNECT-UDP to proxy.test:443: the server carries no UDP ("},
        {"501", std::nullopt, HTTP2Error::Case::connectUDPUnsupported, std::nullopt,
         "CONNECT-UDP to proxy.test:443: the server carries no UDP ("},
        {"407", std::nullopt, std::nullopt, HTTP2ConnectError::Case::authenticationRequired, ""},
        {"407", "user", std::nullopt, HTTP2ConnectError::Case::authenticationFailed, ""},
        {"403", std::nullopt, std::nullopt, std::nullopt, "CONNECT-UDP to example.test:53 refused: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.username ? " with a user name" : ""));
        // A fresh fixture for each case, as a session that has ended takes no more datagrams.
        UDPFixture f(c.username);
        f.udp->send(ascii("q"), "example.test", 53);
        const auto [stream, fields] = f.nextRequest();
        EXPECT_EQ(fields.size(), c.username ? 7u : 6u);
        if (c.username) {
            // The value is the Base64 form of "user:", so a missing password counts as an empty
            // one.
            EXPECT_EQ(fields.back(), (HTTP2HeaderField{"proxy-authorization", "Basic dXNlcjo="}));
        }
        // The peer leaves its side of the stream open, so it is up to the client to give the
        // refused stream up, with a reset.
        f.h.peer->sendHeaders(stream, {{":status", c.status}}, false);
        const HTTP2Frame reset = f.nextReset();
        EXPECT_EQ(reset.streamID, stream);
        EXPECT_EQ(HTTP2Frame::resetCode(reset), HTTP2ErrorCode::cancel);

        const bool ends = c.sessionError || c.connectError;
        if (ends) {
            ASSERT_TRUE(eventually([&] { return f.seen->endCount() == 1; }));
            const std::exception_ptr reason = f.seen->ends[0];
            if (c.sessionError) {
                EXPECT_EQ(kindOf<HTTP2Error>(reason), c.sessionError);
            }
            if (c.connectError) {
                EXPECT_EQ(kindOf<HTTP2ConnectError>(reason), c.connectError);
            }
            // A send after the end throws the reason the end handler was given, even for a
            // destination not used before.
            try {
                f.udp->send(ascii("again"), "other.test", 1);
                ADD_FAILURE() << "a send after the end went through";
            } catch (...) {
                EXPECT_EQ(errorText(std::current_exception()), errorText(reason));
            }
        } else {
            // Waits until the refusal has been logged, so that the next datagram meets a refused
            // destination and not one still being opened.
            ASSERT_TRUE(eventually([&] { return f.h.log->all().size() == 1; }));
            // The refused destination drops its datagrams; another one opens its own stream.
            f.udp->send(ascii("dropped"), "example.test", 53);
            f.udp->send(ascii("kept"), "other.test", 53);
            const auto [next, nextFields] = f.nextRequest();
            // Client streams have odd numbers, so 3 is the one right after the refused stream 1.
            // Had the dropped datagram opened a stream, it would have taken this number and the
            // path below would name example.test.
            EXPECT_EQ(next, 3u);
            EXPECT_EQ(nextFields[4].value, "/.well-known/masque/udp/other.test/53/");
            f.h.peer->sendHeaders(next, {{":status", "200"}}, false);
            EXPECT_EQ(toHex(f.data(next, 7)), "0005006b657074");
            EXPECT_EQ(f.seen->endCount(), 0u);
        }
        const std::vector<std::string> lines = f.h.log->all();
        // Refusals over credentials reach the caller as the end error and write no log line. The
        // others write exactly one.
        if (c.logLine.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // Compares the beginning alone, since the text after it gives the cause in detail.
            EXPECT_EQ(lines[0].rfind(c.logLine, 0), 0u) << lines[0];
        }
        // Every slot comes back once the streams are gone.
        f.udp->close();
        // Includes the 403 case, where the second destination is still open until the close.
        EXPECT_TRUE(eventually([&] { return f.h.session->streamsInUse() == 0; }));
    }
}

// Bytes that cannot be read as capsules cost the destination its stream, but neither its right to
// a new one nor the session.
TEST(HTTP2UDPSession, UnreadableCapsulesResetTheStreamAndGiveItsSlotBack) {
    UDPFixture f;
    f.udp->send(ascii("a"), "example.test", 9);
    EXPECT_EQ(f.nextRequest().first, 1u);
    f.h.peer->sendHeaders(1, {{":status", "200"}}, false);
    EXPECT_EQ(toHex(f.data(1, 4)), "00020061");
    ASSERT_EQ(f.h.session->streamsInUse(), 1);
    // A DATAGRAM capsule of 65,536 bytes is past the reader's limit as soon as its header is whole.
    f.h.peer->send(HTTP2Frame{HTTP2Frame::data, 0, 1, hex("00 80 01 00 00")});
    // In the header just sent, 80 01 00 00 is a four-byte length whose top two bits give its size;
    // the rest is 0x00010000, or 65,536. No payload follows, so the reset is caused by the header
    // alone.
    const HTTP2Frame reset = f.nextReset();
    EXPECT_EQ(reset.streamID, 1u);
    EXPECT_EQ(HTTP2Frame::resetCode(reset), HTTP2ErrorCode::cancel);
    EXPECT_TRUE(eventually([&] { return f.h.session->streamsInUse() == 0; }));
    // The destination was forgotten, not refused, and the session goes on.
    f.udp->send(ascii("b"), "example.test", 9);
    // The same destination gets a new stream, 3, where a refused one would have dropped the
    // datagram.
    EXPECT_EQ(f.nextRequest().first, 3u);
    EXPECT_EQ(f.seen->endCount(), 0u);
    EXPECT_TRUE(f.h.log->all().empty());
}

// Ways for a session or a destination to end, each in its own scope with its own fixture, so that
// nothing carries over.
TEST(HTTP2UDPSession, EndsAndTheSpareSlot) {
    {
        SCOPED_TRACE("closed unused: the spare slot comes back, no handler runs");
        UDPFixture f;
        EXPECT_EQ(f.h.session->streamsInUse(), 1);
        f.udp->close();
        // A second close must change nothing. Giving the slot back twice would upset the count
        // checked next.
        f.udp->close();
        EXPECT_EQ(f.h.session->streamsInUse(), 0);
        EXPECT_EQ(f.seen->endCount(), 0u);
    }
    {
        SCOPED_TRACE("no extended CONNECT: the session ends before any stream");
        // The empty settings leave extended CONNECT off. The send does not throw here; the error
        // arrives through the end handler.
        UDPFixture f(std::nullopt, 60, {});
        f.udp->send(ascii("x"), "example.test", 1);
        ASSERT_TRUE(eventually([&] { return f.seen->endCount() == 1; }));
        EXPECT_EQ(kindOf<HTTP2Error>(f.seen->ends[0]), HTTP2Error::Case::connectUDPUnsupported);
        EXPECT_EQ(f.h.session->streamsInUse(), 0);
    }
    {
        SCOPED_TRACE("the HTTP/2 session ends: the ender runs once, a late one at once");
        UDPFixture f;
        f.h.session->close();
        ASSERT_TRUE(eventually([&] { return f.seen->endCount() == 1; }));
        EXPECT_EQ(kindOf<HTTP2Error>(f.seen->ends[0]), HTTP2Error::Case::connectionClosed);
        std::exception_ptr late;
        // Set after the end, the handler is called before setEndHandler returns, so its result can
        // be read on the next line without waiting.
        f.udp->setEndHandler([&late](std::exception_ptr error) { late = error; });
        EXPECT_EQ(kindOf<HTTP2Error>(late), HTTP2Error::Case::connectionClosed);
        // The first handler is not called again when a later one is set.
        EXPECT_EQ(f.seen->endCount(), 1u);
    }
    {
        SCOPED_TRACE("no answer in time: the destination is refused and its stream reset");
        // A fifth of a second, and the peer stays silent after the request, so the timeout is what
        // refuses the destination.
        UDPFixture f(std::nullopt, 0.2);
        f.udp->send(ascii("x"), "example.test", 1);
        EXPECT_EQ(f.nextRequest().first, 1u);
        const HTTP2Frame reset = f.nextReset();
        EXPECT_EQ(reset.streamID, 1u);
        ASSERT_TRUE(eventually([&] { return f.h.log->all().size() == 1; }));
        EXPECT_EQ(f.h.log->all()[0].rfind("CONNECT-UDP to example.test:1 refused: ", 0), 0u);
        EXPECT_TRUE(eventually([&] { return f.h.session->streamsInUse() == 0; }));
    }
}

} // namespace
} // namespace muvelo
