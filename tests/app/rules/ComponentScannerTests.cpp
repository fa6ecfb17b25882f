/*
 * Lays out app bundles, install folders, desktop entries and Flatpak deployments in temporary
 * folders and checks which programs and bundles ComponentScanner reports for them. A typical test
 * writes its files with the fixture helpers, fills a SignatureExtractor with the identities the
 * scan should know, calls walk on its own thread and compares the outcome through byPath. Such a
 * comparison covers the whole map, so an item reported too many fails just like a missing one. The
 * asynchronous scan has a test of its own with a real background pool. Tables of cases cover the
 * static functions that judge a path, a command line or a type.
 */
#include "app/rules/ComponentScanner.h"

#include "tests/app/rules/ComponentFixtures.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using CompType = ComponentScanner::ComponentType;
using componenttest::elf;
using componenttest::writeFile;
using componenttest::writeInfo;

// path -> (type, bundleID, name, signature) of the scan's components, readdir order left aside.
struct Seen {
    CompType type;
    std::string bundleID;
    std::string name;
    // Compared as an optional: nullopt means no signature identifier, and an empty string in its
    // place would fail the comparison.
    std::optional<std::string> signature;
    // Comparing two maps compares their values too, so byPath results can be checked with one
    // EXPECT_EQ only because this operator exists.
    friend bool operator==(const Seen&, const Seen&) = default;
};
// The root is cut off by its length alone, so it must be a prefix of each component's path and
// have no trailing slash. With root "/t/x", the path "/t/x/Foo.app" becomes the key "/Foo.app"; a
// path shorter than the root makes substr throw.
std::map<std::string, Seen> byPath(const ComponentScanner::ScanResult& result, const std::string& root) {
    std::map<std::string, Seen> out;
    for (const auto& c : result.components) {
        // emplace keeps the first entry and returns false for a key already present. Without this
        // check a component reported twice would vanish in the map and the test would still pass.
        EXPECT_TRUE(out.emplace(c.path.substr(root.size()), Seen{c.type, c.bundleID, c.name, c.signatureIdentifier}).second)
            << "listed twice: " << c.path;
    }
    return out;
}

// The walks these tests call run on the caller: a scan's executor that nothing runs.
asio::any_io_executor unusedBackground() {
    // Static, so the executor handed out stays valid after the function returns. Work posted here
    // would stay queued, which is why a test that awaits scan has to bring its own pool.
    static asio::io_context unused;
    return unused.get_executor();
}

TEST(ComponentScanner, MissingPathGivesAnEmptyResult) {
    testsupport::TempDir dir;
    const SignatureExtractor signatures({});
    const ComponentScanner scanner(signatures, unusedBackground());
    // Neither name is created. One looks like a bundle and the other like a program, so both ways
    // into the walk meet a missing path, and the result must still carry the path that was asked
    // for.
    for (const std::string path : {dir.file("Nothing.app"), dir.file("nothing")}) {
        const auto result = scanner.walk(path);
        EXPECT_EQ(result.appBundlePath, path);
        EXPECT_FALSE(result.mainApp);
        EXPECT_TRUE(result.components.empty());
    }
}

