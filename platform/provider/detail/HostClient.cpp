#include "platform/provider/detail/HostClient.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/foundation/ThreadSignalStack.h"
#include "platform/log/Logger.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/PeerCheck.h"
#include "platform/provider/ConfigurationJSON.h"
#include "platform/provider/Frames.h"
#include "platform/provider/PlistJSON.h"
#include "platform/provider/Secure.h"
#include "platform/runtime/MainQueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::provider::detail {

using nlohmann::json;
using namespace wire;

namespace {

std::mutex& pathMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& socketPath() {
    static std::string path = HostPaths::forMode(HostMode::user).controlSocket;
    return path;
}

ProviderError unreachable() { return vpnError(VPNErrorCode::connectionFailed); }

const log::Logger& hostClientLog() {
    static const log::Logger logger("com.ravik.Muvelo", "extension");
    return logger;
}

} // namespace

struct HostClient::Impl : std::enable_shared_from_this<Impl> {
    std::mutex mutex;
    int fd = -1;
    std::string connectedPath; // under `mutex`: the socket `fd` was connected to
    std::uint64_t nextID = 1;
    std::map<std::uint64_t, Reply> pending;
    std::thread reader;
    std::map<UUID, VPNStatus> statuses;
    std::map<UUID, ProviderError> localErrors;
    std::function<void(const UUID&, VPNStatus)> statusHandler;
    std::function<void(const std::string&)> configurationHandler;
    std::function<void(const std::string&, const ExtensionInfo&)> recordsHandler;
    std::function<void()> connectionLostHandler;
    // Taken after `mutex`, which is let go before a write: a write may wait for the host.
    std::mutex writeMutex;
    // Under `mutex`: the connection's status.subscribe is still to be written (by its first sender,
    // ahead of its request).
    bool subscribeDue = false;

    // A connection read on the main thread, where its replies are awaited, instead of by a reader.
    struct Watched {
        int socket = -1;
        FrameAssembler assembler;
        std::string frame;
        bool ended = false;
        int reads = 0; // reads under way on the main thread: a waiter that asks again runs inside one
        std::function<bool()> onMainThread;
    };
    // Under `mutex`: the current connection's, while it is watched, and the watch's handle.
    std::shared_ptr<Watched> watched;
    std::shared_ptr<void> watch;
    // Told when a connection is lost; the reader thread's id, under `mutex`.
    std::condition_variable connectionLost;
    std::thread::id readerID;

