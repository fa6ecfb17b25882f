// The claim chain in its two layouts: the text each writes, which layout a kernel's answer chooses, and
// (in a network namespace) that both claim the same packets.

#include "platform/capture/NftablesRuleset.h"
#include "platform/capture/TransparentRules.h"
#include "tests/support/Commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::capture {
namespace {

namespace pp = provider;

NftablesRuleModel claimFixtureModel() {
    NftablesRuleModel model;
    model.excl4 = {{"169.254.0.0/16", "tcp", "0-65535"}, {"130.0.0.0/8", "udp", "3478"},
                   {"10.0.0.0/8", "tcp", "0-65535"},     {"130.0.0.0/8", "udp", "3479"},
                   {"169.254.0.0/16", "udp", "0-65535"}};
    model.incl4 = {{"127.0.0.1/32", "tcp", "8080"}};
    model.incl6 = {{"2001:db8::/32", "udp", "53"}};
    // A protocol listed here has no address of its own. It becomes the closing rule of the script,
    // the one that matches by protocol and leaves out the loopback interface.
    model.claimedEverywhere = {"tcp"};
    return model;
}

TEST(NftablesClaimScript, TheSeparateLayoutWritesIntervalSetsIntoTheRules) {
    NftablesNames names;
    names.layout = NftablesSetLayout::separate;
    // Shared prefix of the expected rules; it is a std::string so that the literals after it can
    // be joined with +.
    const std::string rule = "add rule inet muvelo proxy_claim ";
    EXPECT_EQ(nftablesClaimScript(claimFixtureModel(), names),
              "flush chain inet muvelo proxy_claim\n" +
                  rule + "ip daddr { 169.254.0.0/16, 10.0.0.0/8 } meta l4proto tcp return\n" +
                  rule + "ip daddr 130.0.0.0/8 meta l4proto udp th dport { 3478, 3479 } return\n" +
                  rule + "ip daddr { 169.254.0.0/16 } meta l4proto udp return\n" +
                  rule + "ip daddr 127.0.0.1/32 meta l4proto tcp th dport { 8080 } meta mark set meta mark or 0x4d430004 return\n" +
                  rule + "ip6 daddr 2001:db8::/32 meta l4proto udp th dport { 53 } meta mark set meta mark or 0x4d430004 return\n" +
                  rule + "meta l4proto tcp oifname != \"lo\" meta mark set meta mark or 0x4d430004\n");
    // Nothing claimed: only the flush, and no set is named (the separate table has none).
    EXPECT_EQ(nftablesClaimScript({}, names), "flush chain inet muvelo proxy_claim\n");
    TransparentCaptureConfig config;
    // The same arguments are used for both layouts, so a difference in the output comes from the
    // layout alone. The second check also proves that "add set" is wording the script really uses;
    // without it the first search could succeed for a misspelt needle.
    const std::string table = transparentTableScript(config, {40001, 0}, true, false, NftablesSetLayout::separate);
    EXPECT_EQ(table.find("add set"), std::string::npos) << table;
    EXPECT_NE(transparentTableScript(config, {40001, 0}, true, false, NftablesSetLayout::concatenated).find("add set"),
              std::string::npos);
}

TEST(NftablesClaimScript, TheKernelsAnswerChoosesTheLayout) {
    const NftablesProbeAnswer takes{0, ""};
    // Error text as nft prints it: a position, the message, then the rule echoed back. The
    // expected reasons below hold just "Could not process rule: Operation not supported", so the
    // position before "Error: " and everything from the line break on must be stripped.
    const NftablesProbeAnswer refuses{1, "/dev/stdin:4:30-41: Error: Could not process rule: Operation not supported\n"
                                         "add rule inet muvelo_probe c ip daddr . meta l4proto . th dport @s return\n"};
    struct Case {
        NftablesSetLayout asked;
        // Points at one of the two answers above, which are declared before the table and so
        // outlive it.
        const NftablesProbeAnswer* answer;
        NftablesSetLayout chosen;
        std::string reason, refusal;
    };
    // With automatic the exit code decides: 0 gives concatenated, 1 gives separate. An explicit
    // setting keeps its layout whatever the kernel said. The one combination that cannot work,
    // concatenated asked and refused, still reports the layout asked for but fills refusal instead
    // of reason; in each row exactly one of the two strings is non-empty.
    const std::vector<Case> cases = {
        {NftablesSetLayout::automatic, &takes, NftablesSetLayout::concatenated, "the kernel has sets of concatenated intervals", ""},
        {NftablesSetLayout::automatic, &refuses, NftablesSetLayout::separate,
         "the kernel has no sets of concatenated intervals (Could not process rule: Operation not supported)", ""},
        {NftablesSetLayout::separate, &takes, NftablesSetLayout::separate, "as set (nft_set_layout = separate)", ""},
        {NftablesSetLayout::separate, &refuses, NftablesSetLayout::separate, "as set (nft_set_layout = separate)", ""},
        {NftablesSetLayout::concatenated, &takes, NftablesSetLayout::concatenated, "as set (nft_set_layout = concatenated)", ""},
        {NftablesSetLayout::concatenated, &refuses, NftablesSetLayout::concatenated, "",
         "this kernel has no nftables sets of concatenated intervals (Could not process rule: Operation not supported): "
         "transparent capture cannot start; the local proxy still works"},
    };
    for (const Case& c : cases) {
        const NftablesLayoutChoice choice = nftablesLayoutChoice(c.asked, *c.answer);
        // Names the row in a failure by the layout asked for and the exit code, which together are
        // unique in the table.
        const std::string label = std::string(nftablesSetLayoutName(c.asked)) + " / exit " + std::to_string(c.answer->exitCode);
        EXPECT_EQ(choice.layout, c.chosen) << label;
        EXPECT_EQ(choice.reason, c.reason) << label;
        EXPECT_EQ(choice.refusal, c.refusal) << label;
    }
    // An answer without words still says something.
    EXPECT_EQ(nftablesLayoutChoice(NftablesSetLayout::automatic, {3, ""}).reason,
              "the kernel has no sets of concatenated intervals (nft exited with 3)");
}

// What the claim chain did to one packet, seen from its socket: a claimed packet is rejected as
// unreachable (TCP) or dropped (UDP: the send fails), one not claimed is reset (TCP) or leaves (UDP).
class NftablesClaimNamespace : public ::testing::TestWithParam<NftablesSetLayout> {
protected:
    // Skipping here still leads to TearDown, so nothing may be assumed about how far the setup
    // got. The checks for root and tools come before the kernel is asked about its features.
    void SetUp() override {
        if (::geteuid() != 0 || !testsupport::haveTool("nft") || !testsupport::haveTool("ip"))
            GTEST_SKIP() << "needs root, nft and ip";
        // Only the concatenated instance depends on the kernel's answer. The separate one runs on
        // kernels with or without such sets, so an older kernel still gets half of the coverage.
        if (GetParam() == NftablesSetLayout::concatenated &&
            TransparentRules::kernelFeatures().concatenatedIntervals.exitCode != 0)
            GTEST_SKIP() << "this kernel has no sets of concatenated intervals: "
                         << TransparentRules::kernelFeatures().concatenatedIntervals.errors;
        // The process id keeps parallel runs apart, and the layout name keeps the two instances
        // within one run apart.
        ns = "mvclaim" + std::to_string(::getpid()) + nftablesSetLayoutName(GetParam());
        ASSERT_EQ(testsupport::runShell("ip netns add " + ns), 0);
        // Set after the namespace was added and before the links are configured, so a failure in
        // the next step still gets cleaned up, while a failed add does not delete a namespace that
        // this test did not create.
        made = true;
        // The default routes matter as much as the addresses: without a route, connect and sendto
        // would fail in the routing lookup and the packet would not reach the output hook. Both
        // ends of the pair are brought up so the link has a carrier, and nodad makes the IPv6
        // address usable as a source at once instead of after duplicate address detection.
        const std::string in = "ip netns exec " + ns + " ";
        // A veth pair whose far end has no address: packets that leave go nowhere.
        ASSERT_EQ(testsupport::runShell(in + "sh -c 'ip link add mvd0 type veth peer name mvd1 && ip link set mvd1 up && "
                                             "ip link set lo up && ip link set mvd0 up && "
                                             "ip addr add 192.0.2.1/24 dev mvd0 && ip route add default dev mvd0 && "
                                             "ip -6 addr add 2001:db8:ffff::1/64 dev mvd0 nodad && "
                                             "ip -6 route add default dev mvd0'"),
                  0);
    }
    void TearDown() override {
        if (made) testsupport::runShell("ip netns del " + ns + " 2>/dev/null");
    }