// One bundle mixes items that must be found with near misses that differ from them in a single
// property: extension, permission, header, location or property list. Because the final comparison
// is exact, a new item laid out here also needs an entry in the expected map if the scan should
// report it.
TEST(ComponentScanner, BundleWithEveryKindOfComponent) {
    testsupport::TempDir dir;
    const std::string app = dir.file("Foo.app");
    const std::string c = app + "/Contents";
    // Both name keys are set so that the expected "Foo Name" proves CFBundleName wins over
    // CFBundleDisplayName for the main app.
    writeInfo(app, {{"CFBundleIdentifier", "com.ex.foo"}, {"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Foo Name"}});
    writeFile(c + "/MacOS/Foo", elf(true, 3, true), true);       // own main executable, signed as the app
    writeFile(c + "/MacOS/tool", elf(true, 2, false), true);     // unsigned tool
    // The executable bit is set but the content is a script, so the permission alone does not make
    // a file a component.
    writeFile(c + "/MacOS/script.sh", "#!/bin/sh\nexit 0\n", true);
    writeFile(c + "/MacOS/libx.so", elf(true, 2, false), true);  // library extension, whatever it holds
    writeFile(c + "/MacOS/addon.node", elf(true, 2, false), true);
    writeFile(c + "/MacOS/lib.dylib", elf(true, 2, false), true);
    // A leading dot hides a program from the executable search, whereas the service bundle
    // .Hidden.xpc further down is still reported.
    writeFile(c + "/MacOS/.hidden", elf(true, 2, false), true);
    // Same header as tool but with mode 0644: a program header without the executable bit is not
    // enough either.
    writeFile(c + "/MacOS/notexec", elf(true, 2, false), false);
    // ELF type 3 covers both shared libraries and position-independent programs. This one differs
    // from Foo in having no interpreter entry among its program headers, and that makes it a
    // library.
    writeFile(c + "/MacOS/sharedlib", elf(true, 3, false), true);
    // Links to programs are not listed. The link can be created even where its target does not
    // exist, so the test does not depend on the machine's own files.
    fs::create_symlink("/bin/true", c + "/MacOS/linked-true");
    fs::create_symlink(c, c + "/MacOS/loop");                    // a folder loop, never followed
    // Written as a 32-bit header four levels below Contents, so the search is shown to go past
    // MacOS and to read both ELF classes.
    writeFile(c + "/Resources/deep/er/bin/worker", elf(false, 2, false), true);

    // No name key is given, so the name "Helper" comes from the folder without its extension. The
    // program inside must not appear as a component of its own, because the bundle already stands
    // for it.
    writeInfo(c + "/Frameworks/Helper.app", {{"CFBundleIdentifier", "com.ex.helper"}});
    writeFile(c + "/Frameworks/Helper.app/Contents/MacOS/helper", elf(true, 2, false), true);
    // The upper-case extension keeps this bundle from being listed as a helper, and the program
    // inside must not turn up as a loose executable either.
    writeInfo(c + "/Frameworks/Lower.APP", {{"CFBundleIdentifier", "com.ex.lower"}});
    writeFile(c + "/Frameworks/Lower.APP/Contents/MacOS/lower", elf(true, 2, false), true);
    // A nested app outside Frameworks: neither the bundle nor its program is expected in the
    // result.
    writeInfo(c + "/Library/LoginItems/Login.app", {{"CFBundleIdentifier", "com.ex.login"}});
    writeFile(c + "/Library/LoginItems/Login.app/Contents/MacOS/login", elf(true, 2, false), true);

    // Info.plist lies directly in the bundle, without a Contents folder. Services are accepted in
    // this flat form, while a main app is not, as the next test shows.
    writeInfo(c + "/XPCServices/Flat.xpc", {{"CFBundleIdentifier", "com.ex.flat"}}, true);
    writeInfo(c + "/XPCServices/.Hidden.xpc", {{"CFBundleIdentifier", "com.ex.hidden"}});
    // Shares its identifier with Dup.appex below. Both must stay, so an equal bundle identifier
    // alone is no ground for dropping a component.
    writeInfo(c + "/XPCServices/Dup.xpc", {{"CFBundleIdentifier", "com.ex.dup"}});
    // Without CFBundleIdentifier a service is left out, even though a name is given.
    writeInfo(c + "/XPCServices/NoID.xpc", {{"CFBundleName", "No identifier"}});
    // A property list that breaks off in the middle costs only this bundle its place; the rest of
    // the scan must go on.
    writeFile(c + "/XPCServices/Broken.xpc/Contents/Info.plist", "<plist><dict><key>", false);
    writeInfo(c + "/PlugIns/Share.appex", {{"CFBundleIdentifier", "com.ex.share"}, {"CFBundleDisplayName", "Share It"}});
    writeInfo(c + "/PlugIns/Dup.appex", {{"CFBundleIdentifier", "com.ex.dup"}});
    // A service extension in the folder for app extensions: the kind has to fit the folder, so
    // this one is not reported.
    writeInfo(c + "/PlugIns/Wrong.xpc", {{"CFBundleIdentifier", "com.ex.wrong"}});

    const std::string kit = c + "/Frameworks/Kit.framework";
    writeInfo(kit + "/Versions/A/XPCServices/Svc.xpc", {{"CFBundleIdentifier", "com.ex.svc"}});
    // Gives Svc.xpc a second path, through Versions/Current. The service is signed, so one copy is
    // kept, under Versions/A.
    fs::create_symlink("A", kit + "/Versions/Current");
    writeInfo(c + "/SharedFrameworks/Unsigned.framework/XPCServices/U.xpc", {{"CFBundleIdentifier", "com.ex.u"}});
    fs::create_directories(c + "/SharedFrameworks/Unsigned.framework/Versions");
    // The target ".." is resolved from Versions, so Versions/A leads back to the framework itself
    // and U.xpc is reachable by two paths. It has no signature, so both paths are expected. The
    // Versions folder has to exist before a link can be made in it.
    fs::create_directory_symlink("..", c + "/SharedFrameworks/Unsigned.framework/Versions/A");

    SignatureExtractor::Identities identities;
    // Identifiers are assigned by path. Foo gets the app's own bundle identifier, which marks it
    // as the main executable and keeps it out of the parts. The service gets a value that differs
    // from its bundle identifier "com.ex.svc", so the test can tell that the signature comes from
    // the extractor and not from the property list.
    identities.ownPrograms = {{c + "/MacOS/Foo", "com.ex.foo"}, {kit + "/Versions/A/XPCServices/Svc.xpc", "SIGNED.svc"}};
    const SignatureExtractor signatures(identities);
    const ComponentScanner scanner(signatures, unusedBackground());
    const auto result = scanner.walk(app);

    ASSERT_TRUE(result.mainApp);
    // No signature is expected here although Foo has one: the identity was recorded for the
    // executable's path, not for the bundle's.
    EXPECT_EQ(*result.mainApp, (ComponentScanner::ScannedComponent{"com.ex.foo", "com.ex.foo", "Foo Name", app, CompType::mainApp, std::nullopt}));
    ASSERT_FALSE(result.components.empty());
    // byPath sorts by path and loses the order, so the rule that the main app comes first needs a
    // check of its own.
    EXPECT_EQ(result.components.front(), *result.mainApp);
    const auto all = result.allComponents();
    // The main app is held both in mainApp and in components, so a list joining the two could
    // easily contain it twice.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& x) { return x.type == CompType::mainApp; }), 1);

    // Bundles are identified by their property list, loose programs by their file name, which
    // serves as identifier and name alike, as with "tool".
    const std::map<std::string, Seen> expected{
        {"/Foo.app", {CompType::mainApp, "com.ex.foo", "Foo Name", std::nullopt}},
        {"/Foo.app/Contents/Frameworks/Helper.app", {CompType::helperApp, "com.ex.helper", "Helper", std::nullopt}},
        {"/Foo.app/Contents/XPCServices/Flat.xpc", {CompType::xpcService, "com.ex.flat", "Flat", std::nullopt}},
        {"/Foo.app/Contents/XPCServices/.Hidden.xpc", {CompType::xpcService, "com.ex.hidden", ".Hidden", std::nullopt}},
        {"/Foo.app/Contents/XPCServices/Dup.xpc", {CompType::xpcService, "com.ex.dup", "Dup", std::nullopt}},
        {"/Foo.app/Contents/PlugIns/Share.appex", {CompType::appExtension, "com.ex.share", "Share It", std::nullopt}},
        {"/Foo.app/Contents/PlugIns/Dup.appex", {CompType::appExtension, "com.ex.dup", "Dup", std::nullopt}},
        {"/Foo.app/Contents/Frameworks/Kit.framework/XPCServices/Svc.xpc", {}},  // placeholder, erased below
        {"/Foo.app/Contents/Frameworks/Kit.framework/Versions/A/XPCServices/Svc.xpc",
         {CompType::frameworkXPC, "com.ex.svc", "Svc", "SIGNED.svc"}},
        {"/Foo.app/Contents/SharedFrameworks/Unsigned.framework/XPCServices/U.xpc", {CompType::frameworkXPC, "com.ex.u", "U", std::nullopt}},
        {"/Foo.app/Contents/SharedFrameworks/Unsigned.framework/Versions/A/XPCServices/U.xpc",
         {CompType::frameworkXPC, "com.ex.u", "U", std::nullopt}},
        {"/Foo.app/Contents/MacOS/tool", {CompType::machOExecutable, "tool", "tool", std::nullopt}},
        {"/Foo.app/Contents/Resources/deep/er/bin/worker", {CompType::machOExecutable, "worker", "worker", std::nullopt}},
    };
    // expected is const, so the placeholder key is removed from a copy. The bundle has no
    // XPCServices folder directly under Kit.framework.
    auto want = expected;
    want.erase("/Foo.app/Contents/Frameworks/Kit.framework/XPCServices/Svc.xpc");
    EXPECT_EQ(byPath(result, dir.path()), want)
        << "the signed copy reached through Versions/Current is dropped; unsigned copies and equal bundle ids are kept";
}

