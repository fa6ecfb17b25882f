/*
 * Performs the network part of a latency test: a small request to a test URL, through a proxy or
 * directly, timed in up to two rounds. The URL becomes a Target, the endpoint's type selects an
 * exchange, and that exchange opens a connection through the ExchangeDialer and completes its
 * protocol's opening. The shared rounds follow: the first must bring a recognizable reply, the
 * second reuses the connection and may yield nothing. Layered protocols share one ProxyLayerRecord
 * with their layers, and a failure stored there takes precedence over the one that was thrown. The
 * exchanges defined here keep their connection in a CancelOnExit, so it is cancelled whether they
 * return or throw.
 */
#include "app/testing/latency/LatencyExchange.h"

#include "app/reachability/ProxyProber.h"
#include "app/testing/latency/LatencyError.h"
#include "app/testing/latency/SessionExchanges.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/URL.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"
#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/TrojanRequest.h"
#include "shared/transport/XHTTPOpening.h"
#include "shared/transport/ProxyConnectionLayers.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace muvelo::latency {

namespace net = platform::net;
using URLTestExchange::ExchangeFailure;
using URLTestExchange::FirstRound;
using URLTestExchange::Target;

namespace {

LatencyError latencyError(LatencyError::Case c) { return LatencyError::of(c); }

// One read of at least a byte; none when nothing more came before `timeout` or the stream ended.
asio::awaitable<std::optional<URLTestExchange::Received>> receiveMore(net::Connection& connection, double timeout,
                                                                      Clock& clock) {
    try {
        co_return co_await receiveOnce(connection, 1, timeout, clock);
    } catch (const LatencyError& error) {
        // Only silence becomes an empty result. A broken link or another error still reaches the
        // caller, which can therefore tell "nothing came" from "the connection failed".
        if (error.errorCase() != LatencyError::Case::noReply) throw;
    }
    co_return std::nullopt;
}

// Reads until the judged length, then judges; the caller has sent the request at `sentAt`.
asio::awaitable<FirstRound> readFirstReply(net::Connection& connection, const Target& target, Bytes initial,
                                           ContinuousInstant sentAt, Clock& clock) {
    // `initial` holds reply bytes that already arrived with a proxy's handshake. If they reach the
    // judged length, the loop below reads nothing.
    FirstRound round{sentAt, std::move(initial)};
    const std::size_t judged = target.usesTLS ? URLTestExchange::tlsJudgedBytes : URLTestExchange::httpJudgedBytes;
    // A reply may arrive in pieces. Each read gets a full stepTimeout of its own, so a slow
    // trickle can take longer in total than one step.
    while (round.read.size() < judged) {
        const std::optional<URLTestExchange::Received> chunk = co_await receiveMore(connection, stepTimeout, clock);
        if (!chunk) break;
        round.read.insert(round.read.end(), chunk->bytes.begin(), chunk->bytes.end());
        // The time moves on with each chunk, so it marks the one that completed the judged length
        // and not the first byte. Were that length 5 and the chunks 3 and 4 bytes, the second
        // chunk's arrival would count.
        round.repliedAt = chunk->at;
    }
    // Silence and a wrong answer are separate failures. A reply that stopped short of the judged
    // length isn't silence: it goes on to the check below with the bytes it has.
    if (round.read.empty()) throw ExchangeFailure(ExchangeFailure::Case::noReply);
    if (!URLTestExchange::isServerReply(round.read, target.usesTLS)) throw ExchangeFailure(ExchangeFailure::Case::notTheServer);
    co_return round;
}

// The first round as the exchanges run it on their tunnel, its failures as LatencyError.
asio::awaitable<FirstRound> tunnelFirstRound(net::Connection& connection, const Target& target, Clock& clock,
                                             Bytes initial = {}) {
    // The await has to stay inside the try: a coroutine's exception surfaces where it is awaited,
    // and only there can this handler translate it. Errors other than ExchangeFailure pass through
    // unchanged.
    try {
        co_return co_await latency::firstRound(connection, target, std::move(initial), clock);
    } catch (const ExchangeFailure& failure) {
        if (failure.errorCase() == ExchangeFailure::Case::noReply) throw latencyError(LatencyError::Case::noReply);
        throw LatencyError::malformedProxyResponse(target.usesTLS ? "the reply was not a TLS record"
                                                                  : "the reply did not begin with an HTTP status line");
    }
}

// The reuse round, a failure of which counts as none.
asio::awaitable<ExchangeRounds> withReuse(net::Connection& connection, const Target& target, const FirstRound& first,
                                          Clock& clock, std::chrono::nanoseconds pace = {}) {
    // The two results differ in kind. The first is the instant of the reply, which leaves the
    // starting point to the caller; the second is a duration measured from the reuse round's own
    // send.
    ExchangeRounds rounds{first.repliedAt, std::nullopt};
    // The first measurement is already complete, so a link that breaks now must not discard it.
    try {
        rounds.reused = co_await reuseRound(connection, target, first, clock, pace);
    } catch (const std::exception&) {
        rounds.reused = std::nullopt;
    }
    co_return rounds;
}

// The decimal port of an authority's text when it names one above 65535 (which URL::parse refuses).
bool namesPortOutOfRange(std::string_view url) {
    const auto slashes = url.find("//");
    if (slashes == std::string_view::npos) return false;
    std::string_view authority = url.substr(slashes + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Credentials may contain a colon of their own, so they are cut off before the port's colon is
    // searched for.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A last colon before the closing bracket belongs to an IPv6 literal: "[::1]" names no port.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return false;
    const std::string_view digits = authority.substr(colon + 1);
    // Eighteen digits always fit into 64 bits, so the conversion below cannot overflow and its
    // result needs no check. Longer or non-decimal text gives false and is left to URL::parse.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value > 65535;
}

// Adds the layered dial to the base class, whose own definitions further down serve the gRPC,
// XHTTP, QUIC, HTTP/2 and direct dials.
class LiveExchangeDialer final : public ExchangeDialer {
public:
    using ExchangeDialer::ExchangeDialer;
    asio::awaitable<std::shared_ptr<net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                           ProxyTransportConnection::Protocols protocols,
                                                           std::shared_ptr<ProxyLayerRecord> record, double timeout) override {
        co_return co_await ProxyTransportConnection::open(std::move(endpoint), std::move(protocols), std::move(record),
                                                          timeout, FrontProxyDialer{}, tlsIdentities());
    }
};

// The stream transport's own carrier for gRPC and XHTTP, else the layered dial.
asio::awaitable<std::shared_ptr<net::Connection>> openCarried(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                              ProxyTransportConnection::Protocols protocols,
                                                              std::shared_ptr<ProxyLayerRecord> record) {
    // Copied out first because the endpoint is moved into whichever dial is chosen. Without stream
    // options the optional is empty, matches neither carrier and ends at the layered dial.
    const auto transport = endpoint.stream ? std::optional(endpoint.stream->transport) : std::nullopt;
    if (transport == ProxyStreamOptions::Transport::grpc)
        co_return co_await dialer.openGRPC(std::move(endpoint), std::move(protocols), std::move(record), stepTimeout);
    if (transport == ProxyStreamOptions::Transport::xhttp)
        co_return co_await dialer.openXHTTP(std::move(endpoint), std::move(protocols), std::move(record), stepTimeout);
    co_return co_await dialer.open(std::move(endpoint), std::move(protocols), std::move(record), stepTimeout);
}

// Cancels the exchange's connection on every path out.
struct CancelOnExit {
    // Null until the dial has succeeded, so a dial that throws leaves nothing to cancel. Declare
    // the holder before the dial and keep it in scope until the last round is over.
    std::shared_ptr<net::Connection> connection;
    ~CancelOnExit() {
        if (connection) connection->cancel();
    }
};

} // namespace

