// Identifying the app of a new flow, per flow, with 1,000 other live processes on the machine (set
// MUVELO_BENCH_PROCESSES to change that): on a cache miss the flow's socket is found by its two ends,
// its owner among the processes' descriptors (newest first, as the provider scans for a socket no
// cache knows yet, so the 1,000 younger processes are read before this one), the owner's audit token
// is read and the token identified afresh; on a hit the identity comes from the identifier's cache.
// The reference is a bare /proc read of the same process (its executable link); the ratios printed
// at the end are the miss and the hit over that read. The owner of a busy client's new sockets, as
// attribution looks it up, is printed over one link read of a socket.
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/SenderIdentity.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/system/AuditToken.h"

#include "bench/BenchSupport.h"
#include "platform/system/Bundle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <iostream>

extern char** environ;

namespace muvelo {
namespace {

using platform::system::ProcessTable;
using platform::system::SocketTable;

// Sleeping children standing in for the machine's other processes, ended at exit.
struct IdentityBenchCrowd {
    std::vector<pid_t> children;
    IdentityBenchCrowd() {
        const char* text = std::getenv("MUVELO_BENCH_PROCESSES");
        const int count = text != nullptr ? std::atoi(text) : 1000;
        char* const args[] = {const_cast<char*>("sleep"), const_cast<char*>("3600"), nullptr};
        // Their output goes nowhere, so they never hold the benchmark's own streams open.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sleep", &actions, nullptr, args, environ) == 0) children.push_back(pid);
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~IdentityBenchCrowd() {
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    }
};

// A loopback connection of this process: the flow whose app is identified.
struct IdentityBenchFlow {
    int listener = -1;
    int client = -1;
    int accepted = -1;
    sockaddr_storage clientEnd{};
    sockaddr_storage serverEnd{};
    IdentityBenchFlow() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        length = sizeof clientEnd;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&clientEnd), &length);
        std::memcpy(&serverEnd, &address, sizeof address);
    }
    ~IdentityBenchFlow() {
        ::close(accepted);
        ::close(client);
        ::close(listener);
    }
};

struct IdentityBenchSetup {
    IdentityBenchFlow flow;
    const platform::system::SystemProcessAttribution attribution;
    const SenderIdentity sender{SenderIdentity::liveSources(attribution.responsible)};
    AppIdentifier identifier{[this] {
        AppIdentifier::Sources sources;
        sources.bundles = &attribution.bundles;
        sources.sender = &sender;
        sources.ownPID = 0;
        return sources;
    }(), platform::runtime::Executor::shared().executor()};
    Bytes token;
    std::uint32_t generation = 0;
    IdentityBenchSetup() { token = *ProcessTable::system().auditToken(::getpid()); }
};

IdentityBenchSetup& identitySetup() {
    static IdentityBenchSetup* shared = new IdentityBenchSetup();
    return *shared;
}

std::optional<AppIdentity> identityBlocking(AppIdentifier& identifier, Bytes token) {
    std::promise<std::optional<AppIdentity>> promise;
    auto future = promise.get_future();
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                     [&identifier, &promise, token]() -> asio::awaitable<void> {
                                         promise.set_value(co_await identifier.identify(token, std::nullopt));
                                     });
    return future.get();
}

void Reference_ProcExeRead(benchmark::State& state) {
    const auto& table = ProcessTable::system();
    const pid_t self = ::getpid();
    identitySetup();
    for (auto _ : state) benchmark::DoNotOptimize(table.executablePath(self));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Reference_ProcExeRead);

// The inode of the flow's client socket, found as the provider finds it: by both ends, asked of
// sock_diag, else in a dump of the table. The local port alone is not enough on a busy machine:
// another socket may share the ephemeral port (one in TIME_WAIT has inode 0, owned by nobody).
std::uint64_t identityBenchSocketInode(const IdentityBenchFlow& flow) {
    if (const auto exact = SocketTable::findTCP(flow.clientEnd, flow.serverEnd); exact && exact->inode != 0) {
        return exact->inode;
    }
    const auto& client = reinterpret_cast<const sockaddr_in&>(flow.clientEnd);
    const auto& server = reinterpret_cast<const sockaddr_in&>(flow.serverEnd);
    const SocketTable sockets = SocketTable::read();
    for (const auto& socket : sockets.sockets()) {
        if (socket.protocol == IPPROTO_TCP && socket.inode != 0 && socket.localPort == client.sin_port &&
            socket.foreignPort == server.sin_port) {
            return socket.inode;
        }
    }
    return 0;
}

