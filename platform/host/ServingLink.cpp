/*
 * Carries one fact, whether the proxy serves, over a Unix stream socket as short text lines. The
 * server's thread polls the listener, its peers and a wake pipe, sends pings, and derives its own
 * flag from what the peers last said and when. The client's thread keeps one connection, sends its
 * state on a change or a ping, and counts the "ok" lines that come back, which is how
 * reportAndWait() knows that the latest state is in force. Other threads only set atomics and
 * write to the wake pipe; the traffic stays on the link's threads.
 */
#include "platform/host/ServingLink.h"

#include "platform/log/Logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace muvelo::platform::host {

namespace {

using LinkClock = std::chrono::steady_clock;
// Bounds the unfinished line that may stay in a buffer; whole lines are judged by their text
// instead.
constexpr std::size_t linkLineLimit = 32;

const log::Logger& linkLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "servinglink");
    return logger;
}

// Goes by the user the kernel recorded for the other end, not by anything the peer says. Both
// sides use it: the server on whoever connected, the client on whoever listens. When the kernel
// gives no answer the peer is refused.
bool linkPeerAllowed(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

// Never blocks the link's thread: a full socket buffer or a partly sent line counts as failure.
// MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would by default end
// the process.
bool linkSend(int fd, const char* line) {
    const std::size_t size = std::strlen(line);
    return ::send(fd, line, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Reads what is there into `buffer` and hands each whole line to `line`; false when the peer is gone
// or broke the line limit.
template <class Line>
bool linkReadLines(int fd, std::string& buffer, Line line) {
    char chunk[128];
    // One read a call is enough, since poll() reports the socket again while bytes are left in it.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return false;
    // Nothing to read yet, or an interrupted call, does not mean that the peer is gone.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A stream keeps no line borders: "serving\nid" hands on "serving" and leaves "id" in the
    // buffer until its rest arrives.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const std::string text = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line(text)) return false;
    }
    return buffer.size() <= linkLineLimit;
}

sockaddr_un linkAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the array is refused too, because one byte must remain for the closing
    // zero, which the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("the serving link's path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return address;
}

// A pipe that gets a thread out of poll() when another thread has changed something. Both ends are
// non-blocking, so neither waking nor draining can hang.
struct LinkWake {
    int fds[2] = {-1, -1};
    LinkWake() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error(std::strerror(errno));
    }
    ~LinkWake() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // A write that fails because the pipe is full loses nothing: the bytes already in it wake the
    // reader.
    void wake() const {
        const char byte = 1;
        (void)!::write(fds[1], &byte, 1);
    }
    // Empties the pipe, so that many wakes cost one round and the next poll() does not return at
    // once for old ones.
    void drain() const {
        char bytes[64];
        while (::read(fds[0], bytes, sizeof bytes) > 0) {
        }
    }
};

} // namespace

struct ServingLinkServer::Impl {
    struct Peer {
        int fd = -1;
        std::string buffer;
        bool serving = false;
        std::optional<LinkClock::time_point> unanswered; // the oldest ping not answered yet
        // State lines read but not yet answered with "ok". It is a count, not a flag, because the
        // client expects one answer for each line it sent.
        std::size_t owedAnswers = 0;
    };

    explicit Impl(ServingLinkServerOptions o) : options(std::move(o)) {}
    ServingLinkServerOptions options;
    LinkWake wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> current{false};
    int listener = -1;
    std::thread thread;

    // With a deadline of 800 ms, a ping sent at 0 ms and still unanswered at 801 ms makes this
    // false, even though the peer last said "serving". Its next state line clears the ping and
    // makes it count again.
    bool peerServes(const Peer& peer, LinkClock::time_point now) const {
        return peer.serving && (!peer.unanswered || now - *peer.unanswered <= options.answerDeadline);
    }