    std::string ns;
    bool made = false;
};

// Whether the packet of one connect (TCP) or datagram (UDP) to `address`:`port` was claimed.
std::string claimVerdict(const std::string& address, std::uint16_t port, bool tcp) {
    // Zeroed because only family, port and address are filled in below; the IPv6 scope and flow
    // fields must stay 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    // A colon occurs in IPv6 text but not in dotted IPv4, so it is enough to pick the family.
    const bool six = address.find(':') != std::string::npos;
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    // Non-blocking, so that connect returns while the handshake is pending and the wait can be
    // bounded by poll.
    const int fd = ::socket(six ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    std::string verdict;
    if (!tcp) {
        const int sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&storage), length);
        // A packet dropped in the output hook comes back to sendto as EPERM. Any other error keeps
        // its own text, which equals neither verdict word and so fails the comparison with the
        // reason visible.
        verdict = sent == 1 ? "left" : errno == EPERM ? "claimed" : std::string("sendto: ") + std::strerror(errno);
    } else {
        // EINPROGRESS means the first packet's fate is still open. The socket becomes ready when
        // the reset or the ICMP error arrives, and 30 seconds is the upper bound for that.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            ::poll(&waiting, 1, 30000);
        }
        // If poll times out, SO_ERROR is 0 and the verdict becomes "connect: " with the text for
        // no error, which counts as neither claimed nor left.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        // The administratively prohibited answer reads differently per family: Linux turns the
        // ICMP form into EHOSTUNREACH and the ICMPv6 form into EACCES, so both must count as
        // claimed. The reset sent to unclaimed connections shows up as ECONNREFUSED.
        verdict = error == ECONNREFUSED ? "left"
                  : error == EHOSTUNREACH || error == EACCES ? "claimed"
                                                             : std::string("connect: ") + std::strerror(error);
    }
    ::close(fd);
    return verdict;
}