// Root.app carries its Info.plist in the flat form and yields no main app; Bare.app has it under
// Contents but without any name key, so it is called after its folder.
TEST(ComponentScanner, MainAppOnlyFromContentsAndNamedByItsFolder) {
    testsupport::TempDir dir;
    writeInfo(dir.file("Root.app"), {{"CFBundleIdentifier", "com.ex.root"}}, true);
    writeInfo(dir.file("Bare.app"), {{"CFBundleIdentifier", "com.ex.bare"}});
    const SignatureExtractor signatures({});
    const ComponentScanner scanner(signatures, unusedBackground());
    EXPECT_FALSE(scanner.walk(dir.file("Root.app")).mainApp);
    const auto bare = scanner.walk(dir.file("Bare.app"));
    ASSERT_TRUE(bare.mainApp);
    EXPECT_EQ(bare.mainApp->name, "Bare");
}

// There is no Info.plist here, so the names collected are those of loose programs alone. Counted
// from Contents, shallow lies two names down and deep six.
TEST(ComponentScanner, ExecutableSearchIsBoundedInDepthAndEntries) {
    testsupport::TempDir dir;
    const std::string c = dir.file("Deep.app/Contents");
    writeFile(c + "/a/b/c/d/e/deep", elf(true, 2, false), true);
    writeFile(c + "/a/shallow", elf(true, 2, false), true);
    const SignatureExtractor signatures({});
    // Builds a new scanner for every set of bounds; an empty initializer takes the defaults, which
    // must be generous enough to reach deep.
    const auto names = [&](ComponentScanner::Bounds bounds) {
        std::set<std::string> out;
        for (const auto& x : ComponentScanner(signatures, unusedBackground(), bounds).walk(dir.file("Deep.app")).components) out.insert(x.name);
        return out;
    };
    EXPECT_EQ(names({}), (std::set<std::string>{"deep", "shallow"}));
    // The entry limit is far above what the folder holds, so only the depth limit can be what
    // removes deep.
    EXPECT_EQ(names({.maximumDepth = 2, .maximumEntries = 1000}), (std::set<std::string>{"shallow"}));
    for (int i = 0; i < 50; ++i) writeFile(c + "/a/filler" + std::to_string(i), "x", false);
    // Folder a now holds more than 50 names, and the order in which they are read is up to the
    // file system. Whether a program is among the first 20 is therefore not fixed, and the check
    // sets an upper bound instead of naming a result.
    EXPECT_LE(names({.maximumDepth = 24, .maximumEntries = 20}).size(), 1u) << "the walk stops after 20 names";
}

