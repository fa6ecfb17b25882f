// The layered, Trojan and Shadowsocks probes against scripted servers on virtual time: what they write,
// and how each answer (or its absence) reads.
#include "tests/app/reachability/ProbePrinting.h"
#include "app/reachability/ProbeWire.h"
#include "app/reachability/StreamKindProbes.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/transport/TrojanRequest.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "shared/transport/XUDPPacket.h"
#include "tests/app/reachability/ScriptedPeer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace reachabilitytest;
using rt::testing::VirtualTimeExecutor;
using S = ProbeStep;

constexpr uint16_t questionID = 0xBEEF;  // what virtualProber draws

// The password has the form of a client identifier, as VMess and VLESS need; the Trojan tests use
// the same text as an ordinary password. The host name is never looked up, because the connections
// come from the scripted dialer.
ProxyProbeTarget layeredTarget(ProxyType type) {
    ProxyProbeTarget t;
    t.name = "L";
    t.type = type;
    t.host = "proxy.test";
    t.port = 443;
    t.password = "b831381d-6324-4d53-ad4f-8cda48b30811";
    t.supportsUDP = true;
    return t;
}

// Vision needs TLS beneath it, hence the stream security. The plain packet encoding is there to be
// overruled: the test below expects XUDP frames in spite of it.
ProxyProbeTarget visionTarget() {
    ProxyProbeTarget t = layeredTarget(ProxyType::vless);
    t.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
    t.stream = ProxyStreamOptions{};
    t.stream->security = StreamSecurity::tls();
    t.packetEncoding = V2RayPacketEncoding::plain;
    return t;
}

// A DNS reply made from the query: bytes 0 and 1 keep the identifier, and 0x80 in byte 2 is the
// flag that marks a response. It holds no answer records, and the probe accepts it without them.
Bytes answerWithID(uint16_t id) {
    Bytes reply = reachability::dnsQuery("resolver.test", id);
    reply[2] |= 0x80;
    return reply;
}

