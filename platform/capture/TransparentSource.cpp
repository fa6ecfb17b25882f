/*
 * Decides the first packets of new outbound connections that the capture rules queue, and turns
 * the taken ones into app flows for a provider. For TCP, decide() parks an empty flow IO under the
 * connection's addresses and attach() fills it once the diverted connection is accepted; for UDP,
 * the relay remembers the answer for each app socket. One mutex orders start, stop and settings,
 * and a second guards the parked flows. The queue reader and the decisions must exist before the
 * rules send packets, and the rules go first when capture stops.
 */
#include "platform/capture/TransparentSource.h"

#include "platform/log/Logger.h"
#include "platform/net/Parameters.h"
#include "platform/capture/FilterQueueGate.h"
#include "platform/capture/NfQueueReader.h"
#include "platform/capture/detail/QueuedPacketAddresses.h"
#include "platform/capture/SocketAttribution.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/capture/TransparentUDP.h"
#include "platform/capture/detail/AcceptPause.h"
#include "platform/capture/detail/FirstPacketDecisions.h"
#include "platform/runtime/Executor.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <map>
#include <mutex>
#include <vector>

namespace muvelo::platform::capture {

namespace {

// Built on first use, so callers do not depend on the order in which static objects are
// initialised.
const log::Logger& captureLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "capture");
    return logger;
}

// A taken flow before its diverted connection reached the listener: operations wait for it, and
// fail with notConnected when it does not come in time or the flow is released first.
class CapturePendingTCPFlowIO final : public provider::TCPFlowIO, public std::enable_shared_from_this<CapturePendingTCPFlowIO> {
public:
    // Like the other operations, this hands withInner two halves: one to run on the attached
    // connection, one to answer with notConnected. Only one of them is run, so done is not
    // answered twice from here.
    void open(provider::ErrorCompletion done) override {
        withInner([done](provider::TCPFlowIO& io) { io.open(done); }, [done] { done(flowError(provider::FlowErrorCode::notConnected)); });
    }
    void read(provider::ReadCompletion done) override {
        withInner([done](provider::TCPFlowIO& io) { io.read(done); },
                  [done] { done(std::nullopt, flowError(provider::FlowErrorCode::notConnected)); });
    }
    void write(Bytes data, provider::ErrorCompletion done) override {
        // std::function needs a copyable callable, so the bytes sit behind a shared pointer and
        // copies of the lambda share them. Moving them out is sound because the operation runs at
        // most once.
        auto shared = std::make_shared<Bytes>(std::move(data));
        withInner([shared, done](provider::TCPFlowIO& io) { io.write(std::move(*shared), done); },
                  [done] { done(flowError(provider::FlowErrorCode::notConnected)); });
    }
    void takeConnection(provider::ConnectionCompletion done) override {
        withInner([done](provider::TCPFlowIO& io) { io.takeConnection(done); }, [done] { done({}); });
    }
    // With no connection there is nothing to close and no completion to answer, so the failure
    // half is empty.
    void closeRead(const std::optional<provider::ProviderError>& error) override {
        withInner([error](provider::TCPFlowIO& io) { io.closeRead(error); }, [] {});
    }
    void closeWrite(const std::optional<provider::ProviderError>& error) override {
        withInner([error](provider::TCPFlowIO& io) { io.closeWrite(error); }, [] {});
    }
    void release() override {
        std::shared_ptr<provider::TCPFlowIO> inner;
        {
            // released_ is set under the same lock that reads inner_, so an attach() running at
            // the same time either is seen here or sees the release itself.
            std::lock_guard lock(mutex_);
            released_ = true;
            inner = inner_;
        }
        if (inner) return inner->release();
        // Without a connection the waiting operations fail now, not at the deadline. If attach()
        // slips in after the lock above is gone, it finds released_ set and releases the
        // connection itself, and expire() then finds inner_ and does nothing.
        expire();
    }

