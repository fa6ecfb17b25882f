// The DNS round trip over a multiplexed UDP session, on a scripted session and virtual time.
#include "tests/app/reachability/ProbePrinting.h"
#include "app/reachability/SessionRoundTrip.h"
#include "tests/app/reachability/ScriptedPeer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace reachabilitytest;
using rt::testing::VirtualTimeExecutor;
using S = ProbeStep;

// A session whose answers the test gives: datagrams handed to the handler, an end, or an end that came
// before the handlers were set.
class ScriptedUDPSession {
public:
    using Receiver = std::function<void(Bytes, std::string, std::uint16_t)>;
    using EndHandler = std::function<void(std::exception_ptr)>;

    std::vector<Bytes> answers;          // handed over, in order, when the question is sent
    std::exception_ptr endedBefore;      // the end reason the session already has
    std::exception_ptr sendFailure;
    std::vector<Bytes> sent;
    bool closed = false;

    void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
    void setEndHandler(EndHandler handler) {
        if (endedBefore) handler(endedBefore);
        else ender_ = std::move(handler);
    }
    void send(const Bytes& payload, const std::string&, std::uint16_t) {
        sent.push_back(payload);
        if (sendFailure) std::rethrow_exception(sendFailure);
        for (const Bytes& answer : answers) receiver_(answer, "9.9.9.9", 53);
    }
    void close() { closed = true; }

private:
    Receiver receiver_;
    EndHandler ender_;
};

Bytes sessionAnswer(uint16_t id) {
    Bytes reply = reachability::dnsQuery("resolver.test", id);
    reply[2] |= 0x80;
    return reply;
}

TEST(SessionRoundTrip, Outcomes) {
    struct Case {
        const char* name;
        std::vector<Bytes> answers;
        std::exception_ptr endedBefore;
        std::exception_ptr sendFailure;
        double udpResponseTimeout;
        ProbeStep step;
    };
    const auto ended = std::make_exception_ptr(ProbeError("the connection is gone"));
    const Case cases[] = {
        {"the answer", {sessionAnswer(0xBEEF)}, nullptr, nullptr, 3, S::okMillis(0)},
        {"a wrong first datagram ends the step, whatever follows", {sessionAnswer(1), sessionAnswer(0xBEEF)}, nullptr,
         nullptr, 3, S::failed("unexpected response")},
        {"one byte", {Bytes{0xBE}}, nullptr, nullptr, 3, S::failed("unexpected response")},
        {"silence", {}, nullptr, nullptr, 2.5, S::failed("no response in 2.5s")},
        {"a time limit of zero", {}, nullptr, nullptr, 0, S::failed("no response in 0.0s")},
        {"ended before the wait", {}, ended, nullptr, 3, S::failed("the connection is gone")},
        {"the send throws", {}, nullptr, ended, 3, S::failed("the connection is gone")},
    };
    for (const Case& c : cases) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt), 5, c.udpResponseTimeout);
        auto session = std::make_shared<ScriptedUDPSession>();
        session->answers = c.answers;
        session->endedBefore = c.endedBefore;
        session->sendFailure = c.sendFailure;
        auto run = start(vt, sessionprobe::roundTrip(prober, session, "9.9.9.9", 53));
        settle(vt, run, 10);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(*run->value, c.step) << c.name;
        // The question is handed to the session even when it had ended, and it is always closed.
        EXPECT_EQ(session->sent.size(), 1u) << c.name;
        EXPECT_TRUE(session->closed) << c.name;
    }
}

TEST(SessionRoundTrip, SilenceWaitsTheWholeLimit) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt), 5, 3);
    auto session = std::make_shared<ScriptedUDPSession>();
    auto run = start(vt, sessionprobe::roundTrip(prober, session, "9.9.9.9", 53));
    vt.advance(rt::Seconds(2.9));
    EXPECT_FALSE(run->done);
    vt.advance(rt::Seconds(0.2));
    ASSERT_TRUE(run->done);
    EXPECT_EQ(*run->value, S::failed("no response in 3.0s"));
}

} // namespace
} // namespace muvelo