// The layouts are not compared with each other directly. Each instance runs the same packets
// against the same expected verdicts, so agreement follows when both pass.
TEST_P(NftablesClaimNamespace, BothLayoutsClaimTheSamePackets) {
    NftablesNames names;
    names.layout = GetParam();
    // The order of the rules in the out chain carries the verdict. The claim chain marks first;
    // marked TCP is then rejected, and must be matched before the drop or connect would just time
    // out; unmarked TCP openings are reset; unmarked UDP falls through to the accept policy.
    // Comparing the mark for equality works because these sockets start with mark 0, so 0 or
    // 0x4d430004 gives exactly 0x4d430004. The sets are declared only for the layout whose rules
    // refer to them.
    const std::string table = "add table inet muvelo\n" +
                              std::string(GetParam() == NftablesSetLayout::concatenated
                                              ? "add set inet muvelo incl4 { type ipv4_addr . inet_proto . inet_service; flags interval; }\n"
                                                "add set inet muvelo excl4 { type ipv4_addr . inet_proto . inet_service; flags interval; }\n"
                                                "add set inet muvelo incl6 { type ipv6_addr . inet_proto . inet_service; flags interval; }\n"
                                                "add set inet muvelo excl6 { type ipv6_addr . inet_proto . inet_service; flags interval; }\n"
                                              : "") +
                              "add chain inet muvelo proxy_claim\n"
                              "add chain inet muvelo out { type filter hook output priority 0; policy accept; }\n"
                              "add rule inet muvelo out jump proxy_claim\n"
                              "add rule inet muvelo out meta mark 0x4d430004 meta l4proto tcp reject with icmpx admin-prohibited\n"
                              "add rule inet muvelo out meta mark 0x4d430004 drop\n"
                              // Only the connection's first packet: the reset itself passes here too.
                              "add rule inet muvelo out tcp flags & (syn | ack) == syn reject with tcp reset\n";
    pp::TransparentProxyNetworkSettings settings;
    using P = pp::NetworkRuleProtocol;
    settings.includedNetworkRules = {
        pp::NetworkRule::everyRemote(P::tcp, pp::TrafficDirection::outbound),
        pp::NetworkRule::destination({"128.0.0.0", "0"}, 1, P::udp),
        pp::NetworkRule::destination({"2001:db8::", "53"}, 32, P::udp),
        pp::NetworkRule::destination({"127.0.0.1", "8080"}, 32, P::tcp),
    };
    settings.excludedNetworkRules = {
        pp::NetworkRule::destination({"169.254.0.0", "0"}, 16, P::any),
        pp::NetworkRule::destination({"130.0.0.0", "3478"}, 8, P::udp),
        pp::NetworkRule::destination({"130.0.0.0", "3479"}, 8, P::udp),
        pp::NetworkRule::destination({"203.0.113.0", "443"}, 24, P::tcp),
        pp::NetworkRule::destination({"2001:db8:1::", "0"}, 48, P::tcp),
    };
    // The table text must come first: the claim script opens by flushing proxy_claim, which fails
    // if the chain does not exist yet.
    const std::string claim = table + nftablesClaimScript(nftablesRuleModel(settings), names);
    struct Case {
        std::string address;
        std::uint16_t port;
        bool tcp;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"198.51.100.7", 80, true, "claimed"},      // every remote TCP
        {"203.0.113.7", 443, true, "left"},         // excluded network and port ...
        {"203.0.113.7", 444, true, "claimed"},      // ... and its neighbouring port
        {"169.254.1.1", 80, true, "left"},          // any protocol excluded: TCP and UDP
        {"169.254.1.1", 53, false, "left"},
        {"200.1.1.1", 53, false, "claimed"},        // included UDP network
        {"100.1.1.1", 53, false, "left"},           // the neighbouring network
        {"130.1.2.3", 3478, false, "left"},         // excluded ports, one set of them
        {"130.1.2.3", 3479, false, "left"},
        {"130.1.2.3", 3480, false, "claimed"},
        {"2001:db8::9", 53, false, "claimed"},      // included network and port
        {"2001:db8::9", 54, false, "left"},
        {"2001:db8:1::9", 80, true, "left"},        // an excluded IPv6 network
        {"2001:db8:2::9", 80, true, "claimed"},
        {"127.0.0.1", 8080, true, "claimed"},       // loopback only where a rule names it
        {"127.0.0.1", 8081, true, "left"},
    };
    // setns moves only the calling thread, so the work runs in a thread of its own and the test's
    // main thread stays in the original namespace. Sockets and the nft child process started from
    // here belong to the new namespace. The immediate join keeps the captured locals alive for as
    // long as the thread uses them. A failed ASSERT returns from the lambda, not from the test.
    std::thread([&] {
        // ip netns add makes the namespace available under this path. Once setns has succeeded,
        // the thread itself holds the namespace and the descriptor can be closed.
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        const std::string file = ::testing::TempDir() + "/" + ns + ".nft";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before nft opens it.
        std::ofstream(file) << claim;
        const auto applied = testsupport::runCommand({"nft", "-f", file}, true);
        ::unlink(file.c_str());
        // nft applies a file as one transaction, so a refused line means that none of the rules
        // are in place and the packet checks would say nothing. The script is printed to make the
        // position in nft's error usable.
        ASSERT_EQ(applied.exitCode, 0) << applied.output << "\n" << claim;
        for (const Case& c : cases) {
            EXPECT_EQ(claimVerdict(c.address, c.port, c.tcp), c.verdict)
                << c.address << ":" << c.port << (c.tcp ? " tcp" : " udp");
            // The settings' own reading agrees (loopback aside: only the rules see the interface).
            if (c.address != "127.0.0.1") {
                // A second, independent reading of the same settings: it catches a table of
                // expected verdicts that matches the rules but not the meaning of the settings.
                EXPECT_EQ(settings.claims(c.address, c.port, c.tcp ? P::tcp : P::udp), c.verdict == "claimed") << c.address;
            }
        }
    }).join();
}

// The layout's name becomes the suffix of the test name, so it has to stay unique and consist of
// characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Layouts, NftablesClaimNamespace,
                         ::testing::Values(NftablesSetLayout::concatenated, NftablesSetLayout::separate),
                         [](const auto& info) { return std::string(nftablesSetLayoutName(info.param)); });

} // namespace
} // namespace muvelo::platform::capture
