// The transparent source in a process of its own, for the network-namespace tests: a provider that
// routes each flow by the name of the app's executable.
//
//   curl-proxy   taken, relayed through the SOCKS5 server given as argv[1] ("address:port")
//   curl-direct, passed-direct  taken, connected by the provider itself
//   curl-block   taken and reset
//   udp-direct   UDP taken, each datagram sent on by the provider itself
//   udp-refused  UDP taken and closed as refused
//   anything else handed back
//
// A content filter decides first, on the same queue, about every new connection:
//
//   curl-filtered, udp-filtered  dropped (the provider is never asked)
//   curl-stuck     the filter does not answer until the host stops; the flow goes on after the deadline
//   anything else  allowed
//
// Prints "ready" once capturing, "flow <pid> <name> <address>:<port> <route>" per TCP flow,
// "udp flow <pid> <name> <address>:<port> <route>" per UDP flow, "udp datagram <address>:<port>"
// per datagram it carried, "udp flow ended" when a carried flow ended and "filter <name> <address>:<port>
// <drop|stuck>" when the filter drops or holds a flow; stops on SIGTERM, removing its rules. argv[4], when
// given, is how long (ms) a flow whose program is not found waits for it.
#include "platform/net/Connection.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/capture/TransparentSource.h"
#include "platform/system/AuditToken.h"
#include "platform/system/ProcessInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace muvelo;
using namespace muvelo::platform::provider;
using namespace muvelo::platform::capture;

namespace {

// Set once in main before capturing starts and only read afterwards, so the relay threads need no
// lock for it.
std::string socksServer;

// Turns a callback call into a blocking one: start receives the callback, and its value becomes
// the return value. The callback must come exactly once, since a second set_value throws. Never
// call this on the thread that has to deliver the callback, which would then wait for itself.
template <class T>
T captureHostWait(const std::function<void(std::function<void(T)>)>& start) {
    // Shared with the callback, because the thread inside set_value may still be using the promise
    // when the waiter wakes and leaves this frame.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return future.get();
}

// Blocking use of the network layer's connections, whose sockets the source marks for bypass: the
// capture rules must never take them again.
using NetConnection = std::shared_ptr<platform::net::Connection>;

// Starts a TCP or UDP connection and blocks until its first decisive state. Gives the connection
// when that state is ready; otherwise cancels it and gives null, so callers need no cleanup after
// a failure.
NetConnection captureHostConnect(const std::string& address, std::uint16_t port, bool datagram = false) {
    auto connection = platform::net::Connection::make(platform::net::Endpoint::hostPort(address, port),
                                                      datagram ? platform::net::Parameters::udp()
                                                               : platform::net::Parameters::tcp());
    auto ready = std::make_shared<std::promise<bool>>();
    // The handler stays installed after this function returns and sees later states too, such as
    // cancelled after ready. Without the flag the second one would call set_value again and throw.
    auto once = std::make_shared<std::once_flag>();
    connection->setStateUpdateHandler([ready, once](platform::net::ConnectionState state) {
        using Kind = platform::net::ConnectionState::Kind;
        // Waiting counts as a failure here; otherwise the caller would block for as long as the
        // connection stayed in that state.
        if (state.kind == Kind::ready || state.kind == Kind::failed || state.kind == Kind::waiting ||
            state.kind == Kind::cancelled)
            std::call_once(*once, [&] { ready->set_value(state.kind == Kind::ready); });
    });
    connection->start(platform::runtime::SerialQueue("capture-host"));
    if (ready->get_future().get()) return connection;
    connection->cancel();
    return nullptr;
}

// Blocks until the send completes. The completion carries an optional error, so an empty one means
// success and gives true.
bool captureHostSend(const NetConnection& connection, Bytes data) {
    return !captureHostWait<std::optional<platform::net::NWError>>([&](auto done) {
        connection->send(std::move(data), platform::net::ContentContext::defaultMessage, false, done);
    });
}

// Up to `maximum` bytes (at least `minimum`); none at the end or on an error.
std::optional<Bytes> captureHostReceive(const NetConnection& connection, std::size_t minimum, std::size_t maximum) {
    return captureHostWait<std::optional<Bytes>>([&](std::function<void(std::optional<Bytes>)> done) {
        connection->receive(minimum, maximum,
                            [done](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool,
                                   std::optional<platform::net::NWError> error) {
                                // Folds an error, absent data and empty data into one empty
                                // result, which lets the relay loops use the return value as their
                                // condition.
                                if (error || !data || data->empty()) return done(std::nullopt);
                                done(std::move(data));
                            });
    });
}

std::uint16_t captureHostPort(const std::string& text) { return static_cast<std::uint16_t>(std::stoi(text)); }

// Opens a SOCKS5 tunnel to the destination and returns the connection ready for the app's bytes,
// or null when the server cannot be reached or turns down a step.
NetConnection captureHostSocks(const HostEndpoint& destination) {
    const auto colon = socksServer.rfind(':');
    auto connection = captureHostConnect(socksServer.substr(0, colon), captureHostPort(socksServer.substr(colon + 1)));
    if (!connection) return nullptr;
    // Version 5, the CONNECT command, a reserved zero and address type 1 (IPv4), then four bytes
    // that inet_pton fills from offset 4. With the two port bytes the request is 10 bytes long.
    Bytes request = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0};
    ::inet_pton(AF_INET, destination.hostname.c_str(), request.data() + 4);
    const auto port = captureHostPort(destination.port);
    // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F and then 0x90.
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port));
    std::optional<Bytes> reply;
    // The short-circuit order is the handshake: offer only "no authentication", read the two-byte
    // choice, send the request, read the ten-byte IPv4 reply. Minimum and maximum are equal in
    // each read, so bytes that the destination sends right after the reply stay in the connection
    // for the relay. The second byte must be zero in both replies.
    if (!captureHostSend(connection, {0x05, 0x01, 0x00}) || !(reply = captureHostReceive(connection, 2, 2)) ||
        (*reply)[1] != 0x00 || !captureHostSend(connection, request) ||
        !(reply = captureHostReceive(connection, 10, 10)) || (*reply)[1] != 0x00) {
        connection->cancel();
        return nullptr;
    }
    return connection;
}

