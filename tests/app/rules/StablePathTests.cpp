// Script identifiers read back and the stable paths of versioned installs, as tables; the suggestions
// against real folders and links in a folder of the test's own.
#include "app/rules/SharedBinaryIdentifier.h"
#include "app/rules/VersionedPathSuggestion.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

// An identifier has the form runtime:path. The parsed value keeps the runtime as written and the
// path, then adds a friendly name and a label for display.
TEST(ScriptIdentifiers, ReadBackWithFriendlyNamesAndLabels) {
    struct Case {
        const char* identifier;
        std::optional<SharedBinaryIdentifier> parsed;
    };
    // The friendly name is the file's stem unless that stem is a generic one such as main, index
    // or server; then the nearest telling folder is used. So /home/u/proj/src/index.js passes over
    // "src" and gives "proj", while /main.rb has no folder to fall back on and stays "main". A
    // runtime is accepted in any case shown here, but the label can differ: python3 gives "Python"
    // and Python3 gives "Python3". An unknown runtime, or a path starting with neither "/" nor
    // "./", is refused.
    const Case cases[] = {
        {"python3:/opt/tools/report.py", SharedBinaryIdentifier{"python3", "/opt/tools/report.py", "report", "Python"}},
        {"node:/home/u/proj/main.js", SharedBinaryIdentifier{"node", "/home/u/proj/main.js", "proj", "Node"}},
        {"node:/home/u/proj/src/index.js", SharedBinaryIdentifier{"node", "/home/u/proj/src/index.js", "proj", "Node"}},
        {"node:/home/u/proj/node_modules/.bin/cli", SharedBinaryIdentifier{"node", "/home/u/proj/node_modules/.bin/cli", "proj", "Node"}},
        {"ruby:/main.rb", SharedBinaryIdentifier{"ruby", "/main.rb", "main", "Ruby"}},
        {"php:./tool.php", SharedBinaryIdentifier{"php", "./tool.php", "tool", "PHP"}},
        {"ts-node:/srv/app/server.ts", SharedBinaryIdentifier{"ts-node", "/srv/app/server.ts", "app", "Node"}},
        {"NODE:/x/y.js", SharedBinaryIdentifier{"NODE", "/x/y.js", "y", "Node"}},
        {"Python3:/x/y.py", SharedBinaryIdentifier{"Python3", "/x/y.py", "y", "Python3"}},
        {"/src/bin/main", SharedBinaryIdentifier{"", "", "", ""}},
        {"python3", std::nullopt},
        {"bash:/usr/bin/x", std::nullopt},
        {"node:tool.js", std::nullopt},
        {"cli:/usr/bin/curl", std::nullopt},
    };
    for (const Case& c : cases) {
        // This row is a bare path, not an identifier, so it goes to friendlyNameFor and its
        // expected value is not compared. Both "src" and "bin" are passed over, no folder remains,
        // and the stem "main" is the answer.
        if (std::string(c.identifier) == "/src/bin/main") {
            EXPECT_EQ(SharedBinaryIdentifier::friendlyNameFor("/src/bin/main"), "main");
            continue;
        }
        EXPECT_EQ(SharedBinaryIdentifier::parse(c.identifier), c.parsed) << c.identifier;
    }
    EXPECT_EQ(SharedBinaryIdentifier::runtimeLabelFor("ts-node"), "Node");
    // An unknown runtime still gets a label, with each part between hyphens capitalized.
    EXPECT_EQ(SharedBinaryIdentifier::runtimeLabelFor("my-runtime"), "My-Runtime");
}

