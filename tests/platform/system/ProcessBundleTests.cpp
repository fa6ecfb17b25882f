/*
 * Checks how a process or path is tied to the program it belongs to: through the property list of
 * an app folder, a desktop entry, sandbox information, an app among its ancestors, or the device
 * and inode of the installed programs. BundleTree supplies real files, while FakeProcessTable
 * supplies processes whose executables point into that tree or to paths that do not exist. The
 * sources under test are asked about process IDs and paths and combine the two. Anything that
 * depends on age uses a clock moved by the test, so no test has to wait.
 */
#include "platform/system/Bundle.h"
#include "platform/system/InstalledProgram.h"
#include "platform/system/PropertyList.h"
#include "platform/system/testing/FakeProcessTable.h"

#include "platform/runtime/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::system {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcess;
using testing::FakeProcessTable;

// A temporary folder that lives as long as the object. Its root is canonical, so paths built from
// it compare equal to paths that were resolved through links.
struct BundleTree {
    fs::path root;
    BundleTree() {
        std::string pattern = (fs::temp_directory_path() / "muvelo-bundle-XXXXXX").string();
        root = fs::canonical(::mkdtemp(pattern.data()));
    }
    ~BundleTree() {
        // With an error code remove_all reports failure instead of throwing, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Creates the parent folders as needed and returns the full path. An existing file is
    // truncated and rewritten in place, so it keeps its inode; replacing a file takes a rename.
    fs::path write(const fs::path& relative, const std::string& text, bool executable = false) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        if (executable) fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

// A binary property list of one dictionary { key: value } with a 1-byte offset and reference size;
// `utf16` stores the value as UTF-16 (big-endian) text.
std::string bundleBinaryPlist(const std::string& key, const std::u16string& value, bool utf16) {
    std::string out = "bplist00";
    // The position of each object in writing order, which is also its number: 0 the dictionary, 1
    // the key, 2 the value.
    std::vector<std::size_t> offsets;
    offsets.push_back(out.size());
    // D1 is a dictionary with one pair, followed by the object numbers of its key (1) and its
    // value (2).
    out += std::string("\xD1\x01\x02", 3);
    offsets.push_back(out.size());
    // A length below 15 fits in the low half of the marker byte: "Id" gives 52. Otherwise the
    // marker is 5F, then 10 for a one-byte integer and the length, so the 18 letters of
    // CFBundleIdentifier give 5F 10 12.
    if (key.size() < 15) {
        out.push_back(static_cast<char>(0x50 | key.size()));
    } else {
        out += std::string("\x5F\x10", 2);
        out.push_back(static_cast<char>(key.size()));
    }
    out += key;
    offsets.push_back(out.size());
    if (utf16) {
        // The length counts UTF-16 units, not bytes, so two units give 62. The value has no long
        // form here, so it must be shorter than 15 units.
        out.push_back(static_cast<char>(0x60 | value.size()));
        for (char16_t c : value) {
            out.push_back(static_cast<char>(c >> 8));
            out.push_back(static_cast<char>(c & 0xFF));
        }
    } else {
        out.push_back(static_cast<char>(0x50 | value.size()));
        // Keeps one byte per character, so without `utf16` the value has to be ASCII.
        for (char16_t c : value) out.push_back(static_cast<char>(c));
    }
    const std::size_t table = out.size();
    // Offsets are stored in one byte, so the objects must end below 256. For CFBundleIdentifier
    // and "org.x" they start at 8, 11 and 32, and the table is at 38.
    for (std::size_t o : offsets) out.push_back(static_cast<char>(o));
    // The 32-byte trailer ends the file: byte 6 is the offset size, byte 7 the reference size,
    // byte 15 the low byte of the object count and byte 31 that of the table's offset. The zeros
    // between make object 0 the top one.
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 3;
    trailer[31] = static_cast<char>(table);
    return out + trailer;
}

TEST(PropertyListTest, ReadsTopLevelStrings) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n"
        "<plist version=\"1.0\"><!-- note --><dict>\n"
        "<key>CFBundleIdentifier</key>\n<string>org.sample.a&amp;b</string>\n"
        "<key>Nested</key><dict><key>inner</key><string>no</string><key>list</key><array><true/><integer>3</integer>"
        "</array></dict>\n"
        "<key>Empty</key><string/>\n<key>Flag</key><false/>\n<key>Name</key><string>caf&#xE9; &#60;x&#62;</string>\n"
        "</dict></plist>";
    const auto values = PropertyList::readTopLevelStrings(xml);
    ASSERT_TRUE(values);
    // Only strings directly in the top dictionary are returned. `inner` is nested and `Flag` is no
    // string, so both are left out, while the empty `<string/>` is kept. Named, decimal and hex
    // character references are decoded.
    EXPECT_EQ(*values, (std::map<std::string, std::string>{
                           {"CFBundleIdentifier", "org.sample.a&b"}, {"Empty", ""}, {"Name", "caf\xc3\xa9 <x>"}}));

    const auto binary = PropertyList::readTopLevelStrings(bundleBinaryPlist("CFBundleIdentifier", u"org.x", false));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->at("CFBundleIdentifier"), "org.x");
    const auto wide = PropertyList::readTopLevelStrings(bundleBinaryPlist("Id", u"\u00e9!", true));
    ASSERT_TRUE(wide);
    // The one UTF-16 unit 00E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(wide->at("Id"), "\xc3\xa9!");