    // The diverted connection arrived.
    void attach(std::shared_ptr<provider::TCPFlowIO> io) {
        std::vector<Waiting> waiting;
        bool released = false;
        {
            std::lock_guard lock(mutex_);
            // The flow already gave up and its operations were answered, so a late connection is
            // not stored, only released below.
            if (failed_) {
                released = true;
            } else {
                inner_ = io;
                waiting.swap(waiting_);
                released = released_;
            }
        }
        // Run without the lock: an operation may complete at once and call back into this object,
        // and std::mutex cannot be locked twice by one thread.
        for (auto& w : waiting) w.operation(*io);
        if (released) io->release();
    }

    // Ends the wait for good. Whichever of attach() and expire() comes first decides the outcome:
    // the deadline timer also fires for flows that got their connection long ago, and for those
    // this returns without effect.
    void expire() {
        std::vector<Waiting> waiting;
        {
            std::lock_guard lock(mutex_);
            if (inner_ || failed_) return;
            failed_ = true;
            waiting.swap(waiting_);
        }
        for (auto& w : waiting) w.failure();
    }

private:
    // Both outcomes of one held operation. Entries are swapped out of the list under the lock
    // before either half runs, so attach() and expire() cannot both answer the same one.
    struct Waiting {
        std::function<void(provider::TCPFlowIO&)> operation;
        std::function<void()> failure;
    };

    // Three states are possible: no connection yet, so the operation is stored; attached, so it
    // runs at once; failed, so it is refused at once. With the default deadline of 5000 ms, a read
    // made at 100 ms is held, while a first read made after an expiry at 5000 ms fails straight
    // away.
    void withInner(std::function<void(provider::TCPFlowIO&)> operation, std::function<void()> failure) {
        std::shared_ptr<provider::TCPFlowIO> inner;
        {
            std::lock_guard lock(mutex_);
            if (!inner_ && !failed_) {
                waiting_.push_back({std::move(operation), std::move(failure)});
                return;
            }
            inner = inner_;
        }
        if (inner) operation(*inner);
        else failure();
    }

    // Guards the four fields below; no operation or failure callback is run while it is held.
    std::mutex mutex_;
    std::shared_ptr<provider::TCPFlowIO> inner_;
    std::vector<Waiting> waiting_;
    bool failed_ = false;
    bool released_ = false;
};



// Names a connection by both of its ends. Two connections of one app to the same host and port
// differ in the source port, say 40000 and 40001, so they get separate keys. decideConnection()
// builds the key from the packet and attach() from the accepted socket, so both must use the same
// order and format.
std::string captureKey(const sockaddr_storage& app, const sockaddr_storage& destination) {
    const provider::HostEndpoint a = hostEndpointOf(app), d = hostEndpointOf(destination);
    return a.hostname + "|" + a.port + "|" + d.hostname + "|" + d.port;
}

} // namespace

struct TransparentSource::Impl : std::enable_shared_from_this<TransparentSource::Impl> {
    // The argument is moved into options first, and the other initialisers read options, not o.
    explicit Impl(TransparentSourceOptions o)
        : options(std::move(o)),
          rules(options.capture),
          datagrams(TransparentUDPOptions{options.capture.bypassMark}),
          gate(FilterQueueGateOptions{options.filter, options.filterDeadline, options.capture.queueCount, {}}),
          queue(options.capture.firstQueue, options.capture.queueCount,
                [this](const QueuedPacket& packet) { return decide(packet); }) {}

    // Must stay declared before rules, datagrams, gate and queue: members are initialised in
    // declaration order, and those four are built from it.
    TransparentSourceOptions options;
    // What the searches for the capturing programs found, for the next.
    AttributionCaches attribution;
    TransparentRules rules;
    TransparentUDPRelay datagrams;
    FilterQueueGate gate;
    NfQueueReader queue;
    std::mutex mutex; // start, stop and settings
    bool running = false;
    // Kept while capture is stopped or the filter is delegated, so the settings can be put in
    // force later without being sent again.
    std::optional<provider::FilterSettings> filterSettings; // as the filter applied them
    bool filterDelegated = false;

    // With the mutex held.
    void applyFilterSettings() {
        // Delegation hides the stored settings without erasing them; ending it brings them back
        // through this same line.
        const auto effective = filterDelegated ? std::nullopt : filterSettings;
        // Before the start there are no rules to change; start() switches the filter gate on
        // itself when the gate already has settings. The rules come before the gate, so if they
        // throw, the gate keeps what it had.
        if (running) rules.setFilterGate(effective.has_value());
        gate.setSettings(effective);
    }
    TransparentListenerPorts ports; // set before the queue starts