// Starting from a program instead of a bundle, the scan makes that program the main app and takes
// the others below its folder as parts. Libraries and data files in the same tree stay out.
TEST(ComponentScanner, InstalledProgramListsTheOtherProgramsOfItsFolder) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("Editor");
    writeFile(folder + "/editor", elf(true, 3, true), true);
    writeFile(folder + "/helpers/renderer", elf(true, 3, true), true);
    writeFile(folder + "/lib/libeditor.so", elf(true, 3, false), true);
    writeFile(folder + "/resources/app.asar", "data", false);
    // Following this link would lead back into the folder and list the editor again under
    // helpers/self, without end.
    fs::create_directory_symlink(folder, folder + "/helpers/self");
    // Following this one would pull the system's programs into the app's parts.
    fs::create_directory_symlink("/usr/bin", folder + "/bin-link");
    const SignatureExtractor signatures({});
    const ComponentScanner scanner(signatures, unusedBackground());
    const auto result = scanner.walk(folder + "/editor");
    ASSERT_TRUE(result.mainApp);
    EXPECT_EQ(result.mainApp->bundleID, "editor");
    EXPECT_EQ(byPath(result, folder), (std::map<std::string, Seen>{
                                          {"/editor", {CompType::mainApp, "editor", "editor", std::nullopt}},
                                          {"/helpers/renderer", {CompType::machOExecutable, "renderer", "renderer", std::nullopt}},
                                      }));
    EXPECT_FALSE(scanner.walk(folder + "/lib/libeditor.so").mainApp) << "a library is no program";
}