    // Under `mutex`: whether the host has hung up the current connection (its reader may not have
    // read the end yet).
    bool hostHungUp() const {
        pollfd state{fd, POLLRDHUP, 0};
        return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // A request must not go to a connection the host has hung up, where it would fail though a
    // host may answer now; nor may it bring the host back before what the host said last is read
    // (that it ended on purpose, say). So the end is read first: here on the thread that reads
    // the connection, else by its reader, waited for a short while.
    void settleHungUp() {
        std::unique_lock lock(mutex);
        leaveHostNoLongerNamed();
        if (fd < 0 || !hostHungUp()) return;
        const int socket = fd;
        const std::shared_ptr<Watched> reading = watched;
        if (reading) {
            lock.unlock();
            if (!reading->onMainThread()) {
                lock.lock();
                connectionLost.wait_for(lock, std::chrono::seconds(1), [&] { return fd != socket; });
                return;
            }
            if (reading->reads > 0) return; // a waiter inside the read: the read goes on after it
            // Bounded: the host sends no more, and each round reads what its buffer holds.
            for (int rounds = 0; rounds < 256 && !reading->ended; ++rounds) readReady(reading);
            return;
        }
        if (std::this_thread::get_id() == readerID) return;
        connectionLost.wait_for(lock, std::chrono::seconds(1), [&] { return fd != socket; });
    }

    // Under `mutex`: a connection to a host the socket path no longer names (the app turned from one
    // host to the other, which may both be up) is ended as if that host had hung up, so that what is
    // asked now goes to the host named now.
    void leaveHostNoLongerNamed() {
        if (fd < 0) return;
        std::lock_guard lock(pathMutex());
        if (socketPath() != connectedPath) ::shutdown(fd, SHUT_RDWR);
    }

    // Under `mutex`.
    bool connect() {
        if (fd >= 0) return true;
        std::string path;
        {
            std::lock_guard lock(pathMutex());
            path = socketPath();
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return false;
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            return false;
        }
        // Nothing, start options least of all, goes to a server another user put in the host's place.
        if (const auto refusal = hostRefusal(socket)) {
            hostClientLog().log(log::Level::error, "Not connecting to " + path + ": " + *refusal);
            ::close(socket);
            return false;
        }
        // The previous connection's reader is past its loss and only finishing its callbacks.
        if (reader.joinable()) reader.detach();
        fd = socket;
        connectedPath = path;
        if (const auto how = runtime::MainQueue::descriptorWatch()) {
            auto reading = std::make_shared<Watched>();
            reading->socket = socket;
            reading->onMainThread = how->isCurrent;
            watched = reading;
            std::weak_ptr<Impl> weak = weak_from_this();
            watch = how->watch(socket, [weak, reading] {
                if (auto self = weak.lock()) self->readReady(reading);
            });
        } else {
            reader = std::thread([self = shared_from_this(), socket] {
                giveThreadSignalStack();
                self->readLoop(socket);
            });
            readerID = reader.get_id();
        }
        // Status events on every connection; the reply needs no handling.
        pending.emplace(0, Reply());
        subscribeDue = true;
        return true;
    }

    // Under writeMutex, `mutex` let go: the subscription a new connection still owes, then `frame`.
    static bool writeAfterSubscribing(int socket, bool subscribe, std::string_view framed) {
        if (subscribe && !writeFrame(socket, json({{"id", 0}, {"op", "status.subscribe"}}).dump())) return false;
        return writeFramed(socket, framed);
    }

    // Reads as much as the socket holds and takes every whole frame from it: a reply costs one read,
    // not one for its header and one for its body.
    void readLoop(int socket) {
        FrameAssembler assembler;
        std::string frame;
        char buffer[16384];
        for (bool reading = true; reading;) {
            const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reading = takeFrames(std::string_view(buffer, static_cast<std::size_t>(n)), assembler, frame);
            explicit_bzero(buffer, static_cast<std::size_t>(n));
        }
        secureZero(frame);
        lost(socket);
    }

    // Handles every whole frame in `data`; false once a frame is over the limit.
    bool takeFrames(std::string_view data, FrameAssembler& assembler, std::string& frame) {
        while (!data.empty()) {
            const auto status = assembler.consume(data, frame);
            if (status == FrameAssembler::Status::tooLarge) return false;
            if (status == FrameAssembler::Status::frame) handleFrame(frame);
        }
        return true;
    }

    // On the main thread: what the watched socket holds now. A few reads at most, so that a host
    // that floods the socket cannot hold the main thread; the watch calls again while data is left.
    void readReady(const std::shared_ptr<Watched>& reading) {
        ++reading->reads;
        struct Done {
            Watched& reading;
            ~Done() { --reading.reads; }
        } done{*reading};
        char buffer[16384];
        for (int reads = 0; reads < 16 && !reading->ended; ++reads) {
            const ssize_t n = ::recv(reading->socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            const bool more = n > 0 && takeFrames(std::string_view(buffer, static_cast<std::size_t>(n)), reading->assembler, reading->frame);
            if (n > 0) explicit_bzero(buffer, static_cast<std::size_t>(n));
            if (!more && !reading->ended) endWatched(reading);
            // Less than the buffer holds is all the socket had: the watch calls again once more
            // comes, so no read that finds nothing follows each reply.
            if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) return;
        }
    }

    void endWatched(const std::shared_ptr<Watched>& reading) {
        reading->ended = true;
        secureZero(reading->frame);
        std::shared_ptr<void> handle;
        {
            std::lock_guard lock(mutex);
            if (watched == reading) {
                handle = std::move(watch);
                watched.reset();
            }
        }
        // Let go before the descriptor closes: the watch no longer looks at it.
        handle.reset();
        lost(reading->socket);
    }

    // The watched connection when the calling thread is the one that reads it.
    std::shared_ptr<Watched> watchedHere() {
        std::shared_ptr<Watched> reading;
        {
            std::lock_guard lock(mutex);
            reading = watched;
        }
        return reading && reading->onMainThread() ? reading : nullptr;
    }

    void handleFrame(const std::string& frame) {
        std::optional<json> parsed;
        // A provider message's reply, the one awaited most, skips the general parser.
        if (const auto reply = readProviderMessageReply(frame)) {
            parsed.emplace(json::object());
            (*parsed)["data"] = reply->data ? json(std::string(*reply->data)) : json(nullptr);
            (*parsed)["id"] = reply->id;
            (*parsed)["ok"] = true;
        } else {
            parsed = parseBoundedJSON(frame);
        }
        if (!parsed || !parsed->is_object()) return;
        const json& message = *parsed;
        if (message.contains("event")) {
            event(message);
            return;
        }
        const auto id = message.find("id");
        if (id == message.end() || (!id->is_number_unsigned() && !id->is_number_integer())) return;
        Reply reply;
        {
            std::lock_guard lock(mutex);
            const auto it = pending.find(id->get<std::uint64_t>());
            if (it == pending.end()) return;
            reply = std::move(it->second);
            pending.erase(it);
        }
        if (!reply) return;
        if (message.value("ok", false)) {
            reply(std::nullopt, message);
        } else {
            reply(errorFromJSON(message.value("error", json(nullptr))).value_or(unreachable()), message);
        }
    }

    void event(const json& message) {
        const std::string kind = message.value("event", "");
        if (kind == "status") {
            const auto id = UUID::fromString(message.value("configuration", ""));
            const int value = message.value("status", -1);
            if (!id || value < 0 || value > 5) return;
            const auto status = static_cast<VPNStatus>(value);
            std::function<void(const UUID&, VPNStatus)> handler;
            {
                std::lock_guard lock(mutex);
                statuses[*id] = status;
                if (status == VPNStatus::connecting) localErrors.erase(*id);
                handler = statusHandler;
            }
            if (handler) handler(*id, status);
        } else if (kind == "config.changed") {
            std::function<void(const std::string&)> handler;
            {
                std::lock_guard lock(mutex);
                handler = configurationHandler;
            }
            if (handler) handler(message.value("kind", ""));
        } else if (kind == "records.changed") {
            // Only short texts: an identifier and two version labels.
            auto text = [&message](const char* key) -> std::optional<std::string> {
                const auto it = message.find(key);
                if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 256) return std::nullopt;
                return it->get<std::string>();
            };
            const auto change = text("change");
            const auto identifier = text("identifier");
            const auto shortVersion = text("bundleShortVersion");
            const auto version = text("bundleVersion");
            if (!change || !identifier || !shortVersion || !version) return;
            // A host that says it goes was ended on purpose (stopped from outside, its service
            // stopped): it is not one that died, and nothing brings it back.
            if (*change == "inactive") noteActivatedHostEnded();
            std::function<void(const std::string&, const ExtensionInfo&)> handler;
            {
                std::lock_guard lock(mutex);
                handler = recordsHandler;
            }
            if (handler) handler(*change, ExtensionInfo{*identifier, *shortVersion, *version});
        }
    }

