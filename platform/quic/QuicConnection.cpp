/*
 * Runs a client QUIC connection over a connected UDP socket and presents its streams as ordinary
 * connections. Public calls from any thread are posted to one serial queue, the strand, which owns
 * the engine, the socket, the timers and the stream state. Received packets go into the engine,
 * which calls back with stream data, acknowledgements and resets; flush() then asks it for packets
 * to send and rearms its timer. A locked snapshot mirrors the few facts that callers need at once,
 * such as stream credit and whether the connection has ended. Starting resolves the name, opens
 * the socket and handshakes; streams can be taken once the connection is ready, and end() is the
 * single way out for failures and cancellation.
 */
#include "platform/quic/QuicConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <asio/ip/udp.hpp>

#include "platform/net/ConnectionHandlers.h"
#include "platform/net/IOExecutor.h"
#include "platform/net/SocketSetup.h"
#include "platform/quic/detail/QuicEngine.h"
#include "platform/runtime/Timer.h"
#include "platform/tls/PeerVerification.h"
#include "platform/tls/TLSStatus.h"

namespace muvelo::platform::quic {

using net::ConnectionState;
using net::ContentContext;
using net::NWError;

namespace {

constexpr const char* kQuicCloseReason = "closed by Muvelo";
// Packets written in one go before the queue lets other work run.
constexpr int kQuicPacketsPerFlush = 64;
// Holds the largest UDP payload, so no datagram is cut short. It also serves as the threshold at
// which a stream's consumed bytes are erased from its buffer.
constexpr std::size_t kQuicReceiveBuffer = 65536;
// The pause before name resolution or socket setup is tried again.
constexpr auto kQuicRetryDelay = std::chrono::seconds(1);
// Received datagrams waiting for the handler's queue.
constexpr int kQuicDatagramsQueued = 256;

std::chrono::nanoseconds quicSeconds(double seconds) {
    // Written as a negation so that NaN gives zero too, along with zero and negative values.
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    // The cap keeps the conversion in range: 1e9 seconds are 1e18 nanoseconds, and a signed 64-bit
    // count ends near 9.2e18.
    double clamped = std::min(seconds, 1e9);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped));
}

net::Endpoint localEndpointOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    // Any family other than IPv6 is read as IPv4. Ports are stored in network byte order, hence
    // ntohs.
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    }
    return net::Endpoint::hostPort(text, port);
}

// Errors that tell of an unreachable peer or network rather than a broken socket. They are
// reported as waiting at most, and receiving goes on.
bool isICMPError(int e) {
    return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN || e == ENETDOWN ||
           e == EADDRNOTAVAIL;
}

// One send call's bytes on their way out. The chunk stays queued after its completion has run,
// because the engine may need the bytes again until the peer acknowledges them.
struct QuicSendChunk {
    Bytes data;
    // How many bytes the engine has taken so far; the next write starts here.
    std::size_t written = 0;
    bool fin = false;
    // Nothing is left to hand to the engine, or the send has failed; in both cases the completion
    // has been run.
    bool sentAll = false;
    net::SendCompletion completion;
};

// A receive waiting for at least minimum bytes, or for the end of the stream, and taking no more
// than maximum.
struct QuicPendingReceive {
    std::size_t minimum = 1;
    std::size_t maximum = 0;
    net::ReceiveCompletion completion;
};

}  // namespace

// One stream's state, owned by the connection's queue.
struct QuicStreamCore {
    QuicStreamCore(int64_t i, net::ConnectionHandlers h) : id(i), handlers(std::move(h)) {}
    int64_t id;
    net::ConnectionHandlers handlers;
    bool canSend = true;
    bool opened = false;  // known to the engine
    // The engine has forgotten this id, so it must not be called with it any more.
    bool engineClosed = false;

    Bytes inbound;
    // Bytes before this offset were already delivered; they are erased in bulk rather than on each
    // receive.
    std::size_t inboundOffset = 0;
    // No more bytes will arrive: the peer finished, the engine closed the stream, or it is a
    // one-way stream of ours.
    bool finReceived = false;
    std::deque<QuicPendingReceive> receives;

    // The engine keeps pointers into these chunks. A deque leaves its elements in place when more
    // are pushed at the back, so the bytes don't move.
    std::deque<QuicSendChunk> sends;
    uint64_t frontOffset = 0;  // stream offset of sends.front()
    uint64_t ackedTo = 0;
    bool finQueued = false;
    // Out of send credit; flush() skips the stream until engineSendCredit clears this.
    bool blocked = false;

    // Set once the stream ended: every later operation completes with it.
    std::optional<NWError> ended;
    bool wasCancelled = false;
};

// The connection itself, shared by the owner's handle and by every stream object. Member order
// matters: clock is initialised from options, and handlers, socket and resolver from strand, so
// those two are declared earlier.
struct QuicConnectionImpl : std::enable_shared_from_this<QuicConnectionImpl>, detail::QuicEngineEvents {
    QuicConnectionImpl(net::Endpoint e, QuicOptions o, std::optional<net::Interface> i)
        : endpoint(std::move(e)),
          options(std::move(o)),
          requiredInterface(std::move(i)),
          clock(options.clock ? *options.clock : runtime::Clock::system()),
          strand(net::makeOwnQueue("com.ravik.Muvelo.quic")),
          handlers(strand),
          socket(strand.executor()),
          resolver(strand.executor()) {
        handlers.deliverDirectOnOwnQueue();
    }

    // Normally runs from left to right, skipping resolving for a literal address. A failed socket
    // setup goes back to unstarted for the retry, and ended is final.
    enum class Phase { unstarted, resolving, handshaking, ready, ended };

    const net::Endpoint endpoint;
    const QuicOptions options;
    const std::optional<net::Interface> requiredInterface;
    runtime::Clock& clock;
    runtime::SerialQueue strand;
    net::ConnectionHandlers handlers;

