// The kernel pieces the kill switch's queue stands on, in a network namespace of the test's own (root):
// clearing the conntrack labels that remember its verdicts, and seeing and awaiting the decision a
// queue's thread is in.

#include "platform/capture/FilterHost.h"
#include "platform/capture/NfQueueReader.h"
#include "platform/capture/detail/ConntrackLabels.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace muvelo::platform::capture {
namespace {

// Every test gets a fresh network namespace, so its rules, counters and connection entries go away
// with it. The test's own thread never enters it: work gets there through inside(), or through
// commands run under "ip netns exec".
class FilterQueueNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp at once, and TearDown still runs afterwards; made is then
        // still false, so nothing is deleted.
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and conntrack need root";
        if (!testsupport::haveTool("ip") || !testsupport::haveTool("nft")) GTEST_SKIP() << "ip or nft is not installed";
        // The process id keeps test processes running side by side from sharing a namespace; the
        // rule file is named after it too.
        ns = "mvfq" + std::to_string(::getpid());
        // Loopback starts out down in a new namespace, and every packet of these tests travels
        // over it.
        ASSERT_EQ(testsupport::runShell("ip netns add " + ns + " && ip -n " + ns + " link set lo up"), 0);
        made = true;
    }
    void TearDown() override {
        if (made) testsupport::runShell("ip netns del " + ns);
    }

    // Runs `body` on a thread inside the namespace: the sockets it makes are the namespace's.
    void inside(const std::function<void()>& body) {
        // setns moves only the calling thread, so a short-lived one is used and the test's thread
        // stays where it was. The join lets body use the caller's locals by reference. A failed
        // ASSERT in here returns from this thread's function, not from the test.
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        }).join();
    }

    int nft(const std::string& script) {
        const std::string file = ::testing::TempDir() + "/" + ns + ".nft";
        // The stream is a temporary that closes at the end of this statement, so the script is on
        // disk before nft reads it.
        std::ofstream(file) << script;
        const int code = testsupport::runShell("ip netns exec " + ns + " nft -f " + file);
        ::unlink(file.c_str());
        return code;
    }

    long counter(const std::string& name) {
        const auto listed = testsupport::runCommand({"ip", "netns", "exec", ns, "nft", "list", "counter", "inet", "t", name});
        const auto at = listed.output.find("packets ");
        // Skips the 8 characters of "packets " and reads up to the next non-digit: "packets 2
        // bytes 58" gives 2. A listing without that word gives -1, which no real count equals.
        return at == std::string::npos ? -1 : std::stol(listed.output.substr(at + 8));
    }

    std::string ns;
    bool made = false;
};

// A UDP socket on the namespace's loopback, sending with `mark` (0: none).
void sendMarked(int fd, std::uint32_t mark, std::uint16_t port) {
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The mark belongs to the socket, not to one datagram, so it is put back to 0 after the send.
    const std::uint32_t none = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &none, sizeof none);
}

// The chain at priority 0 sets labels before the one at priority 10 counts, so a marked packet is
// already counted by the labels it has just given its connection.
TEST_F(FilterQueueNamespace, ClearingLabelsClearsOnlyTheGivenBitsOfTheConnectionsThatCarryThem) {
    // A marked packet labels its connection; every packet is counted by the labels it then carries.
    ASSERT_EQ(nft("add table inet t\n"
                  "add counter inet t held\nadd counter inet t free\nadd counter inet t other\n"
                  "add chain inet t out { type filter hook output priority 0; policy accept; }\n"
                  "add rule inet t out meta mark 1 ct label set 126 ct label set 3\n"
                  "add rule inet t out meta mark 2 ct label set 127\n"
                  "add chain inet t late { type filter hook output priority 10; policy accept; }\n"
                  "add rule inet t late udp dport 9999 ct label 126 counter name held\n"
                  "add rule inet t late udp dport 9999 ct label 127 counter name free\n"
                  "add rule inet t late udp dport 9999 ct label 3 counter name other\n"),
              0);
    inside([&] {
        // A bound receiver, never read from: without one the kernel would answer each datagram
        // with an ICMP port unreachable.
        const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(9999);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        // Each socket gets its own source port at its first send and keeps it, so each stands for
        // one tracked connection.
        const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), free = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0),
                  plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sendMarked(held, 1, 9999);
        sendMarked(free, 2, 9999);
        sendMarked(plain, 0, 9999);
        // Unmarked this time, so these packets are counted only through labels their connections
        // kept: 1 + 1 = 2 for each counter.
        for (const int fd : {held, free, plain}) sendMarked(fd, 0, 9999);
        EXPECT_EQ(counter("held"), 2);
        EXPECT_EQ(counter("free"), 2);
        EXPECT_EQ(counter("other"), 2);

        // Done inside the namespace, whose connections are the ones to be cleared.
        const detail::ConntrackLabelClearing cleared = detail::clearConntrackLabels({126, 127});
        ASSERT_EQ(cleared.error, "");
        // Counts connections, not bits: one carries 126, another 127.
        EXPECT_EQ(cleared.changed, 2u) << "the plain connection carries none of them";
        for (const int fd : {held, free, plain}) sendMarked(fd, 0, 9999);
        EXPECT_EQ(counter("held"), 2) << "forgotten";
        EXPECT_EQ(counter("free"), 2) << "forgotten";
        EXPECT_EQ(counter("other"), 3) << "another label of the same connection stays";
        EXPECT_EQ(detail::clearConntrackLabels({126, 127}).changed, 0u);
        for (const int fd : {sink, held, free, plain}) ::close(fd);
    });
}