Bytes asciiReply(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first argument is taken by value, so the caller's bytes stay as they were.
Bytes concatenated(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RoundTrip {
    ProbeStep step;
    Bytes written;
    int opens = 0;
};

// Runs one step of a probe against a single scripted connection and returns its outcome, the bytes
// it wrote and the number of dials. The run callable receives the prober and returns the step to
// start; anything it captures must live until this returns. seconds is virtual time and must
// exceed the limits the step waits for, as 10 does for the 3 s DNS limit.
template <class Run>
RoundTrip runWith(std::vector<Answer> script, Run run, double seconds = 10) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    auto peer = std::make_shared<ScriptedConnection>(std::move(script));
    // One connection is queued. A step that fails before dialling leaves it unused, and opens
    // stays 0.
    dialer->streams.push_back(peer);
    ProxyProber prober = virtualProber(vt, dialer);
    auto started = start(vt, run(prober));
    settle(vt, started, seconds);
    EXPECT_TRUE(started->done);
    // An unfinished step has already failed the EXPECT above; value_or then keeps the empty value
    // from being read.
    return {started->value.value_or(S::skipped()), peer->fake().sentBytes(), dialer->opens};
}

// The connection frames the datagrams of a Vision proxy as XUDP whatever its packet encoding says, so
// the question must go out in XUDP frames too, or the mux reads garbage.
TEST(LayeredProbe, AVisionRoundTripFramesTheQuestionAsXUDP) {
    const ProxyProbeTarget target = visionTarget();
    // Silence lets the step write its question and then run into the 3 s limit, so one run shows
    // both the bytes sent and how a missing answer reads.
    const RoundTrip r = runWith({Answer::silence()}, [&](const ProxyProber& p) {
        return layeredprobe::streamDNSRoundTrip(p, target, "9.9.9.9", 53);
    });
    const Bytes question = reachability::dnsQuery("resolver.test", questionID);
    // The new-flow frame has to come before the datagram frame that carries the question, and
    // nothing may stand before, between or after them.
    const Bytes expected = concatenated(XUDPPacket::newFrame("9.9.9.9", 53, Bytes(8, 0xEF)),
                                        XUDPPacket::datagramFrame(question, "9.9.9.9", 53));
    EXPECT_EQ(r.written, expected);
    EXPECT_EQ(r.step, S::failed("no response in 3.0s"));
}

TEST(LayeredProbe, RoundTripAnswers) {
    const Bytes question = reachability::dnsQuery("resolver.test", questionID);
    struct Case {
        const char* name;
        Answer answer;
        ProbeStep step;
    };
    // A single 0xBE matches the first half of the identifier 0xBEEF but is too short to hold both
    // bytes, so it is as unexpected as a wrong identifier. An end of stream and silence must stay
    // apart in the text. The good answer takes 0 ms because virtual time does not move before it
    // arrives.
    const Case cases[] = {
        {"the answer", Answer::of(answerWithID(questionID)), S::okMillis(0)},
        {"another identifier", Answer::of(answerWithID(0x1234)), S::failed("unexpected response")},
        {"one byte", Answer::of(Bytes{0xBE}), S::failed("unexpected response")},
        {"an end of stream", Answer::close(), S::failed("the server ended the association (no data)")},
        {"silence", Answer::silence(), S::failed("no response in 3.0s")},
    };
    for (const Case& c : cases) {
        ProxyProbeTarget target = layeredTarget(ProxyType::vmess);
        const RoundTrip r = runWith({c.answer}, [&](const ProxyProber& p) {
            return layeredprobe::streamDNSRoundTrip(p, target, "9.9.9.9", 53);
        });
        EXPECT_EQ(r.step, c.step) << c.name;
        // Plain packet encoding: the question's bytes alone.
        EXPECT_EQ(r.written, question) << c.name;
    }
}

// The target has the Vision flow but no stream security. The step must refuse it from its options,
// with no dial. The text is searched for "TLS" alone, so its wording can change.
TEST(LayeredProbe, VisionOverPlainTCPFailsBeforeAnyDial) {
    ProxyProbeTarget target = layeredTarget(ProxyType::vless);
    target.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
    const RoundTrip r = runWith({}, [&](const ProxyProber& p) {
        return layeredprobe::streamEgress(p, target, std::make_shared<ProxyLayerRecord>());
    });
    EXPECT_EQ(r.opens, 0);
    EXPECT_EQ(r.step.kind, S::Kind::failed);
    EXPECT_NE(r.step.text.find("TLS"), std::string::npos) << r.step.text;
}

TEST(LayeredProbe, RowsOfAVLESSTargetWithUDPOff) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    // Connections are handed out in the order queued. The first serves the transport row and has
    // no answers, since nothing is asked on it; the second carries the egress request.
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(std::vector<Answer>{}));
    // The scripted stream takes the place of the finished tunnel, so the answer is bare HTTP with
    // no VLESS header in front.
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(
        std::vector<Answer>{Answer::of(asciiReply("HTTP/1.1 204 No Content\r\n\r\n"))}));
    ProxyProber prober = virtualProber(vt, dialer);
    ProxyProbeTarget target = layeredTarget(ProxyType::vless);
    target.supportsUDP = false;
    auto run = start(vt, prober.probe(target, "9.9.9.9", 53));
    settle(vt, run, 10);
    ASSERT_TRUE(run->done);
    EXPECT_EQ(run->value->tcp, S::ok());
    EXPECT_EQ(run->value->handshake, S::ok());
    EXPECT_EQ(run->value->tcpConnect, S::na("VLESS"));
    EXPECT_EQ(run->value->udpAssociate, S::na("VLESS"));
    EXPECT_EQ(run->value->dnsRoundTrip, S::na("UDP off"));
    // The flow's own connection is let go before the probe opens its stream.
    EXPECT_GE(dialer->streams[0]->fake().cancelCount(), 1);
}