    // On the strand.
    asio::ip::udp::socket socket;
    // Their handlers hold the connection weakly: a timer never keeps it alive.
    runtime::Timer expiryTimer;
    runtime::Timer deadlineTimer;
    runtime::Timer retryTimer;
    // The library's expiry the expiry timer is set for (UINT64_MAX: none): most flushes leave it as it was.
    uint64_t armedExpiry = UINT64_MAX;
    asio::ip::udp::resolver resolver;
    // Exists from a successful open() until end(), so posted work has to check it.
    std::unique_ptr<detail::QuicEngine> engine;
    Phase phase = Phase::unstarted;
    // Readiness needs this and no pending verdict; the two can come in either order.
    bool handshakeDone = false;
    bool verdictPending = false;
    // Why the peer's chain was rejected. errorFor() reports it in place of the general TLS error
    // when the handshake fails.
    std::optional<int32_t> verifyStatus;
    // The last errno reported as waiting, kept so that a repeat isn't reported again.
    std::optional<int> waitingError;
    std::map<int64_t, std::shared_ptr<QuicStreamCore>> streams;
    // Peer streams that arrived before the connection was ready; they are offered right after the
    // ready state.
    std::vector<std::shared_ptr<net::Connection>> heldPeerStreams;
    // The stream served last. Starting at -1 makes the first search begin at the lowest id.
    int64_t roundRobinAfter = -1;
    // Streams opened so far, closed ones included. publish() adds the remaining credit to get a
    // running limit.
    uint64_t bidiOpened = 0;
    uint64_t uniOpened = 0;
    Bytes receiveBuffer = Bytes(kQuicReceiveBuffer);
    // The single output buffer for stream packets, datagrams and the close. Sharing it works
    // because all of them are written on the strand and sent before the next begins.
    Bytes packet = Bytes(1500);

    // Handlers, from any thread.
    mutable std::mutex handlerMutex;
    std::function<void(std::shared_ptr<net::Connection>)> newConnectionHandler;
    std::function<void(Bytes)> datagramHandler;
    std::size_t datagramLimit = 0;
    // Atomic because the strand counts up while the handler's queue counts down.
    std::atomic<int> datagramsQueued{0};

    // The snapshot for synchronous checks, written on the strand (reservations from any thread).
    mutable std::mutex snapshotMutex;
    // Limits and reservations are running totals, not streams open now: a closed stream gives
    // nothing back, and room comes from the peer raising the limit.
    struct Snapshot {
        bool ended = false;
        bool ready = false;
        std::size_t activeStreams = 0;
        uint64_t bidiLimit = 0;
        uint64_t bidiReserved = 0;
        uint64_t uniLimit = 0;
        uint64_t uniReserved = 0;
        std::optional<QuicMetadata> metadata;
        std::optional<std::size_t> datagramSize;
        std::optional<net::Endpoint> local;
    } snapshot;

    std::shared_ptr<QuicConnectionImpl> self() { return shared_from_this(); }

    // The connection's time for the library: nanoseconds on its uptime clock.
    uint64_t now() const { return static_cast<uint64_t>(clock.now(runtime::ClockKind::uptime).count()); }

    // Runs `step` on the strand after `delay` seconds on the connection's clock, unless the
    // connection is gone by then.
    template <class Step>
    runtime::Timer after(runtime::Seconds delay, Step step) {
        return runtime::Timer::once(
            strand.executor(), delay,
            [weak = weak_from_this(), step] {
                // The strong reference lasts for this one step only.
                if (auto impl = weak.lock()) step(*impl);
            },
            runtime::ClockKind::uptime, clock);
    }

    // --- start and name resolution ---

    void begin() {
        if (phase != Phase::unstarted) return;
        const auto* hp = endpoint.asHostPort();
        if (!hp) return end(ConnectionState::failed(NWError::posix(EINVAL)));
        std::error_code ec;
        auto address = asio::ip::make_address(hp->host, ec);
        // A literal address goes straight to the socket, with no resolver involved.
        if (!ec) return open(asio::ip::udp::endpoint(address, hp->port));
        phase = Phase::resolving;
        resolve();
    }

    void resolve() {
        const auto* hp = endpoint.asHostPort();
        resolver.async_resolve(hp->host, std::to_string(hp->port), asio::ip::resolver_base::numeric_service,
                               [self = self()](std::error_code ec, asio::ip::udp::resolver::results_type results) {
                                   // The connection may have ended while the lookup ran; a late
                                   // answer must not open a socket.
                                   if (self->phase != Phase::resolving) return;
                                   if (ec || results.empty()) {
                                       // A lookup that succeeds with no addresses counts as an
                                       // unknown name.
                                       int32_t code = !ec || ec == asio::error::host_not_found
                                                          ? net::dnscode::noSuchRecord
                                                      : ec == asio::error::host_not_found_try_again
                                                          ? net::dnscode::timeout
                                                          : net::dnscode::unknown;
                                       self->handlers.emit(ConnectionState::waiting(NWError::dns(code)));
                                       // Not final: the handshake deadline starts in open(), so
                                       // lookups repeat until one works or the connection ends.
                                       return self->retryLater([](QuicConnectionImpl& impl) { impl.resolve(); });
                                   }
                                   self->open(results.begin()->endpoint());
                               });
    }

    void retryLater(void (*step)(QuicConnectionImpl&)) {
        // The step is a plain function pointer and captures nothing. Assigning the timer replaces
        // the previous retry.
        retryTimer = after(kQuicRetryDelay, [step](QuicConnectionImpl& impl) {
            if (impl.phase != Phase::ended) step(impl);
        });
    }