// Both forms of the queue step where the kernel has them: nftables' own queue, and the xtables target.
TEST_F(FilterQueueNamespace, ADecisionUnderWayIsSeenAndItsVerdictAwaited) {
    const bool native = filterHostNativeQueue();
    const bool xtables = testsupport::haveTool("iptables-nft");
    if (!native) std::printf("this kernel's nftables has no queue expression: only the xtables step is tested\n");
    if (!native && !xtables) GTEST_SKIP() << "no queue step: neither nftables' queue nor iptables-nft";
    for (const bool useNative : {true, false}) {
        if ((useNative && !native) || (!useNative && !xtables)) continue;
        // The first form's rules stay in place during the second pass, so each form has its own
        // queue number.
        const std::uint16_t number = useNative ? 4391 : 4392;
        if (useNative)
            ASSERT_EQ(nft("add table inet q\nadd chain inet q out { type filter hook output priority 0; policy accept; }\n"
                          "add rule inet q out udp dport 9998 queue to " + std::to_string(number) + "\n"),
                      0);
        else
            ASSERT_EQ(testsupport::runShell("ip netns exec " + ns + " iptables-nft -w -F OUTPUT && ip netns exec " + ns +
                                            " iptables-nft -w -A OUTPUT -p udp --dport 9998 -j NFQUEUE --queue-num " +
                                            std::to_string(number)),
                      0);

        // Set by the callback once the packet has reached it. A promise can be set only once, so
        // each pass makes new ones and sends a single packet.
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Hands out places in the order things happen: releasedAt should take 0 and awaitedAt 1,
        // while -1 means not reached.
        std::atomic<int> order{0}, releasedAt{-1}, awaitedAt{-1};
        NfQueueReader reader(number, 1, [&](const QueuedPacket&) {
            entered.set_value();
            released.wait();
            releasedAt = order++;
            return QueueVerdict{};
        });
        int sender = -1;
        // Queue numbers are per namespace, so the reader is started from a thread in there, and
        // the sending socket is made there too.
        inside([&] {
            reader.start();
            sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        });
        EXPECT_EQ(reader.longestDecisionUnderWay(), std::chrono::steady_clock::duration::zero());
        reader.awaitDecisionsUnderWay();  // none under way: at once
        // The socket is the namespace's; sending from here goes there.
        sendMarked(sender, 0, 9998);
        // From here on the decision is certainly under way, held until release is set.
        ASSERT_EQ(entered.get_future().wait_for(testsupport::eventuallyLimit), std::future_status::ready);
        EXPECT_GT(reader.longestDecisionUnderWay(), std::chrono::steady_clock::duration::zero());
        // Tells only that the thread is about to wait. The order checked below holds even if the
        // verdict comes first, as releasedAt is taken before the callback returns.
        std::atomic<bool> awaiting{false};
        std::thread awaiter([&] {
            awaiting = true;
            reader.awaitDecisionsUnderWay();
            awaitedAt = order++;
        });
        ASSERT_TRUE(testsupport::eventually([&] { return awaiting.load(); }));
        release.set_value();
        awaiter.join();
        EXPECT_GT(awaitedAt.load(), releasedAt.load()) << "awaited until the verdict went";
        // Polled, so the check does not depend on the reader's thread having cleared its state by
        // the time the wait returned.
        EXPECT_TRUE(testsupport::eventually(
            [&] { return reader.longestDecisionUnderWay() == std::chrono::steady_clock::duration::zero(); }));
        // The callback uses this pass's locals by reference, so the reader stops before they go
        // out of scope.
        reader.stop();
        ::close(sender);
    }
}

} // namespace
} // namespace muvelo::platform::capture