// Sends the request and then judges the reply. The request goes out even when `initial` already
// holds bytes, and the instant reported by the send is the round's start.
asio::awaitable<FirstRound> firstRound(net::Connection& connection, const Target& target, Bytes initial, Clock& clock) {
    const ContinuousInstant sentAt = co_await send(URLTestExchange::request(target, false), connection, stepTimeout, clock);
    co_return co_await readFirstReply(connection, target, std::move(initial), sentAt, clock);
}

// Measures a second request on the same connection. An empty result means the connection could not
// be reused or the second answer wasn't HTTP; link errors other than silence are thrown, and
// withReuse() absorbs them.
asio::awaitable<std::optional<std::chrono::nanoseconds>> reuseRound(net::Connection& connection, const Target& target,
                                                                    const FirstRound& first, Clock& clock,
                                                                    std::chrono::nanoseconds pace) {
    // Over TLS the first round ends with the server's first record. No handshake was completed, so
    // there is no session to carry a second request.
    if (target.usesTLS) co_return std::nullopt;
    // The first round stopped reading at the judged length, which can lie in the middle of the
    // reply's head. The rest must be read before another request, or it would be mistaken for the
    // second reply.
    Bytes head = first.read;
    std::optional<std::size_t> end = URLTestExchange::headerEnd(head);
    while (!end) {
        // Bounds the memory and time spent on a head that never ends. The check comes before the
        // read, so the buffer can pass the limit by one chunk at most.
        if (head.size() >= URLTestExchange::headLimit) co_return std::nullopt;
        const std::optional<URLTestExchange::Received> chunk = co_await receiveMore(connection, reuseTimeout, clock);
        if (!chunk) co_return std::nullopt;
        head.insert(head.end(), chunk->bytes.begin(), chunk->bytes.end());
        end = URLTestExchange::headerEnd(head);
    }
    // A body, or anything else after the head of a HEAD reply, leaves the connection's state unknown.
    if (*end != head.size()) co_return std::nullopt;
    // A server that is about to close the connection would leave the second request unanswered.
    if (!URLTestExchange::keepsConnectionOpen(head)) co_return std::nullopt;
    // The write that carried the first request was made before its reply came: from then on the pace.
    const ContinuousInstant paced = first.repliedAt + std::chrono::duration_cast<ContinuousInstant::duration>(pace);
    // With a pace of 30 ms and 12 ms gone since the first reply, this sleeps 18 ms. With the
    // default pace of zero the target instant is the reply itself, which has passed, so there is
    // no wait.
    if (const ContinuousInstant now = clock.continuousNow(); paced > now)
        co_await platform::runtime::sleepFor(std::chrono::duration_cast<platform::runtime::Seconds>(paced - now),
                                             platform::runtime::ClockKind::continuous, clock);
    // The send comes after the pause, so the waiting time doesn't enter the measured duration.
    const ContinuousInstant sentAt = co_await send(URLTestExchange::request(target, true), connection, reuseTimeout, clock);
    ContinuousInstant repliedAt = sentAt;
    Bytes reply;
    // Silence or the end of the stream leaves the loop with whatever has arrived, and the check
    // below decides whether that is enough.
    while (reply.size() < URLTestExchange::httpJudgedBytes) {
        const std::optional<URLTestExchange::Received> chunk = co_await receiveMore(connection, reuseTimeout, clock);
        if (!chunk) break;
        reply.insert(reply.end(), chunk->bytes.begin(), chunk->bytes.end());
        repliedAt = chunk->at;
    }
    static constexpr std::string_view status = "HTTP/";
    // The length is compared first because std::equal reads as many bytes of the reply as the
    // prefix has. An empty reply therefore ends here too, and never as a duration of zero.
    if (reply.size() < status.size() || !std::equal(status.begin(), status.end(), reply.begin())) co_return std::nullopt;
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(repliedAt - sentAt);
}