    // Whether a taken flow of this kind has a listener to be diverted to.
    bool diverted(int protocol, const sockaddr_storage& app) const {
        // A port of 0 means that no listener was opened for that family and protocol. On a host
        // where the IPv6 listener failed, IPv4 connections are still diverted and IPv6 ones are
        // handed back.
        const bool v6 = app.ss_family == AF_INET6;
        if (protocol == IPPROTO_TCP) return v6 ? ports.tcp6 != 0 : ports.tcp4 != 0;
        return v6 ? ports.udp6 != 0 : ports.udp4 != 0;
    }
    std::mutex pendingMutex;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> listeners;
    // Weak, so an entry does not keep an abandoned flow alive: the flow holds the IO, and once it
    // lets go, attach() finds nothing to lock and resets the connection.
    std::map<std::string, std::weak_ptr<CapturePendingTCPFlowIO>> pending;
    detail::AcceptPause acceptPause{captureLogger(), "transparent listener"};
    // Made at each start, before the queue reads, and gone after it stopped.
    std::unique_ptr<detail::FirstPacketDecisions> decisions;
    // Counts every such flow, while the field below holds the steady clock's ticks at the last log
    // line, so flows in between are still part of the next total.
    std::atomic<std::uint64_t> unattributed{0};
    std::atomic<std::int64_t> unattributedLogged{0};

    QueueVerdict handBack() const {
        return {QueueVerdict::accept, options.capture.handedBackMark, options.capture.handedBackMark};
    }

    // A flow the content filter drops: the packet goes round its hook once more with the reject mark,
    // and the reject chain refuses it, so the app fails at once instead of retrying.
    QueueVerdict rejectVerdict() const { return {QueueVerdict::repeat, options.capture.rejectMark, std::nullopt}; }

    // Asks the gate about one flow, with the app given by its audit token and the destination
    // taken from the packet. The flow identifier is set only when the attribution supplied one.
    bool filterDrops(int protocol, const detail::QueuedPacketAddresses& parsed, const SocketAttribution& who) {
        provider::FilterSocketFlow flow;
        flow.socketProtocol = protocol;
        flow.sourceAppAuditToken = who.metaData.sourceAppAuditToken;
        flow.sourceProcessAuditToken = who.metaData.sourceAppAuditToken;
        if (who.metaData.filterFlowIdentifier) flow.identifier = *who.metaData.filterFlowIdentifier;
        flow.remoteEndpoint = hostEndpointOf(parsed.destination);
        if (!gate.drops(flow)) return false;
        captureLogger().log(log::Level::info, "a flow to " + flow.remoteEndpoint->hostname + ":" +
                                                  flow.remoteEndpoint->port + " was dropped by the content filter");
        return true;
    }

    static bool ownConnection(const SocketAttribution& who) {
        // Without a known process the answer is no, so an unattributed flow goes on to the filter
        // or the provider like another app's.
        if (!who.processID || *who.processID != ::getpid()) return false;
        // An own socket that missed the bypass mark must never loop back into the provider.
        captureLogger().log(log::Level::error, "an own connection reached the packet queue; handed back");
        return true;
    }

    // The SYN of a connection whose socket is gone, or closed by its program: nobody will answer its
    // peer, so nothing of it leaves.
    static QueueVerdict endedVerdict() { return {QueueVerdict::drop, std::nullopt, std::nullopt}; }

