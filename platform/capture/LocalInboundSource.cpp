#include "platform/capture/LocalInboundSource.h"

#include "platform/log/Logger.h"
#include "platform/capture/FilterQueueGate.h"
#include "platform/capture/LocalInboundAssociation.h"
#include "platform/capture/LocalInboundHandshake.h"
#include "platform/capture/SocketAttribution.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/capture/detail/AcceptPause.h"
#include "platform/capture/detail/HandedBackRelay.h"
#include "platform/net/LoopSocket.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AuditToken.h"

#include <asio/bind_executor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

namespace muvelo::platform::capture {

namespace {

// Where a session's work runs: its event loop itself, which one thread runs, so that the work is in
// order without a strand of its own to make and go through for every step.
using InboundStrand = asio::any_io_executor;

// A client connection's socket as one of the plain TCP sockets of the session's strand, for the
// rarer ends that are not a flow (an association, a spliced forward): it moves by its descriptor.
asio::ip::tcp::socket onStrand(net::LoopStreamSocket& socket, const InboundStrand& strand) {
    asio::ip::tcp::socket moved(strand);
    asio::error_code ec;
    const bool v6 = socket.local_endpoint(ec).protocol().family() == AF_INET6;
    const int fd = socket.release(ec);
    if (ec) return moved;
    moved.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return moved;
}

// Both directions of a handed-back forwarded HTTP request, until both ended: its client reaches the
// server only up to the end of the request's body, which a kernel splice could not stop at.
class InboundSplice : public std::enable_shared_from_this<InboundSplice> {
public:
    InboundSplice(asio::ip::tcp::socket client, asio::ip::tcp::socket upstream, std::optional<InboundRequestBody> body)
        : client_(std::move(client)), upstream_(std::move(upstream)), body_(std::move(body)) {}

    void start() {
        pump(client_, upstream_, std::make_shared<Bytes>(64 * 1024));
        pump(upstream_, client_, std::make_shared<Bytes>(64 * 1024));
    }

private:
    void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::shared_ptr<Bytes> buffer) {
        from.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), &from, &to, buffer](
                                                        const asio::error_code& ec, std::size_t n) {
            if (ec == asio::error::eof) {
                asio::error_code ignored;
                to.shutdown(asio::socket_base::shutdown_send, ignored);
                if (++self->ended_ == 2) self->closeBoth(false);
                return;
            }
            if (ec) return self->closeBoth(true);
            if (&from == &self->client_ && self->body_) {
                n = self->body_->take(buffer->data(), n);
                if (self->body_->malformed()) return self->closeBoth(true);
                if (n == 0) return self->pump(from, to, buffer);
            }
            asio::async_write(to, asio::buffer(buffer->data(), n),
                              [self, &from, &to, buffer](const asio::error_code& writeError, std::size_t) {
                                  if (writeError) return self->closeBoth(true);
                                  self->pump(from, to, buffer);
                              });
        });
    }

    void closeBoth(bool reset) {
        asio::error_code ignored;
        if (reset) {
            client_.set_option(asio::socket_base::linger(true, 0), ignored);
            upstream_.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        client_.close(ignored);
        upstream_.close(ignored);
    }

    asio::ip::tcp::socket client_, upstream_;
    std::optional<InboundRequestBody> body_;
    int ended_ = 0;
};

sockaddr_storage inboundLocalAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// "0.0.0.0" or "::" (or an address it could not tell).
bool inboundAnyAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == INADDR_ANY;
    if (address.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&v6);
    }
    return true;
}

} // namespace

// What a client refused while no provider runs reads, and what the log says.
constexpr const char* inboundNotRunningText = "Muvelo's proxy is not running";
// What a client turned away reads.
constexpr const char* inboundOtherUserText = "Muvelo's proxy serves only the programs of its own user";
constexpr const char* inboundUnattributedText = "Muvelo's proxy could not tell which program made this request";
constexpr const char* inboundTooManyText = "Muvelo's proxy has too many requests waiting";
constexpr const char* inboundTooSlowText = "Muvelo's proxy did not receive the whole request in time";

namespace {

// Events of one kind are logged one line per burst: a line at most every ten seconds, counting those
// since the one before.
class InboundBurstLine {
public:
    // The count of events since the last line when this one gets a line; none when it is counted only.
    std::optional<std::size_t> note() {
        constexpr auto burst = std::chrono::seconds(10);
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < burst) {
            ++unlogged_;
            return std::nullopt;
        }
        last_ = now;
        return std::exchange(unlogged_, 0);
    }

    static std::string since(std::size_t before) {
        return before ? " (" + std::to_string(before) + " more since the last such line)" : std::string();
    }

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::size_t unlogged_ = 0;
};

} // namespace

struct LocalInboundSource::Impl : std::enable_shared_from_this<LocalInboundSource::Impl> {
    explicit Impl(LocalInboundOptions o)
        : options(std::move(o)), gate(FilterQueueGateOptions{options.filter, options.filterDeadline, 4, {}}) {}

    LocalInboundOptions options;
    FilterQueueGate gate;
    // What the searches for the connecting programs found, for the next.
    AttributionCaches attribution;
    mutable std::mutex mutex;
    // One listening socket an address, watched by several event loops, each through a descriptor of
    // its own.
    struct InboundWatch {
        InboundWatch(const asio::any_io_executor& on, int family)
            : acceptor(on), loop(&net::loopExecutorOf(on).context()), family(family) {}
        asio::ip::tcp::acceptor acceptor;
        asio::io_context* const loop;
        const int family;
        // The listener's address, which is a connection's own end unless it names every address.
        sockaddr_storage listening{};
        bool ownIsListening = false;
    };
    std::vector<std::shared_ptr<InboundWatch>> watches;
    // The loop that kept the last connection taken, and the last that woke for one and found none.
    std::atomic<asio::io_context*> lastKeeper{nullptr}, spareLoop{nullptr};
    std::vector<provider::HostEndpoint> endpoints;
    std::atomic<std::size_t> pendingHandshakes{0};
    // Who waits: admitted requests per program and per user, and connections being turned away, per
    // program (-1: not known). Each place is its session's, which can be told to give it up.
    struct InboundPlace {
        std::uint64_t ticket = 0;
        std::function<void()> giveUp;
    };
    struct ProgramPlaces {
        std::uint32_t uid = 0;
        std::vector<InboundPlace> held; // oldest first
    };
    std::mutex admissionMutex;
    std::map<system::ProcessID, ProgramPlaces> pendingPerProcess;
    std::map<std::uint32_t, std::size_t> pendingPerUser;
    std::map<system::ProcessID, std::vector<InboundPlace>> turnedAwayPerProcess;
    std::size_t turnedAway = 0;
    std::uint64_t lastTicket = 0;
    // What each served user's searches for programs may still read, as of when it was last filled.
    struct SearchShare {
        double entries = 0;
        std::chrono::steady_clock::time_point at;
        // Searches under way, each to be settled.
        std::size_t searching = 0;
    };
    std::map<std::uint32_t, SearchShare> searchShares;
    log::Logger logger{"com.ravik.Muvelo.MuveloCore", "local-inbound"};
    InboundBurstLine notRunningLine, otherUserLine, unattributedLine, endedLine, tooManyLine, searchShareLine;
    detail::AcceptPause acceptPause{logger, "local proxy"};