// Runs both rounds on a connection that is already open. `record` may be null, as it is for a
// direct test; the thrown failure is then the only one there is.
asio::awaitable<ExchangeRounds> rounds(net::Connection& connection, const Target& target, const ProxyLayerRecord* record,
                                       Clock& clock) {
    std::exception_ptr failure;
    std::optional<FirstRound> first;
    try {
        first = co_await tunnelFirstRound(connection, target, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A layer that stored a failure saw the cause, while the exception caught above may be
        // only its effect, such as a missing reply.
        if (record)
            if (auto stored = record->storedFailure()) std::rethrow_exception(stored);
        std::rethrow_exception(failure);
    }
    co_return co_await withReuse(connection, target, *first, clock);
}

Target testTarget(std::string_view url) {
    if (namesPortOutOfRange(url)) throw latencyError(LatencyError::Case::invalidTargetPort);
    // A control byte would end the request line or a header line wherever it landed.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        throw latencyError(LatencyError::Case::invalidTestURL);
    const std::optional<URL> parsed = URL::parse(url);
    // No host name is longer; the ClientHello's and the SOCKS5 request's length fields stay in range.
    if (!parsed || !parsed->host || parsed->host->empty() || parsed->host->size() > URLTestExchange::maximumHostLength)
        throw latencyError(LatencyError::Case::invalidTestURL);
    Target target;
    target.host = *parsed->host;
    // Any scheme but https is fetched as plain HTTP.
    target.usesTLS = parsed->scheme == "https";
    // Port 0 passes the range check above, yet nothing can be reached on it.
    if (parsed->port && *parsed->port == 0) throw latencyError(LatencyError::Case::invalidTargetPort);
    target.port = parsed->port.value_or(target.usesTLS ? 443 : 80);
    // The path as written, escapes kept; the query stays behind.
    target.path = parsed->path.empty() ? "/" : parsed->path;
    return target;
}

// Builds a CONNECT that names the host as text, so the proxy does the resolving. The five fixed
// bytes are version, command, reserved, address type and name length; the name follows, then the
// port with its high byte first. For "a.io" and port 443 the bytes are 05 01 00 03 04 61 2E 69 6F
// 01 BB.
Bytes socks5ConnectRequest(const Target& target) {
    // The host's length travels in one byte: a longer one would wrap into another request.
    if (target.host.empty() || target.host.size() > URLTestExchange::maximumHostLength)
        throw latencyError(LatencyError::Case::invalidTestURL);
    Bytes request{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(target.host.size())};
    // g++ 12 takes the growth past the five bytes for a copy out of their bounds (a known false positive).
    MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Warray-bounds") MUVELO_GCC12_IGNORE("-Wstringop-overread")
    request.insert(request.end(), target.host.begin(), target.host.end());
    MUVELO_GCC12_WARNINGS_POP
    request.push_back(static_cast<std::uint8_t>(target.port >> 8));
    request.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
    return request;
}

// Borrows the prober's gRPC carrier, so both features open such tunnels through the same code. The
// local shared_ptr keeps the prober alive in the coroutine frame until the dial has finished.
asio::awaitable<std::shared_ptr<net::Connection>> ExchangeDialer::openGRPC(ProxyTransportEndpoint endpoint,
                                                                            ProxyTransportConnection::Protocols protocols,
                                                                            std::shared_ptr<ProxyLayerRecord> record,
                                                                            double timeout) {
    const std::shared_ptr<const ProbeDialer> prober = ProbeDialer::live(tlsIdentities());
    co_return co_await prober->openGRPC(std::move(endpoint), std::move(protocols), std::move(record), timeout);
}

// The XHTTP counterpart of openGRPC(), with the same lifetime rule for the prober.
asio::awaitable<std::shared_ptr<net::Connection>> ExchangeDialer::openXHTTP(ProxyTransportEndpoint endpoint,
                                                                             ProxyTransportConnection::Protocols protocols,
                                                                             std::shared_ptr<ProxyLayerRecord> record,
                                                                             double timeout) {
    const std::shared_ptr<const ProbeDialer> prober = ProbeDialer::live(tlsIdentities());
    co_return co_await prober->openXHTTP(std::move(endpoint), std::move(protocols), std::move(record), timeout);
}

asio::awaitable<std::shared_ptr<Hysteria2Connection>> ExchangeDialer::openHysteria2(Hysteria2Connection::Settings settings,
                                                                                    double timeout) {
    // An identity cache already present in the settings wins; the dialer's own only fills the gap.
    // The TUIC and HTTP/3 dials follow the same rule.
    if (!settings.identities) settings.identities = tlsIdentities();
    co_return co_await Hysteria2Connection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
}

asio::awaitable<std::shared_ptr<TUICConnection>> ExchangeDialer::openTUIC(TUICConnection::Settings settings, double timeout) {
    if (!settings.identities) settings.identities = tlsIdentities();
    co_return co_await TUICConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
}

asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> ExchangeDialer::openHTTP3(HTTP3ProxyConnection::Settings settings,
                                                                                 double timeout) {
    if (!settings.identities) settings.identities = tlsIdentities();
    co_return co_await HTTP3ProxyConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
}

// Opens a session and not a single connection; maxStreams is passed on to the opener. The empty
// callback drops the texts the opener reports.
asio::awaitable<std::shared_ptr<HTTP2Session>> ExchangeDialer::openHTTP2(ProxyTransportEndpoint endpoint, int64_t maxStreams,
                                                                         double timeout) {
    co_return co_await openHTTP2ProxySession(std::move(endpoint), maxStreams, [](std::string) {}, timeout, FrontProxyDialer{},
                                             tlsIdentities());
}

// Connects to the test server itself over plain TCP, through the given interface if there is one.
// No proxy protocol and no layer record take part.
asio::awaitable<std::shared_ptr<net::Connection>> ExchangeDialer::dialDirect(std::string host, uint16_t port,
                                                                              std::optional<OutboundInterface> interface,
                                                                              double timeout) {
    co_return co_await ProxyTransportConnection::dial(net::Endpoint::hostPort(std::move(host), port), ProxyTransport::tcp(),
                                                      std::move(interface), {}, timeout, nullptr, nullptr);
}

// The caller owns the dialer, while the identity cache stays shared with whoever else holds it.
std::unique_ptr<ExchangeDialer> ExchangeDialer::live(std::shared_ptr<TLSClientIdentityCache> identities) {
    return std::make_unique<LiveExchangeDialer>(std::move(identities));
}

// The conversation runs strictly in turn: greeting, method choice, login if chosen, CONNECT, and
// then the timed rounds inside the tunnel. Each answer is checked before the next message is
// written.
asio::awaitable<ExchangeRounds> socks5Exchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> username, std::optional<std::string> password,
                                               Target target, Clock& clock) {
    // Refused before the connection exists, so that nothing is written for a request that cannot be.
    const Bytes connectRequest = socks5ConnectRequest(target);
    std::optional<Bytes> authRequest;
    // A user name without a password, or the reverse, counts as no credentials, and the login
    // method isn't offered.
    const bool bothCredentials = username.has_value() && password.has_value();
    // Each length travels in one byte. "ab" with "xyz" becomes 01 02 61 62 03 78 79 7A. Overlong
    // credentials leave authRequest empty instead of failing here, because a proxy that doesn't
    // ask for a login can still be measured.
    if (bothCredentials && username->size() <= 255 && password->size() <= 255) {
        authRequest = Bytes{0x01, static_cast<std::uint8_t>(username->size())};
        authRequest->insert(authRequest->end(), username->begin(), username->end());
        authRequest->push_back(static_cast<std::uint8_t>(password->size()));
        authRequest->insert(authRequest->end(), password->begin(), password->end());
    }
    CancelOnExit owned;
    owned.connection = co_await dialer.open(std::move(endpoint), {}, nullptr, stepTimeout);
    net::Connection& connection = *owned.connection;

    // Version, number of methods, then the methods: 0x00 is no authentication, 0x02 is user name
    // and password.
    Bytes greeting = bothCredentials ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
    co_await send(std::move(greeting), connection, stepTimeout, clock);
    // The same refusal byte means different things depending on the offer. If only "no
    // authentication" was offered, the proxy wants a login; if both were offered, it accepts
    // neither.
    const auto refusal = bothCredentials ? LatencyError::Case::noSupportedAuthMethod : LatencyError::Case::authenticationRequired;
    const Bytes selection = co_await receiveAtLeast(connection, 2, clock);
    if (selection.size() < 2 || selection[0] != 0x05)
        throw LatencyError::malformedProxyResponse("the SOCKS5 greeting reply was malformed");
    if (selection[1] == 0xFF) throw latencyError(refusal);
    // Method 0x00 needs no login, so that path goes straight on to the CONNECT.
    if (selection[1] == 0x02) {
        // Covers a proxy that picks the login method although the greeting didn't offer it.
        if (!bothCredentials) throw latencyError(LatencyError::Case::authenticationRequired);
        // Only now is the login needed, so only now do overlong credentials become an error.
        if (!authRequest) throw latencyError(LatencyError::Case::credentialsTooLong);
        co_await send(*authRequest, connection, stepTimeout, clock);
        const Bytes status = co_await receiveAtLeast(connection, 2, clock);
        // The second byte is the verdict, and zero means accepted. An answer too short to hold it
        // counts as a rejection.
        if (status.size() < 2 || status[1] != 0x00) throw latencyError(LatencyError::Case::authenticationRejected);
    }
    co_await send(connectRequest, connection, stepTimeout, clock);
    // Ten bytes is the size of a reply with an IPv4 address: four fixed bytes, four of address and
    // two of port.
    const Bytes reply = co_await receiveAtLeast(connection, 10, clock);
    // A reply too short to contain a code is reported with code 0.
    if (reply.size() < 2 || reply[0] != 0x05 || reply[1] != 0x00) throw LatencyError::socks5Rejected(reply.size() < 2 ? 0 : reply[1]);

    const FirstRound first = co_await tunnelFirstRound(connection, target, clock);
    co_return co_await withReuse(connection, target, first, clock);
}