    void open(asio::ip::udp::endpoint remote) {
        phase = Phase::handshaking;
        int family = remote.address().is_v4() ? AF_INET : AF_INET6;
        // Non-blocking, since packets are sent and drained directly on the strand, which must not
        // stall.
        int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return end(ConnectionState::failed(NWError::posix(errno)));
        net::Parameters parameters = net::Parameters::udp();
        // A local relay routes by itself; only a connection straight to the server is bound.
        if (!remote.address().is_loopback()) parameters.requiredInterface = requiredInterface;
        int error = net::prepareSocket(fd, family, parameters);
        // Connecting a UDP socket limits it to this peer and lets the kernel report ICMP errors on
        // later calls. It is skipped when preparing the socket has already failed.
        if (!error && ::connect(fd, reinterpret_cast<const sockaddr*>(remote.data()), remote.size()) != 0) error = errno;
        if (error) {
            ::close(fd);
            handlers.emit(ConnectionState::waiting(NWError::posix(error)));
            // Leaves handshaking while waiting. The retry then sets unstarted, the only phase in
            // which begin() does anything, and so resolves the name afresh.
            phase = Phase::resolving;
            return retryLater([](QuicConnectionImpl& impl) {
                impl.phase = Phase::unstarted;
                impl.begin();
            });
        }
        std::error_code ec;
        // Once assigned, the socket object owns the descriptor. If that fails it is still ours,
        // hence the close below.
        socket.assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
        if (ec) {
            ::close(fd);
            return end(ConnectionState::failed(NWError::posix(net::errnoOf(ec))));
        }

        detail::QuicEngineSetup setup;
        setup.remoteLength = static_cast<socklen_t>(remote.size());
        std::memcpy(&setup.remote, remote.data(), remote.size());
        setup.localLength = sizeof setup.local;
        // Asked after connect, when the kernel has picked the source address and port for this
        // peer.
        getsockname(fd, reinterpret_cast<sockaddr*>(&setup.local), &setup.localLength);
        {
            std::lock_guard lock(snapshotMutex);
            snapshot.local = localEndpointOf(setup.local);
        }
        setup.options = &options;
        const auto& serverName = options.tls.serverName;
        // The server name extension carries DNS names, so an address literal or an empty name
        // isn't sent.
        if (serverName && !serverName->empty() && !net::isIPAddressLiteral(*serverName)) setup.sentServerName = serverName;
        setup.now = now();
        std::string reason;
        // The engine reports events back to this object, which owns it and therefore outlives it.
        engine = detail::QuicEngine::make(setup, *this, reason);
        if (!engine) {
            return end(ConnectionState::failed(NWError::tls(tls::status::protocol)));
        }

        // Covers the certificate verdict as well: the phase stays handshaking until both are done,
        // so a hook that never answers ends in ETIMEDOUT.
        deadlineTimer = after(quicSeconds(options.handshakeTimeout), [](QuicConnectionImpl& impl) {
            if (impl.phase != Phase::handshaking) return;
            impl.closeAndEnd(0, std::nullopt, ConnectionState::failed(NWError::posix(ETIMEDOUT)));
        });
        receiveLoop();
        flush();
    }

    // --- socket ---

    void receiveLoop() {
        // The handler holds the connection strongly, so an open connection stays alive until end()
        // closes the socket and this receive completes.
        socket.async_receive(asio::buffer(receiveBuffer), [self = self()](std::error_code ec, std::size_t n) {
            if (self->phase == Phase::ended) return;
            if (ec) {
                int e = net::errnoOf(ec);
                if (e == ECANCELED) return;
                if (isICMPError(e)) {
                    self->noteSocketError(e);
                    // An ICMP report doesn't break the socket, so listening goes on; the peer may
                    // become reachable.
                    return self->receiveLoop();
                }
                return self->end(ConnectionState::failed(NWError::posix(e)));
            }
            // Everything already queued on the socket is read before one flush answers it all.
            for (int batch = 1;; ++batch) {
                // An empty datagram carries no packet and is skipped.
                if (n > 0) {
                    auto failure = self->engine->read(self->receiveBuffer.data(), n, self->now());
                    if (failure != detail::QuicEngine::Failure::none) return self->fail(failure);
                    // Runs after the engine has returned, not from its callbacks, because becoming
                    // ready queries the engine and calls handlers.
                    self->afterEngineEvents();
                    if (self->phase == Phase::ended) return;
                }
                // At most 64 datagrams per wakeup: the one that woke us and up to 63 more, so that
                // a fast peer can't hold the strand.
                if (batch == kQuicPacketsPerFlush) break;
                ssize_t more = ::recv(self->socket.native_handle(), self->receiveBuffer.data(),
                                      self->receiveBuffer.size(), MSG_DONTWAIT);
                // Usually the socket is just empty, which ends the batch; an ICMP error is noted
                // first.
                if (more < 0) {
                    if (isICMPError(errno)) self->noteSocketError(errno);
                    break;
                }
                n = static_cast<std::size_t>(more);
            }
            self->flush();
            // If the flush ended the connection, this receive fails on the closed socket and the
            // phase check at the top drops it.
            self->receiveLoop();
        });
    }

    void noteSocketError(int e) {
        // Not a failure before the owner's deadline: the handshake keeps retransmitting.
        if (phase != Phase::handshaking || waitingError == e) return;
        waitingError = e;
        handlers.emit(ConnectionState::waiting(NWError::posix(e)));
    }

    void sendPacket(std::size_t size) {
        ssize_t n = ::send(socket.native_handle(), packet.data(), size, 0);
        if (n < 0 && isICMPError(errno)) noteSocketError(errno);
        // A packet the kernel could not take now is lost; QUIC's recovery sends it again.
    }

    // --- writing ---

    std::shared_ptr<QuicStreamCore> pickSendable() {
        // A stream takes part when it is open in the engine, has credit and has a chunk not fully
        // handed over.
        auto sendable = [](const QuicStreamCore& c) {
            if (c.ended || !c.opened || c.blocked || c.engineClosed) return false;
            for (const auto& chunk : c.sends)
                if (!chunk.sentAll) return true;
            return false;
        };
        // Takes turns among streams: with ids 0, 4 and 8 and 4 served last, the search goes 8, 0,
        // 4. The last id needn't exist any more.
        auto it = streams.upper_bound(roundRobinAfter);
        for (std::size_t i = 0; i < streams.size(); ++i, ++it) {
            // With no streams the loop body doesn't run, so begin() is not dereferenced on an
            // empty map.
            if (it == streams.end()) it = streams.begin();
            if (sendable(*it->second)) {
                roundRobinAfter = it->first;
                return it->second;
            }
        }
        return nullptr;
    }

    static QuicSendChunk* firstUnsent(QuicStreamCore& core) {
        for (auto& chunk : core.sends)
            if (!chunk.sentAll) return &chunk;
        return nullptr;
    }

    void advance(QuicStreamCore& core, QuicSendChunk& chunk, int64_t taken, bool finRequested) {
        // A negative count means that the engine took nothing from this stream, not even its end.
        if (taken < 0) return;
        chunk.written += static_cast<std::size_t>(taken);
        if (chunk.written < chunk.data.size()) return;
        // The last chunk is done once its end mark has gone along too, not merely its bytes.
        if (chunk.fin && !finRequested) return;
        chunk.sentAll = true;
        // Completes when the engine has taken the bytes, not when the peer has acknowledged them.
        // The data itself must stay in place until then.
        core.handlers.completeSend(std::move(chunk.completion), std::nullopt);
        chunk.completion = nullptr;
    }