    // A flow decided without its program, which was not found in time: said, at most every few seconds.
    void noteUnattributed(const char* protocol, const detail::QueuedPacketAddresses& parsed) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::uint64_t count = unattributed.fetch_add(1) + 1;
        auto last = unattributedLogged.load();
        // If the last line was logged at 10 s, flows at 12 s and 14 s are only counted, and one at
        // 15 s passes, since a difference of exactly 5 s is not below the limit.
        if (now - last < std::chrono::steady_clock::duration(std::chrono::seconds(5)).count()) return;
        // Several threads may pass the time check together; the exchange succeeds for one of them,
        // and the others leave without logging.
        if (!unattributedLogged.compare_exchange_strong(last, now)) return;
        const provider::HostEndpoint to = hostEndpointOf(parsed.destination);
        captureLogger().log(log::Level::notice, std::string("no program was found holding the socket of a ") + protocol +
                                                    " flow to " + to.hostname + ":" + to.port + " within " +
                                                    std::to_string(options.ownerDeadline.count()) +
                                                    " ms; it is decided without its owner (" + std::to_string(count) +
                                                    " such flows so far)");
    }

    // What the decision on a first packet reads: the app's socket, then the program holding it.
    detail::FlowLook lookAt(int protocol, const detail::QueuedPacketAddresses& parsed,
                            std::optional<std::optional<system::SocketInfo>> found = std::nullopt) {
        return detail::lookAtFlow(protocol, parsed, options.identity.get(), attribution, options.attributionBudget,
                                  std::move(found));
    }

    // Entry point for each queued packet. It sorts out what needs no look at the app's process,
    // then leaves the rest to decisions, which may hold the packet and answer later through its
    // ticket.
    QueueVerdict decide(const QueuedPacket& packet) {
        detail::QueuedPacketAddresses parsed;
        // A packet whose addresses cannot be read is let through with no mark set, since neither
        // filter nor provider could be asked about it.
        if (!detail::readQueuedPacketAddresses(packet, parsed)) return {QueueVerdict::accept, std::nullopt, std::nullopt};
        const bool askFilter = (packet.mark & options.capture.filterMark) != 0;
        // A queued packet always carries a mark; without one, it can only have been claimed.
        const bool claimed = packet.mark == 0 || (packet.mark & options.capture.claimMark) != 0;
        if (parsed.protocol == IPPROTO_UDP) return decideDatagram(parsed, askFilter, claimed, packet.ticket);
        // Only the SYN opens a TCP flow; any other TCP packet that lands here belongs to a
        // connection that can no longer be taken.
        if (!parsed.tcpSyn) return handBack();
        // Checked before the search for the app's program, so that a packet nobody would take does
        // not pay for it.
        const bool forProvider = claimed && diverted(IPPROTO_TCP, parsed.source) && options.provider && options.provider();
        if (!askFilter && !forProvider) return handBack();
        // A SYN sent again while the first still waits in a queue (this one's or MuveloFilter's) is the
        // same flow: it gets the first one's verdict, and no second flow waits for its connection.
        return decisions->decide(
            captureKey(parsed.source, parsed.destination), packet.ticket, options.attachDeadline,
            [this, parsed] { return lookAt(IPPROTO_TCP, parsed); },
            [this, parsed, askFilter, claimed](const detail::FlowLook& look) {
                return decideConnection(parsed, askFilter, claimed, look);
            });
    }

    // What is settled before the provider is asked: a connection nobody can answer, an own connection,
    // a flow the content filter drops; none: the provider decides. A datagram is on its way whoever sent
    // it: from a socket gone since, it goes as one whose program cannot be found.
    std::optional<QueueVerdict> settledFirst(int protocol, const detail::QueuedPacketAddresses& parsed, bool askFilter,
                                             const detail::FlowLook& look) {
        if (look.ended() && protocol == IPPROTO_TCP) return endedVerdict();
        // An ended socket is left out of the count: its program is not late, there is none to wait
        // for.
        if (!look.ownerFound() && !look.ended()) noteUnattributed(protocol == IPPROTO_TCP ? "TCP" : "UDP", parsed);
        // When the filter is not asked, the check for an own connection is left to the callers,
        // which make it just before they ask the provider.
        if (!askFilter) return std::nullopt;
        // Comes before the filter, so this process's own traffic is neither judged nor refused by
        // it.
        if (ownConnection(look.who)) return handBack();
        if (filterDrops(protocol, parsed, look.who)) return rejectVerdict();
        return std::nullopt;
    }

    QueueVerdict decideConnection(const detail::QueuedPacketAddresses& parsed, bool askFilter, bool claimed,
                                  const detail::FlowLook& look) {
        if (const auto settled = settledFirst(IPPROTO_TCP, parsed, askFilter, look)) return *settled;
        const SocketAttribution& who = look.who;
        // Reached by packets queued for the filter alone: the filter let the flow pass, and the
        // provider has no claim on it.
        if (!claimed || !diverted(IPPROTO_TCP, parsed.source)) return handBack();
        // Fetched again although decide() checked it: the look at the app may have taken time, and
        // the provider can be gone by now.
        const auto provider = options.provider ? options.provider() : nullptr;
        if (!provider) return handBack();
        if (ownConnection(who)) return handBack();
        auto io = std::make_shared<CapturePendingTCPFlowIO>();
        const std::string key = captureKey(parsed.source, parsed.destination);
        {
            std::lock_guard lock(pendingMutex);
            // Entered before the provider is asked, so the entry is in place before any verdict
            // lets the SYN reach the listener. A new flow with the same addresses replaces an
            // older entry.
            pending[key] = io;
        }
        auto flow = provider::AppProxyTCPFlow::create(who.metaData, who.origin, hostEndpointOf(parsed.destination), io);
        const bool taken = provider->handleNewFlow(flow);
        if (!taken) {
            std::lock_guard lock(pendingMutex);
            // The entry is removed only if it still holds this flow's IO, as a newer flow with the
            // same key may have replaced it.
            if (const auto it = pending.find(key); it != pending.end() && it->second.lock() == io) pending.erase(it);
            return handBack();
        }
        // The handler holds the timer, since destroying it would cancel the wait. The IO and the
        // source are held weakly, so neither is kept alive just for the deadline.
        auto timer = std::make_shared<asio::steady_timer>(runtime::Executor::shared().executor());
        timer->expires_after(options.attachDeadline);
        timer->async_wait([timer, weak = std::weak_ptr<CapturePendingTCPFlowIO>(io),
                           self = weak_from_this(), key](const asio::error_code&) {
            if (auto pendingIO = weak.lock()) pendingIO->expire();
            if (auto source = self.lock()) {
                std::lock_guard lock(source->pendingMutex);
                const auto it = source->pending.find(key);
                // Equal also when both are gone, which clears a dead entry. If a live newer flow
                // took the key, the pointers differ and its entry stays.
                if (it != source->pending.end() && it->second.lock() == weak.lock()) source->pending.erase(it);
            }
        });
        return takenVerdict();
    }

    QueueVerdict takenVerdict() const { return {QueueVerdict::accept, options.capture.takenMark, options.capture.takenMark}; }

    // A new destination of an app's UDP socket: its first one asks the provider, the others follow
    // the answer while the flow lives.
    QueueVerdict decideDatagram(const detail::QueuedPacketAddresses& parsed, bool askFilter, bool claimed,
                                const QueueTicket& ticket) {
        const bool forProvider = claimed && diverted(IPPROTO_UDP, parsed.source);
        if (!askFilter && !forProvider) return handBack();
        // Looked up before the decision is queued, since the socket's cookie is what the relay's
        // memory is keyed on together with the source address.
        auto socket = findAppSocket(IPPROTO_UDP, parsed.source, parsed.destination);
        // A packet the filter must see skips this shortcut: the relay remembers the provider's
        // answer for the socket, not the filter's answer for the new destination.
        if (!askFilter && socket && socket->inode != 0) {
            switch (datagrams.remembered(parsed.source, socket->cookie)) {
            case TransparentUDPRelay::Decision::taken: return takenVerdict();
            case TransparentUDPRelay::Decision::handedBack: return handBack();
            case TransparentUDPRelay::Decision::unknown: break;
            }
        }
        // The socket's datagrams queued while its first one is decided wait for that decision; later
        // ones are answered from the relay's memory of it.
        const provider::HostEndpoint app = hostEndpointOf(parsed.source);
        // Two levels of optional: an empty outer one means not searched yet, an empty inner one
        // means searched and not found. It is shared so that the callback can use it up once,
        // whichever copy of it runs.
        auto found = std::make_shared<std::optional<std::optional<system::SocketInfo>>>(std::move(socket));
        return decisions->decide(
            "udp|" + app.hostname + "|" + app.port, ticket, std::chrono::milliseconds::zero(),
            [this, parsed, found] {
                // The socket found above serves the first look; a look again asks anew.
                auto first = std::exchange(*found, std::nullopt);
                return lookAt(IPPROTO_UDP, parsed, std::move(first));
            },
            [this, parsed, askFilter, forProvider](const detail::FlowLook& look) {
                return decideDatagramFlow(parsed, askFilter, forProvider, look);
            });
    }

    QueueVerdict decideDatagramFlow(const detail::QueuedPacketAddresses& parsed, bool askFilter, bool forProvider,
                                    const detail::FlowLook& look) {
        if (const auto settled = settledFirst(IPPROTO_UDP, parsed, askFilter, look)) return *settled;
        // 0 stands for a socket that was not found; the relay is then asked with the source
        // address and that 0.
        const std::uint64_t cookie = look.socket ? look.socket->cookie : 0;
        const SocketAttribution& who = look.who;
        if (!forProvider) return handBack();
        // Asked again, because the socket may have been decided since decideDatagram() looked, or
        // that look was skipped for the filter. Either way the provider is not asked twice for a
        // remembered socket.
        switch (datagrams.remembered(parsed.source, cookie)) {
        case TransparentUDPRelay::Decision::taken: return takenVerdict();
        case TransparentUDPRelay::Decision::handedBack: return handBack();
        case TransparentUDPRelay::Decision::unknown: break;
        }
        const auto provider = options.provider ? options.provider() : nullptr;
        if (!provider) return handBack();
        if (ownConnection(who)) return handBack();
        // The relay opens its side before the provider is asked, since the flow handed to the
        // provider needs this IO.
        auto io = datagrams.begin(parsed.source, cookie, parsed.destination);
        auto flow = provider::AppProxyUDPFlow::create(who.metaData, who.origin, io);
        if (!provider->handleNewUDPFlow(flow, hostEndpointOf(parsed.destination))) {
            // Recorded so that the socket's next destinations are handed back without asking the
            // provider again.
            datagrams.rememberHandedBack(parsed.source, cookie);
            return handBack();
        }
        return takenVerdict();
    }

    // Accepts one connection and then calls itself for the next. The handler holds the source and
    // the listener, so both last until the accept ends.
    void accept(std::shared_ptr<asio::ip::tcp::acceptor> listener) {
        listener->async_accept([self = shared_from_this(), listener](const asio::error_code& ec,
                                                                     asio::ip::tcp::socket socket) {
            // Closing the listener ends the loop here. The is_open() check covers an accept that
            // had already completed when the close ran.
            if (ec == asio::error::operation_aborted || !listener->is_open()) return;
            // A connection the peer aborted before it was accepted says nothing about the
            // listener, so the loop goes straight on; other errors go through the pause, which is
            // given the next accept to run.
            if (ec && ec != asio::error::connection_aborted) {
                return self->acceptPause.failed(*listener, ec, [self, listener] {
                    if (listener->is_open()) self->accept(listener);
                });
            }
            if (!ec) {
                self->acceptPause.accepted();
                self->attach(std::move(socket));
            }
            self->accept(listener);
        });
    }

    // Pairs an accepted connection with its parked flow. Under TPROXY the accepted socket's local
    // address is the destination the app asked for, not the listener's own, so the two socket
    // names rebuild the key made from the SYN.
    void attach(asio::ip::tcp::socket socket) {
        const int fd = socket.native_handle();
        sockaddr_storage app{}, destination{};
        socklen_t length = sizeof app;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&app), &length);
        length = sizeof destination;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&destination), &length);
        std::shared_ptr<CapturePendingTCPFlowIO> io;
        {
            std::lock_guard lock(pendingMutex);
            const auto it = pending.find(captureKey(app, destination));
            if (it != pending.end()) {
                io = it->second.lock();
                // Erased on first use, so one entry serves one connection.
                pending.erase(it);
            }
        }
        if (!io) {
            // Nobody waits for this connection (its flow expired or was released): reset it.
            asio::error_code ignored;
            // Lingering for zero seconds makes close() send a reset, so the app sees a failure at
            // once instead of an orderly end.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            return;
        }
        // release() gives up the descriptor, so the local socket object does not close it when
        // this function ends.
        io->attach(makeSocketTCPFlowIO(socket.release(), InboundReply::none));
    }

    // Opens one loopback listener on a port the kernel picks, as port 0 asks; start() reads the
    // port back for the rules. Returns null on any failure, and the acceptor's destructor then
    // closes what was opened.
    std::shared_ptr<asio::ip::tcp::acceptor> listen(bool v6) {
        // On a strand of its own: closeListeners() closes it there, never beside a running accept.
        auto listener =
            std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(runtime::Executor::shared().executor()));
        const asio::ip::tcp::endpoint endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                                  : asio::ip::address(asio::ip::address_v4::loopback()),
                                               0);
        asio::error_code ec;
        listener->open(endpoint.protocol(), ec);
        if (ec) return nullptr;
        const int fd = listener->native_handle();
        const int on = 1;
        const std::uint32_t mark = options.capture.bypassMark;
        if (v6) listener->set_option(asio::ip::v6_only(true), ec);
        // The transparent option lets the socket accept connections addressed to hosts that are
        // not this one, which TPROXY delivers. It is set before bind, and the kernel refuses it
        // without the needed capability.
        if (ec || ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &on,
                               sizeof on) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
            return nullptr;
        listener->bind(endpoint, ec);
        if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
        return ec ? nullptr : listener;
    }

    void closeListeners() {
        for (const auto& listener : listeners) {
            // Each posted close holds its listener, so clearing the list below does not destroy an
            // acceptor whose close is still to run.
            asio::post(listener->get_executor(), [listener] {
                asio::error_code ignored;
                listener->close(ignored);
            });
        }
        listeners.clear();
    }
};

