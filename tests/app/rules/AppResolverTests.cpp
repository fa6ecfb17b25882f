// The app resolver against real files the test makes in a folder of its own (an ELF executable copied
// from /bin/true, scripts, links, a desktop entry, a Flatpak-style tree) and a fake identity source;
// the identity source over the signature extractor.
#include "app/rules/AppIconWatch.h"
#include "app/rules/AppResolver.h"
#include "app/rules/SignatureExtractor.h"
#include "app/shell/MainActor.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/app/rules/ComponentFixtures.h"
#include "tests/support/Eventually.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <filesystem>
#include <stdlib.h>
#include <sys/stat.h>

#include <QIcon>
#include <QImage>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using Type = ResolvedApp::Type;

// Answers from a table; counts the lookups it was asked for.
class FakeIdentities final : public ToolIdentitySource {
public:
    // Keyed by the full path as the resolver passes it. A path without an entry gets a default
    // Answer, which the tests rely on for unsigned files.
    std::map<std::string, Answer> answers;
    int asked = 0;
    asio::awaitable<Answer> signingIdentifier(std::string path) override {
        ++asked;
        // Suspends once after counting, so a second caller can ask for the same path while the
        // first lookup is still open. Without this step a lookup would end within the call that
        // began it, and the test of concurrent callers would have no overlap to examine.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto found = answers.find(path);
        co_return found == answers.end() ? Answer{} : found->second;
    }
};

// Maps a stored identifier to a path from a table, without suspending. The count tells a fresh
// lookup from a kept result; an identifier missing from the table is one that no installed app
// has.
class FakeLocator final : public InstalledAppLocator {
public:
    std::map<std::string, std::string> paths;
    int asked = 0;
    std::optional<std::string> applicationPath(const std::string& identifier) override {
        ++asked;
        auto found = paths.find(identifier);
        return found == paths.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

// Runs the resolver on virtual time: a spawned task makes progress when the test calls
// runUntilIdle, so the test decides when lookups advance. The resolver is declared after the
// executor and the two fakes it is built from, so it is made after them and destroyed before them.
struct Resolving : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    FakeIdentities identities;
    FakeLocator locator;
    AppResolver resolver{identities, locator, vt.clock()};
    testsupport::TempDir dir;

    void SetUp() override {
        testsupport::qtApplication();
        // The main actor is shared by the whole process. Installing one over the virtual executor
        // makes work posted to it run under runUntilIdle too.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        // Work still queued runs while the fixture's members are alive and the virtual actor is
        // installed. Only then does the platform's main queue go back in for the tests that
        // follow; the other order would leave such work to meet the wrong actor.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Runs one resolution to its end and hands back its result as a plain call would. An exception
    // is caught inside the task, kept as a pointer and thrown again here, so that callers can
    // catch it with an ordinary try. The task writes to this function's locals by reference, so it
    // has to finish within runUntilIdle.
    ResolvedApp resolvePath(const std::string& path) {
        std::optional<ResolvedApp> result;
        std::exception_ptr error;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                result = co_await resolver.resolvePath(path);
            } catch (...) {
                error = std::current_exception();
            }
        });
        vt.runUntilIdle();
        if (error) std::rethrow_exception(error);
        EXPECT_TRUE(result) << "the resolution did not end";
        // A resolution that did not end has already failed the test; the default value keeps the
        // empty optional from being read.
        return result.value_or(ResolvedApp{});
    }
    // Gives the reason of a ResolveFailure, or nothing when the path resolved. Other exceptions
    // pass through and fail the test, so an unexpected error is not mistaken for a success.
    std::optional<ResolveFailure::Case> failureOf(const std::string& path) {
        try {
            resolvePath(path);
        } catch (const ResolveFailure& failure) {
            return failure.failureCase();
        }
        return std::nullopt;
    }
};

