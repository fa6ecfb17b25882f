// The app's idle CPU with a long-time user's library (500 proxies, 2,000 rules, a month of traffic),
// MuveloCore running its proxy beside it and nothing passing: a process of this program runs the
// launch main() runs, on Qt's offscreen platform, with the proxy started at launch, and, once it runs,
// leaves the main window open or closes it (the app stays, as in the tray). After a settling time the
// app's and MuveloCore's time on a CPU (every thread's) is read from /proc over a window (60 s; the
// MUVELO_IDLE_SECONDS variable sets another). The reference in the same run: a bare QMainWindow
// program of the same build, shown and measured the same way. Each benchmark's time is the app's CPU
// time over the window; the counters give it as a share of one core. Goal: under 0.5% of one core.
//
//   bench_appidle                                 the benchmarks and their ratios
//   bench_appidle --idle app open|hidden | bare   one idle process (what each benchmark runs)
#include "AppHomeFixture.h"
#include "BenchSupport.h"

#include "app/extension/ExtensionManager.h"
#include "app/launch/AppScenes.h"

#include "platform/system/ProcessRunner.h"

#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace muvelo;
namespace fs = std::filesystem;

constexpr int settleSeconds = 10;

int idleSeconds() {
    const char* set = std::getenv("MUVELO_IDLE_SECONDS");
    return set && std::atoi(set) > 0 ? std::atoi(set) : 60;
}

// Runs until its standard input ends, then quits as the app quits; says "ready" on its standard
// output once idle.
int idle(const std::string& what, const std::string& window) {
    bench::OffscreenAppApplication made;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char byte = 0;
        if (::read(0, &byte, 1) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    if (what == "bare") {
        QMainWindow bare;
        bare.resize(860, 646);
        bare.show();
        QTimer::singleShot(0, [] { std::cout << "ready" << std::endl; });
        return QApplication::exec();
    }
    platform::defaults::UserDefaults::standard().set(StartupSettingRowsModel::startsProxyKey, true);
    std::unique_ptr<AppLaunch> launch = bench::launchApp(made.application(), MUVELO_CORE_PATH);
    launch->openForUse();
    ExtensionManager& manager = launch->extensionManager();
    if (!bench::processEventsUntil([&] { return manager.state().is(ExtensionState::running); }, 120)) {
        std::cout << "not running: " << manager.state().description() << std::endl;
        return 1;
    }
    if (window == "hidden") launch->scenes().mainWindow().close();
    std::cout << "ready" << std::endl;
    const int status = QApplication::exec();
    launch->terminate();
    platform::runtime::stopSharedExecutors();
    return status;
}

// The MuveloCore processes started for the run's home.
std::vector<pid_t> coreProcesses(const std::string& home) {
    std::vector<pid_t> found;
    std::error_code error;
    const fs::path core = fs::canonical(MUVELO_CORE_PATH, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable) != core || unreadable) continue;
        std::ifstream environment(entry.path() / "environ");
        const std::string variables((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
        if (variables.find("XDG_RUNTIME_DIR=" + home + "/") != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

std::vector<bench::CpuReading> readingsOf(const std::vector<pid_t>& processes) {
    std::vector<bench::CpuReading> readings;
    for (pid_t pid : processes) readings.push_back(bench::cpuReading(pid));
    return readings;
}

double nanosecondsBetween(const std::vector<bench::CpuReading>& before, const std::vector<bench::CpuReading>& after) {
    double sum = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) sum += bench::cpuNanosecondsBetween(before[i], after[i]);
    return sum;
}

std::string home;

void idleRun(benchmark::State& state, std::vector<std::string> arguments) {
    const std::string self = platform::system::ownExecutablePath();
    for (auto _ : state) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        std::vector<std::string> words{self, "--idle"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        std::string said;
        pollfd readable{out[0], POLLIN, 0};
        char c = 0;
        while (said.find('\n') == std::string::npos && ::poll(&readable, 1, 180'000) == 1 && ::read(out[0], &c, 1) == 1) said += c;
        // The app quits as a user quits it (its MuveloCore with it); what is left after a minute is ended.
        const auto end = [&] {
            ::close(in[1]);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::waitpid(child, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::close(out[0]);
            for (pid_t core : coreProcesses(home)) ::kill(core, SIGTERM);
        };
        if (said != "ready\n") {
            end();
            state.SkipWithError(("the idle process did not settle: " + said).c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
        const std::vector<pid_t> cores = coreProcesses(home);
        const bench::CpuReading appBefore = bench::cpuReading(child);
        const std::vector<bench::CpuReading> coreBefore = readingsOf(cores);
        const auto begun = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
        const bench::CpuReading appAfter = bench::cpuReading(child);
        const std::vector<bench::CpuReading> coreAfter = readingsOf(cores);
        const double elapsed = bench::secondsSince(begun);
        end();
        const double appSeconds = bench::cpuNanosecondsBetween(appBefore, appAfter) / 1e9;
        state.SetIterationTime(appSeconds);
        state.counters["app_cpu_%"] = 100 * appSeconds / elapsed;
        state.counters["core_cpu_%"] = 100 * nanosecondsBetween(coreBefore, coreAfter) / 1e9 / elapsed;
        state.counters["core_processes"] = static_cast<double>(cores.size());
        state.counters["window_s"] = elapsed;
    }
}

void BM_AppIdleWindowOpen(benchmark::State& state) { idleRun(state, {"app", "open"}); }
void BM_AppIdleWindowHidden(benchmark::State& state) { idleRun(state, {"app", "hidden"}); }
void BM_BareQtWindowIdle(benchmark::State& state) { idleRun(state, {"bare"}); }

BENCHMARK(BM_AppIdleWindowOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AppIdleWindowHidden)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BareQtWindowIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// A loopback port free a moment ago, for MuveloCore's local proxy.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    ::close(fd);
    return ntohs(where.sin_port);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--idle") == 0) return idle(argv[2], argc > 3 ? argv[3] : "");
    if (argc == 2 && std::strcmp(argv[1], "--fill") == 0) return muvelo::bench::fillAppHome();
    home = muvelo::bench::makeAppHome("muvelo-bench-idle");
    fs::create_directories(fs::path(home) / "XDG_CONFIG_HOME" / "muvelo");
    std::ofstream(fs::path(home) / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
        << "local_addresses = 127.0.0.1\nlocal_port = " << freePort() << "\n";
    auto filled = muvelo::platform::system::ProcessRunner::run(muvelo::platform::system::ownExecutablePath(), {"--fill"},
                                                               muvelo::platform::system::CapturedStream::standardOutput,
                                                               std::chrono::seconds(600));
    if (filled.exitCode != 0) {
        std::cerr << "the home could not be filled\n";
        fs::remove_all(home);
        return 1;
    }
    muvelo::bench::RatioReporter reporter(muvelo::bench::Ratios{
        {"BM_AppIdleWindowOpen/iterations:1/manual_time", "BM_BareQtWindowIdle/iterations:1/manual_time"},
        {"BM_AppIdleWindowHidden/iterations:1/manual_time", "BM_BareQtWindowIdle/iterations:1/manual_time"}});
    const int status = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    fs::remove_all(home);
    return status;
}