    void flush() {
        if (!engine || phase == Phase::ended) return;
        uint64_t now = this->now();
        // Before the connection is ready just the handshake's own packets go out; stream data
        // waits in its queue.
        bool streamsOff = phase != Phase::ready;
        int packets = 0;
        while (packets < kQuicPacketsPerFlush) {
            std::shared_ptr<QuicStreamCore> core = streamsOff ? nullptr : pickSendable();
            QuicSendChunk* chunk = core ? firstUnsent(*core) : nullptr;
            // An empty send that doesn't finish the stream has nothing for the engine, so it
            // completes here without using up a packet.
            if (chunk && chunk->data.size() == chunk->written && !chunk->fin) {
                advance(*core, *chunk, 0, false);
                continue;
            }
            bool fin = chunk && chunk->fin;
            const uint8_t* data = chunk ? chunk->data.data() + chunk->written : nullptr;
            std::size_t size = chunk ? chunk->data.size() - chunk->written : 0;
            // Without a stream the id is -1 and there is no data, which still lets the engine
            // write what it owes, such as acknowledgements.
            auto w = engine->write(packet.data(), packet.size(), core ? core->id : -1, data, size, fin, core != nullptr,
                                   now);
            using Kind = detail::QuicEngine::Written::Kind;
            switch (w.kind) {
                case Kind::writeMore:
                    // The engine took the bytes but has no finished packet yet, so nothing is sent
                    // and the loop offers it more.
                    advance(*core, *chunk, w.streamBytes, fin);
                    continue;
                case Kind::streamBlocked:
                    // Other streams may still have credit, so the loop goes on without this one.
                    core->blocked = true;
                    continue;
                case Kind::streamGone:
                    // Marks the stream's remaining chunks as done, which also stops pickSendable
                    // from choosing it again.
                    failSends(*core, NWError::posix(EPIPE));
                    continue;
                case Kind::failed:
                    return fail(w.failure);
                case Kind::nothing:
                    // No packet and no stream bytes: try once more without streams, so that other
                    // frames can still leave. The second time around the loop ends.
                    if (core && w.streamBytes < 0) {
                        streamsOff = true;
                        continue;
                    }
                    break;
                case Kind::packet:
                    if (core) {
                        // A packet that carried no stream bytes means there is no room for stream
                        // data now; the rest of this flush writes without it.
                        if (w.streamBytes >= 0)
                            advance(*core, *chunk, w.streamBytes, fin);
                        else
                            streamsOff = true;
                    }
                    sendPacket(w.packetSize);
                    ++packets;
                    continue;
            }
            break;
        }
        // The limit was reached and more may be waiting, so the flush continues as a new task
        // after work already queued on the strand.
        if (packets == kQuicPacketsPerFlush) strand.async([self = self()] { self->flush(); });
        armExpiry();
        publish();
    }

    void armExpiry() {
        if (!engine) return;
        uint64_t expiry = engine->expiry();
        if (expiry == armedExpiry) return;
        armedExpiry = expiry;
        if (expiry == UINT64_MAX) {
            expiryTimer.cancel();
            return;
        }
        uint64_t current = now();
        // An expiry already past gives no delay; subtracting regardless would wrap the unsigned
        // value into a huge one.
        auto delay = std::chrono::nanoseconds(expiry > current ? expiry - current : 0);
        expiryTimer = after(delay, [](QuicConnectionImpl& impl) {
            // The timer is spent. Without this, an unchanged expiry would look armed and the timer
            // would not be set again.
            impl.armedExpiry = UINT64_MAX;
            if (!impl.engine || impl.phase == Phase::ended) return;
            auto failure = impl.engine->handleExpiry(impl.now());
            if (failure != detail::QuicEngine::Failure::none) return impl.fail(failure);
            impl.flush();
        });
    }

    // --- engine events (inside engine calls) ---

    void engineHandshakeCompleted() override { handshakeDone = true; }

    bool engineVerifyChain(std::vector<Bytes> chain) override {
        // Falls back to the host we connect to. The endpoint is known to have one, since begin()
        // refuses any other kind.
        const std::string name = options.tls.serverName.value_or(endpoint.asHostPort()->host);
        if (!options.tls.verifyHook) {
            std::optional<int32_t> status;
            // The answer is written through a reference to a local, so this path relies on getting
            // it before the call returns.
            tls::verifyPeerChain(options.tls, std::move(chain), name,
                                 [&status](std::optional<int32_t> s) { status = s; });
            verifyStatus = status;
            return !status;
        }
        // The hook answers later; the connection is not ready before it accepts.
        verdictPending = true;
        std::weak_ptr<QuicConnectionImpl> weak = weak_from_this();
        tls::verifyPeerChain(options.tls, std::move(chain), name, [weak](std::optional<int32_t> status) {
            auto impl = weak.lock();
            if (!impl) return;
            // The hook may answer on any thread or after the connection is gone, hence the weak
            // reference and the hop to the strand.
            impl->strand.async([impl, status] { impl->verdict(status); });
        });
        // Lets the handshake carry on meanwhile; verdictPending keeps the connection from becoming
        // ready.
        return true;
    }

    // A stream begun by the peer. It is wrapped like a local one, then offered at once or held
    // until the connection is ready.
    void engineStreamOpened(int64_t id) override {
        auto core = std::make_shared<QuicStreamCore>(id, net::ConnectionHandlers(strand));
        core->opened = true;
        core->canSend = (id & 0x2) == 0;  // the peer's unidirectional streams only read
        streams[id] = core;
        auto connection = makeStream(core);
        if (phase == Phase::ready)
            offerPeerStream(std::move(connection));
        else
            heldPeerStreams.push_back(std::move(connection));
    }

    void engineStreamData(int64_t id, const uint8_t* data, std::size_t size, bool fin) override {
        auto it = streams.find(id);
        // Data for an unknown id is ignored, as the stream was already closed and removed.
        if (it == streams.end()) return;
        auto& core = *it->second;
        if (core.inboundOffset > 0 && core.inboundOffset == core.inbound.size()) {
            core.inbound.clear();
            core.inboundOffset = 0;
        }
        core.inbound.insert(core.inbound.end(), data, data + size);
        if (fin) core.finReceived = true;
        serveReceives(core);
    }

    void engineStreamAcked(int64_t id, uint64_t offset, uint64_t length) override {
        auto it = streams.find(id);
        if (it == streams.end()) return;
        auto& core = *it->second;
        // Frees chunks from the front. With chunks of 100 and 50 bytes and an acknowledgement up
        // to 120, the first is dropped and frontOffset becomes 100; the second ends at 150 and
        // stays.
        core.ackedTo = std::max(core.ackedTo, offset + length);
        while (!core.sends.empty() && core.sends.front().sentAll &&
               core.frontOffset + core.sends.front().data.size() <= core.ackedTo) {
            core.frontOffset += core.sends.front().data.size();
            core.sends.pop_front();
        }
    }

