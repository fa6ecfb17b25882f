// getTraffic answered by the extension's message handler while its ledger holds 10,000 finished
// flows, a request at a time over a Unix socket pair framed as the control socket frames them,
// against a bare Unix-socket echo that answers each request with a frame of the same reply size,
// measured in the same run. The handler runs on the shared executor as in the running extension;
// what the host's own frame loop adds is the status benchmark's (bench_messages).

#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "bench/TrafficBenchFixture.h"
#include "extension/provider/AppMessageDispatch.h"
#include "platform/provider/Frames.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"

#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace muvelo;

namespace {

namespace frames = platform::provider::wire;

constexpr std::size_t kFlows = 10000;
std::size_t gReplySize = 0;

// Finished flows of 10,000 programs under three rules through one exit: a row and a host row each.
std::unique_ptr<TrafficLedger> filledLedger() {
    auto ledger = std::make_unique<TrafficLedger>(Date::now, TrafficLedger::Limits{}, false);
    const std::vector<UUID> rules{UUID::random(), UUID::random(), UUID::random()};
    const UUID exit = UUID::random();
    for (std::size_t i = 0; i < kFlows; ++i) {
        auto meter = std::make_shared<FlowTrafficMeter>(bench::flowAttribution(i, rules, exit), bench::hostOf(i), true,
                                                        *ledger);
        ledger->registerMeter(meter);
        meter->addUp(1000);
        meter->addDown(50000);
        ledger->finish(*meter);
    }
    return ledger;
}

// Serves frames on `fd` until it closes: each request through the handler, its reply framed back.
void serveThroughHandler(int fd, const AppMessageServices& services) {
    for (std::string request; frames::readFrame(fd, request) == frames::FrameRead::frame;) {
        std::promise<std::optional<Bytes>> answered;
        dispatchAppMessage(services, Bytes(request.begin(), request.end()),
                           [&answered](std::optional<Bytes> reply) { answered.set_value(std::move(reply)); });
        const auto reply = answered.get_future().get();
        if (!reply || !frames::writeFrame(fd, std::string(reply->begin(), reply->end()))) break;
    }
}

template <class Serve>
void requestLoop(benchmark::State& state, Serve serve) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread server([fd = pair[1], serve] { serve(fd); });
    const Bytes message = IPCMessage::make(IPCMessageType::getTraffic, Bytes{'{', '}'}).encoded();
    const std::string request(message.begin(), message.end());
    for (auto _ : state) {
        std::string reply;
        if (!frames::writeFrame(pair[0], request) || frames::readFrame(pair[0], reply) != frames::FrameRead::frame) {
            state.SkipWithError("no reply");
            break;
        }
        gReplySize = std::max(gReplySize, reply.size());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetTrafficThroughTheHandler(benchmark::State& state) {
    static const auto ledger = filledLedger();
    AppMessageServices services;
    services.ledger = ledger.get();
    requestLoop(state, [services](int fd) { serveThroughHandler(fd, services); });
    state.counters["reply_bytes"] = static_cast<double>(gReplySize);
}
BENCHMARK(BM_GetTrafficThroughTheHandler)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

void BM_Reference_UnixSocketEcho(benchmark::State& state) {
    const std::size_t replySize = gReplySize ? gReplySize : 100000;
    requestLoop(state, [replySize](int fd) {
        const std::string reply(replySize, 'r');
        for (std::string request; frames::readFrame(fd, request) == frames::FrameRead::frame;)
            if (!frames::writeFrame(fd, reply)) break;
    });
}
BENCHMARK(BM_Reference_UnixSocketEcho)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const std::string ours = "BM_GetTrafficThroughTheHandler/min_time:2.000/real_time";
    const std::string echo = "BM_Reference_UnixSocketEcho/min_time:2.000/real_time";
    bench::RatioReporter reporter({{ours, echo}}, [ours, echo](const bench::RatioReporter::Nanoseconds& ns) {
        const auto a = ns.find(ours);
        const auto b = ns.find(echo);
        if (a == ns.end() || b == ns.end()) return;
        std::cout << "getTraffic (10,000 flows) messages per second / bare Unix-socket echo of the same reply size: "
                  << b->second / a->second << "\n";
    });
    return bench::runBenchmarks(argc, argv, &reporter);
}
