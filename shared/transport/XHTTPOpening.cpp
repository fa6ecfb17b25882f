/*
 * openXHTTPTunnel opens a loopback bridge, builds an XHTTPConnection from the endpoint's settings,
 * starts it and waits for the server's answer, and only then joins the two and returns the
 * bridge's client side. The functions before it derive the request context, the HTTP version and
 * the mode from the endpoint. A failure on the way shuts down what was started and releases the
 * requesters before the error is rethrown. After success, the release is left to the connection's
 * end callback.
 */
#include "shared/transport/XHTTPOpening.h"

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/XHTTPConnection.h"

#include <algorithm>

namespace muvelo {

namespace {

// Gives hand-over errors one form, both for those the bridge reports itself and for exceptions
// from its construction.
std::exception_ptr xhttpHandOverFailure(const std::string& text) {
    return std::make_exception_ptr(XHTTPError::connectionClosed("the local hand-over: " + text));
}

} // namespace

XHTTPRequests::Context XHTTPRequests::makeContext(const ProxyTransportEndpoint& endpoint) {
    const ProxyStreamOptions stream = endpoint.stream.value_or(ProxyStreamOptions{});
    auto parsed = XHTTPSettings::parse(stream.xhttpExtra);
    if (auto* problem = std::get_if<XHTTPSettings::Problem>(&parsed)) throw XHTTPError::settings(problem->what());
    XHTTPSettings settings = std::move(std::get<XHTTPSettings>(parsed));
    // This looks at the configured mode, not the resolved one. Under auto_, resolveXHTTPMode picks
    // stream-up instead of stream-one when REALITY has a download endpoint.
    if (stream.xhttpMode == XHTTPMode::streamOne && settings.download)
        throw XHTTPError::settings("downloadSettings in stream-one mode");
    // The copy carries the filled-in defaults, so http2AuthorityHost sees stream options even when
    // the endpoint had none.
    ProxyTransportEndpoint asConfigured = endpoint;
    asConfigured.stream = stream;
    return Context{stream.security.isNone() ? "http" : "https", http2AuthorityHost(asConfigured), stream.path,
                   stream.headers, std::move(settings)};
}

XHTTPHTTPVersion chooseXHTTPHTTPVersion(const ProxyTransportEndpoint& endpoint) {
    if (!endpoint.stream) return XHTTPHTTPVersion::http1_1;
    return chooseXHTTPDownloadHTTPVersion(endpoint.stream->security, endpoint.tls);
}

XHTTPMode resolveXHTTPMode(const ProxyTransportEndpoint& endpoint) {
    // Past this line the mode is auto_ or there are no stream options at all; the next line tests
    // for the latter before it dereferences.
    if (endpoint.stream && endpoint.stream->xhttpMode != XHTTPMode::auto_) return endpoint.stream->xhttpMode;
    if (!endpoint.stream || !endpoint.stream->security.isReality()) return XHTTPMode::packetUp;
    return endpoint.xhttpDownloadEndpoint() ? XHTTPMode::streamUp : XHTTPMode::streamOne;
}

asio::awaitable<std::shared_ptr<platform::net::Connection>> openXHTTPTunnel(
    std::shared_ptr<XHTTPRequester> requester, std::function<void()> onEnd, LoopbackStreamBridge::Protocols layers,
    std::shared_ptr<ProxyLayerRecord> record, ProxyTransportEndpoint endpoint, double timeout,
    std::optional<XHTTPDownloadRoute> route, platform::runtime::Clock& clock) {
    std::shared_ptr<XHTTPRequester> downloadRequester = route ? route->requester : requester;
    // Captures by value because setup.onEnd keeps it after this coroutine has finished. It may run
    // from a failure branch and from onEnd as well, which relies on repeated releaseReserved calls
    // doing nothing.
    auto release = [requester, route] {
        requester->releaseReserved();
        if (route) route->requester->releaseReserved();
    };
    const platform::runtime::SerialQueue queue = route ? route->queue : requester->queue();
    std::optional<XHTTPRequests::Context> context;
    std::shared_ptr<LoopbackStreamBridge> bridge;
    std::exception_ptr failure;
    try {
        // Inside the try, so that a settings error also releases the requesters.
        context = XHTTPRequests::makeContext(endpoint);
        try {
            bridge = std::make_shared<LoopbackStreamBridge>(queue, record, "com.ravik.Muvelo.xhttp", xhttpHandOverFailure,
                                                            std::move(layers), true);
        } catch (const std::exception& error) {
            std::rethrow_exception(xhttpHandOverFailure(error.what()));
        }
        // A negative timeout is raised to zero: -1 becomes 0, and 5 stays 5.
        auto handOver = LoopbackStreamBridge::open(bridge, std::max(timeout, 0.0));
        co_await std::move(handOver);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The bridge is still null when the context or the bridge's construction failed.
        if (bridge) bridge->close();
        release();
        std::rethrow_exception(failure);
    }

    const ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    auto random = [environment](std::size_t count) { return environment.randomBytes(static_cast<int64_t>(count)); };
    XHTTPConnection::Setup setup;
    setup.requester = requester;
    setup.downloadRequester = downloadRequester;
    setup.downloadContext = route ? route->context : *context;
    setup.mode = resolveXHTTPMode(endpoint);
    setup.environment = environment;
    setup.record = record;
    // Reads setup.mode, so the mode has to be set first. Stream-one gets no session ID.
    setup.sessionID = setup.mode == XHTTPMode::streamOne ? std::string() : context->settings.makeSessionID(random);
    setup.queue = queue;
    // The drawn size is kept at 1 or more, so a draw of 0 still lets each post carry a byte.
    setup.maxUploadSize = std::max<int64_t>(context->settings.maxEachPostBytes.draw(random), 1);
    setup.answerTimeout = timeout;
    setup.clock = &clock;
    // Moved only now, because the download context, the session ID and the upload size above still
    // read from it.
    setup.context = std::move(*context);
    // The requesters are released first, so both callbacks already find the reserved places given
    // back.
    setup.onEnd = [release, route, onEnd] {
        release();
        if (route && route->onEnd) route->onEnd();
        if (onEnd) onEnd();
    };
    auto connection = std::make_shared<XHTTPConnection>(std::move(setup));
    connection->setBridge(bridge);
    try {
        auto starting = connection->start();
        co_await std::move(starting);
        // The server answers the download before any data: the tunnel is granted only on that answer.
        auto answering = connection->answer();
        co_await std::move(answering);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->end();
        bridge->close();
        release();
        std::rethrow_exception(failure);
    }
    // The connection has known the bridge since before its start, but the bridge gets the
    // connection only here, so a tunnel that failed to start or to be answered is never attached.
    bridge->attach(connection);
    co_return bridge->client();
}

} // namespace muvelo