    void engineStreamReset(int64_t id) override {
        auto it = streams.find(id);
        if (it == streams.end()) return;
        // Ends both directions, so waiting sends and receives fail with ECONNRESET.
        terminateStream(*it->second, ConnectionState::failed(NWError::posix(ECONNRESET)), NWError::posix(ECONNRESET));
    }

    void engineStreamClosed(int64_t id) override {
        auto it = streams.find(id);
        if (it == streams.end()) return;
        // Keeps the stream alive past its removal from the map; the stream object may hold it as
        // well.
        auto core = it->second;
        streams.erase(it);
        core->engineClosed = true;
        // The library no longer refers to the bytes it was given.
        core->sends.clear();
        // Counts as the end of the data, so that waiting receives complete with what is buffered
        // instead of hanging.
        if (!core->finReceived && !core->ended) core->finReceived = true;
        serveReceives(*core);
    }

    void engineSendCredit() override {
        // Unblocks every stream without asking which got credit; one that still has none is marked
        // again at its next write.
        for (auto& [id, core] : streams) core->blocked = false;
    }

    void engineDatagram(const uint8_t* data, std::size_t size) override {
        if (phase != Phase::ready) return;
        std::function<void(Bytes)> handler;
        {
            std::lock_guard lock(handlerMutex);
            // Datagrams above the size given with the handler are dropped. The limit starts at 0,
            // so nothing passes before one is set.
            if (size > datagramLimit) return;
            handler = datagramHandler;
        }
        if (!handler) return;
        // A peer faster than the handler loses datagrams here rather than filling the queue.
        if (datagramsQueued.load(std::memory_order_relaxed) >= kQuicDatagramsQueued) return;
        // Checking and adding in two steps is enough: increments happen on the strand alone, and
        // the other queue only lowers the count.
        datagramsQueued.fetch_add(1, std::memory_order_relaxed);
        handlers.deliver([self = self(), handler, payload = Bytes(data, data + size)]() mutable {
            self->datagramsQueued.fetch_sub(1, std::memory_order_relaxed);
            handler(std::move(payload));
        });
    }

    // --- states ---

    void afterEngineEvents() {
        // Called after engine input and after a verdict, since either may be the last piece
        // missing.
        if (phase == Phase::handshaking && handshakeDone && !verdictPending) becomeReady();
    }

    void verdict(std::optional<int32_t> status) {
        // Ignores an answer that comes after the deadline or a cancel has ended the connection.
        if (!verdictPending || phase == Phase::ended) return;
        verdictPending = false;
        if (status) {
            verifyStatus = status;
            // bad_certificate, as a TLS stack rejecting the chain would send it.
            return closeAndEnd(0, uint8_t{42}, ConnectionState::failed(NWError::tls(*status)));
        }
        afterEngineEvents();
        // Sends what waited for the verdict, including peer-stream replies and local data.
        flush();
    }

    void becomeReady() {
        phase = Phase::ready;
        waitingError.reset();
        deadlineTimer.cancel();
        {
            std::lock_guard lock(snapshotMutex);
            snapshot.ready = true;
            snapshot.metadata = engine->metadata();
        }
        // Fills in the stream credit before anyone hears of ready, so extractConnection can
        // succeed from within the state handler.
        publish();
        handlers.emit(ConnectionState::ready());
        // Offered after the ready state, so the owner learns of the connection before its streams.
        auto held = std::move(heldPeerStreams);
        heldPeerStreams.clear();
        for (auto& s : held) offerPeerStream(std::move(s));
    }

    void offerPeerStream(std::shared_ptr<net::Connection> connection) {
        std::function<void(std::shared_ptr<net::Connection>)> handler;
        {
            std::lock_guard lock(handlerMutex);
            // Copied out so that the lock isn't held while the handler is queued, and a later
            // replacement doesn't affect this stream.
            handler = newConnectionHandler;
        }
        if (!handler) return;  // dropping it resets the stream
        handlers.deliver([handler, connection] { handler(connection); });
    }

    NWError errorFor(detail::QuicEngine::Failure failure) {
        using F = detail::QuicEngine::Failure;
        switch (failure) {
            case F::peerClosed:
                // A TLS alert in the peer's close says more than a plain reset, so it takes
                // priority.
                if (auto alert = engine->peerCloseAlert()) return NWError::tls(tls::statusForReceivedAlert(*alert));
                return NWError::posix(ECONNRESET);
            case F::idle:
            case F::handshakeTimeout:
                return NWError::posix(ETIMEDOUT);
            case F::crypto:
                // If we rejected the chain, the reason is our own status; otherwise a general
                // protocol error.
                return NWError::tls(verifyStatus.value_or(tls::status::protocol));
            case F::none:
            case F::other:
                break;
        }
        return NWError::posix(EPROTO);
    }

    void fail(detail::QuicEngine::Failure failure) {
        if (phase == Phase::ended) return;
        // Worked out first, because it asks the engine and end() destroys it.
        NWError error = errorFor(failure);
        using F = detail::QuicEngine::Failure;
        // These are errors on our side that the peer should hear about. When the peer closed or
        // went silent, there is no one to tell.
        if (failure == F::crypto || failure == F::other)
            return closeAndEnd(engine->lastError(), failure == F::crypto ? engine->localAlert() : std::nullopt,
                               ConnectionState::failed(error));
        end(ConnectionState::failed(error));
    }

    // Sends CONNECTION_CLOSE (best effort), then ends.
    void closeAndEnd(int libraryError, std::optional<uint8_t> alert, ConnectionState state) {
        // Once the engine is closing or draining, a close was already sent or received, so no
        // second one is written.
        if (engine && !engine->isClosingOrDraining() && socket.is_open()) {
            std::size_t n = engine->writeClose(packet.data(), packet.size(), kQuicCloseReason, libraryError, alert,
                                               now());
            if (n > 0) sendPacket(n);
        }
        end(std::move(state));
    }

