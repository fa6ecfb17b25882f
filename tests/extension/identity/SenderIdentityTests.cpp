/*
 * Checks how a sender is identified from its PID and its address: decoding the argument area,
 * searching descriptors for sockets, following the chain of responsible processes, and reading
 * credentials. Lookups mostly run on a FakeProcessTable passed in through Sources, so the tests
 * decide what each process holds. The listener test uses live sources and a real child process
 * instead, and the address test sends a datagram over loopback. Log lines are checked as results
 * too, through a LogCapture created before the calls.
 */
#include "extension/identity/SenderIdentity.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/system/testing/FakeProcessTable.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"
#include "platform/system/Bundle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>

namespace muvelo {
namespace {

using platform::system::SocketInfo;
using platform::system::SocketTable;
using platform::system::testing::FakeProcess;
using platform::system::testing::FakeProcessTable;

// An argument area as the process table lays it out: argc, the exec path padded with NULs to a
// multiple of 8 bytes, then the given strings each with its NUL.
Bytes senderArea(std::int32_t argc, const std::string& exec, const std::vector<std::string>& strings) {
    // Adds one for the NUL, then rounds up to a multiple of 8. The 16 characters of
    // /usr/bin/python3 give 24 / 8 * 8 = 24, so eight NULs follow the path; the 8 characters of
    // /bin/abc give 16.
    const std::size_t padded = (exec.size() + 1 + 7) / 8 * 8;
    Bytes area(4 + padded, 0);
    std::memcpy(area.data(), &argc, 4);
    std::copy(exec.begin(), exec.end(), area.begin() + 4);
    for (const auto& s : strings) {
        area.insert(area.end(), s.begin(), s.end());
        area.push_back(0);
    }
    return area;
}

// The environment strings follow the arguments directly, and only argc tells where one list ends
// and the other begins. A parser that skipped an empty or undecodable argument without counting it
// would return an environment string as an argument.
TEST(SenderIdentityArguments, ByteFixtures) {
    using Args = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        Bytes area;
        Args expected;
    };
    const std::string exec = "/usr/bin/python3";
    const std::vector<std::string> env = {"SECRET=hunter2", "HOME=/home/me"};
    auto withEnv = [&](std::vector<std::string> args) {
        args.insert(args.end(), env.begin(), env.end());
        return args;
    };
    std::vector<std::string> longList;
    // Gives a0 to a1022, which is 1023 arguments and the largest argc accepted. The 1024 case is
    // refused although its area holds readable strings.
    for (int i = 0; i < 1023; ++i) longList.push_back(std::string("a").append(std::to_string(i)));
    const Case cases[] = {
        {"three bytes", Bytes{1, 0, 0}, std::nullopt},
        {"argc 0", senderArea(0, exec, withEnv({})), std::nullopt},
        {"argc 1024", senderArea(1024, exec, withEnv({"x"})), std::nullopt},
        {"argc negative", senderArea(-1, exec, {"x"}), std::nullopt},
        {"plain", senderArea(2, exec, withEnv({"python3", "tool.py"})), Args({"python3", "tool.py"})},
        // An empty argument counts: the environment is never read as arguments.
        {"empty argument", senderArea(3, exec, withEnv({"a", "", "b"})), Args({"a", "", "b"})},
        {"only empty arguments", senderArea(2, exec, withEnv({"", ""})), Args({"", ""})},
        // An empty argv[0] right after the padding is an argument, not more padding.
        {"empty argv0", senderArea(2, "/bin/abc", withEnv({"", "x.py"})), Args({"", "x.py"})},
        // Invalid UTF-8 counts toward argc but is left out.
        {"invalid utf8", senderArea(3, exec, withEnv({"p", std::string("\xff\xfe"), "q"})), Args({"p", "q"})},
        {"overlong utf8", senderArea(2, exec, withEnv({std::string("\xc0\xaf"), "ok"})), Args({"ok"})},
        {"utf8 kept", senderArea(1, exec, withEnv({"caf\xc3\xa9"})), Args({"caf\xc3\xa9"})},
        {"argc beyond the area", senderArea(5, exec, {"a", "b"}), Args({"a", "b"})},
        {"argc 1023 long list", senderArea(1023, exec, withEnv(longList)), Args(longList)},
        {"no argument decodes", senderArea(1, exec, withEnv({std::string("\xff")})), std::nullopt},
    };
    platform::log::testing::LogCapture capture("flow=info");
    for (const auto& c : cases) {
        EXPECT_EQ(SenderIdentity::parseProcessArguments(c.area, 42), c.expected) << c.name;
    }
    // Only argc 0, 1024 and -1 write this line. The three-byte area, too short to hold argc, and
    // the lone argument that does not decode also give nullopt, but without this text.
    std::size_t invalid = 0;
    for (const auto& text : capture.texts()) invalid += text.starts_with("ProcessArgs: invalid argc=") ? 1 : 0;
    EXPECT_EQ(invalid, 3u);
    EXPECT_NE(std::find(capture.texts().begin(), capture.texts().end(), "ProcessArgs: invalid argc=1024 for PID=42"),
              capture.texts().end());
}

TEST(SenderIdentityArguments, ReadsAFakeProcessAndReportsFailures) {
    FakeProcessTable fake;
    FakeProcess p;
    p.pid = 70;
    p.executable = "/usr/bin/node";
    p.arguments = {"node", "", "server.js"};
    p.environment = {"TOKEN=abc"};
    p.currentDirectory = "/srv/app";
    fake.add(p);
    SenderIdentity::Sources sources;
    // Sources keeps a pointer to the fake's table, so the fake must outlive identity; being
    // declared first, it is destroyed last.
    sources.table = &fake.table();
    const SenderIdentity identity(sources);
    EXPECT_EQ(identity.processArguments(70), std::vector<std::string>({"node", "", "server.js"}));
    EXPECT_EQ(identity.currentDirectory(70), "/srv/app");

    platform::log::testing::LogCapture capture("flow=info");
    EXPECT_EQ(identity.processArguments(71), std::nullopt);
    ASSERT_FALSE(capture.texts().empty());
    EXPECT_EQ(capture.texts().front(),
              "ProcessArgs: sysctl size query FAILED for PID=71, errno=3 (ESRCH - process not found)");
    EXPECT_EQ(SenderIdentity::errnoName(EPERM), "EPERM");
    EXPECT_EQ(SenderIdentity::errnoName(ENOMEM), "ENOMEM");
}

// The arguments come from the command line alone: a program without an executable link (a kernel
// thread's, or one gone unreadable) still has them, an empty first one is kept, and the environment
// never shows among them.
TEST(SenderIdentityArguments, TheArgumentsAreReadFromTheCommandLineAlone) {
    struct Case {
        const char* what;
        std::string executable;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"an ordinary program", "/usr/bin/python3", {"python3", "tool.py"}},
        {"an empty first argument", "/usr/bin/python3", {"", "tool.py"}},
        {"no executable link", "", {"worker", "--once"}},
    };
    ProcessID pid = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcessTable fake;
        FakeProcess p;
        p.pid = ++pid;
        p.executable = c.executable;
        p.arguments = c.arguments;
        p.environment = {"SECRET=1", "HOME=/home/u"};
        fake.add(p);
        SenderIdentity::Sources sources;
        sources.table = &fake.table();
        const SenderIdentity identity(sources);
        EXPECT_EQ(identity.processArguments(pid), c.arguments);
    }
}

