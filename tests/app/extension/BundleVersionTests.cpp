// The version of an installed copy read from disk: a bundle's property list, or a program's marker.
#include "app/extension/BundleVersion.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(BundleVersion, AProgramFileGivesTheVersionItsMarkerCarries) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"marked", "\x7f" "ELF....MUVELO-APP-VERSION=2.5.0\0rest"s, std::string("2.5.0")},
        {"an unended marker, then a good one", "MUVELO-APP-VERSION=\0 x MUVELO-APP-VERSION=2.6\0"s, std::string("2.6")},
        {"too long to be a version", "MUVELO-APP-VERSION="s + std::string(65, '9') + "\0"s, std::nullopt},
        {"no marker", "\x7f" "ELF plain program"s, std::nullopt},
        {"never ended", "MUVELO-APP-VERSION=2.7"s, std::nullopt},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        std::ofstream(dir.file("muvelo"), std::ios::binary) << c.bytes;
        EXPECT_EQ(bundleVersionText(dir.file("muvelo")), c.text) << c.name;
    }
    testsupport::TempDir dir;
    EXPECT_EQ(bundleVersionText(dir.file("absent")), std::nullopt);
}

} // namespace
} // namespace muvelo