TEST_F(Resolving, PathsBecomeTheIdentifierFormOfTheirKind) {
    // A real executable of the machine, so the ELF check meets an actual header and not one built
    // by the tests.
    fs::copy_file("/bin/true", dir.file("tool"));
    // The extension is in upper case on purpose: matching must ignore case, giving the prefix
    // "python3:" and the name "Report" without its extension.
    dir.write("Report.PY", "#!/usr/bin/env python3\nprint(1)\n");
    // A shebang without a known extension does not make a script. This file ends as a command-line
    // tool under "cli:" and its path.
    dir.write("runner", "#!/bin/sh\necho hi\n");
    fs::permissions(dir.file("runner"), fs::perms::owner_all);
    dir.write("notes.txt", "plain");
    fs::create_directories(dir.file("pkg"));
    dir.write("pkg/package.json", R"({"name": "@scope/tool", "version": "1.0.0"})");
    fs::create_directories(dir.file("broken-pkg"));
    dir.write("broken-pkg/package.json", "{not json");
    fs::create_directories(dir.file("real/folder"));
    // Two links in a row: link2 leads to link1, which leads to real/folder. The identifier, name
    // and path must all come from the last target, or one folder would get a different identifier
    // for each link to it.
    fs::create_symlink(dir.file("real/folder"), dir.file("link1"));
    fs::create_symlink(dir.file("link1"), dir.file("link2"));
    fs::create_directories(dir.file("Viewer.app/Contents"));
    dir.write("Viewer.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>org.example.viewer</string>"
              "<key>CFBundleName</key><string>Viewer</string></dict></plist>");
    // A regular file whose name ends like a bundle's. It exists, so the failure expected below is
    // unsupportedType and not notFound.
    dir.write("Fake.APP", "a file named like a bundle");
    dir.write("org.example.Editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/editor %F\n");
    const std::string flatpak = dir.file("flatpak/app/org.example.Paint");
    fs::create_directories(flatpak + "/current/active/files/bin");
    fs::create_directories(flatpak + "/current/active/export/share/applications");
    dir.write("flatpak/app/org.example.Paint/current/active/files/bin/paint", "x");
    dir.write("flatpak/app/org.example.Paint/current/active/export/share/applications/org.example.Paint.desktop",
              "[Desktop Entry]\nName=Paint\n");
    // The lookup succeeds but names the program "a.out". The row below expects "cli:" and the
    // path, so this identifier must be passed over; taken as it is, unrelated programs signed with
    // that name would share one rule.
    identities.answers[dir.file("runner")] = {false, std::string("a.out")};

    struct Case {
        const char* name;
        std::string path;
        std::string bundleID;
        std::string shownName;
        std::string shownPath;
        Type type;
    };
    // The identifier's form follows the kind: "cli:" or "python3:" with the path, "pkg:" with the
    // manifest's name, "dir:" with the folder, and the bare identifier for apps. A package.json
    // that does not parse is no error: the folder falls back to "dir:" and its own name.
    const std::vector<Case> cases{
        {"ELF executable", dir.file("tool"), "cli:" + dir.file("tool"), "tool", dir.file("tool"), Type::cli},
        {"script by extension", dir.file("Report.PY"), "python3:" + dir.file("Report.PY"), "Report", dir.file("Report.PY"), Type::script},
        {"shebang without extension, signed a.out", dir.file("runner"), "cli:" + dir.file("runner"), "runner", dir.file("runner"), Type::cli},
        {"plain text", dir.file("notes.txt"), "cli:" + dir.file("notes.txt"), "notes.txt", dir.file("notes.txt"), Type::cli},
        {"package", dir.file("pkg"), "pkg:@scope/tool", "@scope/tool", dir.file("pkg"), Type::package},
        {"unreadable manifest", dir.file("broken-pkg"), "dir:" + dir.file("broken-pkg"), "broken-pkg", dir.file("broken-pkg"), Type::directory},
        {"a chain of links", dir.file("link2"), "dir:" + dir.file("real/folder"), "folder", dir.file("real/folder"), Type::directory},
        {"bundle", dir.file("Viewer.app"), "org.example.viewer", "Viewer", dir.file("Viewer.app"), Type::app},
        {"desktop entry", dir.file("org.example.Editor.desktop"), "org.example.Editor", "Editor", dir.file("org.example.Editor.desktop"), Type::app},
        {"Flatpak tree", flatpak + "/current/active/files/bin/paint", "org.example.Paint", "Paint",
         flatpak + "/current/active/files/bin/paint", Type::app},
    };
    for (const Case& c : cases) {
        const ResolvedApp app = resolvePath(c.path);
        EXPECT_EQ(app.bundleID, c.bundleID) << c.name;
        EXPECT_EQ(app.name, c.shownName) << c.name;
        EXPECT_EQ(app.path, c.shownPath) << c.name;
        EXPECT_EQ(app.type, c.type) << c.name;
    }
    EXPECT_EQ(failureOf(dir.file("not-yet/tool")), ResolveFailure::Case::notFound);
    EXPECT_EQ(failureOf(dir.file("Missing.app")), ResolveFailure::Case::notFound);
    EXPECT_EQ(failureOf(dir.file("Fake.APP")), ResolveFailure::Case::unsupportedType);
    dir.write("libthing.so", componenttest::elf(true, 3, false));
    // A shared library is an ELF file too, but one that does not run as a process, so it gets a
    // failure of its own and no "cli:" identifier.
    EXPECT_EQ(failureOf(dir.file("libthing.so")), ResolveFailure::Case::notAProcess);
    // Scripts and packages never ask who signed them.
    EXPECT_EQ(identities.asked, 3);

    const char* home = ::getenv("HOME");
    // Copied before HOME is changed, since the text behind getenv's pointer may not outlive the
    // setenv call.
    const std::string savedHome = home ? home : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    // With HOME set to the test's folder, "~" is replaced before resolving, and the answer carries
    // the full path.
    EXPECT_EQ(resolvePath("~/Report.PY").path, dir.file("Report.PY"));
    ::setenv("HOME", savedHome.c_str(), 1);
    // Equality takes in the id, so two resolutions of one file compare unequal although every
    // shown field matches.
    EXPECT_FALSE(resolvePath(dir.file("tool")) == resolvePath(dir.file("tool"))) << "each resolution has its own id";
}

