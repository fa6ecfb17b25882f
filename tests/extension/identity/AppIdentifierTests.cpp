/*
 * Tests how the process behind a flow is named, from its audit token to an AppIdentity, and how
 * the holder of a connection is found through the socket table. IdentifierFixture supplies a fake
 * process table, fake bundles, a list of sockets and two hand-driven clocks; a test fills these,
 * calls make() to wire SenderIdentity and AppIdentifier to them, then runs the coroutines to their
 * end with identifierRun. Several tests change the process or socket data after a first answer to
 * tell a cached result from a fresh one. The last test does without the fakes and identifies child
 * processes it starts itself.
 */
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/InterpreterScript.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/system/CodeIdentity.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "tests/support/RuntimeTestSupport.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/system/AuditToken.h"
#include "platform/system/testing/FakeProcessTable.h"
#include "tests/support/AuditTokens.h"
#include "tests/support/FakeBundles.h"
#include "platform/system/Bundle.h"
#include "platform/provider/testing/TestFlowDriver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared outside the namespace so that it names the C library's variable. It hands the test's
// own environment to posix_spawn below.
extern char** environ;

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::system::Bundle;
using platform::system::ProcessID;
using platform::system::SocketInfo;
using platform::system::SocketTable;
using platform::system::testing::FakeProcess;
using platform::system::testing::FakeProcessTable;

using IdentifierFakeBundles = testsupport::FakeBundles;

// Runs a coroutine to its end on the calling thread's behalf and returns its value, so that a test
// body can stay plain sequential code.
template <class T>
T identifierRun(asio::awaitable<T> body) {
    return platform::runtime::testsupport::blockOn(std::move(body));
}

// The lambdas wired in make() capture this and read the maps and vectors when they are called. A
// test may therefore change processes, sockets or responsible pids after make() and the next
// uncached lookup sees it. The identifier holds a raw pointer to the sender, which is why sender
// is declared first and destroyed after it.
struct IdentifierFixture : testing::Test {
    FakeProcessTable fake;
    IdentifierFakeBundles bundles;
    std::map<ProcessID, ProcessID> responsible;
    std::vector<SocketInfo> sockets;
    std::uint64_t nanos = 0;
    // How far the uptime clock moves with one reading. At 0 time stands still and a holder scan
    // cannot run out of its budget.
    std::uint64_t nanosPerRead = 0;
    // Separate from the uptime clock above: the error event in ResolutionChain is spaced by this
    // one, the holder scan is timed by nanos.
    platform::runtime::testing::ManualClock clock;
    std::unique_ptr<SenderIdentity> sender;
    std::unique_ptr<AppIdentifier> identifier;
    std::map<ProcessID, std::string> signing;

    // Must run before identify(), since until then identifier is null. Passing false leaves the
    // responsible-process lookup an empty function, as on a system that lacks it.
    void make(bool withResponsible = true) {
        SenderIdentity::Sources s;
        s.table = &fake.table();
        s.sockets = [this] { return SocketTable(sockets); };
        if (withResponsible)
            s.responsibleFor = [this](ProcessID pid) {
                auto it = responsible.find(pid);
                // A pid without an entry is its own responsible process, so a test lists only the
                // links it needs.
                return it == responsible.end() ? pid : it->second;
            };
        sender = std::make_unique<SenderIdentity>(s);
        AppIdentifier::Sources a;
        a.table = &fake.table();
        a.bundles = &bundles;
        a.sender = sender.get();
        a.signingIdentifierOfPID = [this](std::int32_t pid) -> std::optional<std::string> {
            auto it = signing.find(pid);
            if (it == signing.end()) return std::nullopt;
            return it->second;
        };
        a.guestCodeStatus = [](const Bytes&) { return platform::system::errSecCSUnsigned; };
        a.holderScan.table = &fake.table();
        a.holderScan.sockets = [this] { return SocketTable(sockets); };
        // Steps first and returns the new value, so with a step of 1 ms the first reading is 1 ms,
        // not 0.
        a.holderScan.uptimeNanoseconds = [this] { return nanos += nanosPerRead; };
        // HolderLookup gives this pid a matching socket to show that the identifier's own process
        // is left out of the holders.
        a.ownPID = 1;
        a.clock = &clock;
        identifier = std::make_unique<AppIdentifier>(a, platform::runtime::Executor::shared().executor());
    }
    // Only pid and executable are required. The descriptors are pairs of number and link text, and
    // a text such as "socket:[4]" ties the process to the SocketInfo whose inode is 4.
    void add(ProcessID pid, std::string exe, std::vector<std::string> args = {}, ProcessID parent = 1,
             std::optional<std::string> cwd = std::nullopt, std::vector<std::pair<int, std::string>> fds = {}) {
        FakeProcess p;
        p.pid = pid;
        p.executable = std::move(exe);
        p.arguments = std::move(args);
        p.parent = parent;
        p.currentDirectory = std::move(cwd);
        p.descriptors = std::move(fds);
        fake.add(p);
    }
    std::optional<AppIdentity> identify(const Bytes& token, std::optional<std::string> signingID) {
        return identifierRun(identifier->identify(token, std::move(signingID)));
    }
};

