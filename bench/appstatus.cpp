// A status round trip from the app to MuveloCore and back: the IPC client's getStats through the
// extension manager's send, the control socket, the running tunnel's message handler and the main
// actor, against a bare Unix-socket round trip of frames of the same sizes, measured in the same run.
// Each iteration is a batch of round trips, one after another. The main actor is a Qt event loop on
// the program's main thread, as in the app; the benchmarks run on a thread of their own. Each side
// also counts the context switches of its processes' threads per round trip, and their CPU time.
//
//   --reader-thread   the host client reads its replies on a reader thread of its own and hands them
//                     to the main thread, instead of on the main thread where they are awaited

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/shell/MainActor.h"
#include "app/store/LaunchRecoveryHold.h"
#include "bench/BenchSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/Frames.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCMessage.h"
#include "tests/support/CoreProcess.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace muvelo;
namespace frames = platform::provider::wire;

// The sum of `read` over the threads of process `pid`, each given its thread's /proc folder.
template <class Read>
double overThreads(pid_t pid, Read read) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') total += read(tasks + "/" + entry->d_name);
    }
    ::closedir(dir);
    return total;
}

// Context switches, voluntary and not, of every thread of process `pid` so far.
double switchesOf(pid_t pid) {
    return overThreads(pid, [](const std::string& task) {
        double switches = 0;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
        return switches;
    });
}

// CPU time, in microseconds, of every thread of process `pid` so far (the scheduler's own count).
double cpuMicrosecondsOf(pid_t pid) {
    return overThreads(pid, [](const std::string& task) {
        std::ifstream schedstat(task + "/schedstat");
        double nanoseconds = 0;
        return schedstat >> nanoseconds ? nanoseconds / 1000 : 0.0;
    });
}

struct App {
    testsupport::CoreProcess core;
    std::string failure;
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    ExtensionManager* manager = nullptr;
    std::size_t requestFrame = 0;
    std::size_t replyFrame = 0;

    App() {
        StartupConfiguration startup;
        startup.defaultMode = ProxyMode::direct;
        testsupport::CoreLaunch how;
        // Another build's MuveloCore, to compare two builds in one sitting; else the one built with this.
        const char* other = std::getenv("MUVELO_CORE");
        how.corePath = other && *other ? other : MUVELO_CORE_PATH;
        how.output = "/dev/null";
        // The main queue is the Qt loop main() installed.
        how.ownMainQueue = false;
        failure = core.start(how, startup, "bench-app-status");
        if (!failure.empty()) return;
        platform::provider::connectToHost(platform::provider::HostMode::user);
        defaults = std::make_unique<platform::defaults::UserDefaults>((core.root / "defaults.json").string());
        std::promise<void> made;
        platform::runtime::MainQueue::async([&] {
            // Kept for the run, as the manager is.
            manager = new ExtensionManager(*new LiveExtensionPlatform(), *defaults, *new ActivityLogger(),
                                           *new LaunchRecoveryHold());
            made.set_value();
        });
        made.get_future().wait();
        if (!testsupport::coreEventually([&] { return state() == ExtensionState::running; })) {
            failure = "the app's manager did not see the tunnel running";
        }
    }
    ExtensionState state() {
        std::promise<ExtensionState> now;
        platform::runtime::MainQueue::async([&] { now.set_value(manager->state()); });
        return now.get_future().get();
    }
    // `count` getStats one after another on the main actor, as the app asks them; waited for here.
    bool ask(int count) {
        std::promise<bool> answered;
        auto future = answered.get_future();
        platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, &answered, count]() -> asio::awaitable<void> {
            bool ok = true;
            try {
                for (int i = 0; i < count; ++i) co_await manager->ipc().getStats();
            } catch (const std::exception&) {
                ok = false;
            }
            answered.set_value(ok);
        });
        return future.get();
    }
    // The frames the status round trip puts on the socket, by size.
    void measureFrames() {
        const Bytes request = IPCMessage::make(IPCMessageType::getStats).encoded();
        requestFrame = nlohmann::json({{"op", "tunnel.message"}, {"id", 1}, {"configuration", UUID::random().uuidString()},
                                       {"data", base64Encoded(request)}})
                           .dump()
                           .size();
        std::promise<std::size_t> size;
        platform::runtime::Task<void>::spawn(MainActor::current().executor(), [this, &size]() -> asio::awaitable<void> {
            std::size_t bytes = 0;
            try {
                IPCMessage message = IPCMessage::make(IPCMessageType::getStats);
                const Bytes reply = co_await manager->send(std::move(message), false, platform::runtime::Seconds(10));
                bytes = nlohmann::json({{"id", 1}, {"ok", true}, {"data", base64Encoded(reply)}}).dump().size();
            } catch (const std::exception&) {
            }
            size.set_value(bytes);
        });
        replyFrame = size.get_future().get();
    }
};

App* gApp = nullptr;

// Made by whichever benchmark runs first: the reference needs the frames' sizes.
App& app() {
    if (!gApp) {
        gApp = new App();
        if (gApp->failure.empty()) gApp->measureFrames();
    }
    return *gApp;
}

