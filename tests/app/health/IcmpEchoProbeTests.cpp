// The ICMP echo probe: its byte forms against fixed vectors, the ping's every branch over a scripted
// socket on a manual clock, the burst's order, and real pings to 127.0.0.1 in a network namespace of
// the test's own (where this machine lets a test make one), with ping sockets refused and allowed.
#include "app/health/IcmpEchoProbe.h"

#include "platform/runtime/Task.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/IcmpDatagramSocket.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <thread>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
namespace ps = platform::system;
using namespace ICMPEchoProbe;
using Bytes8 = std::vector<std::uint8_t>;
using IPv4 = ps::IcmpDatagramSocket::IPv4;

const IPv4 target{192, 0, 2, 7};
const IPv4 other{192, 0, 2, 8};
const IPv4 local{10, 0, 0, 2};

// An echo reply from `from` with the identifier and sequence given, as the socket delivers it.
Bytes8 replyFrom(IPv4 from, std::uint16_t identifier, std::uint16_t sequence = 1, std::uint8_t type = 0) {
    // Starts from a request and overwrites its type byte. The checksum written for type 8 is not
    // recomputed here, so the rows that expect a reply do not depend on a matching one.
    Bytes8 icmp = echoRequest(identifier, sequence);
    icmp[0] = type;
    return ps::withIPv4Header(from, local, icmp);
}
// A destination-unreachable message quoting a request to `to`.
Bytes8 unreachableFor(IPv4 to, std::uint16_t identifier, std::uint8_t code) {
    return ps::errorDatagram(IPv4{10, 0, 0, 1}, local, to, 3, code, echoRequest(identifier, 1));
}

// One step of the scripted socket: what its wait answers, after how much time, and what the next
// receive hands over.
struct Step {
    ps::IcmpDatagramSocket::Wait wait = ps::IcmpDatagramSocket::Wait::readable;
    double after = 0; // seconds the wait takes
    Bytes8 datagram;
    // A readable step with an error also sets it in the wait, but it takes effect in the receive,
    // which then returns -1.
    int error = 0; // of the wait when failed, of the receive when nonzero
};

// The first fields steer the socket and the last two are its record. The socket writes into the
// script it is given, so one script serves one ping.
struct Script {
    int openError = 0;
    int sendError = 0;
    // The kernel's identifier when it is not the one asked for.
    std::optional<std::uint16_t> kernelIdentifier;
    // A readable step covers a wait and the receive after it; any other step covers a wait alone.
    // Once the steps run out, each further wait times out.
    std::deque<Step> steps;
    // What happened.
    std::vector<std::string> calls;
    Bytes8 sent;
};

// Plays a Script in order and logs each call except identifier(), so a row can compare the exact
// sequence. Time moves only inside wait(), which keeps the expected milliseconds exact.
class ScriptedSocket final : public ps::IcmpDatagramSocket {
public:
    ScriptedSocket(Script& script, rt::testing::ManualClock& clock) : script_(script), clock_(clock) {}
    int open() override { return note("open", script_.openError); }
    int suppressBrokenPipe() override { return note("nosigpipe", 0); }
    int sendTo(std::span<const std::uint8_t> datagram, IPv4 destination, std::uint16_t identifier) override {
        EXPECT_EQ(destination, target);
        script_.sent.assign(datagram.begin(), datagram.end());
        // Stands for a kernel that puts its own identifier on the socket. With kernelIdentifier
        // 777, a send asked for with 0x1234 leaves identifier() at 777, and replies have to be
        // matched against that.
        identifier_ = script_.kernelIdentifier.value_or(identifier);
        return note("send", script_.sendError);
    }
    std::uint16_t identifier() const override { return identifier_; }
    Wait wait(int milliseconds, int& error) override {
        script_.calls.push_back("wait " + std::to_string(milliseconds));
        if (script_.steps.empty()) {
            // Nothing is left to arrive, so the whole wait passes: a ping with a timeout of 0.25
            // logs "wait 250" and ends at 250 ms.
            clock_.advance(rt::Seconds(milliseconds / 1000.0));
            return Wait::timedOut;
        }
        const Step& step = script_.steps.front();
        // Capped at what the caller asked for, so a step slower than the remaining time cannot
        // carry the clock past the end of the wait.
        clock_.advance(rt::Seconds(std::min(step.after, milliseconds / 1000.0)));
        error = step.error;
        // Copied before the pop, because `step` refers to the front element and dangles once that
        // is gone.
        const Wait answer = step.wait;
        // A readable step stays at the front, since receive() still needs its datagram or error
        // and pops it there.
        if (answer != Wait::readable) script_.steps.pop_front();
        return answer;
    }
    long receive(std::span<std::uint8_t> buffer, int& error) override {
        script_.calls.push_back("recv");
        // Needs a step at the front, which a readable wait leaves there. A receive without such a
        // wait would take a step meant for a later wait, or read an empty deque.
        Step step = std::move(script_.steps.front());
        script_.steps.pop_front();
        if (step.error != 0) {
            error = step.error;
            return -1;
        }
        // The buffer has to hold the whole datagram. The largest one scripted here is the
        // unreachable message, 112 bytes.
        std::copy(step.datagram.begin(), step.datagram.end(), buffer.begin());
        return long(step.datagram.size());
    }
    void close() override { script_.calls.push_back("close"); }

private:
    // Logs the call before handing back the scripted error, so a failed open or send still shows
    // in the record.
    int note(const char* call, int error) {
        script_.calls.push_back(call);
        return error;
    }
    Script& script_;
    rt::testing::ManualClock& clock_;
    std::uint16_t identifier_ = 0;
};