TEST_F(IdentifierFixture, ResolutionChain) {
    bundles.appFolders["/Applications/Foo.app"] = "org.sample.foo";
    bundles.appFolders["/Applications/Big.app"] = "org.sample.big";
    // A bundle that loads but has no identifier. Gone.app is not registered at all, so the two
    // take different fallbacks and write different log lines.
    bundles.appFolders["/Applications/Broken.app"] = std::nullopt;
    bundles.executables["/usr/bin/editor"] = "org.sample.Editor";
    add(10, "/Applications/Foo.app/Contents/MacOS/Foo");
    // The login item sits inside another app, and the expected bundle is the outer one, so the
    // search must not stop at Inner.app.
    add(11, "/Applications/Big.app/Contents/Library/LoginItems/Inner.app/Contents/MacOS/Inner");
    add(12, "/usr/bin//editor");
    // The doubled slash must be removed before the executable is looked up, because the bundle is
    // registered under /usr/bin/editor. The expected path is the cleaned one too.
    add(13, "/Applications/Broken.app/Contents/MacOS/b");
    add(14, "/Applications/Gone.app/Contents/MacOS/g");
    // A shell with a script argument that must not be treated like the interpreters in the next
    // test: neither arguments nor script path are expected.
    add(15, "/usr/bin/zsh", {"zsh", "./script.py"});
    make();
    platform::log::testing::LogCapture capture("flow=debug");

    struct Case {
        ProcessID pid;
        std::optional<std::string> signingID;
        std::optional<std::string> bundleID;
        std::string path;
    };
    // For pid 10 the bundle found on disk wins over the claimed signing identifier, while for pid
    // 13 the signing identifier fills in because the bundle has none. The signing identifier is
    // reported as given in both cases.
    const Case cases[] = {
        {10, "com.claimed", "org.sample.foo", "/Applications/Foo.app/Contents/MacOS/Foo"},
        {11, std::nullopt, "org.sample.big", "/Applications/Big.app/Contents/Library/LoginItems/Inner.app/Contents/MacOS/Inner"},
        {12, std::nullopt, "org.sample.Editor", "/usr/bin/editor"},
        {13, "org.signed", "org.signed", "/Applications/Broken.app/Contents/MacOS/b"},
        {14, std::nullopt, std::nullopt, "/Applications/Gone.app/Contents/MacOS/g"},
        {15, std::nullopt, std::nullopt, "/usr/bin/zsh"},
    };
    for (const auto& c : cases) {
        const auto identity = identify(testsupport::fakeAuditToken(c.pid, 1), c.signingID);
        ASSERT_TRUE(identity) << c.pid;
        EXPECT_EQ(identity->bundleID, c.bundleID) << c.pid;
        EXPECT_EQ(identity->executablePath, c.path) << c.pid;
        EXPECT_EQ(identity->signingIdentifier, c.signingID) << c.pid;
        EXPECT_FALSE(identity->processArgs) << c.pid;
        EXPECT_FALSE(identity->scriptPath) << c.pid;
    }
    const auto texts = capture.texts();
    auto has = [&](const std::string& line) { return std::find(texts.begin(), texts.end(), line) != texts.end(); };
    EXPECT_TRUE(has("Bundle(/Applications/Broken.app) loaded but bundleIdentifier=nil; falling back to signingID=org.signed"));
    EXPECT_TRUE(has("Bundle(/Applications/Gone.app) init failed; falling back to signingID=nil, path="
                    "/Applications/Gone.app/Contents/MacOS/g"));

    // An exited process with a signing identifier: the fallback identity, cached for the token.
    const auto fallback = identify(testsupport::fakeAuditToken(99, 1), std::string("org.exited"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->bundleID, "org.exited");
    EXPECT_EQ(fallback->signingIdentifier, "org.exited");
    EXPECT_EQ(fallback->executablePath, "");
    EXPECT_EQ(identifier->cachedIdentity(testsupport::fakeAuditToken(99, 1)), fallback);

    // Nothing works: one error event per 30 seconds, nothing cached.
    capture.sink().clear();
    // An empty signing identifier is no fallback: it fails just as the missing one in the next
    // line does. Both attempts fall within the same 30 seconds, so they share one event.
    EXPECT_EQ(identify(testsupport::fakeAuditToken(98, 1), std::string()), std::nullopt);
    EXPECT_EQ(identify(testsupport::fakeAuditToken(98, 1), std::nullopt), std::nullopt);
    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& t : capture.texts()) n += t == "[event=identity-resolve-all-failed]" ? 1 : 0;
        return n;
    };
    EXPECT_EQ(failures(), 1u);
    // One second past the interval, so the next failure is written again and the count goes from 1
    // to 2.
    clock.advance(platform::runtime::Seconds(31));
    EXPECT_EQ(identify(testsupport::fakeAuditToken(98, 1), std::nullopt), std::nullopt);
    EXPECT_EQ(failures(), 2u);
    EXPECT_EQ(identifier->cachedIdentity(testsupport::fakeAuditToken(98, 1)), std::nullopt);

    // A 20-byte token.
    capture.sink().clear();
    // The bytes are 0xff so that the result 0 cannot have been read from them; it is the answer
    // for a token too short to hold a pid.
    EXPECT_EQ(auditTokenPID(Bytes(20, 0xff)), 0);
    const auto shortToken = identify(Bytes(20, 0), std::string("org.short"));
    // The short token still yields an identity from the signing identifier, and the log records
    // the size.
    ASSERT_TRUE(shortToken);
    EXPECT_EQ(shortToken->bundleID, "org.short");
    const auto shortTexts = capture.texts();
    EXPECT_NE(std::find(shortTexts.begin(), shortTexts.end(), "[event=identity-audit-token-too-small] size=20"),
              shortTexts.end());
}

