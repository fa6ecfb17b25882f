/*
 * Gives the settings page tests their common ground: a temporary folder, a fake settings
 * environment, an activity list and a fixture that installs a main actor on virtual time. SetUp
 * prepares the Qt application, the actor and the defaults in that order, and derived fixtures call
 * it before they build anything on the defaults. TearDown finishes queued work and puts the real
 * main actor back.
 */
#pragma once

#include "app/activity/ActivityLog.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/settings/SettingsActivity.h"
#include "app/settings/SettingsEditingService.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::settingspagestest {

// A folder of the test's own, gone with the test.
struct PageFolder {
    std::string path;
    PageFolder() {
        // mkdtemp writes the folder's final name over the six X characters, so it needs a writable
        // buffer and not a literal.
        std::string pattern = testsupport::privateUserFolders() + "/page-XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~PageFolder() {
        // With an error code the removal reports a failure here instead of throwing out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Where the settings live, over the test's own defaults: the extension-wide ones as the app keeps
// them (so a save posts the change), the rest in members; the always-real-IP check refuses a text
// holding "!" with the compiler's kind of sentence.
class FakeSettingsEnvironment : public SettingsEnvironment {
public:
    // Keeps a reference, so the defaults must outlive the environment.
    explicit FakeSettingsEnvironment(platform::defaults::UserDefaults& defaults) : defaults_(defaults) {}
    // Each entry is "title: details", with "-" where there are no details.
    std::vector<std::string> entries;
    int pushes = 0;
    AppearanceMode mode = AppearanceMode::system;
    bool checks = false;
    bool downloads = false;

    ProxySettings loadProxySettings() override { return ProxySettingsDefaults::load(defaults_); }
    void saveProxySettings(const ProxySettings& settings) override { ProxySettingsDefaults::save(settings, defaults_); }
    // The body of an awaitable runs when it is awaited, so pushes counts pushes that were carried
    // out, not mere calls.
    asio::awaitable<void> pushProxySettings(ProxySettings) override {
        ++pushes;
        co_return;
    }
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
        entries.push_back(title + ": " + details.value_or("-"));
    }
    void validateAlwaysRealIP(std::optional<std::string_view> text) override {
        // An absent text passes, so a list can be cleared.
        if (text && text->find('!') != std::string_view::npos) throw Error("Invalid domain entry \"!\"");
    }
    AppearanceMode appearance() override { return mode; }
    void setAppearance(AppearanceMode value) override {
        // appearance() answers from this member; the copy in the defaults is for code that reads
        // the key there.
        mode = value;
        defaults_.set("appearance", std::string(rawValue(value)));
    }
    bool checksForUpdates() override { return checks; }
    void setChecksForUpdates(bool enabled) override { checks = enabled; }
    bool downloadsUpdates() override { return downloads; }
    void setDownloadsUpdates(bool enabled) override { downloads = enabled; }

private:
    platform::defaults::UserDefaults& defaults_;
};

class ListPageActivity : public SettingsActivity {
public:
    std::vector<std::string> lines;
    // Keeps the title and drops level, category and details, so tests on this list compare titles
    // only.
    void record(ActivityLogLevel, ActivityLogCategory, const std::string& title, const std::optional<std::string>&) override {
        lines.push_back(title);
    }
};

// The main actor on virtual time and defaults of the test's own.
struct PageFixture : ::testing::Test {
    // The order matters at the end: the defaults go first, then the folder that holds their file,
    // then the executor.
    platform::runtime::testing::VirtualTimeExecutor vt;
    PageFolder folder;
    std::unique_ptr<platform::defaults::UserDefaults> defaults;

    void SetUp() override {
        testsupport::qtApplication();
        // For code that asks for MainActor::current() instead of being handed an actor.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        defaults = std::make_unique<platform::defaults::UserDefaults>(folder.path + "/defaults.json");
    }
    void TearDown() override {
        // Runs leftover work while the fixture's members still exist, since that work may refer to
        // them.
        vt.runUntilIdle();
        // The installed actor uses the executor of this fixture, which is about to go, so the
        // process-wide one is put back.
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // Each call makes a new actor, but on the same executor and clock, so work given to one runs
    // in order with the others.
    MainActor actor() { return MainActor(vt.executor(), vt.clock()); }
};

} // namespace muvelo::settingspagestest