TEST_F(Resolving, TheLiveIdentitySourceCarriesTheExtractorsAnswers) {
    componenttest::writeFile(dir.file("own/Muvelo"), componenttest::elf(true, 3, true), true);
    componenttest::writeFile(dir.file("flatpak/app/org.example.Editor/x86_64/stable/abc/files/bin/editor"), componenttest::elf(true, 2, false), true);
    componenttest::writeFile(dir.file("plain"), componenttest::elf(true, 2, false), true);
    // The link sits outside the Flatpak root. The answer "org.example.Editor" is possible only if
    // the link is followed before the path is compared with the root.
    fs::create_symlink(dir.file("flatpak/app/org.example.Editor/x86_64/stable/abc/files/bin/editor"), dir.file("editor-link"));
    // The extractor gets its known programs and roots from the test, all inside the temporary
    // folder, so Flatpak apps installed on the machine play no part.
    SignatureExtractor::Identities known;
    known.ownPrograms = {{dir.file("own/Muvelo"), "com.ravik.Muvelo"}};
    known.flatpakRoots = {dir.file("flatpak")};
    const auto source = ToolIdentitySource::over(SignatureExtractor(known));
    struct Case {
        const char* name;
        std::string path;
        bool failed;
        std::optional<std::string> identifier;
    };
    // Two results without an identifier are kept apart. A readable file that nobody signed is an
    // answer with failed false; a path that names nothing is a failed lookup, which the resolver
    // treats differently by logging it.
    const Case cases[] = {
        {"our own program", dir.file("own/Muvelo"), false, "com.ravik.Muvelo"},
        {"a link into a Flatpak install", dir.file("editor-link"), false, "org.example.Editor"},
        {"an unsigned file", dir.file("plain"), false, std::nullopt},
        {"a path that names nothing", dir.file("gone"), true, std::nullopt},
    };
    for (const Case& c : cases) {
        // The outer optional tells a task that never ended from an answer that holds no
        // identifier.
        std::optional<ToolIdentitySource::Answer> answer;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            answer = co_await source->signingIdentifier(c.path);
        });
        vt.runUntilIdle();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->failed, c.failed) << c.name;
        EXPECT_EQ(answer->identifier, c.identifier) << c.name;
    }
}

