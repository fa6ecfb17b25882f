// The host's memory around large control-socket requests: MuveloCore (the program) is sent one 8 MiB
// request of tiny values ("[{},{},...]", which a bound on values refuses) and one 8 MiB request of a
// single long text (which it serves), then four of each at once. Its resident size after each round,
// and its peak, are printed against its resident size at start, measured in the same run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "platform/provider/Frames.h"
#include "tests/support/CoreProcess.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace muvelo;
namespace fs = std::filesystem;

// A field of /proc/<pid>/status, in bytes.
double statusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Sends one request on a connection of its own and waits for the reply.
bool ask(const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const timeval patience{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string reply;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    platform::provider::wire::writeFrame(fd, body) &&
                    platform::provider::wire::readFrame(fd, reply) == platform::provider::wire::FrameRead::frame;
    ::close(fd);
    return ok;
}

struct Host {
    fs::path root = fs::temp_directory_path() / ("muvelo-bench-control-" + std::to_string(::getpid()));
    pid_t pid = -1;
    std::string socket;

    Host() {
        fs::remove_all(root);
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            fs::create_directories(root / name);
            fs::permissions(root / name, fs::perms::owner_all);
            ::setenv(name, (root / name).c_str(), 1);
        }
        fs::create_directories(root / "XDG_CONFIG_HOME" / "muvelo");
        std::ofstream(root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
            << "local_addresses = 127.0.0.1\nlocal_port = " << testsupport::freeLoopbackPort() << "\n";
        socket = (root / "XDG_RUNTIME_DIR" / "muvelo" / "control").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(MUVELO_CORE_PATH), nullptr};
        if (::posix_spawn(&pid, MUVELO_CORE_PATH, &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        testsupport::coreEventually([&] { return pid > 0 && ask(socket, R"({"id":1,"op":"hello"})"); });
        // Whatever the start leaves to settle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ~Host() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(root);
    }
};

std::string tinyValues() {
    const std::size_t count = (platform::provider::wire::maximumFrame - 40) / 3;
    std::string text = R"({"op":"hello","id":1,"x":[)";
    text.reserve(platform::provider::wire::maximumFrame);
    for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
}

std::string oneLongText() {
    std::string text = R"({"op":"hello","id":1,"x":")";
    return text + std::string(platform::provider::wire::maximumFrame - text.size() - 2, 'x') + "\"}";
}

void BM_ControlMemory(benchmark::State& state) {
    Host host;
    const double start = statusBytes(host.pid, "VmRSS");
    state.counters["start_MB"] = start / 1e6;
    for (auto _ : state) {
        for (const auto& [name, body] : {std::pair<std::string, std::string>{"tiny", tinyValues()},
                                         std::pair<std::string, std::string>{"text", oneLongText()}}) {
            ask(host.socket, body);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double afterOne = statusBytes(host.pid, "VmRSS");
            std::vector<std::thread> four;
            for (int i = 0; i < 4; ++i) four.emplace_back([&] { ask(host.socket, body); });
            for (auto& t : four) t.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double afterFour = statusBytes(host.pid, "VmRSS");
            state.counters[name + "_after_one_x_start"] = afterOne / start;
            state.counters[name + "_after_four_x_start"] = afterFour / start;
            std::cout << name << ": resident after one request / at start: " << afterOne / start
                      << ", after four at once / at start: " << afterFour / start << "\n";
        }
    }
    const double peak = statusBytes(host.pid, "VmHWM");
    state.counters["peak_x_start"] = peak / start;
    std::cout << "peak resident / at start: " << peak / start << " (start " << start / 1e6 << " MB, peak " << peak / 1e6
              << " MB)\n";
}
BENCHMARK(BM_ControlMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
