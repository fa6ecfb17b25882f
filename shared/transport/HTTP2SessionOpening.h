#pragma once

// Opening an HTTP/2 session to a proxy server: dial the connection, make sure TLS settled on h2, start the
// session and wait for the server's SETTINGS. One form for HTTP/2 CONNECT proxies, one for the stream
// transports (gRPC, XHTTP) that ride HTTP/2 under a proxy of another kind.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "shared/model/FrontProxyDialer.h"
#include "shared/protocols/http2/HTTP2Session.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class TLSClientIdentityCache;

// The tuning of every session opened here; `maxStreams` as given.
HTTP2Session::Tuning http2OpeningTuning(std::optional<int64_t> maxStreams);

// Dial failures come through unchanged; a protocol other than h2 gives alpnNotH2 (the connection
// cancelled); SETTINGS not in time give settingsTimeout (the session closed with GOAWAY NO_ERROR). The
// connection's TLS builds its client identity through `identities`.
asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2ProxySession(ProxyTransportEndpoint endpoint,
                                                                    int64_t maxStreams,
                                                                    std::function<void(std::string)> log,
                                                                    double timeout, FrontProxyDialer throughFront,
                                                                    std::shared_ptr<TLSClientIdentityCache> identities);
// The same under the endpoint's REALITY layer when it has one (then no ALPN check), without a stream cap.
asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2TransportSession(ProxyTransportEndpoint endpoint,
                                                                        std::function<void(std::string)> log,
                                                                        double timeout,
                                                                        FrontProxyDialer throughFront,
                                                                        std::shared_ptr<TLSClientIdentityCache> identities);

// The authority host that gRPC and XHTTP put into their requests.
std::string http2AuthorityHost(const ProxyTransportEndpoint& endpoint);

} // namespace muvelo
