#include "platform/system/AuditToken.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/DescriptorLimits.h"
#include "platform/system/ProcessIdentityCache.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/system/SocketTable.h"
#include "platform/system/testing/FakeProcessTable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace muvelo::platform::system {
namespace {

using testing::FakeProcess;
using testing::FakeProcessTable;

FakeProcess fp(ProcessID pid, std::string executable, const std::function<void(FakeProcess&)>& more = {}) {
    FakeProcess p;
    p.pid = pid;
    p.executable = std::move(executable);
    if (more) more(p);
    return p;
}

TEST(ProcessInfoFake, ExecutablePathRules) {
    FakeProcessTable fake;
    fake.add(fp(10, "/opt/app/bin/tool (deleted)"));
    fake.add(fp(11, "/" + std::string(1023, 'x')));
    fake.add(fp(12, "/" + std::string(1022, 'y')));
    fake.add(fp(13, ""));
    const auto& t = fake.table();
    EXPECT_EQ(t.executablePath(10).value, "/opt/app/bin/tool");
    EXPECT_EQ(t.executablePath(11).errnoValue, ENAMETOOLONG);
    EXPECT_EQ(t.executablePath(12).value->size(), 1023u);
    EXPECT_EQ(t.executablePath(99).errnoValue, ESRCH);
    EXPECT_EQ(t.executablePath(0).errnoValue, ESRCH);

    // No exec path (a kernel thread): the area still parses, with an empty path.
    const auto area = t.argumentArea(13);
    ASSERT_TRUE(area);
    EXPECT_EQ(*area.value, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ProcessInfoFake, ParentSessionAndStartTimeComeFromStat) {
    FakeProcessTable fake;
    fake.add(fp(20, "/usr/bin/a (b) c", [&](FakeProcess& p) { p.parent = 1; p.session = 7; p.startTime = 4294967296u + 5; }));
    fake.add(fp(21, "/usr/bin/x", [&](FakeProcess& p) { p.parent = 20; }));
    const auto& t = fake.table();
    EXPECT_FALSE(t.parent(20));
    EXPECT_EQ(t.parent(21), 20);
    const auto s = t.stat(20);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session, 7);
    // Only the low 32 bits of the start time make the generation.
    const auto token = t.auditToken(20);
    ASSERT_TRUE(token);
    EXPECT_EQ(auditToken::word(*token, auditToken::generation), 5u);
    EXPECT_EQ(auditToken::word(*token, auditToken::loginUID), 0xFFFFFFFFu);
    EXPECT_FALSE(t.currentDirectory(20));
}

TEST(ProcessInfoFake, AReusedPidReadsAsGoneForTheOldToken) {
    FakeProcessTable fake;
    fake.add(fp(30, "/usr/bin/old", [&](FakeProcess& p) { p.startTime = 100; p.uid = 501; p.gid = 20; p.loginUID = 501; }));
    const auto& t = fake.table();
    const auto old = t.auditToken(30);
    ASSERT_TRUE(old);
    EXPECT_EQ(auditToken::word(*old, auditToken::effectiveUID), 501u);
    EXPECT_EQ(auditToken::word(*old, auditToken::effectiveGID), 20u);
    EXPECT_EQ(auditToken::word(*old, auditToken::loginUID), 501u);
    EXPECT_FALSE(t.isGone(30, &*old));

    fake.add(fp(30, "/usr/bin/new", [&](FakeProcess& p) { p.startTime = 101; }));
    const auto fresh = t.auditToken(30);
    EXPECT_NE(*fresh, *old);
    EXPECT_TRUE(t.isGone(30, &*old));
    EXPECT_FALSE(t.isGone(30, &*fresh));
    EXPECT_FALSE(t.isGone(30));
    // A token too short to hold a generation is judged by the pid alone.
    const Bytes shortToken(24, 0);
    EXPECT_FALSE(t.isGone(30, &shortToken));

    fake.remove(30);
    EXPECT_TRUE(t.isGone(30));
    EXPECT_FALSE(t.auditToken(30));
}

// A token comes from a recent reading while it is young and its process is the same one; a process
// gone, a pid reused or an answer past its lifetime reads again.
TEST(ProcessInfoFake, AuditTokenCacheKeepsAnAnswerOnlyForItsProcessAndLifetime) {
    FakeProcessTable fake;
    fake.add(fp(50, "/usr/bin/busy", [&](FakeProcess& p) { p.startTime = 7; p.loginUID = 501; }));
    fake.add(fp(51, "/usr/bin/other", [&](FakeProcess& p) { p.startTime = 8; }));
    const auto& t = fake.table();
    auto now = std::chrono::steady_clock::time_point{};
    AuditTokenCache cache(t, std::chrono::milliseconds(1000), 64, [&] { return now; });
    const auto loginOf = [&](ProcessID pid) {
        const auto token = cache.token(pid);
        return token ? std::optional<std::uint32_t>(auditToken::word(*token, auditToken::loginUID)) : std::nullopt;
    };
    const auto rewriteLogin = [&](ProcessID pid, const char* text) {
        std::ofstream(t.procRoot() + "/" + std::to_string(pid) + "/loginuid", std::ios::trunc) << text;
    };

    ASSERT_EQ(loginOf(50), 501u);
    EXPECT_EQ(cache.token(50), t.auditToken(50));
    // The process's files change under a young answer: it stands, until its lifetime is over.
    rewriteLogin(50, "502");
    now += std::chrono::milliseconds(999);
    EXPECT_EQ(loginOf(50), 501u);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(loginOf(50), 502u);

    // Another process under the same pid is read at once, however young the answer.
    fake.add(fp(50, "/usr/bin/next", [&](FakeProcess& p) { p.startTime = 9; p.loginUID = 600; }));
    const auto next = cache.token(50);
    ASSERT_TRUE(next);
    EXPECT_EQ(auditToken::word(*next, auditToken::generation), 9u);
    EXPECT_EQ(auditToken::word(*next, auditToken::loginUID), 600u);

    // A gone process has no token, cached or not; others keep theirs.
    fake.remove(50);
    EXPECT_FALSE(cache.token(50));
    EXPECT_EQ(cache.token(51), t.auditToken(51));
    EXPECT_FALSE(cache.token(0));
}

// At its limit the cache makes room: every process still gets its own token.
TEST(ProcessInfoFake, AuditTokenCacheAtItsLimitStillAnswersEachProcess) {
    FakeProcessTable fake;
    for (ProcessID pid = 60; pid < 66; ++pid) fake.add(fp(pid, "/usr/bin/p", [&](FakeProcess& p) { p.startTime = pid; }));
    const auto& t = fake.table();
    AuditTokenCache cache(t, std::chrono::seconds(1), 2);
    for (int round = 0; round < 2; ++round)
        for (ProcessID pid = 60; pid < 66; ++pid) {
            const auto token = cache.token(pid);
            ASSERT_TRUE(token);
            EXPECT_EQ(auditToken::word(*token, auditToken::generation), static_cast<std::uint32_t>(pid));
        }
}

TEST(ProcessInfoFake, DescriptorTypesAndSocketOwner) {
    FakeProcessTable fake;
    fake.add(fp(40, "/usr/bin/s", [&](FakeProcess& p) { p.descriptors = {{0, "/dev/null"}, {3, "socket:[777]"}, {4, "pipe:[9]"},
                              {5, "anon_inode:[eventpoll]"}, {6, "socket:[notanumber]"}}; }));
    fake.add(fp(41, "/usr/bin/e"));
    const auto& t = fake.table();
    auto entries = t.descriptors(40);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 5u);
    std::map<int, DescriptorEntry> byFD;
    for (auto e : *entries) byFD[e.fd] = e;
    EXPECT_EQ(byFD[0].type, DescriptorEntry::typeVnode);
    EXPECT_EQ(byFD[3].type, DescriptorEntry::typeSocket);
    EXPECT_EQ(byFD[3].socketInode, 777u);
    EXPECT_EQ(byFD[4].type, DescriptorEntry::typePipe);
    EXPECT_EQ(byFD[5].type, DescriptorEntry::typeKqueue);
    EXPECT_EQ(byFD[6].type, DescriptorEntry::typeVnode);
    // No descriptors reads as unreadable.
    EXPECT_FALSE(t.descriptors(41));
    EXPECT_FALSE(t.descriptors(42));

