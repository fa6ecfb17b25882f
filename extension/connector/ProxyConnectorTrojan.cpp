#include "extension/connector/ProxyConnector.h"

#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/TrojanRequest.h"

namespace muvelo {

namespace net = platform::net;

namespace {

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

} // namespace

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::openTrojanStream(ProxyProfileDTO profile,
                                                                                  std::string host, uint16_t port,
                                                                                  TimeoutSettings timeouts) {
    const PubLog& log = PubLog::proxy();
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to Trojan server " + profile.host + ":" + std::to_string(profile.port) + " (" +
                 transportDescription(profile) + ", timeout: " + timeoutText(timeouts.tcpConnectTimeout) + "s)");
    std::shared_ptr<ProxyLayerRecord> record = trojanRecord(profile);

    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        ProxyTransportEndpoint endpoint(profile);
        std::vector<ProxyLayerSpec> layers =
            ProxyConnectionLayers::streamLayers(endpoint, record, ProxyCodecEnvironment::system());
        // A stack missing one of its layers would refuse to run; say plainly that this build lacks it.
        for (const ProxyLayerSpec& spec : layers)
            if (!spec.makeLayer()) throw ProxyConnectorError::kindUnavailable(ProxyType::trojan);
        auto opening = openLayeredCarrier(profile, std::move(endpoint), ProxyConnectionLayers::of(std::move(layers), record),
                                          timeouts.tcpConnectTimeout);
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
