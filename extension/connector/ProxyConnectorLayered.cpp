#include "extension/connector/ProxyConnector.h"

#include "extension/connector/ProxyConnectorHTTP2.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/ProxyConnectorXHTTP.h"

#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/XHTTPOpening.h"

namespace muvelo {

namespace net = platform::net;

namespace {

using LayeredTransport = ProxyStreamOptions::Transport;

bool layeredStreamKind(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

std::string layeredXHTTPModeName(XHTTPMode mode) {
    switch (mode) {
    case XHTTPMode::packetUp: return "packet-up";
    case XHTTPMode::streamUp: return "stream-up";
    case XHTTPMode::streamOne: return "stream-one";
    case XHTTPMode::auto_: break;
    }
    return "auto";
}

std::string layeredGRPCModeName(const ProxyStreamOptions& stream) { return stream.grpcMultiMode ? "multi" : "gun"; }

// A stream carried inside HTTP/2 or XHTTP rather than on one connection.
bool layeredCarriedApart(const ProxyTransportEndpoint& endpoint) {
    return layeredStreamKind(endpoint.type) && endpoint.stream &&
           (endpoint.stream->transport == LayeredTransport::grpc || endpoint.stream->transport == LayeredTransport::xhttp);
}

} // namespace

std::string ProxyConnector::transportDescription(const ProxyProfileDTO& profile) {
    const ProxyTransportEndpoint endpoint(profile);
    const bool streamKind = layeredStreamKind(profile.type) && profile.stream;
    const bool vision = profile.vless && profile.vless->flow == VLESSFlow::vision;
    if (streamKind && profile.stream->security.isReality()) {
        switch (profile.stream->transport) {
        case LayeredTransport::grpc: return "REALITY, gRPC " + layeredGRPCModeName(*profile.stream);
        case LayeredTransport::xhttp: return "REALITY, XHTTP " + layeredXHTTPModeName(resolveXHTTPMode(endpoint));
        default: return vision ? "REALITY, Vision" : "REALITY";
        }
    }
    if (endpoint.runsVisionOverOwnTLS()) return "TLS, Vision";
    const ProxyTransport transport = endpoint.transport();
    std::string text = transport.isTLS() || transport.isQUIC() ? "TLS" : "TCP";
    if (!streamKind) return text;
    switch (profile.stream->transport) {
    case LayeredTransport::tcp: break;
    case LayeredTransport::webSocket: text += ", WebSocket"; break;
    case LayeredTransport::httpUpgrade: text += ", HTTP upgrade"; break;
    case LayeredTransport::httpHeader: text += ", HTTP header obfuscation"; break;
    case LayeredTransport::grpc: text += ", gRPC " + layeredGRPCModeName(*profile.stream); break;
    case LayeredTransport::xhttp: text += ", XHTTP " + layeredXHTTPModeName(resolveXHTTPMode(endpoint)); break;
    }
    return text;
}

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::openLayeredCarrier(ProxyProfileDTO profile,
                                                                                    ProxyTransportEndpoint endpoint,
                                                                                    ProxyConnectionLayers layers,
                                                                                    double timeout,
                                                                                    ProxyConnectorPools& pools,
                                                                                    FrontProxyDialer front,
                                                                                    platform::runtime::Clock& clock) {
    if (layeredCarriedApart(endpoint) && endpoint.stream->transport == LayeredTransport::grpc) {
        auto calling = openGRPCGunCarrier(std::move(profile), std::move(endpoint), std::move(layers), timeout,
                                          pools.http2(), std::move(front));
        co_return co_await std::move(calling);
    }
    if (layeredCarriedApart(endpoint)) {
        auto tunnelling = openXHTTPCarrier(std::move(profile), std::move(endpoint), std::move(layers), timeout,
                                           pools.http2(), pools.http3(), pools.tlsIdentities(), std::move(front),
                                           clock);
        co_return co_await std::move(tunnelling);
    }
    auto opening = ProxyTransportConnection::open(std::move(endpoint), std::move(layers.protocols),
                                                  std::move(layers.record), timeout, std::move(front),
                                                  pools.tlsIdentities(), clock);
    co_return co_await std::move(opening);
}

void ProxyConnector::requireEveryLayer(const ProxyConnectionLayers& layers, ProxyType type) {
    for (const auto& options : layers.protocols) {
        const auto* specs =
            options ? options->valueAs<std::vector<ProxyLayerSpec>>(ProxyLayerStack::layersKey) : nullptr;
        if (!specs) continue;
        for (const ProxyLayerSpec& spec : *specs)
            if (!spec.makeLayer()) throw ProxyConnectorError::kindUnavailable(type);
    }
}

std::shared_ptr<ProxyLayerRecord> ProxyConnector::layerRecord(const ProxyProfileDTO& profile) {
    const std::string kind(displayName(profile.type));
    auto make = [&kind, &profile]() -> ProxyLayerRecord::FailureHandler {
        return [kind, name = profile.name](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const CancellationError&) {
                // Our own ending of the connection (a flow closed, the proxy changed): no fault of the proxy.
                PubLog::proxy().debug(kind + " proxy \"" + name + "\": ended by Muvelo");
            } catch (const std::exception& e) {
                PubLog::proxy().warning(kind + " proxy \"" + name + "\": " + e.what());
            } catch (...) {
                PubLog::proxy().warning(kind + " proxy \"" + name + "\": unknown error");
            }
        };
    };
    return std::make_shared<ProxyLayerRecord>(failureNotes().note(kind + '\n' + profile.name, make));
}

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::openRecordedCarrier(const ProxyProfileDTO& profile,
                                                                                     ProxyConnectionLayers layers,
                                                                                     double timeout,
                                                                                     ProxyConnectorPools& pools,
                                                                                     FrontProxyDialer front,
                                                                                     platform::runtime::Clock& clock) {
    const std::shared_ptr<ProxyLayerRecord> record = layers.record;
    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        auto opening = openLayeredCarrier(profile, ProxyTransportEndpoint(profile), std::move(layers), timeout,
                                          pools, std::move(front), clock);
        connection = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A layer's refusal says more than the connection failure it caused.
        if (std::exception_ptr recorded = record ? record->storedFailure() : nullptr) std::rethrow_exception(recorded);
        std::rethrow_exception(failure);
    }
    if (record) layerRecords().setRecord(record, connection);
    reportInterfaceBinding(*connection, profile);
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::openLayeredStream(ProxyProfileDTO profile,
                                                                                   std::string host, uint16_t port,
                                                                                   TimeoutSettings timeouts,
                                                                                   ProxyConnectorPools& pools,
                                                                                   platform::runtime::Clock& clock) {
    const double timeout = timeouts.tcpConnectTimeout;
    const std::string kind(displayName(profile.type));
    auto record = layerRecord(profile);
    const ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    std::vector<ProxyLayerSpec> layers;
    {
        const ProxyTransportEndpoint endpoint(profile);
        layers = ProxyConnectionLayers::streamLayers(endpoint, record, environment, pools.tlsIdentities());
        ProxyConnectionLayers::appendProtocolLayers(layers, endpoint, profile.password,
                                                    ProxyConnectionLayers::ProtocolCommand::tcp, host, port, record,
                                                    environment, pools.vlessSessions());
    }
    ProxyConnectionLayers composed = ProxyConnectionLayers::of(std::move(layers), record);
    requireEveryLayer(composed, profile.type);

    const PubLog& log = PubLog::proxy();
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to " + kind + " server " + profile.host + ":" + std::to_string(profile.port) + " (" +
                 transportDescription(profile) + ", timeout: " + timeoutText(timeout) + "s)");
    auto opening =
        openRecordedCarrier(profile, std::move(composed), timeout, pools, frontDialer(timeouts, pools, clock), clock);
    std::shared_ptr<net::Connection> connection = co_await std::move(opening);
    if (log.isEnabled(LogLevel::info)) log.info(kind + " tunnel open to " + host + ":" + std::to_string(port));
    co_return connection;
}

} // namespace muvelo
