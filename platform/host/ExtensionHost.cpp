#include "platform/host/ExtensionHost.h"
#include "platform/host/LocalProxyPort.h"
#include "platform/host/HostLogs.h"

#include "platform/log/LogLevels.h"
#include "platform/log/Logger.h"
#include "platform/capture/CoreSettings.h"
#include "platform/host/HostFlowSource.h"
#include "platform/host/PowerEvents.h"
#include "platform/host/ServingLink.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/provider/SystemProxySettings.h"
#include "platform/provider/ConfigurationJSON.h"
#include "platform/host/detail/ControlRequest.h"
#include "platform/host/detail/ControlSocket.h"
#include "platform/provider/Frames.h"
#include "platform/provider/PlistJSON.h"
#include "platform/host/detail/SafeDirectory.h"
#include "platform/provider/Secure.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/system/DescriptorLimits.h"
#include "platform/system/ResourceUsage.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef MUVELO_VERSION
#define MUVELO_VERSION "0"
#endif

namespace muvelo::platform::host {

namespace {

using nlohmann::json;

const log::Logger& ipcLog() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "ipc");
    return logger;
}

const log::Logger& lifecycleLog() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "lifecycle");
    return logger;
}

bool isRunning(provider::VPNStatus status) { return status == provider::VPNStatus::connecting || status == provider::VPNStatus::connected; }

provider::ProviderError hostError(const std::string& text) {
    return provider::ProviderError(provider::errorDomain::vpn, static_cast<std::int64_t>(provider::VPNErrorCode::connectionFailed), text);
}

std::optional<std::string> stringField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<UUID> configurationField(const json& object) {
    if (auto text = stringField(object, "configuration")) return UUID::fromString(*text);
    return std::nullopt;
}

using Connection = detail::ControlConnection;

// A reply's text; one larger than a frame becomes an error reply to the same request (a frame the
// socket cannot carry would end the connection instead of answering).
std::string hostReplyText(const json& message) {
    std::string text = message.dump();
    if (text.size() <= provider::wire::maximumFrame) return text;
    ipcLog().log(log::Level::error, "Control socket: a reply of " + std::to_string(text.size()) +
                                        " bytes is over the frame limit; answered with an error");
    provider::wire::secureZero(text);
    const auto id = message.find("id");
    return json({{"id", id == message.end() ? json(nullptr) : *id},
                 {"ok", false},
                 {"error", provider::wire::toJSON(hostError("The reply would be larger than " +
                                                            std::to_string(provider::wire::maximumFrame) +
                                                            " bytes, more than a frame carries"))}})
        .dump();
}

void sendJSON(const std::shared_ptr<Connection>& connection, const json& message, bool completesReply = false) {
    connection->send(hostReplyText(message), completesReply);
}

// A provider message waiting for its reply; answered once, also when the provider goes away.
struct PendingReply {
    std::shared_ptr<Connection> connection;
    json id;
    std::atomic<bool> answered{false};
    // The message was large: once the provider has answered, what it freed goes back to the system.
    bool large = false;

    void answer(const std::optional<Bytes>& data) {
        if (answered.exchange(true)) return;
        std::string frame = provider::wire::providerMessageReplyFrame(id.dump(), data);
        if (frame.size() - 4 <= provider::wire::maximumFrame) {
            connection->sendFrame(std::move(frame), true);
        } else {
            provider::wire::secureZero(frame);
            ipcLog().log(log::Level::error, "Control socket: the provider's reply is over the frame limit; answered with an error");
            sendJSON(connection, {{"id", id}, {"ok", false}, {"error", provider::wire::toJSON(hostError(
                                      "The provider's reply would be larger than " +
                                      std::to_string(provider::wire::maximumFrame) + " bytes, more than a frame carries"))}},
                     true);
        }
        if (large) system::releaseFreedMemory();
    }
};

// A tunnel.start waiting for the outcome of the start it asked for.
struct StartReply {
    std::shared_ptr<Connection> connection;
    json id;
    // The start's generation; 0 until the start it waits for begins (behind a stop under way).
    std::uint64_t generation = 0;

    std::string text(const std::optional<provider::ProviderError>& error) const {
        if (error) return hostReplyText({{"id", id}, {"ok", false}, {"error", provider::wire::toJSON(*error)}});
        return hostReplyText({{"id", id}, {"ok", true}});
    }
};

// Keeps the tunnel's settings so the host can report them; no packets are steered.
class RecordingSettingsSink final : public provider::NetworkSettingsSink {
public:
    using Record = std::function<void(const std::optional<provider::TransparentProxyNetworkSettings>&)>;
    explicit RecordingSettingsSink(Record record) : record_(std::move(record)) {}
    void apply(const std::optional<provider::TransparentProxyNetworkSettings>& settings, provider::ErrorCompletion done) override {
        record_(settings);
        done(std::nullopt);
    }

private:
    Record record_;
};

} // namespace

struct ExtensionHost::Impl : std::enable_shared_from_this<Impl> {
    Impl(HostOptions o, ProviderFactory f)
        : options(std::move(o)), factory(std::move(f)),
          file(options.paths.configurationFile, options.mode == provider::HostMode::system ? 0711 : 0700) {}

    HostOptions options;
    ProviderFactory factory;
    provider::ConfigurationFile file;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool stopping = false;
    provider::SavedConfigurations saved;
    // The tunnel: at most one configuration runs at a time.
    std::optional<UUID> active;
    provider::VPNStatus status = provider::VPNStatus::disconnected;
    std::shared_ptr<provider::TransparentProxyProviderBase> provider;
    std::uint64_t generation = 0;
    std::map<UUID, provider::ProviderError> lastErrors;
    std::optional<std::pair<UUID, std::optional<provider::PlistDictionary>>> startAfterStop;
    std::vector<std::shared_ptr<PendingReply>> pendingReplies;
    std::vector<StartReply> startReplies;
    std::shared_ptr<provider::NetworkSettingsSink> sink;
    std::optional<provider::TransparentProxyNetworkSettings> recordedSettings;
    // The content filter.
    std::shared_ptr<provider::FilterDataProviderBase> filter;
    std::shared_ptr<provider::FilterSettingsSink> filterSink;
    int filterStops = 0; // stops under way
    // Told every status, with the mutex held: it must not wait (the serving link's report).
    std::function<void(provider::VPNStatus)> statusWatch;
    // Where the local proxy listens.
    std::vector<provider::HostEndpoint> localProxy;
    // A diagnostics capture's debug levels, and its journal reads under way (bounded).
    LogLevelLease logLease;
    std::atomic<int> journalReads{0};