    // The host went away: every waiter hears it, running tunnels read as disconnected.
    void lost(int socket) {
        std::map<std::uint64_t, Reply> orphans;
        std::vector<UUID> dropped;
        std::function<void(const UUID&, VPNStatus)> handler;
        std::function<void()> lostHandler;
        {
            std::lock_guard lock(mutex);
            if (fd != socket) return;
            lostHandler = connectionLostHandler;
            fd = -1;
            connectionLost.notify_all();
            orphans.swap(pending);
            for (auto& [id, status] : statuses) {
                if (status != VPNStatus::disconnected && status != VPNStatus::invalid) {
                    if (status == VPNStatus::connecting || status == VPNStatus::connected) {
                        localErrors.insert_or_assign(id, pluginFailedError());
                    }
                    status = VPNStatus::disconnected;
                    dropped.push_back(id);
                }
            }
            handler = statusHandler;
        }
        // Outside the lock: nothing else writes to it now (a sender that took it before still holds
        // writeMutex, taken here first).
        {
            std::lock_guard write(writeMutex);
            ::close(socket);
        }
        for (auto& [id, reply] : orphans) {
            if (reply) reply(unreachable(), json(nullptr));
        }
        if (lostHandler) lostHandler();
        if (handler) {
            for (const auto& id : dropped) handler(id, VPNStatus::disconnected);
        }
    }
};

HostClient& HostClient::shared() {
    static HostClient* client = new HostClient(); // lives as long as the app
    return *client;
}

void HostClient::setSocketPath(std::string path) {
    std::lock_guard lock(pathMutex());
    socketPath() = std::move(path);
}

HostClient::HostClient() : impl_(std::make_shared<Impl>()) {}