    // Waits for connections to `watch`'s listener, on the watch's loop.
    void accept(std::shared_ptr<InboundWatch> watch);
    // Takes a connection waiting there to a session, then lets the loop's other work run before it
    // takes the next. `woken`: the listener's readiness woke it.
    void acceptWaiting(std::shared_ptr<InboundWatch> watch, bool woken = false);
    void acceptNext(std::shared_ptr<InboundWatch> watch);

    bool serves(std::uint32_t uid) const {
        if (options.servedUsers.empty()) return uid == ::getuid();
        return std::find(options.servedUsers.begin(), options.servedUsers.end(), uid) != options.servedUsers.end();
    }

    // Who holds the app's end of the connection between `app` and `own`. The socket is looked at
    // first: one its program has already closed, or another user's, is not looked for in /proc,
    // and the search for the owner of the rest stops once their socket is gone. What a search that
    // finds no program reads is paid for from the user's share; while that is spent a search reads
    // only where the owners found before are (their sockets seen, their descriptors), never all of
    // /proc, so a program that is there and was seen is still found.
    SocketAttribution attribute(const sockaddr_storage& app, const sockaddr_storage& own) {
        const auto socket = findAppSocket(IPPROTO_TCP, app, own);
        const system::IdentitySource* identity = options.identity.get();
        SocketAttribution unsought = attributeFoundSocket(std::nullopt, app, identity, attribution);
        if (socket) unsought.uid = socket->uid;
        unsought.socketEnded = !socket || socket->inode == 0;
        if (unsought.socketEnded || !serves(socket->uid)) return unsought;
        const auto budget = takeSearchShare(socket->uid).value_or(system::SocketOwnerCache::EntryBudget{0});
        // Whether the program is exiting decides nothing here: a flow of one that is goes on until its
        // socket closes.
        SocketAttribution who = attributeFoundSocket(
            socket, app, identity, attribution, budget,
            [&app, &own, inode = socket->inode] { return appSocketStillThere(app, own, inode); },
            OwnerReading::withoutEnding);
        settleSearchShare(socket->uid, who.ownerSearch);
        who.socketEnded = !who.processID && who.ownerSearch.abandoned;
        return who;
    }

    // The budget of one search for a program of `uid`: what the user's share holds, split with the
    // user's searches under way but never below an eighth of a whole search's budget (split to
    // nothing, searches at once on every loop each got too little to find a program that is there).
    // Nothing is set aside: a search that finds its program costs nothing, and one that finds none
    // is charged what it read once it ends, so searches at once that find nothing overspend the
    // share by at most that eighth each, which later searches wait for to refill. None while the
    // share is spent.
    std::optional<system::SocketOwnerCache::EntryBudget> takeSearchShare(std::uint32_t uid) {
        const auto now = std::chrono::steady_clock::now();
        const auto full = static_cast<double>(options.attributionBudget.entries);
        const auto rate = static_cast<double>(options.attributionEntriesPerUserPerSecond);
        const auto filled = [&](const SearchShare& share) {
            return std::min(full, share.entries + std::chrono::duration<double>(now - share.at).count() * rate);
        };
        double spent = 0;
        {
            std::lock_guard lock(admissionMutex);
            SearchShare& share = searchShares.try_emplace(uid, SearchShare{full, now}).first->second;
            share.entries = filled(share);
            share.at = now;
            if (share.entries >= 1) {
                const double split = share.entries / static_cast<double>(1 + share.searching++);
                return system::SocketOwnerCache::EntryBudget{static_cast<std::size_t>(std::max(split, std::floor(full / 8)))};
            }
            ++share.searching;
            spent = full - share.entries;
        }
        if (const auto before = searchShareLine.note())
            logger.log(log::Level::error, "the searches for the programs of uid " + std::to_string(uid) + " read " +
                                              std::to_string(static_cast<std::size_t>(spent)) +
                                              " /proc entries of late, their share: until it refills, its programs are "
                                              "looked for only where programs were found before" + InboundBurstLine::since(*before));
        return std::nullopt;
    }

    // Takes what a search read from the share, its scan and the reads beside it. A search that
    // found its program costs the share nothing: the share bounds what connections no
    // search can find cost, and a busy program's many connections, each found, must not spend it.
    void settleSearchShare(std::uint32_t uid, const system::SocketOwnerSearch& search) {
        std::lock_guard lock(admissionMutex);
        const auto it = searchShares.find(uid);
        if (it == searchShares.end()) return;
        --it->second.searching;
        if (search.owner) return;
        const double floor = -static_cast<double>(options.attributionBudget.entries);
        it->second.entries = std::max(floor, it->second.entries - static_cast<double>(search.entriesRead + search.guessesRead +
                                                                                     search.socketsRead + search.foldersRead));
    }

