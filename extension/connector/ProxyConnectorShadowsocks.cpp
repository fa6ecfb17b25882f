#include "extension/connector/ProxyConnector.h"

#include "shared/ipc/ReadableErrorText.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/protocols/tls/ShadowTLS.h"
#include "shared/transport/ProxyConnectionLayers.h"

namespace muvelo {

namespace net = platform::net;

namespace {

constexpr int64_t shadowsocksCoalescingWindow = 50;

} // namespace

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::dialShadowsocks(ProxyProfileDTO profile,
                                                                                  std::string host, uint16_t port,
                                                                                  TimeoutSettings timeouts,
                                                                                  ProxyConnectorPools& pools) {
    const double timeout = timeouts.tcpConnectTimeout;
    ProxyTransportEndpoint endpoint(profile);
    // A key of its own: its words differ from the connector's other notes.
    auto record = std::make_shared<ProxyLayerRecord>(
        failureNotes().note("shadowsocks layer\n" + profile.name, [&profile]() -> ProxyLayerRecord::FailureHandler {
            return [name = profile.name](std::exception_ptr failure) {
                PubLog::proxy().warning("Shadowsocks proxy \"" + name + "\": " + readableErrorText(failure));
            };
        }));
    if (!endpoint.shadowsocks) throw ShadowsocksError::invalidKey("the proxy has no cipher");
    const ShadowsocksOptions& options = *endpoint.shadowsocks;
    ShadowsocksKeyMaterial material = ShadowsocksKeyMaterial::make(options.method, profile.password);

    auto settings = std::make_shared<ShadowsocksLayerSettings>();
    settings->material = std::move(material);
    settings->targetHost = host;
    settings->targetPort = port;
    settings->coalescingWindow = shadowsocksCoalescingWindow;
    settings->environment = ProxyCodecEnvironment::system();
    settings->record = record;
    // The settings hold the call: it reads their target instead of a copy that each held flow would keep.
    settings->onOpening = [own = settings.get()](uint64_t milliseconds, bool withFirstBytes) {
        PubLog::proxy().infoShadowsocksRequestOpened(own->targetHost, own->targetPort, milliseconds, withFirstBytes);
    };
    std::vector<ProxyLayerSpec> layers = ProxyConnectionLayers::shadowsocksLayers(
        options, std::move(settings), endpoint.port, ProxyConnectionLayers::ShadowTLSHello::prepared);
    ProxyConnectionLayers composed = ProxyConnectionLayers::of(std::move(layers), record);

    const PubLog& log = PubLog::proxy();
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to Shadowsocks server " + profile.host + ":" + std::to_string(profile.port) + " (" +
                 std::string(options.method.rawValue()) + ", timeout: " + timeoutText(timeout) + "s)");
    auto opening = openRecordedCarrier(profile, std::move(composed), timeout, pools, frontDialer(timeouts, pools));
    std::shared_ptr<net::Connection> connection = co_await std::move(opening);
    if (auto handshake = record->shadowTLSHandshake()) {
        const auto version = static_cast<uint16_t>(static_cast<int>(handshake->version) - 2);
        log.infoShadowsocksOverShadowTLSOpen(host, port,
                                             static_cast<uint16_t>(version | (handshake->certificateCompressed ? 0x100 : 0)));
    } else {
        log.infoShadowsocksTunnelOpen(host, port);
    }
    co_return connection;
}

} // namespace muvelo