TEST(VersionedPaths, TheVersionInAComponent) {
    struct Case {
        const char* component;
        std::optional<std::string> version;
    };
    // A version needs at least two numbers joined by a dot, so "v2" and "python3" do not count. A
    // version at the end, after "-" or "_", is returned alone with its "v"; when more text follows
    // it, as in the cpython row, the whole component is returned.
    const Case cases[] = {
        {"1.2.3", "1.2.3"},       {"v18.17.0", "v18.17.0"},      {"node-v18.17.0", "v18.17.0"},
        {"tool_1.2", "1.2"},      {"2024.01.02-nightly", "2024.01.02-nightly"},
        {"cpython-3.11.4-linux-x86_64-gnu", "cpython-3.11.4-linux-x86_64-gnu"},
        {"1.2.3-beta.1", "1.2.3-beta.1"}, {"bin", std::nullopt},  {"python3", std::nullopt}, {"v2", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VersionedPathSuggestion::versionSegmentOf(c.component), c.version) << c.component;
    EXPECT_EQ(VersionedPathSuggestion::pnpmEntryVersion("lodash@4.17.21"), "4.17.21");
    // The leading "@" belongs to the scope and the last one to the peer suffix, so neither the
    // first nor the last "@" marks the version: it starts after the second and ends at the
    // underscore, giving 1.0.0.
    EXPECT_EQ(VersionedPathSuggestion::pnpmEntryVersion("@scope+pkg@1.0.0_peer@2"), "1.0.0");
    EXPECT_EQ(VersionedPathSuggestion::pnpmEntryVersion("lodash"), std::nullopt);
}

TEST(VersionedPaths, SuggestionsForRealFolders) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    const std::string root = dir.path();
    fs::create_directories(root + "/tools/versions/1.2.3/bin");
    dir.write("tools/versions/1.2.3/bin/tool", "x");
    // No "node" file is created in this folder, though a suggestion is expected for one: the
    // version is found from the path, whether or not the file exists.
    fs::create_directories(root + "/nvm/node-v18.17.0/bin");
    // The path through this link shows no version, and the expected nullopt means the link's
    // target is not searched for one.
    fs::create_symlink(root + "/tools/versions/1.2.3", root + "/current");
    const std::string pnpmPackage = root + "/proj/node_modules/.pnpm/lodash@4.17.21/node_modules/lodash";
    fs::create_directories(pnpmPackage);
    dir.write("proj/node_modules/.pnpm/lodash@4.17.21/node_modules/lodash/index.js", "x");
    const std::string pnpmFile = pnpmPackage + "/index.js";
    fs::create_directories(root + "/other/.pnpm/x@1.0.0/lib/y");

    using R = VersionedPathReplacement;
    struct Case {
        const char* name;
        std::string path;
        // There are two levels of absence: nullopt here means no version was found, while a
        // suggestion with an empty replacement means a version was found but there is nothing
        // stable to offer.
        std::optional<VersionedPathSuggestion> suggestion;
    };
    // The directory offered is the one above the version, and a "versions" folder is stepped over
    // too: /tools/versions/1.2.3 gives /tools, while /1.2.3 gives "/".
    const std::vector<Case> cases{
        {"bare version under versions", root + "/tools/versions/1.2.3/bin/tool",
         VersionedPathSuggestion{root + "/tools/versions/1.2.3/bin/tool", "1.2.3", R::directory(root + "/tools")}},
        {"suffix with v", root + "/nvm/node-v18.17.0/bin/node",
         VersionedPathSuggestion{root + "/nvm/node-v18.17.0/bin/node", "v18.17.0", R::directory(root + "/nvm")}},
        {"through a link", root + "/current/bin/tool", std::nullopt},
        {"right after the root", "/1.2.3/muvelo-none/x", VersionedPathSuggestion{"/1.2.3/muvelo-none/x", "1.2.3", R::directory("/")}},
        {"pnpm without its stable link", pnpmFile, VersionedPathSuggestion{pnpmFile, "4.17.21", std::nullopt}},
        // No "node_modules" two after ".pnpm": the generic scan, which finds no version after a "@".
        {"pnpm layout broken", root + "/other/.pnpm/x@1.0.0/lib/y", std::nullopt},
        {"no version", root + "/tools", std::nullopt},
    };
    // This loop must run before the link below is created, since the pnpm row expects no
    // replacement while the link is missing.
    for (const Case& c : cases) EXPECT_EQ(VersionedPathSuggestion::suggest(c.path), c.suggestion) << c.name;

    // The target is relative to the folder holding the link, proj/node_modules, so it reaches the
    // package inside .pnpm there.
    fs::create_symlink(".pnpm/lodash@4.17.21/node_modules/lodash", root + "/proj/node_modules/lodash");
    // With the link in place the same file now has a stable path: node_modules/lodash replaces the
    // versioned part and the rest, index.js, is appended.
    EXPECT_EQ(VersionedPathSuggestion::suggest(pnpmFile),
              (VersionedPathSuggestion{pnpmFile, "4.17.21", R::stablePath(root + "/proj/node_modules/lodash/index.js")}));
}

} // namespace
} // namespace muvelo
