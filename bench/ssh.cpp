// SSH proxies: bulk throughput through our SSH channel against OpenSSH's own client as a SOCKS proxy
// (`ssh -D`), both to the same sshd on 127.0.0.1 (or across a link, below) offering one cipher at a
// time (chacha20-poly1305 and aes128-gcm), and the time to a usable channel: our connector on a fresh connection against
// `ssh -W` (key exchange, login and one direct-tcpip channel; its process start and exit count too).
// One throughput sample is 1 GiB one way to a discarding sink, timed from the first byte to the
// sink's acknowledgement; rounds alternate ours and the reference. A download sample is 1 GiB the
// other way, from a source behind sshd, timed from the first byte received to the last. Our channel
// is written and read on its own loop, where a relay over it runs. Then the heap each idle channel
// keeps, handed over with a receive pending on it as a relay leaves one, on one pooled connection.
// Each sample also counts the client's processor time per GiB and its context switches per MiB: the
// reference's whole process against our event loops' threads, where our connection and the flow over
// it do all their work; each round's ratios are printed with their range.
// On the plain loopback sshd's write carries each segment through the reader's TCP input whenever the
// reader's window is open, so sshd spends more per GiB the sooner its client drains it, and the download
// ratio weighs that as much as the clients; scripts/bench-steered runs this across a link instead: sshd
// in the servers' namespace at their address (MUVELO_BENCH_SERVER_ADDRESS), the sink and the source this
// side of it (MUVELO_BENCH_SINK_ADDRESS), so that every byte crosses the link to sshd and back.
// MUVELO_BENCH_BYTES, MUVELO_BENCH_ROUNDS (default 3) and MUVELO_BENCH_HANDSHAKES (default 10) set a
// smaller run; MUVELO_BENCH_CIPHER (a cipher's short name) runs that cipher alone and
// MUVELO_BENCH_DIRECTION ("upload" or "download") that direction alone, for profiling.
// The source and the sink run in a child process of their own, forked before this process starts a
// thread: the same for both clients, and never competing with ours for its threads or loops (the
// reference has a process of its own as well).

#include "bench/LoopbackSockets.h"
#include "bench/ProxyBenchSupport.h"
#include "platform/crypto/Curve25519.h"
#include "platform/runtime/Executor.h"
#include "shared/protocols/ssh/SSHSigningKey.h"

#include <dirent.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace muvelo;
using namespace muvelo::bench;
using namespace muvelo::bench::proxy;
namespace fs = std::filesystem;

std::string currentUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

std::string readLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

