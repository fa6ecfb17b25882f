// The control socket and the host under hostile local input: through the real socket, with the host
// in a child process wherever the fault would end it.
#include "tests/support/Calls.h"

#include "platform/host/ExtensionHost.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/ConfigurationJSON.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/provider/SystemProxySettings.h"
#include "platform/host/detail/ControlRequest.h"
#include "platform/provider/Frames.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Drives an extension host through its Unix control socket with malformed, oversized, stalled and
// crowded input, and checks both the answers and that the host still serves afterwards. Tests
// exchange length-prefixed JSON frames through connectTo, readReply and ask, against a forked
// ChildHost or an InProcessHost. ChildHost collects the child's standard error on a thread, so
// tests can wait for log lines, and its pid lets them read memory, threads and limits from /proc.
// InProcessHost lets a test choose the frame deadline, the client limit and the provider factory.
// A ChildHost has to be configured, then started, then awaited with waitUntilReady before a test
// connects to it.
extern char** environ;

namespace muvelo::platform::host {
namespace hostile_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous: the machine may be loaded; a healthy host answers in milliseconds.
constexpr int patienceSeconds = 60;

// The pid keeps test processes that run side by side apart. A second call with the same name in
// one process wipes the first directory, so names must differ while both are in use.
fs::path freshDirectory(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("muvelo-hostile-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The umask decides the mode the directory gets here, so the chmod after it sets owner-only
    // access explicitly; the host refuses a socket path through a directory that others may write.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

// A blocking client connection with a receive deadline; -1 when nothing accepts.
int connectTo(const std::string& path) {
    // A failed socket() needs no check of its own: connect on descriptor -1 fails too, and the
    // caller gets -1 either way.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // On Linux sun_path has 108 bytes. At most 107 are copied and the zeroed struct supplies the
    // terminator, so a socket path has to be that short to be reached.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The limit holds for each recv and not for the whole exchange. Without it a host that never
    // answers would block the test for good; with it recv fails with EAGAIN.
    timeval timeout{patienceSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// None means that no whole frame came. A frame that is not JSON still yields a value, a discarded
// one, because parse runs with exceptions off; calling value() on it throws, so check is_object()
// where the shape is in doubt.
std::optional<json> readReply(int fd) {
    std::string frame;
    if (provider::wire::readFrame(fd, frame) != provider::wire::FrameRead::frame) return std::nullopt;
    return json::parse(frame, nullptr, false);
}

// Sends one request on a connection of its own and returns the reply (none when none came).
std::optional<json> ask(const std::string& path, const std::string& body) {
    const int fd = connectTo(path);
    if (fd < 0) return std::nullopt;
    std::optional<json> reply;
    if (provider::wire::writeFrame(fd, body)) reply = readReply(fd);
    ::close(fd);
    return reply;
}

// Tests use this as the sign of life: it takes an accepted connection, a frame read and a reply
// written. The default given to value("ok", ...) is the outcome the test does not want, here
// false, so that a reply without "ok" fails the check.
bool helloAnswered(const std::string& path) {
    const auto reply = ask(path, R"({"id":1,"op":"hello"})");
    return reply && reply->value("ok", false);
}

// Reads until the host closes the connection; false when it is still open at the deadline.
bool closedByHost(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        // A Unix stream peer that closes with our bytes still unread gives ECONNRESET instead of
        // an end of stream, and that counts as closed too. The receive deadline shows up as EAGAIN
        // and so returns false.
        if (n < 0) return errno == ECONNRESET;
    }
}

// Gives a string in every case, so a comparison can print what came instead. "<no reply>" also
// stands for a frame that is not a JSON object, and an empty string for a reply without an error
// text.
std::string errorText(const std::optional<json>& reply) {
    if (!reply || !reply->is_object()) return "<no reply>";
    const auto error = reply->value("error", json::object());
    return error.is_object() ? error.value("text", "") : "";
}

// Reads a number from Linux's /proc; none when the process has gone or the field is absent.
std::optional<long> statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a field whose name merely begins the same does not
        // count. For "VmRSS:   1234 kB" stol skips the blanks and stops at the unit, giving 1234.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

// The test host (the real extension host with scripted providers) as a child process, its standard
// error collected.
class ChildHost {
public:
    // Descriptor limits for the child alone. soft may not exceed hard, or setrlimit fails and the
    // child exits with 126.
    struct Limits {
        rlim_t soft;
        rlim_t hard;
    };

    // Points the host's runtime, state and configuration directories into a tree of its own, so
    // that the user's files stay out of the test. Only "run" is created here; a test that needs
    // files under "state" or "config" creates those directories before start.
    explicit ChildHost(const std::string& name) : root_(freshDirectory(name)) {
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
        setEnvironment("XDG_RUNTIME_DIR", (root_ / "run").string());
        setEnvironment("XDG_STATE_HOME", (root_ / "state").string());
        setEnvironment("XDG_CONFIG_HOME", (root_ / "config").string());
    }
    ~ChildHost() {
        // The host has to be dead before its directory is removed, and the reader has to be
        // joined, since destroying a joinable std::thread terminates the process.
        stop();
        fs::remove_all(root_);
    }

    // Takes effect at the next start; the environment of a running child cannot be changed from
    // here.
    void setEnvironment(const std::string& name, const std::string& value) { overrides_[name] = value; }
    std::string socketPath() const { return (root_ / "run" / "muvelo" / "control").string(); }
    const fs::path& root() const { return root_; }
    pid_t pid() const { return pid_; }

    // Call it once per object: assigning over a running reader_ would terminate the process, and
    // output_ and ended_ are not reset. A failed ASSERT leaves only this function, with pid_ still
    // -1, and the test notices at waitUntilReady.
    void start(std::optional<Limits> limits = std::nullopt) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // An inherited entry whose name is overridden is dropped, not shadowed. With
            // XDG_STATE_HOME present twice, the value the host sees would depend on which copy its
            // lookup meets first.
            if (!overrides_.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [name, value] : overrides_) environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        // The pointers lead into the strings of `environment`, which must not change from here on.
        // All of it is built before fork because this process has several threads: a child that
        // allocated could wait for ever on a lock that some other thread held at the fork.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(MUVELO_TEST_HOST), nullptr};
        int pipeFDs[2];
        // Close-on-exec keeps the original pipe descriptors out of the host. The copy that dup2
        // places on descriptor 2 does not carry the flag, so standard error survives the exec.
        ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (limits) {
                const rlimit files{limits->soft, limits->hard};
                // _exit skips the exit handlers and buffered output copied from the parent. It
                // also closes the pipe, so a child that fails here or at execve ends waitForOutput
                // at once instead of after the full patience.
                if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
            }
            ::dup2(pipeFDs[1], 2);
            // Only the standard descriptors: the host's budget is its own whatever this process holds.
            ::close_range(3, ~0u, 0);
            ::execve(MUVELO_TEST_HOST, argv, envp.data());
            ::_exit(127);
        }
        ::close(pipeFDs[1]);
        // The read reaches end of file only when every write end is closed, which is why this
        // process closed its own copy just before.
        reader_ = std::thread([this, fd = pipeFDs[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                // Zero and real errors end the loop. An interrupted read passes this line and is
                // retried by the next one, so the -1 never reaches append as a length.
                if (n <= 0 && !(n < 0 && errno == EINTR)) break;
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            // Set only after the last bytes were appended, so whoever wakes because of ended_
            // searches the complete output.
            ended_ = true;
            changed_.notify_all();
        });
    }

    // Until its standard error holds `text`; false when it ended or the deadline passed first.
    bool waitForOutput(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The predicate also wakes for a child that ended, so the text is looked for once more to
        // tell the two apart. The search covers everything since the start: a line logged before
        // the call counts.
        return changed_.wait_for(lock, std::chrono::seconds(patienceSeconds),
                                 [&] { return output_.find(text) != std::string::npos || ended_; }) &&
               output_.find(text) != std::string::npos;
    }
    // The expected line contains this object's socket path, so it also shows that the host took
    // over the redirected runtime directory.
    bool waitUntilReady() { return waitForOutput("MuveloCore is ready; control socket: " + socketPath()); }
    // Returns a copy made under the lock, because the reader may be appending at the same moment.
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // waitpid returns 0 while the child runs. Once it has ended, this call reaps it and drops its
    // status, so the tests that check an exit status use wait or stopWithinPatience instead.
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The exit status (as waitpid gives it); -1 when it had to be killed.
    int stop() {
        const auto status = stopWithinPatience();
        // Needed for the early return of stopWithinPatience: after a failed fork there is no
        // child, yet the reader was started and has to be joined.
        if (reader_.joinable()) reader_.join();
        return status.value_or(-1);
    }
    // SIGTERM, then the exit status once it ended; none when it did not end within the patience (it is
    // killed then, so that a host that hangs fails the test instead of holding it).
    std::optional<int> stopWithinPatience() {
        // Also keeps the kill below from getting -1, which would signal every process this user
        // may signal. It makes stopping twice harmless, so the destructor can follow an explicit
        // stop.
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(patienceSeconds);
        int status = -1;
        std::optional<int> ended;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // waitpid has no timeout, so the end is polled every 20 ms against the deadline. The
            // blocking waitpid after SIGKILL needs none, as that signal cannot be caught or
            // ignored.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = status;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Once reaped, the number may be given to another process, so it is forgotten before
        // anything could signal it again.
        pid_ = -1;
        // The child's death closes the pipe and ends the reader; after this join output() holds
        // everything the host wrote.
        if (reader_.joinable()) reader_.join();
        return ended;
    }
    // For a host that ends by itself.
    int wait() {
        // Stays -1 when there is no child. The wait has no deadline, so a host that does not end
        // by itself would hold the test here.
        int status = -1;
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return status;
    }

private:
    fs::path root_;
    std::map<std::string, std::string> overrides_;
    // Above zero only while there is a child to signal and reap.
    pid_t pid_ = -1;
    std::thread reader_;
    // Guards output_ and ended_, the two members that the reader thread and the test share.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
};

// An extension host in this process, for faults that do not end it.
struct InProcessHost {
    // The host is started by the time the constructor returns, so tests connect without waiting.
    // The one-second deadline and the four-client limit that some tests need are set here, which a
    // ChildHost does not offer.
    explicit InProcessHost(const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                           std::size_t maximumClients = 32, ProviderFactory factory = {})
        : dir(freshDirectory(name)) {
        options = HostOptions::forMode(provider::HostMode::user);
        // Replaces the socket and configuration paths that the user mode would give, so the test
        // neither meets a running host nor reads real configurations.
        options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
        options.peers.ownerUID = ::getuid();
        options.frameDeadline = deadline;
        options.maximumClients = maximumClients;
        // The default factory is empty, so a host built without one has no tunnel provider to
        // start.
        host = std::make_unique<ExtensionHost>(options, std::move(factory));
        host->start();
    }
    ~InProcessHost() {
        // The host goes first, while its socket, its files and the options still exist; only then
        // is the directory removed.
        host.reset();
        fs::remove_all(dir);
    }
    const std::string& path() const { return options.paths.controlSocket; }

    fs::path dir;
    HostOptions options;
    std::unique_ptr<ExtensionHost> host;
};

// nested(3) is "[[[]]]": depth levels in twice as many bytes.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostilePeer, DeepNestingIsAnsweredWithAnErrorAndTheHostLives) {
    ChildHost host("deep");
    host.start();
    ASSERT_TRUE(host.waitUntilReady()) << host.output();
    // 90,000 levels make 180,000 bytes, far below the frame limit, so it is the nesting limit that
    // has to stop them. Reading them recursively could use up the stack and end the process, hence
    // the child.
    const std::string deep = nested(90'000);
    struct Case {
        std::string request;
        // Counts towards the nesting limit: with one object around it, the 128th bracket is the
        // one that opens level 129.
        std::size_t openBeforeDeep; // objects around the deep part
    };
    const Case cases[] = {
        {R"({"op":"hello","x":)" + deep + "}", 1},
        {R"({"op":"hello","id":)" + deep + "}", 1},
        {R"({"op":"tunnel.start","configuration":"00000000-0000-0000-0000-000000000000","options":{"a":)" + deep + "}}", 2},
    };
    for (const auto& c : cases) {
        const auto reply = ask(host.socketPath(), c.request);
        ASSERT_TRUE(reply) << c.request.substr(0, 40) << " got no reply";
        EXPECT_FALSE(reply->value("ok", true));
        // The byte after the bracket that opens level 129.
        const std::size_t byte = c.request.find('[') + 129 - c.openBeforeDeep;
        // In the first case the first '[' is at index 18, so the position is 18 + 129 - 1 = 146:
        // the 128th bracket sits at index 145 and one more byte gives 146.
        EXPECT_EQ(errorText(reply), "Malformed request: nested deeper than 128 levels (at byte " + std::to_string(byte) + ")");
        // The id is null in all three cases, also where the request began with a usable "op":
        // nothing is echoed from a request that could not be read.
        EXPECT_TRUE((*reply)["id"].is_null());
    }
    // At the limit a request is read as usual.
    const auto reply = ask(host.socketPath(), R"({"op":"hello","id":1,"x":)" + nested(127) + "}");
    // The object around it is one level and the arrays are 127, which makes exactly 128.
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
    EXPECT_TRUE(host.alive());
    EXPECT_TRUE(helloAnswered(host.socketPath()));
    // The host's log is written off the thread that answered: its line may follow the answer.
    EXPECT_TRUE(testsupport::eventually([&] {
        return host.output().find("Control socket: a malformed request (nested deeper than 128 levels") != std::string::npos;
    })) << host.output();
}

// "{}," is three bytes of text and a hundred of memory once decoded: the values a request may hold
// are bounded as well as its bytes.
TEST(HostilePeer, ARequestOfTooManyValuesIsRefusedAndTheHostLives) {
    ChildHost host("values");
    host.start();
    ASSERT_TRUE(host.waitUntilReady()) << host.output();
    // emptyObjects(3) is "[{},{},{}]": 3 * count + 1 bytes, and count + 1 values because the array
    // counts as well.
    auto emptyObjects = [](std::size_t count) {
        std::string text = "[";
        text.reserve(3 * count + 2);
        for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
        return text + "]";
    };
    const std::size_t bound = detail::maximumControlRequestValues;
    // The request object, "op" and "id" are values too.
    struct Case {
        std::string request;
        bool served;
    };
    // In the first case the request object, "op", "id" and the array "x" make four values, and
    // bound - 4 empty objects bring the sum to exactly bound. The second has one more and is
    // refused. The last has an array where an object belongs, yet the answer is about the number
    // of values, so that limit is met first.
    const Case cases[] = {
        {R"({"op":"hello","id":1,"x":)" + emptyObjects(bound - 4) + "}", true},
        {R"({"op":"hello","id":1,"x":)" + emptyObjects(bound - 3) + "}", false},
        // The most the frame takes.
        {R"({"op":"hello","id":1,"x":)" + emptyObjects((provider::wire::maximumFrame - 40) / 3) + "}", false},
        {emptyObjects(bound + 1), false},
    };
    for (const auto& c : cases) {
        // A request over the frame limit would be refused for its length and would say nothing
        // about the number of values.
        ASSERT_LE(c.request.size(), provider::wire::maximumFrame);
        const auto reply = ask(host.socketPath(), c.request);
        ASSERT_TRUE(reply) << c.request.size() << " bytes got no reply";
        EXPECT_EQ(reply->value("ok", false), c.served) << reply->dump();
        if (!c.served) {
            EXPECT_EQ(errorText(reply), "Malformed request: more than " + std::to_string(bound) + " values");
        }
    }
    EXPECT_TRUE(host.alive());
    EXPECT_TRUE(helloAnswered(host.socketPath()));
    EXPECT_NE(host.output().find("Control socket: a malformed request (more than " + std::to_string(bound) + " values)"),
              std::string::npos);
}

TEST(HostilePeer, FramesAreBoundedReadAsTheyComeAndHoldNoMemoryForAHeader) {
    ChildHost host("frames");
    host.start();
    ASSERT_TRUE(host.waitUntilReady()) << host.output();
    const auto before = statusField(host.pid(), "VmRSS");
    ASSERT_TRUE(before);
    // Sixteen headers announcing the largest frame allowed, and nothing after them.
    const char header[4] = {0, static_cast<char>(0x80), 0, 0};
    // The connections stay open until the memory has been measured; closing them earlier would let
    // the host drop whatever it holds for them.
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        const int fd = connectTo(host.socketPath());
        ASSERT_GE(fd, 0);
        // The length is big-endian: 00 80 00 00 is 0x800000, that is 8388608 bytes.
        ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 4);
        idle.push_back(fd);
    }
    // The host has read them all once it answers a later client.
    EXPECT_TRUE(helloAnswered(host.socketPath()));
    const auto after = statusField(host.pid(), "VmRSS");
    ASSERT_TRUE(after);
    // VmRSS is in kB, so the bound is 32 MiB. Sixteen buffers of the announced size would come to
    // 128 MiB if they were filled.
    EXPECT_LT(*after - *before, 32 * 1024) << "kB grown for 16 announced 8 MiB frames";
    for (int fd : idle) ::close(fd);

    // One byte over the limit: an error, then the end of the connection.
    const int fd = connectTo(host.socketPath());
    ASSERT_GE(fd, 0);
    // 0x00800001 is 8388609. The length is passed as a number because the literal begins with a
    // zero byte and strlen would give 0. No body follows, so the refusal has to come from the
    // header alone.
    ASSERT_EQ(::send(fd, "\x00\x80\x00\x01", 4, MSG_NOSIGNAL), 4);
    const auto refused = readReply(fd);
    EXPECT_EQ(errorText(refused), "The frame is larger than 8388608 bytes");
    EXPECT_TRUE(closedByHost(fd));
    ::close(fd);

    // A frame at the limit arrives in pieces and is read whole.
    std::string big = R"({"id":7,"op":"hello","pad":")";
    // The 2 leaves room for the closing quote and brace, so that the request is exactly as long as
    // the limit and not a byte over.
    big += std::string(provider::wire::maximumFrame - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), provider::wire::maximumFrame);
    const auto reply = ask(host.socketPath(), big);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->value("ok", false));
    EXPECT_EQ(reply->value("id", 0), 7);
    EXPECT_TRUE(host.alive());
}