TEST_F(IdentifierFixture, InterpretersAndTheirScripts) {
    bundles.appFolders["/Library/Python.app"] = "org.python.python";
    // The script path is relative, so it is joined to the working directory: /Users/me/proj and
    // ./tool.py give /Users/me/proj/tool.py.
    add(20, "/usr/bin/python3.11", {"python3", "./tool.py"}, 1, "/Users/me/proj");
    // With -m the next word is a module name, not a file. The arguments are kept, but no script
    // path may be made up from "pip".
    add(21, "/usr/bin/python3", {"python3", "-m", "pip"});
    // The interpreter lives in an app bundle, so it gets a bundle identifier and a script path
    // together. The path is absolute and only needs tidying, from /opt/x/../run.py to /opt/run.py.
    add(22, "/Library/Python.app/Contents/MacOS/Python", {"Python", "/opt/x/../run.py"});
    add(23, "/usr/bin/node");  // no arguments readable: an empty command line
    make();
    platform::log::testing::LogCapture capture("flow=info");

    const auto script = identify(testsupport::fakeAuditToken(20, 1), std::nullopt);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->scriptPath, "/Users/me/proj/tool.py");
    EXPECT_EQ(script->processArgs, std::vector<std::string>({"python3", "./tool.py"}));
    // The label joins the interpreter's name and the script with a colon, so two scripts run by
    // one interpreter get different labels. It says python3 although the executable is python3.11.
    EXPECT_EQ(script->label(), "python3:/Users/me/proj/tool.py");

    const auto module = identify(testsupport::fakeAuditToken(21, 1), std::nullopt);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->processArgs, std::vector<std::string>({"python3", "-m", "pip"}));
    EXPECT_EQ(module->scriptPath, std::nullopt);

    const auto bundled = identify(testsupport::fakeAuditToken(22, 1), std::nullopt);
    ASSERT_TRUE(bundled);
    EXPECT_EQ(bundled->bundleID, "org.python.python");
    EXPECT_EQ(bundled->scriptPath, "/opt/run.py");

    const auto node = identify(testsupport::fakeAuditToken(23, 1), std::nullopt);
    ASSERT_TRUE(node);
    // An empty command line is reported as no arguments at all, not as an empty list, and the
    // failure line below goes with it.
    EXPECT_FALSE(node->processArgs);
    const auto texts = capture.texts();
    auto has = [&](const std::string& line) { return std::find(texts.begin(), texts.end(), line) != texts.end(); };
    EXPECT_TRUE(has("SharedBinary argv resolved: PID=21, script=(no script path)"));
    EXPECT_TRUE(has("SharedBinary argv resolved: PID=20, script=/Users/me/proj/tool.py"));
    EXPECT_TRUE(has("SharedBinary argv resolution FAILED: PID=23 — will use plain identifier"));
}