// Parses the URL before dialing, so a bad one fails without any traffic. No layers are involved,
// hence the null record.
asio::awaitable<ExchangeRounds> directExchange(ExchangeDialer& dialer, std::string url, OutboundInterface interface,
                                               Clock& clock) {
    const Target target = testTarget(url);
    CancelOnExit owned;
    owned.connection = co_await dialer.dialDirect(target.host, target.port, std::move(interface), stepTimeout);
    co_return co_await rounds(*owned.connection, target, nullptr, clock);
}

// Gives the pause the reuse round keeps after the first reply. In packet-up mode the tunnel spaces
// out its posts; waiting out the longest interval beforehand keeps that spacing out of the
// measured time. Other transports and modes get zero.
std::chrono::nanoseconds reusePace(const ProxyTransportEndpoint& endpoint) {
    if (!endpoint.stream || endpoint.stream->transport != ProxyStreamOptions::Transport::xhttp) return {};
    if (resolveXHTTPMode(endpoint) != XHTTPMode::packetUp) return {};
    const std::variant<XHTTPSettings, XHTTPSettings::Problem> parsed = XHTTPSettings::parse(endpoint.stream->xhttpExtra);
    // Settings the tunnel refuses open no tunnel: there is nothing to pace.
    const auto* settings = std::get_if<XHTTPSettings>(&parsed);
    if (!settings) return {};
    // The interval is a range whose ends may come in either order: 30 to 10 gives 30 ms. A
    // negative value becomes 0, and one above the cap becomes the cap.
    const std::int64_t longest = std::clamp<std::int64_t>(std::max(settings->minPostsIntervalMs.from, settings->minPostsIntervalMs.to),
                                                          0, XHTTPSettings::minPostsIntervalMsCap);
    return std::chrono::milliseconds(longest);
}

