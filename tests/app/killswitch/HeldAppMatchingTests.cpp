// Which running apps the kill switch holds: path, identifier and prefix rules, their order, the rules that
// never hold, child rules named after their parents, the names in notices, and programs this test starts
// under distinct paths read back from /proc.
#include "app/killswitch/HeldAppMatching.h"
#include "tests/support/FakeBundles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks which app a KillSwitchHeldApps index holds and the name shown for it. The first two tests
// use plain values: rule() and app() build the inputs, same() leaves rule paths as written, and
// heldBy() reduces the answer to a string. The last test starts real processes with Sleepers,
// reads them through KillSwitchRunningApps, and matches them against an index built with
// resolvedPath, so links and tildes take part. The environment declared here is what posix_spawn
// hands to those processes.
extern char** environ;

namespace muvelo {
namespace heldappmatchingtest {

// Each call draws a fresh id, so two rules with equal fields are still distinct and a child can
// point at its parent's id. The defaults give a blocking rule with Kill Switch on; an empty
// identifier or a missing path leaves that way of matching unused.
AppRuleDTO rule(std::string name, std::string bundleID, std::optional<std::string> path, bool killSwitch = true,
                OutboundReference target = OutboundReference::block()) {
    AppRuleDTO made;
    made.id = UUID::random();
    made.appName = std::move(name);
    made.bundleID = std::move(bundleID);
    made.appPath = std::move(path);
    made.killSwitch = killSwitch;
    made.target = std::move(target);
    return made;
}

KillSwitchWatchedApp app(std::optional<std::string> path, std::optional<std::string> bundleID = std::nullopt,
                         std::string name = "App", bool regular = true, std::int32_t pid = 100) {
    return KillSwitchWatchedApp{pid, std::move(name), std::move(bundleID), std::move(path), regular};
}

// Stands in for path resolution, so the index compares made-up paths that need not exist on disk.
std::string same(const std::string& path) { return path; }

// The name of the rule that holds, "prefix" for a prefix rule, "" when not held.
std::string heldBy(const KillSwitchHeldApps& index, const KillSwitchWatchedApp& watched) {
    // Two levels of optional: no holding at all means not held, while a holding without an app
    // rule comes from a prefix rule.
    auto holding = index.holding(watched);
    if (!holding) return "";
    return holding->appRule ? holding->appRule->appName : "prefix";
}

TEST(HeldAppMatching, RulesMatchByPathThenIdentifierThenLongestPrefix) {
    RoutingConfiguration routing;
    const UUID proxy = UUID::random();
    // The parent's own switch is off and the child's is on. The helper is still expected to be
    // held as "Parent", so the child's switch decides and the parent only lends its name.
    AppRuleDTO parent = rule("Parent", "org.parent", std::nullopt, false);
    AppRuleDTO child = rule("Child", "", "/opt/Parent.app/helper");
    child.parentRuleID = parent.id;
    AppRuleDTO orphan = rule("Orphan", "", "/opt/orphan");
    orphan.parentRuleID = UUID::random();
    // The order in this list matters: "First" must precede "Second" for the duplicate identifier,
    // and the three paths of 11 characters are expected back in this order.
    routing.rules = {
        rule("Foo", "", "/Applications/Foo.app"),
        rule("Tools", "", "/opt/tools", true, OutboundReference::entry(proxy)),
        rule("ToolsInner", "", "/opt/tools/inner", false),
        rule("Direct", "org.direct", "/opt/direct", true, OutboundReference::direct()),
        rule("Slash", "", "/srv/slash/"),
        parent, child, orphan,
        rule("Vendor", "com.vendor.*", std::nullopt),
        rule("VendorTools", "com.vendor.tools.*", std::nullopt, false),
        rule("Everything", "*", "/opt/star"),
        rule("Inner", "com.in*side", std::nullopt),
        rule("First", "org.twice", std::nullopt, false),
        rule("Second", "org.twice", std::nullopt),
        rule("Server", "org.server", "/usr/bin/server"),
    };
    // The Server rule matches this program by path and by identifier, yet the listed path has to
    // win over both.
    routing.proxyServerPaths = {"/usr/bin/server"};
    const KillSwitchHeldApps index(routing, same);

    struct Case {
        const char* what;
        KillSwitchWatchedApp app;
        std::string held;
    };
    // For example, /opt/tools/inner/bin lies under both /opt/tools and /opt/tools/inner. The
    // longer path is taken first, and as its switch is off the answer is "", with no fall back to
    // Tools. Prefixes work alike: com.vendor.tools.x meets "com.vendor.tools." before
    // "com.vendor.". Foo.app2 shares characters with Foo.app but is not inside that folder.
    const Case cases[] = {
        {"inside the rule's folder", app("/Applications/Foo.app/Contents/MacOS/Foo"), "Foo"},
        {"the rule's path itself", app("/Applications/Foo.app"), "Foo"},
        {"a neighbour sharing the start", app("/Applications/Foo.app2/Contents/MacOS/Foo"), ""},
        {"a proxy target holds", app("/opt/tools/bin/tool"), "Tools"},
        {"a longer rule with Kill Switch off shadows", app("/opt/tools/inner/bin"), ""},
        {"a direct rule never holds", app("/opt/direct/x", "org.direct"), ""},
        {"a rule path ending in a slash", app("/srv/slash/x"), "Slash"},
        {"a child holds under its parent's name", app("/opt/Parent.app/helper"), "Parent"},
        {"a child without its parent holds as itself", app("/opt/orphan"), "Orphan"},
        {"a prefix rule", app(std::nullopt, "com.vendor.app"), "prefix"},
        {"the prefix alone is no match", app(std::nullopt, "com.vendor"), ""},
        {"a longer start is another vendor", app(std::nullopt, "com.vendorsoft.app"), ""},
        {"the longer prefix is tried first", app(std::nullopt, "com.vendor.tools.x"), ""},
        {"a lone star is no prefix, its path matches", app("/opt/star", "anything"), "Everything"},
        {"a star inside is neither kind", app(std::nullopt, "com.inside"), ""},
        {"the later identifier rule wins", app(std::nullopt, "org.twice"), "Second"},
        {"a proxy server is never held", app("/usr/bin/server", "org.server"), ""},
        {"the path decides before the identifier", app("/opt/tools/x", "org.twice"), "Tools"},
        {"neither path nor identifier", app(std::nullopt), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(heldBy(index, c.app), c.held) << c.what;

    // The count includes rules that cannot hold, such as Direct and ToolsInner: they must stay in
    // the list to shadow shorter paths.
    ASSERT_EQ(index.pathRules().size(), 9u) << "child rules take part";
    // Longest path first: 22 characters here, then 21 for Foo.app, 16 for /opt/tools/inner and 15
    // for /usr/bin/server, which puts the first path of 11 at index 4.
    EXPECT_EQ(index.pathRules().front().first, "/opt/Parent.app/helper");
    EXPECT_EQ(index.pathRules()[1].first, "/Applications/Foo.app");
    EXPECT_EQ(index.pathRules()[4].first, "/opt/direct");
    // The trailing slash is kept and counts towards the length, making 11; without it this path
    // would sort after /opt/orphan.
    EXPECT_EQ(index.pathRules()[5].first, "/srv/slash/") << "equal lengths keep the routing's order";
    EXPECT_EQ(index.pathRules()[6].first, "/opt/orphan");
    ASSERT_EQ(index.prefixRules().size(), 2u);
    // The star is dropped and the dot stays, which is why the bare identifier "com.vendor" does
    // not match.
    EXPECT_EQ(index.prefixRules()[0].first.prefix, "com.vendor.tools.");
    EXPECT_FALSE(index.identifierRules().contains("*"));
    // Both rules with a parent id are left out, 13 of 15 remaining, even though the orphan's
    // parent does not exist.
    EXPECT_EQ(index.parentRules().size(), routing.rules.size() - 2);
}

TEST(HeldAppMatching, SubjectsNameTheRuleOrTheRegularApp) {
    AppRuleDTO named = rule("Editor", "", "/opt/editor");
    // With a rule, the key is the rule's id and not its name or the app's.
    const auto byRule = KillSwitchHeldSubject::make(app("/opt/editor"), {named});
    ASSERT_TRUE(byRule);
    EXPECT_EQ(byRule->key, named.id.uuidString());
    EXPECT_EQ(byRule->name, "Editor");
    named.customName = "My Editor";
    EXPECT_EQ(KillSwitchHeldSubject::make(app("/opt/editor"), {named})->name, "My Editor");
    named.customName = "";
    EXPECT_EQ(KillSwitchHeldSubject::make(app("/opt/editor"), {named})->name, "Editor") << "an empty custom name";
    EXPECT_TRUE(KillSwitchHeldSubject::make(app("/x", std::nullopt, "Bg", false), {named})) << "a rule names background ones";

    // Without a rule the key is built from the app: "app:" plus the identifier, or plus the name
    // when there is no identifier. A background app then gets no subject.
    const KillSwitchHeldApps::Holding prefix{std::nullopt};
    EXPECT_EQ(KillSwitchHeldSubject::make(app(std::nullopt, "com.v.a", "A"), prefix), (KillSwitchHeldSubject{"app:com.v.a", "A"}));
    EXPECT_EQ(KillSwitchHeldSubject::make(app(std::nullopt, std::nullopt, "B"), prefix), (KillSwitchHeldSubject{"app:B", "B"}));
    EXPECT_FALSE(KillSwitchHeldSubject::make(app(std::nullopt, "com.v.a", "A", false), prefix)) << "background-only";
}

// Copies of /bin/sleep under distinct paths, started by the test and ended with it.
struct Sleepers {
    testsupport::TempDir dir;
    std::vector<pid_t> pids;
    std::string copy(const std::string& relative) {
        const std::string path = dir.file(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // A real copy is needed, not a link: /proc reports the resolved executable, so links would
        // all read back as the same sleep program.
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    pid_t run(const std::string& path) {
        pid_t pid = 0;
        // The program ends by itself after 60 seconds if the test dies early, which is still
        // longer than the 30 second deadline for finding it.
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        pids.push_back(pid);
        return pid;
    }
    // The body runs before the members are destroyed, so the programs are killed and reaped before
    // the folder object goes. Waiting on each one keeps it from staying behind as a zombie.
    ~Sleepers() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(HeldAppMatching, ProgramsThisTestStartsAreFoundAndMatchedByTheirRealPaths) {
    Sleepers sleepers;
    const std::string plain = sleepers.copy("plain/sleeper");
    const std::string bundled = sleepers.copy("Tool.app/bin/sleeper");
    const std::string listed = sleepers.copy("flatpak/sleeper");
    const std::string free = sleepers.copy("free/sleeper");
    std::filesystem::create_directory_symlink(sleepers.dir.file("plain"), sleepers.dir.file("link"));
    const pid_t plainPid = sleepers.run(sleepers.dir.file("link/sleeper")); // started through the link
    const pid_t bundledPid = sleepers.run(bundled);
    const pid_t listedPid = sleepers.run(listed);
    const pid_t freePid = sleepers.run(free);

    testsupport::FakeBundles bundles;
    // One program is known through its enclosing folder and one through its exact executable path;
    // the plain and free ones are known to neither map.
    bundles.appFolders[sleepers.dir.file("Tool.app")] = "org.example.Tool";
    bundles.executables[listed] = "org.flat.Sleeper";
    const KillSwitchRunningApps reader(platform::system::ProcessTable::system(), bundles);

    // posix_spawn returns once the child has run exec; the reads repeat only on a slow machine, to a generous deadline.
    std::map<pid_t, KillSwitchWatchedApp> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        // Each pass starts over, so the four entries come from a single reading. Requiring a path
        // under the test's folder skips a child still seen before its exec, when it would show
        // another executable.
        seen.clear();
        for (const KillSwitchWatchedApp& found : reader.read())
            if (std::find(sleepers.pids.begin(), sleepers.pids.end(), found.processID) != sleepers.pids.end() &&
                found.executablePath && found.executablePath->find(sleepers.dir.path()) == 0)
                seen.emplace(found.processID, found);
        if (seen.size() < 4) ::usleep(1000);
    }
    // Stops the test here, as the at() calls below would throw on a missing process.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.at(plainPid).executablePath, plain) << "links resolved";
    EXPECT_EQ(seen.at(plainPid).name, "sleeper");
    EXPECT_FALSE(seen.at(plainPid).bundleID);
    EXPECT_FALSE(seen.at(plainPid).isRegular);
    EXPECT_EQ(seen.at(bundledPid).bundleID, "org.example.Tool");
    // The name comes from the bundle folder, since the executable's file name is "sleeper" as in
    // the plain case.
    EXPECT_EQ(seen.at(bundledPid).name, "Tool");
    EXPECT_TRUE(seen.at(bundledPid).isRegular);
    EXPECT_EQ(seen.at(listedPid).bundleID, "org.flat.Sleeper");

    // Rules as the user gave them: through the link, under the home folder with a tilde, by identifier.
    const char* savedHome = std::getenv("HOME");
    // Copied into a string before HOME changes, because setenv may invalidate the pointer getenv
    // returned.
    const std::string home = savedHome ? savedHome : "";
    ::setenv("HOME", sleepers.dir.path().c_str(), 1);
    RoutingConfiguration routing;
    routing.rules = {rule("Linked", "", sleepers.dir.file("link")), rule("Tilde", "", "~/Tool.app"),
                     rule("Flat", "org.flat.*", std::nullopt)};
    // Rule paths are resolved while the index is built, so HOME needs to point at the test's
    // folder only for this call. "~/Tool.app" becomes the folder of the bundled program, and the
    // link becomes the "plain" folder.
    const KillSwitchHeldApps index(routing, &KillSwitchHeldApps::resolvedPath);
    ::setenv("HOME", home.c_str(), 1);

    EXPECT_EQ(heldBy(index, seen.at(plainPid)), "Linked");
    EXPECT_EQ(heldBy(index, seen.at(bundledPid)), "Tilde");
    EXPECT_EQ(heldBy(index, seen.at(listedPid)), "prefix");
    EXPECT_EQ(heldBy(index, seen.at(freePid)), "");

    std::vector<KillSwitchWatchedApp> before{seen.at(plainPid), seen.at(bundledPid)};
    std::vector<KillSwitchWatchedApp> now{seen.at(plainPid), seen.at(listedPid), seen.at(bundledPid)};
    // The new process sits between two known ones, so the result depends on which apps are new and
    // not on their position.
    EXPECT_EQ(launchedSince(before, now), std::vector<KillSwitchWatchedApp>{seen.at(listedPid)});
}

} // namespace heldappmatchingtest
} // namespace muvelo