// Socket to process to identity, each flow with a token the cache has not seen.
void IdentifyMiss(benchmark::State& state) {
    IdentityBenchSetup& s = identitySetup();
    const auto& table = ProcessTable::system();
    for (auto _ : state) {
        const std::uint64_t inode = identityBenchSocketInode(s.flow);
        if (inode == 0) {
            state.SkipWithError("the flow's socket was not found");
            break;
        }
        // No time limit: on a busy machine a limit turns a slower scan into a failed one.
        const auto owner = table.socketOwner(inode, ProcessTable::noBudget, platform::system::SocketOwnerOrder::newestFirst);
        if (!owner.owner) {
            state.SkipWithError("the flow's owner was not found");
            break;
        }
        Bytes token = *table.auditToken(*owner.owner);
        platform::system::auditToken::setWord(token, platform::system::auditToken::generation, ++s.generation);
        benchmark::DoNotOptimize(identityBlocking(s.identifier, std::move(token)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IdentifyMiss)->Unit(benchmark::kMillisecond);

// A known token: the cache answers, as identify does before anything else.
void IdentifyHit(benchmark::State& state) {
    IdentityBenchSetup& s = identitySetup();
    identityBlocking(s.identifier, s.token);
    for (auto _ : state) benchmark::DoNotOptimize(s.identifier.cachedIdentity(s.token));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IdentifyHit);

// One link read of one of this process's sockets: what a look-up answered from what it knows costs.
void Reference_SocketLinkRead(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto& table = ProcessTable::system();
    const pid_t self = ::getpid();
    for (auto _ : state) benchmark::DoNotOptimize(table.socketAt(self, fd));
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Reference_SocketLinkRead);

// The owner of each new socket of a client cycling 32 connections, as attribution asks for it: a
// connection closes (any of them, as their lengths vary) and the next opens at the freed number;
// the look-ups run `range(0)` sockets behind the opens, as when many are accepted at once. The
// owner's earlier answers are known, as in a busy flow of connections.
void OwnerOfACyclingClientsSockets(benchmark::State& state) {
    constexpr int held = 32;
    const auto lag = static_cast<std::size_t>(state.range(0));
    const auto inodeOf = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
    };
    std::vector<int> open;
    for (int i = 0; i < held; ++i) open.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    platform::system::SocketOwnerCache cache;
    for (const int fd : open) cache.owner(inodeOf(fd));
    // Connections opened and not looked up yet, by their place in `open`: none of them closes.
    std::deque<std::size_t> pending;
    std::uint32_t seed = 12345;
    std::size_t guesses = 0, folders = 0, sockets = 0, wrong = 0;
    for (auto _ : state) {
        while (pending.size() < lag + 1) {
            seed = seed * 1664525u + 1013904223u;
            const std::size_t at = (seed >> 8) % held;
            if (std::find(pending.begin(), pending.end(), at) != pending.end()) continue;
            ::close(open[at]);
            open[at] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            pending.push_back(at);
        }
        const auto search = cache.owner(inodeOf(open[pending.front()]));
        pending.pop_front();
        if (search.owner != ::getpid()) ++wrong;
        guesses += search.guessesRead;
        folders += search.foldersRead;
        sockets += search.socketsRead;
    }
    for (const int fd : open) ::close(fd);
    if (wrong) state.SkipWithError("a look-up named another owner");
    const auto perLookUp = [&](std::size_t n) { return static_cast<double>(n) / static_cast<double>(state.iterations()); };
    state.counters["guesses"] = perLookUp(guesses);
    state.counters["folders"] = perLookUp(folders);
    state.counters["folder_sockets"] = perLookUp(sockets);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OwnerOfACyclingClientsSockets)->Arg(0)->Arg(8);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::platform::log::testing::ScopedLogLevels quiet("default");
    muvelo::IdentityBenchCrowd crowd;
    muvelo::bench::RatioReporter reporter(
        {{"IdentifyMiss", "Reference_ProcExeRead"},
         {"IdentifyHit", "Reference_ProcExeRead"},
         {"OwnerOfACyclingClientsSockets/0", "Reference_SocketLinkRead"},
         {"OwnerOfACyclingClientsSockets/8", "Reference_SocketLinkRead"}},
        [&crowd](const muvelo::bench::RatioReporter::Nanoseconds&) {
            std::cout << "live processes: " << crowd.children.size() << " started by the benchmark\n";
        });
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