// The deadline is long beside the moment between a client's connect and its first write, which load
// stretches; a stalled request meets it however loaded the machine is.
TEST(HostilePeer, AStalledRequestEndsItsConnectionAtTheDeadline) {
    InProcessHost host("deadline", std::chrono::seconds(1));
    struct Case {
        const char* name;
        std::string sent;
    };
    // The strings get explicit lengths because they contain zero bytes. In the last case the
    // header announces 0x40 = 64 bytes and 5 of them follow, which makes 9 bytes sent.
    const Case cases[] = {
        {"nothing at all", ""},
        {"half a header", std::string("\x00\x00", 2)},
        {"a header and part of the body", std::string("\x00\x00\x00\x40{\"op\"", 9)},
    };
    for (const auto& c : cases) {
        const int fd = connectTo(host.path());
        ASSERT_GE(fd, 0) << c.name;
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
        }
        // closedByHost waits up to the client's own receive limit, so this proves that the host
        // closes the connection, not how soon after its deadline.
        EXPECT_TRUE(closedByHost(fd)) << c.name;
        ::close(fd);
    }
    // A client that asked and then waits, as the app's own connection does, is left alone.
    const int waiting = connectTo(host.path());
    // The frame is complete, so the deadline no longer applies: it limits the arrival of a request
    // and not the pause after one.
    ASSERT_TRUE(provider::wire::writeFrame(waiting, R"({"id":1,"op":"status.subscribe"})"));
    ASSERT_TRUE(readReply(waiting));
    EXPECT_TRUE(helloAnswered(host.path()));
    // Three seconds are three of this host's deadlines. Running into this timeout is the outcome
    // wanted below: a closed connection would make recv return 0 instead of failing with EAGAIN.
    timeval severalDeadlines{3, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &severalDeadlines, sizeof severalDeadlines);
    char byte;
    EXPECT_LT(::recv(waiting, &byte, 1, 0), 0) << "still open after several deadlines";
    EXPECT_EQ(errno, EAGAIN);
    ::close(waiting);
}

