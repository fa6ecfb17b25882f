#include "extension/connector/ProxyConnector.h"

#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/TrojanRequest.h"

namespace muvelo {

namespace net = platform::net;

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::openTrojanStream(ProxyProfileDTO profile,
                                                                                  std::string host, uint16_t port,
                                                                                  TimeoutSettings timeouts,
                                                                                  ProxyConnectorPools& pools) {
    const PubLog& log = PubLog::proxy();
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to Trojan server " + profile.host + ":" + std::to_string(profile.port) + " (" +
                 transportDescription(profile) + ", timeout: " + timeoutText(timeouts.tcpConnectTimeout) + "s)");
    std::shared_ptr<ProxyLayerRecord> record = layerRecord(profile);
    ProxyConnectionLayers layers = ProxyConnectionLayers::of(
        ProxyConnectionLayers::streamLayers(ProxyTransportEndpoint(profile), record, ProxyCodecEnvironment::system(),
                                            pools.tlsIdentities()),
        record);
    requireEveryLayer(layers, ProxyType::trojan);
    auto opening = openRecordedCarrier(profile, std::move(layers), timeouts.tcpConnectTimeout, pools,
                                       frontDialer(timeouts, pools));
    std::shared_ptr<net::Connection> connection = co_await std::move(opening);

    const TrojanClient client(connection, host, port, profile.password);
    std::exception_ptr failure;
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