    void end(ConnectionState state) {
        // The first reason to end wins; later failures and cancels change nothing.
        if (phase == Phase::ended) return;
        phase = Phase::ended;
        // Ended for the quick reads before any stream hears of it: whoever sees a stream fail with the
        // connection and asks whether the connection has ended must hear yes.
        {
            std::lock_guard lock(snapshotMutex);
            snapshot.ended = true;
            snapshot.ready = false;
            snapshot.activeStreams = 0;
            snapshot.datagramSize.reset();
        }
        std::error_code ignored;
        socket.close(ignored);
        expiryTimer.cancel();
        deadlineTimer.cancel();
        retryTimer.cancel();
        resolver.cancel();
        bool cancelled = state.kind == ConnectionState::Kind::cancelled;
        // Streams end with the connection's own error, with ECANCELED after a cancel, or with
        // ECONNABORTED when the state carries none.
        NWError streamError = cancelled ? NWError::posix(ECANCELED) : state.error.value_or(NWError::posix(ECONNABORTED));
        // Moved out first, so the loop runs over a map that nothing else changes.
        auto open = std::move(streams);
        streams.clear();
        for (auto& [id, core] : open)
            terminateStream(*core, cancelled ? ConnectionState::cancelled() : ConnectionState::failed(streamError),
                            streamError);
        heldPeerStreams.clear();
        // The local map still holds the streams here, so the send bytes that the engine points to
        // outlive it.
        engine.reset();
        handlers.emit(state);
    }

    void publish() {
        std::lock_guard lock(snapshotMutex);
        snapshot.activeStreams = streams.size();
        if (engine && phase == Phase::ready) {
            // With 3 streams opened and credit for 97 more, the limit is 100. Reservations are
            // compared with this total, so those not yet opened count too.
            snapshot.bidiLimit = bidiOpened + engine->streamsLeft(true);
            snapshot.uniLimit = uniOpened + engine->streamsLeft(false);
            std::size_t size = engine->maximumDatagramPayload();
            snapshot.datagramSize = size >= 1 ? std::optional<std::size_t>(size) : std::nullopt;
        }
    }

    // --- streams ---

    std::shared_ptr<net::Connection> makeStream(std::shared_ptr<QuicStreamCore> core);

    // Opens in the order the ids were reserved, so each reserved id is the one the library gives.
    void openLocal(const std::shared_ptr<QuicStreamCore>& core, bool bidirectional) {
        // The stream was handed out before the connection ended; it is told so here, as it never
        // reached the map.
        if (phase == Phase::ended) {
            return terminateStream(*core, ConnectionState::failed(NWError::posix(ECONNABORTED)),
                                   NWError::posix(ECONNABORTED));
        }
        int64_t id = engine->openStream(bidirectional);
        if (id != core->id) {
            // Credit was reserved before the open; a mismatch means the reservation was wrong.
            if (id >= 0) engine->resetStream(id, 0);
            return terminateStream(*core, ConnectionState::failed(NWError::posix(EAGAIN)), NWError::posix(EAGAIN));
        }
        // Must keep step with the engine's credit: publish() adds the two together.
        ++(bidirectional ? bidiOpened : uniOpened);
        core->opened = true;
        streams[id] = core;
        // A stream that ended before it was opened is opened all the same, which keeps the ids in
        // sequence, and reset at once.
        if (core->ended) engine->resetStream(id, 0);
        flush();
    }

    // True when bytes were taken from the stream's buffer.
    bool serveReceives(QuicStreamCore& core) {
        bool consumed = false;
        while (!core.receives.empty()) {
            auto& r = core.receives.front();
            // Once the stream has ended, waiting receives fail even if bytes are still buffered.
            if (core.ended) {
                core.handlers.failReceive(std::move(r.completion), *core.ended);
                core.receives.pop_front();
                continue;
            }
            std::size_t available = core.inbound.size() - core.inboundOffset;
            // With 10 bytes buffered, a receive of 4 to 6 gets 6 and leaves 4. A receive of at
            // least 20 waits, unless the stream is finished, when it gets the 10.
            std::size_t wanted = std::max<std::size_t>(r.minimum, 1);
            if (available < wanted && !core.finReceived) break;
            std::size_t n = std::min(available, r.maximum);
            Bytes data(core.inbound.begin() + static_cast<std::ptrdiff_t>(core.inboundOffset),
                       core.inbound.begin() + static_cast<std::ptrdiff_t>(core.inboundOffset + n));
            core.inboundOffset += n;
            // True when this receive takes the last byte. Later receives on a finished stream
            // complete at once, empty and final.
            bool complete = core.finReceived && core.inboundOffset == core.inbound.size();
            core.handlers.completeReceive(std::move(r.completion), std::move(data),
                                          complete ? ContentContext::finalMessage : ContentContext::defaultMessage,
                                          complete, std::nullopt);
            core.receives.pop_front();
            if (core.inboundOffset == core.inbound.size()) {
                core.inbound.clear();
                core.inboundOffset = 0;
            } else if (core.inboundOffset > kQuicReceiveBuffer) {
                core.inbound.erase(core.inbound.begin(), core.inbound.begin() + static_cast<std::ptrdiff_t>(core.inboundOffset));
                core.inboundOffset = 0;
            }
            // Credit goes back to the peer as the reader takes bytes, not as they arrive, so a
            // slow reader holds the sender back.
            if (engine && n > 0 && !core.engineClosed) engine->consumed(core.id, n);
            consumed = consumed || n > 0;
        }
        return consumed;
    }

    // Fails sends not yet fully handed over. The chunks stay queued, since the engine may still
    // refer to bytes it has taken.
    void failSends(QuicStreamCore& core, NWError error) {
        for (auto& chunk : core.sends)
            if (!chunk.sentAll) {
                chunk.sentAll = true;
                core.handlers.completeSend(std::move(chunk.completion), error);
                chunk.completion = nullptr;
            }
    }

    void terminateStream(QuicStreamCore& core, ConnectionState state, NWError error) {
        if (core.ended) return;
        // Set first, because serveReceives looks at it to fail the waiting receives rather than
        // serve them.
        core.ended = error;
        failSends(core, error);
        serveReceives(core);
        core.handlers.emit(state);
    }

    void streamSend(const std::shared_ptr<QuicStreamCore>& core, std::optional<Bytes> content, ContentContext context,
                    bool isComplete, net::SendCompletion completion) {
        if (core->ended) return core->handlers.completeSend(std::move(completion), core->wasCancelled ? NWError::posix(ECANCELED) : *core->ended);
        // Nothing may follow the end of the stream, and a one-way stream from the peer takes no
        // sends at all.
        if (!core->canSend || core->finQueued || core->engineClosed)
            return core->handlers.completeSend(std::move(completion), NWError::posix(EPIPE));
        QuicSendChunk chunk;
        chunk.data = content ? std::move(*content) : Bytes();
        // Needs both: a completed ordinary message doesn't end the stream, nor does an unfinished
        // final one.
        chunk.fin = context == ContentContext::finalMessage && isComplete;
        chunk.completion = std::move(completion);
        if (chunk.fin) core->finQueued = true;
        core->sends.push_back(std::move(chunk));
        flush();
    }