TEST_F(IdentifierFixture, HostsFromTheResponsibleChain) {
    bundles.appFolders["/Applications/Outer.app"] = "org.sample.outer";
    bundles.executables["/usr/bin/editor"] = "org.sample.Editor";
    add(30, "/usr/bin/editor");
    add(31, "/Applications/Outer.app/Contents/MacOS/Outer", {}, 30);
    add(32, "/usr/bin/helper", {}, 31);
    add(33, "/usr/bin/plain", {}, 1);
    // Pid 32 leads to 31 through this map, but 31 is its own responsible process, so the further
    // step to 30 can come only from the parent given to add(). Pid 33 has no entry and parent 1,
    // which leaves it without a host.
    responsible = {{32, 31}, {31, 31}, {30, 30}};
    make();
    const auto helper = identify(testsupport::fakeAuditToken(32, 1), std::nullopt);
    ASSERT_TRUE(helper && helper->host);
    EXPECT_EQ(helper->host->bundleID, "org.sample.outer");
    EXPECT_EQ(helper->host->executablePath, "/Applications/Outer.app/Contents/MacOS/Outer");
    // The nearest host stands in the identity itself and the one beyond it is listed as a further
    // host, nearest first, which is also the order of the joined text.
    ASSERT_EQ(helper->host->furtherHosts.size(), 1u);
    EXPECT_EQ(helper->host->furtherHosts[0], (HostIdentity{"org.sample.Editor", "/usr/bin/editor", {}}));
    EXPECT_EQ(helper->host->withFurtherHosts(), "org.sample.outer>org.sample.Editor");
    const auto plain = identify(testsupport::fakeAuditToken(33, 1), std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->host);
}

TEST_F(IdentifierFixture, WithoutAResponsibleLookupTheWarningIsWrittenOnce) {
    add(40, "/usr/bin/a");
    add(41, "/usr/bin/b");
    // Two processes with separate tokens are identified, so the second cannot be answered from the
    // cache and would repeat the warning if it were not held back.
    make(false);
    platform::log::testing::LogCapture capture("flow=info");
    EXPECT_TRUE(identify(testsupport::fakeAuditToken(40, 1), std::nullopt));
    EXPECT_TRUE(identify(testsupport::fakeAuditToken(41, 1), std::nullopt));
    std::size_t warnings = 0;
    for (const auto& t : capture.texts()) warnings += t.starts_with("Responsible-process lookup unavailable") ? 1 : 0;
    EXPECT_EQ(warnings, 1u);
}

