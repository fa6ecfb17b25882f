/*
 * Tests a Shadowsocks proxy in two ways and reports each as a step: an egress check through the
 * stream layers and, when the target supports UDP, one DNS question in an encrypted datagram. The
 * entry point at the end awaits them one after the other, and each opens and cancels a connection
 * of its own. Failures of setting up, sending and receiving are caught where they happen and
 * become a failed step with a short text. The stream's layers and the step that opened them share
 * one record, through which a failure inside a layer reaches the result.
 */
#include "app/reachability/StreamKindProbes.h"

#include "app/reachability/ProbeWire.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/shadowsocks/ShadowsocksDatagramCodec.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"
#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"

#include <algorithm>
#include <array>

namespace muvelo::shadowsocksprobe {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

constexpr int64_t probeCoalescingWindow = 50;

// Throws when the target has no cipher settings, so both callers run it inside a try. Code that
// dereferences target.shadowsocks afterwards relies on this check having passed.
ShadowsocksKeyMaterial keyMaterial(const ProxyProbeTarget& target) {
    if (!target.shadowsocks) throw ShadowsocksError::invalidKey("the proxy has no cipher");
    return ShadowsocksKeyMaterial::make(target.shadowsocks->method, target.password);
}

// The Shadowsocks layer toward the connectivity-check host, over ShadowTLS or simple-obfs when set.
std::vector<ProxyLayerSpec> streamLayers(const ProxyProber& prober, const ProxyProbeTarget& target,
                                         const ProxyTransportEndpoint& endpoint,
                                         const std::shared_ptr<ProxyLayerRecord>& record) {
    ShadowsocksKeyMaterial material = keyMaterial(target);
    auto settings = std::make_shared<ShadowsocksLayerSettings>();
    settings->material = std::move(material);
    settings->targetHost = prober.endpoints().egressHost;
    settings->targetPort = prober.endpoints().egressPort;
    settings->coalescingWindow = probeCoalescingWindow;
    settings->environment = ProxyCodecEnvironment::system();
    // The step that opens the stream holds this same record and asks it for a stored failure
    // afterwards.
    settings->record = record;
    return ProxyConnectionLayers::shadowsocksLayers(*target.shadowsocks, std::move(settings), endpoint.port,
                                                    ProxyConnectionLayers::ShadowTLSHello::prepared);
}

// Sorts the error by type through a rethrow, so it must not be null. An empty result means the
// failure was no Shadowsocks error, and the caller picks its own text.
std::optional<std::string> shadowsocksText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ShadowsocksError&) {
        return ProxyProber::streamFailureText(error);
    } catch (...) {
    }
    return std::nullopt;
}

// Takes the low byte of eight separate draws: a draw of 0x1234 contributes 0x34.
std::array<uint8_t, 8> sessionID(const ProxyProber& prober) {
    std::array<uint8_t, 8> id{};
    for (uint8_t& b : id) b = uint8_t(prober.drawQuestionID() & 0xff);
    return id;
}

} // namespace

// Asks the record for a failure twice, after a failed opening and after the egress check, because
// a layer can fail at either point.
asio::awaitable<ProbeStep> streamStep(const ProxyProber& prober, const ProxyProbeTarget& target) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    // Building the layers belongs inside the try as well: the key material can throw before
    // anything is dialled.
    try {
        ProxyConnectionLayers layers = ProxyConnectionLayers::of(streamLayers(prober, target, endpoint, record), record);
        connection = co_await prober.dialer().open(endpoint, std::move(layers.protocols), record, prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // What a layer stored takes precedence over what the opening threw.
        if (std::exception_ptr stored = record->storedFailure()) failure = stored;
        co_return ProbeStep::failed(ProxyProber::streamFailureText(failure));
    }
    ProbeStep step = co_await prober.checkEgress(connection, {}, target);
    // A reply that did not decrypt still reads as bytes to the egress check: the layer's verdict wins.
    if (std::exception_ptr stored = record->storedFailure()) step = ProbeStep::failed(ProxyProber::streamFailureText(stored));
    connection->cancel();
    co_return step;
}

asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, const ProxyProbeTarget& target,
                                        std::string dnsHost, uint16_t dnsPort) {
    // Optional because construction can throw, while the codec must outlive the try block: the
    // same object seals the question and opens the answer.
    std::optional<ShadowsocksDatagramCodec> codec;
    std::exception_ptr failure;
    try {
        codec.emplace(keyMaterial(target), ProxyCodecEnvironment::system(), sessionID(prober));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ProbeStep::failed(readableErrorText(failure));
    // Without a UDP port of its own the target's general port serves, clamped so that the later
    // cast to 16 bits cannot wrap: 70000 becomes 65535, not 4464.
    const int64_t port = target.shadowsocks->udpPort ? int64_t(*target.shadowsocks->udpPort)
                                                      : std::clamp<int64_t>(target.port, 0, 65535);
    const uint16_t id = prober.drawQuestionID();
    Bytes datagram;
    try {
        datagram = codec->encapsulate(reachability::dnsQuery(prober.endpoints().resolverName, id), dnsHost, dnsPort);
    } catch (...) {
        co_return ProbeStep::failed("encapsulation error");
    }
    // Straight to the server, leaving by the proxy's interface; a front proxy carries no datagram.
    std::shared_ptr<net::Connection> relay;
    bool ready = true;
    try {
        relay = prober.dialer().makeUDP(net::Endpoint::hostPort(target.host, uint16_t(port)),
                                        ProxyTransportConnection::requiredInterface(target.transportEndpoint()));
        co_await prober.io().waitUntilReady(relay, prober.ioTimeout());
    } catch (...) {
        ready = false;
    }
    if (!ready) {
        // Null when makeUDP itself threw; when only the wait failed, the relay exists and has to
        // be cancelled.
        if (relay) relay->cancel();
        co_return ProbeStep::failed("relay unreachable");
    }
    // Read once the relay is ready, so the reported time covers sending, waiting and decrypting,
    // but not the setup.
    const rt::ContinuousInstant start = prober.clock().continuousNow();
    bool sent = true;
    try {
        co_await prober.io().send(std::move(datagram), relay);
    } catch (...) {
        sent = false;
    }
    if (!sent) {
        relay->cancel();
        co_return ProbeStep::failed("relay write failed");
    }
    Bytes payload;
    // Receiving and decrypting share one handler; the error's type tells them apart below.
    try {
        const Bytes answer = co_await prober.io().receive(relay, 1, prober.udpResponseTimeout());
        payload = codec->decapsulate(answer).payload;
    } catch (...) {
        failure = std::current_exception();
    }
    relay->cancel();
    // A Shadowsocks error keeps its own text, while another failure, such as a timeout, is
    // reported as no response.
    if (failure) co_return ProbeStep::failed(shadowsocksText(failure).value_or(prober.noResponseError().message()));
    const auto replyID = reachability::dnsReplyID(payload);
    // Decrypting is not enough: the reply must carry the ID drawn for this question. A payload
    // without a readable ID fails the same way.
    if (!replyID || *replyID != id) co_return ProbeStep::failed("unexpected response");
    co_return ProbeStep::okMillis(prober.millisSince(start));
}

asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<net::Connection> connection) {
    // The probe opens connections of its own.
    if (connection) connection->cancel();
    ProbeStep handshake = co_await streamStep(call.prober, call.target);
    // This row stands when the target has no UDP. Otherwise the DNS step replaces it, and it runs
    // even if the stream step failed.
    ProbeStep dns = ProbeStep::na("UDP off");
    if (call.target.supportsUDP) dns = co_await dnsRoundTrip(call.prober, call.target, call.dnsHost, call.dnsPort);
    co_return call.makeResult(ProbeStep::ok(), std::move(handshake), ProbeStep::na("Shadowsocks"),
                              ProbeStep::na("Shadowsocks"), std::move(dns));
}

} // namespace muvelo::shadowsocksprobe