// Opens the layers, sends `request` ahead of the test's own, then runs the rounds.
asio::awaitable<ExchangeRounds> layeredRounds(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                              std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record,
                                              std::optional<Bytes> request, Target target, Clock& clock) {
    // Must be read before the endpoint is moved into the dial below.
    const std::chrono::nanoseconds pace = reusePace(endpoint);
    // The layers and the dial get the same record that is checked after a failure; with separate
    // records a layer's diagnosis would be lost.
    const auto protocols = ProxyConnectionLayers::of(std::move(layers), record).protocols;
    std::exception_ptr failure;
    std::optional<FirstRound> first;
    // Declared outside the try block, so the connection survives it and is still open for the
    // reuse round.
    CancelOnExit owned;
    try {
        owned.connection = co_await openCarried(dialer, std::move(endpoint), protocols, record);
        // Set for protocols whose header is plain bytes ahead of the test's request, as with
        // Trojan. Protocols that write their header in a layer pass none.
        if (request) co_await send(std::move(*request), *owned.connection, stepTimeout, clock);
        first = co_await tunnelFirstRound(*owned.connection, target, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    // Covers the dial, the extra request and the first round alike. The reuse round lies outside,
    // since its failures don't fail the test.
    if (failure) {
        // A layer's own diagnosis (a header the server refused) names the trouble better than its symptom.
        if (auto stored = record->storedFailure()) std::rethrow_exception(stored);
        std::rethrow_exception(failure);
    }
    co_return co_await withReuse(*owned.connection, target, *first, clock, pace);
}

// Serves protocols whose header a layer writes. The stream layers come first in the list and the
// protocol's are appended after them, with the target's host and port handed to the protocol
// layer.
asio::awaitable<ExchangeRounds> layeredExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                std::optional<std::string> userID, Target target,
                                                std::shared_ptr<VLESSEncryptionSessions> vlessSessions, Clock& clock) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    // The layers are built while the endpoint is still intact; it is moved away in the return
    // statement.
    std::vector<ProxyLayerSpec> layers =
        ProxyConnectionLayers::streamLayers(endpoint, record, environment, dialer.tlsIdentities());
    ProxyConnectionLayers::appendProtocolLayers(layers, endpoint, userID, ProxyConnectionLayers::ProtocolCommand::tcp,
                                                target.host, target.port, record, environment, vlessSessions);
    co_return co_await layeredRounds(dialer, std::move(endpoint), std::move(layers), std::move(record), std::nullopt,
                                     std::move(target), clock);
}

