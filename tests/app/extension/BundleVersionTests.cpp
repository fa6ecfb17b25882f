// The version of an installed copy read from disk: a bundle's property list, or a program's note; and
// the installed program followed while the app runs, a replacement read once, off the asker's thread.
#include "app/extension/BundleVersion.h"
#include "tests/support/ElfNotes.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace muvelo {
namespace {

std::string plistWith(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries + "</dict>\n</plist>\n";
}

TEST(BundleVersion, ShortVersionAndBuildCombineAsTheVersionRuleSays) {
    struct Case {
        const char* name;
        std::string entries;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"both differ", "<key>CFBundleShortVersionString</key><string>2.4</string><key>CFBundleVersion</key><string>118</string>",
         std::string("2.4 (118)")},
        {"both equal", "<key>CFBundleShortVersionString</key><string>2.4</string><key>CFBundleVersion</key><string>2.4</string>",
         std::string("2.4")},
        {"build only", "<key>CFBundleVersion</key><string>118</string>", std::string("118")},
        {"short only", "<key>CFBundleShortVersionString</key><string>2.4</string>", std::string("2.4")},
        {"neither", "<key>CFBundleName</key><string>Muvelo</string>", std::nullopt},
        {"not text", "<key>CFBundleShortVersionString</key><integer>2</integer>", std::nullopt},
    };
    for (const Case& c : cases) {
        testsupport::TempDir bundle;
        std::filesystem::create_directories(bundle.file("Contents"));
        std::ofstream(bundle.file("Contents/Info.plist")) << plistWith(c.entries);
        EXPECT_EQ(bundleVersionText(bundle.path()), c.text) << c.name;
    }
    testsupport::TempDir empty;
    EXPECT_EQ(bundleVersionText(empty.path()), std::nullopt);
    std::filesystem::create_directories(empty.file("Contents"));
    std::ofstream(empty.file("Contents/Info.plist")) << "not a property list";
    EXPECT_EQ(bundleVersionText(empty.path()), std::nullopt);
}

TEST(BundleVersion, AProgramFileGivesTheVersionItsNoteCarries) {
    using namespace std::string_literals;
    using testsupport::ElfFile;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"noted", ElfFile::with({{"Muvelo", 1, "2.5.0\0"s}}), std::string("2.5.0")},
        {"noted after another owner's", ElfFile::with({{"GNU", 3, "build-id"}, {"Muvelo", 1, "2.6\0"s}}), std::string("2.6")},
        {"a note added to a linked program", ElfFile::with({{"Muvelo", 1, "2.7\0"s}}, {.inSegment = false, .inSection = true}),
         std::string("2.7")},
        {"too long to be a version", ElfFile::with({{"Muvelo", 1, std::string(65, '9') + "\0"s}}), std::nullopt},
        {"not ended", ElfFile::with({{"Muvelo", 1, "2.8"}}), std::nullopt},
        {"empty", ElfFile::with({{"Muvelo", 1, "\0"s}}), std::nullopt},
        {"not text", ElfFile::with({{"Muvelo", 1, "2.9\n\0"s}}), std::nullopt},
        {"no note", ElfFile::with({}), std::nullopt},
        {"the old marker, which is no note", "\x7f" "ELF....MUVELO-APP-VERSION=2.5.0\0rest"s, std::nullopt},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        std::ofstream(dir.file("muvelo"), std::ios::binary) << c.bytes;
        EXPECT_EQ(bundleVersionText(dir.file("muvelo")), c.text) << c.name;
    }
    testsupport::TempDir dir;
    EXPECT_EQ(bundleVersionText(dir.file("absent")), std::nullopt);
    // What the linker made of the note this build puts into every program that reads it.
    EXPECT_EQ(bundleVersionText("/proc/self/exe"), std::optional<std::string>(MUVELO_VERSION));
}

// A queue whose work runs only when the test runs it: what the asker's thread does is all that happens
// until then.
struct HeldQueue {
    asio::io_context context;
    platform::runtime::SerialQueue queue{"com.ravik.Muvelo.test.programOnDisk", context.get_executor()};
    // Runs what the queue holds until `reached` holds.
    bool runUntil(const std::function<bool()>& reached) {
        return testsupport::eventually([&] {
            context.restart();
            context.poll();
            return reached();
        });
    }
};

// Puts `bytes` at `path` as a package update does: a new file renamed over the old.
void install(const std::string& path, const std::string& bytes) {
    const std::string next = path + ".new";
    std::ofstream(next, std::ios::binary) << bytes;
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
}

TEST(ProgramVersionOnDisk, AReplacementIsReadOnceOnTheQueueNeverOnTheAskersThread) {
    using namespace std::string_literals;
    using testsupport::ElfFile;
    testsupport::TempDir prefix;
    std::filesystem::create_directories(prefix.file("bin"));
    const std::string program = prefix.file("bin/Muvelo");
    // The running program itself, where a link to it can be made (the same file system); otherwise
    // another first file.
    std::error_code linked;
    std::filesystem::create_hard_link(std::filesystem::read_symlink("/proc/self/exe"), program, linked);
    const bool running = !linked;
    if (!running) install(program, ElfFile::with({{"Muvelo", 1, "0.9\0"s}}));
    HeldQueue held;
    ProgramVersionOnDisk onDisk(program, "1.0", held.queue);
    if (running) {
        EXPECT_EQ(onDisk.version(), std::optional<std::string>("1.0")) << "the running program's own";
    }

    install(program, ElfFile::with({{"Muvelo", 1, "2.0\0"s}}));
    EXPECT_EQ(onDisk.version(), std::nullopt) << "not read on the asker's thread";
    ASSERT_TRUE(held.runUntil([&] { return onDisk.version() == std::optional<std::string>("2.0"); }));

    // The same file written over in place (its size and times kept) is not read again.
    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);
    {
        std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
        const std::string bytes = ElfFile::with({{"Muvelo", 1, "3.0\0"s}});
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    held.context.restart();
    held.context.poll();
    EXPECT_EQ(onDisk.version(), std::optional<std::string>("2.0")) << "once per file";

    install(program, ElfFile::with({{"Muvelo", 1, "4.0\0"s}}));
    ASSERT_TRUE(held.runUntil([&] { return onDisk.version() == std::optional<std::string>("4.0"); }));
    install(program, "#!/bin/sh\n");
    ASSERT_TRUE(held.runUntil([&] {
        const std::optional<std::string> version = onDisk.version();
        return !version;
    })) << "a program without the note: unreadable";
    ASSERT_EQ(::unlink(program.c_str()), 0);
    EXPECT_EQ(onDisk.version(), std::nullopt) << "removed";
}

} // namespace
} // namespace muvelo