TEST(HostilePeer, ClientsAreServedWithoutAThreadEachAndTheirNumberIsBounded) {
    ChildHost child("threads");
    child.start();
    ASSERT_TRUE(child.waitUntilReady()) << child.output();
    // One client is served before the first count, so that a thread started for the first exchange
    // would not be taken for growth.
    ASSERT_TRUE(helloAnswered(child.socketPath()));
    const auto threadsBefore = statusField(child.pid(), "Threads");
    std::vector<int> clients;
    for (int i = 0; i < 24; ++i) {
        const int fd = connectTo(child.socketPath());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(provider::wire::writeFrame(fd, R"({"id":1,"op":"status.subscribe"})"));
        // connect succeeds as soon as the connection is queued; only the reply shows that the host
        // has accepted this client and is serving it when the threads are counted.
        ASSERT_TRUE(readReply(fd));
        clients.push_back(fd);
    }
    const auto threadsAfter = statusField(child.pid(), "Threads");
    ASSERT_TRUE(threadsBefore && threadsAfter);
    // One thread per client would add 24. The margin leaves room for a few threads that do not
    // depend on the number of clients.
    EXPECT_LT(*threadsAfter - *threadsBefore, 4) << "24 clients connected";
    for (int fd : clients) ::close(fd);

    InProcessHost host("cap", std::chrono::seconds(10), 4);
    std::vector<int> served;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectTo(host.path());
        ASSERT_TRUE(provider::wire::writeFrame(fd, R"({"id":1,"op":"hello"})"));
        ASSERT_TRUE(readReply(fd));
        served.push_back(fd);
    }
    // The connection itself succeeds beyond the limit. The host then sends the error without
    // having been asked anything and closes, so the client learns the reason.
    const int extra = connectTo(host.path());
    ASSERT_GE(extra, 0);
    EXPECT_EQ(errorText(readReply(extra)), "Too many clients of MuveloCore (at most 4)");
    EXPECT_TRUE(closedByHost(extra));
    ::close(extra);
    // A freed place is taken again (the host notices the close on its own time).
    ::close(served.back());
    served.pop_back();
    EXPECT_TRUE(testsupport::eventually([&] { return helloAnswered(host.path()); }));
    for (int fd : served) ::close(fd);
}