TEST_F(Resolving, OneSigningLookupPerPathSharedByConcurrentCallers) {
    fs::copy_file("/bin/true", dir.file("tool"));
    identities.answers[dir.file("tool")] = {false, std::string("org.example.tool")};
    std::vector<ResolvedApp> results;
    // Both tasks are spawned before the executor runs. The fake suspends inside its lookup, so the
    // second task reaches the resolver while the first still waits and has to join that lookup; a
    // resolver that kept only finished answers would count 2 here.
    for (int i = 0; i < 2; ++i) {
        (void)platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            results.push_back(co_await resolver.resolvePath(dir.file("tool")));
        });
    }
    vt.runUntilIdle();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].bundleID, "org.example.tool");
    EXPECT_EQ(results[1].bundleID, "org.example.tool");
    EXPECT_EQ(identities.asked, 1);
    // A third call after both have ended must be served from the kept answer, so the count stays
    // at 1.
    resolvePath(dir.file("tool"));
    EXPECT_EQ(identities.asked, 1);

    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped{sink};
    // Despite its name the file exists; it is the signing lookup that is told to fail. A failed
    // lookup must not fail the resolution: the path form is used, as for an unsigned file, and the
    // failure is logged.
    fs::copy_file("/bin/true", dir.file("gone"));
    identities.answers[dir.file("gone")] = {true, std::nullopt};
    EXPECT_EQ(resolvePath(dir.file("gone")).bundleID, "cli:" + dir.file("gone"));
    const std::string event = "[event=app-resolver-codesign-failed] path=" + dir.file("gone");
    std::size_t reported = 0;
    // Each text that holds the event adds 1, so the check below asks for exactly one report and
    // not just for some report.
    for (const auto& text : sink->texts()) reported += text.find(event) != std::string::npos;
    EXPECT_EQ(reported, 1u);
}