    // The control socket's directory (kept open: the socket is bound and removed relative to it).
    int socketDirectory = -1;
    std::string socketName;
    std::shared_ptr<detail::ControlListener> listener;
    // Bound and listening but not yet served: clients wait in its backlog until the host starts.
    int listeningFd = -1;
    bool opened = false;
    std::vector<std::shared_ptr<Connection>> connections;
    bool refusingClients = false; // logged once per spell

    // What is sent while the lock is held waits here until it is let go: a send may end its
    // connection, and a connection's end takes the lock.
    struct Outgoing {
        std::shared_ptr<Connection> connection;
        std::string text;
        bool completesReply = false;
    };
    std::vector<Outgoing> outbox;
    // Held from before the lock is let go until its batch is out, so batches go out in the order
    // they were made. Taken after the lock, never the other way round.
    std::mutex sendOrder;

    // The host's lock: what was queued under it is sent once it is let go (unlock, destructor), and
    // before a wait on `changed`.
    class Lock {
    public:
        explicit Lock(Impl& impl) : impl_(impl), lock_(impl.mutex) {}
        Lock(Impl& impl, std::defer_lock_t) : impl_(impl), lock_(impl.mutex, std::defer_lock) {}
        ~Lock() {
            if (lock_.owns_lock()) unlock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        void lock() { lock_.lock(); }
        bool owns() const { return lock_.owns_lock(); }
        void unlock() {
            if (impl_.outbox.empty()) {
                lock_.unlock();
                return;
            }
            std::unique_lock order(impl_.sendOrder);
            auto batch = std::move(impl_.outbox);
            impl_.outbox.clear();
            lock_.unlock();
            for (auto& out : batch) out.connection->send(std::move(out.text), out.completesReply);
        }
        template <class Predicate>
        bool waitFor(std::chrono::milliseconds limit, Predicate done) {
            unlock();
            lock();
            return impl_.changed.wait_for(lock_, limit, std::move(done));
        }

    private:
        Impl& impl_;
        std::unique_lock<std::mutex> lock_;
    };

    // Under the lock: sent once it is let go.
    void queue(const std::shared_ptr<Connection>& connection, std::string text, bool completesReply = false) {
        outbox.push_back({connection, std::move(text), completesReply});
    }

    // Under the lock.
    provider::VPNStatus statusOf(const UUID& id) const {
        const bool known = std::any_of(saved.tunnels.begin(), saved.tunnels.end(),
                                       [&](const auto& t) { return t.identifier == id; });
        if (!known) return provider::VPNStatus::invalid;
        return active == id ? status : provider::VPNStatus::disconnected;
    }
    void broadcast(const json& event) {
        std::string text;
        for (const auto& c : connections) {
            if (!c->subscribed) continue;
            if (text.empty()) text = event.dump();
            queue(c, text);
        }
    }
    void announceStatus(const UUID& id) {
        broadcast({{"event", "status"}, {"configuration", id.uuidString()}, {"status", static_cast<int>(statusOf(id))}});
    }
    void setStatus(provider::VPNStatus s) {
        status = s;
        if (statusWatch) statusWatch(s);
        if (active) announceStatus(*active);
        changed.notify_all();
    }
    const provider::SavedTunnelConfiguration* tunnel(const UUID& id) const {
        for (const auto& t : saved.tunnels) {
            if (t.identifier == id) return &t;
        }
        return nullptr;
    }

    // Under the lock: answers the tunnel.start requests waiting for the start of `startGeneration`.
    void answerStarts(std::uint64_t startGeneration, const std::optional<provider::ProviderError>& error) {
        std::erase_if(startReplies, [&](const StartReply& reply) {
            if (reply.generation != startGeneration) return false;
            queue(reply.connection, reply.text(error), true);
            return true;
        });
    }

    void beginStart(Lock& lock, const provider::SavedTunnelConfiguration& configuration,
                    std::optional<provider::PlistDictionary> startOptions);
    void finishStart(std::uint64_t startGeneration, std::optional<provider::ProviderError> error);
    void beginStop(Lock& lock, int reason);
    void finishStop(std::uint64_t stopGeneration);
    void startFilter(Lock& lock);
    void stopFilter(Lock& lock, int reason);
    void applyFilterConfiguration(Lock& lock);