    void streamReceive(const std::shared_ptr<QuicStreamCore>& core, std::size_t minimum, std::size_t maximum,
                       net::ReceiveCompletion completion) {
        // A maximum of 0 would complete with no bytes and look like progress, so at least one is
        // asked for. The minimum is held to the maximum, or it could ask for more than may be
        // delivered.
        if (maximum == 0) maximum = 1;
        core->receives.push_back({std::min(minimum, maximum), maximum, std::move(completion)});
        // Bytes taken open the peer's window again: tell it now, not with the next packet.
        if (serveReceives(*core)) flush();
    }

    void streamCancel(const std::shared_ptr<QuicStreamCore>& core) {
        if (core->ended) return;
        core->wasCancelled = true;
        // Tells the peer, but only while the engine knows the stream; one not opened or already
        // closed has nothing to reset.
        if (engine && core->opened && !core->engineClosed) engine->resetStream(core->id, 0);
        terminateStream(*core, ConnectionState::cancelled(), NWError::posix(ECANCELED));
        // Sends the reset now rather than with the next packet.
        flush();
    }

    void streamStarted(const std::shared_ptr<QuicStreamCore>& core) {
        // A stream needs no handshake of its own, so it is ready as soon as it is started.
        if (!core->ended) core->handlers.emit(ConnectionState::ready());
    }

    // The owner let go of the stream without cancelling it: a stream finished both ways is left to
    // close by itself (its last bytes may still need sending); any other is reset.
    void streamReleased(const std::shared_ptr<QuicStreamCore>& core) {
        if (core->ended) return;
        // Counts a queued end as finished: its bytes may still be leaving, and a reset would cut
        // them off.
        bool sendDone = core->finQueued || !core->canSend;
        if (sendDone && core->finReceived) return;
        streamCancel(core);
    }
};

namespace {

// A stream of a QUIC connection in the shape of every other connection.
class QuicStream final : public net::Connection {
public:
    // Holds the connection's state and the stream's, so both outlive the owner's handle for as
    // long as the stream is in use.
    QuicStream(std::shared_ptr<QuicConnectionImpl> group, std::shared_ptr<QuicStreamCore> core)
        : group_(std::move(group)), core_(std::move(core)), parameters_(net::Parameters::udp()) {}

    ~QuicStream() override {
        // Cleared first, so the former owner hears no state change caused by the release. The
        // release itself works on copies of the pointers, since this object is gone by then.
        core_->handlers.setStateHandler(nullptr);
        group_->strand.async([group = group_, core = core_] { group->streamReleased(core); });
    }

    int64_t streamID() const { return core_->id; }

    void setStateUpdateHandler(StateHandler handler) override { core_->handlers.setStateHandler(std::move(handler)); }
    // This handler and the two after it are accepted and ignored: path events are not tracked per
    // stream.
    void setViabilityUpdateHandler(std::function<void(bool)>) override {}
    void setBetterPathUpdateHandler(std::function<void(bool)>) override {}
    void setPathUpdateHandler(std::function<void(net::ConnectionPath)>) override {}

    void start(runtime::SerialQueue queue) override {
        if (!core_->handlers.start(std::move(queue))) return;
        group_->strand.async([group = group_, core = core_] { group->streamStarted(core); });
    }
    ConnectionState state() const override { return core_->handlers.state(); }

    runtime::SerialQueue makeSameThreadQueue(std::string label) const override {
        // Shares the strand's executor, so its work runs where the connection's does.
        return runtime::SerialQueue(std::move(label), group_->strand.executor());
    }

    void send(std::optional<Bytes> content, ContentContext context, bool isComplete,
              net::SendCompletion completion) override {
        // Posting keeps sends in call order, and the content is moved along rather than copied.
        group_->strand.async([group = group_, core = core_, content = std::move(content), context, isComplete,
                              completion = std::move(completion)]() mutable {
            group->streamSend(core, std::move(content), context, isComplete, std::move(completion));
        });
    }

    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        group_->strand.async([group = group_, core = core_, minimum, maximum, completion = std::move(completion)]() mutable {
            group->streamReceive(core, minimum, maximum, std::move(completion));
        });
    }

    void cancel() override {
        group_->strand.async([group = group_, core = core_] { group->streamCancel(core); });
    }
    void forceCancel() override { cancel(); }

    const net::Endpoint& endpoint() const override { return group_->endpoint; }
    const net::Parameters& parameters() const override { return parameters_; }
    std::optional<net::ConnectionPath> currentPath() const override {
        // Only the remote endpoint is filled in.
        net::ConnectionPath path;
        path.remoteEndpoint = group_->endpoint;
        return path;
    }
    std::optional<net::TLSMetadata> tlsMetadata() const override {
        std::lock_guard lock(group_->snapshotMutex);
        // Empty until the connection is ready; it stays available after the connection has ended.
        if (!group_->snapshot.metadata) return std::nullopt;
        return net::TLSMetadata{0x0304, group_->snapshot.metadata->negotiatedApplicationProtocol};
    }
    std::optional<net::TCPMetadata> tcpMetadata() const override { return std::nullopt; }
    std::shared_ptr<net::PendingDataTransferReport> startDataTransferReport() override { return nullptr; }

private:
    std::shared_ptr<QuicConnectionImpl> group_;
    std::shared_ptr<QuicStreamCore> core_;
    net::Parameters parameters_;
};

}  // namespace

std::shared_ptr<net::Connection> QuicConnectionImpl::makeStream(std::shared_ptr<QuicStreamCore> core) {
    return std::make_shared<QuicStream>(self(), std::move(core));
}

std::optional<int64_t> quicStreamID(const net::Connection& connection) {
    // Any other kind of connection gives nullopt, so callers can pass one without knowing its
    // type.
    if (const auto* stream = dynamic_cast<const QuicStream*>(&connection)) return stream->streamID();
    return std::nullopt;
}

// --- the public face ---

namespace {

// The connection the owner holds: letting go of it cancels it (the streams hold the state itself).
class NgtcpQuicConnection final : public QuicConnection {
public:
    explicit NgtcpQuicConnection(std::shared_ptr<QuicConnectionImpl> impl) : impl_(std::move(impl)) {}
    // Streams hold the shared state and not this handle, so dropping the handle ends the
    // connection even while streams are in use.
    ~NgtcpQuicConnection() override { cancel(); }