int runAndWait(std::vector<std::string> argv, const std::string& log) {
    const pid_t pid = spawnProgram(std::move(argv), log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Keys {
    fs::path hostKey;        // sshd's Ed25519 host key
    std::string hostPin;     // its public line, our pin
    fs::path clientKey;      // OpenSSH's client key
    ProxyKeyMaterial ours;   // our client key
};

Keys makeKeys(const fs::path& folder, const std::string& keygen) {
    Keys keys;
    keys.hostKey = folder / "host_ed25519";
    keys.clientKey = folder / "client_ed25519";
    for (const auto& path : {keys.hostKey, keys.clientKey})
        if (runAndWait({keygen, "-q", "-N", "", "-t", "ed25519", "-f", path.string(), "-C", "bench"},
                       (folder / "keygen.out").string()) != 0)
            throw std::runtime_error("ssh-keygen failed");
    keys.hostPin = readLine(keys.hostKey.string() + ".pub");
    keys.ours = {ProxyKeyMaterial::Kind::ed25519,
                 platform::crypto::Ed25519::PrivateKey::generate().rawRepresentation().copyBytes(),
                 {}};
    const SSHSigningKey signing(keys.ours);
    std::ofstream(folder / "authorized_keys") << readLine(keys.clientKey.string() + ".pub") << "\n"
                                              << signing.publicKey().kind.typeName() << " "
                                              << base64Encoded(signing.publicKey().blob) << "\n";
    return keys;
}

// sshd in the foreground offering only `cipher`.
std::unique_ptr<Program> startServer(const std::string& sshd, const fs::path& folder, const Keys& keys,
                                     const std::string& cipher, uint16_t port) {
    const fs::path config = folder / ("sshd-" + std::to_string(port) + ".conf");
    std::ofstream(config) << "Port " << port << "\nListenAddress " << serverAddress() << "\nPidFile none\nUsePAM no\n"
                          << "StrictModes no\nHostKey " << keys.hostKey.string() << "\nAuthorizedKeysFile "
                          << (folder / "authorized_keys").string()
                          << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\nCiphers " << cipher
                          << "\nMaxStartups 100\nMaxSessions 100\n";
    std::vector<std::string> argv{sshd, "-D", "-e", "-f", config.string()};
    // As root, sshd wants its privilege-separation directory, which the system service makes at boot: it
    // gets one in a /run of its own (a mount namespace), so nothing is made on the machine. The shell
    // execs sshd, so the process started stays sshd's own.
    if (::geteuid() == 0) {
        const std::string unshare = executable("unshare");
        if (unshare.empty()) throw std::runtime_error("sshd as root needs unshare (util-linux) for a /run of its own");
        std::string command = "mount -t tmpfs -o mode=0755 muvelo-bench-sshd /run && mkdir -m 0755 /run/sshd && exec";
        for (const auto& word : argv) command += " " + word;
        argv = {unshare, "--mount", "/bin/sh", "-c", command};
    }
    return std::make_unique<Program>(std::move(argv), (folder / "sshd.out").string(), port, Program::Server::inItsNamespace);
}

std::vector<std::string> sshClientArguments(const std::string& ssh, const Keys& keys, const std::string& cipher,
                                            uint16_t port) {
    return {ssh, "-q", "-c", cipher, "-i", keys.clientKey.string(), "-o", "BatchMode=yes", "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ControlMaster=no", "-p",
            std::to_string(port), currentUser() + "@" + serverAddress()};
}

ProxyProfileDTO ourProfile(const Keys& keys, uint16_t port) {
    ProxyProfileDTO profile = benchProfile(ProxyType::ssh, port, "");
    profile.host = serverAddress();
    profile.password.reset();
    profile.username = currentUser();
    profile.ssh = SSHOptions{{keys.hostPin}, false, keys.ours};
    return profile;
}

// Sends `totalBytes()` on each connection it accepts, then ends its side.
LoopbackServer sendingSource() {
    return LoopbackServer([](int fd) {
        for (std::size_t sent = 0; sent < totalBytes(); sent += sendChunk)
            if (!writeAll(fd, payload().data(), std::min(sendChunk, totalBytes() - sent))) break;
        ::shutdown(fd, SHUT_WR);
        uint8_t rest[4096];
        while (::read(fd, rest, sizeof rest) > 0) {
        }
    });
}

// Seconds from the first byte to the last of `totalBytes()` read through a SOCKS5 inbound.
double fromSOCKS5(uint16_t socksPort, uint16_t sourcePort) {
    const int fd = openThroughSOCKS5(socksPort, sourcePort);
    std::vector<uint8_t> buffer(1 << 20);
    std::size_t got = 0;
    std::chrono::steady_clock::time_point begun;
    while (got < totalBytes()) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (got == 0) begun = std::chrono::steady_clock::now();
        got += static_cast<std::size_t>(n);
    }
    const double seconds = bench::secondsSince(begun);
    ::close(fd);
    if (got < totalBytes()) throw std::runtime_error("reference client: the download ended early");
    return seconds;
}

asio::awaitable<double> pullThrough(std::shared_ptr<platform::net::Connection> connection) {
    std::size_t got = 0;
    std::chrono::steady_clock::time_point begun;
    while (got < totalBytes()) {
        auto receiving = platform::net::receiveContent(*connection, 1, 1 << 20);
        const platform::net::ReceivedContent received = co_await std::move(receiving);
        if (received.data && !received.data->empty()) {
            if (got == 0) begun = std::chrono::steady_clock::now();
            got += received.data->size();
        }
        if (received.isComplete) break;
    }
    if (got < totalBytes()) throw std::runtime_error("our client: the download ended early");
    co_return bench::secondsSince(begun);
}

// Seconds of `run` over a fresh channel to `port`, run where a relay over the channel runs, on the
// connection's own loop, as the reference is written and read straight through its socket: no hand-over
// to another thread per chunk, either way.
template <class Run>
double onTheChannelsLoop(const ProxyProfileDTO& profile, uint16_t port, Run run) {
    EstablishedConnection established =
        bench::blockOnSharedExecutor(ProxyConnector::connect(
                profile, sinkAddress(), port, benchTimeouts(), benchPools()));
    const auto home = established.connection->makeSameThreadQueue("com.ravik.Muvelo.bench-channel");
    const double seconds = bench::blockOnExecutor(home.executor(), run(established.connection));
    established.connection->cancel();
    return seconds;
}

double intoOurs(const ProxyProfileDTO& profile, uint16_t sinkPort) { return onTheChannelsLoop(profile, sinkPort, pushThrough); }

double fromOurs(const ProxyProfileDTO& profile, uint16_t sourcePort) {
    return onTheChannelsLoop(profile, sourcePort, pullThrough);
}

// Seconds to a usable channel: ours on a connection of its own (a fresh proxy id keys a fresh pool slot).
double oursToAChannel(const Keys& keys, uint16_t port, uint16_t sinkPort) {
    ProxyProfileDTO profile = ourProfile(keys, port);
    const auto begun = std::chrono::steady_clock::now();
    EstablishedConnection established =
        bench::blockOnSharedExecutor(ProxyConnector::connect(
                profile, sinkAddress(), sinkPort, benchTimeouts(), benchPools()));
    const double seconds = bench::secondsSince(begun);
    established.connection->cancel();
    return seconds;
}

double sshToAChannel(std::vector<std::string> arguments, uint16_t sinkPort, const fs::path& folder) {
    arguments.insert(arguments.begin() + 1, {"-W", sinkAddress() + ":" + std::to_string(sinkPort)});
    const auto begun = std::chrono::steady_clock::now();
    const int status = runAndWait(std::move(arguments), (folder / "ssh-W.out").string());
    const double seconds = bench::secondsSince(begun);
    if (status != 0) throw std::runtime_error("ssh -W failed (" + std::to_string(status) + ")");
    return seconds;
}

// Heap bytes per idle channel: one opens the pooled connection, then as many as it takes more; the
// growth over the second half counts, since the first half also fills the threads' caches and pools
// that every flow of the process shares.
// The channels' target is a listener that never accepts (the kernel completes the connections into its
// backlog), so that no peer of this process keeps a buffer per channel.
double idleChannelHeap(const ProxyProfileDTO& profile) {
    constexpr std::size_t kChannels = 31;  // with the opener, one connection's worth
    const int target = loopbackSocket();
    sockaddr_in address = addressed(sinkAddress(), 0);
    socklen_t length = sizeof address;
    if (::bind(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(target, 128) != 0 ||
        ::getsockname(target, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("idle target: cannot listen");
    const uint16_t sinkPort = ntohs(address.sin_port);
    std::vector<EstablishedConnection> open;
    open.push_back(bench::blockOnSharedExecutor(ProxyConnector::connect(
            profile, sinkAddress(), sinkPort, benchTimeouts(), benchPools())));
    double before = bench::heapBytes();
    for (std::size_t i = 0; i < kChannels; ++i) {
        if (i == kChannels / 2) before = bench::heapBytes();
        open.push_back(bench::blockOnSharedExecutor(ProxyConnector::connect(
                profile, sinkAddress(), sinkPort, benchTimeouts(), benchPools())));
        open.back().connection->receive(1, 65536, [](auto&&...) {});
    }
    // Let the last openings' own work settle before the heap is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double perChannel = (bench::heapBytes() - before) / static_cast<double>(kChannels - kChannels / 2);
    for (auto& established : open) established.connection->cancel();
    ::close(target);
    return perChannel;
}

// What sshd spent: CPU seconds (user and system), seconds it was ready to run and waited for a core,
// and how often it went to sleep (blocked with nothing to do), summed over `root` and every live
// process below it (the listener and the processes it forks per connection).
struct ServerUse {
    double cpu = 0;
    double system = 0;  // of cpu, in the kernel
    double waited = 0;
    double sleeps = 0;
    double reads = 0;   // read system calls
    double writes = 0;  // write system calls
    ServerUse operator-(const ServerUse& o) const {
        return {cpu - o.cpu, system - o.system, waited - o.waited, sleeps - o.sleeps, reads - o.reads, writes - o.writes};
    }
};

ServerUse treeUse(pid_t root) {
    struct Process {
        pid_t parent = 0;
        double cpu = 0;
        double system = 0;
    };
    std::map<pid_t, Process> processes;
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // After the command's ")": state, parent, then utime and stime as the 12th and 13th fields.
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long long parent = 0, value = 0, utime = 0, stime = 0;
        fields >> state >> parent;
        for (int i = 2; i < 11 && fields >> value; ++i) {
        }
        if (!(fields >> utime >> stime)) continue;
        processes[pid] = {static_cast<pid_t>(parent), static_cast<double>(utime + stime) / ticks,
                          static_cast<double>(stime) / ticks};
    }
    ::closedir(proc);
    ServerUse total;
    for (const auto& [pid, process] : processes) {
        pid_t at = pid;
        for (int depth = 0; depth < 16 && at > 1 && at != root; ++depth) {
            auto up = processes.find(at);
            at = up == processes.end() ? 0 : up->second.parent;
        }
        if (at != root) continue;
        total.cpu += process.cpu;
        total.system += process.system;
        // schedstat: nanoseconds on a core, nanoseconds waiting for one, slices.
        std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
        double onCore = 0, waiting = 0;
        if (sched >> onCore >> waiting) total.waited += waiting / 1e9;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.sleeps += std::strtod(line.c_str() + 24, nullptr);
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        for (std::string line; std::getline(io, line);) {
            if (line.rfind("syscr:", 0) == 0) total.reads += std::strtod(line.c_str() + 6, nullptr);
            if (line.rfind("syscw:", 0) == 0) total.writes += std::strtod(line.c_str() + 6, nullptr);
        }
    }
    return total;
}

// What a client spent: processor seconds (user and system) and the times its threads gave up a core
// or had it taken (context switches), over the reference's whole process or over our event loops,
// where our connection and the flow over it do all their work.
struct ClientUse {
    double cpu = 0;
    double switches = 0;
};

ClientUse taskUse(const fs::path& task) {
    ClientUse use;
    std::ifstream in(task / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return use;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    double ticks = 0;
    // After the command's ")": utime and stime are the 12th and 13th fields.
    for (int i = 1; fields >> field && i <= 13; ++i)
        if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
    use.cpu = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(task / "status");
    for (std::string entry; std::getline(status, entry);)
        if (entry.find("ctxt_switches:") != std::string::npos)
            use.switches += std::strtod(entry.c_str() + entry.find(':') + 1, nullptr);
    return use;
}

// Every thread of `process` (a number, or "self") whose name begins with `prefix` ("" for all).
ClientUse threadsUse(const std::string& process, const std::string& prefix) {
    ClientUse total;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + process + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        const ClientUse use = taskUse(task.path());
        total.cpu += use.cpu;
        total.switches += use.switches;
    }
    return total;
}

struct ClientSamples {
    std::vector<double> seconds, cpuPerGiB, switchesPerMiB;
};

// `sample` with what the client (`use`) spent on it added to `spent`.
std::function<double()> clientMetered(std::function<ClientUse()> use, ClientSamples& spent,
                                      std::function<double()> sample) {
    return [use = std::move(use), &spent, sample = std::move(sample)] {
        const ClientUse before = use();
        const double seconds = sample();
        const ClientUse after = use();
        const double gib = static_cast<double>(totalBytes()) / static_cast<double>(std::size_t(1) << 30);
        spent.seconds.push_back(seconds);
        spent.cpuPerGiB.push_back((after.cpu - before.cpu) / gib);
        spent.switchesPerMiB.push_back((after.switches - before.switches) / (gib * 1024));
        return seconds;
    };
}

double spread(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end()) - *std::min_element(values.begin(), values.end());
}

// Each round's throughput ratio, ours over the reference's (the rounds alternate them), and each
// round's processor time, the reference's over ours, with the medians figured from them.
void printRoundRatios(const std::string& label, const ClientSamples& ours, const ClientSamples& theirs,
                      std::map<std::string, double>& cpuFigures, const std::string& oursName,
                      const std::string& theirsName) {
    std::vector<double> speed, cpu;
    for (std::size_t i = 0; i < std::min(ours.seconds.size(), theirs.seconds.size()); ++i) {
        speed.push_back(theirs.seconds[i] / ours.seconds[i]);
        if (ours.cpuPerGiB[i] > 0) cpu.push_back(theirs.cpuPerGiB[i] / ours.cpuPerGiB[i]);
    }
    if (speed.empty()) return;
    std::cout << label << " per round: throughput ours/reference median " << median(speed) << " ["
              << *std::min_element(speed.begin(), speed.end()) << ", " << *std::max_element(speed.begin(), speed.end())
              << "]";
    if (!cpu.empty())
        std::cout << "; client CPU reference/ours median " << median(cpu) << " ["
                  << *std::min_element(cpu.begin(), cpu.end()) << ", " << *std::max_element(cpu.begin(), cpu.end()) << "]";
    std::cout << std::endl;
    cpuFigures[oursName] = median(ours.cpuPerGiB);
    cpuFigures[theirsName] = median(theirs.cpuPerGiB);
}

void printClientUse(const std::string& label, const ClientSamples& spent) {
    std::cout << label << " client (medians): CPU " << median(spent.cpuPerGiB) << " s/GiB (spread "
              << spread(spent.cpuPerGiB) << "), " << median(spent.switchesPerMiB) << " context switches/MiB"
              << std::endl;
}

struct ServerSamples {
    std::vector<double> cpuPerGiB, systemPerGiB, busy, waitedPerGiB, sleepsPerMiB, readsPerMiB, writesPerMiB;
};

// `sample` with what sshd spent on it added to `spent`.
std::function<double()> metered(pid_t sshd, ServerSamples& spent, std::function<double()> sample) {
    return [sshd, &spent, sample = std::move(sample)] {
        const ServerUse before = treeUse(sshd);
        const double seconds = sample();
        const ServerUse use = treeUse(sshd) - before;
        const double gib = static_cast<double>(totalBytes()) / static_cast<double>(std::size_t(1) << 30);
        spent.cpuPerGiB.push_back(use.cpu / gib);
        spent.systemPerGiB.push_back(use.system / gib);
        spent.busy.push_back(use.cpu / seconds);
        spent.waitedPerGiB.push_back(use.waited / gib);
        spent.sleepsPerMiB.push_back(use.sleeps / (gib * 1024));
        spent.readsPerMiB.push_back(use.reads / (gib * 1024));
        spent.writesPerMiB.push_back(use.writes / (gib * 1024));
        return seconds;
    };
}

void printServerUse(const std::string& label, const ServerSamples& spent) {
    std::cout << "sshd for " << label << " (medians): CPU " << median(spent.cpuPerGiB) << " s/GiB (" << median(spent.systemPerGiB)
              << " of it in the kernel), busy "
              << median(spent.busy) * 100 << "% of the sample, waited for a core " << median(spent.waitedPerGiB)
              << " s/GiB, slept " << median(spent.sleepsPerMiB) << " times/MiB, " << median(spent.readsPerMiB)
              << " reads/MiB, " << median(spent.writesPerMiB) << " writes/MiB" << std::endl;
}

// The sink's and the source's ports, from a child process that serves them until this one exits.
struct Peers {
    uint16_t sink = 0;
    uint16_t source = 0;
};

Peers forkPeers() {
    int ports[2], life[2];
    if (::pipe(ports) != 0 || ::pipe(life) != 0) throw std::runtime_error("peers: no pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("peers: cannot fork");
    if (pid == 0) {
        ::close(ports[0]);
        ::close(life[1]);
        DiscardingSink sink;
        LoopbackServer source = sendingSource();
        const uint16_t both[2] = {sink.port(), source.port()};
        if (::write(ports[1], both, sizeof both) != sizeof both) ::_exit(1);
        ::close(ports[1]);
        // Until the parent ends, whichever way it ends: its end of the pipe closes with it.
        char ignored;
        while (::read(life[0], &ignored, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ports[1]);
    ::close(life[0]);
    ::fcntl(life[1], F_SETFD, FD_CLOEXEC);  // sshd and the clients must not hold the child alive
    uint16_t both[2] = {0, 0};
    if (!readExactly(ports[0], reinterpret_cast<uint8_t*>(both), sizeof both))
        throw std::runtime_error("peers: the child did not start");
    ::close(ports[0]);
    return {both[0], both[1]};
}

} // namespace

int main() {
    const Peers peers = forkPeers();
    const std::size_t rounds = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_ROUNDS", 3));
    const std::size_t handshakes = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_HANDSHAKES", 10));
    const char* only = std::getenv("MUVELO_BENCH_DIRECTION");
    const std::string direction = only ? only : "";
    const fs::path folder = fs::temp_directory_path() / ("muvelo-bench-ssh-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::map<std::string, double> figures, clientFigures;
    bench::Ratios throughputRatios, handshakeRatios;
    try {
        const std::string sshd = executable("sshd"), ssh = executable("ssh"), keygen = executable("ssh-keygen");
        if (sshd.empty() || ssh.empty() || keygen.empty())
            throw std::runtime_error("sshd, ssh or ssh-keygen is not installed (scripts/setup installs openssh-server)");
        const Keys keys = makeKeys(folder, keygen);
        for (const std::string cipher : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com"}) {
            const std::string shortName = cipher.substr(0, cipher.find('@'));
            if (const char* only = std::getenv("MUVELO_BENCH_CIPHER"); only && *only && shortName != only) continue;
            const uint16_t port = freePort(), socksPort = freePort();
            const auto server = startServer(sshd, folder, keys, cipher, port);
            std::vector<std::string> client = sshClientArguments(ssh, keys, cipher, port);
            client.insert(client.begin() + 1, {"-N", "-D", "127.0.0.1:" + std::to_string(socksPort)});
            Program reference(client, (folder / "ssh-D.out").string(), socksPort);
            const ProxyProfileDTO profile = ourProfile(keys, port);
            const std::string ours = "ours/ssh-" + shortName, theirs = "ssh -D/" + shortName;
            const pid_t sshdPID = server->pid();
            const std::string referencePID = std::to_string(reference.pid());
            const auto oursUse = [] { return threadsUse("self", "muvelo-loop"); };
            const auto theirUse = [referencePID] { return threadsUse(referencePID, ""); };
            if (direction != "download") {
                ServerSamples oursCPU, theirCPU;
                ClientSamples oursClient, theirClient;
                run({ours, theirs,
                     clientMetered(oursUse, oursClient,
                                   metered(sshdPID, oursCPU, [&] { return intoOurs(profile, peers.sink); })),
                     clientMetered(theirUse, theirClient,
                                   metered(sshdPID, theirCPU, [&] { return throughSOCKS5(socksPort, peers.sink); }))},
                    rounds, figures);
                throughputRatios.push_back({ours, theirs});
                printServerUse(ours, oursCPU);
                printServerUse(theirs, theirCPU);
                printClientUse(ours, oursClient);
                printClientUse(theirs, theirClient);
                printRoundRatios(ours, oursClient, theirClient, clientFigures, ours, theirs);
            }
            const std::string oursDown = ours + " download", theirsDown = theirs + " download";
            if (direction != "upload") {
                ServerSamples oursCPU, theirCPU;
                ClientSamples oursClient, theirClient;
                run({oursDown, theirsDown,
                     clientMetered(oursUse, oursClient,
                                   metered(sshdPID, oursCPU, [&] { return fromOurs(profile, peers.source); })),
                     clientMetered(theirUse, theirClient,
                                   metered(sshdPID, theirCPU, [&] { return fromSOCKS5(socksPort, peers.source); }))},
                    rounds, figures);
                throughputRatios.push_back({oursDown, theirsDown});
                printServerUse(oursDown, oursCPU);
                printServerUse(theirsDown, theirCPU);
                printClientUse(oursDown, oursClient);
                printClientUse(theirsDown, theirClient);
                printRoundRatios(oursDown, oursClient, theirClient, clientFigures, oursDown, theirsDown);
            }

            std::vector<double> oursTimes, theirTimes;
            for (std::size_t i = 0; i < handshakes; ++i) {
                oursTimes.push_back(oursToAChannel(keys, port, peers.sink));
                theirTimes.push_back(sshToAChannel(sshClientArguments(ssh, keys, cipher, port), peers.sink, folder));
            }
            const std::string oursChannel = "ours/channel-" + shortName, theirsChannel = "ssh -W/channel-" + shortName;
            figures[oursChannel] = median(oursTimes) * 1e3;
            figures[theirsChannel] = median(theirTimes) * 1e3;
            std::cout << oursChannel << " median: " << figures[oursChannel] << " ms; " << theirsChannel
                      << " median: " << figures[theirsChannel] << " ms" << std::endl;
            handshakeRatios.push_back({oursChannel, theirsChannel});

            // A fresh proxy id: a pool slot of its own, no channel of the rounds above in it.
            ProxyProfileDTO idleProfile = ourProfile(keys, port);
            std::cout << "heap per idle channel (" << shortName << "): " << idleChannelHeap(idleProfile)
                      << " bytes" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << "\n";
    }
    std::cout << "Throughput ratios (goal >= 1.2 for both ciphers; the download is reported alongside):\n";
    bench::printRatios(figures, throughputRatios, " (throughput)");
    std::cout << "Client processor time per GiB, OpenSSH's over ours (goal >= 1: ours spends no more):\n";
    bench::Ratios inverse;
    for (const auto& [oursName, theirsName] : throughputRatios) inverse.push_back({theirsName, oursName});
    bench::printRatios(clientFigures, inverse, " (client time)");
    std::cout << "Time to a usable channel, ours / OpenSSH's (report):\n";
    bench::printRatios(figures, handshakeRatios, " (time)");
    platform::runtime::stopSharedExecutors();
    fs::remove_all(folder);
    return 0;
}