// Dials without layers and lets HTTPProxyClient perform the CONNECT; the timed rounds start after
// its handshake is done.
asio::awaitable<ExchangeRounds> httpExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                             std::optional<std::string> username, std::optional<std::string> password,
                                             Target target, Clock& clock) {
    CancelOnExit owned;
    owned.connection = co_await dialer.open(std::move(endpoint), {}, nullptr, stepTimeout);
    HTTPProxyClient client(owned.connection, target.host, target.port, std::move(username), std::move(password),
                           clock);
    // What the proxy sent after its reply head is the test server's first bytes.
    Bytes early = co_await client.performHandshake(stepTimeout);
    // Passing the early bytes on matters: dropped, they would leave the reply to be judged from
    // somewhere in its middle.
    const FirstRound first = co_await tunnelFirstRound(*owned.connection, target, clock, std::move(early));
    co_return co_await withReuse(*owned.connection, target, first, clock);
}

// Trojan adds no protocol layer: its header is sent as ordinary bytes once the stream layers are
// up. No answer to it is awaited, so a refusal shows only in the first round.
asio::awaitable<ExchangeRounds> trojanExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> password, Target target, Clock& clock) {
    // Refused before the connection exists: no password, or a name the request cannot carry.
    Bytes request = TrojanRequest::make(password, TrojanRequest::Command::connect, target.host, target.port);
    auto record = std::make_shared<ProxyLayerRecord>();
    std::vector<ProxyLayerSpec> layers =
        ProxyConnectionLayers::streamLayers(endpoint, record, ProxyCodecEnvironment::system(), dialer.tlsIdentities());
    co_return co_await layeredRounds(dialer, std::move(endpoint), std::move(layers), std::move(record), std::move(request),
                                     std::move(target), clock);
}