TEST(HostilePeer, AHalfClosedClientGetsItsReply) {
    ChildHost host("halfclose");
    host.start();
    ASSERT_TRUE(host.waitUntilReady()) << host.output();
    int answered = 0;
    // Whether the host sees the request or the end of the stream first is a matter of timing, so
    // one round proves little; many make a lost reply likely to show.
    const int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        const int fd = connectTo(host.socketPath());
        ASSERT_GE(fd, 0);
        // As a one-shot socat does: the request, then the end of the sending side.
        ASSERT_TRUE(provider::wire::writeFrame(fd, R"({"id":5,"op":"tunnel.status"})"));
        ::shutdown(fd, SHUT_WR);
        const auto reply = readReply(fd);
        // Counted rather than asserted, so that a failure tells how many of the rounds lost their
        // reply.
        if (reply && reply->value("id", 0) == 5) ++answered;
        EXPECT_TRUE(closedByHost(fd));
        ::close(fd);
    }
    EXPECT_EQ(answered, rounds);
}

TEST(HostilePeer, RunningOutOfDescriptorsIsSurvivedAndTheLimitIsRaisedAtStart) {
    ChildHost raised("fdraise");
    raised.setEnvironment("MUVELO_LOG", "lifecycle=info");
    // The soft limit starts at 64 and the hard one at 4096; the host is expected to raise the
    // first to the second by itself.
    raised.start(ChildHost::Limits{64, 4096});
    ASSERT_TRUE(raised.waitUntilReady()) << raised.output();
    std::ifstream limits("/proc/" + std::to_string(raised.pid()) + "/limits");
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line)) {
        // "Max open files" has 14 characters. The soft and hard columns follow it, and the stream
        // skips the blanks between them.
        if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    }
    EXPECT_EQ(soft, "4096");
    EXPECT_EQ(hard, "4096");
    EXPECT_NE(raised.output().find("Descriptor limit: soft 64 \u2192 4096, hard 4096"), std::string::npos)
        << raised.output();

    // The hard limit keeps it low: a crowd of clients uses up the descriptors.
    ChildHost host("fdshort");
    // The sanitizer's type check opens a pipe to read the object it checks; without descriptors it
    // reports every object it cannot read, so that check is left out in this host alone.
    std::ofstream(host.root() / "ubsan.supp") << "vptr_check:*\n";
    // Options that are already set are kept and joined with a colon, so "a=1" becomes
    // "a=1:suppressions=...". Replacing them would change how the sanitizer behaves in this host.
    const char* inherited = std::getenv("UBSAN_OPTIONS");
    host.setEnvironment("UBSAN_OPTIONS", std::string(inherited ? inherited : "") + (inherited ? ":" : "") +
                                             "suppressions=" + (host.root() / "ubsan.supp").string());
    // With soft and hard both at 28 there is nothing to raise, and the 40 connections below need
    // more descriptors than that.
    host.start(ChildHost::Limits{28, 28});
    ASSERT_TRUE(host.waitUntilReady()) << host.output();
    std::vector<int> crowd;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectTo(host.socketPath());
        if (fd < 0) break;
        // The result is ignored and no reply is read: these clients only take up descriptors, and
        // some may wait unaccepted for as long as the host has none left.
        provider::wire::writeFrame(fd, R"({"id":1,"op":"hello"})");
        crowd.push_back(fd);
    }
    EXPECT_TRUE(host.waitForOutput("Control socket: cannot accept (Too many open files)")) << host.output();
    for (int fd : crowd) ::close(fd);
    // Once the crowd has gone the host answers again.
    EXPECT_TRUE(testsupport::eventually([&] { return helloAnswered(host.socketPath()); })) << host.output();
    EXPECT_TRUE(host.alive());
}