// Owns the clock its sockets advance, so it has to outlive them. A new system for each row gives
// each ping a clock no earlier row has moved.
class ScriptedSystem final : public PingSystem {
public:
    explicit ScriptedSystem(Script& script) : script_(script) {}
    std::unique_ptr<ps::IcmpDatagramSocket> makeSocket() override {
        ++made;
        return std::make_unique<ScriptedSocket>(script_, clock_);
    }
    // Fixed, so that the rows can build matching replies before the ping runs.
    std::uint16_t drawIdentifier() override { return 0x1234; }
    rt::Clock& clock() override { return clock_; }
    int made = 0;

private:
    Script& script_;
    rt::testing::ManualClock clock_;
};

TEST(ICMPEchoProbe, TheChecksumAndTheRequestMatchFixedBytes) {
    EXPECT_EQ(checksum({}), 0xFFFF);
    const Bytes8 rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add up to 0x2ddf0. Folding the carry gives
    // 0xddf0 + 2 = 0xddf2, whose complement is 0x220d.
    EXPECT_EQ(checksum(rfc), 0x220D) << "the RFC 1071 example sums to 0xddf2";
    EXPECT_EQ(checksum(Bytes8{0x01}), 0xFEFF) << "an odd last byte is the high byte of its word";
    // 0xFFFF + 0x0001 is 0x10000, which folds to 0x0001; the complement is 0xFFFE. Dropping the
    // carry instead would give 0xFFFF.
    EXPECT_EQ(checksum(Bytes8{0xFF, 0xFF, 0x00, 0x01}), 0xFFFE) << "the carry folds back";
    Bytes8 expected(64, 0);
    // Type 8, code 0, checksum, identifier 0x1234, sequence 1. The checksum follows from 0x0800 +
    // 0x1234 + 0x0001 = 0x1A35, complement 0xE5CA; the 56 zero bytes of data add nothing.
    const Bytes8 head{0x08, 0x00, 0xE5, 0xCA, 0x12, 0x34, 0x00, 0x01};
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(echoRequest(0x1234, 1), expected);
    EXPECT_EQ(checksum(echoRequest(0xBEEF, 1)), 0) << "a message with its checksum sums to zero";
}

TEST(ICMPEchoProbe, ReadsOnlyWholeIPv4Headers) {
    const Bytes8 datagram = ps::withIPv4Header(IPv4{1, 2, 3, 4}, IPv4{5, 6, 7, 8}, echoRequest(7, 1));
    ASSERT_EQ(datagram.size(), 84u);
    const auto header = ipv4Header(datagram, 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->length, 20u);
    EXPECT_EQ(header->source, (IPv4{1, 2, 3, 4}));
    EXPECT_EQ(header->destination, (IPv4{5, 6, 7, 8}));
    // The offset is where the ICMP message begins, here just after the 20-byte IPv4 header.
    EXPECT_EQ(echoIdentity(datagram, 20), (std::pair<std::uint16_t, std::uint16_t>{7, 1}));
    Bytes8 withOptions = datagram;
    // The low four bits count 32-bit words, so 6 means 24 bytes. The datagram has 84, so the
    // longer header still fits.
    withOptions[0] = 0x46;
    EXPECT_EQ(ipv4Header(withOptions, 0)->length, 24u);
    struct Bad {
        const char* why;
        Bytes8 bytes;
        std::size_t offset;
    };
    Bytes8 version6 = datagram;
    // Version 6 with the length still at 5 words, so the version alone is what makes this header
    // unacceptable.
    version6[0] = 0x65;
    Bytes8 shortLength = datagram;
    // 4 words are 16 bytes, less than the fixed part of an IPv4 header.
    shortLength[0] = 0x44;
    Bytes8 longLength(datagram.begin(), datagram.begin() + 20);
    // Claims 24 bytes where 20 are present: enough for the fixed part, but not for the options it
    // announces.
    longLength[0] = 0x46;
    // The offsets count against 84 bytes: 65 leaves 19, one too few, and 90 lies past the end,
    // where an unsigned size minus offset would wrap to a huge number.
    const std::vector<Bad> bad = {{"fewer than 20 bytes", Bytes8(datagram.begin(), datagram.begin() + 19), 0},
                                  {"another version", version6, 0},
                                  {"a header length under 20", shortLength, 0},
                                  {"a header longer than the bytes", longLength, 0},
                                  {"an offset past the end", datagram, 90},
                                  {"an offset with 19 bytes left", datagram, 65}};
    for (const Bad& b : bad) EXPECT_FALSE(ipv4Header(b.bytes, b.offset)) << b.why;
}

