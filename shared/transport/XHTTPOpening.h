#pragma once

// Opening an XHTTP tunnel on the requesters chosen for it: the request contexts of a proxy's endpoint,
// the HTTP version and the mode a tunnel runs in, and the opening itself, which puts the tunnel behind a
// loopback bridge whose local connection the proxy protocol's layers run on.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/options/XHTTPMode.h"
#include "shared/options/XHTTPSettings.h"
#include "shared/protocols/xhttp/XHTTPRequests.h"
#include "shared/transport/LoopbackStreamBridge.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "shared/transport/XHTTPRequester.h"

#include <functional>
#include <memory>
#include <optional>

namespace muvelo {

namespace XHTTPRequests {
// The requests' context of the endpoint's stream settings. Throws XHTTPError settings with the problem's
// text form, or "downloadSettings in stream-one mode".
Context makeContext(const ProxyTransportEndpoint& endpoint);
} // namespace XHTTPRequests

// Which requester carries a tunnel to the endpoint: HTTP/1.1 without stream security, HTTP/2 under
// REALITY, and under TLS HTTP/3 for the ALPN list exactly "h3", HTTP/1.1 for exactly "http/1.1", else
// HTTP/2.
XHTTPHTTPVersion chooseXHTTPHTTPVersion(const ProxyTransportEndpoint& endpoint);
// The configured mode, else packet-up, or under REALITY stream-one (stream-up with a download apart).
XHTTPMode resolveXHTTPMode(const ProxyTransportEndpoint& endpoint);

// The download side of a tunnel whose download comes from a server of its own.
struct XHTTPDownloadRoute {
    std::shared_ptr<XHTTPRequester> requester;
    platform::runtime::SerialQueue queue;  // where the tunnel and its bridge run
    XHTTPRequests::Context context;
    std::function<void()> onEnd;  // once, when the tunnel ends, after the requesters were released
};

// The tunnel on `requester` (and the route's requester for the download): the bridge's local connection,
// with `layers` on it, once the hand-over is done (within `timeout`) and the mode's first requests are
// out; the server then has `timeout` to answer the download. Whatever fails, the requesters are released
// and nothing is left running; errors: XHTTPError settings, connectionClosed "the local hand-over: ...",
// the cancellation error, or the tunnel's first failure. `onEnd` runs once when an opened tunnel ends.
// The answer's deadline runs on `clock`.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openXHTTPTunnel(
    std::shared_ptr<XHTTPRequester> requester, std::function<void()> onEnd, LoopbackStreamBridge::Protocols layers,
    std::shared_ptr<ProxyLayerRecord> record, ProxyTransportEndpoint endpoint, double timeout,
    std::optional<XHTTPDownloadRoute> route, platform::runtime::Clock& clock = platform::runtime::Clock::system());

} // namespace muvelo