TransparentSource::TransparentSource(TransparentSourceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

TransparentSource::~TransparentSource() { stop(); }

void TransparentSource::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return;
    // Before anything is opened: a second host stops here, touching nothing of the first's.
    impl_->rules.claim();
    const auto v4 = impl_->listen(false);
    if (!v4) {
        // Saved first, because removing the rules makes system calls that can overwrite errno.
        const int error = errno;
        impl_->rules.remove();
        throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                  "the transparent listener could not be opened: " + std::string(std::strerror(error)));
    }
    // IPv6 is optional: if this fails, its port stays unset and diverted() turns IPv6 connections
    // down.
    const auto v6 = impl_->listen(true);
    TransparentListenerPorts ports;
    ports.tcp4 = v4->local_endpoint().port();
    if (v6) ports.tcp6 = v6->local_endpoint().port();
    if (impl_->datagrams.open()) {
        ports.udp4 = impl_->datagrams.port4();
        ports.udp6 = impl_->datagrams.port6();
    } else {
        captureLogger().log(log::Level::error, "the transparent datagram listener could not be opened: " +
                                                   std::string(std::strerror(errno)) + "; UDP flows are handed back");
    }
    // From here on every socket the process opens through the network layer leaves uncaptured.
    net::SocketFactory::setBypassMark(impl_->options.capture.bypassMark);
    // Written before the queue starts, because the decisions read the ports without taking the
    // mutex.
    impl_->ports = ports;
    detail::FirstPacketDecisionsOptions decisionOptions;
    decisionOptions.ownerDeadline = impl_->options.ownerDeadline;
    // The callback keeps a bare pointer to Impl, which owns the decisions and so outlives them.
    impl_->decisions = std::make_unique<detail::FirstPacketDecisions>(
        decisionOptions, detail::DecisionTimer::thread(),
        [impl = impl_.get()](const QueueTicket& ticket, const QueueVerdict& verdict) { impl->queue.answer(ticket, verdict); });
    try {
        // The reader runs before the rules are installed, so the first packet they queue already
        // has someone to answer it.
        impl_->queue.start();
        impl_->rules.install(ports);
        // Filter settings that arrived before the start are already in the gate; this brings the
        // rules into line with them.
        if (impl_->gate.enabled()) impl_->rules.setFilterGate(true);
    } catch (...) {
        // The queue stops before the decisions are destroyed, as its callback calls into them.
        impl_->queue.stop();
        impl_->decisions.reset();
        impl_->rules.remove();
        net::SocketFactory::setBypassMark(std::nullopt);
        impl_->datagrams.close();
        asio::error_code ignored;
        // No accept has been started on these listeners yet, so they can be closed here directly,
        // without going through their strands.
        v4->close(ignored);
        if (v6) v6->close(ignored);
        throw;
    }
    impl_->listeners.push_back(v4);
    if (v6) impl_->listeners.push_back(v6);
    for (const auto& listener : impl_->listeners) impl_->accept(listener);
    impl_->running = true;
}