    // Why a request of `who` is turned away before it is read (none: admitted and counted, until
    // leave()). Only the served users' programs are served: the proxy asks no credentials.
    // `giveUp` is called (on no particular thread) should another program of the user take the
    // place; `ticket` names the place for leave().
    std::optional<provider::FlowRefusal> admit(const SocketAttribution& who, std::function<void()> giveUp,
                                               std::uint64_t& ticket) {
        const auto tokenUser =
            who.metaData.sourceAppAuditToken
                ? system::auditToken::word(*who.metaData.sourceAppAuditToken, system::auditToken::effectiveUID)
                : std::nullopt;
        std::optional<std::uint32_t> foreign;
        if (who.uid && !serves(*who.uid)) foreign = who.uid;
        else if (tokenUser && !serves(*tokenUser)) foreign = tokenUser;
        if (foreign) {
            if (const auto before = otherUserLine.note())
                logger.log(log::Level::error, "refused a request from uid " + std::to_string(*foreign) +
                                                  ": not a user this proxy serves" + InboundBurstLine::since(*before));
            return provider::FlowRefusal{true, inboundOtherUserText};
        }
        if (!who.uid || !who.processID || !tokenUser) {
            const provider::HostEndpoint client = who.origin.localEndpoint.value_or(provider::HostEndpoint{"?", "?"});
            // A client that has gone needs no answer and its program no finding: that is no fault
            // of the search, and is told apart from one.
            if (who.socketEnded && !who.processID) {
                if (const auto before = endedLine.note())
                    logger.log(log::Level::info, "refused a request from " + client.hostname + ":" + client.port +
                                                     ": its connection was closed before its program was found" +
                                                     InboundBurstLine::since(*before));
            } else if (const auto before = unattributedLine.note()) {
                const auto& search = who.ownerSearch;
                const std::string why =
                    who.processID ? " (its process has gone)"
                    : !search.complete ? " (the search stopped after " + std::to_string(search.entriesRead) +
                                             " /proc entries, its budget)"
                                       : " (no process it may look at holds its socket)";
                logger.log(log::Level::error, "refused a request from " + client.hostname + ":" + client.port +
                                                  ": its program could not be found" + why + InboundBurstLine::since(*before));
            }
            return provider::FlowRefusal{true, inboundUnattributedText};
        }
        std::string crowded;
        std::function<void()> bumped;
        {
            std::lock_guard lock(admissionMutex);
            ProgramPlaces& mine = pendingPerProcess[*who.processID];
            mine.uid = *who.uid;
            std::size_t& user = pendingPerUser[*who.uid];
            const std::size_t held = mine.held.size();
            bool room = held < options.maximumPendingPerProcess && user < options.maximumPendingPerUser;
            if (!room && held < options.maximumPendingPerProcess) {
                // The user's places are all taken. A program below its even share of them takes the
                // newest place of the user's program that holds the most, above its own share: a few
                // programs' slow requests keep none of the user's other programs out.
                std::size_t programs = held == 0;
                ProgramPlaces* largest = nullptr;
                for (auto& [pid, places] : pendingPerProcess) {
                    if (places.uid != *who.uid || places.held.empty()) continue;
                    ++programs;
                    if (&places != &mine && (!largest || places.held.size() > largest->held.size())) largest = &places;
                }
                const std::size_t share = std::max<std::size_t>(1, options.maximumPendingPerUser / programs);
                if (held < share && largest && largest->held.size() > share) {
                    bumped = std::move(largest->held.back().giveUp);
                    largest->held.pop_back();
                    --user;
                    room = true;
                }
            }
            if (room) {
                ticket = ++lastTicket;
                mine.held.push_back({ticket, std::move(giveUp)});
                ++user;
            } else {
                crowded = held >= options.maximumPendingPerProcess ? "pid " + std::to_string(*who.processID)
                                                                    : "uid " + std::to_string(*who.uid);
                if (mine.held.empty()) pendingPerProcess.erase(*who.processID);
                if (user == 0) pendingPerUser.erase(*who.uid);
            }
            std::erase_if(pendingPerProcess, [](const auto& entry) { return entry.second.held.empty(); });
        }
        // Outside the lock: it only posts to that session's strand.
        if (bumped) bumped();
        if (crowded.empty()) return std::nullopt;
        return tooMany(crowded);
    }

    // Gives back the place of `ticket`, unless it was given up already.
    void leave(system::ProcessID pid, std::uint32_t uid, std::uint64_t ticket) {
        std::lock_guard lock(admissionMutex);
        const auto it = pendingPerProcess.find(pid);
        if (it == pendingPerProcess.end()) return;
        auto& held = it->second.held;
        const auto at = std::find_if(held.begin(), held.end(), [ticket](const InboundPlace& p) { return p.ticket == ticket; });
        if (at == held.end()) return;
        held.erase(at);
        if (held.empty()) pendingPerProcess.erase(it);
        if (const auto user = pendingPerUser.find(uid); user != pendingPerUser.end() && --user->second == 0)
            pendingPerUser.erase(user);
    }

    provider::FlowRefusal tooMany(const std::string& whose) {
        if (const auto before = tooManyLine.note())
            logger.log(log::Level::error, "too many requests waiting (" + whose + "): turned a connection away" +
                                              InboundBurstLine::since(*before));
        return provider::FlowRefusal{false, inboundTooManyText};
    }

    // A place among the connections being turned away, for a connection of `pid` (-1: not known);
    // none only when there are no such places. When all are taken, it takes the oldest place of the
    // program holding the most (whose connection is answered at once where it can be, else closed):
    // a few programs' slow refused requests keep no other program, nor their own later requests,
    // from learning their refusal.
    std::optional<std::uint64_t> takeTurnAwayPlace(system::ProcessID pid, std::function<void()> giveUp) {
        std::function<void()> bumped;
        std::optional<std::uint64_t> ticket;
        {
            std::lock_guard lock(admissionMutex);
            auto& mine = turnedAwayPerProcess[pid];
            bool room = turnedAway < options.maximumTurnedAway;
            if (!room) {
                // The program's own oldest place when it holds the most (or as many as any other):
                // a connection closed bare for want of a place would never learn its refusal, while
                // the one given up has had the longest to state its request.
                std::vector<InboundPlace>* largest = &mine;
                for (auto& [holder, places] : turnedAwayPerProcess)
                    if (places.size() > largest->size()) largest = &places;
                if (!largest->empty()) {
                    bumped = std::move(largest->front().giveUp);
                    largest->erase(largest->begin());
                    --turnedAway;
                    room = true;
                }
            }
            if (room) {
                ticket = ++lastTicket;
                mine.push_back({*ticket, std::move(giveUp)});
                ++turnedAway;
            }
            std::erase_if(turnedAwayPerProcess, [](const auto& entry) { return entry.second.empty(); });
        }
        if (bumped) bumped();
        return ticket;
    }
    void leaveTurnAwayPlace(system::ProcessID pid, std::uint64_t ticket) {
        std::lock_guard lock(admissionMutex);
        const auto it = turnedAwayPerProcess.find(pid);
        if (it == turnedAwayPerProcess.end()) return;
        const auto at = std::find_if(it->second.begin(), it->second.end(),
                                     [ticket](const InboundPlace& p) { return p.ticket == ticket; });
        if (at == it->second.end()) return;
        it->second.erase(at);
        --turnedAway;
        if (it->second.empty()) turnedAwayPerProcess.erase(it);
    }