TEST_F(IdentifierFixture, CacheAnswersByTokenAndDropsTheLeastRecentlyUsed) {
    add(50, "/usr/bin/first");
    make();
    const Bytes token = testsupport::fakeAuditToken(50, 1);
    const auto first = identify(token, std::nullopt);
    ASSERT_TRUE(first);
    // The process changes under the same token: the cache still answers.
    fake.remove(50);
    // The process is gone from the table and no signing identifier is given, so only the cache can
    // supply this answer.
    EXPECT_EQ(identify(token, std::nullopt), first);
    // A reused pid comes with another generation: identified afresh.
    add(50, "/usr/bin/second");
    // Same pid, generation 2: the whole token is the key, so the entry for generation 1 does not
    // answer for the new program.
    EXPECT_EQ(identify(testsupport::fakeAuditToken(50, 2), std::nullopt)->executablePath, "/usr/bin/second");

    // Generations 1 and 2 are cached already, and 3 to 256 add 254 more, which fills the cache to
    // exactly 256 without dropping anything.
    for (std::uint32_t g = 3; g < 3 + 254; ++g) identify(testsupport::fakeAuditToken(50, g), std::nullopt);
    EXPECT_EQ(identifier->cachedIdentityCount(), 256u);
    ASSERT_TRUE(identifier->cachedIdentity(token));  // touched: now the most recently used
    // One entry too many, so one must go. Generation 1 is the oldest by insertion but was just
    // read, which leaves generation 2 as the least recently used.
    identify(testsupport::fakeAuditToken(50, 1000), std::nullopt);
    EXPECT_EQ(identifier->cachedIdentityCount(), 256u);
    EXPECT_TRUE(identifier->cachedIdentity(token));
    EXPECT_FALSE(identifier->cachedIdentity(testsupport::fakeAuditToken(50, 2)));
}

// The identification a flow's intake makes at once, on its own thread: read while the process runs,
// shared with the identifier's cache, and kept on the flow for when the process has ended.
TEST_F(IdentifierFixture, IdentifiedAtOnceInTheCallersContextAndKeptOnTheFlow) {
    // The process must be in the table when identifyNow runs, because no signing identifier is
    // given to fall back on.
    add(60, "/usr/bin/sender");
    make();
    const Bytes token = testsupport::fakeAuditToken(60, 1);
    const auto now = identifier->identifyNow(token, std::nullopt);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->identity.executablePath, "/usr/bin/sender");
    EXPECT_EQ(identifier->identifyNow(token, std::nullopt), now) << "a second look reads the cache";
    fake.remove(60);
    // The coroutine path and identifyNow share one cache; otherwise this would fail now that the
    // process has been removed.
    EXPECT_EQ(identify(token, std::nullopt), now->identity) << "the flow's later identification finds it";
    // Nothing to read and nothing kept: none, said as every failed identification is, and nothing is
    // cached for the token.
    const Bytes gone = testsupport::fakeAuditToken(61, 1);
    {
        // The capture has its own scope so that it covers only this failed attempt.
        platform::log::testing::LogCapture capture("flow=info");
        EXPECT_FALSE(identifier->identifyNow(gone, std::nullopt));
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "[event=identity-resolve-all-failed]"), texts.end());
    }
    EXPECT_FALSE(identifier->cachedIdentity(gone));

    platform::provider::testing::TestFlowDriver driver;
    platform::provider::testing::TestFlowOptions options;
    options.metaData.sourceAppAuditToken = token;
    auto flow = driver.tcp(options).flow;
    // A new flow carries no identification even though its metadata holds the token; it has to be
    // attached explicitly.
    EXPECT_FALSE(attachedSenderIdentity(*flow));
    attachSenderIdentity(*flow, now);
    EXPECT_EQ(attachedSenderIdentity(*flow), now);
    attachSenderIdentity(*flow, nullptr);
    EXPECT_EQ(attachedSenderIdentity(*flow), now) << "an identification that found nothing replaces nothing";
}

// Builds a TCP socket entry that points at a destination. The address must be a numeric one, since
// the result of parse is used without a check. A mapped address with v6Socket set describes an
// IPv6 socket talking to an IPv4 host.
SocketInfo holderSocket(std::uint64_t inode, const char* address, std::uint16_t port, std::uint16_t state,
                        bool v6Socket = false) {
    SocketInfo s;
    s.inode = inode;
    s.kind = SocketInfo::kindTCP;
    s.protocol = IPPROTO_TCP;
    s.family = v6Socket ? AF_INET6 : AF_INET;
    s.state = state;
    s.addressFlags = v6Socket ? SocketInfo::usesIPv6 : SocketInfo::usesIPv4;
    // The table keeps ports in network byte order, while parse takes the port in host order.
    s.foreignPort = htons(port);
    const auto destination = ConnectionHolder::Destination::parse(address, port);
    s.foreignAddress = destination->address;
    return s;
}