TEST(TrojanProbe, AMissingPasswordWritesNothingOnTheHandedConnection) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(std::vector<Answer>{}));
    ProxyProber prober = virtualProber(vt, dialer);
    ProxyProbeTarget target = layeredTarget(ProxyType::trojan);
    // An empty password is found only after the connection has been made, so the transport row is
    // still ok and the handshake row carries the error's own text.
    target.password = "";
    auto run = start(vt, prober.probe(target, "9.9.9.9", 53));
    settle(vt, run, 10);
    ASSERT_TRUE(run->done);
    EXPECT_EQ(run->value->tcp, S::ok());
    EXPECT_EQ(run->value->handshake, S::failed(TrojanError::passwordMissing().description()));
    EXPECT_EQ(run->value->tcpConnect, S::skipped());
    EXPECT_EQ(run->value->dnsRoundTrip, S::skipped());
    // The one dial is the flow's own: with the handshake failed, none is made for the DNS
    // question. The connection must be released without a byte written to it.
    EXPECT_EQ(dialer->opens, 1);
    EXPECT_TRUE(dialer->streams[0]->fake().sentBytes().empty());
    EXPECT_GE(dialer->streams[0]->fake().cancelCount(), 1);
}

TEST(TrojanProbe, RoundTripWritesTheRequestThenThePacket) {
    const ProxyProbeTarget target = layeredTarget(ProxyType::trojan);
    const Bytes question = reachability::dnsQuery("resolver.test", questionID);
    // The server's answer comes in the same framing as the question, with an address and port in
    // front of the DNS bytes.
    const Bytes packet = TrojanUDPPacket::encode(answerWithID(questionID), "9.9.9.9", 53);
    const RoundTrip good = runWith({Answer::of(packet)}, [&](const ProxyProber& p) {
        return trojanprobe::dnsRoundTrip(p, target, "9.9.9.9", 53);
    });
    // The request, with the password and the UDP command, opens the stream and must come before
    // the first packet.
    EXPECT_EQ(good.written, concatenated(TrojanRequest::make(target.password, TrojanRequest::Command::udp, "9.9.9.9", 53),
                                         TrojanUDPPacket::encode(question, "9.9.9.9", 53)));
    EXPECT_EQ(good.step, S::okMillis(0));

    // 0x07 is none of the address types Trojan knows (1, 3 and 4), so the packet cannot be
    // decoded. Its text must differ from "unexpected response", which is kept for a well-framed
    // packet holding the wrong DNS answer.
    const RoundTrip malformed = runWith({Answer::of(Bytes{0x07, 0x00})}, [&](const ProxyProber& p) {
        return trojanprobe::dnsRoundTrip(p, target, "9.9.9.9", 53);
    });
    EXPECT_EQ(malformed.step.kind, S::Kind::failed);
    EXPECT_NE(malformed.step.text, "unexpected response");

    const RoundTrip ended = runWith({Answer::close()}, [&](const ProxyProber& p) {
        return trojanprobe::dnsRoundTrip(p, target, "9.9.9.9", 53);
    });
    EXPECT_EQ(ended.step, S::failed("the server ended the association (no data)"));

    // A host name's length goes into one byte, which ends at 255, so 256 letters are one too many.
    const std::string longHost(256, 'a');
    const RoundTrip tooLong = runWith({}, [&](const ProxyProber& p) {
        return trojanprobe::dnsRoundTrip(p, target, longHost, 53);
    });
    EXPECT_EQ(tooLong.step, S::failed(TrojanError::requestTooLong().description()));
    // The request is made after the dial, so this failure costs one connection, unlike the option
    // checks that fail with none opened.
    EXPECT_EQ(tooLong.opens, 1);
}

// ShadowTLS and simple-obfs are both set. That is decided from the options alone, so the step
// fails with no connection opened.
TEST(ShadowsocksProbe, BothLowerLayersFailBeforeAnyDial) {
    ProxyProbeTarget target = layeredTarget(ProxyType::shadowsocks);
    target.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::chacha20IETFPoly1305, ShadowTLSOptions{}, std::nullopt,
                                            SimpleObfsOptions{}};
    const RoundTrip r = runWith({}, [&](const ProxyProber& p) { return shadowsocksprobe::streamStep(p, target); });
    EXPECT_EQ(r.step, S::failed("a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together"));
    EXPECT_EQ(r.opens, 0);
}

} // namespace
} // namespace muvelo