// One flow has its process's arguments read several times (the intake's plan, the cache, the
// decision): the line says them once; another process, or new arguments after an exec, again.
TEST(SenderIdentityArguments, TheArgumentsLineIsWrittenOncePerProcess) {
    FakeProcessTable fake;
    for (const ProcessID pid : {80, 81}) {
        FakeProcess p;
        p.pid = pid;
        p.executable = "/usr/bin/python3";
        p.arguments = {"python3", "tool.py"};
        fake.add(p);
    }
    SenderIdentity::Sources sources;
    sources.table = &fake.table();
    const SenderIdentity identity(sources);
    platform::log::testing::LogCapture capture("flow=info");
    for (int look = 0; look < 3; ++look) EXPECT_TRUE(identity.processArguments(80));
    EXPECT_TRUE(identity.processArguments(81));
    // Parses other arguments under the same PID, as after an exec. Three reads of 80 gave one line
    // and 81 a second; this gives the third. Its text equals the first line's, so remembering
    // written lines by their text alone would lose it.
    EXPECT_EQ(SenderIdentity::parseProcessArguments(senderArea(2, "/usr/bin/python3", {"python3", "other.py"}), 80),
              std::vector<std::string>({"python3", "other.py"}));
    std::vector<std::string> said;
    for (const auto& text : capture.texts())
        if (text.starts_with("ProcessArgs: ")) said.push_back(text);
    EXPECT_EQ(said, (std::vector<std::string>{"ProcessArgs: PID=80, argc=2", "ProcessArgs: PID=81, argc=2",
                                              "ProcessArgs: PID=80, argc=2"}));
}