TEST(ICMPEchoProbe, AnErrorOnTheQueueBecomesTheUnreachableMessageThatQuotesTheRequest) {
    const Bytes8 request = echoRequest(0x4242, 1);
    const Bytes8 datagram = ps::errorDatagram(IPv4{10, 0, 0, 1}, local, target, 3, 3, request);
    ASSERT_EQ(datagram.size(), 20u + 8 + 20 + 64);
    const Bytes8 outer{0x45, 0, 0, 112, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 3, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes8(datagram.begin(), datagram.begin() + 28), outer);
    // The quoted header runs the other way, from the local address to the target, and its length
    // of 84 is 20 bytes of header plus the 64-byte request.
    const Bytes8 inner{0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 192, 0, 2, 7};
    EXPECT_EQ(Bytes8(datagram.begin() + 28, datagram.begin() + 48), inner);
    EXPECT_EQ(Bytes8(datagram.begin() + 48, datagram.end()), request);
}

TEST(ICMPEchoProbe, EveryBranchOfAPingOverAScriptedSocket) {
    using W = ps::IcmpDatagramSocket::Wait;
    // One ping: its input, the exact Result with its milliseconds, and the exact socket calls.
    // Empty `calls` also means that no socket may be made.
    struct Row {
        const char* name;
        std::string host;
        double timeout;
        Script script;
        Result expected;
        std::vector<std::string> calls;
    };
    const std::string host = "192.0.2.7";
    const auto script = [](std::deque<Step> steps) {
        Script s;
        s.steps = std::move(steps);
        return s;
    };
    Script refused;
    refused.openError = EACCES;
    Script unsent;
    unsent.sendError = ENETUNREACH;
    // The first reply, at 10 ms, carries the identifier asked for and must be skipped; the second,
    // 20 ms later, carries the kernel's 777 and ends the ping at 30 ms.
    Script renumbered = script({{W::readable, 0.01, replyFrom(target, 0x1234)}, {W::readable, 0.02, replyFrom(target, 777)}});
    renumbered.kernelIdentifier = 777;
    const std::vector<std::string> sent = {"open", "nosigpipe", "send"};
    // Wraps the calls a row expects between a send and the close. The failed send uses it too, as
    // the send is logged even when it fails.
    const auto then = [&](std::vector<std::string> more) {
        std::vector<std::string> all = sent;
        all.insert(all.end(), more.begin(), more.end());
        all.push_back("close");
        return all;
    };
    // Skipped datagrams and signals do not restart the deadline. Six unwanted datagrams at 0.1 s
    // each leave 400 ms of a 1 s timeout, and the last wait uses them up. After a signal at 0.3 s
    // the next wait is 700 ms, and a reply 0.2 s later counts as 500 ms.
    const std::vector<Row> rows = {
        {"a host name is never resolved", "example.com", 3, {}, {"example.com", Outcome::failed("not an IPv4 address"), 0}, {}},
        {"IPv6 is not pinged", "::1", 3, {}, {"::1", Outcome::failed("not an IPv4 address"), 0}, {}},
        {"ping sockets refused", host, 3, refused, {host, Outcome::failed("socket: Permission denied"), 0}, {"open", "close"}},
        {"the send fails", host, 3, unsent, {host, Outcome::failed("send: Network is unreachable"), 0}, then({})},
        {"timeout 0 sends and waits for nothing", host, 0, {}, {host, Outcome::timeout(), 0}, then({})},
        {"nothing answers", host, 0.25, {}, {host, Outcome::timeout(), 250}, then({"wait 250"})},
        {"the reply", host, 3, script({{W::readable, 0.042, replyFrom(target, 0x1234)}}), {host, Outcome::reply(), 42},
         then({"wait 3000", "recv"})},
        {"replies of another host, identifier, sequence or type are skipped", host, 1,
         script({{W::readable, 0.1, replyFrom(other, 0x1234)},
                 {W::readable, 0.1, replyFrom(target, 0x1235)},
                 {W::readable, 0.1, replyFrom(target, 0x1234, 2)},
                 {W::readable, 0.1, replyFrom(target, 0x1234, 1, 8)},
                 {W::readable, 0.1, Bytes8{0x45, 0, 0}},
                 {W::readable, 0.1, echoRequest(0x1234, 1)}}),
         {host, Outcome::timeout(), 1000},
         then({"wait 1000", "recv", "wait 900", "recv", "wait 800", "recv", "wait 700", "recv", "wait 600", "recv",
               "wait 500", "recv", "wait 400"})},
        {"the kernel's identifier is ours", host, 3, renumbered, {host, Outcome::reply(), 30},
         then({"wait 3000", "recv", "wait 2990", "recv"})},
        {"port unreachable", host, 3, script({{W::readable, 0.005, unreachableFor(target, 0x1234, 3)}}),
         {host, Outcome::unreachable(3), 5}, then({"wait 3000", "recv"})},
        {"an unreachable for another destination or identifier is skipped", host, 0.5,
         script({{W::readable, 0.1, unreachableFor(other, 0x1234, 1)}, {W::readable, 0.1, unreachableFor(target, 9, 1)},
                 {W::readable, 0.1, unreachableFor(target, 0x1234, 13)}}),
         {host, Outcome::unreachable(13), 300}, then({"wait 500", "recv", "wait 400", "recv", "wait 300", "recv"})},
        {"a signal recomputes the remaining time", host, 1,
         script({{W::interrupted, 0.3, {}, EINTR}, {W::readable, 0.2, replyFrom(target, 0x1234)}}),
         {host, Outcome::reply(), 500}, then({"wait 1000", "wait 700", "recv"})},
        {"the wait fails", host, 1, script({{W::failed, 0, {}, EBADF}}), {host, Outcome::failed("poll: Bad file descriptor"), 0},
         then({"wait 1000"})},
        {"the receive fails", host, 1, script({{W::readable, 0, {}, ECONNREFUSED}}),
         {host, Outcome::failed("recv: Connection refused"), 0}, then({"wait 1000", "recv"})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because the run consumes the steps and appends to the calls while the rows are
        // const.
        Script run = row.script;
        ScriptedSystem system(run);
        EXPECT_EQ(ping(row.host, row.timeout, system), row.expected);
        EXPECT_EQ(run.calls, row.calls);
        EXPECT_EQ(system.made, row.calls.empty() ? 0 : 1) << "one socket per ping, none for a host that is no address";
    }
}

// Pings that answer in an order the test sets: the first host waits until the second has answered.
class OrderedSystem final : public PingSystem {
public:
    // Answers its own destination with a matching reply. The sockets of a burst meet through the
    // system's mutex, condition and list of answers.
    class Socket final : public ps::IcmpDatagramSocket {
    public:
        explicit Socket(OrderedSystem& system) : system_(system) {}
        int open() override { return 0; }
        int suppressBrokenPipe() override { return 0; }
        int sendTo(std::span<const std::uint8_t>, IPv4 destination, std::uint16_t identifier) override {
            destination_ = destination;
            identifier_ = identifier;
            return 0;
        }
        std::uint16_t identifier() const override { return identifier_; }
        Wait wait(int, int&) override {
            std::unique_lock lock(system_.mutex);
            if (destination_[3] == 1) system_.changed.wait(lock, [&] { return system_.answered.size() >= 2; });
            return Wait::readable;
        }
        long receive(std::span<std::uint8_t> buffer, int&) override {
            const Bytes8 reply = replyFrom(destination_, identifier_);
            std::copy(reply.begin(), reply.end(), buffer.begin());
            std::lock_guard lock(system_.mutex);
            // Recorded under the mutex that the first host's predicate reads it under, so the
            // notification below cannot fall between its check and its sleep.
            system_.answered.push_back(destination_[3]);
            system_.changed.notify_all();
            return long(reply.size());
        }
        void close() override {}

    private:
        OrderedSystem& system_;
        IPv4 destination_{};
        std::uint16_t identifier_ = 0;
    };
    std::unique_ptr<ps::IcmpDatagramSocket> makeSocket() override { return std::make_unique<Socket>(*this); }
    std::uint16_t drawIdentifier() override { return ++drawn; }
    rt::Clock& clock() override { return rt::Clock::system(); }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> answered;
    // Atomic, as pings on different threads may draw at the same time; each draw gives a new
    // number, beginning at 1.
    std::atomic<std::uint16_t> drawn{0};
};

TEST(ICMPEchoProbe, TheBurstAnswersInListOrderWhoeverAnswersFirst) {
    OrderedSystem system;
    rt::testing::VirtualTimeExecutor vt;
    std::optional<std::vector<Result>> results;
    // Built outside the coroutine: g++ cannot take a braced list of literals inside one.
    const std::vector<std::string> hosts = {"192.0.2.1", "192.0.2.2", "192.0.2.2", "name.example"};
    rt::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        results = co_await probe(hosts, 3, system);
    });
    // The pings end on threads of their own; their results come back through the executor.
    for (int i = 0; i < 60000 && !results; ++i) {
        vt.runUntilIdle();
        // The loop allows at least 60 seconds of real time, as virtual time does not govern the
        // ping threads. A burst that hangs then fails at the assertion below.
        if (!results) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 4u);
    EXPECT_EQ((*results)[0].host, "192.0.2.1");
    EXPECT_EQ((*results)[0].outcome, Outcome::reply());
    EXPECT_EQ((*results)[1].outcome, Outcome::reply());
    EXPECT_EQ((*results)[2].outcome, Outcome::reply()) << "a duplicate is pinged on its own";
    EXPECT_EQ((*results)[3].outcome, Outcome::failed("not an IPv4 address"));
    EXPECT_EQ(system.answered.back(), 1) << "the first host answered last";
    // Three answers for four hosts: the name is turned down before any socket could answer for it.
    EXPECT_EQ(system.answered.size(), 3u);
    std::optional<std::vector<Result>> none;
    rt::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> { none = co_await probe({}, 3, system); });
    // One pass is enough here: with no hosts there is no ping thread to wait for.
    vt.runUntilIdle();
    EXPECT_EQ(none, std::vector<Result>{});
}