    std::string nested = "<plist><dict><key>a</key>";
    // 200 arrays opened inside each other exercise deep nesting. They are never closed, so the
    // text is malformed in any case.
    for (int i = 0; i < 200; ++i) nested += "<array>";
    // Besides broken XML this holds an unknown entity, a reference to the NUL character and a text
    // one byte over the size limit. The last item keeps 20 of 50 bytes, which leaves 2 bytes of
    // the trailer.
    const std::string malformed[] = {
        "", "<plist>", "<plist><array></array></plist>", "<plist><dict><key>a</key><string>x</dict></plist>",
        "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>", nested,
        "<plist><dict><key>a</key><string>&#0;</string></dict></plist>", std::string(PropertyList::maxSize + 1, ' '),
        "bplist00", bundleBinaryPlist("k", u"v", false).substr(0, 20)};
    // The message is cut to 60 characters because one of the texts is larger than the size limit.
    for (const auto& text : malformed) EXPECT_FALSE(PropertyList::readTopLevelStrings(text)) << text.substr(0, 60);
    // Every truncation and every flipped byte of a binary list is refused or read, never a crash.
    const std::string good = bundleBinaryPlist("CFBundleIdentifier", u"org.x", false);
    for (std::size_t n = 0; n < good.size(); ++n) PropertyList::readTopLevelStrings(good.substr(0, n));
    // Starts after the 8-byte header, so the text is still recognised as binary and the damage
    // falls on objects, offset table and trailer. The results are ignored, since some damaged
    // lists may still be readable.
    for (std::size_t i = 8; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(0xFF);
        PropertyList::readTopLevelStrings(bad);
    }
}

TEST(BundleTest, AppFoldersAndTheirIdentifiers) {
    BundleTree tree;
    tree.write("A.app/Contents/Info.plist",
               "<plist><dict><key>CFBundleIdentifier</key><string>org.sample.a</string></dict></plist>");
    tree.write("NoId.app/Contents/Info.plist", "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>");
    // A folder named `.app` without an Info.plist still opens as a bundle, just without an
    // identifier. The plain file below has the right name and does not.
    fs::create_directories(tree.root / "Bare.app");
    tree.write("File.app", "not a folder");
    EXPECT_EQ(openAppBundle((tree.root / "A.app").string()), (Bundle{(tree.root / "A.app").string(), "org.sample.a"}));
    EXPECT_EQ(openAppBundle((tree.root / "NoId.app").string())->identifier, std::nullopt);
    EXPECT_EQ(openAppBundle((tree.root / "Bare.app").string())->identifier, std::nullopt);
    EXPECT_FALSE(openAppBundle((tree.root / "File.app").string()));
    EXPECT_FALSE(openAppBundle((tree.root / "Missing.app").string()));
    // These paths do not exist, so the answer comes from the text alone. Of two nested app folders
    // the outer one is chosen.
    EXPECT_EQ(outermostAppFolder("/x/Big.app/y/Small.app/z"), "/x/Big.app");
    EXPECT_EQ(outermostAppFolder("/usr/bin/x"), std::nullopt);
}

