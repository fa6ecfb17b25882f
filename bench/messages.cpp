// Messages per second through MuveloCore's control socket: a status request (getStats) to the running
// tunnel, against a bare Unix-socket echo that answers a frame of the same reply size, measured in the
// same run on one connection each, one request at a time.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/Frames.h"
#include "shared/ipc/IPCPayload.h"
#include "tests/support/CoreProcess.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace muvelo;
namespace frames = platform::provider::wire;

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status request as the app frames it, with a running id.
std::string statusRequest(const UUID& tunnel, int id) {
    const Bytes message = IPCMessage::make(IPCMessageType::getStats).encoded();
    return nlohmann::json({{"op", "tunnel.message"}, {"id", id}, {"configuration", tunnel.uuidString()},
                           {"data", base64Encoded(message)}})
        .dump();
}

struct Core {
    testsupport::CoreProcess process;
    std::string failure;
    int fd = -1;
    std::size_t replySize = 0;

    Core() {
        StartupConfiguration startup;
        startup.defaultMode = ProxyMode::direct;
        testsupport::CoreLaunch how;
        how.corePath = MUVELO_CORE_PATH;
        how.output = "/dev/null";
        failure = process.start(how, startup, "bench-messages");
        if (failure.empty()) fd = connectTo(platform::provider::HostPaths::forMode(platform::provider::HostMode::user).controlSocket);
    }
    ~Core() {
        if (fd >= 0) ::close(fd);
        process.stop();
    }
    // One request and its reply (status events in between are skipped).
    bool ask(int id) {
        if (!frames::writeFrame(fd, statusRequest(process.manager->identifier(), id))) return false;
        for (std::string reply;;) {
            if (frames::readFrame(fd, reply) != frames::FrameRead::frame) return false;
            if (reply.find("\"event\"") == std::string::npos) {
                replySize = reply.size();
                return true;
            }
        }
    }
};

Core* gCore = nullptr;

void BM_StatusThroughControlSocket(benchmark::State& state) {
    if (!gCore) gCore = new Core();
    if (!gCore->failure.empty() || gCore->fd < 0) {
        state.SkipWithError(("MuveloCore did not start: " + gCore->failure).c_str());
        return;
    }
    int id = 0;
    for (auto _ : state)
        if (!gCore->ask(++id)) {
            state.SkipWithError("no reply");
            return;
        }
    state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusThroughControlSocket)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

// The same frames over a bare Unix socket whose peer answers each request with a reply of the size
// MuveloCore's status reply had.
void BM_Reference_UnixSocketEcho(benchmark::State& state) {
    const std::size_t replySize = gCore && gCore->replySize ? gCore->replySize : 600;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = pair[1], replySize] {
        const std::string reply(replySize, 'r');
        for (std::string request; frames::readFrame(fd, request) == frames::FrameRead::frame;)
            if (!frames::writeFrame(fd, reply)) break;
    });
    const std::string request = statusRequest(UUID::random(), 1);
    for (auto _ : state) {
        std::string reply;
        if (!frames::writeFrame(pair[0], request) || frames::readFrame(pair[0], reply) != frames::FrameRead::frame) {
            state.SkipWithError("the echo failed");
            break;
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reference_UnixSocketEcho)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({{"BM_StatusThroughControlSocket/min_time:2.000/real_time", "BM_Reference_UnixSocketEcho/min_time:2.000/real_time"}},
                                  [](const bench::RatioReporter::Nanoseconds& ns) {
                                      const auto ours = ns.find("BM_StatusThroughControlSocket/min_time:2.000/real_time");
                                      const auto echo = ns.find("BM_Reference_UnixSocketEcho/min_time:2.000/real_time");
                                      if (ours == ns.end() || echo == ns.end()) return;
                                      std::cout << "status messages per second / bare Unix-socket echo: "
                                                << echo->second / ours->second << "\n";
                                  });
    const int status = bench::runBenchmarks(argc, argv, &reporter);
    delete gCore;
    return status;
}
