// Whether a rule for a desktop entry ever applies, read as MuveloCore reads the desktop's entries: an
// entry that starts an interpreter, a shell or a launcher, a script run by its "#!" line, an entry an
// earlier one hides or one outside the desktop's applications names no program; a Flatpak or Snap app
// is named by its sandbox. Where a file would carry the rule instead, it is offered.
#include "app/rules/DesktopEntryReach.h"
#include "platform/system/Bundle.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using Reach = DesktopEntryReach::Kind;

// Fixture for a small desktop in a temporary folder: one folder the index is told holds
// applications, one it is not told about, and one on the search path. The index is made while all
// three are empty, so a test writes its programs and entries first, calls refresh(), and only then
// asks DesktopEntryReach.
struct EntryFolders : ::testing::Test {
    testsupport::TempDir dir;
    std::string applications, elsewhere, bin;
    std::unique_ptr<platform::system::DesktopEntryIndex> index;

    void SetUp() override {
        applications = dir.file("applications");
        elsewhere = dir.file("Downloads");
        bin = dir.file("bin");
        for (const std::string& folder : {applications, elsewhere, bin}) fs::create_directories(folder);
        platform::system::DesktopEntryIndex::Options options;
        options.applicationFolders = {applications};
        // With bin as the whole search path, a bare "python3.11" means the file the test made
        // there, whatever the host has installed.
        options.searchPath = {bin};
        index = std::make_unique<platform::system::DesktopEntryIndex>(options);
    }
    // Without a text the program is a copy of /bin/true, a real executable with no "#!" line. With
    // one it is a script whose first line decides what runs it. Both are made executable.
    std::string program(const std::string& name, const std::string& text = {}) {
        const std::string path = bin + "/" + name;
        if (text.empty()) fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
        else dir.write("bin/" + name, text);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string entry(const std::string& folder, const std::string& id, const std::string& exec) {
        const std::string path = folder + "/" + id + ".desktop";
        // dir.write takes a path below the temporary folder while folder is absolute, so the path
        // is cut down first, for example to "applications/editor.desktop".
        dir.write(fs::relative(path, dir.path()).string(), "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n");
        return path;
    }
};

TEST_F(EntryFolders, WhetherARuleForAnEntryAppliesAndWhatToChooseInstead) {
    // This holds the same bytes as editor and viewer, so the launcher result expected for it rests
    // on the file's name, not its content.
    const std::string python = program("python3.11");
    const std::string editor = program("editor");
    const std::string viewer = program("viewer");
    const std::string meld = program("meld", "#!/usr/bin/env python3\nprint('hi')\n");
    const std::string wrapper = program("wrapper", "#!/bin/sh\nexec /opt/app/bin/app \"$@\"\n");
    dir.write("tool.py", "print('tool')\n");
    // The path goes into an Exec line and is compared as text with the alternative, so symlinks in
    // the temporary folder's path are resolved beforehand.
    const std::string tool = fs::canonical(dir.file("tool.py")).string();
    struct Row {
        const char* name;
        std::string folder;
        std::string id;
        std::string exec;
        std::optional<std::string> identifier;  // the rule's; the entry's file id when none
        Reach kind;
        std::string launcher;
        std::optional<std::string> alternative;
        std::string otherEntry;
    };
    // Rows share one index and can affect each other: "zz-editor" starts the program "editor"
    // already stands for, so it yields otherEntry and offers the program's path. "relative" offers
    // no script, since nothing says which folder tool.py is in. "maker" runs org.example.Maker, so
    // a rule under its file id misses, while the firefox row's rule already carries the Snap id
    // and applies.
    const Row rows[] = {
        {"an interpreter's own entry", applications, "python3.11", python, {}, Reach::launcher, "python3.11", {}, ""},
        {"an interpreter named bare, on the search path", applications, "python-shell", "python3.11 -i", {}, Reach::launcher,
         "python3.11", {}, ""},
        {"an interpreter running a script", applications, "tool", "python3.11 " + tool + " %F", {}, Reach::launcher, "python3.11", tool, ""},
        {"a script relative to nowhere", applications, "relative", "env LANG=C python3.11 tool.py", {}, Reach::launcher, "python3.11", {},
         ""},
        {"a script started by its #! line", applications, "meld", meld, {}, Reach::launcher, "python3", meld, ""},
        {"a shell wrapper", applications, "wrapper", wrapper + " %U", {}, Reach::launcher, "sh", {}, ""},
        {"a shell", applications, "terminal-thing", "/bin/sh -c 'true'", {}, Reach::launcher, "", {}, ""},
        {"the app's own program", applications, "editor", editor + " %U", {}, Reach::own, "", {}, ""},
        {"a second entry for the same program", applications, "zz-editor", editor, {}, Reach::otherEntry, "", editor, "editor"},
        {"an entry outside the applications", elsewhere, "viewer", viewer, {}, Reach::unlisted, "", viewer, ""},
        {"a program that is not there", applications, "gone", "not-installed --flag", {}, Reach::noProgram, "", {}, ""},
        {"a Flatpak", applications, "org.example.App", "/usr/bin/flatpak run --branch=stable org.example.App @@u %U @@", {},
         Reach::sandboxed, "", {}, ""},
        {"a Flatpak whose rule names its entry otherwise", applications, "maker", "flatpak run org.example.Maker", std::string("maker"),
         Reach::otherEntry, "", {}, "org.example.Maker"},
        {"a Snap", applications, "firefox_firefox", "env BAMF_DESKTOP_FILE_HINT=x /snap/bin/firefox %u", std::string("io.snapcraft.firefox"),
         Reach::sandboxed, "", {}, ""},
    };
    // Every entry is on disk before the single refresh, because a row's result can depend on
    // another row's entry.
    for (const Row& r : rows) entry(r.folder, r.id, r.exec);
    index->refresh();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = r.folder + "/" + r.id + ".desktop";
        const auto reach = DesktopEntryReach::of(path, r.identifier.value_or(r.id), index.get());
        ASSERT_TRUE(reach.has_value());
        EXPECT_EQ(reach->kind, r.kind);
        // An empty launcher in a row means the name is not compared, as in the "/bin/sh" row,
        // which still has to be of kind launcher.
        if (!r.launcher.empty()) {
            EXPECT_EQ(reach->launcher, r.launcher);
        }
        EXPECT_EQ(reach->alternative, r.alternative);
        EXPECT_EQ(reach->otherEntry, r.otherEntry);
        // Only own and sandboxed count as naming the program, and exactly those two leave the
        // explanation empty.
        EXPECT_EQ(reach->namesItsProgram(), r.kind == Reach::own || r.kind == Reach::sandboxed);
        EXPECT_EQ(reach->explanation(AppLanguage::english).isEmpty(), reach->namesItsProgram());
        // Equal texts would mean the Chinese reader gets the English explanation.
        if (!reach->namesItsProgram()) {
            EXPECT_NE(reach->explanation(AppLanguage::simplifiedChinese), reach->explanation(AppLanguage::english)) << "and in Chinese";
        }
        EXPECT_EQ(reach->alternativeTitle(AppLanguage::english).isEmpty(), !r.alternative.has_value());
    }
    // Without the desktop's index only what the entry itself says counts.
    const auto unread = DesktopEntryReach::of(elsewhere + "/viewer.desktop", "viewer", nullptr);
    ASSERT_TRUE(unread.has_value());
    // The same entry was unlisted in the table above, where the index knew the applications
    // folder.
    EXPECT_EQ(unread->kind, Reach::own);
    EXPECT_FALSE(DesktopEntryReach::of(editor, "editor", index.get()).has_value()) << "a program is no entry";
    // A Link entry has a URL and no Exec, so there is no command to judge and the result is empty,
    // as for a file that is no entry.
    dir.write("applications/no-exec.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.com\n");
    EXPECT_FALSE(DesktopEntryReach::of(applications + "/no-exec.desktop", "no-exec", index.get()).has_value());
}

// sandboxIDOf works on the command text alone, so these cases need neither files nor an index.
TEST(DesktopEntrySandbox, FlatpakAndSnapCommandsNameTheirApp) {
    struct Row {
        const char* exec;
        std::optional<std::string> id;
    };
    // For Flatpak the id is the first argument after "run" that is no option, so --command=maker
    // is passed over. For Snap it is the name up to the first dot, so "code.url-handler" gives
    // "io.snapcraft.code". A bare "/snap/bin/" leaves no name and gives nothing.
    const Row rows[] = {
        {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=maker org.example.Maker %U", "org.example.Maker"},
        {"/snap/bin/firefox %u", "io.snapcraft.firefox"},
        {"/snap/bin/code.url-handler --open-url -- %u", "io.snapcraft.code"},
        {"snap run spotify", "io.snapcraft.spotify"},
        {"/usr/bin/editor %U", std::nullopt},
        {"/snap/bin/", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(DesktopEntryReach::sandboxIDOf(r.exec), r.id) << r.exec;
}

} // namespace
} // namespace muvelo