    void run() {
        std::vector<Peer> peers;
        LinkClock::time_point nextPing = LinkClock::now();
        // Runs every round, even when no line came, because a deadline that passes changes the
        // result by itself. The exchange lets the log and `changed` follow only a real change.
        auto settle = [&] {
            const auto now = LinkClock::now();
            const bool serving = std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return peerServes(p, now); });
            if (current.exchange(serving) != serving) {
                linkLogger().log(log::Level::notice, serving ? "MuveloCore's proxy serves" : "MuveloCore's proxy does not serve");
                if (options.changed) options.changed(serving);
            }
        };
        while (!stopping) {
            // The order is relied on below: entry 0 is the wake pipe, 1 the listener, and peer i
            // is at 2 + i.
            std::vector<pollfd> polled{{wake.fds[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const Peer& p : peers) polled.push_back({p.fd, POLLIN, 0});
            const auto now = LinkClock::now();
            // The cast rounds down, so a millisecond is added when polling: with 0.6 ms left the
            // wait is 1 ms and not 0, which would spin until the ping is due. An overdue ping
            // gives a negative number, raised to 0 first.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - now).count();
            ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(0, wait) + 1));
            if (stopping) break;
            wake.drain();
            // A peer accepted below was not polled this round.
            const std::size_t polledPeers = peers.size();
            if (polled[1].revents & POLLIN) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    if (!linkPeerAllowed(fd) || peers.size() >= options.maximumPeers) {
                        linkLogger().log(log::Level::error, "a serving link was refused (not root, or too many)");
                        ::close(fd);
                    } else {
                        Peer peer;
                        peer.fd = fd;
                        peers.push_back(std::move(peer));
                        // Asked at once, so a new peer's state is known without waiting for the
                        // next regular ping.
                        linkSend(fd, "ping\n");
                        peers.back().unanswered = LinkClock::now();
                    }
                }
            }
            for (std::size_t i = 0; i < polledPeers; ++i) {
                // Taken for any event, not just readable data: after a hangup or an error the read
                // below reports the end.
                if (!polled[2 + i].revents) continue;
                Peer& peer = peers[i];
                const bool kept = linkReadLines(peer.fd, peer.buffer, [&](const std::string& line) {
                    if (line != "serving" && line != "idle") return false;
                    peer.serving = line == "serving";
                    // Any state line proves the peer alive, whether it answers a ping or reports a
                    // change.
                    peer.unanswered.reset();
                    ++peer.owedAnswers;
                    return true;
                });
                if (!kept) {
                    ::close(peer.fd);
                    // Only marked here and erased after the loop, because erasing now would shift
                    // the peers against their poll entries.
                    peer.fd = -1;
                }
            }
            std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
            if (LinkClock::now() >= nextPing) {
                nextPing = LinkClock::now() + options.pingInterval;
                for (Peer& peer : peers) {
                    linkSend(peer.fd, "ping\n");
                    // Keeps the time of the oldest open ping. If each ping renewed it, then at a
                    // 200 ms interval a frozen peer would never reach the 800 ms deadline.
                    if (!peer.unanswered) peer.unanswered = LinkClock::now();
                }
            }
            settle();
            // Told only once what the peer said is in force here: a core that stops serving waits for
            // this before it lets go of the flows it captured.
            for (Peer& peer : peers) {
                for (; peer.owedAnswers > 0; --peer.owedAnswers) linkSend(peer.fd, "ok\n");
            }
        }
        for (const Peer& p : peers) ::close(p.fd);
    }
};

ServingLinkServer::ServingLinkServer(ServingLinkServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

ServingLinkServer::~ServingLinkServer() { stop(); }

void ServingLinkServer::start() {
    if (impl_->thread.joinable()) return;
    const std::string& path = impl_->options.path;
    // Built first, so a path that is too long throws before anything on disk is touched.
    const sockaddr_un address = linkAddress(path);
    // A bare file name or a socket directly under the root has no folder to make. Only the last
    // folder is made; the ones above it must exist.
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST)
            throw std::runtime_error("the serving link's folder " + folder + ": " + std::strerror(errno));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string("the serving link's socket: ") + std::strerror(errno));
    ::unlink(path.c_str());
    // bind() creates the socket file with the mode the umask leaves, so 0177 gives 0600 from the
    // first moment. The umask belongs to the whole process and is therefore put back right after.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::umask(previous);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        throw std::runtime_error("the serving link " + path + ": " + std::strerror(bound != 0 ? error : errno));
    }
    impl_->listener = fd;
    // Cleared so that a link that was stopped can be started again.
    impl_->stopping = false;
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

void ServingLinkServer::stop() {
    if (!impl_->thread.joinable()) return;
    // Set before the wake, so that the woken thread finds it. The listener is closed only after
    // the join, since the thread polls it until then.
    impl_->stopping = true;
    impl_->wake.wake();
    impl_->thread.join();
    ::close(impl_->listener);
    impl_->listener = -1;
    ::unlink(impl_->options.path.c_str());
    impl_->current = false;
}

bool ServingLinkServer::serving() const { return impl_->current; }