    std::shared_ptr<provider::TransparentProxyProviderBase> runningProvider() const {
        return options.provider ? options.provider() : nullptr;
    }

    void noteNotRunning(const provider::HostEndpoint& destination) {
        const auto before = notRunningLine.note();
        if (!before) return;
        logger.log(log::Level::error, std::string(inboundNotRunningText) + " (its tunnel is not started): refused a request for " +
                                          destination.hostname + ":" + destination.port +
                                          (*before ? " (" + std::to_string(*before) + " more refused since the last such line)"
                                                   : std::string()));
    }

    // Whether the content filter drops a request of `who` for `destination`.
    bool filterDrops(int protocol, const SocketAttribution& who, const provider::HostEndpoint& destination) {
        // No content filter on duty (the common case): the flow it would be asked about is not built.
        if (!gate.enabled()) return false;
        provider::FilterSocketFlow flow;
        flow.socketProtocol = protocol;
        flow.sourceAppAuditToken = who.metaData.sourceAppAuditToken;
        flow.sourceProcessAuditToken = who.metaData.sourceAppAuditToken;
        if (who.metaData.filterFlowIdentifier) flow.identifier = *who.metaData.filterFlowIdentifier;
        flow.remoteEndpoint = destination;
        if (!gate.drops(flow)) return false;
        logger.log(log::Level::info, "a request for " + destination.hostname + ":" + destination.port +
                                         " was dropped by the content filter");
        return true;
    }
};

namespace {

class InboundFilterSettingsSink final : public provider::FilterSettingsSink {
public:
    explicit InboundFilterSettingsSink(std::weak_ptr<LocalInboundSource::Impl> source) : source_(std::move(source)) {}