// Checks the configuration before dialing, then gives the target's address to the Shadowsocks
// layer through its settings. That layer carries the address itself, which is why no separate
// request is passed on.
asio::awaitable<ExchangeRounds> shadowsocksExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                    std::optional<std::string> password, Target target, Clock& clock) {
    if (!endpoint.shadowsocks) throw ShadowsocksError::invalidKey("the proxy has no cipher");
    const ShadowsocksOptions options = *endpoint.shadowsocks;
    // The two disguises exclude each other, so having both set is refused before any connection is
    // made.
    if (options.shadowTLS && options.obfs) throw SimpleObfsError::withShadowTLS();
    auto record = std::make_shared<ProxyLayerRecord>();
    auto settings = std::make_shared<ShadowsocksLayerSettings>();
    settings->material = ShadowsocksKeyMaterial::make(options.method, password);
    settings->targetHost = target.host;
    settings->targetPort = target.port;
    // The test's request follows the opening at once: it travels with the request's header.
    settings->coalescingWindow = 50;
    settings->environment = ProxyCodecEnvironment::system();
    // The same record goes to the layer here and to layeredRounds() below, which looks there for
    // the layer's own failure.
    settings->record = record;
    std::vector<ProxyLayerSpec> layers = ProxyConnectionLayers::shadowsocksLayers(
        options, std::move(settings), endpoint.port, ProxyConnectionLayers::ShadowTLSHello::madeByLayer);
    co_return co_await layeredRounds(dialer, std::move(endpoint), std::move(layers), std::move(record), std::nullopt,
                                     std::move(target), clock);
}


