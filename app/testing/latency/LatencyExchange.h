#pragma once

// The URL test exchange of a latency test, on the tester's own connection to the proxy server: the
// first round (request, first reply judged) and the reuse round (a second request on the kept
// connection, plain HTTP only), the SOCKS5 handshake in front of them, the VMess/VLESS layer stack
// carrying them, and the dispatch by proxy kind. Every wait has its deadline on the clock handed in.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/testing/latency/TimedIO.h"
#include "shared/groups/URLTestExchange.h"
#include "shared/protocols/http2/HTTP2Session.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/Hysteria2Connection.h"
#include "shared/transport/TUICConnection.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <memory>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {
class TLSClientIdentityCache;
class VLESSEncryptionSessions;
}

namespace muvelo::latency {

struct ExchangeRounds {
    ContinuousInstant firstRepliedAt;
    // The reuse round's time; none without one or when it failed.
    std::optional<std::chrono::nanoseconds> reused;
};

// Throws URLTestExchange::ExchangeFailure (noReply, notTheServer) or the errors of its send and reads.
asio::awaitable<URLTestExchange::FirstRound> firstRound(platform::net::Connection& connection,
                                                        const URLTestExchange::Target& target, Bytes initial, Clock& clock);
// None when the connection cannot carry a second request; the errors of its send and reads pass
// through, except noReply, which gives none. The second request waits until `pace` has passed since
// the first reply, so that a transport that spaces its writes sends it at once and its time is the
// path's.
asio::awaitable<std::optional<std::chrono::nanoseconds>> reuseRound(platform::net::Connection& connection,
                                                                    const URLTestExchange::Target& target,
                                                                    const URLTestExchange::FirstRound& first, Clock& clock,
                                                                    std::chrono::nanoseconds pace = {});

// How long after the first reply a second request must wait to leave at once: the longest interval an
// XHTTP tunnel in packet-up mode keeps between its posts; none for every other transport.
std::chrono::nanoseconds reusePace(const ProxyTransportEndpoint& endpoint);

// The first round (its failures mapped to LatencyError, then replaced by the failure a layer stored in
// `record` when there is one) and the reuse round, whose failure gives none.
asio::awaitable<ExchangeRounds> rounds(platform::net::Connection& connection, const URLTestExchange::Target& target,
                                       const ProxyLayerRecord* record, Clock& clock);

// The test URL as a target, plain HTTP unless it is https, with its path as written and without its
// query: invalidTargetPort for port 0 or one above 65535, invalidTestURL for no host, a host longer than
// 255 bytes or a control byte.
URLTestExchange::Target testTarget(std::string_view url);

// The SOCKS5 CONNECT request to the target, or invalidTestURL for a host longer than 255 bytes.
Bytes socks5ConnectRequest(const URLTestExchange::Target& target);

// How the tester's connections are opened; the live one is ProxyTransportConnection's.
// How a test reaches servers. The carriers it opens, and the layers the exchanges compose over them, build
// their client identities through the cache it was made with (none: a named identity is unusable).
class ExchangeDialer {
public:
    explicit ExchangeDialer(std::shared_ptr<TLSClientIdentityCache> identities = nullptr)
        : identities_(std::move(identities)) {}
    virtual ~ExchangeDialer() = default;
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                                             ProxyTransportConnection::Protocols protocols,
                                                                             std::shared_ptr<ProxyLayerRecord> record,
                                                                             double timeout) = 0;
    // A gRPC call or an XHTTP tunnel on an HTTP carrier of the test's own, which ends with it; the
    // prober's openers.
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> openGRPC(ProxyTransportEndpoint endpoint,
                                                                                 ProxyTransportConnection::Protocols protocols,
                                                                                 std::shared_ptr<ProxyLayerRecord> record,
                                                                                 double timeout);
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> openXHTTP(ProxyTransportEndpoint endpoint,
                                                                                  ProxyTransportConnection::Protocols protocols,
                                                                                  std::shared_ptr<ProxyLayerRecord> record,
                                                                                  double timeout);
    // The carriers, opened within `timeout` seconds; a failed opening leaves nothing open.
    virtual asio::awaitable<std::shared_ptr<Hysteria2Connection>> openHysteria2(Hysteria2Connection::Settings settings,
                                                                                double timeout);
    virtual asio::awaitable<std::shared_ptr<TUICConnection>> openTUIC(TUICConnection::Settings settings, double timeout);
    virtual asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> openHTTP3(HTTP3ProxyConnection::Settings settings,
                                                                             double timeout);
    // A plain TCP connection to host:port, over the interface when one is given.
    virtual asio::awaitable<std::shared_ptr<platform::net::Connection>> dialDirect(std::string host, uint16_t port,
                                                                                 std::optional<OutboundInterface> interface,
                                                                                 double timeout);
    virtual asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2(ProxyTransportEndpoint endpoint, int64_t maxStreams,
                                                                     double timeout);
    // Over ProxyTransportConnection and the carriers' own openings, with no front proxy.
    static std::unique_ptr<ExchangeDialer> live(std::shared_ptr<TLSClientIdentityCache> identities);

    const std::shared_ptr<TLSClientIdentityCache>& tlsIdentities() const noexcept { return identities_; }

private:
    const std::shared_ptr<TLSClientIdentityCache> identities_;
};

asio::awaitable<ExchangeRounds> socks5Exchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> username, std::optional<std::string> password,
                                               URLTestExchange::Target target, Clock& clock);
// VLESS encryption keeps its tickets in `vlessSessions`.
asio::awaitable<ExchangeRounds> layeredExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                std::optional<std::string> userID, URLTestExchange::Target target,
                                                std::shared_ptr<VLESSEncryptionSessions> vlessSessions, Clock& clock);
// HTTP CONNECT through an HTTP or HTTPS proxy, then the rounds on the tunnel.
asio::awaitable<ExchangeRounds> httpExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                             std::optional<std::string> username, std::optional<std::string> password,
                                             URLTestExchange::Target target, Clock& clock);
// The Trojan request on the proxy's stream transport, then the rounds.
asio::awaitable<ExchangeRounds> trojanExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> password, URLTestExchange::Target target,
                                               Clock& clock);
// The Shadowsocks stream (behind ShadowTLS or simple-obfs when the proxy has one), then the rounds.
asio::awaitable<ExchangeRounds> shadowsocksExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                    std::optional<std::string> password, URLTestExchange::Target target,
                                                    Clock& clock);
// A direct entry: the rounds on a plain connection to the URL's host over the entry's interface.
asio::awaitable<ExchangeRounds> directExchange(ExchangeDialer& dialer, std::string url, OutboundInterface interface,
                                               Clock& clock);

// Whether `exchange` measures this proxy: every kind it knows.
bool measures(const ProxyTransportEndpoint& endpoint);
// By the endpoint's kind; the password is the user ID of VMess and VLESS, whose encryption keeps its
// tickets in `vlessSessions`.
asio::awaitable<ExchangeRounds> exchange(ExchangeDialer& dialer, std::string url, ProxyTransportEndpoint endpoint,
                                         std::optional<std::string> username, std::optional<std::string> password,
                                         std::shared_ptr<VLESSEncryptionSessions> vlessSessions, Clock& clock);

} // namespace muvelo::latency