TEST(BundleTest, ExecWords) {
    struct Case {
        const char* exec;
        std::optional<std::string> program;
    };
    // The program is the first word after quotes and backslashes are resolved. A leading `env` is
    // skipped with its NAME=value words, so `env` alone names no program, and neither does an
    // unclosed quote.
    const Case cases[] = {
        {"editor %U", "editor"},
        {"/opt/App/bin/app --new-window %F", "/opt/App/bin/app"},
        {"\"/opt/My App/run\" %u", "/opt/My App/run"},
        {"env GDK_BACKEND=x11 LANG=C tool --x", "tool"},
        {"env", std::nullopt},
        {"", std::nullopt},
        {"\"unterminated", std::nullopt},
        {"my\\ tool", "my tool"},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopEntryIndex::execProgram(c.exec), c.program) << c.exec;
}

TEST(BundleTest, DesktopEntriesNameTheirPrograms) {
    BundleTree tree;
    const fs::path editor = tree.write("bin/editor", "#!/bin/true\n", true);
    const fs::path viewer = tree.write("bin/viewer", "#!/bin/true\n", true);
    const fs::path python = tree.write("bin/python3", "#!/bin/true\n", true);
    fs::create_symlink(editor, tree.root / "bin" / "ed-link");
    const std::string bin = (tree.root / "bin").string();
    // The user's entry names the editor by its bare name, which has to be found through the search
    // path. The system entry below names the same program by its full path.
    tree.write("user/applications/org.sample.Editor.desktop",
               "[Desktop Entry]\nName=Editor\nExec=editor %U\nType=Application\n");
    tree.write("system/applications/org.other.Editor.desktop", "[Desktop Entry]\nExec=" + editor.string() + "\n");
    tree.write("system/applications/kde/viewer.desktop", "[Desktop Entry]\nExec=env A=1 viewer\n");
    // The entry runs a script through an interpreter. It must not claim python3, or every Python
    // process would be taken for this tool.
    tree.write("system/applications/tool.desktop", "[Desktop Entry]\nExec=python3 /opt/tool.py\n");
    tree.write("system/applications/hidden.desktop", "[Desktop Entry]\nExec=" + python.string() + "\nHidden=true\n");
    // The same file ID as in the user folder, which comes first and hides this one. If it counted,
    // it would claim the viewer as well.
    tree.write("system/applications/org.sample.Editor.desktop", "[Desktop Entry]\nExec=viewer\n");
    // Exec stands in an action group and not in `[Desktop Entry]`, so this file names no program.
    tree.write("system/applications/actions.desktop", "[Desktop Action new]\nExec=viewer\n");

    runtime::testing::ManualClock clock;
    DesktopEntryIndex::Options options;
    // The order is the precedence: an entry in the user folder wins over one in the system folder.
    options.applicationFolders = {(tree.root / "user/applications").string(), (tree.root / "system/applications").string()};
    options.searchPath = {bin};
    auto index = std::make_shared<DesktopEntryIndex>(options, clock);
    EXPECT_EQ(index->fileID(editor.string()), "org.sample.Editor");
    // An entry in a subfolder gets an ID joined with a hyphen: `kde/viewer.desktop` becomes
    // `kde-viewer`.
    EXPECT_EQ(index->fileID(viewer.string()), "kde-viewer");
    // Two entries mention python3, but one only as an interpreter and the other is marked hidden.
    EXPECT_EQ(index->fileID(python.string()), std::nullopt);

    // Rebuilt once the index is older than its maximum age.
    const fs::path fresh = tree.write("bin/fresh", "#!/bin/true\n", true);
    tree.write("user/applications/fresh.desktop", "[Desktop Entry]\nExec=fresh\n");
    // The index was built by the questions above and the clock has not moved, so the new entry is
    // not seen yet.
    EXPECT_EQ(index->fileID(fresh.string()), std::nullopt);
    clock.advance(runtime::Seconds(61));
    EXPECT_EQ(index->fileID(fresh.string()), "fresh");

    // Processes: a sandboxed app by its app id, a desktop program by its entry, through a link too.
    FakeProcessTable fake;
    FakeProcess flatpak;
    flatpak.pid = 5;
    flatpak.executable = "/app/bin/thing";
    // For a Flatpak process the `name` in its info text is the app ID. The executable's path
    // exists only inside the sandbox and plays no part.
    flatpak.flatpakInfo = "[Application]\nname=org.flat.Thing\n";
    fake.add(flatpak);
    FakeProcess snap;
    snap.pid = 6;
    snap.executable = "/snap/x/1/bin/x";
    // The snap is recognised by its cgroup scope: `snap.x.x-1234.scope` names snap `x`, which
    // becomes `io.snapcraft.x`.
    snap.cgroup = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/snap.x.x-1234.scope\n";
    fake.add(snap);
    const LinuxBundleSource source(fake.table(), index);
    EXPECT_EQ(source.bundleOfExecutable(5, "/app/bin/thing")->identifier, "org.flat.Thing");
    EXPECT_EQ(source.bundleOfExecutable(6, "/snap/x/1/bin/x")->identifier, "io.snapcraft.x");
    // Process 7 is not in the table, so there is no sandbox information and the path decides
    // through the index.
    EXPECT_EQ(source.bundleOfExecutable(7, editor.string())->identifier, "org.sample.Editor");
    // The link itself is named by no entry; it is resolved to the editor first.
    EXPECT_EQ(source.bundleOfExecutable(7, (tree.root / "bin" / "ed-link").string())->identifier, "org.sample.Editor");
    EXPECT_FALSE(source.bundleOfExecutable(7, "/usr/bin/unknown"));
}