TEST(HostilePeer, EveryDirectoryOnTheSocketPathMustBeTheOwnersOrRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
    const fs::path dir = freshDirectory("dirs");
    struct Case {
        const char* name;
        // Runs on the outer directory before the host starts and makes the one change that the
        // case is about.
        std::function<void(const fs::path& outer)> prepare;
        const char* refusal; // empty: the host starts
    };
    // With the sticky bit, as on /tmp, users may create entries but cannot remove or rename those
    // of others. That is why mode 01777 is accepted where 0777 is refused.
    const Case cases[] = {
        {"an outer directory of another user", [](const fs::path& outer) { (void)!::chown(outer.c_str(), 65534, 65534); },
         "belongs to uid 65534"},
        {"an outer directory anyone may write", [](const fs::path& outer) { ::chmod(outer.c_str(), 0777); },
         "is writable by other users"},
        {"a root-owned sticky directory", [](const fs::path& outer) { ::chmod(outer.c_str(), 01777); }, ""},
        {"an inner directory of another user",
         [](const fs::path& outer) {
             // The inner directory has to exist beforehand to have a foreign owner; in the
             // accepted case above the host creates it itself.
             fs::create_directories(outer / "inner");
             (void)!::chown((outer / "inner").c_str(), 65534, 65534);
         },
         "belongs to uid 65534"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path outer = dir / ("case" + std::to_string(index++));
        // Every case starts from a directory that would be accepted, whatever the umask, so a
        // refusal can only come from what prepare changed.
        fs::create_directories(outer);
        ::chmod(outer.c_str(), 0755);
        c.prepare(outer);
        HostOptions options = HostOptions::forMode(provider::HostMode::user);
        options.paths = {(outer / "inner" / "control").string(), (dir / "state" / "configuration.json").string()};
        ExtensionHost host(options, {});
        if (std::string(c.refusal).empty()) {
            EXPECT_NO_THROW(host.start()) << c.name;
            EXPECT_TRUE(helloAnswered(options.paths.controlSocket)) << c.name;
            continue;
        }
        try {
            host.start();
            ADD_FAILURE() << c.name << ": the host started";
        } catch (const provider::ProviderError& e) {
            EXPECT_NE(e.description().find(c.refusal), std::string::npos) << c.name << ": " << e.description();
        }
        // The refusal has to come before the socket is created; a host that complained after
        // binding would leave it in that directory.
        EXPECT_FALSE(fs::exists(outer / "inner" / "control")) << c.name;
    }
    // A link in a safe directory leads to a directory that is checked the same way.
    fs::create_directories(dir / "real");
    // The socket path below goes through this link, and "muvelo" does not exist yet, so the host
    // creates it behind the link. The check afterwards looks under "real" to see where the socket
    // really went.
    fs::create_symlink(dir / "real", dir / "link");
    HostOptions options = HostOptions::forMode(provider::HostMode::user);
    options.paths = {(dir / "link" / "muvelo" / "control").string(), (dir / "state" / "configuration.json").string()};
    ExtensionHost linked(options, {});
    EXPECT_NO_THROW(linked.start());
    EXPECT_TRUE(fs::exists(dir / "real" / "muvelo" / "control"));
    linked.shutdown();
    fs::remove_all(dir);
}

TEST(HostilePeer, WithoutARuntimeDirectoryTheSocketStaysOutOfSharedDirectories) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a runtime directory";
    const fs::path home = freshDirectory("home");
    (void)!::chown(home.c_str(), 65534, 65534);
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    const std::string homeVariable = "HOME=" + home.string();
    // Giving up root cannot be undone, and the environment belongs to the whole process, so both
    // are changed in a child that sends the resulting path back through a pipe.
    const pid_t child = ::fork();
    if (child == 0) {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", home.c_str(), 1);
        // The group goes first: once the user is no longer root, the process may not change its
        // group any more.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string path = provider::HostPaths::forMode(provider::HostMode::user).controlSocket;
        (void)!::write(pipeFDs[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(pipeFDs[1]);
    char buffer[512];
    // One read is enough, since the path is written in a single short write. A child that failed
    // writes nothing; with the parent's write end closed the read then returns 0 instead of
    // blocking, and the exit status is checked before n.
    const ssize_t n = ::read(pipeFDs[0], buffer, sizeof buffer);
    ::close(pipeFDs[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    if (fs::exists("/run/user/65534")) GTEST_SKIP() << "this machine gives nobody a runtime directory";
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), (home / ".local/state/muvelo/control").string());
    fs::remove_all(home);
}

TEST(HostilePeer, TheClientSendsNothingToAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The mode is opened to 0777 after this because the impostor, running as another user, has to
    // create its socket in the directory.
    const fs::path dir = freshDirectory("impostor");
    ::chmod(dir.c_str(), 0777);
    const std::string path = (dir / "control").string();
    int ready[2];
    int heard[2];
    // "ready" tells that the impostor is listening and "heard" carries the number of bytes it
    // received from each client.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t impostor = ::fork();
    if (impostor == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
            ::_exit(4);
        }
        ::chmod(path.c_str(), 0666);
        (void)!::write(ready[1], "r", 1);
        // Reports how many bytes each client sent before it went away.
        for (;;) {
            // A total is written only after the client has gone, so "0" means that the whole
            // connection passed without a byte.
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) ::_exit(5);
            long total = 0;
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) total += n;
            ::close(client);
            char line[32];
            const int length = std::snprintf(line, sizeof line, "%ld\n", total);
            (void)!::write(heard[1], line, static_cast<std::size_t>(length));
        }
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char byte;
    // Without this wait the client could connect before the socket exists and fail for the wrong
    // reason. If the impostor exits early, its write end closes and the read returns 0, which
    // fails the test instead of blocking it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // The path is shared by the whole process, as is the client, so it is set back afterwards for
    // tests that run later in the same process.
    provider::detail::HostClient::setSocketPath(path);
    // The request carries a password, so a client that sent first and looked at the server's owner
    // later would hand it over.
    json request = {{"op", "tunnel.start"}, {"options", {{"password", {{"string", "S3cret"}}}}}};
    EXPECT_THROW(provider::detail::HostClient::shared().requestSync(request, std::chrono::seconds(patienceSeconds)), provider::ProviderError);
    provider::detail::HostClient::setSocketPath(provider::HostPaths::forMode(provider::HostMode::user).controlSocket);

    // The client connected and left at once, without a byte.
    pollfd wait{heard[0], POLLIN, 0};
    // A plain read would block for ever if the client never connected; poll limits that to 60 *
    // 1000 ms.
    ASSERT_EQ(::poll(&wait, 1, patienceSeconds * 1000), 1);
    // Zero-filled and read with one byte to spare, so the text is terminated for the comparison.
    char report[64] = {};
    ASSERT_GT(::read(heard[0], report, sizeof report - 1), 0);
    EXPECT_STREQ(report, "0\n");
    ::kill(impostor, SIGKILL);
    ::waitpid(impostor, nullptr, 0);
    ::close(ready[0]);
    ::close(heard[0]);
    fs::remove_all(dir);
}

TEST(HostilePeer, FailuresAreReportedAsFailuresNamingWhatIsWrong) {
    // A start without a transparent-proxy provider.
    InProcessHost host("honest");
    const std::string tunnel = "6F1D0A7E-2B8C-4C39-9E0B-5B1B5D7C2A10";
    // The tunnel is saved and enabled first, so that the start names a known configuration and
    // fails for want of a provider.
    const auto saved = ask(host.path(), R"({"id":1,"op":"config.save","tunnel":{"identifier":")" + tunnel +
                                            R"(","isEnabled":true}})");
    ASSERT_TRUE(saved && saved->value("ok", false)) << (saved ? saved->dump() : "<none>");
    const auto started = ask(host.path(), R"({"id":2,"op":"tunnel.start","configuration":")" + tunnel + "\"}");
    EXPECT_FALSE(started && started->value("ok", true));
    EXPECT_EQ(errorText(started), "This MuveloCore has no transparent-proxy provider");
    EXPECT_EQ(host.host->status(), provider::VPNStatus::disconnected);

    // The system's proxy settings, pushed by the app.
    auto notified = std::make_shared<std::atomic<int>>(0);
    // The observer runs on the executor, possibly after the reply was read. It holds the counter
    // through a shared_ptr, so a late call still finds it alive.
    auto observation = runtime::NotificationCenter::defaultCenter().addObserver(
        provider::systemProxySettingsDidChangeNotification, runtime::Executor::shared().executor(),
        [notified](const runtime::Notification&) { ++*notified; });
    const auto pushed = ask(host.path(), R"({"id":3,"op":"system.proxySnapshot","dictionary":{"HTTPEnable":{"int":1},"HTTPProxy":{"string":"10.0.0.1"},"HTTPPort":{"int":3128}}})");
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->value("ok", false)) << pushed->dump();
    // Each value arrives wrapped in its type, such as {"int":3128}, and is unwrapped before it is
    // stored; comparing the whole dictionary also catches extra entries.
    const provider::PlistDictionary expected{{"HTTPEnable", 1}, {"HTTPProxy", std::string("10.0.0.1")}, {"HTTPPort", 3128}};
    EXPECT_EQ(provider::copySystemProxySettings(), expected);
    // Waits for the first notification and then requires that exactly one had come, so a push
    // announced twice by then fails.
    EXPECT_TRUE(testsupport::eventually([&] { return *notified != 0; }));
    EXPECT_EQ(*notified, 1);
    const auto missing = ask(host.path(), R"({"id":4,"op":"system.proxySnapshot"})");
    EXPECT_EQ(errorText(missing), "system.proxySnapshot needs a \"dictionary\" object");

    // A damaged configuration file is named, with what is wrong with it.
    const fs::path dir = freshDirectory("damaged");
    struct Case {
        std::string text;
        std::string why;
    };
    // In "{ not json" the 'n' could begin null, so the error is at the 'o', byte 4. In the second
    // case "{\"tunnels\":" takes 11 bytes, which gives 11 + 129 - 1 = 139 for the bracket that
    // goes too deep.
    const Case cases[] = {
        {"{ not json", "not valid JSON (syntax error at byte 4)"},
        {R"({"tunnels":)" + nested(5000) + "}", "nested deeper than 128 levels (at byte 139)"},
        {"[]", "not a JSON object"},
    };
    const fs::path file = dir / "configuration.json";
    for (const auto& c : cases) {
        // The stream is a temporary: it truncates the file of the previous case and is closed at
        // the end of the statement, so load finds the complete text.
        std::ofstream(file) << c.text;
        try {
            provider::ConfigurationFile(file.string()).load();
            ADD_FAILURE() << c.why;
        } catch (const provider::ProviderError& e) {
            EXPECT_EQ(e.description(), "The saved configurations in " + file.string() + " are damaged: " + c.why +
                                           "; move the file away to start without them");
        }
    }
    fs::remove_all(dir);
}

