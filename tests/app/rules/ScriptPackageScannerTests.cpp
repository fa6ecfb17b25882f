/*
 * Builds small trees of Node and Python packages in a temp folder and checks which scripts a scan
 * reports, under which names and in what order. Results go through rows(), which drops the random
 * ids and the temp path so that they can be compared with a fixed map. The node_modules scan is
 * tested alone first, then together with the Python folders and the log lines. Further tests cover
 * the coroutine source that scans on another thread, the grouping of scripts into packages and the
 * UTF-8 check.
 */
#include "app/rules/ScriptPackageScanner.h"
#include "app/rules/ScriptPackageSource.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "tests/app/rules/ComponentFixtures.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using componenttest::writeFile;
using platform::log::testing::LogCapture;

// Takes the members of a JSON object and adds the braces, which keeps the raw strings below short.
std::string manifest(const std::string& body) { return "{" + body + "}"; }

// identifier -> (name, packageName, version, description, packageDir) without the random ids.
using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
// Turns a scan into a map that ignores order and random ids, and checks on the way that identifier
// and label agree with the runtime. Order has to be tested on the list itself, and two scripts
// with the same runtime and path would share one row.
std::map<std::string, Row> rows(const std::vector<ScannedScript>& scripts, const std::string& root) {
    std::map<std::string, Row> out;
    for (const auto& s : scripts) {
        EXPECT_EQ(s.effectiveIdentifier, s.runtime + ":" + s.scriptPath);
        EXPECT_EQ(s.runtimeLabel, s.runtime == "node" ? "Node" : "Python");
        // Removes the temp folder from the front of a path, so /<temp>/bin/same becomes /bin/same;
        // other paths stay as they are.
        const auto cut = [&](const std::string& p) { return p.starts_with(root) ? p.substr(root.size()) : p; };
        out[s.runtime + ":" + cut(s.scriptPath)] = Row{s.name, s.packageName, s.version, s.description, cut(s.packageDir)};
    }
    return out;
}

TEST(ScriptPackageScanner, NodeManifestsByTheirBin) {
    testsupport::TempDir dir;
    const std::string m = dir.file("node_modules");
    // Two commands give two scripts of one package. The path "./bin/../lib/tl.js" is reported in
    // its reduced form, lib/tl.js, and none of the script files exists: the manifest is enough.
    writeFile(m + "/tool/package.json", manifest(R"("name":"tool","version":"1.2.3","description":"A tool","bin":{"tool":"bin/tool.js","tl":"./bin/../lib/tl.js"})"), false);
    // Without a name in the manifest the folder name stands in for both the script and the
    // package.
    writeFile(m + "/nameless/package.json", manifest(R"("bin":"cli.js")"), false);
    writeFile(m + "/@scope/pkg/package.json", manifest(R"("name":"@scope/pkg","bin":"run.js")"), false);
    writeFile(m + "/nobin/package.json", manifest(R"("name":"nobin")"), false);
    writeFile(m + "/emptybin/package.json", manifest(R"("name":"emptybin","bin":{})"), false);
    writeFile(m + "/arraybin/package.json", manifest(R"("name":"arraybin","bin":["a.js"])"), false);
    // One value that is not a string discards the whole bin object: "a" is well formed but is not
    // expected below either.
    writeFile(m + "/mixedbin/package.json", manifest(R"("name":"mixedbin","bin":{"a":"a.js","b":1})"), false);
    // Values of the wrong type count as missing, not as errors: the name falls back to the folder
    // and the version to an empty text, while the bin is still used.
    writeFile(m + "/typed/package.json", manifest(R"("name":7,"version":2,"bin":"x.js")"), false);
    writeFile(m + "/broken/package.json", R"({"name":"broken","bin":)", false);
    writeFile(m + "/arraytop/package.json", "[1]", false);
    // Two hundred nested arrays. The scan has to come through this input and go on to the other
    // folders, reporting nothing for it.
    writeFile(m + "/deep/package.json", std::string(200, '[') + std::string(200, ']'), false);
    // A leading dot does not exclude a folder; this one is in the expected rows.
    writeFile(m + "/.hidden/package.json", manifest(R"("name":"hidden","bin":"h.js")"), false);
    // A plain file and a scope folder without packages are passed over without ending the scan.
    writeFile(m + "/plainfile", "x", false);
    fs::create_directories(m + "/@emptyscope");

    const auto found = rows(ScriptPackageScanner::scanNodeModulesFolder(m), dir.path());
    const std::map<std::string, Row> expected{
        {"node:/node_modules/tool/bin/tool.js", {"tool", "tool", "1.2.3", "A tool", "/node_modules/tool"}},
        {"node:/node_modules/tool/lib/tl.js", {"tl", "tool", "1.2.3", "A tool", "/node_modules/tool"}},
        {"node:/node_modules/nameless/cli.js", {"nameless", "nameless", "", "", "/node_modules/nameless"}},
        {"node:/node_modules/@scope/pkg/run.js", {"@scope/pkg", "@scope/pkg", "", "", "/node_modules/@scope/pkg"}},
        {"node:/node_modules/typed/x.js", {"typed", "typed", "", "", "/node_modules/typed"}},
        {"node:/node_modules/.hidden/h.js", {"hidden", "hidden", "", "", "/node_modules/.hidden"}},
    };
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(ScriptPackageScanner::scanNodeModulesFolder(dir.file("missing")).empty());
}