    EXPECT_EQ(t.socketOwner(777).owner, 40);
    const auto missing = t.socketOwner(778);
    EXPECT_FALSE(missing.owner);
    EXPECT_TRUE(missing.complete);
}

TEST(ProcessInfoFake, ASocketSharedAcrossAForkBelongsToTheOldestOrTheNewestHolder) {
    FakeProcessTable fake;
    for (ProcessID pid : {70, 40, 55})
        fake.add(fp(pid, "/usr/bin/server", [](FakeProcess& p) { p.descriptors = {{3, "socket:[888]"}}; }));
    fake.add(fp(90, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[889]"}}; }));
    const auto& t = fake.table();
    EXPECT_EQ(t.socketOwner(888).owner, 40);
    EXPECT_EQ(t.socketOwner(888, ProcessTable::noBudget, SocketOwnerOrder::newestFirst).owner, 70);
    SocketOwnerCache cache(t);
    EXPECT_EQ(cache.owner(888).owner, 70);
    EXPECT_EQ(cache.owner(888, ProcessTable::noBudget, SocketOwnerOrder::oldestFirst).owner, 70)
        << "a holder known to the cache is still a holder";
}

// Past a wrap-around of the pids the processes started since hold the lowest ones: newest first is
// counted down from the last pid given, then down from the top, and oldest first the other way. A
// client started after the wrap is read first, within a budget that covers it alone, however many
// processes from before hold higher pids.
TEST(ProcessInfoFake, AfterAPidWrapAroundTheAgeIsCountedFromTheLastPidGiven) {
    FakeProcessTable fake;
    // Before the wrap: 32000 forked 32500, both holding socket 888, and many others hold sockets of
    // their own. After it: 350 was handed 888 too, and the client 400 made 999.
    fake.add(fp(32000, "/usr/bin/server", [](FakeProcess& p) { p.descriptors = {{3, "socket:[888]"}}; }));
    fake.add(fp(32500, "/usr/bin/server", [](FakeProcess& p) { p.descriptors = {{3, "socket:[888]"}}; }));
    for (ProcessID pid = 30000; pid < 30400; pid += 10)
        fake.add(fp(pid, "/usr/bin/busy",
                    [pid](FakeProcess& p) { p.descriptors = {{3, "socket:[" + std::to_string(5000 + pid) + "]"}}; }));
    fake.add(fp(300, "/usr/bin/server", [](FakeProcess& p) { p.descriptors = {{3, "socket:[777]"}}; }));
    fake.add(fp(350, "/usr/bin/server", [](FakeProcess& p) { p.descriptors = {{3, "socket:[888]"}}; }));
    fake.add(fp(400, "/usr/bin/client", [](FakeProcess& p) { p.descriptors = {{3, "socket:[999]"}}; }));
    fake.setLastProcessID(400);
    const auto& t = fake.table();
    EXPECT_EQ(t.socketOwner(888).owner, 32000) << "the oldest holder is the one from before the wrap";
    EXPECT_EQ(t.socketOwner(888, ProcessTable::noBudget, SocketOwnerOrder::newestFirst).owner, 350);
    {
        SocketOwnerCache cache(t);
        EXPECT_EQ(cache.owner(888).owner, 350);
    }
    // The listing, then the client's one link: no other process is read.
    SocketOwnerCache cache(t);
    const auto search = cache.owner(999, SocketOwnerCache::EntryBudget{t.processIDs().entriesRead + 2});
    EXPECT_EQ(search.owner, std::optional<ProcessID>(400));
    EXPECT_EQ(search.foldersRead, 1u);

    // Where the last pid given is unknown the pid alone tells the age.
    FakeProcessTable unknown;
    for (ProcessID pid : {32000, 350})
        unknown.add(fp(pid, "/usr/bin/server", [](FakeProcess& p) { p.descriptors = {{3, "socket:[888]"}}; }));
    EXPECT_EQ(unknown.table().socketOwner(888).owner, 350);
    EXPECT_EQ(unknown.table().socketOwner(888, ProcessTable::noBudget, SocketOwnerOrder::newestFirst).owner, 32000);
}

TEST(ProcessInfoFake, TheSocketOwnerCacheConfirmsWhatItKnowsAndScansAgainWhenItIsWrong) {
    FakeProcessTable fake;
    fake.add(fp(40, "/usr/bin/a", [](FakeProcess& p) { p.descriptors = {{3, "socket:[700]"}}; }));
    fake.add(fp(50, "/usr/bin/b", [](FakeProcess& p) { p.descriptors = {{3, "socket:[800]"}, {4, "socket:[801]"}}; }));
    const auto& t = fake.table();
    SocketOwnerCache cache(t);
    EXPECT_EQ(cache.owner(800).owner, 50);
    // 801 was seen by that scan: no time at all is enough to answer it, where a scan could not.
    const auto known = cache.owner(801, ProcessTable::Seconds(0));
    EXPECT_EQ(known.owner, 50);
    EXPECT_TRUE(known.complete);
    EXPECT_FALSE(t.socketOwner(801, ProcessTable::Seconds(0)).complete);

    // The socket moved to another process (and its old holder's pid was reused): found anew.
    fake.add(fp(50, "/usr/bin/c", [](FakeProcess& p) { p.descriptors = {{3, "socket:[800]"}}; }));
    fake.add(fp(60, "/usr/bin/d", [](FakeProcess& p) { p.descriptors = {{5, "socket:[801]"}}; }));
    EXPECT_EQ(cache.owner(801).owner, 60);
    // Gone everywhere: no owner, and the search was complete.
    fake.remove(60);
    const auto gone = cache.owner(801);
    EXPECT_FALSE(gone.owner);
    EXPECT_TRUE(gone.complete);
    EXPECT_EQ(cache.owner(700).owner, 40);

    // A cache too small for one scan's findings still answers right.
    SocketOwnerCache tiny(t, 1);
    EXPECT_EQ(tiny.owner(800).owner, 50);
    EXPECT_EQ(tiny.owner(700).owner, 40);
    EXPECT_EQ(tiny.owner(800).owner, 50);
}

// A socket the cache has seen is answered by the one link that confirms it, and only while that link
// names it: whatever became of its holder since (its pid given to another process, the socket handed
// to another process, the process gone), no stale entry names the wrong program. Each change is met
// with the holder's folder kept from a listing and with its link read by path.
TEST(ProcessInfoFake, ASeenSocketNamesItsHolderOnlyWhileTheHolderHoldsIt) {
    using Fds = std::vector<std::pair<int, std::string>>;
    struct Row {
        const char* what;
        // After the change: pid, start time, descriptors; the client 40 is left out when absent.
        std::vector<std::tuple<ProcessID, std::uint64_t, Fds>> now;
        std::optional<ProcessID> owner;
        // Answered by the one link, nothing else read: through the kept folder, by path. A kept
        // folder is its process's alone; a link read by path naming the socket is a holder's, whoever
        // runs at the pid now.
        bool confirmedThroughFolder, confirmedByPath;
    };
    const Row rows[] = {
        {"still held where it was seen", {{40, 1, {{3, "socket:[700]"}, {4, "socket:[701]"}, {5, "socket:[702]"}}}}, 40, true,
         true},
        {"the pid given to another process, another socket at that number",
         {{40, 2, {{3, "socket:[900]"}, {4, "socket:[901]"}}}}, std::nullopt, false, false},
        {"the pid given to another process, which was handed the socket there", {{40, 2, {{4, "socket:[701]"}}}}, 40, false,
         true},
        {"handed to another process, its number closed", {{40, 1, {{3, "socket:[700]"}}}, {50, 1, {{7, "socket:[701]"}}}}, 50,
         false, false},
        {"handed to another process, its number reused",
         {{40, 1, {{3, "socket:[700]"}, {4, "socket:[703]"}}}, {50, 1, {{7, "socket:[701]"}}}}, 50, false, false},
        {"the process gone", {}, std::nullopt, false, false},
        {"the process gone, its socket with the process it forked", {{60, 1, {{4, "socket:[701]"}}}}, 60, false, false},
    };
    for (const bool keptFolder : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (keptFolder ? ", the folder kept" : ", read by path"));
            FakeProcessTable fake;
            fake.add(fp(30, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[600]"}}; }));
            fake.add(fp(40, "/usr/bin/client", [](FakeProcess& p) { p.descriptors = {{3, "socket:[700]"}, {4, "socket:[701]"}}; }));
            SocketOwnerCache cache(fake.table());
            // A scan finds 700 and sees 701 beside it.
            ASSERT_EQ(cache.owner(700).owner, 40);
            if (keptFolder) {
                // A listing of the recent owner finds its new socket and keeps its folder.
                fake.setDescriptors(40, {{3, "socket:[700]"}, {4, "socket:[701]"}, {5, "socket:[702]"}});
                ASSERT_EQ(cache.owner(702).foldersRead, 1u);
            }
            // The client itself (start time 1) closes and opens in place; any other process is new.
            const auto itself = [](const auto& process) { return std::get<0>(process) == 40 && std::get<1>(process) == 1; };
            if (std::none_of(row.now.begin(), row.now.end(), itself)) fake.remove(40);
            for (const auto& process : row.now) {
                const auto& [pid, startTime, fds] = process;
                if (itself(process)) {
                    fake.setDescriptors(40, fds);
                    continue;
                }
                fake.add(fp(pid, pid == 40 ? "/usr/bin/client" : "/usr/bin/next", [&](FakeProcess& p) {
                    p.startTime = startTime;
                    p.descriptors = fds;
                }));
            }
            const auto search = cache.owner(701);
            EXPECT_EQ(search.owner, row.owner);
            EXPECT_TRUE(search.complete);
            EXPECT_EQ(search.guessesRead + search.foldersRead + search.entriesRead == 0,
                      keptFolder ? row.confirmedThroughFolder : row.confirmedByPath);
            // Asked again, it is what the search found.
            EXPECT_EQ(cache.owner(701).owner, row.owner);
        }
    }
}

// The cache's index is bounded: a limit below what one scan sees keeps nothing of it and each look-up
// searches again, one at the limit drops what it held to take the next findings; every answer is
// right either way. A socket its program has closed (inode 0) is nobody's, and nothing is read.
TEST(ProcessInfoFake, TheSocketOwnerCachesIndexIsBoundedAndAnswersRightAtItsLimit) {
    FakeProcessTable fake;
    for (ProcessID pid = 40; pid < 44; ++pid)
        fake.add(fp(pid, "/usr/bin/client", [pid](FakeProcess& p) {
            for (int fd = 3; fd < 6; ++fd)
                p.descriptors.push_back({fd, "socket:[" + std::to_string(100 * pid + fd) + "]"});
        }));
    for (const std::size_t limit : {std::size_t{1}, std::size_t{4}, std::size_t{12}}) {
        SCOPED_TRACE(limit);
        SocketOwnerCache cache(fake.table(), limit);
        for (int round = 0; round < 2; ++round)
            for (ProcessID pid = 40; pid < 44; ++pid)
                for (int fd = 3; fd < 6; ++fd) {
                    const std::uint64_t inode = static_cast<std::uint64_t>(100 * pid + fd);
                    EXPECT_EQ(cache.owner(inode).owner, pid) << inode;
                }
        const auto closed = cache.owner(0);
        EXPECT_FALSE(closed.owner);
        EXPECT_EQ(closed.guessesRead + closed.foldersRead + closed.socketsRead + closed.linksRead + closed.entriesRead, 0u);
    }
}

// A recent owner's folder, kept open from its listing, answers the next look-ups' guesses; once its
// process is gone and another takes the id, the kept folder finds nothing (never the old process's
// sockets), and the new process's sockets are found by a fresh listing.
TEST(ProcessInfoFake, TheSocketOwnerCacheReadsAKeptFolderOnlyWhileItsProcessLasts) {
    FakeProcessTable fake;
    fake.add(fp(50, "/usr/bin/client", [](FakeProcess& p) { p.descriptors = {{3, "socket:[800]"}}; }));
    const auto& t = fake.table();
    SocketOwnerCache cache(t);
    EXPECT_EQ(cache.owner(800).owner, 50);
    // The same process's next sockets, the second at the number the first was found at.
    fake.setDescriptors(50, {{3, "socket:[800]"}, {4, "socket:[801]"}});
    EXPECT_EQ(cache.owner(801).owner, 50);
    fake.setDescriptors(50, {{3, "socket:[800]"}, {4, "socket:[802]"}});
    const auto guessed = cache.owner(802);
    EXPECT_EQ(guessed.owner, 50);
    EXPECT_EQ(guessed.foldersRead, 0u);

    // Process 50 ends; another is given the id and holds other sockets at the same numbers.
    fake.remove(50);
    fake.add(fp(50, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[900]"}, {4, "socket:[901]"}}; }));
    struct Case {
        std::uint64_t inode;
        std::optional<ProcessID> owner;
    };
    for (const Case c : {Case{802, std::nullopt}, Case{901, 50}, Case{800, std::nullopt}, Case{900, 50}}) {
        SCOPED_TRACE(c.inode);
        EXPECT_EQ(cache.owner(c.inode).owner, c.owner);
    }
}

// A listing given the folder a listing before kept lists that same folder again while its process
// lasts, and tells the numbers read that hold no socket apart; once another process has the id, the
// folder is opened afresh and only the new process's descriptors are read.
TEST(ProcessInfoFake, AListingOfSocketsReadsAKeptFolderAgainWhileItsProcessLasts) {
    FakeProcessTable fake;
    fake.add(fp(50, "/usr/bin/client", [](FakeProcess& p) {
        p.descriptors = {{0, "/dev/null"}, {3, "socket:[800]"}, {4, "pipe:[9]"}};
    }));
    const auto& t = fake.table();
    std::shared_ptr<const DescriptorFolder> folder;
    std::map<std::int32_t, std::uint64_t> sockets;
    std::vector<std::int32_t> others;
    const auto list = [&] {
        sockets.clear();
        others.clear();
        const bool listed = t.socketsInOrder(
            50, [](std::vector<std::int32_t>&& numbers) { return std::move(numbers); },
            [&](std::int32_t fd, std::uint64_t inode) { return sockets.emplace(fd, inode), true; }, &folder,
            [&](std::int32_t fd) { others.push_back(fd); });
        std::sort(others.begin(), others.end());
        return listed;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        bool sameFolder;
        std::map<std::int32_t, std::uint64_t> sockets;
        std::vector<std::int32_t> others;
    };
    const DescriptorFolder* first = nullptr;
    const Step steps[] = {
        {"first listing", [] {}, false, {{3, 800}}, {0, 4}},
        {"the same process closes and opens",
         [&] { fake.setDescriptors(50, {{0, "/dev/null"}, {3, "socket:[801]"}, {5, "socket:[802]"}}); }, true,
         {{3, 801}, {5, 802}}, {0}},
        {"the id given to another process",
         [&] { fake.add(fp(50, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[900]"}}; })); },
         false, {{3, 900}}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(list());
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder.get() == first, step.sameFolder);
        first = folder.get();
        EXPECT_EQ(sockets, step.sockets);
        EXPECT_EQ(others, step.others);
    }
    fake.remove(50);
    EXPECT_FALSE(list()) << "a gone process's kept folder lists nothing, and nothing is opened in its place";
}

// A socket opened at a number that held a file at the recent owner's last listing is still found
// in that owner's descriptors, without a scan of every process.
TEST(ProcessInfoFake, TheSocketOwnerCacheFindsASocketWhereAFileWas) {
    FakeProcessTable fake;
    fake.add(fp(40, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[700]"}}; }));
    fake.add(fp(50, "/usr/bin/client", [](FakeProcess& p) { p.descriptors = {{3, "/tmp/log"}, {4, "socket:[800]"}}; }));
    const auto& t = fake.table();
    SocketOwnerCache cache(t);
    EXPECT_EQ(cache.owner(800).owner, 50);
    fake.setDescriptors(50, {{3, "/tmp/log"}, {4, "socket:[800]"}, {5, "socket:[801]"}});
    EXPECT_EQ(cache.owner(801).owner, 50);
    fake.setDescriptors(50, {{3, "socket:[802]"}, {4, "socket:[800]"}, {5, "socket:[801]"}});
    const auto search = cache.owner(802);
    EXPECT_EQ(search.owner, 50);
    EXPECT_EQ(search.entriesRead, 0u) << "found among the recent owner's descriptors, before any scan";
}

// A search bounded by entries read finds an owner however slowly the machine reads, and gives up
// (incomplete) only once the entries run out: the listing's, then one per process and socket read.
TEST(ProcessInfoFake, TheSocketOwnerSearchIsBoundedByEntriesReadNotTime) {
    FakeProcessTable fake;
    // Newest first: 100 is read first, then 90, ..., 10 (the owner) last.
    for (ProcessID pid = 10; pid <= 100; pid += 10)
        fake.add(fp(pid, "/usr/bin/p", [pid](FakeProcess& p) {
            p.descriptors = {{3, "socket:[" + std::to_string(pid == 10 ? 999 : 500 + pid) + "]"}};
        }));
    const auto& t = fake.table();
    struct Case {
        std::size_t entries;
        bool found;
    };
    for (const Case c : {Case{1u << 18, true}, Case{0, false}, Case{12, false}}) {
        SCOPED_TRACE(c.entries);
        SocketOwnerCache cache(t);
        const auto search = cache.owner(999, SocketOwnerCache::EntryBudget{c.entries});
        EXPECT_EQ(search.owner.has_value(), c.found);
        EXPECT_EQ(search.complete, c.found);
        if (c.found) {
            EXPECT_EQ(*search.owner, 10);
        }
    }
    // The listing itself is bounded too.
    EXPECT_FALSE(t.processIDs(std::size_t{3}).complete);
    EXPECT_EQ(t.processIDs(std::size_t{1} << 18).processIDs.size(), 10u);
}

// A search stops once its caller finds the socket gone (a client that closed while it ran): nobody
// can hold it any more, and reading on would be in vain. A socket already closed (inode 0) costs
// nothing at all. The caller is asked before the scan and then every few processes.
TEST(ProcessInfoFake, ASearchEndsOnceItsSocketIsGone) {
    FakeProcessTable fake;
    // Newest first: 200 is read first, ..., 1 (the owner) last.
    for (ProcessID pid = 1; pid <= 200; ++pid)
        fake.add(fp(pid, "/usr/bin/p", [pid](FakeProcess& p) {
            p.descriptors = {{3, "socket:[" + std::to_string(pid == 1 ? 999 : 5000 + pid) + "]"}, {4, "/dev/null"}};
        }));
    struct Row {
        const char* name;
        std::uint64_t inode;
        int thereFor;  // how many questions the socket is still there for; -1: always
        bool found;
        std::size_t foldersAtMost;
    };
    const Row rows[] = {{"there all along: found, every process read", 999, -1, true, 200},
                        {"gone before the scan: no process read", 999, 0, false, 0},
                        {"gone during the scan: the scan stops", 999, 2, false, 64},
                        {"closed already (inode 0): nothing read", 0, -1, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketOwnerCache cache(fake.table());
        int asked = 0;
        const auto search = cache.owner(row.inode, SocketOwnerCache::EntryBudget{}, SocketOwnerOrder::newestFirst,
                                        [&] { return row.thereFor < 0 || asked++ < row.thereFor; });
        EXPECT_EQ(search.owner.has_value(), row.found);
        EXPECT_EQ(search.abandoned, !row.found && row.inode != 0);
        EXPECT_LE(search.foldersRead, row.foldersAtMost);
        if (row.found) {
            EXPECT_EQ(search.linksRead, 2u * 200);
        }
        if (row.foldersAtMost == 0) {
            EXPECT_EQ(search.linksRead + search.guessesRead + search.entriesRead, 0u);
        }
    }
}

TEST(ProcessInfoFake, ANewSocketOfARecentOwnerIsFoundWithoutAScan) {
    FakeProcessTable fake;
    fake.add(fp(40, "/usr/bin/browser", [](FakeProcess& p) { p.descriptors = {{3, "socket:[700]"}}; }));
    for (ProcessID pid = 41; pid < 60; ++pid)
        fake.add(fp(pid, "/usr/bin/newer", [](FakeProcess& p) { p.descriptors = {{3, "socket:[900]"}}; }));
    const auto& t = fake.table();
    SocketOwnerCache cache(t);
    EXPECT_EQ(cache.owner(700).owner, 40);
    // The app opened another socket after that scan: no scan is needed (none could run in no time).
    fake.add(fp(40, "/usr/bin/browser", [](FakeProcess& p) { p.descriptors = {{3, "socket:[700]"}, {4, "socket:[701]"}}; }));
    const auto fresh = cache.owner(701, ProcessTable::Seconds(0));
    EXPECT_EQ(fresh.owner, 40);
    EXPECT_TRUE(fresh.complete);
    // A socket none of the recent owners holds still takes the scan, and its owner is found.
    fake.add(fp(61, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[702]"}}; }));
    EXPECT_FALSE(cache.owner(702, ProcessTable::Seconds(0)).complete);
    EXPECT_EQ(cache.owner(702).owner, 61);
    // Recent owners are few: after four others answered, the first is found by a scan again.
    for (ProcessID pid = 62; pid < 66; ++pid) {
        const auto inode = std::to_string(1000 + pid);
        fake.add(fp(pid, "/usr/bin/more", [&](FakeProcess& p) { p.descriptors = {{3, "socket:[" + inode + "]"}}; }));
        EXPECT_EQ(cache.owner(1000 + pid).owner, pid);
    }
    fake.add(fp(40, "/usr/bin/browser", [](FakeProcess& p) { p.descriptors = {{5, "socket:[703]"}}; }));
    EXPECT_FALSE(cache.owner(703, ProcessTable::Seconds(0)).owner);
    EXPECT_EQ(cache.owner(703).owner, 40);
}

// A recent owner's new socket is found whatever number it took: one free before, one freed and
// reused since, one past a file; a pid now run by another program answers only for the sockets that
// program holds.
TEST(ProcessInfoFake, ARecentOwnersNewSocketIsFoundWhateverNumberItTook) {
    FakeProcessTable fake;
    const auto app = [&](ProcessID pid, const char* exe, std::vector<std::pair<std::int32_t, std::string>> fds) {
        fake.add(fp(pid, exe, [&](FakeProcess& p) {
            for (auto& [fd, target] : fds) p.descriptors.push_back({fd, target});
        }));
    };
    app(40, "/usr/bin/browser", {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}, {3, "socket:[700]"}, {5, "socket:[701]"}});
    const auto& t = fake.table();
    SocketOwnerCache cache(t);
    ASSERT_EQ(cache.owner(700).owner, 40);
    struct Case {
        const char* what;
        std::vector<std::pair<std::int32_t, std::string>> fds;
        std::uint64_t inode;
        std::optional<ProcessID> owner;
    };
    const std::vector<Case> cases = {
        {"at the lowest free number", {{3, "socket:[700]"}, {4, "socket:[702]"}, {5, "socket:[701]"}}, 702, 40},
        {"past another new socket", {{3, "socket:[700]"}, {4, "socket:[703]"}, {5, "socket:[701]"}, {6, "socket:[704]"}}, 704, 40},
        {"at a number an earlier answer held", {{3, "socket:[700]"}, {4, "socket:[703]"}, {5, "socket:[701]"}, {6, "socket:[704]"}}, 703, 40},
        {"at a number reused since", {{3, "socket:[705]"}, {4, "socket:[703]"}, {5, "socket:[701]"}, {6, "socket:[704]"}}, 705, 40},
        {"a file at the free number", {{3, "socket:[705]"}, {4, "socket:[703]"}, {5, "socket:[701]"}, {6, "socket:[704]"},
                                       {7, "/tmp/log"}, {8, "socket:[706]"}}, 706, 40},
        {"gone from the process", {{3, "socket:[705]"}}, 703, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::int32_t, std::string>> fds = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
        fds.insert(fds.end(), c.fds.begin(), c.fds.end());
        app(40, "/usr/bin/browser", fds);
        EXPECT_EQ(cache.owner(c.inode).owner, c.owner);
    }
    // The pid now runs another program: its sockets are its own, the browser's are nobody's there.
    app(40, "/usr/bin/other", {{0, "/dev/null"}, {4, "socket:[800]"}});
    EXPECT_EQ(cache.owner(800).owner, 40);
    EXPECT_FALSE(cache.owner(705).owner);
    app(41, "/usr/bin/browser", {{3, "socket:[705]"}});
    EXPECT_EQ(cache.owner(705).owner, 41);
}

// A client that closes a connection and opens the next gets the number back: the numbers that
// answered longest ago are read first, one link each, and a link naming the socket is proof; any
// other finding falls back to reading the folder, and the answer is right either way.
TEST(ProcessInfoFake, ARecentOwnersNewSocketIsGuessedAtANumberThatAnsweredBefore) {
    using Fds = std::vector<std::pair<int, std::string>>;
    struct Case {
        const char* what;
        // Processes after the change: pid, start time, descriptors.
        std::vector<std::tuple<ProcessID, std::uint64_t, Fds>> now;
        std::optional<ProcessID> owner;
        std::size_t guessesRead, foldersRead;
    };
    const std::vector<Case> cases = {
        {"the number answered longest ago holds it", {{40, 1, {{3, "socket:[702]"}, {4, "socket:[701]"}}}}, 40, 1, 0},
        {"that number now holds another socket",
         {{40, 1, {{3, "socket:[703]"}, {4, "socket:[701]"}, {5, "socket:[702]"}}}}, 40, 2, 1},
        {"that number is closed", {{40, 1, {{4, "socket:[701]"}, {5, "socket:[702]"}}}}, 40, 2, 1},
        {"the pid now runs another process, which holds it there", {{40, 2, {{3, "socket:[702]"}}}}, 40, 1, 0},
        {"the pid now runs another process, the socket is elsewhere",
         {{40, 2, {{3, "socket:[800]"}}}, {41, 1, {{3, "socket:[702]"}}}}, 41, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcessTable fake;
        fake.add(fp(40, "/usr/bin/client", [](FakeProcess& p) { p.descriptors = {{3, "socket:[700]"}, {4, "socket:[701]"}}; }));
        SocketOwnerCache cache(fake.table());
        ASSERT_EQ(cache.owner(700).owner, 40);
        ASSERT_EQ(cache.owner(701).owner, 40);
        fake.remove(40);
        for (const auto& [pid, startTime, fds] : c.now)
            fake.add(fp(pid, "/usr/bin/client", [&](FakeProcess& p) {
                p.startTime = startTime;
                p.descriptors = fds;
            }));
        const auto search = cache.owner(702);
        EXPECT_EQ(search.owner, c.owner);
        EXPECT_EQ(search.guessesRead, c.guessesRead);
        EXPECT_EQ(search.foldersRead, c.foldersRead);
    }
}

// The steady state of a busy client: connections closed and opened in turn each cost one link read,
// and one held open all along stops being guessed first.
TEST(ProcessInfoFake, AClientCyclingItsConnectionsCostsOneLinkReadEach) {
    FakeProcessTable fake;
    std::map<int, std::uint64_t> open = {{3, 1000}, {4, 1001}, {5, 1002}, {6, 1003}};
    const auto publish = [&] {
        fake.add(fp(40, "/usr/bin/client", [&](FakeProcess& p) {
            for (const auto& [fd, inode] : open) p.descriptors.push_back({fd, "socket:[" + std::to_string(inode) + "]"});
        }));
    };
    publish();
    SocketOwnerCache cache(fake.table());
    for (const auto& [fd, inode] : open) ASSERT_EQ(cache.owner(inode).owner, 40);
    std::uint64_t next = 2000;
    std::size_t guesses = 0, folders = 0;
    constexpr int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        const int fd = 4 + round % 3; // 3 stays open all along
        open[fd] = next;
        publish();
        const auto search = cache.owner(next++);
        EXPECT_EQ(search.owner, 40);
        guesses += search.guessesRead;
        folders += search.foldersRead;
    }
    EXPECT_EQ(folders, 0u);
    // The one held open is read first only until its patience runs out.
    EXPECT_LE(guesses, rounds + 8);
}

// What a look-up learned is not read again in vain: numbers guessed in vain are left out of the
// folder's reading that follows, and a number found holding a newer socket is guessed last, as the
// look-ups running alongside, whose sockets are elsewhere, would read it first too.
TEST(ProcessInfoFake, ALookUpReadsNoNumberTwiceAndGuessesANumberFoundReusedLast) {
    using Fds = std::vector<std::pair<int, std::string>>;
    const auto sockets = [](std::map<int, std::uint64_t> open) {
        Fds fds;
        for (const auto& [fd, inode] : open) fds.push_back({fd, "socket:[" + std::to_string(inode) + "]"});
        return fds;
    };
    FakeProcessTable fake;
    const auto client = [&](const Fds& fds) { fake.add(fp(40, "/usr/bin/client", [&](FakeProcess& p) { p.descriptors = fds; })); };

    // Ten connections answered at 3 to 12; the one answered last (12) is replaced, the rest held on.
    std::map<int, std::uint64_t> open;
    for (int fd = 3; fd <= 12; ++fd) open[fd] = 700u + static_cast<std::uint64_t>(fd);
    client(sockets(open));
    SocketOwnerCache cache(fake.table());
    for (const auto& [fd, inode] : open) ASSERT_EQ(cache.owner(inode).owner, 40);
    open[12] = 800;
    client(sockets(open));
    const auto replaced = cache.owner(800);
    EXPECT_EQ(replaced.owner, 40);
    EXPECT_EQ(replaced.guessesRead, 8u);
    EXPECT_EQ(replaced.foldersRead, 1u);
    // 11 and 12: not the eight just guessed.
    EXPECT_EQ(replaced.socketsRead, 2u);

    // Three answered at 3, 4, 5; then 3 and 4 are reused by two new connections at once.
    FakeProcessTable other;
    const auto second = [&](const Fds& fds) { other.add(fp(41, "/usr/bin/client", [&](FakeProcess& p) { p.descriptors = fds; })); };
    second(sockets({{3, 900}, {4, 901}, {5, 902}}));
    SocketOwnerCache alongside(other.table());
    for (const std::uint64_t inode : {900, 901, 902}) ASSERT_EQ(alongside.owner(inode).owner, 41);
    second(sockets({{3, 903}, {4, 904}, {5, 902}}));
    const auto first = alongside.owner(904);
    EXPECT_EQ(first.owner, 41);
    EXPECT_EQ(first.guessesRead, 2u);
    // Before 903's own look-up, 5 is closed and reopened: 3, holding 903 now, is not guessed first.
    second(sockets({{3, 903}, {4, 904}, {5, 905}}));
    const auto next = alongside.owner(905);
    EXPECT_EQ(next.owner, 41);
    EXPECT_EQ(next.guessesRead, 1u);
    EXPECT_EQ(next.foldersRead, 0u);
    const auto met = alongside.owner(903);
    EXPECT_EQ(met.owner, 41);
    EXPECT_EQ(met.guessesRead + met.foldersRead, 0u);
}

// New connections opened together: a guess that finds another new socket notes it, and that
// socket's own look-up then needs neither guess nor folder; a number found free is guessed first.
TEST(ProcessInfoFake, NewSocketsMetOnTheWayAreConfirmedWithoutASearch) {
    using Fds = std::vector<std::pair<int, std::string>>;
    FakeProcessTable fake;
    fake.add(fp(40, "/usr/bin/client"));
    const auto client = [&](Fds fds) { fake.setDescriptors(40, fds); };
    client({{3, "socket:[700]"}, {4, "socket:[701]"}, {5, "socket:[702]"}});
    SocketOwnerCache cache(fake.table());
    for (const std::uint64_t inode : {700, 701, 702}) ASSERT_EQ(cache.owner(inode).owner, 40);
    // 3 closed and reopened, 5 closed; 4 still holds its socket.
    client({{3, "socket:[703]"}, {4, "socket:[701]"}, {6, "socket:[704]"}});
    const auto first = cache.owner(704);
    EXPECT_EQ(first.owner, 40);
    EXPECT_EQ(first.foldersRead, 1u);
    const auto met = cache.owner(703);
    EXPECT_EQ(met.owner, 40);
    EXPECT_EQ(met.guessesRead + met.foldersRead, 0u);
    // The client opens its next connection at the number found free.
    client({{3, "socket:[703]"}, {4, "socket:[701]"}, {5, "socket:[705]"}, {6, "socket:[704]"}});
    const auto next = cache.owner(705);
    EXPECT_EQ(next.owner, 40);
    EXPECT_EQ(next.guessesRead, 1u);
    EXPECT_EQ(next.foldersRead, 0u);
}

// Every event loop attributes its flows through the one cache at once: look-ups from many threads,
// each finding sockets that the others' guesses and notes keep moving, all get the right owner.
// Two connections opened at once take the two lowest free numbers, and their look-ups run in that
// turn: one that starts while another is under way guesses one number along, and still finds a
// socket that sits at the first guess.
TEST(ProcessInfoFake, ALookUpWithAnotherUnderWayGuessesOneNumberAlong) {
    struct Row {
        const char* what;
        std::uint64_t inode;  // 800 took fd 3, 801 fd 4
        bool alongside;       // looked up while a search of another socket is under way
        std::size_t guessesRead;
    };
    const Row rows[] = {{"the second, alongside the first: one guess", 801, true, 1},
                        {"the second, after: the other owner's and the first's numbers read in vain", 801, false, 3},
                        {"the first, alongside another: found after the rest", 800, true, 4},
                        {"the first, after: the other owner's number read in vain", 800, false, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeProcessTable fake;
        std::map<int, std::uint64_t> open = {{3, 700}, {4, 701}, {5, 702}, {6, 703}};
        fake.add(fp(40, "/usr/bin/client"));
        const auto publish = [&] {
            std::vector<std::pair<int, std::string>> fds;
            for (const auto& [fd, inode] : open) fds.push_back({fd, "socket:[" + std::to_string(inode) + "]"});
            fake.setDescriptors(40, fds);
        };
        publish();
        SocketOwnerCache cache(fake.table());
        for (const auto& [fd, inode] : open) ASSERT_EQ(cache.owner(inode).owner, 40);
        // The socket the search under way looks for, held by a process the cache has not met.
        fake.add(fp(50, "/usr/bin/other", [](FakeProcess& p) { p.descriptors = {{3, "socket:[999]"}}; }));
        SocketOwnerSearch inner;
        bool opened = false;
        const auto lookUp = [&] {
            if (std::exchange(opened, true)) return true;
            open[3] = 800;
            open[4] = 801;
            publish();
            if (row.alongside) inner = cache.owner(row.inode);
            return true;
        };
        const auto outer = cache.owner(999, SocketOwnerCache::EntryBudget{}, SocketOwnerOrder::newestFirst, lookUp);
        EXPECT_EQ(outer.owner, 50);
        if (!row.alongside) inner = cache.owner(row.inode);
        EXPECT_EQ(inner.owner, 40);
        EXPECT_EQ(inner.guessesRead, row.guessesRead);
        EXPECT_EQ(inner.foldersRead, 0u);
    }
}

TEST(ProcessInfoFake, LookUpsFromManyThreadsAtOnceEachFindTheRightOwner) {
    FakeProcessTable fake;
    constexpr int processes = 3, socketsEach = 24, threads = 8, rounds = 4;
    std::map<std::uint64_t, ProcessID> owners;
    for (int p = 0; p < processes; ++p) {
        const ProcessID pid = 40 + p;
        fake.add(fp(pid, "/usr/bin/client" + std::to_string(p), [&](FakeProcess& process) {
            for (int fd = 3; fd < 3 + socketsEach; ++fd) {
                const std::uint64_t inode = 1000u * static_cast<std::uint64_t>(pid) + static_cast<std::uint64_t>(fd);
                process.descriptors.push_back({fd, "socket:[" + std::to_string(inode) + "]"});
                owners[inode] = pid;
            }
        }));
    }
    // A cache too small to keep what the scans find: most look-ups guess and read the recent owners.
    SocketOwnerCache cache(fake.table(), 4);
    std::vector<std::uint64_t> inodes;
    for (const auto& [inode, pid] : owners) inodes.push_back(inode);
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> lookers;
    for (int t = 0; t < threads; ++t) {
        lookers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Each thread in an order of its own, so that they meet on every owner's guesses.
                for (std::size_t i = 0; i < inodes.size(); ++i) {
                    const std::uint64_t inode = inodes[(i * 7 + static_cast<std::size_t>(t) * 5) % inodes.size()];
                    if (cache.owner(inode).owner != owners.at(inode)) ++wrong[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& looker : lookers) looker.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST(ProcessInfoFake, ProcNetFilesParseIntoSocketRecords) {
    FakeProcessTable fake;
    const char* header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    fake.setNetFile("tcp", std::string(header) +
                               "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 501 1\n"
                               "   1: 0100007F:C350 0200000A:01BB 02 00000000:00000000 00:00000000 00000000  1000  0 502 1\n");
    fake.setNetFile("udp6", std::string(header) +
                                "  5: 0000000000000000FFFF00000100007F:0035 00000000000000000000000000000000:0000 07 "
                                "00000000:00000000 00:00000000 00000000     0        0 503 2\n");
    // Ping sockets, whose local port is their echo identifier, are read apart.
    fake.setNetFile("icmp", std::string(header) +
                                "    5: 00000000:9C43 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000  0 601 2\n"
                                "    6: 0200000A:0007 00000000:0000 07 00000000:00000000 00:00000000 00000000     0  0 602 2\n");
    fake.setNetFile("icmp6", std::string(header) +
                                 "    7: 00000000000000000000000000000000:9C44 00000000000000000000000000000000:0000 07 "
                                 "00000000:00000000 00:00000000 00000000  1000  0 603 2\n");
    const SocketTable pings = SocketTable::readPingSockets(fake.root());
    ASSERT_EQ(pings.sockets().size(), 3u) << "the TCP and UDP files are not read for them";
    ASSERT_NE(pings.find(601), nullptr);
    EXPECT_EQ(pings.find(601)->protocol, IPPROTO_ICMP);
    EXPECT_EQ(pings.find(601)->localPortHostOrder(), 40003);
    EXPECT_EQ(pings.find(601)->uid, 1000u);
    ASSERT_NE(pings.find(602), nullptr);
    EXPECT_EQ(pings.find(602)->localAddress, (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2}));
    ASSERT_NE(pings.find(603), nullptr);
    EXPECT_EQ(pings.find(603)->protocol, IPPROTO_ICMPV6);
    EXPECT_EQ(pings.find(603)->family, AF_INET6);
    EXPECT_EQ(pings.find(603)->localPortHostOrder(), 40004);
    const SocketTable table = SocketTable::readProcNet(fake.root());
    ASSERT_EQ(table.sockets().size(), 3u) << "nor the ping sockets' for the others";
    const SocketInfo* listen = table.find(501);
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->tcpState, SocketInfo::listen);
    EXPECT_EQ(listen->localPortHostOrder(), 8080);
    EXPECT_EQ(listen->uid, 1000u);
    const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    EXPECT_EQ(listen->localAddress, loopback);
    const SocketInfo* connecting = table.find(502);
    ASSERT_NE(connecting, nullptr);
    EXPECT_EQ(connecting->state, SocketInfo::stateConnecting);
    EXPECT_EQ(connecting->foreignPortHostOrder(), 443);
    const std::array<std::uint8_t, 16> ten{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    EXPECT_EQ(connecting->foreignAddress, ten);
    const SocketInfo* mapped = table.find(503);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->kind, SocketInfo::kindInternet);
    EXPECT_EQ(mapped->family, AF_INET6);
    EXPECT_EQ(mapped->addressFlags, SocketInfo::usesIPv4); // v4-mapped local address
    EXPECT_EQ(mapped->localPortHostOrder(), 53);
}

class CodeIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = std::filesystem::path(fake.root()) / "installed";
        std::filesystem::create_directories(bin);
        for (const char* name : {"Muvelo", "MuveloCore", "Other"}) {
            std::ofstream(bin / name) << name;
            ::chmod((bin / name).c_str(), 0755);
        }
    }
    FakeProcessTable fake;
    std::filesystem::path bin;
};

TEST_F(CodeIdentityTest, SigningIdentifiersComeFromTheInstalledFilesFlatpakAndSnap) {
    fake.add(fp(50, (bin / "Muvelo").string()));
    fake.add(fp(51, (bin / "MuveloCore").string()));
    fake.add(fp(52, (bin / "Other").string(), [&](FakeProcess& p) { p.arguments = {"com.ravik.Muvelo"}; }));
    fake.add(fp(53, "/app/bin/maps", [&](FakeProcess& p) { p.flatpakInfo = "[Application]\nname=org.gnome.Maps\nruntime=x\n"; }));
    fake.add(fp(54, "/app/bin/b", [&](FakeProcess& p) { p.cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.example.Big-4242.scope\n"; }));
    fake.add(fp(55, "/snap/firefox/1/firefox", [&](FakeProcess& p) { p.cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/snap.firefox.firefox-ab12.scope\n"; }));
    fake.add(fp(56, "/usr/bin/plain"));

    const LinuxIdentitySource identity({(bin / "Muvelo").string(), (bin / "MuveloCore").string(), false},
                                       fake.table());
    EXPECT_EQ(identity.signingIdentifier(50), "com.ravik.Muvelo");
    EXPECT_EQ(identity.signingIdentifier(51), "com.ravik.Muvelo.MuveloCore");
    EXPECT_EQ(identity.signingIdentifier(52), std::nullopt);
    EXPECT_EQ(identity.signingIdentifier(53), "org.gnome.Maps");
    EXPECT_EQ(identity.signingIdentifier(54), "org.example.Big");
    EXPECT_EQ(identity.signingIdentifier(55), "io.snapcraft.firefox");
    EXPECT_EQ(identity.signingIdentifier(56), std::nullopt);
    EXPECT_EQ(identity.signingIdentifier(57), std::nullopt);
    EXPECT_EQ(identity.signingIdentifier(0), std::nullopt);
}

TEST_F(CodeIdentityTest, InstalledFilesCountOnlyWhenTrustedInSystemMode) {
    fake.add(fp(60, (bin / "Muvelo").string()));
    const InstalledPrograms installed{(bin / "Muvelo").string(), (bin / "MuveloCore").string(), true};
    ::chmod((bin / "Muvelo").c_str(), 0775);
    EXPECT_EQ(LinuxIdentitySource(installed, fake.table()).signingIdentifier(60), std::nullopt);
    ::chmod((bin / "Muvelo").c_str(), 0755);
    // Root-owned (the tests run as root) and not writable by others.
    const auto expected = ::geteuid() == 0 ? std::optional<std::string>("com.ravik.Muvelo") : std::nullopt;
    EXPECT_EQ(LinuxIdentitySource(installed, fake.table()).signingIdentifier(60), expected);
}

// A process looked up twice: the second look reads it again only when the pid names another
// process or program, the parent differs (for answers drawn from the ancestors), or the answer aged.
TEST_F(CodeIdentityTest, RecentIdentitiesAreReadAgainOnlyWhenTheProcessOrItsAgeChanged) {
    struct Case {
        const char* name;
        std::function<void(FakeProcessTable&, runtime::testing::ManualClock&)> change;
        int identifierReads; // of the second look
        int responsibleReads;
    };
    const auto child = [&](std::function<void(FakeProcess&)> more) {
        return fp(70, (bin / "Other").string(), [more](FakeProcess& p) {
            p.parent = 71;
            p.startTime = 500;
            if (more) more(p);
        });
    };
    const auto parent = [&](std::uint64_t startTime) {
        return fp(71, (bin / "Muvelo").string(), [startTime](FakeProcess& p) { p.startTime = startTime; });
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](FakeProcessTable&, runtime::testing::ManualClock&) {}, 0, 0},
        {"within its life", [](FakeProcessTable&, runtime::testing::ManualClock& clock) { clock.advance(runtime::Seconds(1.9)); }, 0, 0},
        {"past its life", [](FakeProcessTable&, runtime::testing::ManualClock& clock) { clock.advance(runtime::Seconds(2.1)); }, 1, 1},
        {"pid reused", [&](FakeProcessTable& f, runtime::testing::ManualClock&) { f.add(child([](FakeProcess& p) { p.startTime = 900; })); }, 1, 1},
        {"exec", [&](FakeProcessTable& f, runtime::testing::ManualClock&) {
             f.add(child([&](FakeProcess& p) { p.executable = (bin / "MuveloCore").string(); })); }, 1, 1},
        {"reparented", [&](FakeProcessTable& f, runtime::testing::ManualClock&) {
             f.add(fp(72, (bin / "Muvelo").string()));
             f.add(child([](FakeProcess& p) { p.parent = 72; })); }, 1, 1},
        {"parent pid reused", [&](FakeProcessTable& f, runtime::testing::ManualClock&) { f.add(parent(800)); }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessTable table;
        table.add(parent(400));
        table.add(child({}));
        runtime::testing::ManualClock clock;
        ProcessIdentityCache recent(table.table(), clock);
        int identifierReads = 0, responsibleReads = 0;
        const auto identifier = [&] { return ++identifierReads, std::optional<std::string>("id-" + std::to_string(identifierReads)); };
        const auto responsible = [&] { return ++responsibleReads, ProcessID(responsibleReads); };
        ASSERT_EQ(recent.signingIdentifier(70, identifier), "id-1");
        ASSERT_EQ(recent.responsibleFor(70, responsible), 1);
        c.change(table, clock);
        EXPECT_EQ(recent.signingIdentifier(70, identifier), "id-" + std::to_string(1 + c.identifierReads));
        EXPECT_EQ(recent.responsibleFor(70, responsible), 1 + c.responsibleReads);
        EXPECT_EQ(identifierReads, 1 + c.identifierReads);
        EXPECT_EQ(responsibleReads, 1 + c.responsibleReads);
    }
}

TEST_F(CodeIdentityTest, RecentIdentitiesAreBoundedAndKeptOnlyForReadableProcesses) {
    runtime::testing::ManualClock clock;
    ProcessIdentityCache recent(fake.table(), clock, runtime::Seconds(2), 3);
    int reads = 0;
    const auto read = [&] { return ++reads, std::optional<std::string>("x"); };
    for (ProcessID pid = 80; pid < 84; ++pid) {
        fake.add(fp(pid, (bin / "Other").string()));
        recent.signingIdentifier(pid, read);
        clock.advance(runtime::Seconds(0.1));
    }
    EXPECT_EQ(recent.size(), 3u);
    recent.signingIdentifier(83, read);
    EXPECT_EQ(reads, 4);
    recent.signingIdentifier(80, read); // the oldest went out
    EXPECT_EQ(reads, 5);
    // No executable to tell the program by (a kernel thread), or no process: read every time.
    fake.add(fp(85, ""));
    recent.signingIdentifier(85, read);
    recent.signingIdentifier(85, read);
    recent.signingIdentifier(86, read);
    EXPECT_EQ(reads, 8);
    EXPECT_EQ(recent.size(), 3u);
}

TEST_F(CodeIdentityTest, TheIdentitySourceAnswersABurstFromItsRecentReading) {
    fake.add(fp(90, (bin / "Other").string(), [](FakeProcess& p) { p.flatpakInfo = "[Application]\nname=org.sample.One\n"; }));
    runtime::testing::ManualClock clock;
    const LinuxIdentitySource identity({(bin / "Muvelo").string(), (bin / "MuveloCore").string(), false}, fake.table(),
                                       std::make_shared<ProcessIdentityCache>(fake.table(), clock));
    EXPECT_EQ(identity.signingIdentifier(90), "org.sample.One");
    // Rewritten in place: the same process, so the recent answer stands until it ages.
    std::ofstream(std::filesystem::path(fake.root()) / "90" / "root" / ".flatpak-info") << "[Application]\nname=org.sample.Two\n";
    EXPECT_EQ(identity.signingIdentifier(90), "org.sample.One");
    clock.advance(runtime::Seconds(3));
    EXPECT_EQ(identity.signingIdentifier(90), "org.sample.Two");
    // Without a cache given, a table other than the system's is read afresh.
    const LinuxIdentitySource fresh({(bin / "Muvelo").string(), (bin / "MuveloCore").string(), false}, fake.table());
    EXPECT_EQ(fresh.signingIdentifier(90), "org.sample.Two");
}

TEST(CodeIdentity, PlatformBinariesAreJudgedByLocationAndOwnership) {
    const LinuxIdentitySource identity({"/nonexistent/Muvelo", "/nonexistent/MuveloCore", true});
    const auto own = identity.codeStatus(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(*own & codeStatusPlatformBinary, 0u); // the test program is not under /usr
    const auto init = identity.codeStatus(1);
    if (init && ProcessTable::system().executablePath(1).value->starts_with("/usr/")) {
        EXPECT_NE(*init & codeStatusPlatformBinary, 0u);
    }
    EXPECT_FALSE(identity.codeStatus(-1));
    EXPECT_EQ(copyGuestCodeWithAuditToken(Bytes(32, 0)), errSecCSUnsigned);
}

TEST(DescriptorLimits, ReadsAndRaisesTheSoftLimit) {
    const auto before = readDescriptorLimit();
    ASSERT_TRUE(before);
    rlimit raw{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raw), 0);
    EXPECT_EQ(before.value->hard, raw.rlim_max == RLIM_INFINITY ? unlimitedDescriptors : raw.rlim_max);
    const std::uint64_t lower = std::min<std::uint64_t>(before.value->soft, 256);
    ASSERT_EQ(setSoftDescriptorLimit(lower), 0);
    EXPECT_EQ(readDescriptorLimit().value->soft, lower);
    EXPECT_EQ(readDescriptorLimit().value->hard, before.value->hard);
    EXPECT_EQ(setSoftDescriptorLimit(before.value->soft), 0);
    if (before.value->hard != unlimitedDescriptors) {
        EXPECT_EQ(setSoftDescriptorLimit(before.value->hard + 1), EINVAL);
    }
    const auto maximum = maxFilesPerProcess();
    ASSERT_TRUE(maximum);
    EXPECT_GT(*maximum, 0);
}

} // namespace
} // namespace muvelo::platform::system
