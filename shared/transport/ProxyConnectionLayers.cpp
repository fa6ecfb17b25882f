#include "shared/transport/ProxyConnectionLayers.h"

#include "shared/options/OptionText.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/RealityLayerSettings.h"
#include "shared/protocols/tls/ShadowTLS.h"
#include "shared/protocols/tls/TLS13LayerSettings.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"
#include "shared/protocols/vless/VLESSEncryptionError.h"
#include "shared/protocols/vless/VLESSEncryptionLayerSettings.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VLESSLayerSettings.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VMessLayerSettings.h"
#include "shared/protocols/vless/VisionError.h"
#include "shared/protocols/vless/VisionLayerSettings.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "shared/transport/TLS13Layer.h"

#include <algorithm>

namespace muvelo {

namespace {

using ComposedStreamTransport = ProxyStreamOptions::Transport;

constexpr int64_t composedEarlyDataLimit = 8192;
constexpr int64_t composedTransportFirstWriteWindow = 500;
constexpr int64_t composedProtocolFirstWriteWindow = 50;
constexpr const char* composedXUDPTargetHost = "v1.mux.cool";

bool composedKindTakesStreamLayers(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

bool composedEncryptionIsSet(const ProxyTransportEndpoint& endpoint) {
    return endpoint.vless && endpoint.vless->encryption && !VLESSEncryptionConfig::isNone(*endpoint.vless->encryption);
}

ProxyLayerSpec composedRealityLayer(const ProxyTransportEndpoint& endpoint, const RealityOptions& options,
                                    const std::shared_ptr<ProxyLayerRecord>& record,
                                    const ProxyCodecEnvironment& environment) {
    auto settings = std::make_shared<RealityLayerSettings>();
    settings->options = options;
    settings->host = endpoint.host;
    settings->environment = environment;
    settings->record = record;
    // The ML-KEM key and the key agreement are made ahead of the dial; the first client takes them.
    // A failure here is met again, and reported, when the layer makes its client.
    try {
        settings->preparedHello = settings->prepareHello();
    } catch (const std::exception&) {
    }
    return ProxyLayerSpec::Reality{std::move(settings)};
}

ProxyConnectionLayers composedSingleLayer(ProxyLayerSpec spec, const std::shared_ptr<ProxyLayerRecord>& record) {
    return ProxyConnectionLayers{
        {ProxyConnectionLayers::writeFramerOptions({std::move(spec)}, record, ProxyConnectionLayers::departureWindow)},
        record};
}

} // namespace

const ProxyConnectionLayers& ProxyConnectionLayers::none() {
    static const ProxyConnectionLayers* shared = new ProxyConnectionLayers();
    return *shared;
}

std::shared_ptr<const platform::net::FramerOptions> ProxyConnectionLayers::writeFramerOptions(
    std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record, int64_t window) {
    auto options = std::make_shared<platform::net::FramerOptions>(ProxyLayerStack::definition());
    options->reserve(record ? 3 : 2);
    options->set(ProxyLayerStack::layersKey, std::move(layers));
    if (record) options->set(ProxyLayerStack::recordKey, std::move(record));
    options->set(ProxyLayerStack::departureWindowKey, window);
    return options;
}

ProxyConnectionLayers ProxyConnectionLayers::of(std::vector<ProxyLayerSpec> layers,
                                                std::shared_ptr<ProxyLayerRecord> record) {
    if (layers.empty()) return ProxyConnectionLayers{{}, std::move(record)};
    auto options = writeFramerOptions(std::move(layers), record, departureWindow);
    return ProxyConnectionLayers{{std::move(options)}, std::move(record)};
}

std::vector<ProxyLayerSpec> ProxyConnectionLayers::streamLayers(const ProxyTransportEndpoint& endpoint,
                                                                const std::shared_ptr<ProxyLayerRecord>& record,
                                                                const ProxyCodecEnvironment& environment,
                                                                const std::shared_ptr<TLSClientIdentityCache>& identities) {
    if (!composedKindTakesStreamLayers(endpoint.type) || !endpoint.stream) return {};
    const ProxyStreamOptions& stream = *endpoint.stream;
    // These transports carry the stream themselves.
    if (stream.transport == ComposedStreamTransport::grpc || stream.transport == ComposedStreamTransport::xhttp) return {};
    if (const RealityOptions* reality = stream.security.realityOptions()) {
        if (stream.transport != ComposedStreamTransport::tcp) {
            throw RealityError::transportUnsupported(std::string(rawValue(stream.transport)));
        }
        return {composedRealityLayer(endpoint, *reality, record, environment)};
    }
    if (endpoint.runsVisionOverOwnTLS()) return {ordinaryTLSLayer(endpoint, record, environment, identities)};
    // Any platform TLS of the connection runs below the framer, so a transport layer is all there is.
    if (auto transport = transportLayer(endpoint, record, environment)) return {std::move(*transport)};
    return {};
}

ProxyLayerSpec ProxyConnectionLayers::ordinaryTLSLayer(const ProxyTransportEndpoint& endpoint,
                                                       const std::shared_ptr<ProxyLayerRecord>& record,
                                                       const ProxyCodecEnvironment& environment,
                                                       const std::shared_ptr<TLSClientIdentityCache>& identities) {
    auto settings = std::make_shared<OrdinaryTLSLayerSettings>();
    settings->settings = TLSClientSettings{endpoint.host, endpoint.tls};
    settings->environment = environment;
    settings->record = record;
    settings->identities = identities;
    // The hello's ML-KEM key is made now, so that the first attempt does not wait for it.
    return ProxyLayerSpec::OrdinaryTLS{OrdinaryTLSRecipe::prepared(std::move(settings))};
}

std::optional<ProxyLayerSpec> ProxyConnectionLayers::transportLayer(const ProxyTransportEndpoint& endpoint,
                                                                    const std::shared_ptr<ProxyLayerRecord>& record,
                                                                    const ProxyCodecEnvironment& environment) {
    if (!endpoint.stream) return std::nullopt;
    const ProxyStreamOptions& stream = *endpoint.stream;
    if (stream.transport != ComposedStreamTransport::webSocket && stream.transport != ComposedStreamTransport::httpUpgrade &&
        stream.transport != ComposedStreamTransport::httpHeader) {
        return std::nullopt;
    }
    // The Host value follows the name the connection's TLS sends, when it sends one.
    std::optional<std::string> tlsName;
    const ProxyTransport transport = endpoint.transport();
    if (const TLSClientSettings* tls = transport.tlsSettings()) tlsName = tls->sentServerName();
    std::string host = stream.hostHeaderValue(endpoint.host, endpoint.port, tlsName);
    WebSocketLayerSettings::ParsedPath parsed = WebSocketLayerSettings::parsePath(stream.normalizedPath());

    if (stream.transport == ComposedStreamTransport::httpHeader) {
        auto settings = std::make_shared<HTTPHeaderLayerSettings>();
        settings->path = std::move(parsed.path);
        settings->host = std::move(host);
        settings->headers = stream.headers;
        settings->environment = environment;
        settings->record = record;
        return ProxyLayerSpec::HTTPHeader{std::move(settings)};
    }

    auto settings = std::make_shared<WebSocketLayerSettings>();
    if (stream.transport == ComposedStreamTransport::webSocket) {
        int64_t earlyData = 0;
        if (stream.maxEarlyData >= 1) {
            earlyData = std::min(stream.maxEarlyData, composedEarlyDataLimit);
        } else if (parsed.earlyData && *parsed.earlyData >= 1) {
            earlyData = std::min(*parsed.earlyData, composedEarlyDataLimit);
        }
        std::string headerName(optiontext::trimmed(stream.earlyDataHeaderName, optiontext::Blanks::whitespace));
        if (headerName.empty()) headerName = "Sec-WebSocket-Protocol";
        settings->mode = WebSocketLayerSettings::Mode::webSocket(earlyData, std::move(headerName));
    } else {
        settings->mode = WebSocketLayerSettings::Mode::httpUpgrade(stream.fastOpen);
    }
    settings->path = std::move(parsed.path);
    settings->host = std::move(host);
    settings->headers = stream.headers;
    settings->firstWriteWindow = composedTransportFirstWriteWindow;
    settings->environment = environment;
    settings->record = record;
    return ProxyLayerSpec::Transport{std::move(settings)};
}

std::optional<ProxyLayerSpec> ProxyConnectionLayers::vlessEncryptionLayer(
    const ProxyTransportEndpoint& endpoint, const std::shared_ptr<ProxyLayerRecord>& record,
    const ProxyCodecEnvironment& environment, const std::shared_ptr<VLESSEncryptionSessions>& sessions) {
    if (!composedEncryptionIsSet(endpoint)) return std::nullopt;
    const std::string& text = *endpoint.vless->encryption;
    auto parsed = VLESSEncryptionConfig::parse(text);
    if (const auto* problem = std::get_if<VLESSEncryptionConfig::Problem>(&parsed)) {
        throw VLESSEncryptionError::invalidConfig(problem->description());
    }
    auto settings = std::make_shared<VLESSEncryptionLayerSettings>();
    settings->config = std::move(std::get<VLESSEncryptionConfig>(parsed));
    settings->sessionKey = optiontext::asciiLowercased(endpoint.host) + ":" +
                           std::to_string(std::clamp<int64_t>(endpoint.port, 0, 65535)) + "|" + text;
    settings->sessions = sessions;
    settings->environment = environment;
    settings->record = record;
    return ProxyLayerSpec::VLESSEncryption{std::move(settings)};
}

bool ProxyConnectionLayers::visionAllowed(const ProxyTransportEndpoint& endpoint) {
    if (composedEncryptionIsSet(endpoint)) return true;
    if (!endpoint.stream || endpoint.stream->transport != ComposedStreamTransport::tcp) return false;
    return endpoint.usesREALITY() || endpoint.runsVisionOverOwnTLS();
}

void ProxyConnectionLayers::appendProtocolLayers(std::vector<ProxyLayerSpec>& list,
                                                 const ProxyTransportEndpoint& endpoint,
                                                 const std::optional<std::string>& userIDText, ProtocolCommand command,
                                                 const std::string& targetHost, uint16_t targetPort,
                                                 const std::shared_ptr<ProxyLayerRecord>& record,
                                                 const ProxyCodecEnvironment& environment,
                                                 const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions) {
    if (endpoint.type == ProxyType::vmess) {
        const V2RayUserID id = userID<VMessError>(userIDText);
        const VMessSecurity security = endpoint.vmess ? endpoint.vmess->security : VMessSecurity::auto_;
        if (security == VMessSecurity::zero && command != ProtocolCommand::tcp) throw VMessError::udpNeedsChunks();
        auto settings = std::make_shared<VMessLayerSettings>();
        settings->userID = id;
        settings->security = security;
        settings->command = static_cast<VMessStream::Command>(command);
        settings->targetHost = targetHost;
        settings->targetPort = targetPort;
        settings->firstWriteWindow = composedProtocolFirstWriteWindow;
        settings->environment = environment;
        settings->record = record;
        list.push_back(ProxyLayerSpec::VMess{std::move(settings)});
    } else if (endpoint.type == ProxyType::vless) {
        const V2RayUserID id = userID<VLESSError>(userIDText);
        if (auto encryption = vlessEncryptionLayer(endpoint, record, environment, vlessSessions))
            list.push_back(std::move(*encryption));
        auto settings = std::make_shared<VLESSLayerSettings>();
        settings->userID = id;
        settings->command = static_cast<VLESSRequest::Command>(command);
        settings->flow = endpoint.vless ? endpoint.vless->flow : VLESSFlow::none;
        settings->targetHost = targetHost;
        settings->targetPort = targetPort;
        settings->firstWriteWindow = composedProtocolFirstWriteWindow;
        settings->record = record;
        const bool vision = settings->flow == VLESSFlow::vision;
        list.push_back(ProxyLayerSpec::VLESS{std::move(settings)});
        if (vision) {
            if (!visionAllowed(endpoint)) throw VisionError::ownTLSRequired();
            auto visionSettings = std::make_shared<VisionLayerSettings>();
            visionSettings->userID = id;
            visionSettings->environment = environment;
            visionSettings->firstWriteWindow = composedProtocolFirstWriteWindow;
            visionSettings->record = record;
            list.push_back(ProxyLayerSpec::Vision{std::move(visionSettings)});
        }
    }
}

ProxyConnectionLayers ProxyConnectionLayers::udpRelayLayers(const ProxyTransportEndpoint& endpoint,
                                                            const std::optional<std::string>& userIDText,
                                                            bool xudp, const std::string& targetHost,
                                                            uint16_t targetPort,
                                                            const std::shared_ptr<ProxyLayerRecord>& record,
                                                            const ProxyCodecEnvironment& environment,
                                                            const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions,
                                                            const std::shared_ptr<TLSClientIdentityCache>& identities) {
    std::vector<ProxyLayerSpec> list = streamLayers(endpoint, record, environment, identities);
    // Vision carries UDP only inside the mux.
    const bool usesXUDP = (endpoint.type == ProxyType::vless && endpoint.vless &&
                           endpoint.vless->flow == VLESSFlow::vision) ||
                          xudp;
    appendProtocolLayers(list, endpoint, userIDText, usesXUDP ? ProtocolCommand::mux : ProtocolCommand::udp,
                         usesXUDP ? composedXUDPTargetHost : targetHost, usesXUDP ? 0 : targetPort, record,
                         environment, vlessSessions);
    if (usesXUDP) list.push_back(ProxyLayerSpec::XUDP{record});
    return of(std::move(list), record);
}

ProxyConnectionLayers ProxyConnectionLayers::trojanUDPLayers(const ProxyTransportEndpoint& endpoint,
                                                             const std::shared_ptr<TrojanUDPStreamRecord>& udpRecord,
                                                             const std::shared_ptr<ProxyLayerRecord>& record,
                                                             const std::shared_ptr<TLSClientIdentityCache>& identities) {
    std::vector<ProxyLayerSpec> list = streamLayers(endpoint, record, ProxyCodecEnvironment::system(), identities);
    list.push_back(ProxyLayerSpec::TrojanUDP{udpRecord});
    return ProxyConnectionLayers{{writeFramerOptions(std::move(list), record, departureWindow)}, record};
}

std::vector<ProxyLayerSpec> ProxyConnectionLayers::shadowsocksLayers(const ShadowsocksOptions& options,
                                                                     std::shared_ptr<ShadowsocksLayerSettings> settings,
                                                                     int64_t proxyPort, ShadowTLSHello hello) {
    std::vector<ProxyLayerSpec> layers;
    if (options.shadowTLS && options.obfs) throw SimpleObfsError::withShadowTLS();
    if (options.shadowTLS) {
        auto shadowTLS = std::make_shared<ShadowTLSLayerSettings>();
        shadowTLS->options = *options.shadowTLS;
        shadowTLS->environment = settings->environment;
        shadowTLS->record = settings->record;
        // Made before dialing so the key share is ready when the socket is; the layer makes its own
        // when this fails.
        if (hello == ShadowTLSHello::prepared) {
            try {
                shadowTLS->preparedHello = shadowTLS->makeClientHello();
            } catch (...) {
            }
        }
        layers.push_back(ProxyLayerSpec::ShadowTLS{std::move(shadowTLS)});
    }
    if (options.obfs) {
        auto obfs = std::make_shared<SimpleObfsLayerSettings>();
        obfs->options = *options.obfs;
        obfs->port = static_cast<int>(proxyPort);
        obfs->environment = settings->environment;
        obfs->record = settings->record;
        layers.push_back(ProxyLayerSpec::SimpleObfs{std::move(obfs)});
    }
    layers.push_back(ProxyLayerSpec::Shadowsocks{std::move(settings)});
    return layers;
}

ProxyConnectionLayers ProxyConnectionLayers::ownTLSLayers(const ProxyTransportEndpoint& endpoint,
                                                          const std::shared_ptr<ProxyLayerRecord>& record,
                                                          const ProxyCodecEnvironment& environment,
                                                          const std::shared_ptr<TLSClientIdentityCache>& identities) {
    if (!endpoint.runsVisionOverOwnTLS()) return none();
    return composedSingleLayer(ordinaryTLSLayer(endpoint, record, environment, identities), record);
}

ProxyConnectionLayers ProxyConnectionLayers::realityLayers(const ProxyTransportEndpoint& endpoint,
                                                           const std::shared_ptr<ProxyLayerRecord>& record,
                                                           const ProxyCodecEnvironment& environment) {
    const RealityOptions* reality = endpoint.stream ? endpoint.stream->security.realityOptions() : nullptr;
    if (!reality) return none();
    return composedSingleLayer(composedRealityLayer(endpoint, *reality, record, environment), record);
}

} // namespace muvelo
