// The direct UDP relay of a flow: datagrams per second sent by the relay to a UDP echo on 127.0.0.1
// and written back into the app's flow, against a plain socket exchanging the same windows with the
// same echo (sendmmsg/recvmmsg), measured in the same run. Each is run several times, interleaved,
// and the ratio is of the medians: on a loaded machine one run says little.

#include "bench/BenchSupport.h"

#include "extension/udp/DirectUDPRelay.h"
#include "platform/provider/testing/TestFlowDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <string>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace pp = muvelo::platform::provider;
using muvelo::Bytes;
using muvelo::DirectUDPRelay;

constexpr std::size_t kWindow = 16;        // datagrams in flight per iteration, few enough not to overrun loopback
constexpr std::size_t kDatagram = 100;     // bytes, a small request
constexpr std::int64_t kIterations = 4000; // fixed: the driver flow keeps every reply it received
constexpr int kRepetitions = 5;

sockaddr_in udpRelayLoopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A UDP echo on 127.0.0.1 answering batch by batch with recvmmsg/sendmmsg on a thread of its own.
class UDPRelayBatchEcho {
public:
    UDPRelayBatchEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = udpRelayLoopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPRelayBatchEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        constexpr std::size_t batch = 64;
        std::vector<std::vector<char>> buffers(batch, std::vector<char>(2048));
        std::vector<iovec> vectors(batch);
        std::vector<sockaddr_in> peers(batch);
        std::vector<mmsghdr> messages(batch);
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            for (std::size_t i = 0; i < batch; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &peers[i];
                messages[i].msg_hdr.msg_namelen = sizeof peers[i];
            }
            const int got = ::recvmmsg(fd_, messages.data(), batch, MSG_DONTWAIT, nullptr);
            if (got <= 0) continue;
            for (int i = 0; i < got; ++i) vectors[i].iov_len = messages[i].msg_len;
            ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(got), 0);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_PlainSocketEcho(benchmark::State& state) {
    UDPRelayBatchEcho echo;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = udpRelayLoopback(echo.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<char> out(kDatagram, 'u');
    std::vector<std::vector<char>> in(kWindow, std::vector<char>(2048));
    std::vector<iovec> outVectors(kWindow, iovec{out.data(), out.size()}), inVectors(kWindow);
    std::vector<mmsghdr> sends(kWindow), receives(kWindow);
    for (std::size_t i = 0; i < kWindow; ++i) {
        sends[i].msg_hdr.msg_iov = &outVectors[i];
        sends[i].msg_hdr.msg_iovlen = 1;
    }
    for (auto _ : state) {
        ::sendmmsg(fd, sends.data(), kWindow, 0);
        for (std::size_t received = 0; received < kWindow;) {
            for (std::size_t i = 0; i < kWindow; ++i) {
                inVectors[i] = {in[i].data(), in[i].size()};
                receives[i] = {};
                receives[i].msg_hdr.msg_iov = &inVectors[i];
                receives[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, receives.data(), kWindow - received, MSG_WAITFORONE, nullptr);
            if (got <= 0) {
                state.SkipWithError("a datagram was lost");
                break;
            }
            received += static_cast<std::size_t>(got);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    ::close(fd);
}
BENCHMARK(BM_PlainSocketEcho)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime();

void BM_DirectUDPRelayEcho(benchmark::State& state) {
    UDPRelayBatchEcho echo;
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    std::promise<std::optional<pp::ProviderError>> opened;
    udp.flow->open(std::nullopt, [&](std::optional<pp::ProviderError> e) { opened.set_value(e); });
    if (opened.get_future().get()) {
        state.SkipWithError("the flow did not open");
        return;
    }
    auto relay = DirectUDPRelay::make(udp.flow, "bench.udp", nullptr, nullptr);
    const Bytes datagram(kDatagram, 'u');
    std::size_t expected = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kWindow; ++i)
            relay->send(datagram, "127.0.0.1", echo.port(), std::nullopt, DirectUDPRelay::PeerBinding::unbound(),
                        muvelo::TrafficLane::route);
        expected += kWindow;
        if (!udp.app->waitForReceived(expected, std::chrono::seconds(10))) {
            state.SkipWithError("a datagram was lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    relay->cancel();
}
BENCHMARK(BM_DirectUDPRelayEcho)->Iterations(kIterations)->Repetitions(kRepetitions)->UseRealTime();

// The median time of every benchmark's repetitions, by name.
class MedianRatioReporter final : public muvelo::bench::RatioReporter {
public:
    MedianRatioReporter() : RatioReporter({}) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        RatioReporter::ReportRuns(runs);
    }
    void Finalize() override {
        RatioReporter::Finalize();
        const auto relay = median("BM_DirectUDPRelayEcho");
        const auto plain = median("BM_PlainSocketEcho");
        // Datagrams per second are the inverse of the time per window: the relay's rate over the plain one.
        if (relay > 0 && plain > 0)
            std::cout << "direct UDP relay datagrams/s / plain recvmmsg/sendmmsg echo datagrams/s (medians): "
                      << plain / relay << " (goal >= 0.7)\n";
    }

private:
    double median(const std::string& name) {
        auto& times = times_[name];
        if (times.empty()) return 0;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }
    std::map<std::string, std::vector<double>> times_;
};

} // namespace

int main(int argc, char** argv) {
    // Interleaved, so that a busy spell of the machine falls on both.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    MedianRatioReporter reporter;
    return muvelo::bench::runBenchmarks(count, arguments.data(), &reporter);
}