// The parents form the chain 40, 30, 20, 10, and only 20 runs from inside an app folder, so 40
// reaches it by way of 30.
TEST(BundleTest, ResponsibleProcessIsTheNearestAppAncestor) {
    BundleTree tree;
    tree.write("Outer.app/Contents/Info.plist",
               "<plist><dict><key>CFBundleIdentifier</key><string>org.sample.outer</string></dict></plist>");
    FakeProcessTable fake;
    auto add = [&](ProcessID pid, std::string exe, ProcessID parent) {
        FakeProcess p;
        p.pid = pid;
        p.executable = std::move(exe);
        p.parent = parent;
        fake.add(p);
    };
    add(10, "/usr/bin/session", 1);
    add(20, (tree.root / "Outer.app/Contents/MacOS/Outer").string(), 10);
    add(30, "/usr/bin/bash", 20);
    add(40, "/usr/bin/helper", 30);
    // No desktop entry index is given, so in this test only an app folder can make a process count
    // as an app.
    const LinuxBundleSource bundles(fake.table(), nullptr);
    const ResponsibleProcess responsible(fake.table(), bundles);
    EXPECT_EQ(responsible.responsibleFor(40), 20);
    EXPECT_EQ(responsible.responsibleFor(30), 20);
    // The search begins with the process itself, so an app answers for itself. Process 10 has no
    // app above it and stands for itself too, while an unknown process gives 0.
    EXPECT_EQ(responsible.responsibleFor(20), 20);
    EXPECT_EQ(responsible.responsibleFor(10), 10);
    EXPECT_EQ(responsible.responsibleFor(99), 0);
}

TEST(BundleTest, OwnProgramsByDeviceAndInode) {
    BundleTree tree;
    const fs::path core = tree.write("bin/MuveloCore", "core", true);
    const fs::path app = tree.write("bin/Muvelo", "app", true);
    // The same name and contents as the core but another inode, which is what tells the two apart
    // below.
    const fs::path copy = tree.write("elsewhere/MuveloCore", "core", true);
    FakeProcessTable fake;
    auto add = [&](ProcessID pid, const fs::path& exe) {
        FakeProcess p;
        p.pid = pid;
        p.executable = exe.string();
        fake.add(p);
    };
    add(10, core);
    add(11, app);
    add(12, copy);
    add(13, "/nonexistent/Muvelo");
    // The last member selects system mode when true. In user mode the owner and permissions of the
    // files do not matter.
    const InstalledPrograms userMode{app.string(), core.string(), false};
    EXPECT_EQ(ownProgramOf(10, userMode, fake.table()), OwnProgram::core);
    EXPECT_EQ(ownProgramOf(11, userMode, fake.table()), OwnProgram::app);
    // Same name and contents, another file: not ours.
    EXPECT_EQ(ownProgramOf(12, userMode, fake.table()), std::nullopt);
    EXPECT_EQ(ownProgramOf(13, userMode, fake.table()), std::nullopt);
    // The one-program question answers as the general one.
    const InstalledPrograms noApp{(tree.root / "bin/Gone").string(), core.string(), false};
    // `installed` is a reference, so the programs it names have to outlive the loop; they are
    // locals of this test.
    struct Case {
        ProcessID pid;
        OwnProgram program;
        const InstalledPrograms& installed;
        bool runs;
    };
    // Process 14 is not in the table. With `noApp` the app's path leads to no file, so nothing can
    // be running it, yet the core is still recognised: one absent program does not spoil the
    // other.
    for (const Case& c : {Case{10, OwnProgram::core, userMode, true}, Case{10, OwnProgram::app, userMode, false},
                          Case{11, OwnProgram::app, userMode, true}, Case{11, OwnProgram::core, userMode, false},
                          Case{12, OwnProgram::core, userMode, false}, Case{13, OwnProgram::app, userMode, false},
                          Case{14, OwnProgram::app, userMode, false}, Case{11, OwnProgram::app, noApp, false},
                          Case{10, OwnProgram::core, noApp, true}}) {
        SCOPED_TRACE(::testing::Message() << c.pid << (c.program == OwnProgram::app ? " app" : " core"));
        EXPECT_EQ(runsInstalledProgram(c.pid, c.program, c.installed, fake.table()), c.runs);
    }
    // System mode wants root-owned files that only root can change.
    const InstalledPrograms systemMode{app.string(), core.string(), true};
    // The test's files belong to the user who runs it, so without root the ownership alone refuses
    // them.
    if (::geteuid() != 0) {
        EXPECT_EQ(ownProgramOf(10, systemMode, fake.table()), std::nullopt);
    }
    // As root the files do have the right owner, so a write permission for the group is added to
    // give system mode its reason to refuse.
    fs::permissions(core, fs::perms::group_write, fs::perm_options::add);
    if (::geteuid() == 0) {
        EXPECT_EQ(ownProgramOf(10, systemMode, fake.table()), std::nullopt);
    }
}