    void apply(const std::optional<provider::FilterSettings>& settings, provider::ErrorCompletion done) override {
        auto source = source_.lock();
        if (!source) return done(filterError(provider::FilterErrorCode::configurationInternalError));
        source->gate.setSettings(settings);
        done(std::nullopt);
    }

private:
    std::weak_ptr<LocalInboundSource::Impl> source_;
};

// The client's end as its accept gave it, which the attribution wrote out already: the connection a
// flow hands over is told it rather than asking the socket.
std::optional<net::Endpoint> handOverPeer(const std::optional<provider::HostEndpoint>& client) {
    if (!client || client->hostname.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const char* end = client->port.data() + client->port.size();
    if (std::from_chars(client->port.data(), end, port).ptr != end) return std::nullopt;
    return net::Endpoint::hostPort(client->hostname, port);
}

// One client connection until its request is a flow, a direct connection or refused. It holds its
// place in the waiting room (in all, of its program, of its user) until then; one turned away holds a
// place among those instead, only long enough to read its request and answer in its protocol.
class InboundSession : public std::enable_shared_from_this<InboundSession> {
public:
    // `counted`: a place in all is held for it. `turnAway`: it is refused before it is read.
    // `client`: the client's address, as its accept gave it; `own`: this end's.
    InboundSession(std::shared_ptr<LocalInboundSource::Impl> source, net::LoopStreamSocket socket,
                   const sockaddr_storage& client, const sockaddr_storage& own, InboundStrand strand, bool counted,
                   std::optional<provider::FlowRefusal> turnAway = std::nullopt)
        : source_(std::move(source)), strand_(std::move(strand)), client_(std::move(socket)), clientAddress_(client),
          ownAddress_(own),
          timer_(strand_), upstream_(strand_), resolver_(strand_), refusal_(std::move(turnAway)), counted_(counted) {}

    ~InboundSession() {
        if (counted_) --source_->pendingHandshakes;
        if (admitted_) source_->leave(*who_.processID, *who_.uid, placeTicket_);
        if (turningAway_) source_->leaveTurnAwayPlace(turnAwayHolder_, turnAwayTicket_);
    }

    void start() {
        // What the client sent before its session began: nearly always its SOCKS5 greeting. The
        // answer to a greeting is the same whoever the client is, so it goes out before the search
        // for the client's program, which then runs while the client turns round to make its
        // request. A request read whole here is admitted before it is answered, as one read later.
        std::optional<LocalInboundHandshake::Step> first;
        if (!refusal_) first = readWaiting();
        const bool greeted = first && first->kind == LocalInboundHandshake::Step::sendReply;
        const bool answered = greeted && answerAtOnce(std::exchange(first->reply, Bytes()));
        if (!refusal_) {
            who_ = source_->attribute(clientAddress_, ownAddress_);
            refusal_ = source_->admit(who_, onStrandLater([](InboundSession& self) { self.bumpedOut(); }), placeTicket_);
            admitted_ = !refusal_;
        }
        // The search for the client's program is not the client's delay: its time starts after it.
        const auto began = std::chrono::steady_clock::now();
        if (refusal_) {
            if (counted_) {
                counted_ = false;
                --source_->pendingHandshakes;
            }
            if (!takeTurnAwayPlace()) {
                // No place to wait for its request in: it is answered all the same where it can be.
                std::optional<LocalInboundHandshake::Step> now;
                if (!greeted) now = first ? std::move(first) : readWaiting();
                else if (answered) now = readWaiting();
                armDeadline(began + source_->options.turnAwayDeadline);
                return refuseAtOnce(std::move(now));
            }
            armDeadline(began + source_->options.turnAwayDeadline);
        } else {
            armDeadline(began + std::min(source_->options.firstBytesDeadline, source_->options.handshakeDeadline));
        }
        handshakeEnd_ = began + source_->options.handshakeDeadline;
        if (greeted) {
            // Not all of the answer went at once: its completion, on this strand after this step,
            // reads on.
            if (!answered) return;
            // The client has often made its request meanwhile.
            if (auto request = readWaiting()) return step(std::move(*request));
            return readMore();
        }
        if (first) return step(std::move(*first));
        readMore();
    }

private:
    // `work` on this session's strand, later, should the session still be there.
    std::function<void()> onStrandLater(void (*work)(InboundSession&)) {
        return [weak = weak_from_this(), strand = strand_, work] {
            asio::post(strand, [weak, work] {
                if (const auto self = weak.lock()) work(*self);
            });
        };
    }

    bool takeTurnAwayPlace() {
        turnAwayHolder_ = who_.processID.value_or(-1);
        // Its place taken by another program's connection: it is answered at once where it can be.
        const auto ticket = source_->takeTurnAwayPlace(turnAwayHolder_, onStrandLater([](InboundSession& self) {
            if (self.readingAway_) return self.end();
            if (!self.offered_) self.refuseAtOnce(std::nullopt);
        }));
        if (!ticket) return false;
        turnAwayTicket_ = *ticket;
        turningAway_ = true;
        return true;
    }

    // Another program of the user took this one's place while its request was still coming: it is
    // turned away instead, as it would have been had it come later.
    void bumpedOut() {
        if (!admitted_ || offered_) return;
        admitted_ = false;
        refusal_ = source_->tooMany("pid " + std::to_string(*who_.processID) + ", beyond its share");
        armDeadline(std::chrono::steady_clock::now() + source_->options.turnAwayDeadline);
        if (!takeTurnAwayPlace()) refuseAtOnce(std::nullopt);
    }

    // Refused with no place to wait for the rest of its request in: a request already whole (`now`)
    // is answered as ever, and one whose protocol is known gets the refusal now, after any answer
    // it is still owed (`now`'s); only one that has told nothing yet is closed bare.
    void refuseAtOnce(std::optional<LocalInboundHandshake::Step> now) {
        // An answer still going out owns the socket's writes: the refusal follows it.
        if (writing_) {
            refuseWhenWritten_ = true;
            return;
        }
        // Not heard yet is not silent: what the client sent may still wait unread (its read not yet
        // done when its place was taken from another loop).
        if (!now && !heard_) now = readWaiting();
        if (now && (now->kind == LocalInboundHandshake::Step::complete || now->kind == LocalInboundHandshake::Step::refuse))
            return step(std::move(*now));
        const InboundReply next = handshake_.nextReply();
        Bytes reply = now ? std::move(now->reply) : Bytes();
        if (next == InboundReply::none && !socksBegun_) return end();
        // A SOCKS5 client still in its greeting is refused there: no method it offers is taken (or,
        // past it, its credentials are not).
        const Bytes failure = next != InboundReply::none ? inboundFailureReply(next, std::nullopt, refusal_)
                              : greetingAnswered_      ? Bytes{0x01, 0x01}
                                                       : Bytes{0x05, 0xff};
        reply.insert(reply.end(), failure.begin(), failure.end());
        // What the client sends from now on is not read.
        offered_ = true;
        send(std::move(reply), [this] { endAfterReply(); });
    }

    void armDeadline(std::chrono::steady_clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec) return;
            // A client that has spoken gets the whole time for its request: the timer moves on only
            // now, so that a request made in time arms it once.
            if (self->heard_ && !self->turningAway_ && self->timer_.expiry() < self->handshakeEnd_)
                return self->armDeadline(self->handshakeEnd_);
            self->expired();
        });
    }

    // Its time is up. A client whose protocol is known learns it in that protocol, then has a
    // turned-away connection's time to read it; one that said nothing, or does not read what it
    // is sent, is closed.
    void expired() {
        if (offered_ || writing_) {
            asio::error_code ignored;
            client_.close(ignored);
            upstream_.close(ignored);
            return;
        }
        if (!refusal_) refusal_ = provider::FlowRefusal{false, inboundTooSlowText};
        armDeadline(std::chrono::steady_clock::now() + source_->options.turnAwayDeadline);
        refuseAtOnce(std::nullopt);
    }

    // The client's bytes already waiting, fed to the handshake; none when none wait (or the client
    // has gone, which the next read finds). Never waits, whatever the socket's mode.
    std::optional<LocalInboundHandshake::Step> readWaiting() {
        const ssize_t n = ::recv(client_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        return feed(static_cast<std::size_t>(n));
    }

    LocalInboundHandshake::Step feed(std::size_t n) {
        if (!heard_) socksBegun_ = buffer_[0] == 0x05;
        heard_ = true;
        LocalInboundHandshake::Step step = handshake_.feed(buffer_.data(), n);
        if (step.kind == LocalInboundHandshake::Step::sendReply ||
            (step.kind == LocalInboundHandshake::Step::complete && !step.reply.empty()))
            greetingAnswered_ = true;
        return step;
    }

    // Sends what the socket takes of `reply` now; the rest goes on through the loop and then reads
    // on. True: all of it went now.
    bool answerAtOnce(Bytes reply) {
        const ssize_t n = ::send(client_.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(reply.size())) return true;
        reply.erase(reply.begin(), reply.begin() + std::max<ssize_t>(n, 0));
        send(std::move(reply), [this] { readMore(); });
        return false;
    }

    void readMore() {
        auto read = [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            if (ec) return self->end();
            // Answered meanwhile (turned away at once): the rest goes unread.
            if (self->offered_) return;
            self->step(self->feed(n));
        };
        // The client's socket completes on its loop; the session's work stays on its strand.
        client_.async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, std::move(read)));
    }

    void step(LocalInboundHandshake::Step step) {
        switch (step.kind) {
        case LocalInboundHandshake::Step::needMore: return readMore();
        case LocalInboundHandshake::Step::sendReply: return send(std::move(step.reply), [this] { readMore(); });
        case LocalInboundHandshake::Step::refuse:
            // Answered: a read still pending, should it complete, feeds nothing more.
            offered_ = true;
            source_->logger.log(log::Level::info, "refused a local request: " + step.problem);
            return send(std::move(step.reply), [this] { endAfterReply(); });
        case LocalInboundHandshake::Step::complete: {
            if (step.reply.empty()) return offer(std::move(step));
            // A client that sent its request without waiting still gets the answers before it (the
            // method selection) first.
            auto request = std::make_shared<LocalInboundHandshake::Step>(std::move(step));
            Bytes reply = std::exchange(request->reply, Bytes());
            return send(std::move(reply), [this, request] { offer(std::move(*request)); });
        }
        }
    }

    void send(Bytes bytes, std::function<void()> then) {
        auto data = std::make_shared<Bytes>(std::move(bytes));
        writing_ = true;
        auto sent = [self = shared_from_this(), data, then](const asio::error_code& ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->end();
            // A request already whole goes on to its refusal as it would have.
            if (std::exchange(self->refuseWhenWritten_, false) && !self->offered_ &&
                self->handshake_.nextReply() != InboundReply::none)
                return self->refuseAtOnce(std::nullopt);
            then();
        };
        asio::async_write(client_, asio::buffer(*data), asio::bind_executor(strand_, std::move(sent)));
    }

    void end() {
        asio::error_code ignored;
        timer_.cancel();
        client_.close(ignored);
        upstream_.close(ignored);
    }

    void offer(LocalInboundHandshake::Step request) {
        offered_ = true;
        const int fd = client_.native_handle();
        SocketAttribution who = who_;
        request_ = std::move(request);
        if (refusal_) return refuse(std::nullopt, *refusal_);
        // Without a provider nothing decides the request's route: carried on, it would pass the
        // rules by (a blocked program would reach its destination).
        const auto provider = source_->runningProvider();
        if (!provider) {
            source_->noteNotRunning(request_.destination);
            return refuse(std::nullopt, provider::FlowRefusal{false, inboundNotRunningText});
        }
        if (request_.udpAssociate) {
            timer_.cancel();
            InboundAssociationContext context;
            context.provider = source_->options.provider;
            context.filterDrops = [source = source_, who](const provider::HostEndpoint& destination) {
                return source->filterDrops(IPPROTO_UDP, who, destination);
            };
            context.who = std::move(who);
            context.bypassMark = source_->options.bypassMark;
            return startInboundAssociation(onStrand(client_, strand_), asio::make_strand(strand_),
                                           std::move(request_.destination), std::move(context));
        }
        // The content filter decides first, as it does for captured connections.
        if (source_->filterDrops(IPPROTO_TCP, who, request_.destination))
            return refuse(provider::ProviderError::posix(ECONNREFUSED), provider::FlowRefusal{true, "Muvelo's content filter dropped this connection"});
        // The socket itself becomes the flow's, registered as it is; a bare descriptor of it stays
        // here, unregistered, for the client should the provider hand the flow back.
        const int keptFD = ::dup(fd);
        // Out of descriptors: refused, in its protocol, rather than closed unanswered.
        if (keptFD < 0) return refuse(provider::ProviderError::posix(errno), std::nullopt);
        auto flow = provider::AppProxyTCPFlow::create(
            who.metaData, who.origin, request_.destination,
            makeSocketTCPFlowIO(std::move(client_), request_.inboundReply, request_.firstBytes, request_.requestBody,
                                handOverPeer(who.origin.localEndpoint)));
        if (provider->handleNewFlow(flow)) {
            timer_.cancel();
            ::close(keptFD);
            return;
        }
        client_ = net::LoopStreamSocket(net::loopExecutorOf(strand_));
        asio::error_code assigned;
        client_.assign(asio::generic::stream_protocol(inboundLocalAddress(keptFD).ss_family, IPPROTO_TCP), keptFD,
                       assigned);
        if (assigned) {
            ::close(keptFD);
            return end();
        }
        // Handed back: the source connects directly itself.
        resolver_.async_resolve(request_.destination.hostname, request_.destination.port,
                                [self = shared_from_this()](const asio::error_code& ec,
                                                            asio::ip::tcp::resolver::results_type results) {
                                    if (ec) return self->fail(EHOSTUNREACH);
                                    self->targets_.assign(results.begin(), results.end());
                                    self->timer_.expires_after(self->source_->options.connectDeadline);
                                    self->timer_.async_wait([self](const asio::error_code& timerError) {
                                        if (timerError) return;
                                        self->timedOut_ = true;
                                        asio::error_code ignored;
                                        self->upstream_.close(ignored);
                                    });
                                    self->connectNext(ECONNREFUSED);
                                });
    }

    void connectNext(int lastError) {
        if (timedOut_) return fail(ETIMEDOUT);
        if (next_ >= targets_.size()) return fail(lastError);
        const asio::ip::tcp::endpoint target = targets_[next_++].endpoint();
        asio::error_code ec;
        upstream_.close(ec);
        upstream_.open(target.protocol(), ec);
        if (ec) return connectNext(ec.value());
        const std::uint32_t mark = source_->options.bypassMark;
        // Without the privilege to mark, the source is not running beside transparent rules anyway.
        (void)::setsockopt(upstream_.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        // As a taken flow's direct upstream: else Nagle holds back a short write (an app's request, a
        // spliced chunk's tail) until what went before it is acknowledged.
        const int on = 1;
        (void)::setsockopt(upstream_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        upstream_.async_connect(target, [self = shared_from_this()](const asio::error_code& connectError) {
            if (connectError) return self->connectNext(connectError.value());
            self->connected();
        });
    }

    void connected() {
        timer_.cancel();
        if (timedOut_) return fail(ETIMEDOUT);
        Bytes reply = inboundSuccessReply(request_.inboundReply);
        auto first = std::make_shared<Bytes>(std::move(request_.firstBytes));
        send(std::move(reply), [this, first] {
            asio::async_write(upstream_, asio::buffer(*first), [self = shared_from_this(), first](
                                                                   const asio::error_code& ec, std::size_t) {
                if (ec) return self->end();
                if (self->request_.requestBody) {
                    std::make_shared<InboundSplice>(onStrand(self->client_, self->strand_), std::move(self->upstream_),
                                                    std::move(self->request_.requestBody))
                        ->start();
                    return;
                }
                asio::error_code clientError, upstreamError;
                const int client = self->client_.release(clientError);
                const int upstream = self->upstream_.release(upstreamError);
                if (clientError || upstreamError) {
                    if (!clientError) ::close(client);
                    if (!upstreamError) ::close(upstream);
                    return self->end();
                }
                detail::relayHandedBack(client, upstream);
            });
        });
    }

    void fail(int error) { refuse(provider::ProviderError::posix(error), std::nullopt); }

    void refuse(const std::optional<provider::ProviderError>& error, const std::optional<provider::FlowRefusal>& refusal) {
        timer_.cancel();
        send(inboundFailureReply(request_.inboundReply, error, refusal), [this] { endAfterReply(); });
    }

    // The failure reply is out: our end of the stream follows it, and what the client still sends
    // (a body, early data) is read away until its own end, so that the close sends no reset over the
    // reply. Bounded in time and bytes; meanwhile the session waits no more as a request does: its
    // places in the waiting room are given back, all but one among those turned away, which bounds
    // how many such ends go on at once (the place taken from it ends it).
    void endAfterReply() {
        asio::error_code ec;
        client_.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec || !client_.is_open()) return end();
        readingAway_ = true;
        if (counted_) {
            counted_ = false;
            --source_->pendingHandshakes;
        }
        if (std::exchange(admitted_, false)) source_->leave(*who_.processID, *who_.uid, placeTicket_);
        timer_.expires_after(readAwayTime);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& waited) {
            if (!waited) self->end();
        });
        readAway();
    }

    void readAway() {
        client_.async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, [self = shared_from_this()](
                                                                                       const asio::error_code& ec, std::size_t n) {
            self->readAwayBytes_ += n;
            if (ec || self->readAwayBytes_ > readAwayLimit) return self->end();
            self->readAway();
        }));
    }

    std::shared_ptr<LocalInboundSource::Impl> source_;
    InboundStrand strand_;
    net::LoopStreamSocket client_;
    const sockaddr_storage clientAddress_, ownAddress_;
    asio::steady_timer timer_;
    asio::ip::tcp::socket upstream_;
    asio::ip::tcp::resolver resolver_;
    LocalInboundHandshake handshake_;
    LocalInboundHandshake::Step request_;
    std::vector<asio::ip::tcp::resolver::results_type::value_type> targets_;
    std::size_t next_ = 0;
    bool timedOut_ = false;
    SocketAttribution who_;
    std::optional<provider::FlowRefusal> refusal_;
    bool counted_ = false;
    bool admitted_ = false;
    bool offered_ = false;
    bool writing_ = false;
    bool refuseWhenWritten_ = false;
    bool turningAway_ = false;
    std::uint64_t placeTicket_ = 0, turnAwayTicket_ = 0;
    system::ProcessID turnAwayHolder_ = -1;
    bool heard_ = false;
    // Its failure reply is out and what the client still sends is being read away.
    bool readingAway_ = false;
    std::size_t readAwayBytes_ = 0;
    static constexpr auto readAwayTime = std::chrono::seconds(2);
    static constexpr std::size_t readAwayLimit = 256 * 1024;
    // The client began a SOCKS5 greeting, and the greeting's answer is its (sent or going out).
    bool socksBegun_ = false, greetingAnswered_ = false;
    std::chrono::steady_clock::time_point handshakeEnd_;
    std::array<std::uint8_t, 4096> buffer_{};
};

} // namespace

