// A test round over the 50 members of a group, each answering its test request after a delay of its own
// (10 to 50 ms), against the slowest member tested alone: with eight probes at a time the round must end
// within one timeout of the slowest member; the ratio is printed.

#include "bench/BenchSupport.h"
#include "bench/LoopbackSockets.h"
#include "extension/connector/ProxyGroupMemberProbe.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/groups/ProxyGroupTester.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace muvelo::bench {
namespace {

namespace rt = platform::runtime;

constexpr int kMembers = 50;

// Answers every HEAD request on every connection with 204 after `delay`.
class SlowServer {
public:
    explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {
        // The socket listens before the thread starts, so a client may connect as soon as the
        // constructor returns; the kernel queues it until the first accept.
        listener_ = loopbackListener(port, 64);
        thread_ = std::thread([this] {
            for (;;) {
                // Blocks until a client comes. A failure ends the loop and the thread, which is
                // how the destructor stops it.
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                // Each connection gets its own thread, so one member's sleep does not hold up
                // another connection. It copies the descriptor and the delay instead of capturing
                // this, because a detached thread may outlive the server; it closes the descriptor
                // itself.
                std::thread([fd, delay = delay_] {
                    std::string got;
                    char buffer[512];
                    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                        got.append(buffer, static_cast<std::size_t>(n));
                        // A request is complete at its blank line. A head split over two reads
                        // waits in got, and two heads in one read are answered in turn, each after
                        // its own delay.
                        for (std::size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
                            got.erase(0, end + 4);
                            std::this_thread::sleep_for(delay);
                            // The array is 28 bytes with its terminating zero, so 27 are sent. A
                            // 204 has no body, which lets the connection carry a further request.
                            static const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
                            (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
                        }
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    // The shutdown makes a blocked accept4 return with an error; on Linux, closing the descriptor
    // alone would not wake it, and the join would hang.
    ~SlowServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::thread thread_;
};

// Runs a coroutine on the shared executor and blocks the calling thread until its value arrives.
// Call it from outside the executor, whose threads have to do the work. T cannot be void, as the
// result is passed to set_value, so callers with nothing to return give back a bool.
template <class T>
T wait(asio::awaitable<T> work) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // An awaitable can only be moved; behind a shared pointer it leaves the lambda copyable.
    auto held = std::make_shared<asio::awaitable<T>>(std::move(work));
    rt::Task<>::spawn(rt::Executor::shared().executor(), [&promise, held]() -> asio::awaitable<void> {
        promise.set_value(co_await std::move(*held));
    });
    return future.get();
}

// One fixture for both benchmarks: 50 servers, a url-test group with one proxy per server, and the
// map from proxy id to port that joins them.
struct Members {
    std::vector<std::unique_ptr<SlowServer>> servers;
    std::map<UUID, std::uint16_t> ports;
    ProxyGroupTester::Snapshot snapshot;
    Members() {
        ProxyGroupDTO group;
        group.id = UUID::random();
        group.name = "Fifty";
        group.kind = ProxyGroupKind::urlTest;
        // The URL names no port because probe() puts in the port of the member being tested.
        group.testURL = "http://127.0.0.1/";
        for (int i = 0; i < kMembers; ++i) {
            // Multiplying before the integer division spreads the delays from 10 to 50 ms: member
            // 0 waits 10, member 25 waits 10 + 1000 / 49 = 30, member 49 waits 50. The last server
            // is therefore the slowest, which BM_SlowestMemberAlone relies on.
            servers.push_back(std::make_unique<SlowServer>(std::chrono::milliseconds(10 + 40 * i / (kMembers - 1))));
            ProxyProfileDTO proxy;
            proxy.id = UUID::random();
            proxy.name = "M" + std::to_string(i);
            proxy.isEnabled = true;
            snapshot.proxies.push_back(proxy);
            group.members.push_back(OutboundReference::entry(proxy.id));
            ports[proxy.id] = servers.back()->port;
        }
        snapshot.groups.push_back(group);
    }
    // Each member's test goes straight to its own server.
    asio::awaitable<ProxyGroupTestResult> probe(ProxyGroupProbe::Way way, URLTestExchange::Target target, double timeout) {
        // Both look-ups throw on a mismatch, so the group may hold only proxy entries whose ids
        // were put in ports.
        target.port = ports.at(std::get<ProxyProfileDTO>(way).id);
        // A local of the coroutine, so it lives until the awaited probe has ended.
        ProxyGroupProbe::Services services;
        co_return co_await ProxyGroupProbe::probe(ProxyGroupProbe::Direct{}, target, timeout, services);
    }
};

// Never deleted, so the servers keep accepting until the process exits and both benchmarks meet
// the same delays.
Members& members() {
    static Members* made = new Members();
    return *made;
}

void BM_SlowestMemberAlone(benchmark::State& state) {
    const URLTestExchange::Target target{"127.0.0.1", members().servers.back()->port, "/", false};
    for (auto _ : state) {
        auto result = wait(ProxyGroupProbe::probe(ProxyGroupProbe::Direct{}, target, 5, {}));
        if (!result.milliseconds) state.SkipWithError("the slowest member failed");
    }
}

void BM_RoundOfFiftyMembers(benchmark::State& state) {
    Members& all = members();
    ProxyGroupTester::Services services;
    // A plain lambda, not a coroutine: it only starts the member coroutine, which works on the
    // fixture and not on this closure.
    services.probe = [&all](ProxyGroupProbe::Way way, URLTestExchange::Target target, double timeout) {
        return all.probe(std::move(way), std::move(target), timeout);
    };
    ProxyGroupTester tester(std::move(services));
    tester.setServing(true);
    // The snapshot is handed over before the timed loop, so its cost stays out of the round. The
    // closure is a temporary that lives to the end of the full expression; since wait() blocks
    // until then, the coroutine's reference captures stay valid.
    wait([&]() -> asio::awaitable<bool> {
        co_await tester.updateSnapshot(all.snapshot);
        co_return true;
    }());
    const UUID group = all.snapshot.groups.front().id;
    for (auto _ : state) {
        wait([&]() -> asio::awaitable<bool> {
            co_await tester.testNow(group);
            co_return true;
        }());
    }
    // The snapshot has one group, so the first status is its own. Fewer than 50 entries after the
    // last round marks the run as failed, so a partial round does not pass for a fast one.
    const std::size_t tested = tester.statuses({}).begin()->second.results.size();
    if (tested != kMembers) state.SkipWithError(("only " + std::to_string(tested) + " members were tested").c_str());
}

// The calling thread sleeps in wait() while other threads work, so its CPU time would say almost
// nothing; wall time is compared. UseRealTime also adds "/real_time" to the run's name, which the
// look-ups in main must spell out.
BENCHMARK(BM_SlowestMemberAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RoundOfFiftyMembers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
} // namespace muvelo::bench

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter({{"BM_RoundOfFiftyMembers/iterations:5/real_time", "BM_SlowestMemberAlone/iterations:10/real_time"}},
                                          [](const muvelo::bench::RatioReporter::Nanoseconds& ns) {
                                              // Each member's own time is its delay plus about one connection; the
                                              // round of 50 at eight a time is about seven rounds of the slowest.
                                              auto round = ns.find("BM_RoundOfFiftyMembers/iterations:5/real_time");
                                              auto slowest = ns.find("BM_SlowestMemberAlone/iterations:10/real_time");
                                              // Either run is absent when a filter leaves it out,
                                              // and then there is no difference to print.
                                              if (round == ns.end() || slowest == ns.end()) return;
                                              // Times are in nanoseconds, so 5e9 is one timeout. A
                                              // round of 300 ms against 50 ms alone would print
                                              // 0.05; the goal holds while the figure is below 1.
                                              std::cout << "round minus slowest alone, in group timeouts of 5 s: "
                                                        << (round->second - slowest->second) / 5e9 << "\n";
                                          });
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