// Takes ports in host order and stores them in network order. A foreign port left at 0 stands for
// an unconnected socket. tcpState keeps its default, so a test that needs a listener sets it
// afterwards.
SocketInfo senderSocket(std::uint64_t inode, std::uint32_t kind, int protocol, int family, std::uint16_t local,
                        std::uint16_t foreign = 0, std::uint8_t flags = SocketInfo::usesIPv4) {
    SocketInfo s;
    s.inode = inode;
    s.kind = kind;
    s.protocol = protocol;
    s.family = family;
    s.localPort = htons(local);
    s.foreignPort = htons(foreign);
    s.addressFlags = flags;
    return s;
}

// Holds the two halves of a search: a descriptor's link names an inode, and the socket with that
// inode supplies port, family and state. A test fills both before it searches.
struct SenderSearchFixture : testing::Test {
    FakeProcessTable fake;
    std::vector<SocketInfo> sockets;

    SenderIdentity identity() {
        SenderIdentity::Sources sources;
        sources.table = &fake.table();
        // The lambda builds the table from sockets when it is called, and it holds the fixture by
        // pointer, so the returned identity must not outlive the fixture.
        sources.sockets = [this] { return SocketTable(sockets); };
        return SenderIdentity(sources);
    }
    // A process with `count` descriptors: sockets for the given inodes first, pipes for the rest.
    void addProcess(platform::system::ProcessID pid, int count, std::vector<std::pair<int, std::uint64_t>> socketsAt) {
        FakeProcess p;
        p.pid = pid;
        p.executable = "/usr/bin/x";
        // The pairs are descriptor number and inode, so a socket can sit at any position below
        // count, and a pair at or past count is dropped. With count 6 and the pair {1, 2},
        // descriptor 1 links to socket:[2].
        std::map<int, std::uint64_t> at(socketsAt.begin(), socketsAt.end());
        for (int fd = 0; fd < count; ++fd) {
            if (auto it = at.find(fd); it != at.end())
                p.descriptors.emplace_back(fd, "socket:[" + std::to_string(it->second) + "]");
            else
                p.descriptors.emplace_back(fd, "pipe:[1]");
        }
        fake.add(p);
    }
};

TEST_F(SenderSearchFixture, MatchesAndLimits) {
    sockets = {senderSocket(1, SocketInfo::kindTCP, IPPROTO_TCP, AF_INET, 7890),
               senderSocket(2, SocketInfo::kindInternet, IPPROTO_UDP, AF_INET6, 5353, 0, SocketInfo::usesIPv4),
               senderSocket(3, SocketInfo::kindInternet, IPPROTO_UDP, AF_INET6, 5354, 53, SocketInfo::usesIPv4),
               senderSocket(4, SocketInfo::kindInternet, IPPROTO_UDP, AF_INET, 5354, 443),
               senderSocket(5, SocketInfo::kindInternet, IPPROTO_UDP, AF_INET6, 5355, 0, SocketInfo::usesIPv6)};
    sockets[0].tcpState = SocketInfo::listen;
    addProcess(10, 6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}});
    const SenderIdentity id = identity();
    using O = SocketSearchOutcome;
    EXPECT_EQ(id.holdsTCPListener(10, 7890), O::found());
    EXPECT_EQ(id.holdsTCPListener(10, 7891), O::notFound());
    EXPECT_EQ(id.holdsIPv4MappedUDPSocket(10, 5353), O::found());
    // Connected, or used for IPv6: no IPv4-mapped match.
    EXPECT_EQ(id.holdsIPv4MappedUDPSocket(10, 5354), O::notFound());
    EXPECT_EQ(id.holdsIPv4MappedUDPSocket(10, 5355), O::notFound());
    // With nullopt the foreign port is left open, so either socket on 5354 will do; 443 then
    // matches inode 4 alone, and 80 matches neither.
    EXPECT_EQ(id.holdsConnectedUDPSocket(10, 5354, std::nullopt), O::found());
    EXPECT_EQ(id.holdsConnectedUDPSocket(10, 5354, std::uint16_t{443}), O::found());
    EXPECT_EQ(id.holdsConnectedUDPSocket(10, 5354, std::uint16_t{80}), O::notFound());
    // Both sockets on 5354 count whatever their family, and both have a foreign port, 53 and 443,
    // so both numbers are 2.
    EXPECT_EQ(id.countUDPSockets(10, 5354), (UDPSocketCensus{true, 2, 2, std::nullopt}));
    // PID 0 and a PID missing from the table give inconclusive, not notFound, so a caller can tell
    // a table that could not be read from one searched without a match.
    EXPECT_EQ(id.holdsTCPListener(0, 1), O::inconclusive(SocketSearchFailure::unreadable()));
    EXPECT_EQ(id.holdsTCPListener(99, 1), O::inconclusive(SocketSearchFailure::unreadable()));
}