// Carries one TCP flow from start to end on a thread of its own, as nearly every step blocks. The
// upstream connection is made before the flow is opened, so an unreachable destination can still
// be reported to the flow as a refused connection.
void captureHostRelay(std::shared_ptr<AppProxyTCPFlow> flow, bool viaSocks) {
    const HostEndpoint destination = flow->remoteEndpoint();
    const NetConnection upstream = viaSocks ? captureHostSocks(destination)
                                            : captureHostConnect(destination.hostname, captureHostPort(destination.port));
    if (!upstream) {
        flow->closeRead(ProviderError::posix(ECONNREFUSED));
        flow->closeWrite(ProviderError::posix(ECONNREFUSED));
        return;
    }
    using OpenResult = std::optional<ProviderError>;
    // An empty result means the flow is open. On an error nothing has been relayed yet, so
    // dropping the upstream connection is all the cleanup there is.
    const OpenResult opened =
        captureHostWait<OpenResult>([&](std::function<void(OpenResult)> done) { flow->open(std::nullopt, done); });
    if (opened) {
        upstream->cancel();
        return;
    }
    // The app's bytes go to the server on this second thread while the calling thread carries the
    // answers, so neither direction holds up the other. A read error, the end of the data or a
    // failed send ends the loop.
    std::thread toServer([flow, upstream] {
        using Read = std::pair<std::optional<Bytes>, std::optional<ProviderError>>;
        for (;;) {
            Read read = captureHostWait<Read>([&](std::function<void(Read)> done) {
                flow->readData([done](std::optional<Bytes> data, std::optional<ProviderError> error) {
                    done({std::move(data), std::move(error)});
                });
            });
            if (read.second || !read.first || read.first->empty() || !captureHostSend(upstream, std::move(*read.first)))
                break;
        }
        // Passes on the end of the app's data without cancelling the connection, so the loop below
        // can still read the rest of the answer.
        upstream->send(std::nullopt, platform::net::ContentContext::finalMessage, true, [](auto) {});
        flow->closeRead(std::nullopt);
    });
    // A minimum of 1 passes each piece on as soon as it arrives. Waiting for the write to complete
    // before the next receive keeps the order and stops data piling up when the app reads slowly.
    while (auto data = captureHostReceive(upstream, 1, 16384)) {
        const OpenResult written = captureHostWait<OpenResult>([&](std::function<void(OpenResult)> done) {
            flow->write(std::move(*data), done);
        });
        if (written) break;
    }
    // The app is told that the answer has ended before the join, because the other thread may be
    // waiting for the app to finish sending. The upstream connection is cancelled only once both
    // directions are done.
    flow->closeWrite(std::nullopt);
    toServer.join();
    upstream->cancel();
}

