// MuveloFilter's boot unit: its text, and its install and removal in a folder of the test's own with
// a stand-in systemctl that records what it was told.

#include "platform/host/FilterUnit.h"
#include "tests/support/Commands.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace muvelo::platform::host {
namespace {

namespace fs = std::filesystem;

std::string unitFileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> unitFolderContents(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(fs::relative(entry.path(), folder).string());
    return found;
}

TEST(FilterUnit, TextStartsTheProgramBeforeTheNetworkAndAlwaysAgain) {
    const auto text = filterUnitText("/opt/muvelo 1/bin/MuveloFilter");
    ASSERT_TRUE(text);
    for (const char* line : {"ExecStart=\"/opt/muvelo 1/bin/MuveloFilter\"\n", "Restart=always\n", "StartLimitIntervalSec=0\n",
                             "DefaultDependencies=no\n", "Before=network-pre.target shutdown.target\n",
                             "Wants=network-pre.target\n", "WantedBy=multi-user.target\n", "[Install]\n",
                             // Up (and the network let through) only once its queue holds; restarted when its
                             // verdicts stop.
                             "Type=notify\n", "NotifyAccess=main\n", "WatchdogSec=10s\n"})
        EXPECT_NE(text->find(line), std::string::npos) << line << "in:\n" << *text;
    EXPECT_EQ(text->find("Type=simple"), std::string::npos) << *text;
    // Told whose kill switch it is.
    EXPECT_NE(filterUnitText("/opt/muvelo/MuveloFilter", 1000)->find("ExecStart=\"/opt/muvelo/MuveloFilter\" --owner=1000\n"),
              std::string::npos);
    // A specifier's % is written doubled, so systemd reads the path as it is.
    EXPECT_NE(filterUnitText("/opt/100%/MuveloFilter")->find("ExecStart=\"/opt/100%%/MuveloFilter\"\n"), std::string::npos);
}

TEST(FilterUnit, PathsAUnitCannotCarryAreRefused) {
    for (const std::string& path : {std::string(), std::string("MuveloFilter"), std::string("/opt/\"x\"/MuveloFilter"),
                                   std::string("/opt/a\\b/MuveloFilter"), std::string("/opt/a\nb/MuveloFilter"),
                                   std::string("/opt/a\tb/MuveloFilter")}) {
        EXPECT_FALSE(filterUnitText(path)) << path;
        FilterUnitPlace place;
        testsupport::TempDir dir;
        place.folder = dir.path();
        place.program = path;
        place.systemctl.clear();
        EXPECT_NE(installFilterUnit(place), "") << path;
        EXPECT_TRUE(unitFolderContents(dir.path()).empty()) << path;
    }
}

// The stand-in systemctl appends its arguments to a log; `fails` makes it fail when given that word.
struct UnitFolder {
    testsupport::TempDir dir;
    FilterUnitPlace place;
    std::string log() const { return unitFileText(dir.file("systemctl.log")); }

