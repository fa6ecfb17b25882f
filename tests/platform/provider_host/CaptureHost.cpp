// The transparent source in a process of its own, for the network-namespace tests: a provider that
// routes each flow by the name of the app's executable.
//
//   curl-proxy   taken, relayed through the SOCKS5 server given as argv[1] ("address:port")
//   curl-direct  taken, connected by the provider itself
//   curl-block   taken and reset
//   anything else handed back
//
// Prints "ready" once capturing and "flow <pid> <name> <address>:<port> <route>" per flow; stops on
// SIGTERM, removing its rules.
#include "platform/provider/TransparentSource.h"
#include "platform/system/AuditToken.h"
#include "platform/system/ProcessInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace muvelo;
using namespace muvelo::platform::provider;

namespace {

constexpr std::uint32_t captureHostBypassMark = 0x4d430001;
std::string socksServer;

template <class T>
T captureHostWait(const std::function<void(std::function<void(T)>)>& start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return future.get();
}

bool captureHostSendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool captureHostReceiveExactly(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// An own socket of the extension: bypass-marked so the capture rules never take it again.
int captureHostConnect(const std::string& address, const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &captureHostBypassMark, sizeof captureHostBypassMark);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int captureHostSocks(const HostEndpoint& destination) {
    const auto colon = socksServer.rfind(':');
    const int fd = captureHostConnect(socksServer.substr(0, colon), socksServer.substr(colon + 1));
    if (fd < 0) return -1;
    std::uint8_t reply[10];
    const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
    std::uint8_t request[10] = {0x05, 0x01, 0x00, 0x01};
    ::inet_pton(AF_INET, destination.hostname.c_str(), request + 4);
    const auto port = static_cast<std::uint16_t>(std::stoi(destination.port));
    request[8] = static_cast<std::uint8_t>(port >> 8);
    request[9] = static_cast<std::uint8_t>(port);
    if (!captureHostSendAll(fd, greeting, sizeof greeting) || !captureHostReceiveExactly(fd, reply, 2) ||
        reply[1] != 0x00 || !captureHostSendAll(fd, request, sizeof request) ||
        !captureHostReceiveExactly(fd, reply, 10) || reply[1] != 0x00) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void captureHostRelay(std::shared_ptr<AppProxyTCPFlow> flow, bool viaSocks) {
    const HostEndpoint destination = flow->remoteEndpoint();
    const int upstream = viaSocks ? captureHostSocks(destination) : captureHostConnect(destination.hostname, destination.port);
    if (upstream < 0) {
        flow->closeRead(ProviderError::posix(ECONNREFUSED));
        flow->closeWrite(ProviderError::posix(ECONNREFUSED));
        return;
    }
    using OpenResult = std::optional<ProviderError>;
    const OpenResult opened =
        captureHostWait<OpenResult>([&](std::function<void(OpenResult)> done) { flow->open(std::nullopt, done); });
    if (opened) {
        ::close(upstream);
        return;
    }
    std::thread toServer([flow, upstream] {
        using Read = std::pair<std::optional<Bytes>, std::optional<ProviderError>>;
        for (;;) {
            const Read read = captureHostWait<Read>([&](std::function<void(Read)> done) {
                flow->readData([done](std::optional<Bytes> data, std::optional<ProviderError> error) {
                    done({std::move(data), std::move(error)});
                });
            });
            if (read.second || !read.first || read.first->empty() ||
                !captureHostSendAll(upstream, read.first->data(), read.first->size()))
                break;
        }
        ::shutdown(upstream, SHUT_WR);
        flow->closeRead(std::nullopt);
    });
    std::uint8_t buffer[16384];
    for (ssize_t n; (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;) {
        const OpenResult written = captureHostWait<OpenResult>([&](std::function<void(OpenResult)> done) {
            flow->write(Bytes(buffer, buffer + n), done);
        });
        if (written) break;
    }
    flow->closeWrite(std::nullopt);
    toServer.join();
    ::close(upstream);
}

class CaptureHostProvider final : public TransparentProxyProviderBase {
public:
    void startProxy(std::optional<PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }

    bool handleNewFlow(const std::shared_ptr<AppProxyTCPFlow>& flow) override {
        std::string name = "?";
        std::uint32_t pid = 0;
        if (const auto& token = flow->metaData().sourceAppAuditToken) {
            pid = platform::system::auditToken::word(*token, platform::system::auditToken::processID).value_or(0);
            if (auto path = platform::system::ProcessTable::system().executablePath(static_cast<int>(pid)); path.value)
                name = path.value->substr(path.value->rfind('/') + 1);
        }
        const char* route = name == "curl-proxy" ? "proxy" : name == "curl-direct" ? "direct"
                            : name == "curl-block"  ? "block" : "back";
        std::printf("flow %u %s %s:%s %s\n", pid, name.c_str(), flow->remoteEndpoint().hostname.c_str(),
                    flow->remoteEndpoint().port.c_str(), route);
        std::fflush(stdout);
        if (std::string(route) == "back") return false;
        if (std::string(route) == "block") {
            flow->closeRead(ProviderError::posix(ECONNRESET));
            flow->closeWrite(ProviderError::posix(ECONNRESET));
            return true;
        }
        std::thread(captureHostRelay, flow, std::string(route) == "proxy").detach();
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s socks-address:port\n", argv[0]);
        return 2;
    }
    socksServer = argv[1];
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto provider = std::make_shared<CaptureHostProvider>();
    TransparentSourceOptions options;
    options.provider = [provider] { return provider; };
    TransparentSource source(options);
    try {
        source.start();
        TransparentProxyNetworkSettings settings;
        settings.includedNetworkRules.push_back(NetworkRule::everyRemote(NetworkRuleProtocol::tcp, TrafficDirection::outbound));
        std::promise<std::optional<ProviderError>> applied;
        source.networkSettingsSink()->apply(settings, [&](std::optional<ProviderError> e) { applied.set_value(e); });
        if (auto error = applied.get_future().get()) throw *error;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture host: %s\n", e.what());
        return 1;
    }
    std::printf("ready%s\n", source.usesXtablesQueue() ? " xtables-queue" : "");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    source.stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