// Carries one UDP flow: a connection of the network layer per destination, its answers written back
// as coming from that destination. Ends with the flow.
void captureHostRelayDatagrams(std::shared_ptr<AppProxyUDPFlow> flow) {
    using Result = std::optional<ProviderError>;
    if (captureHostWait<Result>([&](std::function<void(Result)> done) { flow->open(std::nullopt, done); })) return;
    // Keyed by "address:port", so datagrams to one destination share a connection. Only this
    // thread touches the map; each reader thread holds its own copies of the flow, the connection
    // and the destination.
    std::map<std::string, NetConnection> upstreams;
    std::vector<std::thread> readers;
    for (;;) {
        using Read = std::pair<std::optional<std::vector<Bytes>>, std::optional<std::vector<HostEndpoint>>>;
        Read read = captureHostWait<Read>([&](std::function<void(Read)> done) {
            flow->readDatagrams([done](auto datagrams, auto endpoints, std::optional<ProviderError>) {
                done({std::move(datagrams), std::move(endpoints)});
            });
        });
        // The callback leaves the error out, so absent datagrams or endpoints are what ends the
        // loop.
        if (!read.first || !read.second) break;
        for (std::size_t i = 0; i < read.first->size(); ++i) {
            // The two lists run in parallel: endpoint i is where datagram i goes.
            const HostEndpoint destination = (*read.second)[i];
            const std::string key = destination.hostname + ":" + destination.port;
            std::printf("udp datagram %s\n", key.c_str());
            std::fflush(stdout);
            // Looking up a new key creates an empty entry. If connecting fails, the entry stays
            // empty, this datagram is dropped and the next one to that destination tries again.
            NetConnection& upstream = upstreams[key];
            if (!upstream) {
                upstream = captureHostConnect(destination.hostname, captureHostPort(destination.port), true);
                if (!upstream) continue;
                // The capture copies the shared pointer that the map reference stands for, so the
                // reader does not depend on the map. It ends when its connection gives no more
                // answers.
                readers.emplace_back([flow, upstream, destination] {
                    while (auto answer = captureHostReceive(upstream, 1, 65535)) {
                        flow->writeDatagrams({std::move(*answer)}, {destination}, [](std::optional<ProviderError>) {});
                    }
                });
            }
            captureHostSend(upstream, (*read.first)[i]);
        }
    }
    std::printf("udp flow ended\n");
    std::fflush(stdout);
    flow->closeRead(std::nullopt);
    flow->closeWrite(std::nullopt);
    // Cancelling comes before joining, because a reader may be blocked in a receive that only the
    // cancel ends. Entries whose connection failed are empty and are skipped.
    for (auto& [key, upstream] : upstreams)
        if (upstream) upstream->cancel();
    for (auto& reader : readers) reader.join();
}