TEST_F(IdentifierFixture, HolderLookup) {
    // Only numeric addresses are accepted; a name is refused, not resolved.
    EXPECT_FALSE(ConnectionHolder::Destination::parse("example.com", 1));
    const auto zoned = ConnectionHolder::Destination::parse("fe80::1%en0", 443);
    ASSERT_TRUE(zoned);
    // The zone is dropped in parsing, so a destination with a zone equals the same address without
    // one.
    EXPECT_EQ(zoned, ConnectionHolder::Destination::parse("fe80::1", 443));
    const auto destination = *ConnectionHolder::Destination::parse("192.0.2.7", 443);

    // Only inodes 1 and 2 should lead to a holder. The second reaches the same IPv4 address
    // through an IPv6 socket, the third is already connected, the fourth belongs to the
    // identifier's own pid, and the fifth goes to another address.
    sockets = {holderSocket(1, "192.0.2.7", 443, SocketInfo::stateConnecting),
               holderSocket(2, "::ffff:192.0.2.7", 443, SocketInfo::stateConnecting, true),
               holderSocket(3, "192.0.2.7", 443, SocketInfo::stateConnected),
               holderSocket(4, "192.0.2.7", 443, SocketInfo::stateConnecting),
               holderSocket(5, "192.0.2.8", 443, SocketInfo::stateConnecting)};
    add(1, "/usr/bin/core", {}, 1, std::nullopt, {{3, "socket:[4]"}});      // the extension itself
    add(60, "/usr/bin/curl", {}, 1, std::nullopt, {{3, "socket:[1]"}});
    add(61, "/usr/bin/curl", {}, 1, std::nullopt, {{4, "socket:[2]"}});
    add(62, "/usr/bin/established", {}, 1, std::nullopt, {{3, "socket:[3]"}});
    add(63, "/usr/bin/wget", {}, 1, std::nullopt, {{3, "socket:[5]"}});
    make();
    using K = AppIdentifier::HolderResolution::Kind;

    const auto same = identifierRun(identifier->lookUpHolder(testsupport::fakeAuditToken(900, 1), destination));
    EXPECT_EQ(same.kind, K::holder);
    // Two processes hold matching sockets, but both run /usr/bin/curl, so the answer is one holder
    // with both pids and not an ambiguity.
    EXPECT_EQ(same.pids, std::vector<std::int32_t>({60, 61}));
    EXPECT_EQ(same.identity->executablePath, "/usr/bin/curl");

    // A different program joins: ambiguous for a new maker, the cached answer for the first.
    add(63, "/usr/bin/wget", {}, 1, std::nullopt, {{3, "socket:[1]"}});
    EXPECT_EQ(identifierRun(identifier->lookUpHolder(testsupport::fakeAuditToken(900, 1), destination)), same);
    // A new maker token forces a new scan. It now finds wget beside curl, and with two different
    // programs no single one can be named, though the pids are still listed.
    const auto mixed = identifierRun(identifier->lookUpHolder(testsupport::fakeAuditToken(901, 1), destination));
    EXPECT_EQ(mixed.kind, K::ambiguous);
    EXPECT_EQ(mixed.pids, std::vector<std::int32_t>({60, 61, 63}));

    const auto nobody = identifierRun(
        identifier->lookUpHolder(testsupport::fakeAuditToken(902, 1), *ConnectionHolder::Destination::parse("192.0.2.9", 443)));
    EXPECT_EQ(nobody.kind, K::none);

    // Holders found but none identifiable.
    ConnectionHolder::ScanOutcome gone{ConnectionHolder::ScanOutcome::Kind::found, {700, 701}, {}};
    // Pids 700 and 701 are not in the process table. A scan that found holders therefore still
    // ends as none when no identity can be made for them.
    EXPECT_EQ(identifier->resolveHolders(gone).kind, K::none);
}