TEST_F(SenderSearchFixture, TablesLargerThanTheLimit) {
    sockets = {senderSocket(9, SocketInfo::kindInternet, IPPROTO_UDP, AF_INET, 4000)};
    addProcess(20, 1025, {{3, 9}});
    const SenderIdentity id = identity();
    const auto truncated = SocketSearchFailure::truncated(1024, 1025);
    // Port 1 matches nothing, but one of the 1025 descriptors stays unread, so the lack of a match
    // does not prove that the socket is absent.
    EXPECT_EQ(id.holdsIPv4MappedUDPSocket(20, 1), SocketSearchOutcome::inconclusive(truncated));
    EXPECT_EQ(id.holdsConnectedUDPSocket(20, 1, std::nullopt), SocketSearchOutcome::inconclusive(truncated));
    // The same oversized table still gives a definite notFound from the TCP search, so the two
    // kinds of search must not be assumed to treat the limit alike.
    EXPECT_EQ(id.holdsTCPListener(20, 1), SocketSearchOutcome::notFound());
    // A match among the first 1024 still gives a truncated census.
    EXPECT_EQ(id.countUDPSockets(20, 4000), (UDPSocketCensus{false, 1, 0, truncated}));
    EXPECT_EQ(SenderIdentity::searchFailureDescription(truncated), "no match among the first 1024 of 1025 descriptors");
    EXPECT_EQ(SenderIdentity::searchFailureDescription(SocketSearchFailure::unreadable()), "descriptor table unreadable");
}