    explicit UnitFolder(const std::string& fails = {}) {
        fs::create_directory(dir.file("system"));
        dir.write("systemctl", "#!/bin/sh\necho \"$*\" >> '" + dir.file("systemctl.log") + "'\n" +
                                   (fails.empty() ? std::string() : "[ \"$1\" = " + fails + " ] && { echo no >&2; exit 1; }\n") +
                                   "exit 0\n");
        ::chmod(dir.file("systemctl").c_str(), 0755);
        place.folder = dir.file("system");
        // A program only root can change, as a unit's must be.
        place.program = "/usr/bin/env";
        place.systemctl = dir.file("systemctl");
    }
};

TEST(FilterUnit, InstallWritesTheUnitAndItsLinkAndRemovalLeavesNothing) {
    UnitFolder folder;
    ASSERT_EQ(installFilterUnit(folder.place), "");
    const std::string unit = folder.place.folder + "/muvelo-filter.service";
    EXPECT_EQ(unitFileText(unit), *filterUnitText(folder.place.program));
    struct stat info {};
    ASSERT_EQ(::stat(unit.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    const std::string link = folder.place.folder + "/multi-user.target.wants/muvelo-filter.service";
    EXPECT_EQ(fs::read_symlink(link).string(), unit);
    EXPECT_EQ(folder.log(), "daemon-reload\nstart muvelo-filter.service\n");

    // A second save of the filter finds it in place: started (a no-op while it runs), never restarted.
    ASSERT_EQ(installFilterUnit(folder.place), "");
    EXPECT_EQ(folder.log(), "daemon-reload\nstart muvelo-filter.service\nstart muvelo-filter.service\n");

    ASSERT_EQ(removeFilterUnit(folder.place), "");
    EXPECT_TRUE(unitFolderContents(folder.place.folder).empty());
    EXPECT_EQ(folder.log(), "daemon-reload\nstart muvelo-filter.service\nstart muvelo-filter.service\n"
                            "stop muvelo-filter.service\ndaemon-reload\n");
    // Nothing there: nothing to tell systemd.
    ASSERT_EQ(removeFilterUnit(folder.place), "");
    EXPECT_EQ(folder.log(), "daemon-reload\nstart muvelo-filter.service\nstart muvelo-filter.service\n"
                            "stop muvelo-filter.service\ndaemon-reload\n");
}

// systemd's own reading of the unit, where it is installed: no line it does not know.
TEST(FilterUnit, SystemdTakesTheText) {
    if (!testsupport::haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    testsupport::TempDir dir;
    dir.write("MuveloFilter", "#!/bin/sh\nexit 0\n");
    ::chmod(dir.file("MuveloFilter").c_str(), 0755);
    dir.write("muvelo-filter.service", *filterUnitText(dir.file("MuveloFilter"), 1000));
    const auto checked = testsupport::runCommand(
        {"systemd-analyze", "verify", "--man=no", "--recursive-errors=no", dir.file("muvelo-filter.service")}, true);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output.find("Unknown key"), std::string::npos) << checked.output;
    EXPECT_EQ(checked.output.find("Failed to parse"), std::string::npos) << checked.output;
}

// The table MuveloFilter leaves while it holds goes with the filter, also when MuveloFilter was not
// running to take it away itself.
TEST(FilterUnit, RemovalTakesMuveloFiltersTableAwayAfterTheStop) {
    UnitFolder folder;
    folder.place.removeRules = {"/bin/sh", "-c", "echo remove-rules >> '" + folder.dir.file("systemctl.log") + "'"};
    ASSERT_EQ(installFilterUnit(folder.place), "");
    ASSERT_EQ(removeFilterUnit(folder.place), "");
    EXPECT_EQ(folder.log(), "daemon-reload\nstart muvelo-filter.service\nstop muvelo-filter.service\nremove-rules\ndaemon-reload\n");
    // Nothing installed, nothing to take away.
    ASSERT_EQ(removeFilterUnit(folder.place), "");
    EXPECT_EQ(folder.log(), "daemon-reload\nstart muvelo-filter.service\nstop muvelo-filter.service\nremove-rules\ndaemon-reload\n");
    // Where it cannot be taken away, the removal says so.
    folder.place.removeRules = {"/bin/sh", "-c", "echo no table >&2; exit 1"};
    ASSERT_EQ(installFilterUnit(folder.place), "");
    EXPECT_NE(removeFilterUnit(folder.place).find("MuveloFilter's table was not removed: no table"), std::string::npos);
    EXPECT_TRUE(unitFolderContents(folder.place.folder).empty());
}

TEST(FilterUnit, AnInstallSystemdRefusesIsTakenBack) {
    for (const std::string& fails : {std::string("daemon-reload"), std::string("start")}) {
        UnitFolder folder(fails);
        EXPECT_NE(installFilterUnit(folder.place).find("failed: no"), std::string::npos) << fails;
        EXPECT_TRUE(unitFolderContents(folder.place.folder).empty()) << fails;
    }
}

TEST(FilterUnit, AProgramAnyoneButRootCanChangeIsRefusedNamingItsPath) {
    UnitFolder folder;
    folder.dir.write("MuveloFilter", "#!/bin/sh\n");
    ::chmod(folder.dir.file("MuveloFilter").c_str(), 0755);
    fs::create_symlink(folder.dir.file("MuveloFilter"), folder.dir.file("linked"));
    for (const std::string& program : {folder.dir.file("MuveloFilter"), folder.dir.file("linked"), folder.dir.file("missing")}) {
        folder.place.program = program;
        const std::string refusal = installFilterUnit(folder.place);
        EXPECT_NE(refusal.find("MuveloFilter at " + program + " is not installed for root"), std::string::npos) << refusal;
        EXPECT_TRUE(unitFolderContents(folder.place.folder).empty()) << program;
        EXPECT_EQ(folder.log(), "") << program;
    }
    // A link is followed: the unit names the file it leads to.
    fs::create_symlink("/usr/bin/env", folder.dir.file("env-link"));
    folder.place.program = folder.dir.file("env-link");
    ASSERT_EQ(installFilterUnit(folder.place), "");
    EXPECT_NE(unitFileText(folder.place.folder + "/muvelo-filter.service").find("ExecStart=\"/usr/bin/env\"\n"), std::string::npos);
}

TEST(FilterUnit, AnotherUnitsLinkStaysWhenTheFilterGoes) {
    UnitFolder folder;
    fs::create_directories(folder.place.folder + "/multi-user.target.wants");
    fs::create_symlink("/lib/systemd/system/other.service", folder.place.folder + "/multi-user.target.wants/other.service");
    ASSERT_EQ(installFilterUnit(folder.place), "");
    ASSERT_EQ(removeFilterUnit(folder.place), "");
    EXPECT_EQ(unitFolderContents(folder.place.folder),
              (std::vector<std::string>{"multi-user.target.wants", "multi-user.target.wants/other.service"}));
}

} // namespace
} // namespace muvelo::platform::host