TEST(HostilePeer, TheHostSaysWhereItListensAndWhatLogSettingItIgnored) {
    ChildHost host("newcomer");
    host.setEnvironment("MUVELO_LOG", "verbose");
    const fs::path settings = host.root() / "config" / "muvelo" / "core.conf";
    fs::create_directories(settings.parent_path());
    // The misspelled key is on the second line, the number the message has to give. The file must
    // exist before start, since the expected line is looked for as soon as the host is ready.
    std::ofstream(settings) << "local_port = 0\nlocal_adresses = ::1\n";
    host.start();
    ASSERT_TRUE(host.waitUntilReady()) << host.output();
    EXPECT_NE(host.output().find("Log levels: MUVELO_LOG: \"verbose\": the level must be debug, info or default (ignored)"),
              std::string::npos)
        << host.output();
    EXPECT_NE(host.output().find("Settings: " + settings.string() + " line 2: unknown key \"local_adresses\"; ignored"),
              std::string::npos)
        << host.output();

    // A damaged configuration stops the start with a line naming the file.
    ChildHost damaged("damagedstart");
    fs::create_directories(damaged.root() / "state" / "muvelo");
    std::ofstream(damaged.root() / "state" / "muvelo" / "configuration.json") << "{ not json";
    damaged.start();
    // wait also joins the reader, so the output checked below is complete and needs no further
    // waiting.
    const int status = damaged.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(damaged.output().find("MuveloCore cannot start: The saved configurations in " +
                                    (damaged.root() / "state" / "muvelo" / "configuration.json").string() +
                                    " are damaged"),
              std::string::npos)
        << damaged.output();
}