// Round trips per iteration: the main actor runs them back to back, so the hop from the benchmark's
// thread to the main actor and back counts once per batch, not once per request.
constexpr int batch = 50;

void BM_AppStatusRoundTrip(benchmark::State& state) {
    if (!app().failure.empty()) {
        state.SkipWithError(("MuveloCore did not start: " + gApp->failure).c_str());
        return;
    }
    const double before = switchesOf(::getpid()) + switchesOf(gApp->core.pid);
    const double appCPU = cpuMicrosecondsOf(::getpid());
    const double coreCPU = cpuMicrosecondsOf(gApp->core.pid);
    for (auto _ : state)
        if (!gApp->ask(batch)) {
            state.SkipWithError("no reply");
            return;
        }
    const double switches = switchesOf(::getpid()) + switchesOf(gApp->core.pid) - before;
    const double roundTrips = static_cast<double>(state.iterations()) * batch;
    state.counters["round_trips_per_s"] = benchmark::Counter(roundTrips, benchmark::Counter::kIsRate);
    state.counters["switches_per_round_trip"] = switches / roundTrips;
    // Each side's CPU: the app's process (its main thread does the work) and MuveloCore's.
    state.counters["app_cpu_us_per_round_trip"] = (cpuMicrosecondsOf(::getpid()) - appCPU) / roundTrips;
    state.counters["core_cpu_us_per_round_trip"] = (cpuMicrosecondsOf(gApp->core.pid) - coreCPU) / roundTrips;
}
// Repetitions of both, interleaved, so that a busy spell of the machine falls on both; the ratio is of
// the medians.
constexpr int repetitions = 5;

BENCHMARK(BM_AppStatusRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2)->Repetitions(repetitions)->UseRealTime();

// One whole frame from `fd`, read as the host client and the control socket read theirs: as much as
// the socket holds at once, not its header and its body apart. One frame is in flight at a time, so
// nothing comes behind it.
bool readWhole(int fd, frames::FrameAssembler& assembler, std::string& frame) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        std::string_view data(buffer, static_cast<std::size_t>(n));
        const auto status = assembler.consume(data, frame);
        if (status == frames::FrameAssembler::Status::frame) return data.empty();
        if (status == frames::FrameAssembler::Status::tooLarge) return false;
    }
}

// Frames of the same sizes over a bare Unix socket pair, answered by a thread at once.
void BM_Reference_UnixSocketRoundTrip(benchmark::State& state) {
    const std::size_t requestSize = app().requestFrame ? app().requestFrame : 200;
    const std::size_t replySize = app().replyFrame ? app().replyFrame : 600;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = pair[1], replySize] {
        const std::string reply(replySize, 'r');
        frames::FrameAssembler assembler;
        for (std::string request; readWhole(fd, assembler, request);)
            if (!frames::writeFrame(fd, reply)) break;
    });
    const std::string request(requestSize, 'q');
    frames::FrameAssembler assembler;
    const double before = switchesOf(::getpid());
    const double cpu = cpuMicrosecondsOf(::getpid());
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            std::string reply;
            if (!frames::writeFrame(pair[0], request) || !readWhole(pair[0], assembler, reply)) {
                state.SkipWithError("the echo failed");
                return;
            }
        }
    }
    const double switches = switchesOf(::getpid()) - before;
    const double used = cpuMicrosecondsOf(::getpid()) - cpu;
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    const double roundTrips = static_cast<double>(state.iterations()) * batch;
    state.counters["round_trips_per_s"] = benchmark::Counter(roundTrips, benchmark::Counter::kIsRate);
    state.counters["switches_per_round_trip"] = switches / roundTrips;
    // Both ends' CPU together: they are threads of this process.
    state.counters["cpu_us_per_round_trip"] = used / roundTrips;
}
BENCHMARK(BM_Reference_UnixSocketRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2)->Repetitions(repetitions)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    bool readerThread = false;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reader-thread") == 0) readerThread = true;
        else arguments.push_back(argv[i]);
    }
    int qtCount = 1;
    QCoreApplication application(qtCount, argv);
    MainActorExecutor::install(&application);
    if (readerThread) {
        // The same queued calls to the main thread, without its descriptor watches.
        QPointer<QCoreApplication> target(&application);
        platform::runtime::MainQueue::install([target](std::function<void()> work) {
            if (target) QMetaObject::invokeMethod(target.data(), std::move(work), Qt::QueuedConnection);
        });
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    const std::string run = "/min_time:2.000/repeats:" + std::to_string(repetitions) + "/real_time";
    const std::string ours = "BM_AppStatusRoundTrip" + run;
    const std::string reference = "BM_Reference_UnixSocketRoundTrip" + run;
    bench::RatioReporter reporter({{ours, reference}}, [&](const bench::RatioReporter::Nanoseconds&) {
        if (gApp) std::cout << "frames: request " << gApp->requestFrame << " B, reply " << gApp->replyFrame << " B\n";
    });
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int status = 0;
    std::thread benchmarks([&] {
        int count = static_cast<int>(arguments.size());
        status = bench::runBenchmarks(count, arguments.data(), &reporter);
        if (gApp) gApp->core.stop();
        QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    application.exec();
    benchmarks.join();
    return status;
}