// A flow that names its app's own end is held by whoever holds that socket, connected or not: another
// program's connection still connecting to the same destination is someone else's.
TEST_F(IdentifierFixture, TheHolderOfTheAppsOwnEndIsWhoHoldsThatSocket) {
    const auto destination = *ConnectionHolder::Destination::parse("192.0.2.7", 443);
    const auto appEnd = *ConnectionHolder::Destination::parse("198.51.100.1", 40000);
    // Adds the local end to a socket entry. It takes the socket by value, so the entry from
    // holderSocket is changed as a copy and returned.
    auto at = [](SocketInfo socket, const char* local, std::uint16_t port, std::int32_t tcpState) {
        socket.localAddress = ConnectionHolder::Destination::parse(local, port)->address;
        socket.localPort = htons(port);
        socket.tcpState = tcpState;
        return socket;
    };
    // The first socket is the flow's own, already connected. The second goes to the same
    // destination from another local port. The third listens on the same local address and port as
    // the first but has no destination, so matching the local end alone would wrongly bring in its
    // owner.
    sockets = {at(holderSocket(1, "192.0.2.7", 443, SocketInfo::stateConnected), "198.51.100.1", 40000,
                  SocketInfo::established),
               at(holderSocket(2, "192.0.2.7", 443, SocketInfo::stateConnecting), "198.51.100.1", 40002,
                  SocketInfo::synSent),
               at(holderSocket(3, "0.0.0.0", 0, 0), "198.51.100.1", 40000, SocketInfo::listen)};
    add(70, "/usr/bin/child", {}, 1, std::nullopt, {{5, "socket:[1]"}});
    add(71, "/usr/bin/other", {}, 1, std::nullopt, {{3, "socket:[2]"}});
    add(72, "/usr/bin/listener", {}, 1, std::nullopt, {{3, "socket:[3]"}});
    make();
    using K = AppIdentifier::HolderResolution::Kind;
    const Bytes maker = testsupport::fakeAuditToken(903, 1);
    // Given the app's end, a connected socket counts, which the search by destination alone would
    // pass over.
    const auto own = identifierRun(identifier->lookUpHolder(maker, destination, appEnd));
    EXPECT_EQ(own.kind, K::holder);
    EXPECT_EQ(own.pids, std::vector<std::int32_t>({70}));
    // Without the app's end, by the destination alone, as before: the connecting one.
    const auto byDestination = identifierRun(identifier->lookUpHolder(maker, destination));
    // The same maker and destination as above, yet a different answer: a result found with the
    // app's end must not be reused for a lookup without it.
    EXPECT_EQ(byDestination.pids, std::vector<std::int32_t>({71}));
    // The end's socket gone: nobody, whoever else connects there.
    sockets.erase(sockets.begin());
    // The new token avoids the answer cached for 903. The listener still occupies the same local
    // end and pid 71 still connects to the destination, but neither may be taken for the holder.
    EXPECT_EQ(identifierRun(identifier->lookUpHolder(testsupport::fakeAuditToken(904, 1), destination, appEnd)).kind,
              K::none);
}