struct ServingLinkClient::Impl {
    explicit Impl(ServingLinkClientOptions o) : options(std::move(o)) {}
    ServingLinkClientOptions options;
    LinkWake wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};
    std::atomic<bool> isLinked{false};
    std::thread thread;
    // The state lines sent on this connection and those the filter has answered "ok" to, in order.
    std::mutex told;
    std::condition_variable answered;
    // Guarded by `told`. Both restart at zero with each connection, because an "ok" can only
    // answer a line sent on the same one.
    std::uint64_t sent = 0, taken = 0;
    // The state last sent, as against `serving`, which is the state wanted.
    bool saidServing = false;

    void setLinked(bool linked) {
        if (isLinked.exchange(linked) == linked) return;
        linkLogger().log(log::Level::notice, linked ? "linked to MuveloFilter" : "no link to MuveloFilter");
        if (options.linkChanged) options.linkChanged(linked);
    }

    int connectOnce() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        try {
            // Caught here because an exception that left the link's thread would end the process;
            // the path then counts as one more failed attempt.
            address = linkAddress(options.path);
        } catch (const std::exception&) {
            ::close(fd);
            return -1;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !linkPeerAllowed(fd)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run() {
        int fd = -1;
        std::string buffer;
        bool said = false;
        while (!stopping) {
            if (fd < 0) {
                fd = connectOnce();
                // Half a line from the old connection must not be joined to the first bytes of the
                // new one.
                buffer.clear();
                // Makes the state go out first on the new connection, even if it has not changed.
                said = false;
                std::lock_guard guard(told);
                sent = taken = 0;
            }
            if (fd >= 0) {
                const bool now = serving;
                if (!said || now != saidServing) {
                    // When the send fails, `said` stays false and the next round tries again.
                    said = linkSend(fd, now ? "serving\n" : "idle\n");
                    std::lock_guard guard(told);
                    saidServing = now;
                    if (said) ++sent;
                }
            }
            // While connected the wait has no time limit, since pings, reports and stop() all end
            // it. Without a connection it lasts for `retry`, and the loop then connects again.
            std::vector<pollfd> polled{{wake.fds[0], POLLIN, 0}};
            if (fd >= 0) polled.push_back({fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), fd >= 0 ? -1 : static_cast<int>(options.retry.count()));
            if (stopping) break;
            wake.drain();
            if (fd < 0 || !polled[1].revents) continue;
            const bool kept = linkReadLines(fd, buffer, [&](const std::string& line) {
                if (line == "ok") {
                    {
                        std::lock_guard guard(told);
                        // The test keeps a surplus "ok" from carrying `taken` past `sent`, after
                        // which the two would no longer match.
                        if (taken < sent) ++taken;
                    }
                    answered.notify_all();
                    return true;
                }
                if (line != "ping") return false;
                // The connection alone does not count as a link; the filter's first ping does.
                setLinked(true);
                const bool now = serving;
                if (!linkSend(fd, now ? "serving\n" : "idle\n")) return false;
                // Counting after the send is early enough, because the "ok" for this line is read
                // by this same thread later.
                std::lock_guard guard(told);
                saidServing = now;
                ++sent;
                return true;
            });
            if (!kept) {
                ::close(fd);
                fd = -1;
                // Cleared before the notify, so that a waiting reportAndWait() sees the lost link
                // and returns at once instead of waiting out its limit.
                setLinked(false);
                answered.notify_all();
            }
        }
        if (fd >= 0) ::close(fd);
        setLinked(false);
    }
};

ServingLinkClient::ServingLinkClient(ServingLinkClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

ServingLinkClient::~ServingLinkClient() { stop(); }

void ServingLinkClient::start() {
    if (impl_->thread.joinable()) return;
    impl_->stopping = false;
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

void ServingLinkClient::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->wake.wake();
    impl_->thread.join();
}

void ServingLinkClient::report(bool serving) {
    // Stored before the wake, so the woken thread reads the new value and sends it if it differs
    // from the last one sent.
    impl_->serving = serving;
    impl_->wake.wake();
}

bool ServingLinkClient::reportAndWait(bool serving, std::chrono::milliseconds limit) {
    report(serving);
    if (!impl_->isLinked) return false;
    std::unique_lock guard(impl_->told);
    return impl_->answered.wait_for(guard, limit, [&] {
        // Say 7 lines were sent and 7 answered, the last "serving", and "idle" is now reported:
        // the counts match but `saidServing` does not, so the wait goes on. Sending makes it 8 and
        // 7, and the "ok" makes it 8 and 8. The last term keeps it from succeeding when another
        // thread has meanwhile reported the opposite. A lost link also ends the wait, and the test
        // after it turns that into false.
        return !impl_->isLinked || (impl_->taken == impl_->sent && impl_->saidServing == serving && impl_->serving == serving);
    }) && impl_->isLinked;
}

bool ServingLinkClient::linked() const { return impl_->isLinked; }

} // namespace muvelo::platform::host