void LocalInboundSource::Impl::accept(std::shared_ptr<InboundWatch> watch) {
    // The wait completes on the watch's loop, where the connections are taken and where stop()
    // closes its descriptor.
    auto* acceptor = &watch->acceptor;
    acceptor->async_wait(asio::socket_base::wait_read, [self = shared_from_this(), watch = std::move(watch)](
                                                           const asio::error_code& ec) mutable {
        if (ec == asio::error::operation_aborted || !watch->acceptor.is_open()) return;
        self->acceptWaiting(std::move(watch), true);
    });
}

void LocalInboundSource::Impl::acceptWaiting(std::shared_ptr<InboundWatch> watch, bool woken) {
    // The client's address comes with the accept: no look-up of it after.
    sockaddr_storage client{};
    socklen_t clientLength = sizeof client;
    const int fd = ::accept4(watch->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&client), &clientLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Another loop took what woke this one, which is free for the next.
            if (woken) spareLoop.store(watch->loop, std::memory_order_relaxed);
            return accept(std::move(watch));
        }
        // A client that left before it was taken, or errors of its own connection, which Linux
        // reports here: the next may be fine.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
            error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH)
            return acceptNext(std::move(watch));
        auto* acceptor = &watch->acceptor;
        return acceptPause.failed(*acceptor, asio::error_code(error, asio::system_category()),
                                  [self = shared_from_this(), watch = std::move(watch)] {
                                      if (watch->acceptor.is_open()) self->acceptWaiting(watch);
                                  });
    }
    acceptPause.accepted();
    // As the upstream: the handshake's short replies and small writes relayed to the app go out
    // at once, not held by Nagle until the app's delayed acknowledgement of what went before.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A connection lives on one loop from its accept on: its socket, its session and, through the
    // flow it becomes, the relay and the upstream connection made there; registered here once, the
    // flow and the connection it becomes keep it. The watching loops take connections when they have
    // nothing else to do, each keeping what it takes, so a burst spreads over them with no hand-off.
    // One that would be the same loop's second in a row goes to another loop, one that woke for the
    // last and found it taken when there is one, as it is known free: connections that come one at
    // a time, or to a loop alone awake, would otherwise all live on that loop.
    // Decided by one compare-and-swap, so that two loops accepting at once cannot both read the same
    // last keeper and make a loop's second in a row.
    asio::io_context* keeper = watch->loop;
    asio::io_context* spare = nullptr;
    asio::io_context* knownFree = nullptr;
    asio::io_context* last = lastKeeper.load(std::memory_order_relaxed);
    do {
        keeper = watch->loop;
        if (last == keeper) {
            if (!spare) {
                spare = knownFree = spareLoop.exchange(nullptr, std::memory_order_relaxed);
                if (!spare || spare == keeper) spare = &net::loopExecutorOf(runtime::EventLoop::next()).context();
                if (spare == keeper) spare = &net::loopExecutorOf(runtime::EventLoop::next()).context();
            }
            keeper = spare;
        }
    } while (!lastKeeper.compare_exchange_weak(last, keeper, std::memory_order_relaxed));
    // A free loop taken for a hand-off that did not happen is still free.
    if (knownFree && keeper != knownFree) spareLoop.store(knownFree, std::memory_order_relaxed);
    const bool kept = keeper == watch->loop;
    const net::LoopExecutor loop = keeper->get_executor();
    net::LoopStreamSocket peer(loop);
    asio::error_code ec;
    peer.assign(asio::generic::stream_protocol(watch->family, IPPROTO_TCP), fd, ec);
    if (ec) {
        ::close(fd);
        return acceptNext(std::move(watch));
    }
    // Accepted non-blocking; said once, here: the session, the flow and its connection all find it.
    net::noteAcceptedNonBlocking(peer);
    const asio::any_io_executor strand(loop);
    const sockaddr_storage own = watch->ownIsListening ? watch->listening : inboundLocalAddress(fd);
    std::shared_ptr<InboundSession> session;
    if (++pendingHandshakes > options.maximumPendingHandshakes) {
        --pendingHandshakes;
        session = std::make_shared<InboundSession>(shared_from_this(), std::move(peer), client, own, strand, false,
                                                   tooMany("in all"));
    } else {
        session = std::make_shared<InboundSession>(shared_from_this(), std::move(peer), client, own, strand, true);
    }
    if (kept) session->start();
    else asio::post(strand, [session] { session->start(); });
    acceptNext(std::move(watch));
}