TEST(ScriptPackageScanner, VersionManagerFoldersAndTheWholeScan) {
    testsupport::TempDir dir;
    // The folder is called "a" but the manifest says "Same", and the manifest wins. The capital
    // letter matters for the order checked below.
    writeFile(dir.file("global/a/package.json"), manifest(R"("name":"Same","bin":"a.js")"), false);
    writeFile(dir.file(".nvm/versions/node/v20/lib/node_modules/b/package.json"), manifest(R"("name":"b","bin":"b.js")"), false);
    // A Node version without a node_modules folder; it and the text file beside it add nothing.
    fs::create_directories(dir.file(".nvm/versions/node/v18/lib"));
    writeFile(dir.file(".nvm/versions/node/notes.txt"), "x", false);
    // Two files whose names differ just in case, so the test needs a file system that tells them
    // apart.
    writeFile(dir.file("bin/same"), "#!/usr/bin/env python3\nprint(1)\n", true);
    // Counts as Python although its first line names the shell: the word is looked for in the
    // opening bytes of the file, not just in the first line.
    writeFile(dir.file("bin/Same"), "#!/bin/sh\n# python is mentioned here\n", true);
    writeFile(dir.file("bin/shell"), "#!/bin/sh\necho hi\n", true);
    // The first line takes 10 bytes and the filler 130, so "python" starts at offset 140, behind
    // the 128 bytes that are looked at.
    writeFile(dir.file("bin/late"), "#!/bin/sh\n" + std::string(130, '#') + "python\n", true);
    // Eight bytes plus 119 blanks make 127, so byte 128 is the first half of the two-byte
    // character. The opening is then not valid UTF-8 and the file is left out, although it names
    // python.
    writeFile(dir.file("bin/cut"), "#!python" + std::string(119, ' ') + "\xC3\xA9", true);  // é cut at byte 128
    writeFile(dir.file("bin/notexec"), "#!/usr/bin/python3\n", false);
    writeFile(dir.file("bin/elf"), componenttest::elf(true, 2, false), true);
    // A folder with the execute bit set, which must not pass for an executable script.
    fs::create_directories(dir.file("bin/folder.py"));
    fs::permissions(dir.file("bin/folder.py"), fs::perms(0755));
    // Listed under its own name and path beside the file it points to, so one script can appear
    // twice.
    fs::create_symlink(dir.file("bin/same"), dir.file("bin/linked"));
    writeFile(dir.file("venvs/httpie/bin/http"), "#!/home/u/.local/share/pipx/venvs/httpie/bin/python\n", true);
    // A package counts as runnable because of its __main__.py; lib_only below has none and is
    // skipped. The version 2.0 is taken from the name of the dist-info folder, as the METADATA
    // file is empty.
    writeFile(dir.file("site/runme/__main__.py"), "print(1)\n", false);
    writeFile(dir.file("site/runme-2.0.dist-info/METADATA"), "", false);
    writeFile(dir.file("site/lib_only/__init__.py"), "", false);
    writeFile(dir.file("lib/python3.11/site-packages/other/__main__.py"), "", false);
    // Not expected in the result: of the two version folders under lib, the python3.11 one is
    // searched and this one is not.
    writeFile(dir.file("lib/python2.7/site-packages/old/__main__.py"), "", false);

    ScriptPackageScanner::Folders folders;
    // The lists mix a modules folder, a version manager's folder and paths that do not exist; an
    // absent path is skipped and the others are still scanned.
    folders.nodeGlobal = {dir.file("global"), dir.file(".nvm/versions/node"), dir.file("absent")};
    folders.scriptFolders = {dir.file("bin"), dir.file("absent")};
    folders.venvFolders = {dir.file("venvs")};
    folders.sitePackages = {dir.file("site")};
    folders.pythonLibParents = {dir.file("lib")};
    // Made before the scan, since it has to be in place when the log lines are written.
    LogCapture capture;
    const auto all = ScriptPackageScanner(folders).scanAll();

    const std::map<std::string, Row> expected{
        {"node:/global/a/a.js", {"Same", "Same", "", "", "/global/a"}},
        {"node:/.nvm/versions/node/v20/lib/node_modules/b/b.js", {"b", "b", "", "", "/.nvm/versions/node/v20/lib/node_modules/b"}},
        {"python3:/bin/same", {"same", "same", "", "", "/bin/same"}},
        {"python3:/bin/Same", {"Same", "Same", "", "", "/bin/Same"}},
        {"python3:/bin/linked", {"linked", "linked", "", "", "/bin/linked"}},
        {"python3:/venvs/httpie/bin/http", {"http", "http", "", "", "/venvs/httpie/bin/http"}},
        {"python3:/site/runme/__main__.py", {"runme", "runme", "2.0", "", "/site/runme"}},
        {"python3:/lib/python3.11/site-packages/other/__main__.py",
         {"other", "other", "", "", "/lib/python3.11/site-packages/other"}},
    };
    EXPECT_EQ(rows(all, dir.path()), expected);
    // Sorted case-insensitively and stably: the Node "Same" comes before both Python ones.
    std::vector<std::string> names;
    for (const auto& s : all) names.push_back(s.runtime + ":" + s.name);
    // A name that is not found gives the length of the list, so it would sort after everything and
    // fail when it stands on the left of a comparison.
    const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("node:b"), at("python3:http"));
    EXPECT_LT(at("node:Same"), at("python3:same"));
    EXPECT_LT(at("node:Same"), at("python3:Same"));
    // Shows that case is ignored: compared by bytes, the capital S of "Same" would come before the
    // small r of "runme".
    EXPECT_LT(at("python3:runme"), at("node:Same"));

    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ScriptPackageScanner: scanned Node packages, found 2"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ScriptPackageScanner: scanned Python scripts, found 6"), texts.end());
    // The Python six are same, Same, linked, http, runme and other. The total is the sum of both
    // counts.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ScriptPackageScanner: found 8 scripts (2 Node, 6 Python)"), texts.end());
}

