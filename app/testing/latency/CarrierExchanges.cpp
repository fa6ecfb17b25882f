#include "app/testing/latency/SessionExchanges.h"

#include "app/reachability/SessionKindProbes.h"
#include "app/testing/latency/LatencyError.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/Executor.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/anytls/AnyTLSPaddingScheme.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HTTP2ProxyHeaders.h"
#include "shared/runtime/ResumeGate.h"
#include "shared/transport/AnyTLSSession.h"
#include "shared/transport/HTTP2ConnectTunnel.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/TUICError.h"

namespace muvelo::latency {

namespace net = platform::net;
namespace rt = platform::runtime;
using URLTestExchange::Target;

namespace {

constexpr const char* closedByMuvelo = "closed by Muvelo";

// What one carrier exchange holds, given up in order on every path out: the stream (or its local
// connection) first, then the carrier.
struct CarrierHold {
    std::shared_ptr<net::Connection> stream;
    std::function<void()> closeCarrier;
    ~CarrierHold() {
        if (stream) stream->cancel();
        if (closeCarrier) closeCarrier();
    }
};

void refuseProxyPortOutOfRange(const ProxyTransportEndpoint& endpoint) {
    if (endpoint.port < 0 || endpoint.port > 65535) throw LatencyError::of(LatencyError::Case::invalidTargetPort);
}

// A pause on the exchange's clock.
asio::awaitable<void> carrierPause(Clock& clock, double seconds) {
    auto gate = std::make_shared<ResumeGate>();
    std::shared_ptr<rt::ScheduledWake> wake;
    auto arm = [&](rt::Continuation<void> waiter) {
        GatedContinuation<void> gated(std::move(waiter), gate);
        wake = clock.schedule(rt::ClockKind::continuous, clock.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(seconds)),
                              rt::Executor::shared().executor(), [gated] { gated.resume(); });
    };
    co_await rt::withCheckedContinuation<void>(arm, "latency.carrierPause");
}

bool hasUserName(const std::optional<std::string>& username) { return username && !username->empty(); }

} // namespace

bool usesHTTP3(const ProxyTransportEndpoint& endpoint) {
    if (endpoint.type == ProxyType::masque) return true;
    return endpoint.type == ProxyType::trustTunnel && endpoint.http2 && endpoint.http2->usesHTTP3;
}

std::vector<HTTP2HeaderField> http2ConnectFields(const ProxyTransportEndpoint& endpoint,
                                                 const std::optional<std::string>& username,
                                                 const std::optional<std::string>& password, const Target& target) {
    std::vector<HTTP2HeaderField> fields{{":method", "CONNECT"}, {":authority", authorityText(target.host, target.port)}};
    if (hasUserName(username))
        fields.push_back({"proxy-authorization",
                          "Basic " + *basicAuthorizationValue(username, password ? password : std::string())});
    if (endpoint.type == ProxyType::trustTunnel) fields.push_back({"user-agent", defaultUserAgent()});
    for (auto& field : expandedHeaders(endpoint.http2)) fields.push_back(std::move(field));
    return fields;
}

HTTP3ProxyConnection::Settings http3Settings(const ProxyTransportEndpoint& endpoint, std::optional<std::string> username,
                                             std::optional<std::string> password) {
    HTTP3ProxyConnection::Settings settings;
    settings.host = endpoint.host;
    settings.port = static_cast<uint16_t>(endpoint.port);
    settings.username = std::move(username);
    settings.password = std::move(password);
    settings.options = endpoint.http2;
    settings.sendsUserAgent = endpoint.type == ProxyType::trustTunnel;
    settings.carriesUDP = endpoint.type == ProxyType::masque;
    settings.tls = endpoint.tls;
    settings.interface = ProxyTransportConnection::requiredInterface(endpoint);
    if (endpoint.masque) settings.hopping = QUICProxyConnection::Hopping::over(endpoint.masque->ports, endpoint.masque->hopInterval);
    settings.log = [](std::string) {};
    settings.environment = ProxyCodecEnvironment::system();
    return settings;
}

asio::awaitable<ExchangeRounds> hysteria2Exchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                  std::optional<std::string> password, Target target, Clock& clock) {
    refuseProxyPortOutOfRange(endpoint);
    Hysteria2Connection::Settings settings;
    settings.host = endpoint.host;
    settings.port = static_cast<uint16_t>(endpoint.port);
    settings.password = password.value_or("");
    settings.options = endpoint.hysteria2;
    settings.tls = endpoint.tls;
    settings.interface = ProxyTransportConnection::requiredInterface(endpoint);
    settings.environment = ProxyCodecEnvironment::system();
    std::shared_ptr<Hysteria2Connection> connection = co_await dialer.openHysteria2(std::move(settings), stepTimeout);
    CarrierHold hold;
    hold.closeCarrier = [connection] { connection->close(closedByMuvelo); };
    hold.stream = connection->openStream();
    // The stream's readiness, the TCP request and its response share one deadline; a refusal is
    // destinationRefused with the server's words, before any test request.
    co_await connection->requestTCP(hold.stream, target.host, target.port, stepTimeout);
    co_return co_await rounds(*hold.stream, target, nullptr, clock);
}