// A tunnel whose startup configuration holds `size` bytes, as config.save takes it.
json hostileLargeTunnel(const std::string& identifier, std::size_t size) {
    // Base64 turns 3 bytes into 4. largeStartupBytes comes to 3158016, which gives 4210688
    // characters; two of those are 8421376, already more than the 8388608 a frame may hold.
    const Bytes data(size, std::uint8_t{'x'});
    return {{"identifier", identifier},
            {"isEnabled", false},
            {"protocolConfiguration", {{"providerBundleIdentifier", "com.ravik.Muvelo.MuveloCore"},
                                       {"providerConfiguration", {{"startupConfig", {{"data", base64Encoded(data)}}}}}}}};
}

// Each saved tunnel's data is just over half a frame once in base64: one tunnel's request fits in a
// frame, a reply that carries two does not.
const std::size_t largeStartupBytes = (provider::wire::maximumFrame / 2 + 16 * 1024) / 4 * 3;
// Both size tests use this pair of identifiers, so the order of saving or listing is the only
// thing that tells the two tunnels apart.
const std::string largeFirstTunnel = "0C6B51D4-9E2A-4F1B-8D3C-1A2B3C4D5E6F";
const std::string largeSecondTunnel = "7E8F9A0B-1C2D-4E3F-8A4B-5C6D7E8F9A0B";