TEST(ScriptPackageScanner, NothingToScanLogsZeroes) {
    LogCapture capture;
    ScriptPackageScanner::Folders folders;
    folders.nodeGlobal = {"/nonexistent-muvelo/lib/node_modules"};
    folders.scriptFolders = {"/nonexistent-muvelo/bin"};
    EXPECT_TRUE(ScriptPackageScanner(folders).scanAll().empty());
    // The whole log is compared, so an empty result must still write these three lines, in this
    // order and with nothing in between.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"ScriptPackageScanner: scanned Node packages, found 0",
                                                         "ScriptPackageScanner: scanned Python scripts, found 0",
                                                         "ScriptPackageScanner: found 0 scripts (0 Node, 0 Python)"}));
}

TEST(ScriptPackageScanner, TheSourceScansOffItsCallerAndResumesIt) {
    testsupport::TempDir dir;
    writeFile(dir.file("node_modules/tool/package.json"), manifest(R"("name":"tool","bin":"cli.js")"), false);
    ScriptPackageScanner::Folders folders;
    folders.nodeGlobal = {dir.file("node_modules")};
    // One thread for the scan, apart from the test's thread that runs the io_context, so the two
    // can be told apart by their ids.
    asio::thread_pool background(1);
    const auto source = ScriptPackageSource::over(ScriptPackageScanner(folders), background.get_executor());
    asio::io_context io;
    std::optional<std::vector<ScannedScript>> found;
    std::thread::id resumedOn;
    asio::co_spawn(io, source->scanAll(), [&](std::exception_ptr failure, std::vector<ScannedScript> scripts) {
        EXPECT_FALSE(failure);
        resumedOn = std::this_thread::get_id();
        found = std::move(scripts);
    });
    // Returns once the coroutine has completed. While the scan is on the other thread the pending
    // coroutine keeps the context from running out of work.
    io.run();
    ASSERT_TRUE(found);
    // The handler ran on the thread that called run(), so the source came back to its caller's
    // executor after scanning elsewhere.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().effectiveIdentifier, "node:" + dir.file("node_modules/tool/cli.js"));
}

TEST(ScriptPackageScanner, GroupsByPackageFolder) {
    const auto script = [](std::string name, std::string dir, std::string package, std::string label) {
        ScannedScript s;
        s.name = std::move(name);
        s.packageDir = std::move(dir);
        s.packageName = std::move(package);
        s.runtimeLabel = std::move(label);
        // Derived from the package name, so the group's description can be traced to the scripts
        // it came from.
        s.description = "d-" + s.packageName;
        return s;
    };
    // The scripts of one package are separated by another one, so grouping has to go by folder and
    // not by neighbours. The result is sorted at both levels: py before tool, and Alpha, beta,
    // zeta inside tool.
    const auto packages = ScriptPackageScanner::groupIntoPackages({
        script("zeta", "/n/tool", "tool", "Node"),
        script("Alpha", "/n/tool", "tool", "Node"),
        script("py", "/bin/py", "py", "Python"),
        script("beta", "/n/tool", "tool", "Node"),
    });
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].name, "py");
    EXPECT_EQ(packages[1].name, "tool");
    EXPECT_EQ(packages[1].description, "d-tool");
    std::vector<std::string> order;
    for (const auto& s : packages[1].scripts) order.push_back(s.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

TEST(ScriptPackageScanner, StrictUTF8) {
    // The valid row has one sequence of each length from one to four bytes. The others are refused
    // for being cut short, longer than needed, in the surrogate range, above U+10FFFF, or made of
    // a byte that cannot start a character.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true}, {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC3", false}, {"\xE2\x82", false}, {"\xC0\xAF", false}, {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xFF", false}, {"\x80", false},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(ScriptPackageScanner::isValidUTF8(bytes), valid) << bytes;
}

} // namespace
} // namespace muvelo