void TransparentSource::stop() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
    // The rules go first so that no new packets are sent to a queue that is about to lose its
    // reader; the decisions go only after the reader has stopped calling them.
    impl_->rules.remove();
    impl_->queue.stop();
    // Flows still waiting for their program are let go with the queue's packets.
    impl_->decisions.reset();
    impl_->closeListeners();
    impl_->datagrams.close();
}

void TransparentSource::setFilterDelegated(bool delegated) {
    std::lock_guard lock(impl_->mutex);
    // A repeated report of the same state changes nothing and logs nothing.
    if (impl_->filterDelegated == delegated) return;
    impl_->filterDelegated = delegated;
    // A failure is logged, not thrown; the new delegation state stays recorded and is used the
    // next time settings are applied.
    try {
        impl_->applyFilterSettings();
    } catch (const provider::ProviderError& error) {
        captureLogger().log(log::Level::error, "the content filter's gate could not follow MuveloFilter's link: " +
                                                   error.description());
    }
    captureLogger().log(log::Level::notice, delegated ? "MuveloFilter holds the kill switch's apps; this host's filter "
                                                        "is asked about no flow"
                                                      : "no MuveloFilter holds the kill switch's apps; this host's "
                                                        "filter decides");
}

bool TransparentSource::usesXtablesQueue() const { return impl_->rules.usesXtablesQueue(); }
NftablesSetLayout TransparentSource::setLayout() const { return impl_->rules.setLayout(); }