// The app's pid and executable name ("?" when unknown).
std::pair<std::uint32_t, std::string> captureHostApp(const std::optional<Bytes>& token) {
    std::string name = "?";
    std::uint32_t pid = 0;
    if (token) {
        pid = platform::system::auditToken::word(*token, platform::system::auditToken::processID).value_or(0);
        // Keeps what follows the last slash, so "/tmp/bin/curl-proxy" becomes "curl-proxy". With
        // no slash, npos + 1 wraps to 0 and the whole text is kept.
        if (auto path = platform::system::ProcessTable::system().executablePath(static_cast<int>(pid)); path.value)
            name = path.value->substr(path.value->rfind('/') + 1);
    }
    return {pid, name};
}

// Chooses a route from the executable's name and reports it on stdout. Returning false hands the
// flow back; returning true takes it, and from then on this code has to close it.
class CaptureHostProvider final : public TransparentProxyProviderBase {
public:
    // Completes without applying any settings; main applies them itself through the source's sink.
    void startProxy(std::optional<PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }

    bool handleNewFlow(const std::shared_ptr<AppProxyTCPFlow>& flow) override {
        const auto [pid, name] = captureHostApp(flow->metaData().sourceAppAuditToken);
        const char* route = name == "curl-proxy"                               ? "proxy"
                            : name == "curl-direct" || name == "passed-direct" ? "direct"
                            : name == "curl-block"                               ? "block"
                                                                                 : "back";
        std::printf("flow %u %s %s:%s %s\n", pid, name.c_str(), flow->remoteEndpoint().hostname.c_str(),
                    flow->remoteEndpoint().port.c_str(), route);
        // Output to a pipe is buffered in blocks, so without the flush a program reading these
        // lines would not see them while the host runs.
        std::fflush(stdout);
        if (std::string(route) == "back") return false;
        if (std::string(route) == "block") {
            // A blocked flow still counts as taken: both directions are closed with the error, and
            // true keeps it from being handed back.
            flow->closeRead(ProviderError::posix(ECONNRESET));
            flow->closeWrite(ProviderError::posix(ECONNRESET));
            return true;
        }
        // The relay blocks on the flow's callbacks, so it gets a thread of its own and this
        // handler returns at once. The thread's copy of the shared pointer keeps the flow alive.
        std::thread(captureHostRelay, flow, std::string(route) == "proxy").detach();
        return true;
    }

    bool handleNewUDPFlow(const std::shared_ptr<AppProxyUDPFlow>& flow, const HostEndpoint& remote) override {
        const auto [pid, name] = captureHostApp(flow->metaData().sourceAppAuditToken);
        const bool direct = name == "udp-direct", refused = name == "udp-refused";
        std::printf("udp flow %u %s %s:%s %s\n", pid, name.c_str(), remote.hostname.c_str(), remote.port.c_str(),
                    direct ? "direct" : refused ? "refused" : "back");
        std::fflush(stdout);
        if (refused) {
            flow->closeRead(ProviderError::posix(ECONNREFUSED));
            flow->closeWrite(ProviderError::posix(ECONNREFUSED));
            return true;
        }
        if (!direct) return false;
        std::thread(captureHostRelayDatagrams, flow).detach();
        return true;
    }
};

// Judges new flows by executable name. Only drops and holds are printed, so an allowed flow leaves
// no filter line.
class CaptureHostFilter final : public FilterDataProviderBase {
public:
    void startFilter(ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }

    FilterNewFlowVerdict handleNewFlow(const FilterSocketFlow& flow) override {
        const auto [pid, name] = captureHostApp(flow.sourceAppAuditToken);
        const bool drop = name == "curl-filtered" || name == "udp-filtered", stuck = name == "curl-stuck";
        if (!drop && !stuck) return FilterNewFlowVerdict::allowVerdict();
        const HostEndpoint remote = flow.remoteEndpoint.value_or(HostEndpoint{});
        std::printf("filter %s %s:%s %s\n", name.c_str(), remote.hostname.c_str(), remote.port.c_str(),
                    drop ? "drop" : "stuck");
        std::fflush(stdout);
        // Blocks the calling thread until release(). The verdict then given for a stuck flow is to
        // allow it.
        if (stuck) released_.wait();
        return drop ? FilterNewFlowVerdict::dropVerdict() : FilterNewFlowVerdict::allowVerdict();
    }

    // To be called once only, since a second set_value throws. It wakes all the waiting calls
    // together.
    void release() { release_.set_value(); }

private:
    std::promise<void> release_;
    // A shared future lets several stuck flows wait on the one promise. It is initialised from
    // release_, which must therefore stay declared before it.
    std::shared_future<void> released_ = release_.get_future().share();
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s socks-address:port [first-queue [auto|concatenated|separate [owner-wait-ms]]]\n",
                     argv[0]);
        return 2;
    }
    socksServer = argv[1];
    // The stop signals are blocked before the source is created, because new threads inherit the
    // mask. Otherwise SIGTERM could end the process in another thread instead of reaching sigwait,
    // and the orderly stop below would not run.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto provider = std::make_shared<CaptureHostProvider>();
    auto filter = std::make_shared<CaptureHostFilter>();
    TransparentSourceOptions options;
    if (argc > 2) options.capture.firstQueue = captureHostPort(argv[2]);
    if (argc > 3) {
        const std::string layout = argv[3];
        // Any other word, "auto" included, selects the automatic layout.
        options.capture.setLayout = layout == "concatenated" ? NftablesSetLayout::concatenated
                                    : layout == "separate"   ? NftablesSetLayout::separate
                                                             : NftablesSetLayout::automatic;
    }
    if (argc > 4) options.ownerDeadline = std::chrono::milliseconds(std::stoi(argv[4]));
    options.provider = [provider] { return provider; };
    // Hands out the same object that main keeps, so the release() at the end reaches the filter
    // that holds the flows.
    options.filter = [filter] { return filter; };
    // Nor may the filter's answers come too late (only curl-stuck's should).
    options.filterDeadline = std::chrono::seconds(5);
    TransparentSource source(options);
    try {
        source.start();
        TransparentProxyNetworkSettings settings;
        // Asks for all outbound TCP and UDP; the choice by program name is made later, flow by
        // flow, in the provider.
        settings.includedNetworkRules.push_back(NetworkRule::everyRemote(NetworkRuleProtocol::tcp, TrafficDirection::outbound));
        settings.includedNetworkRules.push_back(NetworkRule::everyRemote(NetworkRuleProtocol::udp, TrafficDirection::outbound));
        // The callback refers to this local promise, so main has to wait for the result before
        // leaving the block.
        std::promise<std::optional<ProviderError>> applied;
        source.networkSettingsSink()->apply(settings, [&](std::optional<ProviderError> e) { applied.set_value(e); });
        if (auto error = applied.get_future().get()) throw *error;
        // The sink is attached before apply, as it is the filter's way to pass its settings to the
        // source.
        filter->attachSettingsSink(source.filterSettingsSink());
        std::promise<std::optional<ProviderError>> filtering;
        filter->apply(FilterSettings{}, [&](std::optional<ProviderError> e) { filtering.set_value(e); });
        if (auto error = filtering.get_future().get()) throw *error;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture host: %s\n", e.what());
        return 1;
    }
    // Printed only after both the proxy and the filter settings were accepted, so a reader can
    // take this line as the sign to start making connections.
    std::printf("ready%s layout=%s\n", source.usesXtablesQueue() ? " xtables-queue" : "",
                nftablesSetLayoutName(source.setLayout()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // Comes before stop so that a handleNewFlow call held for curl-stuck can return; nothing else
    // wakes it.
    filter->release();
    source.stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