asio::awaitable<ExchangeRounds> tuicExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                             std::optional<std::string> username, std::optional<std::string> password,
                                             Target target, Clock& clock) {
    refuseProxyPortOutOfRange(endpoint);
    TUICConnection::Settings settings;
    settings.host = endpoint.host;
    settings.port = static_cast<uint16_t>(endpoint.port);
    settings.userID = username.value_or("");
    settings.password = password.value_or("");
    settings.options = endpoint.tuic;
    settings.tls = endpoint.tls;
    settings.interface = ProxyTransportConnection::requiredInterface(endpoint);
    settings.environment = ProxyCodecEnvironment::system();
    std::shared_ptr<TUICConnection> connection = co_await dialer.openTUIC(std::move(settings), stepTimeout);
    CarrierHold hold;
    hold.closeCarrier = [connection] { connection->close(closedByMuvelo); };
    hold.stream = connection->openStream();
    std::exception_ptr failure;
    try {
        co_await connection->requestTCP(hold.stream, target.host, target.port, stepTimeout);
    } catch (const TUICError& e) {
        // The request's stream can break as the server drops the connection, before the connection
        // has recorded why: that end is waited for below, as a broken round's is.
        if (e.errorCase() != TUICError::Case::connectionClosed) throw;
        failure = std::current_exception();
    }
    std::optional<ExchangeRounds> measured;
    if (!failure) {
        try {
            measured = co_await rounds(*hold.stream, target, nullptr, clock);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) co_return *measured;
    // A TUIC server answers nothing to the credentials: it drops a connection whose credentials it
    // refuses, which the connection records a little after the stream broke.
    for (int look = 0; look <= 20; ++look) {
        if (connection->hasEnded())
            if (std::exception_ptr recorded = connection->endError()) std::rethrow_exception(recorded);
        if (look == 20) break;
        co_await carrierPause(clock, 0.05);
    }
    std::rethrow_exception(failure);
}

asio::awaitable<ExchangeRounds> anytlsExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> password, Target target, Clock& clock) {
    if (!password || password->empty()) throw AnyTLSError::passwordMissing();
    std::optional<std::string> client;
    if (endpoint.anytls && endpoint.anytls->client) client = AnyTLSOptions::acceptedClient(*endpoint.anytls->client);
    const std::string name = endpoint.host;
    std::shared_ptr<net::Connection> connection = co_await dialer.open(std::move(endpoint), {}, nullptr, stepTimeout);
    AnyTLSSession::Context context;
    context.seq = 1;
    context.paddingScheme = AnyTLSPaddingScheme::defaultScheme();
    context.onPaddingScheme = [](AnyTLSPaddingScheme) {};
    context.log = [](std::string) {};
    context.name = name;
    std::shared_ptr<AnyTLSSession> session;
    try {
        session = AnyTLSSession::make(connection, std::move(context), *password, std::move(client));
    } catch (...) {
        connection->cancel();
        throw;
    }
    CarrierHold hold;
    hold.closeCarrier = [session] { session->close(); };
    session->start();
    auto record = std::make_shared<ProxyLayerRecord>();
    hold.stream = co_await anytlsprobe::openBridgedStream(session, target.host, target.port, record, stepTimeout);
    co_return co_await rounds(*hold.stream, target, record.get(), clock);
}

asio::awaitable<ExchangeRounds> http2ConnectExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                     std::optional<std::string> username, std::optional<std::string> password,
                                                     Target target, Clock& clock) {
    std::vector<HTTP2HeaderField> request = http2ConnectFields(endpoint, username, password, target);
    const int64_t streams = http2StreamLimit(endpoint.http2);
    std::shared_ptr<HTTP2Session> session = co_await dialer.openHTTP2(std::move(endpoint), streams, stepTimeout);
    CarrierHold hold;
    hold.closeCarrier = [session] { session->close(); };
    if (!session->reserveStream()) throw HTTP2Error::noStreamAvailable();
    auto record = std::make_shared<ProxyLayerRecord>();
    hold.stream = co_await openHTTP2ConnectTunnel(session, std::move(request), hasUserName(username), record, stepTimeout);
    co_return co_await rounds(*hold.stream, target, record.get(), clock);
}

asio::awaitable<ExchangeRounds> http3ConnectExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                     std::optional<std::string> username, std::optional<std::string> password,
                                                     Target target, Clock& clock) {
    refuseProxyPortOutOfRange(endpoint);
    HTTP3ProxyConnection::Settings settings = http3Settings(endpoint, std::move(username), std::move(password));
    std::shared_ptr<HTTP3ProxyConnection> connection = co_await dialer.openHTTP3(std::move(settings), stepTimeout);
    CarrierHold hold;
    hold.closeCarrier = [connection] { connection->close(closedByMuvelo); };
    auto record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<net::Connection> stream = connection->openStream();
    hold.stream = co_await connection->openRequestStream(std::move(stream), target.host, target.port, stepTimeout, record);
    co_return co_await rounds(*hold.stream, target, record.get(), clock);
}

} // namespace muvelo::latency