TEST_F(Resolving, StoredIdentifiersComeBackAndAreKept) {
    dir.write("org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\n");
    locator.paths["org.example.Editor"] = dir.file("org.example.Editor.desktop");
    // The locator knows this app but its path is not on disk, which gives no result at all.
    // "org.example.Missing" is unknown to the locator and still comes back, as Type::unknown.
    locator.paths["org.example.Gone"] = dir.file("gone.app");
    struct Case {
        const char* identifier;
        std::optional<std::pair<std::string, Type>> nameAndType;
        std::string path;
    };
    // Stored identifiers are read back without touching the file: "cli:~/bin/x" keeps its "~" and
    // /srv/proj/main.py need not exist. A script is named after its folder, "proj". "cli:tool"
    // holds no path, so it stays whole as the name, while dotted identifiers show their last part:
    // "left.pad" gives "pad".
    const Case cases[] = {
        {"cli:/usr/bin/curl", std::pair<std::string, Type>{"curl", Type::cli}, "/usr/bin/curl"},
        {"cli:~/bin/x", std::pair<std::string, Type>{"x", Type::cli}, "~/bin/x"},
        {"cli:tool", std::pair<std::string, Type>{"cli:tool", Type::unknown}, ""},
        {"python3:/srv/proj/main.py", std::pair<std::string, Type>{"proj", Type::script}, "/srv/proj/main.py"},
        {"org.example.Missing", std::pair<std::string, Type>{"Missing", Type::unknown}, ""},
        {"pkg:left.pad", std::pair<std::string, Type>{"pad", Type::unknown}, ""},
        {"org.example.Gone", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto app = resolver.resolve(c.identifier);
        // Compares presence first. A null result is the expected outcome for the app that is gone,
        // and the loop moves on before reading it.
        ASSERT_EQ(app.has_value(), c.nameAndType.has_value()) << c.identifier;
        if (!app) continue;
        EXPECT_EQ(app->name, c.nameAndType->first) << c.identifier;
        EXPECT_EQ(app->type, c.nameAndType->second) << c.identifier;
        EXPECT_EQ(app->path, c.path) << c.identifier;
        EXPECT_EQ(app->bundleID, c.identifier);
    }
    const auto editor = resolver.resolve("org.example.Editor");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->name, "Editor");
    EXPECT_EQ(editor->type, Type::app);

    // The count so far is taken because the lookups above added to it. Four cached calls for two
    // identifiers may add 2, one for each, so the empty result of "org.example.Gone" must be kept
    // just like a found one.
    const int before = locator.asked;
    EXPECT_EQ(resolver.resolveCached("org.example.Gone"), std::nullopt);
    EXPECT_EQ(resolver.resolveCached("org.example.Gone"), std::nullopt);
    const auto first = resolver.resolveCached("org.example.Missing");
    EXPECT_EQ(resolver.resolveCached("org.example.Missing"), first) << "a kept result keeps its id";
    EXPECT_EQ(locator.asked, before + 2);
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// An app's icon: a desktop entry's Icon= by its image file or through the icon theme, a Flatpak's by its
// exported entry or its app id; nothing for an entry without one, an image that is no regular file (a
// named pipe must not hold the window up) or a path that is not there.
TEST(AppIcons, ADesktopEntrysIconByItsFileOrTheThemeAndNoneWithoutOne) {
    testsupport::qtApplication();
    testsupport::TempDir dir;
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(dir.file("tool.png")), "PNG"));
    fs::create_directories(dir.file("icons/picture/16x16/apps"));
    // Qt looks up icons through this index: a folder that Directories does not list is not
    // searched, so mytool.png would not be found without it.
    dir.write("icons/picture/index.theme", "[Icon Theme]\nName=picture\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\n");
    ASSERT_TRUE(red.save(QString::fromStdString(dir.file("icons/picture/16x16/apps/mytool.png")), "PNG"));
    // Serves the Flatpak row. The install's export folder is created below but holds no desktop
    // entry, so the app id is what must lead to this themed image.
    ASSERT_TRUE(red.save(QString::fromStdString(dir.file("icons/picture/16x16/apps/org.example.Viewer.png")), "PNG"));
    // Opening a pipe to read waits for a writer, and none comes here. Code that opened the image
    // before checking its type would hang the test.
    ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    // Search paths and theme name belong to the whole process, so they are noted here and put back
    // at the end.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.file("icons"))});
    QIcon::setThemeName("picture");
    fs::create_directories(dir.file("flatpak/app/org.example.Viewer/current/active/export/share/applications"));

    struct Case {
        const char* what;
        std::string file;    // written as a desktop entry when it ends in ".desktop"
        std::string content;
        bool hasIcon;
    };
    const std::vector<Case> cases{
        {"an image by its path", "path.desktop", "[Desktop Entry]\nName=Tool\nIcon=" + dir.file("tool.png") + "\n", true},
        {"a name in the icon theme", "themed.desktop", "[Desktop Entry]\nName=Tool\nIcon=mytool\n", true},
        {"a name the theme lacks", "missing.desktop", "[Desktop Entry]\nName=Tool\nIcon=nothing-of-the-kind\n", false},
        {"no Icon= at all", "plain.desktop", "[Desktop Entry]\nName=Tool\nExec=tool\n", false},
        {"an Icon= of another group", "other.desktop", "[Desktop Action New]\nIcon=mytool\n[Desktop Entry]\nName=Tool\n", false},
        {"a named pipe as its image", "pipe.desktop", "[Desktop Entry]\nName=Tool\nIcon=" + dir.file("pipe.png") + "\n", false},
        {"a file that is no desktop entry", "text.desktop", "Icon=mytool\n", false},
        {"a Flatpak by its app id", "flatpak/app/org.example.Viewer", "", true},
        {"a path that is not there", "gone.desktop", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows without content write nothing: the Flatpak row names a folder that already exists,
        // and gone.desktop has to stay missing.
        if (!c.content.empty()) dir.write(c.file, c.content);
        const QIcon icon = AppResolver::appIcon(dir.file(c.file));
        // A QIcon built from a file name can be non-null although the file cannot be read, because
        // Qt loads the image later. Asking for a pixmap forces the load.
        EXPECT_EQ(!icon.isNull() && !icon.pixmap(16, 16).isNull(), c.hasIcon);
    }
    EXPECT_TRUE(AppResolver::appIcon("").isNull());
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(searchPaths);
}