// The saved configurations are one reply of config.load: a set larger than a frame is never sent.
// Saved through the socket, the save that would make it so is refused; found in the file at the
// start, config.load answers with an error; either way the host serves on and stops at SIGTERM.
// The two ways are two tests, which run side by side.
TEST(HostilePeer, ASaveThatWouldMakeTheSavedConfigurationsLargerThanAFrameIsRefused) {
    const std::string& first = largeFirstTunnel;
    const std::string& second = largeSecondTunnel;
    {
        SCOPED_TRACE("saved through the socket");
        ChildHost host("largeload");
        host.start();
        ASSERT_TRUE(host.waitUntilReady()) << host.output();
        const int fd = connectTo(host.socketPath());
        ASSERT_GE(fd, 0);
        std::optional<json> replies[3];
        const std::string saves[2] = {first, second};
        for (int i = 0; i < 2; ++i) {
            const std::string request =
                json({{"id", i + 1}, {"op", "config.save"}, {"tunnel", hostileLargeTunnel(saves[i], largeStartupBytes)}}).dump();
            // Each request fits into a frame, so the second refusal can only be about what the
            // saved tunnels come to together.
            ASSERT_LT(request.size(), provider::wire::maximumFrame);
            ASSERT_TRUE(provider::wire::writeFrame(fd, request));
            replies[i] = readReply(fd);
            ASSERT_TRUE(replies[i]) << "save " << i + 1 << " got no reply";
        }
        EXPECT_TRUE(replies[0]->value("ok", false)) << replies[0]->dump();
        EXPECT_FALSE(replies[1]->value("ok", true));
        EXPECT_NE(errorText(replies[1]).find("larger than " + std::to_string(provider::wire::maximumFrame) + " bytes"),
                  std::string::npos)
            << errorText(replies[1]);
        ASSERT_TRUE(provider::wire::writeFrame(fd, R"({"id":3,"op":"config.load"})"));
        replies[2] = readReply(fd);
        ::close(fd);
        ASSERT_TRUE(replies[2]) << "config.load got no reply";
        ASSERT_TRUE(replies[2]->value("ok", false)) << errorText(replies[2]);
        const auto& tunnels = (*replies[2])["configurations"]["tunnels"];
        // The refused save left nothing behind: the reply holds the first tunnel alone and
        // therefore still fits.
        ASSERT_EQ(tunnels.size(), 1u);
        EXPECT_EQ(tunnels[0].value("identifier", ""), first);
        EXPECT_TRUE(helloAnswered(host.socketPath()));
        const auto status = host.stopWithinPatience();
        ASSERT_TRUE(status) << "the host did not end at SIGTERM";
        // WIFEXITED is false for a process that a signal killed, so this asks for a host that
        // handled SIGTERM and ended with 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

TEST(HostilePeer, SavedConfigurationsLargerThanAFrameInTheFileAreAnsweredWithAnError) {
    const std::string& first = largeFirstTunnel;
    const std::string& second = largeSecondTunnel;
    {
        SCOPED_TRACE("found in the file at the start");
        ChildHost host("largefile");
        const fs::path file = host.root() / "state" / "muvelo" / "configuration.json";
        fs::create_directories(file.parent_path());
        ::chmod(file.parent_path().c_str(), 0700);
        provider::SavedConfigurations saved;
        for (const auto& id : {first, second}) {
            // Built from the same JSON that config.save takes, so both tests store the same
            // content.
            saved.tunnels.push_back(*provider::wire::tunnelFromJSON(hostileLargeTunnel(id, largeStartupBytes)));
        }
        // Writing through the class puts both tunnels into the file without the size check of the
        // socket's save, which would have refused the second.
        provider::ConfigurationFile(file.string()).save(saved);
        host.start();
        ASSERT_TRUE(host.waitUntilReady()) << host.output();
        const auto loaded = ask(host.socketPath(), R"({"id":1,"op":"config.load"})");
        ASSERT_TRUE(loaded) << "config.load got no reply";
        EXPECT_FALSE(loaded->value("ok", true));
        // The error answers the request by its id, so a client that waits for id 1 is not left
        // waiting.
        EXPECT_EQ((*loaded)["id"], 1);
        EXPECT_NE(errorText(loaded).find("larger than " + std::to_string(provider::wire::maximumFrame) + " bytes"),
                  std::string::npos)
            << errorText(loaded);
        // What the file holds can still be removed, and the rest loads again.
        const auto removed = ask(host.socketPath(), R"({"id":2,"op":"config.remove","tunnel":")" + second + "\"}");
        // With one tunnel removed the rest comes to about half a frame, which is why the next load
        // succeeds.
        ASSERT_TRUE(removed && removed->value("ok", false)) << errorText(removed);
        const auto again = ask(host.socketPath(), R"({"id":3,"op":"config.load"})");
        ASSERT_TRUE(again && again->value("ok", false)) << errorText(again);
        EXPECT_TRUE(helloAnswered(host.socketPath()));
        const auto status = host.stopWithinPatience();
        ASSERT_TRUE(status) << "the host did not end at SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

// config.save stores only what the providers' check lets through, and a save that fails is said in the
// reply and in the log; either way the saved configurations are as they were.
TEST(HostilePeer, ASaveIsCheckedBeforeItReplacesTheSavedOneAndAFailedSaveIsLogged) {
    const std::string kept = "1B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9";
    const std::string refusedID = "2C3D4E5F-6071-4829-93A4-B5C6D7E8F9A0";
    // The name decides whether the check below accepts the tunnel, so the same identifier can be
    // saved once and refused later.
    const auto tunnel = [](const std::string& id, const std::string& name) {
        return R"({"identifier":")" + id + R"(","localizedDescription":")" + name + R"(","isEnabled":true})";
    };
    {
        SCOPED_TRACE("the check refuses");
        ProviderFactory factory;
        factory.checkTunnelConfiguration = [](const provider::SavedTunnelConfiguration& configuration)
            -> std::optional<provider::ProviderError> {
            if (configuration.localizedDescription != "refused") return std::nullopt;
            return provider::ProviderError(provider::errorDomain::vpn, 1, "the tunnel could not take it");
        };
        InProcessHost host("checked", std::chrono::seconds(10), 32, factory);
        const auto saved = ask(host.path(), R"({"id":1,"op":"config.save","tunnel":)" + tunnel(kept, "kept") + "}");
        ASSERT_TRUE(saved && saved->value("ok", false)) << errorText(saved);
        // The first identifier tries to replace the saved tunnel and the second to add a new one;
        // neither may change what is stored.
        for (const auto& id : {kept, refusedID}) {
            const auto refused = ask(host.path(), R"({"id":2,"op":"config.save","tunnel":)" + tunnel(id, "refused") + "}");
            EXPECT_FALSE(refused && refused->value("ok", true));
            EXPECT_EQ(errorText(refused), "the tunnel could not take it");
        }
        const auto loaded = ask(host.path(), R"({"id":3,"op":"config.load"})");
        ASSERT_TRUE(loaded && loaded->value("ok", false)) << errorText(loaded);
        const auto& tunnels = (*loaded)["configurations"]["tunnels"];
        ASSERT_EQ(tunnels.size(), 1u);
        EXPECT_EQ(tunnels[0].value("localizedDescription", ""), "kept");
        // Read from the file by an object of its own, so a refused tunnel that was written but
        // hidden by config.load would be noticed.
        EXPECT_EQ(provider::ConfigurationFile(host.options.paths.configurationFile).load().tunnels.size(), 1u);
    }
    {
        SCOPED_TRACE("the file cannot be written");
        ChildHost host("unwritable");
        host.start();
        ASSERT_TRUE(host.waitUntilReady()) << host.output();
        // Not even root writes below a file.
        const fs::path directory = host.root() / "state" / "muvelo";
        // Done only once the host is ready, so that it starts normally and meets the obstacle at
        // the save.
        fs::remove_all(directory);
        fs::create_directories(directory.parent_path());
        std::ofstream(directory) << "in the way";
        const auto failed = ask(host.socketPath(), R"({"id":1,"op":"config.save","tunnel":)" + tunnel(kept, "kept") + "}");
        EXPECT_FALSE(failed && failed->value("ok", true));
        EXPECT_NE(errorText(failed).find("The saved configurations cannot be written"), std::string::npos)
            << errorText(failed);
        // Waits for the line because the log may be written after the reply has been sent.
        EXPECT_TRUE(host.waitForOutput("The configuration was not saved: The saved configurations cannot be written"))
            << host.output();
        const auto loaded = ask(host.socketPath(), R"({"id":2,"op":"config.load"})");
        ASSERT_TRUE(loaded && loaded->value("ok", false)) << errorText(loaded);
        // The host must not keep in memory what it could not write, or it would list a tunnel that
        // is lost at the next start.
        EXPECT_TRUE((*loaded)["configurations"]["tunnels"].empty());
    }
}

TEST(HostEvents, SubscribersHearTheExtensionBecomeInactiveBeforeTheHostGoes) {
    InProcessHost host("inactive");
    const int subscribed = connectTo(host.path());
    // A second client that asked only for hello shows that the event goes to subscribers and not
    // to every connection.
    const int other = connectTo(host.path());
    ASSERT_GE(subscribed, 0);
    ASSERT_TRUE(provider::wire::writeFrame(subscribed, R"({"id":1,"op":"status.subscribe"})"));
    ASSERT_TRUE(readReply(subscribed));
    ASSERT_TRUE(provider::wire::writeFrame(other, R"({"id":1,"op":"hello"})"));
    const std::optional<json> hello = readReply(other);
    ASSERT_TRUE(hello && hello->is_object());
    const std::string version = hello->value("version", "");
    // Shutdown gets a thread of its own so that the event can be read while it is under way.
    std::thread stopping([&host] { host.host->shutdown(); });
    const std::optional<json> event = readReply(subscribed);
    // Joined before the next assertion: a failing ASSERT returns from the test, and destroying a
    // joinable thread would terminate the process. The checks after it may also rely on the
    // shutdown being complete.
    stopping.join();
    ASSERT_TRUE(event && event->is_object());
    EXPECT_EQ(event->value("event", ""), "records.changed");
    EXPECT_EQ(event->value("change", ""), "inactive");
    EXPECT_EQ(event->value("identifier", ""), "com.ravik.Muvelo.MuveloCore");
    EXPECT_EQ(event->value("bundleVersion", ""), version) << "the version its hello says";
    EXPECT_EQ(event->value("bundleShortVersion", ""), version);
    EXPECT_LT(connectTo(host.path()), 0) << "by then no new connection is accepted";
    EXPECT_FALSE(readReply(subscribed)) << "then the connection ends";
    EXPECT_FALSE(readReply(other)) << "a connection that did not subscribe hears no event";
    ::close(subscribed);
    ::close(other);
}

} // namespace hostile_test
} // namespace muvelo::platform::host