    void openSocket();
    void serveSocket();
    // The socket's name goes, and the hold on its directory.
    void removeSocket() {
        if (socketDirectory < 0) return;
        ::unlinkat(socketDirectory, socketName.c_str(), 0);
        ::close(std::exchange(socketDirectory, -1));
    }
    void admit(int fd);
    void serve(const std::shared_ptr<Connection>& connection, std::string& frame);
    void handle(const std::shared_ptr<Connection>& connection, json& request);
    void handleLogRequest(const std::shared_ptr<Connection>& connection, const json& request, const std::string& op,
                          const json& id);
};

void ExtensionHost::Impl::beginStart(Lock& lock, const provider::SavedTunnelConfiguration& configuration,
                                     std::optional<provider::PlistDictionary> startOptions) {
    std::shared_ptr<provider::TransparentProxyProviderBase> made =
        factory.makeTransparentProxyProvider ? factory.makeTransparentProxyProvider() : nullptr;
    active = configuration.identifier;
    if (!made) {
        lastErrors.insert_or_assign(configuration.identifier, provider::pluginFailedError());
        setStatus(provider::VPNStatus::disconnected);
        if (startOptions) wipe(*startOptions);
        answerStarts(0, provider::pluginFailedError());
        return;
    }
    lastErrors.erase(configuration.identifier);
    provider = made;
    const std::uint64_t startGeneration = ++generation;
    for (auto& reply : startReplies) {
        if (reply.generation == 0) reply.generation = startGeneration;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    made->attach({configuration.protocolConfiguration.value_or(provider::TunnelProviderProtocol{}),
                  [weak] {
                      auto self = weak.lock();
                      if (!self) return provider::VPNStatus::disconnected;
                      std::lock_guard guard(self->mutex);
                      return self->status;
                  },
                  sink, options.flowSource == FlowSourceKind::local});
    setStatus(provider::VPNStatus::connecting);
    lifecycleLog().log(log::Level::notice,
                       "Starting the tunnel " + configuration.identifier.uuidString() + " with " +
                           (startOptions ? std::to_string(startOptions->size()) + " start option(s)" : "no start options"));
    lock.unlock();
    auto options = std::make_shared<std::optional<provider::PlistDictionary>>(std::move(startOptions));
    runtime::Executor::shared().async([weak, made, options, startGeneration] {
        auto once = std::make_shared<std::atomic<bool>>(false);
        made->startProxy(std::move(*options), [weak, once, startGeneration](std::optional<provider::ProviderError> error) {
            if (once->exchange(true)) {
                lifecycleLog().log(log::Level::fault, "The provider completed its start twice");
                return;
            }
            if (auto self = weak.lock()) self->finishStart(startGeneration, std::move(error));
        });
        // startProxy took the options by value: this copy is empty; the wrapper goes now.
        options->reset();
    });
    lock.lock();
}

void ExtensionHost::Impl::finishStart(std::uint64_t startGeneration, std::optional<provider::ProviderError> error) {
    Lock lock(*this);
    // What the provider answered, also when a stop came first: the requester learns how its start went.
    answerStarts(startGeneration, error);
    if (startGeneration != generation || status != provider::VPNStatus::connecting) {
        return; // a stop came first; it ends the run
    }
    if (error) {
        lifecycleLog().log(log::Level::error, "The tunnel's start failed: " + error->description());
        lastErrors.insert_or_assign(*active, *error);
        auto stopped = std::move(provider);
        provider.reset();
        setStatus(provider::VPNStatus::disconnected);
        auto s = sink;
        lock.unlock();
        if (s) s->apply(std::nullopt, [](std::optional<provider::ProviderError>) {});
        // What the failed start read and built (a large configuration takes much) goes back to the
        // system once its provider is gone, instead of staying with the allocator.
        stopped.reset();
        system::releaseFreedMemory();
        return;
    }
    setStatus(provider::VPNStatus::connected);
}

void ExtensionHost::Impl::beginStop(Lock& lock, int reason) {
    if (!isRunning(status) || !provider) return;
    auto stopping = provider;
    const std::uint64_t stopGeneration = ++generation;
    setStatus(provider::VPNStatus::disconnecting);
    lifecycleLog().log(log::Level::notice, "Stopping the tunnel, reason " + std::to_string(reason));
    std::weak_ptr<Impl> weak = weak_from_this();
    lock.unlock();
    runtime::Executor::shared().async([weak, stopping, reason, stopGeneration] {
        auto once = std::make_shared<std::atomic<bool>>(false);
        stopping->stopProxy(reason, [weak, once, stopGeneration] {
            if (once->exchange(true)) return;
            if (auto self = weak.lock()) self->finishStop(stopGeneration);
        });
    });
    lock.lock();
}

void ExtensionHost::Impl::finishStop(std::uint64_t stopGeneration) {
    Lock lock(*this);
    if (stopGeneration != generation) return;
    auto released = std::move(provider);
    provider.reset();
    auto replies = std::move(pendingReplies);
    pendingReplies.clear();
    setStatus(provider::VPNStatus::disconnected);
    // A provider that never completed the start this stop ended.
    std::erase_if(startReplies, [this](const StartReply& reply) {
        if (reply.generation == 0) return false;
        queue(reply.connection, reply.text(hostError("The tunnel was stopped before its start completed")), true);
        return true;
    });
    auto s = sink;
    auto next = std::move(startAfterStop);
    startAfterStop.reset();
    if (next) {
        if (const auto* configuration = tunnel(next->first); configuration && configuration->isEnabled && !stopping) {
            const provider::SavedTunnelConfiguration copy = *configuration;
            beginStart(lock, copy, std::move(next->second));
        } else {
            if (next->second) wipe(*next->second);
            answerStarts(0, vpnError(provider::VPNErrorCode::configurationDisabled));
        }
    }
    lock.unlock();
    for (auto& reply : replies) reply->answer(std::nullopt);
    if (s) s->apply(std::nullopt, [](std::optional<provider::ProviderError>) {});
    released.reset(); // outside the lock: the provider's destructor may take its time
}

void ExtensionHost::Impl::startFilter(Lock& lock) {
    if (filter || !factory.makeFilterDataProvider) return;
    auto made = factory.makeFilterDataProvider();
    if (!made) return;
    filter = made;
    if (filterSink) made->attachSettingsSink(filterSink);
    if (saved.filter && saved.filter->providerConfiguration) made->setFilterConfiguration(*saved.filter->providerConfiguration);
    lock.unlock();
    runtime::Executor::shared().async([made] {
        made->startFilter([](std::optional<provider::ProviderError> error) {
            if (error) lifecycleLog().log(log::Level::error, "The content filter did not start: " + error->description());
        });
    });
    lock.lock();
}

void ExtensionHost::Impl::stopFilter(Lock& lock, int reason) {
    if (!filter) return;
    auto stopping = std::move(filter);
    filter.reset();
    ++filterStops;
    const auto sink = filterSink;
    std::weak_ptr<Impl> weak = weak_from_this();
    lock.unlock();
    // A stopped filter decides nothing more: its flows are allowed from now on.
    if (sink) {
        stopping->attachSettingsSink(nullptr);
        sink->apply(std::nullopt, [](std::optional<provider::ProviderError>) {});
    }
    runtime::Executor::shared().async([weak, stopping, reason] {
        auto once = std::make_shared<std::atomic<bool>>(false);
        stopping->stopFilter(reason, [weak, once] {
            if (once->exchange(true)) return;
            if (auto self = weak.lock()) {
                std::lock_guard guard(self->mutex);
                --self->filterStops;
                self->changed.notify_all();
            }
        });
    });
    lock.lock();
}

void ExtensionHost::Impl::applyFilterConfiguration(Lock& lock) {
    const bool enabled = saved.filter && saved.filter->isEnabled;
    if (!enabled) {
        stopFilter(lock, provider::stopReason::configurationDisabled);
    } else if (!filter) {
        startFilter(lock);
    } else if (saved.filter->providerConfiguration) {
        filter->setFilterConfiguration(*saved.filter->providerConfiguration);
    }
}

void ExtensionHost::Impl::openSocket() {
    namespace fs = std::filesystem;
    const fs::path path(options.paths.controlSocket);
    const bool system = options.mode == provider::HostMode::system;
    socketName = path.filename().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Clients reach the socket by its full path.
    if (path.string().size() >= sizeof address.sun_path) throw hostError("The control socket's path is too long");
    // Every directory on the way is checked, relative to the one before: nobody else can swap one.
    socketDirectory = detail::openSafeDirectory(path.parent_path().string(), ::geteuid(), system ? 0711 : 0700);
    const std::string directory = path.parent_path().string();
    {
        // The last directory is the host's own: closed to others (system: only passing through).
        const int own = ::openat(socketDirectory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        const bool ok = own >= 0 && ::fstat(own, &st) == 0 && st.st_uid == ::geteuid() &&
                        ::fchmod(own, system ? 0711 : 0700) == 0;
        if (own >= 0) ::close(own);
        if (!ok) throw hostError("The control socket's directory " + directory + " is not ours");
    }
    const std::string via = "/proc/self/fd/" + std::to_string(socketDirectory) + "/";
    // The socket is bound under a name of its own and renamed into place once it listens: a client that
    // sees the control socket's name can always connect (between bind and listen it would be refused).
    const std::string pendingName = "." + socketName + ".new-" + std::to_string(::getpid());
    if ((via + socketName).size() >= sizeof address.sun_path || (via + pendingName).size() >= sizeof address.sun_path)
        throw hostError("The control socket's name is too long");
    std::strncpy(address.sun_path, (via + socketName).c_str(), sizeof address.sun_path - 1);

    // A socket left by a host that died is replaced; one that answers belongs to a running host.
    struct stat st {};
    if (::fstatat(socketDirectory, socketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw hostError("Something else is at " + path.string());
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (answered) throw hostError("Another MuveloCore is running");
    }

    sockaddr_un pending{};
    pending.sun_family = AF_UNIX;
    std::strncpy(pending.sun_path, (via + pendingName).c_str(), sizeof pending.sun_path - 1);
    ::unlinkat(socketDirectory, pendingName.c_str(), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&pending), sizeof pending) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw hostError("The control socket cannot be opened: " + std::string(std::strerror(error)));
    }
    // The system host's socket is its owner's: a socket left as root's would refuse the owner's app
    // while the host reports itself running.
    const bool given = !system || ::fchownat(socketDirectory, pendingName.c_str(), options.peers.ownerUID,
                                             static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
    if (!given || ::fchmodat(socketDirectory, pendingName.c_str(), 0600, 0) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(socketDirectory, pendingName.c_str(), 0);
        throw hostError((given ? std::string("The control socket cannot be made private: ")
                               : "The control socket cannot be given to uid " + std::to_string(options.peers.ownerUID) +
                                     ": ") +
                        std::strerror(error));
    }
    if (::listen(fd, 64) != 0 || ::renameat(socketDirectory, pendingName.c_str(), socketDirectory, socketName.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(socketDirectory, pendingName.c_str(), 0);
        throw hostError("The control socket cannot listen: " + std::string(std::strerror(error)));
    }
    listeningFd = fd;
}

void ExtensionHost::Impl::serveSocket() {
    const int fd = std::exchange(listeningFd, -1);
    if (fd < 0) return;
    try {
        listener = detail::ControlListener::start(fd, [weak = weak_from_this()](int client) {
            if (auto self = weak.lock()) {
                self->admit(client);
            } else {
                ::close(client);
            }
        });
    } catch (const std::exception& e) {
        ::close(fd);
        throw hostError(std::string("The control socket cannot be served: ") + e.what());
    }
}

void ExtensionHost::Impl::admit(int fd) {
    // Checked before anything the peer sends is read.
    const auto peer = provider::peerCredentials(fd);
    const auto refusal = peer ? peerRefusal(*peer, options.peers) : std::optional<std::string>("no credentials");
    if (refusal) {
        ipcLog().log(log::Level::error, "Control socket: refused a peer: " + *refusal);
        ::close(fd);
        return;
    }
    std::unique_lock lock(mutex);
    if (stopping) {
        lock.unlock();
        ::close(fd);
        return;
    }
    if (connections.size() >= options.maximumClients) {
        if (!refusingClients) {
            refusingClients = true;
            ipcLog().log(log::Level::error, "Control socket: " + std::to_string(connections.size()) +
                                                " clients connected; refusing more until one leaves");
        }
        lock.unlock();
        // A fresh socket's buffer takes this small frame at once.
        const std::string refusal = provider::wire::framed(
            json({{"id", nullptr},
                  {"ok", false},
                  {"error", provider::wire::toJSON(hostError("Too many clients of MuveloCore (at most " +
                                                     std::to_string(options.maximumClients) + ")"))}})
                .dump());
        (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // Under the lock, so that its end cannot come before it is listed: start() calls nothing back
    // on this thread (the connection's work runs on its own strand).
    auto connection = Connection::start(
        fd, options.frameDeadline,
        [weak](const std::shared_ptr<Connection>& c, std::string& frame) {
            if (auto self = weak.lock()) self->serve(c, frame);
        },
        [weak](const Connection* gone) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard guard(self->mutex);
            std::erase_if(self->connections, [&](const auto& c) { return c.get() == gone; });
            if (self->connections.size() < self->options.maximumClients) self->refusingClients = false;
            self->changed.notify_all();
        });
    connections.push_back(std::move(connection));
}

void ExtensionHost::Impl::serve(const std::shared_ptr<Connection>& connection, std::string& frame) {
    auto decoded = detail::decodeControlRequest(frame);
    provider::wire::secureZero(frame);
    if (!decoded.request) {
        ipcLog().log(log::Level::error, "Control socket: a malformed request (" + decoded.problem + ")");
        sendJSON(connection, {{"id", nullptr},
                              {"ok", false},
                              {"error", provider::wire::toJSON(hostError("Malformed request: " + decoded.problem))}});
        return;
    }
    json& request = *decoded.request;
    try {
        handle(connection, request);
    } catch (const std::exception& e) {
        const auto it = request.find("id");
        sendJSON(connection, {{"id", it == request.end() ? json(nullptr) : *it},
                              {"ok", false},
                              {"error", provider::wire::toJSON(hostError(std::string("Request failed: ") + e.what()))}});
    }
    provider::wire::wipeJSON(request);
}

void ExtensionHost::Impl::handle(const std::shared_ptr<Connection>& connection, json& request) {
    const json id = request.contains("id") ? request["id"] : json(nullptr);
    const std::string op = stringField(request, "op").value_or("");
    // Taken by the requests that need it; the reply made under it goes out once it is let go.
    Lock lock(*this, std::defer_lock);
    auto answer = [&](const json& message) {
        if (lock.owns()) queue(connection, hostReplyText(message));
        else sendJSON(connection, message);
    };
    auto ok = [&](json message = json::object()) {
        message["id"] = id;
        message["ok"] = true;
        answer(message);
    };
    auto fail = [&](const provider::ProviderError& error) {
        answer({{"id", id}, {"ok", false}, {"error", provider::wire::toJSON(error)}});
    };

    if (op == "hello") {
        json localProxy = json::array();
        {
            std::lock_guard guard(mutex);
            for (const provider::HostEndpoint& endpoint : this->localProxy) {
                localProxy.push_back({{"host", endpoint.hostname}, {"port", endpoint.port}});
            }
        }
        ok({{"version", MUVELO_VERSION},
            {"localProxy", std::move(localProxy)},
            {"mode", options.mode == provider::HostMode::system ? "system" : "user"},
            {"installedPath", options.installedPath},
            {"identifier", "com.ravik.Muvelo.MuveloCore"},
            {"pid", static_cast<int>(::getpid())}});
        return;
    }
    if (op == "status.subscribe") {
        lock.lock();
        connection->subscribed = true;
        ok();
        for (const auto& t : saved.tunnels) announceStatus(t.identifier);
        return;
    }
    if (op == "config.load") {
        lock.lock();
        provider::SavedConfigurations reported = saved;
        // Under the local proxy a filter saved enabled stays off (see start()): the reply says what
        // runs, while the file keeps the flag for a later start under transparent capture.
        if (reported.filter && options.flowSource == FlowSourceKind::local) reported.filter->isEnabled = false;
        json configurations = provider::wire::toJSON(reported);
        lock.unlock();
        ok({{"configurations", std::move(configurations)}});
        return;
    }
    if (op == "config.save" || op == "config.remove") {
        const bool save = op == "config.save";
        std::optional<provider::SavedTunnelConfiguration> configuration;
        if (const auto it = request.find("tunnel"); save && it != request.end()) {
            configuration = provider::wire::tunnelFromJSON(*it);
            if (!configuration) return fail(vpnError(provider::VPNErrorCode::configurationInvalid));
            // Before it replaces the saved one (outside the lock: reading it may take a while): a
            // configuration the tunnel cannot take is refused, and the tunnel running keeps running.
            if (factory.checkTunnelConfiguration) {
                if (auto refusal = factory.checkTunnelConfiguration(*configuration)) {
                    ipcLog().log(log::Level::error, "Control socket: a save refused: " + refusal->description());
                    // What reading it took goes back to the system.
                    system::releaseFreedMemory();
                    return fail(*refusal);
                }
            }
        }
        lock.lock();
        provider::SavedConfigurations next = saved;
        std::optional<UUID> tunnelID;
        bool filterChanged = false;
        if (const auto it = request.find("tunnel"); it != request.end()) {
            if (save) {
                tunnelID = configuration->identifier;
            } else {
                tunnelID = it->is_string() ? UUID::fromString(it->get<std::string>()) : std::nullopt;
                if (!tunnelID) return fail(vpnError(provider::VPNErrorCode::configurationInvalid));
            }
            auto found = std::find_if(next.tunnels.begin(), next.tunnels.end(),
                                      [&](const auto& t) { return t.identifier == *tunnelID; });
            if (!save) {
                if (found == next.tunnels.end()) return fail(vpnError(provider::VPNErrorCode::configurationUnknown));
                next.tunnels.erase(found);
            } else if (found == next.tunnels.end()) {
                next.tunnels.push_back(std::move(*configuration));
            } else {
                *found = std::move(*configuration);
            }
        } else if (request.contains("filter")) {
            if (save) {
                auto filterConfiguration = provider::wire::filterFromJSON(request["filter"]);
                if (!filterConfiguration) return fail(filterError(provider::FilterErrorCode::configurationInvalid));
                // The local proxy sees only the programs that use it: a filter switched on here would
                // hold nothing while it says it holds apps.
                if (filterConfiguration->isEnabled && options.flowSource == FlowSourceKind::local) {
                    ipcLog().log(log::Level::error, "Control socket: an enabled content filter refused: MuveloCore runs "
                                                    "the local proxy, not transparent capture");
                    return fail(provider::ProviderError(
                        provider::errorDomain::filter,
                        static_cast<std::int64_t>(provider::FilterErrorCode::configurationPermissionDenied),
                        "The content filter holds apps only under transparent capture; MuveloCore runs the local proxy"));
                }
                next.filter = std::move(filterConfiguration);
            } else {
                next.filter.reset();
            }
            filterChanged = true;
        } else {
            return fail(vpnError(provider::VPNErrorCode::configurationInvalid));
        }
        // Every saved configuration comes back in one reply to config.load: a set that one frame
        // cannot carry could never be loaded again.
        if (save) {
            std::string text = provider::wire::toJSON(next).dump();
            const std::size_t size = text.size();
            provider::wire::secureZero(text);
            if (size + 256 > provider::wire::maximumFrame) {
                ipcLog().log(log::Level::error, "Control socket: a save refused: the saved configurations would take " +
                                                    std::to_string(size) + " bytes");
                return fail(provider::ProviderError(
                    provider::errorDomain::vpn, static_cast<std::int64_t>(provider::VPNErrorCode::configurationInvalid),
                    "The saved configurations would be larger than " + std::to_string(provider::wire::maximumFrame) +
                        " bytes, more than config.load can answer"));
            }
        }
        try {
            file.save(next);
        } catch (const provider::ProviderError& error) {
            lifecycleLog().log(log::Level::error, "The configuration was not saved: " + error.description());
            return fail(filterChanged ? filterError(provider::FilterErrorCode::configurationInternalError) : error);
        }
        saved = std::move(next);
        if (tunnelID && active == *tunnelID && isRunning(status)) {
            const auto* configuration = tunnel(*tunnelID);
            if (!configuration) {
                beginStop(lock, provider::stopReason::configurationRemoved);
            } else if (!configuration->isEnabled) {
                beginStop(lock, provider::stopReason::configurationDisabled);
            }
        }
        if (filterChanged && options.filterUnit) {
            // What starts MuveloFilter at boot lives exactly as long as the saved filter.
            const std::string failed = save ? installFilterUnit(*options.filterUnit) : removeFilterUnit(*options.filterUnit);
            if (!failed.empty())
                lifecycleLog().log(log::Level::error, std::string("MuveloFilter's boot unit was not ") +
                                                          (save ? "installed: " : "removed: ") + failed);
        }
        if (filterChanged) {
            if (!save) {
                stopFilter(lock, provider::stopReason::configurationRemoved);
            } else {
                applyFilterConfiguration(lock);
            }
        }
        broadcast({{"event", "config.changed"}, {"kind", filterChanged ? "filter" : "tunnel"}});
        if (tunnelID) announceStatus(*tunnelID);
        // After the events, so a client sees the new status by the time its save completes.
        ok();
        return;
    }

    const auto configurationID = configurationField(request);
    if (op == "tunnel.start") {
        std::optional<provider::PlistDictionary> startOptions;
        if (const auto it = request.find("options"); it != request.end() && it->is_object()) {
            startOptions = provider::wire::dictionaryFromJSON(*it);
            provider::wire::wipeJSON(*it);
        }
        // Only the number of options is ever written down.
        ipcLog().log(log::Level::info, "Start requested with " +
                                           (startOptions ? std::to_string(startOptions->size()) : std::string("no")) +
                                           " start option(s)");
        auto discard = [&] {
            if (startOptions) wipe(*startOptions);
        };
        lock.lock();
        const provider::SavedTunnelConfiguration* configuration = configurationID ? tunnel(*configurationID) : nullptr;
        if (!configuration) {
            discard();
            return fail(vpnError(provider::VPNErrorCode::configurationInvalid));
        }
        if (!configuration->isEnabled) {
            discard();
            return fail(vpnError(provider::VPNErrorCode::configurationDisabled));
        }
        if (active && *active != configuration->identifier && status != provider::VPNStatus::disconnected) {
            discard();
            return fail(hostError("Another tunnel configuration is running"));
        }
        if (!factory.makeTransparentProxyProvider) {
            discard();
            lifecycleLog().log(log::Level::error, "Cannot start the tunnel " + configuration->identifier.uuidString() +
                                                      ": this MuveloCore has no transparent-proxy provider");
            lastErrors.insert_or_assign(configuration->identifier, provider::pluginFailedError());
            return fail(hostError("This MuveloCore has no transparent-proxy provider"));
        }
        // Answered once the start has its outcome (the provider's error, else "ok"), unless the
        // client asks for the answer at once, as the app does: it follows the status events.
        const auto waits = request.find("awaitOutcome");
        const bool awaitOutcome = waits == request.end() || !waits->is_boolean() || waits->get<bool>();
        auto answerLater = [&](std::uint64_t startGeneration) {
            connection->expectReply();
            startReplies.push_back({connection, id, startGeneration});
        };
        if (isRunning(status)) {
            discard();
            if (awaitOutcome && status == provider::VPNStatus::connecting) return answerLater(generation);
            return ok();
        }
        if (status == provider::VPNStatus::disconnecting) {
            if (startAfterStop && startAfterStop->second) wipe(*startAfterStop->second);
            startAfterStop.emplace(configuration->identifier, std::move(startOptions));
            if (awaitOutcome) return answerLater(0);
            return ok();
        }
        const provider::SavedTunnelConfiguration copy = *configuration;
        if (awaitOutcome) answerLater(0);
        else ok();
        beginStart(lock, copy, std::move(startOptions));
        return;
    }
    if (op == "tunnel.stop") {
        lock.lock();
        if (configurationID && active == *configurationID) {
            if (startAfterStop) {
                if (startAfterStop->second) wipe(*startAfterStop->second);
                startAfterStop.reset();
            }
            beginStop(lock, provider::stopReason::userInitiated);
        }
        return ok();
    }
    if (op == "tunnel.message") {
        const auto data = stringField(request, "data");
        std::optional<Bytes> message = data ? base64Decoded(*data) : std::nullopt;
        if (!message) return fail(vpnError(provider::VPNErrorCode::configurationInvalid));
        auto reply = std::make_shared<PendingReply>();
        reply->connection = connection;
        reply->id = id;
        reply->large = message->size() >= provider::wire::largeFrame;
        connection->expectReply();
        std::shared_ptr<provider::TransparentProxyProviderBase> target;
        lock.lock();
        if (configurationID && active == *configurationID && isRunning(status)) {
            target = provider;
            pendingReplies.push_back(reply);
            std::erase_if(pendingReplies, [](const auto& r) { return r->answered.load(); });
        }
        lock.unlock();
        if (!target) {
            reply->answer(std::nullopt);
            return;
        }
        // On the connection's strand: the provider returns at once and answers from wherever its reply
        // is made, so a hop of the host's own would only add a thread hand-over.
        try {
            target->handleAppMessage(std::move(*message), [reply](std::optional<Bytes> data) { reply->answer(data); });
        } catch (const std::exception& e) {
            ipcLog().log(log::Level::error, std::string("The provider failed to take a message: ") + e.what());
            reply->answer(std::nullopt);
        }
        return;
    }
    if (op == "tunnel.lastDisconnectError") {
        lock.lock();
        const auto it = configurationID ? lastErrors.find(*configurationID) : lastErrors.end();
        ok({{"error", it == lastErrors.end() ? json(nullptr) : provider::wire::toJSON(it->second)}});
        return;
    }
    if (op == "system.proxySnapshot") {
        const auto it = request.find("dictionary");
        if (it == request.end() || !it->is_object()) {
            return fail(hostError("system.proxySnapshot needs a \"dictionary\" object"));
        }
        setSystemProxySettings(provider::wire::dictionaryFromJSON(*it));
        return ok();
    }
    if (op == "log.raise" || op == "log.restore" || op == "log.read") return handleLogRequest(connection, request, op, id);
    if (op == "tunnel.status") {
        lock.lock();
        ok({{"status", static_cast<int>(configurationID ? statusOf(*configurationID) : provider::VPNStatus::invalid)}});
        return;
    }
    fail(hostError("Unknown request \"" + op + "\""));
}

void ExtensionHost::Impl::handleLogRequest(const std::shared_ptr<Connection>& connection, const json& request,
                                          const std::string& op, const json& id) {
    auto fail = [&](const std::string& text) {
        sendJSON(connection, {{"id", id}, {"ok", false}, {"error", provider::wire::toJSON(hostError(text))}});
    };
    auto number = [&](const char* key) -> std::optional<double> {
        const auto it = request.find(key);
        if (it == request.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    if (op == "log.raise") {
        const std::optional<double> seconds = number("seconds");
        if (!seconds || !(*seconds >= 1) || *seconds > static_cast<double>(LogLevelLease::longest.count()))
            return fail("log.raise needs \"seconds\" from 1 to " + std::to_string(LogLevelLease::longest.count()));
        logLease.raise(std::chrono::seconds(static_cast<long long>(*seconds)));
        lifecycleLog().log(log::Level::notice, "Log levels raised to debug for a diagnostics capture");
        return sendJSON(connection, {{"id", id}, {"ok", true}});
    }
    if (op == "log.restore") {
        const bool wasRaised = logLease.raised();
        logLease.restore();
        if (wasRaised) lifecycleLog().log(log::Level::notice, "Log levels back after a diagnostics capture");
        return sendJSON(connection, {{"id", id}, {"ok", true}});
    }
    // log.read: as root the host's journal is out of the app's reach; as the user it is the app's own.
    if (options.mode != provider::HostMode::system) return fail("log.read is for a host that runs as root");
    const std::optional<double> since = number("since");
    const std::optional<double> until = number("until");
    if (!since || !until) return fail("log.read needs \"since\" and \"until\"");
    constexpr int journalReadsAtOnce = 2;
    if (journalReads.fetch_add(1) >= journalReadsAtOnce) {
        journalReads.fetch_sub(1);
        return fail("Too many journal reads at once");
    }
    // Off the connection's strand: the tool may take its whole time limit.
    std::thread([self = shared_from_this(), connection, id, from = *since, to = *until] {
        const std::optional<std::string> text =
            readUnitJournal(self->options.journalTool, self->options.journalUnit, from, to);
        self->journalReads.fetch_sub(1);
        if (!text) {
            sendJSON(connection, {{"id", id}, {"ok", false},
                                  {"error", provider::wire::toJSON(hostError("The journal could not be read"))}});
            return;
        }
        sendJSON(connection, {{"id", id}, {"ok", true}, {"text", *text}});
    }).detach();
}

HostOptions HostOptions::forMode(provider::HostMode mode) {
    HostOptions options;
    options.mode = mode;
    options.paths = provider::HostPaths::forMode(mode);
    options.peers.ownerUID = ::getuid();
    options.settingsFile = capture::coreSettingsPath(mode);
    return options;
}

ExtensionHost::ExtensionHost(HostOptions options, ProviderFactory factory)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(factory))) {
    impl_->sink = std::make_shared<RecordingSettingsSink>(
        [weak = std::weak_ptr<Impl>(impl_)](const std::optional<provider::TransparentProxyNetworkSettings>& settings) {
            if (auto impl = weak.lock()) {
                std::lock_guard lock(impl->mutex);
                impl->recordedSettings = settings;
            }
        });
}

ExtensionHost::~ExtensionHost() { shutdown(provider::stopReason::none); }

void ExtensionHost::open() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->opened) return;
    impl_->saved = impl_->file.load();
    impl_->openSocket();
    impl_->opened = true;
}

void ExtensionHost::start() {
    open();
    Impl::Lock lock(*impl_);
    if (impl_->started) return;
    impl_->serveSocket();
    impl_->started = true;
    if (impl_->saved.filter && impl_->saved.filter->isEnabled) {
        // Saved while the host captured: the local proxy sees only the programs that use it, so the
        // filter would say it holds apps while it holds none. The saved flag stays for a later start
        // under transparent capture.
        if (impl_->options.flowSource == FlowSourceKind::local) {
            lifecycleLog().log(log::Level::notice, "The saved content filter stays off: MuveloCore runs the local proxy, "
                                                   "not transparent capture");
        } else {
            impl_->startFilter(lock);
        }
    }
    if (impl_->options.startEnabledAtLaunch) {
        for (const auto& t : impl_->saved.tunnels) {
            if (t.isEnabled) {
                const provider::SavedTunnelConfiguration copy = t;
                impl_->beginStart(lock, copy, std::nullopt);
                break;
            }
        }
    }
}

void ExtensionHost::shutdown(int reason) {
    Impl::Lock lock(*impl_);
    if (!impl_->started && impl_->opened && !impl_->stopping) {
        // Opened, never served: only the socket goes.
        impl_->stopping = true;
        if (impl_->listeningFd >= 0) ::close(std::exchange(impl_->listeningFd, -1));
        impl_->removeSocket();
        return;
    }
    if (!impl_->started || impl_->stopping) return;
    impl_->stopping = true;
    if (impl_->startAfterStop) {
        if (impl_->startAfterStop->second) wipe(*impl_->startAfterStop->second);
        impl_->startAfterStop.reset();
    }
    if (impl_->status == provider::VPNStatus::connecting || impl_->status == provider::VPNStatus::connected) {
        impl_->beginStop(lock, reason);
    }
    impl_->stopFilter(lock, reason);
    lock.waitFor(std::chrono::seconds(10), [&] {
        return impl_->status != provider::VPNStatus::disconnecting && impl_->filterStops == 0;
    });
    auto listener = std::move(impl_->listener);
    lock.unlock();
    if (listener) listener->stop();
    lock.lock();
    // Nothing more is accepted: subscribers hear that the extension becomes inactive, so that the
    // records they read again no longer show it.
    impl_->broadcast({{"event", "records.changed"},
                      {"change", "inactive"},
                      {"identifier", "com.ravik.Muvelo.MuveloCore"},
                      {"bundleVersion", MUVELO_VERSION},
                      {"bundleShortVersion", MUVELO_VERSION}});
    // Replies already due still go out; a peer that does not take them is closed at its deadline.
    // Outside the lock: a connection's end takes it.
    auto clients = impl_->connections;
    lock.unlock();
    for (const auto& c : clients) c->finish();
    lock.lock();
    const bool drained = lock.waitFor(impl_->options.frameDeadline + std::chrono::seconds(1),
                                      [&] { return impl_->connections.empty(); });
    if (!drained) {
        clients = impl_->connections;
        lock.unlock();
        for (const auto& c : clients) c->close();
        lock.lock();
        lock.waitFor(std::chrono::seconds(5), [&] { return impl_->connections.empty(); });
    }
    clients.clear();
    impl_->connections.clear();
    impl_->removeSocket();
}

namespace {

// Flows hold descriptors: the soft limit goes up to the hard one (at most 10240 and the kernel's
// per-process maximum); the hard limit is left as it is.
void raiseDescriptorLimitForHost() {
    const auto limit = system::readDescriptorLimit();
    if (!limit) {
        lifecycleLog().log(log::Level::error, std::string("Descriptor limit: unreadable (") +
                                                  std::strerror(limit.errnoValue) + ")");
        return;
    }
    const auto hardText = [](std::uint64_t hard) {
        return hard == system::unlimitedDescriptors ? std::string("unlimited") : std::to_string(hard);
    };
    std::uint64_t target = std::min<std::uint64_t>(limit.value->hard, 10240);
    if (const auto kernel = system::maxFilesPerProcess()) target = std::min<std::uint64_t>(target, *kernel);
    if (limit.value->soft >= target) {
        lifecycleLog().log(log::Level::info, "Descriptor limit: soft " + std::to_string(limit.value->soft) + ", hard " +
                                                 hardText(limit.value->hard) + " \u2014 already enough, left as it is");
        return;
    }
    if (const int error = system::setSoftDescriptorLimit(target); error != 0) {
        lifecycleLog().log(log::Level::error, "Descriptor limit: soft " + std::to_string(limit.value->soft) + ", hard " +
                                                  hardText(limit.value->hard) + "; raising it to " +
                                                  std::to_string(target) + " failed: " + std::strerror(error));
        return;
    }
    const auto now = system::readDescriptorLimit();
    const auto raised = now ? *now.value : system::DescriptorLimit{target, limit.value->hard};
    lifecycleLog().log(log::Level::info, "Descriptor limit: soft " + std::to_string(limit.value->soft) + " \u2192 " +
                                             std::to_string(raised.soft) + ", hard " + hardText(raised.hard));
}

} // namespace

int ExtensionHost::run(HostOptions options, ProviderFactory factory) {
    // Start options pass through this process's memory: no core dumps, no same-user ptrace.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A client that goes away mid-write gives EPIPE, never the end of the host.
    ::signal(SIGPIPE, SIG_IGN);
    // A log setting that was not understood is said, naming where it came from; the rest still applies.
    for (const auto& problem : log::reloadLevels()) {
        lifecycleLog().log(log::Level::error, "Log levels: " + problem + " (ignored)");
    }
    raiseDescriptorLimitForHost();
    // A large request's memory goes back to the system once handled, not only to the allocator.
    system::limitFreedMemoryKept(provider::wire::largeFrame);
    const std::string socketPath = options.paths.controlSocket;
    const std::optional<FlowSourceKind> flowSource = options.flowSource;
    // The local proxy serves the programs of the user the host runs for: in system mode its owner
    // (and root, who may drive it too).
    std::vector<std::uint32_t> servedUsers{options.peers.ownerUID};
    if (options.mode == provider::HostMode::system && options.peers.ownerUID != 0) servedUsers.push_back(0);
    const std::uint32_t ownerUID = options.peers.ownerUID;
    const std::string settingsFile = options.settingsFile;
    const std::string filterLink = options.filterLink;
    capture::CoreSettingsReading settings;
    if (!options.settingsFile.empty()) settings = capture::readCoreSettings(options.settingsFile);
    for (const auto& problem : settings.problems) lifecycleLog().log(log::Level::error, "Settings: " + problem);
    ExtensionHost host(std::move(options), std::move(factory));
    std::unique_ptr<HostFlowSource> source;
    std::unique_ptr<ServingLinkClient> link;
    try {
        // Before any client is served: a crowd of them may take every descriptor the watch would need.
        runtime::MainQueue::catchStopSignals();
        // The socket is claimed first (another running host is refused before anything is touched),
        // but served only once the source is up: a tunnel started at launch, or by a client as soon
        // as it connects, must find the source's settings sinks in place.
        host.open();
        if (flowSource) {
            capture::LocalInboundOptions local;
            local.addresses = settings.settings.localAddresses;
            local.port = settings.settings.localPort;
            if (*flowSource == FlowSourceKind::local) {
                // Another user's MuveloCore may hold the default port on this computer.
                const LocalProxyPortChoice port = chooseLocalProxyPort(
                    local.addresses, local.port, settings.settings.localPortSet, ownerUID, settingsFile);
                if (!port.refusal.empty()) throw std::runtime_error(port.refusal);
                if (!port.notice.empty()) lifecycleLog().log(log::Level::notice, port.notice);
                local.port = port.port;
            }
            local.bypassMark = settings.settings.capture.bypassMark;
            local.servedUsers = servedUsers;
            capture::TransparentSourceOptions transparent;
            transparent.capture = settings.settings.capture;
            source = std::make_unique<HostFlowSource>(host, *flowSource, std::move(local), std::move(transparent));
            source->start();
            if (*flowSource == FlowSourceKind::transparent && !filterLink.empty()) {
                ServingLinkClientOptions linking;
                linking.path = filterLink;
                linking.linkChanged = [held = source.get()](bool linked) { held->setFilterDelegated(linked); };
                link = std::make_unique<ServingLinkClient>(std::move(linking));
                {
                    std::lock_guard guard(host.impl_->mutex);
                    link->report(host.impl_->status == provider::VPNStatus::connected);
                    host.impl_->statusWatch = [told = link.get()](provider::VPNStatus status) {
                        if (status == provider::VPNStatus::connected) return told->report(true);
                        // Before the tunnel lets go of the flows it captures: a held program's connection
                        // made while the filter still counted the proxy as serving would leave directly.
                        (void)told->reportAndWait(false, std::chrono::seconds(1));
                    };
                }
                link->start();
            }
        }
        host.start();
    } catch (const std::exception& e) {
        lifecycleLog().log(log::Level::fault, std::string("MuveloCore cannot start: ") + e.what());
        if (link) link->stop();
        source.reset();
        host.shutdown(provider::stopReason::none);
        return 1;
    }
    lifecycleLog().log(log::Level::notice, "MuveloCore is ready; control socket: " + socketPath +
                                               (source ? "; " + source->description() : ""));
    // The provider hears of sleep and wake from logind; without a system bus it hears of none.
    auto powerTarget = std::make_shared<std::pair<std::mutex, ExtensionHost*>>();
    powerTarget->second = &host;
    auto powerProvider = [powerTarget]() -> std::shared_ptr<provider::TransparentProxyProviderBase> {
        std::lock_guard guard(powerTarget->first);
        return powerTarget->second ? powerTarget->second->transparentProxyProvider() : nullptr;
    };
    PowerEvents::Handlers power;
    power.willSleep = [powerProvider](std::function<void()> allow) {
        if (auto provider = powerProvider()) provider->sleep(std::move(allow));
        else allow();
    };
    power.didWake = [powerProvider] {
        if (auto provider = powerProvider()) provider->wake();
    };
    static const runtime::SerialQueue* const powerQueue = new runtime::SerialQueue("com.ravik.Muvelo.MuveloCore.host-power");
    auto powerEvents = PowerEvents::subscribe(std::move(power), *powerQueue);
    const int signal = runtime::MainQueue::run();
    lifecycleLog().log(log::Level::notice, "MuveloCore stopping (signal " + std::to_string(signal) + ")");
    powerEvents.reset();
    {
        std::lock_guard guard(powerTarget->first);
        powerTarget->second = nullptr;
    }
    host.shutdown(provider::stopReason::none);
    if (link) {
        {
            std::lock_guard guard(host.impl_->mutex);
            host.impl_->statusWatch = nullptr;
        }
        link->stop();
    }
    source.reset(); // after the provider stopped: the capture rules go last
    return 0;
}

provider::VPNStatus ExtensionHost::status() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

std::shared_ptr<provider::TransparentProxyProviderBase> ExtensionHost::transparentProxyProvider() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->provider;
}

std::shared_ptr<provider::FilterDataProviderBase> ExtensionHost::filterDataProvider() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->filter;
}

std::optional<provider::TransparentProxyNetworkSettings> ExtensionHost::networkSettings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recordedSettings;
}

void ExtensionHost::setNetworkSettingsSink(std::shared_ptr<provider::NetworkSettingsSink> sink) {
    std::lock_guard lock(impl_->mutex);
    impl_->sink = std::move(sink);
}

void ExtensionHost::setLocalProxyEndpoints(std::vector<provider::HostEndpoint> endpoints) {
    std::lock_guard lock(impl_->mutex);
    impl_->localProxy = std::move(endpoints);
}

void ExtensionHost::setFilterSettingsSink(std::shared_ptr<provider::FilterSettingsSink> sink) {
    std::shared_ptr<provider::FilterDataProviderBase> current;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->filterSink = sink;
        current = impl_->filter;
    }
    if (!current) return;
    current->attachSettingsSink(sink);
    // Settings the filter applied before the sink came are carried over.
    if (const auto applied = current->appliedSettings(); sink && applied)
        sink->apply(applied, [](std::optional<provider::ProviderError>) {});
}

} // namespace muvelo::platform::host