// Where an app's icon can change: a desktop entry's folder and the folder of an image it names by path,
// a Flatpak's current install, a file's own folder. A page watches at most a bounded number of them.
TEST(AppIcons, TheFoldersAnIconComesFromAreWatchedUpToALimit) {
    testsupport::TempDir dir;
    fs::create_directories(dir.file("apps"));
    fs::create_directories(dir.file("images"));
    dir.write("apps/pictured.desktop", "[Desktop Entry]\nName=Tool\nIcon=" + dir.file("images/tool.png") + "\n");
    dir.write("apps/themed.desktop", "[Desktop Entry]\nName=Tool\nIcon=mytool\n");
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> folders;
    };
    // The folders are worked out from the path and the entry's text. Neither images/tool.png nor
    // the Flatpak install exists, yet their folders are listed, so an icon that appears later can
    // be noticed.
    const std::vector<Case> cases{
        {"an entry naming an image", dir.file("apps/pictured.desktop"), {dir.file("apps"), dir.file("images")}},
        {"an entry naming a theme icon", dir.file("apps/themed.desktop"), {dir.file("apps")}},
        {"an entry not there yet", dir.file("apps/gone.desktop"), {dir.file("apps")}},
        {"a Flatpak", dir.file("flatpak/app/org.example.Viewer"),
         {dir.file("flatpak/app"), dir.file("flatpak/app/org.example.Viewer/current")}},
        {"a file", dir.file("images/tool.png"), {dir.file("images")}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(AppResolver::appIconSources(c.path), c.folders) << c.what;

    platform::runtime::testing::VirtualTimeExecutor vt;
    int told = 0;
    AppIconWatch watch([&] { ++told; }, MainActor(vt.executor(), vt.clock()));
    std::vector<std::string> folders;
    // Eight folders more than the limit, so the cap has something to cut off.
    for (std::size_t i = 0; i < AppIconWatch::folderLimit + 8; ++i) {
        folders.push_back(dir.file("many/" + std::to_string(i)));
        fs::create_directories(folders.back());
    }
    watch.follow(folders);
    // Following the same list again must not add watches for folders already followed; the count
    // stays at the limit.
    watch.follow(folders);
    EXPECT_EQ(watch.watchedFolders(), AppIconWatch::folderLimit);
    dir.write("many/0/entry.desktop", "[Desktop Entry]\n");
    // The change is reported by the system in real time, while the callback goes through the
    // virtual main actor. Each try therefore drains the executor before looking. More than one
    // notice may come for one write, hence "above 0" and not "exactly 1".
    EXPECT_TRUE(testsupport::eventually([&] {
        vt.runUntilIdle();
        return told > 0;
    })) << "a watched folder that changes tells";
}

} // namespace
} // namespace muvelo