TEST(ComponentScanner, DesktopEntryListsTheOtherProgramsOfItsProgramsFolder) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("Apps/Editor");
    writeFile(folder + "/editor", elf(true, 3, true), true);
    writeFile(folder + "/helpers/renderer", elf(true, 3, true), true);
    // A fixed-position executable without an interpreter, unlike its two neighbours; it counts as
    // a program just the same.
    writeFile(folder + "/updater", elf(true, 2, false), true);
    fs::create_directories(dir.file("bin"));
    // A launcher outside the install folder. The entry that names it must lead to the link's
    // target, since the other programs lie beside the target and not beside the link.
    fs::create_symlink(folder + "/editor", dir.file("bin/editor"));
    const std::string entries = dir.file("applications");
    fs::create_directories(entries);
    // Writes one entry and returns its path. A repeated name replaces the earlier text, which lets
    // the loop below reuse editor.desktop.
    const auto entry = [&](const std::string& name, const std::string& text) {
        writeFile(entries + "/" + name, text, false);
        return entries + "/" + name;
    };
    const SignatureExtractor signatures({});
    const ComponentScanner scanner(signatures, unusedBackground());

    // Straight to the program, through a launcher link, after "env", in a later group's Exec.
    for (const std::string& exec : {folder + "/editor %U", dir.file("bin/editor"), "env LANG=C " + folder + "/editor --new"}) {
        // The main group ends its lines with CR LF, so a parser that kept the CR would look for a
        // program whose name ends in it. The second group names another program, which must not
        // replace the one from [Desktop Entry].
        const std::string path = entry("editor.desktop", "[Desktop Entry]\r\nName=Editor\r\nExec=" + exec + "\r\n"
                                                         "[Desktop Action new]\nExec=/usr/bin/true\n");
        EXPECT_TRUE(ComponentScanner::scansForComponents(path));
        // Field codes, arguments and an env prefix with its assignments are dropped: "env LANG=C
        // <folder>/editor --new" gives "<folder>/editor".
        EXPECT_EQ(ComponentScanner::desktopEntryProgram(path), folder + "/editor") << exec;
        const auto result = scanner.walk(path);
        // The result keeps the entry's path as the thing scanned, while the main app below carries
        // the program's path.
        EXPECT_EQ(result.appBundlePath, path);
        ASSERT_TRUE(result.mainApp) << exec;
        EXPECT_EQ(result.mainApp->path, folder + "/editor");
        EXPECT_EQ(byPath(result, folder), (std::map<std::string, Seen>{
                                              {"/editor", {CompType::mainApp, "editor", "editor", std::nullopt}},
                                              {"/helpers/renderer", {CompType::machOExecutable, "renderer", "renderer", std::nullopt}},
                                              {"/updater", {CompType::machOExecutable, "updater", "updater", std::nullopt}},
                                          }))
            << exec;
    }

    // Entries that lead to no program of an install folder have nothing but the program, if any.
    const std::pair<std::string, std::string> empty[] = {
        {"nothing.desktop", "[Desktop Entry]\nExec=" + dir.file("gone/editor") + "\n"},
        {"noexec.desktop", "[Desktop Entry]\nName=Editor\n"},
        {"othergroup.desktop", "[Desktop Action x]\nExec=" + folder + "/editor\n"},
        {"notanentry.desktop", std::string("\0\x01garbage", 9)},
        {"shared.desktop", "[Desktop Entry]\nExec=/usr/bin/true\n"},
    };
    // The garbage case gives its length of 9 explicitly, because a string built from the bare
    // literal would end at the leading null byte and be empty.
    for (const auto& [name, text] : empty) {
        const auto result = scanner.walk(entry(name, text));
        // An empty list passes as well. That matters for shared.desktop, whose program belongs to
        // the system and may differ from machine to machine.
        for (const auto& c : result.components) EXPECT_EQ(c.type, CompType::mainApp) << name;
    }
    EXPECT_TRUE(scanner.walk(entries + "/missing.desktop").components.empty());

    // The extension must be on the last name of the path, so "/a/b.desktop/c" does not count. The
    // test creates none of the bundles or entries named here, so the answer must not depend on
    // their existence.
    const std::pair<std::optional<std::string>, bool> scannable[] = {
        {std::string("/opt/Foo.app"), true}, {std::string("/a/b.desktop"), true}, {std::string("/usr/bin/curl"), false},
        {std::string("/a/b.desktop/c"), false}, {std::nullopt, false},
    };
    for (const auto& [path, scans] : scannable) EXPECT_EQ(ComponentScanner::scansForComponents(path), scans) << path.value_or("none");
}