namespace {

class CaptureSettingsSink final : public provider::NetworkSettingsSink {
public:
    // Held weakly, so a host that keeps the sink does not keep the source alive; once the source
    // is gone, apply() answers with an error.
    explicit CaptureSettingsSink(std::weak_ptr<TransparentSource::Impl> source) : source_(std::move(source)) {}

    void apply(const std::optional<provider::TransparentProxyNetworkSettings>& settings, provider::ErrorCompletion done) override {
        auto source = source_.lock();
        if (!source) return done(tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                                     "transparent capture is not running"));
        try {
            std::lock_guard lock(source->mutex);
            // Unlike filter settings, network settings are not kept for a later start: they are
            // refused while capture is stopped.
            if (!source->running)
                return done(tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                                "transparent capture is not running"));
            source->rules.applySettings(settings);
        } catch (const provider::ProviderError& error) {
            return done(error);
        }
        done(std::nullopt);
    }

private:
    std::weak_ptr<TransparentSource::Impl> source_;
};

class CaptureFilterSettingsSink final : public provider::FilterSettingsSink {
public:
    explicit CaptureFilterSettingsSink(std::weak_ptr<TransparentSource::Impl> source) : source_(std::move(source)) {}

    void apply(const std::optional<provider::FilterSettings>& settings, provider::ErrorCompletion done) override {
        auto source = source_.lock();
        if (!source) return done(filterError(provider::FilterErrorCode::configurationInternalError));
        try {
            std::lock_guard lock(source->mutex);
            // Settings applied before the start take effect with it.
            source->filterSettings = settings;
            source->applyFilterSettings();
        } catch (const provider::ProviderError& error) {
            return done(error);
        }
        // The mutex was released with the try block, so the completion may call back into the
        // source, for example to stop it, without deadlock.
        done(std::nullopt);
    }

private:
    std::weak_ptr<TransparentSource::Impl> source_;
};

} // namespace

std::shared_ptr<provider::FilterSettingsSink> TransparentSource::filterSettingsSink() {
    return std::make_shared<CaptureFilterSettingsSink>(impl_);
}

std::shared_ptr<provider::NetworkSettingsSink> TransparentSource::networkSettingsSink() {
    return std::make_shared<CaptureSettingsSink>(impl_);
}

} // namespace muvelo::platform::capture
