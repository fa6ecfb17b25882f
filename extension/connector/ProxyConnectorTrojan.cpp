#include "extension/connector/ProxyConnector.h"

#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/TrojanRequest.h"

#include <charconv>

namespace muvelo {

namespace net = platform::net;

namespace {

using TrojanStreamTransport = ProxyStreamOptions::Transport;

std::string trojanSecondsText(double seconds) {
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, seconds);
    std::string text(digits, result.ptr);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string trojanXHTTPModeName(const ProxyTransportEndpoint& endpoint) {
    const ProxyStreamOptions& stream = *endpoint.stream;
    XHTTPMode mode = stream.xhttpMode;
    if (mode == XHTTPMode::auto_) {
        if (!stream.security.isReality()) mode = XHTTPMode::packetUp;
        else mode = endpoint.xhttpDownloadEndpoint() ? XHTTPMode::streamUp : XHTTPMode::streamOne;
    }
    switch (mode) {
    case XHTTPMode::packetUp: return "packet-up";
    case XHTTPMode::streamUp: return "stream-up";
    case XHTTPMode::streamOne: return "stream-one";
    case XHTTPMode::auto_: break;
    }
    return "auto";
}

// How a Trojan proxy's bytes travel, for the opening line: REALITY or TLS/TCP and the stream transport.
std::string trojanTransportDescription(const ProxyProfileDTO& profile) {
    const ProxyTransportEndpoint endpoint(profile);
    const std::string grpcMode = profile.stream && profile.stream->grpcMultiMode ? "multi" : "gun";
    if (profile.stream && profile.stream->security.isReality()) {
        switch (profile.stream->transport) {
        case TrojanStreamTransport::grpc: return "REALITY, gRPC " + grpcMode;
        case TrojanStreamTransport::xhttp: return "REALITY, XHTTP " + trojanXHTTPModeName(endpoint);
        default: return "REALITY";
        }
    }
    const ProxyTransport transport = endpoint.transport();
    std::string text = transport.isTLS() || transport.isQUIC() ? "TLS" : "TCP";
    if (!profile.stream) return text;
    switch (profile.stream->transport) {
    case TrojanStreamTransport::tcp: break;
    case TrojanStreamTransport::webSocket: text += ", WebSocket"; break;
    case TrojanStreamTransport::httpUpgrade: text += ", HTTP upgrade"; break;
    case TrojanStreamTransport::httpHeader: text += ", HTTP header obfuscation"; break;
    case TrojanStreamTransport::grpc: text += ", gRPC " + grpcMode; break;
    case TrojanStreamTransport::xhttp: text += ", XHTTP " + trojanXHTTPModeName(endpoint); break;
    }
    return text;
}

std::shared_ptr<ProxyLayerRecord> trojanRecord(const ProxyProfileDTO& profile) {
    return std::make_shared<ProxyLayerRecord>([name = profile.name](std::exception_ptr failure) {
        std::string text = "unknown error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        PubLog::proxy().warning("Trojan proxy \"" + name + "\": " + text);
    });
}

// One transport connection with the stream layers as its framer. The gRPC stream and the XHTTP tunnel
// carry the stream themselves; this build has neither.
asio::awaitable<std::shared_ptr<net::Connection>> trojanCarrier(const ProxyProfileDTO& profile,
                                                                const std::shared_ptr<ProxyLayerRecord>& record,
                                                                double timeout) {
    ProxyTransportEndpoint endpoint(profile);
    std::vector<ProxyLayerSpec> layers =
        ProxyConnectionLayers::streamLayers(endpoint, record, ProxyCodecEnvironment::system());
    if (endpoint.stream && (endpoint.stream->transport == TrojanStreamTransport::grpc ||
                            endpoint.stream->transport == TrojanStreamTransport::xhttp))
        throw ProxyConnectorError::kindUnavailable(ProxyType::trojan);
    // A stack missing one of its layers would refuse to run; say plainly that this build lacks it.
    for (const ProxyLayerSpec& spec : layers)
        if (!spec.makeLayer()) throw ProxyConnectorError::kindUnavailable(ProxyType::trojan);
    std::vector<std::shared_ptr<const net::FramerOptions>> protocols;
    if (!layers.empty())
        protocols.push_back(ProxyConnectionLayers::writeFramerOptions(std::move(layers), record,
                                                                      ProxyConnectionLayers::departureWindow));
    auto opening = ProxyTransportConnection::open(std::move(endpoint), std::move(protocols), record, timeout);
    co_return co_await std::move(opening);
}

} // namespace

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::openTrojanStream(ProxyProfileDTO profile,
                                                                                  std::string host, uint16_t port,
                                                                                  TimeoutSettings timeouts) {
    const PubLog& log = PubLog::proxy();
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to Trojan server " + profile.host + ":" + std::to_string(profile.port) + " (" +
                 trojanTransportDescription(profile) + ", timeout: " + trojanSecondsText(timeouts.tcpConnectTimeout) +
                 "s)");
    std::shared_ptr<ProxyLayerRecord> record = trojanRecord(profile);

    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        auto opening = trojanCarrier(profile, record, timeouts.tcpConnectTimeout);
        connection = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A layer's refusal says more than the connection failure it caused.
        if (std::exception_ptr recorded = record->storedFailure()) std::rethrow_exception(recorded);
        std::rethrow_exception(failure);
    }
    layerRecords().setRecord(record, connection);
    reportInterfaceBinding(*connection, profile);

    const TrojanClient client(connection, host, port, profile.password);
    try {
        auto sending = sendTrojanRequest(client, timeouts.socks5HandshakeTimeout);
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        std::rethrow_exception(failure);
    }
    log.infoTrojanTunnelEstablished(host, port);
    co_return connection;
}

} // namespace muvelo