// An entry's program takes the other programs of its folder only where the folder is its app's own: named
// after the program or the app, or made for one app (an AppImage's mount, ~/.local/share/<app>). A folder
// of downloads or tools holds other people's programs, which must not be routed by the entry's rule.
TEST(ComponentScanner, DesktopEntryInAFolderOfOthersProgramsTakesNoneOfThem) {
    struct Case {
        std::string folder;  // below the test's folder; "editor" and "other" are written there
        std::string appName; // the entry's Name
        std::optional<std::string> root; // where the parts are looked for, none when only the program is
    };
    // "Downloads/editors" shows that merely beginning with the program's name is not enough, while
    // "Editor-2.1" and "EditorPro_linux" are accepted. In "Apps/Notes" the program is still called
    // editor, so the match comes from the entry's Name; "SuperNotes_x64" matches "Super Notes"
    // with the space left out.
    const Case cases[] = {
        {"Downloads", "Editor", std::nullopt},
        {"tools", "Editor", std::nullopt},
        {"bin", "Editor", std::nullopt},
        {".local/bin", "Editor", std::nullopt},
        {"Downloads/editors", "Editor", std::nullopt},
        {".local/share/Trash/files", "Editor", std::nullopt},
        {"Apps/Editor-2.1", "Editor", "Apps/Editor-2.1"},
        {"Downloads/EditorPro_linux", "Editor", "Downloads/EditorPro_linux"},
        {"Apps/Notes", "Notes", "Apps/Notes"},
        {"Apps/SuperNotes_x64", "Super Notes", "Apps/SuperNotes_x64"},
        {".local/share/notes/app", "Notes", ".local/share/notes"},
        {"tmp/.mount_NotesX1b2c3/usr/bin", "Notes", "tmp/.mount_NotesX1b2c3"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, since the tree of one would otherwise contain the programs
        // of another: "Downloads/editors" lies inside "Downloads".
        testsupport::TempDir dir;
        const std::string folder = dir.file(c.folder);
        writeFile(folder + "/editor", elf(true, 3, true), true);
        writeFile(folder + "/other", elf(true, 3, true), true);
        // Where the root lies above the program's folder, as in ".local/share/notes" against
        // ".local/share/notes/app", finding this helper proves that the search begins at the root
        // and not beside the program.
        if (c.root) writeFile(dir.file(*c.root) + "/helper", elf(true, 3, true), true);
        const std::string entry = dir.file("applications/editor.desktop");
        writeFile(entry, "[Desktop Entry]\nName=" + c.appName + "\nExec=" + folder + "/editor %U\n", false);
        const SignatureExtractor signatures({});
        const ComponentScanner scanner(signatures, unusedBackground());
        const auto result = scanner.walk(entry);
        ASSERT_TRUE(result.mainApp) << c.folder;
        EXPECT_EQ(result.mainApp->path, folder + "/editor") << c.folder;
        std::set<std::string> parts;
        for (const auto& component : result.components) parts.insert(component.path);
        std::set<std::string> expected{folder + "/editor"};
        // Without a root, the program named other must stay out although it lies right beside the
        // entry's program.
        if (c.root) expected.insert({folder + "/other", dir.file(*c.root) + "/helper"});
        EXPECT_EQ(parts, expected) << c.folder;
    }
}

// A Flatpak as it is deployed: <installation>/app/<id>/current -> <arch>/<branch>, active -> <commit>,
// the commit's metadata naming the command and its files/ holding the programs.
std::string deployFlatpak(const std::string& installation, const std::string& id, const std::string& metadata) {
    const std::string app = installation + "/app/" + id;
    const std::string commit = app + "/x86_64/stable/0f1e2d";
    writeFile(commit + "/metadata", metadata, false);
    writeFile(commit + "/files/bin/editor", elf(true, 3, true), true);
    writeFile(commit + "/files/bin/sync-helper", elf(true, 2, false), true);
    writeFile(commit + "/files/libexec/editor/renderer", elf(true, 3, true), true);
    // Its last extension is ".2" and not ".so", so a plain check for the library extension would
    // miss it. The header has no interpreter, which also marks it as a library.
    writeFile(commit + "/files/lib/libeditor.so.1.2", elf(true, 3, false), true);
    writeFile(commit + "/files/share/editor/start.sh", "#!/bin/sh\n", true);
    // Both link targets are relative to the folder that holds the link, so current/active/files
    // below the app resolves to x86_64/stable/0f1e2d/files.
    fs::create_directory_symlink("x86_64/stable", app + "/current");
    fs::create_directory_symlink("0f1e2d", app + "/x86_64/stable/active");
    // Callers get the app's folder, not the commit's, and build the paths through current/active
    // themselves.
    return app;
}

TEST(ComponentScanner, AFlatpakListsTheOtherProgramsOfItsFilesByTheirOwnNames) {
    testsupport::TempDir dir;
    const std::string system = dir.file("system/flatpak");
    const std::string user = dir.file("home/.local/share/flatpak");
    // Deployed in the user installation while the entry is written below the system one, so
    // resolving the entry requires looking through more than its own installation.
    const std::string app = deployFlatpak(user, "org.ex.Editor", "[Application]\nname=org.ex.Editor\ncommand=editor\n");
    const std::string files = app + "/current/active/files";
    const std::string entries = system + "/exports/share/applications";
    const auto entry = [&](const std::string& name, const std::string& exec) {
        writeFile(entries + "/" + name, "[Desktop Entry]\nName=Editor\nExec=" + exec + "\n", false);
        return entries + "/" + name;
    };
    SignatureExtractor::Identities identities;
    identities.flatpakRoots = {system, user};
    const SignatureExtractor signatures(identities);
    const ComponentScanner scanner(signatures, unusedBackground());
    // The command's program takes the app id as identifier and signature, whereas the parts go by
    // their file names and have no signature. Keys are relative to the files folder.
    const std::map<std::string, Seen> programs{
        {"/bin/editor", {CompType::mainApp, "org.ex.Editor", "editor", "org.ex.Editor"}},
        {"/bin/sync-helper", {CompType::machOExecutable, "sync-helper", "sync-helper", std::nullopt}},
        {"/libexec/editor/renderer", {CompType::machOExecutable, "renderer", "renderer", std::nullopt}},
    };

    // The app's folder (its command from the metadata), and the entry Flatpak exports for it (its
    // command from the entry), which finds the app in the other installation.
    const std::string exec = "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=editor --file-forwarding org.ex.Editor @@u %U @@";
    // The same app is reached in three ways, one of them with a trailing slash, which must neither
    // disturb the lookup nor be removed from appBundlePath.
    for (const std::string& path : {app, app + "/", entry("org.ex.Editor.desktop", exec)}) {
        EXPECT_TRUE(ComponentScanner::scansForComponents(path)) << path;
        const auto result = scanner.walk(path);
        EXPECT_EQ(result.appBundlePath, path);
        ASSERT_TRUE(result.mainApp) << path;
        EXPECT_EQ(result.mainApp->path, files + "/bin/editor") << "the path through current/active holds across updates";
        EXPECT_EQ(byPath(result, files), programs) << path;
    }

    // Chosen by one of its programs (as the rule editor stores a Flatpak picked that way), by any of its paths.
    for (const std::string& path : {files + "/bin/editor", app + "/x86_64/stable/0f1e2d/files/bin/editor"}) {
        EXPECT_TRUE(ComponentScanner::scansForComponents(path)) << path;
        const auto result = scanner.walk(path);
        ASSERT_TRUE(result.mainApp) << path;
        // The path is kept as it was given, whether it goes through the links or through the
        // commit, so it still equals what the rule stores.
        EXPECT_EQ(result.mainApp->path, path);
        // Cutting "/bin/editor" off the end leaves the files folder in the same spelling as the
        // input, so one expected map serves both paths.
        EXPECT_EQ(byPath(result, path.substr(0, path.size() - std::string("/bin/editor").size())), programs) << path;
    }

    // Without a command the main program is unknown and every program is a part.
    const std::string bare = deployFlatpak(system, "org.ex.Bare", "[Application]\nname=org.ex.Bare\n");
    const auto result = scanner.walk(bare);
    EXPECT_FALSE(result.mainApp);
    // The three are editor, sync-helper and renderer; the library and the script are left out here
    // too.
    EXPECT_EQ(result.components.size(), 3u);
    // An entry whose app is installed nowhere leads to no Flatpak.
    for (const auto& c : scanner.walk(entry("gone.desktop", "flatpak run org.ex.Gone")).components) EXPECT_EQ(c.type, CompType::mainApp);

    // Options before the app id are skipped and what follows it is ignored, with spaces and tabs
    // both separating words. The line must call flatpak itself with run. An id needs the dotted
    // form, so "noid" is refused, and "../../etc" must not pass as an id that could become part of
    // a path.
    const std::pair<std::string_view, std::optional<ComponentScanner::FlatpakRun>> runs[] = {
        {exec, ComponentScanner::FlatpakRun{"org.ex.Editor", "editor"}},
        {"flatpak run org.ex.Editor", ComponentScanner::FlatpakRun{"org.ex.Editor", std::nullopt}},
        {"  /usr/bin/flatpak  run\t--arch=x86_64 org.ex.Editor", ComponentScanner::FlatpakRun{"org.ex.Editor", std::nullopt}},
        {"flatpak install org.ex.Editor", std::nullopt},
        {"flatpak run --command=editor", std::nullopt},
        {"flatpak run ../../etc", std::nullopt},
        {"flatpak run noid", std::nullopt},
        {"/opt/editor/editor run org.ex.Editor", std::nullopt},
    };
    for (const auto& [line, run] : runs) EXPECT_EQ(ComponentScanner::flatpakRunOf(line), run) << line;

    // An app folder counts only below flatpak/app and with a dotted id, so "app/firefox" and the
    // repository's objects are turned down.
    const std::pair<std::string, bool> scannable[] = {
        {"/var/lib/flatpak/app/org.mozilla.firefox", true},
        {"/home/ann/.local/share/flatpak/app/org.ex.Editor", true},
        {"/var/lib/flatpak/app/org.mozilla.firefox/current/active/files/bin/firefox", true},
        {"/var/lib/flatpak/repo/objects", false},
        {"/var/lib/flatpak/app/firefox", false},
    };
    for (const auto& [path, scans] : scannable) EXPECT_EQ(ComponentScanner::scansForComponents(path), scans) << path;
}

TEST(ComponentScanner, InstallFolderOfAProgram) {
    // Folders shared by many programs give none: a program directly in /opt, in a bin folder, in
    // Downloads or in the architecture's library folder. Otherwise the result may lie above the
    // program's own folder: "/home/ann/.local/share/tool/1.2/bin/tool" gives
    // "/home/ann/.local/share/tool". Dot segments are resolved first, and a relative path has no
    // install folder.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/opt/Editor/editor", "/opt/Editor"},
        {"/opt/Editor/bin/../editor", "/opt/Editor"},
        {"/opt/editor", std::nullopt},
        {"/usr/lib/firefox/firefox", "/usr/lib/firefox"},
        {"/usr/lib/x86_64-linux-gnu/tool", std::nullopt},
        {"/usr/lib/python3/dist-packages/x/run", std::nullopt},
        {"/usr/bin/curl", std::nullopt},
        {"/usr/local/bin/tool", std::nullopt},
        {"/var/lib/flatpak/app/org.ex.App/x86_64/stable/0abc/files/bin/app",
         "/var/lib/flatpak/app/org.ex.App/x86_64/stable/0abc/files"},
        {"/home/ann/Apps/Tool/tool", "/home/ann/Apps/Tool"},
        {"/home/ann/VSCode-linux-x64/code", "/home/ann/VSCode-linux-x64"},
        {"/home/ann/Downloads/tool", std::nullopt},
        {"/home/ann/Downloads/downloader", std::nullopt},
        {"/home/ann/.local/share/tool/1.2/bin/tool", "/home/ann/.local/share/tool"},
        {"/home/ann/.local/share/tool", std::nullopt},
        {"/home/ann/.local/bin/tool", std::nullopt},
        {"relative/tool", std::nullopt},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(ComponentScanner::installFolderOf(path), folder) << path;

    // An app rule by its bundle, entry or Flatpak; a program's rule by an installer's folder of its own; nothing else.
    const std::tuple<AppType, std::optional<std::string>, bool> kinds[] = {
        {AppType::app, std::string("/usr/share/applications/editor.desktop"), true},
        {AppType::app, std::string("/opt/Editor/editor"), false},
        {AppType::cli, std::string("/opt/Editor/editor"), true},
        {AppType::cli, std::string("/usr/lib/firefox/firefox"), true},
        {AppType::cli, std::string("/usr/bin/curl"), false},
        {AppType::cli, std::string("/home/ann/.local/bin/tool"), false},
        {AppType::cli, std::string("/home/ann/Downloads/tool"), false},
        {AppType::cli, std::nullopt, false},
        {AppType::script, std::string("/opt/Editor/run.py"), false},
        {AppType::directory, std::string("/opt/Editor"), false},
        {AppType::helperApp, std::string("/opt/Editor/helper"), false},
    };
    // Type and path decide together: "/opt/Editor/editor" has components under a cli rule but not
    // under an app rule, and script, directory and helper rules have none even inside an install
    // folder.
    for (const auto& [type, path, finds] : kinds) {
        EXPECT_EQ(ComponentScanner::findsComponents(type, path), finds) << rawValue(type) << " " << path.value_or("none");
    }
}

TEST(ComponentScanner, ScanWalksElsewhereAndResumesTheCaller) {
    testsupport::TempDir dir;
    writeInfo(dir.file("One.app"), {{"CFBundleIdentifier", "com.ex.one"}});
    writeFile(dir.file("One.app/Contents/MacOS/tool"), elf(true, 2, false), true);
    const SignatureExtractor signatures({});
    // Declared before the scanner that uses its executor, so the pool is destroyed after it. The
    // single thread is separate from the one that runs io.
    asio::thread_pool background(1);
    const ComponentScanner scanner(signatures, background.get_executor());
    asio::io_context io;
    std::optional<ComponentScanner::ScanResult> result;
    // Starts as an id that belongs to no running thread, so the comparison below also fails if the
    // handler was never called.
    std::thread::id resumedOn;
    // The handler refers to locals of this test, which is sound because io.run() finishes before
    // they go out of scope.
    asio::co_spawn(io, scanner.scan(dir.file("One.app")), [&](std::exception_ptr failure, ComponentScanner::ScanResult r) {
        EXPECT_FALSE(failure);
        resumedOn = std::this_thread::get_id();
        result = std::move(r);
    });
    // The spawned coroutine counts as outstanding work for io, so run does not return while the
    // walk is still busy on the pool.
    io.run();
    ASSERT_TRUE(result);
    // io runs on the test's own thread, so equal ids mean the completion came back to the caller
    // and was not called on the pool's thread.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    // The main app and its tool.
    EXPECT_EQ(result->components.size(), 2u);
}

TEST(ComponentScanner, ComponentTypeRawValues) {
    // Valid raw values run from 1 to 6. The numbers just outside give nullopt, so a bad value is
    // reported and not cast to an enumerator that does not exist.
    EXPECT_EQ(ComponentScanner::componentType(0), std::nullopt);
    EXPECT_EQ(ComponentScanner::componentType(7), std::nullopt);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(static_cast<int>(*ComponentScanner::componentType(i)), i);
    EXPECT_EQ(ComponentScanner::allComponentTypes.front(), CompType::mainApp);
}

TEST(ComponentScanner, RuleTypeOfEachComponent) {
    const std::pair<CompType, AppType> cases[] = {
        {CompType::mainApp, AppType::app},           {CompType::helperApp, AppType::helperApp},
        {CompType::xpcService, AppType::xpcService}, {CompType::appExtension, AppType::appExtension},
        {CompType::frameworkXPC, AppType::xpcService}, {CompType::machOExecutable, AppType::cli},
    };
    // Not reversible: xpcService and frameworkXPC both become an xpcService rule, so the
    // component's type cannot be recovered from the rule's.
    for (const auto& [component, rule] : cases) EXPECT_EQ(ComponentScanner::ruleType(component), rule) << static_cast<int>(component);
}

} // namespace
} // namespace muvelo