TEST_F(IdentifierFixture, HolderScanBudget) {
    std::vector<ProcessID> pids;
    // Far more processes than the budget allows at 1 ms apiece, so the scan is bound to stop
    // early.
    for (ProcessID pid = 100; pid < 100 + 1530; ++pid) pids.push_back(pid);
    for (ProcessID pid : pids) add(pid, "/usr/bin/p");
    make();
    // The clock moves 1 ms per reading: the first reading sets the deadline, then one per process.
    nanosPerRead = 1'000'000;
    const auto listing = fake.table().processIDs();
    ConnectionHolder::Sources sources{&fake.table(), [] { return SocketTable(); }, [this] { return nanos += nanosPerRead; }};
    const auto outcome = ConnectionHolder::findHolders(1, *ConnectionHolder::Destination::parse("192.0.2.7", 1), sources);
    EXPECT_EQ(outcome.kind, ConnectionHolder::ScanOutcome::Kind::inconclusive);
    // Worked through: the first reading is 1 ms, so the limit is 101 ms. The reading for process
    // 100 is 101 ms, still within it, and the one for process 101 is 102 ms, so 100 processes have
    // been read.
    EXPECT_EQ(outcome.reason, "the scan took over 100 ms, 100 of 1530 processes read");

    // The direct scan has moved the shared counter, so it is set back before the lookup through
    // the identifier.
    nanos = 0;
    nanosPerRead = 0;
    const Bytes maker = testsupport::fakeAuditToken(5, 1);
    const auto destination = *ConnectionHolder::Destination::parse("192.0.2.7", 1);
    nanosPerRead = 1'000'000;
    const auto first = identifierRun(identifier->lookUpHolder(maker, destination));
    EXPECT_EQ(first.kind, AppIdentifier::HolderResolution::Kind::inconclusive);
    // With the clock stopped, a second scan would reach the end of the table and could not be
    // inconclusive. Getting the first answer again therefore proves that it was kept.
    nanosPerRead = 0;
    // Cached, also when inconclusive: no second scan.
    EXPECT_EQ(identifierRun(identifier->lookUpHolder(maker, destination)), first);
}

// Audit tokens of real processes started by the test, identified through the live process table.
TEST(IdentifierRealProcesses, TokensOfChildProcesses) {
    const char* path = "/bin/sleep";
    // posix_spawn wants an argument list of non-const pointers that ends in a null pointer, hence
    // the casts. The 30 seconds keep the children alive through the checks.
    char* const args[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    pid_t first = 0;
    pid_t second = 0;
    ASSERT_EQ(::posix_spawn(&first, path, nullptr, nullptr, args, environ), 0);
    ASSERT_EQ(::posix_spawn(&second, path, nullptr, nullptr, args, environ), 0);
    const auto& table = platform::system::ProcessTable::system();
    const auto a = table.auditToken(first);
    const auto b = table.auditToken(second);
    // The tokens are read through the optionals from here on, so the test stops if either is
    // missing.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(auditTokenPID(*a), first);
    // Both children run the same program with the same arguments and user, and their tokens must
    // still differ.
    EXPECT_NE(*a, *b);
    const auto uid = platform::system::auditToken::word(*a, platform::system::auditToken::effectiveUID);
    EXPECT_EQ(uid, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_EQ(SenderIdentity::credentialsDescription(*a),
              "uid " + std::to_string(::geteuid()) + ", gid " + std::to_string(::getegid()));
    // The path is resolved first because /bin/sleep may be reached through a symbolic link, while
    // a process's executable is reported by its real location.
    const auto expectedPath = standardizedPath(fs::canonical(path).string());
    EXPECT_EQ(auditTokenExecutablePath(*a), expectedPath);

    // Declared before the sender and the identifier because the sources point into it; it has to
    // be destroyed after them.
    const platform::system::SystemProcessAttribution attribution;
    const SenderIdentity sender(SenderIdentity::liveSources(attribution.responsible));
    AppIdentifier::Sources sources;
    sources.bundles = &attribution.bundles;
    sources.sender = &sender;
    // The test's own pid, as this identifier works on the live process table and not on the fake
    // one.
    sources.ownPID = static_cast<std::int32_t>(::getpid());
    AppIdentifier identifier(sources, platform::runtime::Executor::shared().executor());
    const auto identity = identifierRun(identifier.identify(*a, std::nullopt));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->executablePath, expectedPath);
    EXPECT_FALSE(identity->scriptPath);

    ::kill(first, SIGKILL);
    ::kill(second, SIGKILL);
    // The wait matters as much as the kill: until it is reaped, a killed child keeps its pid in
    // the process table. The status is not looked at.
    int status = 0;
    ::waitpid(first, &status, 0);
    ::waitpid(second, &status, 0);
    // Gone: the token no longer names a live process, and a fresh identification fails over.
    EXPECT_TRUE(table.isGone(first, &*a));
    // The second child is checked by its token alone: the token is still well formed, but no path
    // comes back for a process that has ended.
    EXPECT_EQ(auditTokenExecutablePath(*b), std::nullopt);
}

} // namespace
} // namespace muvelo