    void setStateUpdateHandler(StateHandler handler) override { impl_->handlers.setStateHandler(std::move(handler)); }

    void setNewConnectionHandler(std::function<void(std::shared_ptr<net::Connection>)> handler) override {
        // Peer streams offered while no handler is set are dropped, so set it before the
        // connection becomes ready.
        std::lock_guard lock(impl_->handlerMutex);
        impl_->newConnectionHandler = std::move(handler);
    }

    void setReceiveHandler(std::size_t maximumMessageSize, std::function<void(Bytes)> handler) override {
        std::lock_guard lock(impl_->handlerMutex);
        // Limit and handler change under one lock, so a datagram isn't measured against the limit
        // of another handler.
        impl_->datagramLimit = maximumMessageSize;
        impl_->datagramHandler = std::move(handler);
    }

    void start(runtime::SerialQueue queue) override {
        if (!impl_->handlers.start(std::move(queue))) return;
        impl_->strand.async([impl = impl_] { impl->begin(); });
    }

    net::ConnectionState state() const override { return impl_->handlers.state(); }

    std::shared_ptr<net::Connection> extractConnection(StreamKind kind) override {
        bool bidirectional = kind == StreamKind::bidirectional;
        int64_t id;
        {
            std::lock_guard lock(impl_->snapshotMutex);
            auto& s = impl_->snapshot;
            // The credit check and the reservation share one lock, so two callers can't take the
            // same id.
            if (!s.ready || s.ended) return nullptr;
            if (bidirectional) {
                if (s.bidiReserved >= s.bidiLimit) return nullptr;
                // Ids advance by 4 within a kind: two-way streams of ours get 0, 4, 8 and one-way
                // streams 2, 6, 10. The third two-way stream has bidiReserved at 2 and gets 8.
                id = static_cast<int64_t>(s.bidiReserved++) * 4;
            } else {
                if (s.uniReserved >= s.uniLimit) return nullptr;
                id = static_cast<int64_t>(s.uniReserved++) * 4 + 2;
            }
        }
        auto core = std::make_shared<QuicStreamCore>(id, net::ConnectionHandlers(impl_->strand));
        core->canSend = true;
        if (!bidirectional) core->finReceived = true;  // nothing ever arrives on our own one-way stream
        auto connection = impl_->makeStream(core);
        // Posted before the stream is returned, so it runs ahead of any send the caller makes on
        // it.
        impl_->strand.async([impl = impl_, core, bidirectional] { impl->openLocal(core, bidirectional); });
        return connection;
    }

    std::optional<std::size_t> maximumDatagramSize() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        return impl_->snapshot.datagramSize;
    }

    void sendDatagram(Bytes payload) override {
        impl_->strand.async([impl = impl_, payload = std::move(payload)] {
            if (impl->phase != QuicConnectionImpl::Phase::ready || !impl->engine) return;
            // Frames owed before it (acknowledgements, tickets) may fill a packet; the next has room.
            for (int packets = 0; packets < 4; ++packets) {
                auto w = impl->engine->writeDatagram(impl->packet.data(), impl->packet.size(), payload.data(),
                                                     payload.size(), impl->now());
                if (w.packetSize > 0) impl->sendPacket(w.packetSize);
                // Stops when the datagram went out or the engine wrote nothing. After four packets
                // without it the datagram is dropped, as datagrams are unreliable anyway.
                if (w.packetSize == 0 || w.accepted) break;
            }
            // Writing may have moved the engine's next deadline, and this path doesn't go through
            // flush().
            impl->armExpiry();
        });
    }

    std::optional<QuicMetadata> metadata() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        return impl_->snapshot.metadata;
    }

    void setKeepAlive(double seconds) override {
        impl_->strand.async([impl = impl_, seconds] {
            // Takes effect from open() on; a call before the engine exists is ignored.
            if (!impl->engine) return;
            impl->engine->setKeepAlive(static_cast<uint64_t>(quicSeconds(seconds).count()));
            impl->armExpiry();
        });
    }

    void exportKeyingMaterial(Bytes label, Bytes context, std::size_t length,
                              std::function<void(std::optional<Bytes>)> completion) override {
        impl_->strand.async([impl = impl_, label = std::move(label), context = std::move(context), length,
                             completion = std::move(completion)]() mutable {
            std::optional<Bytes> out;
            // Keys exist for export once the handshake is done; otherwise the completion gets
            // nullopt.
            if (impl->engine && impl->phase == QuicConnectionImpl::Phase::ready)
                out = impl->engine->exportKeyingMaterial(label, context, length);
            if (completion)
                impl->handlers.deliver([completion = std::move(completion), out = std::move(out)]() mutable {
                    completion(std::move(out));
                });
        });
    }

    void cancel() override {
        impl_->strand.async([impl = impl_] {
            if (impl->phase == QuicConnectionImpl::Phase::ended) return;
            // Tries to tell the peer before ending; without an engine it just ends.
            impl->closeAndEnd(0, std::nullopt, ConnectionState::cancelled());
        });
    }

    const net::Endpoint& endpoint() const override { return impl_->endpoint; }

    std::optional<net::Endpoint> localEndpoint() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        return impl_->snapshot.local;
    }

    bool hasEnded() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        return impl_->snapshot.ended;
    }

    bool isIdle() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        // False before ready and after the end, so idle means usable with no stream open. A stream
        // reserved but not yet opened isn't counted.
        return impl_->snapshot.ready && impl_->snapshot.activeStreams == 0;
    }

    bool isSaturated() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        // Looks at two-way credit alone. It turns false again when publish() records a higher
        // limit.
        return impl_->snapshot.ready && impl_->snapshot.bidiReserved >= impl_->snapshot.bidiLimit;
    }

    std::size_t activeStreamCount() const override {
        std::lock_guard lock(impl_->snapshotMutex);
        return impl_->snapshot.activeStreams;
    }

private:
    std::shared_ptr<QuicConnectionImpl> impl_;
};

}  // namespace

std::shared_ptr<QuicConnection> QuicConnection::make(net::Endpoint endpoint, QuicOptions options,
                                                     std::optional<net::Interface> requiredInterface) {
    // Two objects, so that the shared state can outlive the handle while its streams and queued
    // work still need it.
    auto impl =
        std::make_shared<QuicConnectionImpl>(std::move(endpoint), std::move(options), std::move(requiredInterface));
    return std::make_shared<NgtcpQuicConnection>(std::move(impl));
}

}  // namespace muvelo::platform::quic