// Our programs' files as last looked at answer as a fresh look does; a file that turns up (or is
// replaced) is seen once its last look is a lifetime old, and meanwhile no look is repeated.
TEST(BundleTest, InstalledProgramFilesAnswerAsAFreshLookAndAreLookedAtAgain) {
    BundleTree tree;
    const fs::path core = tree.write("bin/MuveloCore", "core", true);
    // Only the path is formed here. The file is created later, to show how an absent program is
    // remembered.
    const fs::path app = tree.root / "bin/Muvelo";
    FakeProcessTable fake;
    auto add = [&](ProcessID pid, const fs::path& exe) {
        FakeProcess p;
        p.pid = pid;
        p.executable = exe.string();
        fake.add(p);
    };
    add(10, core);
    add(11, app);
    const InstalledPrograms installed{app.string(), core.string(), false};
    // The time is captured by reference, so adding to `now` moves the clock that `files` reads.
    auto now = std::chrono::steady_clock::time_point{};
    const InstalledProgramFiles files(installed, std::chrono::seconds(1), [&now] { return now; });
    // Compares the remembered answer with a fresh look for each process and program. It can hold
    // only when the last look is still true of the disk, so it is called right after the files
    // were looked at again.
    const auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const ProcessID pid : {10, 11, 14})
            for (const OwnProgram program : {OwnProgram::app, OwnProgram::core}) {
                SCOPED_TRACE(::testing::Message() << pid << (program == OwnProgram::app ? " app" : " core"));
                EXPECT_EQ(files.runs(pid, program, fake.table()), runsInstalledProgram(pid, program, installed, fake.table()));
            }
    };
    same("no app installed");
    // The file's absence has now been remembered at time 0, and it stays the answer for one second
    // even though the app is written next.
    EXPECT_FALSE(files.runs(11, OwnProgram::app, fake.table()));
    tree.write("bin/Muvelo", "app", true);
    now += std::chrono::milliseconds(900);
    EXPECT_FALSE(files.runs(11, OwnProgram::app, fake.table())) << "looked at again within its lifetime";
    // 900 ms and 100 ms make exactly one second, so a look that is precisely one lifetime old is
    // already repeated.
    now += std::chrono::milliseconds(100);
    EXPECT_TRUE(files.runs(11, OwnProgram::app, fake.table()));
    same("the app installed");
    // Replaced: another file at the same path, which the process does not run.
    const fs::path replacement = tree.write("bin/Muvelo.new", "app", true);
    // The rename puts another inode at the app's path. Rewriting the file in place would have kept
    // the old inode and changed nothing for the comparison.
    fs::rename(replacement, app);
    add(12, app);
    // The last look was at one second, so this moves to two seconds, when the identity of the
    // replaced file is dropped. Process 12 was added after the rename and counts as running the
    // new file.
    now += std::chrono::seconds(1);
    EXPECT_TRUE(files.runs(12, OwnProgram::app, fake.table()));
    same("the app replaced");
}

} // namespace
} // namespace muvelo::platform::system