// The system's sources against real sockets: a process holds a listener on a port only through a
// listening socket of its own; its connection on that port, or another process's listener, is not one.
TEST(SenderIdentityListeners, OnlyTheProcesssOwnListeningSocketCounts) {
    auto listenOnLoopback = [](bool inheritable) {
        const auto [fd, port] = testsupport::listeningLoopbackSocket(4, inheritable);
        return std::make_pair(fd, testsupport::loopbackAddress(port));
    };
    const platform::system::SystemProcessAttribution attribution;
    const SenderIdentity identity(SenderIdentity::liveSources(attribution.responsible));
    const ProcessID self = ::getpid();

    // Another process's listener: a child that inherited it and sleeps.
    auto [childListener, childAddress] = listenOnLoopback(true);
    const std::uint16_t childPort = ntohs(childAddress.sin_port);
    // The child only calls execl and, should that fail, _exit, which ends it without running the
    // test program's exit handlers or flushing its copied buffers.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stops if fork failed. The parent then closes its own copy of the descriptor, leaving the
    // listener to the child; otherwise the later search of this process for childPort would find
    // it.
    ASSERT_GT(child, 0);
    ::close(childListener);

    // Our own listener, then on its port only an accepted connection.
    auto [listener, address] = listenOnLoopback(false);
    const std::uint16_t port = ntohs(address.sin_port);
    using O = SocketSearchOutcome;
    EXPECT_EQ(identity.holdsTCPListener(self, port), O::found());
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection into the listener's queue, so connect returns before
    // accept is called and one thread can play both sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(listener);
    // With the listener closed, this process still holds the accepted socket, whose local port is
    // the same number. Only its state tells it from a listener, so a search by port alone would
    // answer found.
    EXPECT_EQ(identity.holdsTCPListener(self, port), O::notFound()) << "a connection on the port is no listener";

    EXPECT_EQ(identity.holdsTCPListener(self, childPort), O::notFound()) << "another process's listener";
    // The child's descriptors become its own once sleep runs; until then they are the test's.
    EXPECT_TRUE(testsupport::eventually([&] { return identity.holdsTCPListener(child, childPort) == O::found(); }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(accepted);
    ::close(client);
}

TEST(SenderIdentityChain, ResponsibleChainRules) {
    FakeProcessTable fake;
    // 1 <- 100 (app) <- 200 (app) <- 300 (app) <- 400 (app) <- 500 <- 600
    const std::map<int, int> parents = {{100, 1}, {200, 100}, {300, 200}, {400, 300}, {500, 400}, {600, 500}, {700, 1}};
    for (auto [pid, parent] : parents) {
        FakeProcess p;
        p.pid = pid;
        p.executable = "/usr/bin/p" + std::to_string(pid);
        p.parent = parent;
        fake.add(p);
    }
    const std::set<int> apps = {100, 200, 300, 400};
    // Walks up from pid, itself included, to the first app: 600 passes 500 and stops at 400. With
    // no app on the way it returns pid, as for 700. It refers to parents and apps, so both must
    // outlive id.
    auto responsible = [&](int pid) {
        for (int current = pid; current > 1;) {
            if (apps.contains(current)) return current;
            auto it = parents.find(current);
            if (it == parents.end()) break;
            current = it->second;
        }
        return pid;
    };
    SenderIdentity::Sources sources;
    sources.table = &fake.table();
    sources.responsibleFor = responsible;
    const SenderIdentity id(sources);
    // 600 leads to 400. An app is responsible for itself, so the chain goes on from its parent,
    // giving 300 and then 200; it ends at three entries, which leaves 100 out.
    EXPECT_EQ(id.responsibleChain(600), std::vector<int>({400, 300, 200}));
    // 400 is responsible for itself and is not listed, so the chain starts at its parent. For 200
    // below, it ends after 100, whose parent is init.
    EXPECT_EQ(id.responsibleChain(400), std::vector<int>({300, 200, 100}));
    EXPECT_EQ(id.responsibleChain(200), std::vector<int>({100}));
    // Responsible for itself with init as its parent: nothing.
    EXPECT_TRUE(id.responsibleChain(700).empty());
    EXPECT_TRUE(id.responsibleChain(100).empty());
    SenderIdentity::Sources none;
    // The table still knows the parents, but without responsibleFor the chain stays empty and does
    // not fall back to them.
    none.table = &fake.table();
    EXPECT_FALSE(SenderIdentity(none).hasResponsibleLookup());
    EXPECT_TRUE(SenderIdentity(none).responsibleChain(600).empty());
}

TEST(SenderIdentityTokens, Credentials) {
    // The IDs are little-endian at offsets 4 and 8, so the bytes e8 03 read as 0x03e8, which is
    // 1000. A token one byte short of 32 gives neither ID, although the bytes of both fields are
    // present.
    Bytes token(32, 0);
    token[4] = 0xe8; token[5] = 0x03;  // euid 1000
    token[8] = 0x64;                   // egid 100
    EXPECT_EQ(SenderIdentity::credentialsDescription(token), "uid 1000, gid 100");
    EXPECT_EQ(SenderIdentity::credentialsDescription(Bytes(31, 0)), "uid and gid unreadable");
}

TEST(SenderSocketAddressTest, NormalisesAndSends) {
    // An IPv4-mapped IPv6 address is reduced to its IPv4 form, so a sender seen through either
    // family compares and hashes alike and makes a single key in a hashed container.
    const auto mapped = SenderSocketAddress::fromHost("::ffff:192.0.2.7", 53);
    const auto plain = SenderSocketAddress::fromHost("192.0.2.7", 53);
    ASSERT_TRUE(mapped && plain);
    EXPECT_EQ(*mapped, *plain);
    EXPECT_EQ(mapped->family, SenderSocketAddress::familyIPv4);
    EXPECT_EQ(SenderSocketAddressHash()(*mapped), SenderSocketAddressHash()(*plain));
    // A scope suffix and a host name are both refused, so callers must handle an empty result for
    // text that is not a plain numeric address.
    EXPECT_FALSE(SenderSocketAddress::fromHost("fe80::1%eth0", 53));
    EXPECT_FALSE(SenderSocketAddress::fromHost("example.com", 53));
    const auto v6 = SenderSocketAddress::fromHost("2001:db8::1", 443);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->family, SenderSocketAddress::familyIPv6);
    EXPECT_EQ(v6->bytes.size(), 16u);

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(53);
    ::inet_pton(AF_INET6, "::ffff:192.0.2.7", &in6.sin6_addr);
    EXPECT_EQ(SenderSocketAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&in6)), plain);

    // A datagram to a socket of this test on loopback.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port at bind and getsockname reads it back.
    // fromHost takes the port in host order, hence the ntohs.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length);
    const auto to = SenderSocketAddress::fromHost("127.0.0.1", ntohs(bound.sin_port));
    EXPECT_EQ(SenderSocketAddress::send(*to, sender, Bytes{1, 2, 3}), 3);
    std::uint8_t buffer[8];
    // The buffer is larger than the datagram, so 3 is its full length and not the result of a cut.
    EXPECT_EQ(::recv(receiver, buffer, sizeof buffer, 0), 3);
    ::close(sender);
    ::close(receiver);
}

} // namespace
} // namespace muvelo