void LocalInboundSource::Impl::acceptNext(std::shared_ptr<InboundWatch> watch) {
    // More may wait: the loop's other work comes first, and the other loops take their share meanwhile.
    auto executor = watch->acceptor.get_executor();
    asio::post(executor, [self = shared_from_this(), watch = std::move(watch)]() mutable {
        if (watch->acceptor.is_open()) self->acceptWaiting(std::move(watch));
    });
}

LocalInboundSource::LocalInboundSource(LocalInboundOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

LocalInboundSource::~LocalInboundSource() { stop(); }

namespace {

// Two fifths of the loops (6 of 15), at least two. Measured with 15 loops and 32 clients at once:
// 6 watching set up 2.5% more flows a second than 8, at 6% less processor time and 1.6 context
// switches a flow instead of 2.9 (the wakes of loops that find the connection taken); 5 matched 8's
// rate at 12% less; 4 lost a tenth of the rate, too few to serve a burst.
std::size_t watchingLoops(std::size_t loops) {
    return std::max<std::size_t>(2, (2 * loops + 2) / 5);
}

} // namespace

void LocalInboundSource::start() {
    std::lock_guard lock(impl_->mutex);
    std::uint16_t port = impl_->options.port;
    std::string problems;
    const std::vector<asio::any_io_executor> loops = runtime::EventLoop::each();
    std::vector<std::shared_ptr<Impl::InboundWatch>> made;
    for (const std::string& text : impl_->options.addresses) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) {
            problems += " " + text + ": not an address;";
            continue;
        }
        const asio::ip::tcp::endpoint endpoint(address, port);
        // One socket, so that a second program cannot bind the port beside it: no port reuse.
        auto first = std::make_shared<Impl::InboundWatch>(loops.front(), endpoint.protocol().family());
        asio::ip::tcp::acceptor& acceptor = first->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // Taken without blocking until none waits, then waited for through the loop; the mode is the
        // socket's, so every descriptor of it below has it too.
        if (!ec) acceptor.non_blocking(true, ec);
        if (ec) {
            problems += " " + text + ": " + ec.message() + ";";
            continue;
        }
        port = acceptor.local_endpoint().port();
        first->listening = inboundLocalAddress(acceptor.native_handle());
        first->ownIsListening = !inboundAnyAddress(first->listening);
        impl_->endpoints.push_back({address.to_string(), std::to_string(port)});
        made.push_back(first);
        // Some of the loops, the first among them, watch the socket, each through a descriptor of its
        // own (each loop's epoll holds its own); one that cannot have one leaves the connections to the
        // others. Every connection wakes each watching loop that sleeps, so all of them watching cost
        // more wakes than the hand-offs they saved, while too few are too few to serve a burst.
        for (std::size_t i = 1; i < std::min(loops.size(), watchingLoops(loops.size())); ++i) {
            const int copy = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) continue;
            auto watch = std::make_shared<Impl::InboundWatch>(loops[i], first->family);
            watch->acceptor.assign(endpoint.protocol(), copy, ec);
            if (ec) {
                ::close(copy);
                continue;
            }
            watch->listening = first->listening;
            watch->ownIsListening = first->ownIsListening;
            made.push_back(std::move(watch));
        }
    }
    if (made.empty())
        throw provider::ProviderError(provider::errorDomain::muvelo, -4, "The local proxy listener could not be opened:" + problems);
    for (const auto& watch : made) {
        impl_->watches.push_back(watch);
        asio::post(watch->acceptor.get_executor(), [impl = impl_, watch] { impl->acceptWaiting(watch); });
    }
}

void LocalInboundSource::stop() {
    std::lock_guard lock(impl_->mutex);
    // The socket closes with the last of its descriptors, each closed on its own loop.
    for (const auto& watch : impl_->watches) {
        asio::post(watch->acceptor.get_executor(), [watch] {
            asio::error_code ignored;
            watch->acceptor.close(ignored);
        });
    }
    impl_->watches.clear();
}

std::shared_ptr<provider::FilterSettingsSink> LocalInboundSource::filterSettingsSink() {
    return std::make_shared<InboundFilterSettingsSink>(impl_);
}

std::vector<provider::HostEndpoint> LocalInboundSource::listenEndpoints() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->endpoints;
}

} // namespace muvelo::platform::capture