// Tells whether exchange() has a way to time this type. Keep it in step with exchangeByKind(): a
// type accepted here without a branch there would be handled as SOCKS5.
bool measures(const ProxyTransportEndpoint& endpoint) {
    switch (endpoint.type) {
    case ProxyType::socks5:
    case ProxyType::socks5TLS:
    case ProxyType::http:
    case ProxyType::https: return true;
    case ProxyType::shadowsocks:
    case ProxyType::ssh:
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::anytls:
    case ProxyType::h2Connect:
    case ProxyType::trustTunnel:
    case ProxyType::masque: return true;
    case ProxyType::trojan:
    case ProxyType::vmess:
    case ProxyType::vless: return true;
    default: return false;
    }
}

namespace {

// Picks the exchange by type and hands over only the credentials that exchange takes. `target` is
// a reference into the caller's frame, which stays alive because the caller awaits this coroutine.
asio::awaitable<ExchangeRounds> exchangeByKind(ExchangeDialer& dialer, const Target& target, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> username, std::optional<std::string> password,
                                               std::shared_ptr<VLESSEncryptionSessions> vlessSessions, Clock& clock) {
    // These two identify the user by an ID, which arrives in the password parameter; the user name
    // isn't used.
    if (endpoint.type == ProxyType::vmess || endpoint.type == ProxyType::vless)
        co_return co_await layeredExchange(dialer, std::move(endpoint), std::move(password), target,
                                           std::move(vlessSessions), clock);
    if (endpoint.type == ProxyType::trojan)
        co_return co_await trojanExchange(dialer, std::move(endpoint), std::move(password), target, clock);
    if (endpoint.type == ProxyType::shadowsocks)
        co_return co_await shadowsocksExchange(dialer, std::move(endpoint), std::move(password), target, clock);
    switch (endpoint.type) {
    case ProxyType::hysteria2:
        co_return co_await hysteria2Exchange(dialer, std::move(endpoint), std::move(password), target, clock);
    case ProxyType::tuic:
        co_return co_await tuicExchange(dialer, std::move(endpoint), std::move(username), std::move(password), target, clock);
    case ProxyType::anytls:
        co_return co_await anytlsExchange(dialer, std::move(endpoint), std::move(password), target, clock);
    case ProxyType::h2Connect:
    case ProxyType::trustTunnel:
    case ProxyType::masque:
        // The three types share their exchanges, and the endpoint decides between HTTP/3 and
        // HTTP/2. The question is asked before the endpoint is moved.
        if (usesHTTP3(endpoint))
            co_return co_await http3ConnectExchange(dialer, std::move(endpoint), std::move(username), std::move(password),
                                                    target, clock);
        co_return co_await http2ConnectExchange(dialer, std::move(endpoint), std::move(username), std::move(password),
                                                target, clock);
    default: break;
    }
    if (endpoint.type == ProxyType::ssh)
        co_return co_await sshExchange(dialer, std::move(endpoint), std::move(username), std::move(password), target, clock);
    if (endpoint.type == ProxyType::http || endpoint.type == ProxyType::https)
        co_return co_await httpExchange(dialer, std::move(endpoint), std::move(username), std::move(password), target, clock);
    // The fallthrough case: both SOCKS5 types arrive here, and so would a type that measures()
    // turns down.
    co_return co_await socks5Exchange(dialer, std::move(endpoint), std::move(username), std::move(password), target, clock);
}

} // namespace

// The entry point for a test through a proxy. The URL is parsed outside the try block, so its
// errors reach the caller directly, while failures of the exchange pass through hangUpAsNoReply()
// first.
asio::awaitable<ExchangeRounds> exchange(ExchangeDialer& dialer, std::string url, ProxyTransportEndpoint endpoint,
                                         std::optional<std::string> username, std::optional<std::string> password,
                                         std::shared_ptr<VLESSEncryptionSessions> vlessSessions, Clock& clock) {
    const Target target = testTarget(url);
    // Optional because the value is assigned inside the try block. Past the rethrow below it is
    // set, so the dereference at the end is valid.
    std::optional<ExchangeRounds> rounds;
    std::exception_ptr failure;
    try {
        rounds = co_await exchangeByKind(dialer, target, std::move(endpoint), std::move(username), std::move(password),
                                         std::move(vlessSessions), clock);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(hangUpAsNoReply(failure));
    co_return *rounds;
}

} // namespace muvelo::latency
