#include "shared/transport/HTTP2SessionOpening.h"

#include "platform/runtime/SerialQueue.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/OptionText.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <utility>

namespace muvelo {

namespace {

asio::awaitable<std::shared_ptr<HTTP2Session>> openSession(ProxyTransportEndpoint endpoint,
                                                           ProxyConnectionLayers layers, bool checksALPN,
                                                           std::optional<int64_t> maxStreams,
                                                           std::function<void(std::string)> log, double timeout,
                                                           FrontProxyDialer throughFront,
                                                           std::shared_ptr<TLSClientIdentityCache> identities) {
    auto dialling = ProxyTransportConnection::open(std::move(endpoint), layers.protocols, layers.record, timeout,
                                                   std::move(throughFront), std::move(identities));
    std::shared_ptr<platform::net::Connection> connection = co_await std::move(dialling);
    if (checksALPN) {
        std::optional<std::string> protocol;
        if (auto metadata = connection->tlsMetadata()) protocol = metadata->negotiatedApplicationProtocol;
        if (protocol != std::optional<std::string>("h2")) {
            connection->cancel();
            throw HTTP2Error::alpnNotH2(protocol);
        }
    }
    // The session, its streams and their bridges' accepted sides run on the connection's own thread.
    platform::runtime::SerialQueue queue = connection->makeSameThreadQueue(HTTP2Session::queueLabel);
    auto session = HTTP2Session::make(std::move(connection), http2OpeningTuning(maxStreams), std::move(log),
                                      std::move(queue));
    auto starting = HTTP2Session::startAndAwaitSettings(session, timeout);
    co_await std::move(starting);
    co_return session;
}

} // namespace

HTTP2Session::Tuning http2OpeningTuning(std::optional<int64_t> maxStreams) {
    HTTP2Session::Tuning tuning;
    tuning.streamWindow = 4194304;
    tuning.connectionWindow = 16777216;
    tuning.maxHeaderListSize = 65536;
    tuning.maxStreams = maxStreams;
    return tuning;
}

asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2ProxySession(ProxyTransportEndpoint endpoint,
                                                                    int64_t maxStreams,
                                                                    std::function<void(std::string)> log,
                                                                    double timeout, FrontProxyDialer throughFront,
                                                                    std::shared_ptr<TLSClientIdentityCache> identities) {
    auto opening = openSession(std::move(endpoint), ProxyConnectionLayers::none(), true, maxStreams, std::move(log),
                               timeout, std::move(throughFront), std::move(identities));
    co_return co_await std::move(opening);
}

asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2TransportSession(ProxyTransportEndpoint endpoint,
                                                                        std::function<void(std::string)> log,
                                                                        double timeout,
                                                                        FrontProxyDialer throughFront,
                                                                        std::shared_ptr<TLSClientIdentityCache> identities) {
    auto record = std::make_shared<ProxyLayerRecord>([log](std::exception_ptr error) {
        std::string text = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        log("the HTTP/2 connection's REALITY: " + text);
    });
    ProxyConnectionLayers layers =
        ProxyConnectionLayers::realityLayers(endpoint, record, ProxyCodecEnvironment::system());
    const bool checksALPN = !(endpoint.stream && endpoint.stream->security.isReality());
    auto opening = openSession(std::move(endpoint), std::move(layers), checksALPN, std::nullopt, std::move(log),
                               timeout, std::move(throughFront), std::move(identities));
    co_return co_await std::move(opening);
}

std::string http2AuthorityHost(const ProxyTransportEndpoint& endpoint) {
    using optiontext::Blanks;
    using optiontext::trimmed;
    if (endpoint.stream && endpoint.stream->host) {
        const std::string_view host = trimmed(*endpoint.stream->host, Blanks::whitespace);
        if (!host.empty()) return std::string(host);
    }
    if (const RealityOptions* reality = endpoint.stream ? endpoint.stream->security.realityOptions() : nullptr) {
        const std::string_view name = trimmed(reality->serverName, Blanks::whitespace);
        return name.empty() ? endpoint.host : std::string(name);
    }
    if (endpoint.tls.serverName && !endpoint.tls.omitsServerName) return *endpoint.tls.serverName;
    return endpoint.host;
}

} // namespace muvelo