HostClient::~HostClient() {
    int fd;
    {
        std::lock_guard lock(impl_->mutex);
        fd = impl_->fd;
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (impl_->reader.joinable()) impl_->reader.join();
}

void HostClient::request(json request, Reply onReply, WhenGone whenGone) {
    impl_->settleHungUp();
    bool reachable = false;
    {
        std::lock_guard lock(impl_->mutex);
        reachable = impl_->connect();
    }
    // A host the app started that has died since (killed, crashed) is brought back for the request,
    // as the system brings an installed extension up when it is asked for.
    std::string refusal;
    if (!reachable && (whenGone == WhenGone::leaveGone || !relaunchActivatedHost(&refusal))) {
        wipeJSON(request);
        // A host that refused to come up is told in its words, not as a lost connection.
        onReply(refusal.empty() ? unreachable()
                                : ProviderError(errorDomain::vpn, static_cast<std::int64_t>(VPNErrorCode::connectionFailed),
                                                refusal),
                json(nullptr));
        return;
    }
    auto reply = std::make_shared<Reply>(std::move(onReply));
    if (!trySend(std::move(request), [reply](std::optional<ProviderError> e, const json& r) { (*reply)(std::move(e), r); })) {
        (*reply)(unreachable(), json(nullptr));
    }
}

bool HostClient::trySend(json request, Reply onReply) {
    impl_->settleHungUp();
    std::unique_lock lock(impl_->mutex);
    if (!impl_->connect()) {
        wipeJSON(request);
        return false;
    }
    const std::uint64_t id = impl_->nextID++;
    request["id"] = id;
    impl_->pending.emplace(id, std::move(onReply));
    const int fd = impl_->fd;
    const bool subscribe = std::exchange(impl_->subscribeDue, false);
    std::string text = framed(request.dump());
    wipeJSON(request);
    std::lock_guard write(impl_->writeMutex);
    lock.unlock();
    const bool sent = text.size() - 4 <= maximumFrame && Impl::writeAfterSubscribing(fd, subscribe, text);
    secureZero(text);
    if (!sent) ::shutdown(fd, SHUT_RDWR); // the reader reports the loss to every waiter
    return true;
}

bool HostClient::trySendProviderMessage(const UUID& configuration, const Bytes& message, Reply onReply) {
    impl_->settleHungUp();
    std::unique_lock lock(impl_->mutex);
    if (!impl_->connect()) return false;
    const std::uint64_t id = impl_->nextID++;
    std::string frame = providerMessageRequestFrame(id, configuration, message);
    impl_->pending.emplace(id, std::move(onReply));
    const int fd = impl_->fd;
    const bool subscribe = std::exchange(impl_->subscribeDue, false);
    std::lock_guard write(impl_->writeMutex);
    lock.unlock();
    const bool sent = frame.size() - 4 <= maximumFrame && Impl::writeAfterSubscribing(fd, subscribe, frame);
    secureZero(frame);
    if (!sent) ::shutdown(fd, SHUT_RDWR); // the reader reports the loss to every waiter
    return true;
}

json HostClient::requestSync(json request, std::chrono::duration<double> timeout) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        std::optional<ProviderError> error;
        json reply;
    };
    auto slot = std::make_shared<Slot>();
    this->request(std::move(request), [slot](std::optional<ProviderError> error, const json& reply) {
        std::lock_guard lock(slot->mutex);
        slot->answered = true;
        slot->error = std::move(error);
        slot->reply = reply;
        slot->done.notify_all();
    });
    // At most a day: a longer limit is none, and would overflow the clock.
    const auto limit = std::min<std::chrono::duration<double>>(timeout, std::chrono::hours(24));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    auto answered = [&] {
        std::lock_guard lock(slot->mutex);
        return slot->answered;
    };
    // On the thread that reads the connection, nobody else would read the reply: it is read here.
    for (auto reading = impl_->watchedHere(); reading && !reading->ended && !answered(); reading = impl_->watchedHere()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{reading->socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
        if (polled < 0 && errno != EINTR) break;
        if (polled > 0) impl_->readReady(reading);
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_until(lock, deadline, [&] { return slot->answered; })) throw unreachable();
    if (slot->error) throw *slot->error;
    return slot->reply;
}

std::optional<VPNStatus> HostClient::knownStatus(const UUID& configuration) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->statuses.find(configuration);
    return it == impl_->statuses.end() ? std::nullopt : std::optional<VPNStatus>(it->second);
}

std::optional<ProviderError> HostClient::localDisconnectError(const UUID& configuration) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->localErrors.find(configuration);
    return it == impl_->localErrors.end() ? std::nullopt : std::optional<ProviderError>(it->second);
}

void HostClient::setStatusHandler(std::function<void(const UUID&, VPNStatus)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->statusHandler = std::move(handler);
}

void HostClient::setConfigurationHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->configurationHandler = std::move(handler);
}

void HostClient::setRecordsHandler(std::function<void(const std::string&, const ExtensionInfo&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->recordsHandler = std::move(handler);
}

void HostClient::setConnectionLostHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->connectionLostHandler = std::move(handler);
}

bool HostClient::connectIfAnswering() {
    // A hello, so that the connection subscribes as any other does; its answer needs no handling.
    return trySend({{"op", "hello"}}, Reply());
}

} // namespace muvelo::platform::provider::detail
