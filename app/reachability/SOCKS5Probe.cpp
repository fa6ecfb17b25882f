#include "app/reachability/ProbeFailureTexts.h"
#include "app/reachability/ProbeWire.h"
#include "app/reachability/ProxyProber.h"
#include "platform/socks5/SOCKS5Wire.h"
#include "shared/ipc/ReadableErrorText.h"

#include <cstdio>

namespace muvelo::socks5probe {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

std::string failureText(const std::exception_ptr& error) { return ProxyProber::streamFailureText(error); }

// "%x" groups, zero runs kept: 2001:db8:0:0:0:0:0:1.
std::string ipv6Text(const Bytes& bytes, std::size_t at) {
    std::string text;
    for (int group = 0; group < 8; ++group) {
        char part[8];
        std::snprintf(part, sizeof part, "%x", unsigned(bytes[at + 2 * group]) << 8 | bytes[at + 2 * group + 1]);
        if (group) text += ':';
        text += part;
    }
    return text;
}

bool validUTF8(const Bytes& bytes, std::size_t from, std::size_t count) {
    const std::size_t end = from + count;
    for (std::size_t i = from; i < end;) {
        const uint8_t lead = bytes[i];
        std::size_t extra = 0;
        uint32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) extra = 1, least = 0x80;
        else if ((lead & 0xf0) == 0xe0) extra = 2, least = 0x800;
        else if ((lead & 0xf8) == 0xf0) extra = 3, least = 0x10000;
        else return false;
        if (i + extra >= end) return false;
        uint32_t value = lead & (0x3f >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return false;
            value = value << 6 | (bytes[i + k] & 0x3f);
        }
        if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

asio::awaitable<void> greet(const ProxyProber& prober, std::shared_ptr<net::Connection> connection,
                            std::optional<std::string> username, std::optional<std::string> password) {
    const ProbeIO& io = prober.io();
    const bool credentials = username.has_value() && password.has_value();
    Bytes greeting = credentials ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
    co_await io.send(std::move(greeting), connection);
    const Bytes selection = co_await io.receive(connection, 2);
    if (selection.size() < 2 || selection[0] != 0x05) throw ProbeError("bad SOCKS5 reply");
    const uint8_t method = selection[1];
    if (method == 0xFF) throw ProbeError("no acceptable auth method");
    if (method != 0x02) co_return;
    if (!credentials) throw ProbeError("auth required");
    if (username->size() > 255 || password->size() > 255) throw ProbeError("credentials longer than SOCKS5 allows");
    Bytes request{0x01, uint8_t(username->size())};
    request.insert(request.end(), username->begin(), username->end());
    request.push_back(uint8_t(password->size()));
    request.insert(request.end(), password->begin(), password->end());
    co_await io.send(std::move(request), connection);
    const Bytes status = co_await io.receive(connection, 2);
    if (status.size() < 2 || status[1] != 0x00) throw ProbeError("auth failed");
}

asio::awaitable<void> connect(const ProxyProber& prober, std::shared_ptr<net::Connection> connection,
                              std::string host, uint16_t port) {
    // The length travels in one byte: a longer name would wrap it into another request.
    if (host.size() > 255) throw ProbeError("domain too long");
    Bytes request{0x05, 0x01, 0x00, 0x03, uint8_t(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(uint8_t(port >> 8));
    request.push_back(uint8_t(port & 0xff));
    co_await prober.io().send(std::move(request), connection);
    const Bytes reply = co_await prober.io().receive(connection, 2);
    if (reply.size() < 2 || reply[0] != 0x05) throw ProbeError("bad CONNECT reply");
    if (reply[1] != 0x00) throw ProbeError("CONNECT refused (code " + std::to_string(unsigned(reply[1])) + ": " +
                                                  std::string(reachability::socks5ReplyWords(reply[1])) + ")");
}

asio::awaitable<ProbeStep> connectStep(const ProxyProber& prober, const ProxyProbeTarget& target) {
    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await prober.dialer().open(target.transportEndpoint(), {}, nullptr, prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ProbeStep::failed(failureText(failure));
    try {
        co_await greet(prober, connection, target.username, target.password);
        co_await connect(prober, connection, prober.endpoints().egressHost, prober.endpoints().egressPort);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        co_return ProbeStep::failed(failureText(failure));
    }
    ProbeStep step = co_await prober.checkEgress(connection, {}, target);
    connection->cancel();
    co_return step;
}

asio::awaitable<std::pair<std::string, uint16_t>> udpAssociate(const ProxyProber& prober,
                                                               std::shared_ptr<net::Connection> connection,
                                                               std::string proxyHost) {
    const ProbeIO& io = prober.io();
    Bytes request{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await io.send(std::move(request), connection);
    Bytes reply = co_await io.receive(connection, 4);
    // Each check looks only at bytes the reply holds: a short reply fails, it is never read past its end.
    if (reply.empty() || reply[0] != 0x05) throw ProbeError("bad ASSOCIATE reply");
    if (reply.size() < 2) throw ProbeError("bad ASSOCIATE reply");
    if (reply[1] != 0x00) throw ProbeError("ASSOCIATE rejected (code " + std::to_string(unsigned(reply[1])) + ": " +
                                                  std::string(reachability::socks5ReplyWords(reply[1])) + ")");
    if (reply.size() < 4) throw ProbeError("bad ASSOCIATE reply");
    const uint8_t type = reply[3];
    if (type != 0x01 && type != 0x03 && type != 0x04) throw ProbeError("bad ASSOCIATE address type");
    auto fill = [&]() -> std::size_t {
        if (type == 0x01) return 10;
        if (type == 0x04) return 22;
        return reply.size() < 5 ? 5 : 7 + std::size_t(reply[4]);
    };
    for (std::size_t needed = fill(); reply.size() < needed; needed = fill()) {
        const Bytes more = co_await io.receive(connection, 1);
        reply.insert(reply.end(), more.begin(), more.end());
    }
    std::string host;
    std::size_t portAt = 0;
    if (type == 0x01) {
        host = std::to_string(reply[4]) + "." + std::to_string(reply[5]) + "." + std::to_string(reply[6]) + "." +
               std::to_string(reply[7]);
        portAt = 8;
    } else if (type == 0x04) {
        host = ipv6Text(reply, 4);
        portAt = 20;
    } else {
        const std::size_t length = reply[4];
        host = validUTF8(reply, 5, length) ? std::string(reply.begin() + 5, reply.begin() + 5 + std::ptrdiff_t(length))
                                           : proxyHost;
        portAt = 5 + length;
    }
    const uint16_t port = uint16_t(uint16_t(reply[portAt]) << 8 | reply[portAt + 1]);
    if (host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0") host = proxyHost;
    co_return std::pair<std::string, uint16_t>{host, port};
}

asio::awaitable<ProbeStep> relayDNSRoundTrip(const ProxyProber& prober, std::shared_ptr<net::Connection> control,
                                             std::string relayHost, uint16_t relayPort, std::string dnsHost,
                                             uint16_t dnsPort) {
    const ProbeIO& io = prober.io();
    const uint16_t id = prober.drawQuestionID();
    Bytes datagram;
    try {
        datagram = reachability::socksUDPDatagram(reachability::dnsQuery(prober.endpoints().resolverName, id),
                                                  dnsHost, dnsPort);
    } catch (const reachability::WireError&) {
        co_return ProbeStep::failed("encapsulation error");
    }
    std::shared_ptr<net::Connection> relay =
        prober.dialer().makeUDP(net::Endpoint::hostPort(relayHost, relayPort), control->parameters().requiredInterface);
    bool ready = true;
    try {
        co_await io.waitUntilReady(relay, prober.ioTimeout());
    } catch (...) {
        ready = false;
    }
    if (!ready) {
        relay->cancel();
        co_return ProbeStep::failed("relay unreachable");
    }
    // From just before the send, on the monotonic clock: a step of the wall clock cannot bend it.
    const rt::ContinuousInstant start = prober.clock().continuousNow();
    bool sent = true;
    try {
        co_await io.send(std::move(datagram), relay);
    } catch (...) {
        sent = false;
    }
    if (!sent) {
        relay->cancel();
        co_return ProbeStep::failed("relay write failed");
    }
    std::optional<Bytes> payload;
    try {
        const Bytes answer = co_await io.receive(relay, 1, prober.udpResponseTimeout());
        payload = reachability::socksUDPPayload(answer);
    } catch (...) {
    }
    relay->cancel();
    if (!payload) co_return ProbeStep::failed(prober.noResponseError().message());
    const auto replyID = reachability::dnsReplyID(*payload);
    if (!replyID || *replyID != id) co_return ProbeStep::failed("unexpected response");
    co_return ProbeStep::okMillis(prober.millisSince(start));
}

asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<net::Connection> control) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    std::exception_ptr failure;
    try {
        co_await greet(prober, control, target.username, target.password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        control->cancel();
        co_return call.makeResult.upToHandshake(ProbeStep::ok(), ProxyProber::handshakeFailureStep(failure, target));
    }
    ProbeStep tcpConnect = co_await connectStep(prober, target);
    std::pair<std::string, uint16_t> relay;
    try {
        relay = co_await udpAssociate(prober, control, target.host);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        control->cancel();
        co_return call.makeResult(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect),
                                  ProbeStep::failed(failureText(failure)), ProbeStep::skipped());
    }
    ProbeStep dns = co_await relayDNSRoundTrip(prober, control, relay.first, relay.second, call.dnsHost, call.dnsPort);
    control->cancel();
    co_return call.makeResult(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect), ProbeStep::ok(), std::move(dns));
}

} // namespace muvelo::socks5probe