TEST(ICMPEchoProbe, TheDefaultHostsAreTheTargetsIPv4Literals) {
    EXPECT_EQ(defaultHosts(), (std::vector<std::string>{"1.1.1.1", "223.5.5.5"}));
}

// Runs `work` on a thread in a network namespace of its own with lo up; false when none can be made.
template <class F>
bool inOwnNetwork(F work) {
    // Written on the thread and read after the join, so it needs no lock.
    bool made = false;
    std::thread([&] {
        // Changes the namespace of the calling thread alone, so the rest of the test process keeps
        // its network.
        if (::unshare(CLONE_NEWNET) != 0) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        made = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        if (fd >= 0) ::close(fd);
        if (made) work();
    }).join();
    return made;
}

// This network namespace's setting (the thread's own namespace).
bool setNetworkSetting(const char* path, const std::string& value) {
    std::ofstream file(path);
    file << value << "\n";
    // The write may sit in the stream's buffer until here; without the flush, a refusal by the
    // kernel would not show in the returned state.
    file.flush();
    return bool(file);
}

TEST(ICMPEchoProbe, RealPingsInANetworkOfTheTestsOwnWithPingSocketsRefusedAndAllowed) {
    const bool ran = inOwnNetwork([] {
        // A new namespace allows no group ping sockets: the refusal is the system's own text.
        ASSERT_TRUE(setNetworkSetting("/proc/sys/net/ipv4/ping_group_range", "1 0"));
        Result refused = ping("127.0.0.1", 1);
        EXPECT_EQ(refused.outcome, Outcome::failed("socket: Permission denied"));
        ASSERT_TRUE(setNetworkSetting("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
        Result answered = ping("127.0.0.1", 10);
        EXPECT_EQ(answered.outcome, Outcome::reply()) << answered.outcome.failure;
        EXPECT_GE(answered.milliseconds, 0);
        // Only lo is up: a host elsewhere has no route.
        EXPECT_EQ(ping("192.0.2.7", 1).outcome, Outcome::failed("send: Network is unreachable"));
        // Comes last because the setting stays in force in this namespace and would silence the
        // ping that expects a reply.
        ASSERT_TRUE(setNetworkSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
        EXPECT_EQ(ping("127.0.0.1", 0.3).outcome, Outcome::timeout()) << "nothing answers: the deadline ends it";
    });
    // Outside the lambda, since a skip returns only from the function it stands in. It also covers
    // a namespace whose lo could not be brought up.
    if (!ran) GTEST_SKIP() << "this machine does not let the test make a network namespace of its own";
}

} // namespace
} // namespace muvelo
