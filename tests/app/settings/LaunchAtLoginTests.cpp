/*
 * Checks launch at login from the autostart entry on disk up to the rows of the settings page. The
 * first tests drive XdgAutostartLoginItem against real files in temporary folders, covering what
 * it writes, how it reads an entry back and which errors it throws. The later ones put
 * ScriptedLoginItem under LaunchAtLoginService, so that refusals and pending approvals can be
 * dictated. The service's work is run to its end with runToEnd before anything is checked, and its
 * effects are read from the item's recorded calls, the activity lines and the kept failure. The
 * rows model is built over that same service.
 */
#include "app/settings/LaunchAtLoginService.h"
#include "app/shell/AppLanguage.h"
#include "app/settings/StartupSettingRowsModel.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "tests/app/settings/SettingsTestSupport.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace muvelo::settingstest {
namespace {

// A file that cannot be opened gives an empty text, so a missing entry shows up as a failed
// comparison and not as an exception.
std::string launchFileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Creates the parent folders first, since an output stream does not. The stream is a temporary, so
// the text is flushed and the file closed by the time this returns.
void launchWrite(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(XdgAutostartLoginItem, RegisteringWritesTheEntryWithItsExactKeysPrivately) {
    TemporaryFolder home;
    XdgAutostartLoginItem item(home.path + "/config", "/opt/My Apps/muvelo$1");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.registerItem();
    // The space and the dollar sign in the path exercise the quoting. The file itself holds
    // muvelo\\$1 with two backslashes: one escapes the dollar inside the quoted argument, the
    // other escapes that backslash in the desktop entry's string value.
    EXPECT_EQ(launchFileText(home.path + "/config/autostart/com.ravik.Muvelo.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Muvelo\n"
              "Exec=\"/opt/My Apps/muvelo\\\\$1\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    struct stat info {};
    ASSERT_EQ(::stat(item.entryPath().c_str(), &info), 0);
    // The mask keeps the nine permission bits and drops the file type that st_mode also carries.
    // The entry and its folder are open to their owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home.path + "/config/autostart").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path + "/config/autostart"),
                            std::filesystem::directory_iterator()),
              1); // no temporary file is left
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_NO_THROW(item.unregisterItem()); // already gone
}

TEST(XdgAutostartLoginItem, AnEntrySwitchedOffByTheDesktopReadsAsOff) {
    struct Row {
        std::string text;
        LoginItemStatus status;
    };
    // Spaces around "=" and a trailing carriage return do not hide a switch, and Hidden counts
    // only in the [Desktop Entry] group, not in an action's. The last text is the 16-byte header
    // plus maximumEntryBytes of filler, so it is 16 bytes over the limit and does not count as
    // registered.
    const std::vector<Row> rows{
        {"[Desktop Entry]\nExec=muvelo\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nExec=muvelo\nHidden=true\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=muvelo\nHidden = true\r\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=muvelo\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::notRegistered},
        {"[Desktop Entry]\nExec=muvelo\n[Desktop Action x]\nHidden=true\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nHidden=false\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\n" + std::string(XdgAutostartLoginItem::maximumEntryBytes, '#'), LoginItemStatus::notRegistered},
    };
    for (const Row& row : rows) {
        TemporaryFolder home;
        XdgAutostartLoginItem item(home.path, "/usr/bin/muvelo");
        launchWrite(item.entryPath(), row.text);
        // The message is cut to 80 characters because the oversized row would otherwise flood the
        // output.
        EXPECT_EQ(item.status(), row.status) << row.text.substr(0, 80);
    }
    TemporaryFolder home;
    // With no program path there is nothing to start, which is reported as notFound and kept apart
    // from notRegistered.
    EXPECT_EQ(XdgAutostartLoginItem(home.path, "").status(), LoginItemStatus::notFound);
}

TEST(XdgAutostartLoginItem, RefusalsCarryTheirErrno) {
    TemporaryFolder home;
    // A plain file takes the name of the autostart folder, so any path below it fails with
    // ENOTDIR.
    launchWrite(home.path + "/config/autostart", "a file where the folder belongs");
    XdgAutostartLoginItem item(home.path + "/config", "/usr/bin/muvelo");
    try {
        item.registerItem();
        FAIL() << "registered into a file";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(error.code, ENOTDIR);
        EXPECT_EQ(error.description(), std::strerror(ENOTDIR));
    }
    try {
        // Unregistering tolerates an entry that is already gone, but a path running through a file
        // is a different error and must still be thrown.
        item.unregisterItem();
        FAIL() << "unregistered below a file";
    } catch (const LoginItemError& error) {
        EXPECT_EQ(error.code, ENOTDIR);
    }
}

// A login item that answers as told and counts the changes asked of it.
class ScriptedLoginItem : public LoginItem {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // The state the item moves to although the change throws; when unset, a refusal leaves
    // `current` as it was.
    std::optional<LoginItemStatus> statusAfterRefusal;
    // While set, every change throws a copy of this. It is not used up by one call, so later
    // changes are refused too.
    std::optional<LoginItemError> refusal;
    std::vector<std::string> calls;

    LoginItemStatus status() override { return current; }
    void registerItem() override { change("register", LoginItemStatus::enabled); }
    void unregisterItem() override { change("unregister", LoginItemStatus::notRegistered); }

private:
    // The call is recorded before the refusal is looked at, so `calls` counts refused attempts as
    // well as successful ones.
    void change(const std::string& name, LoginItemStatus after) {
        calls.push_back(name);
        if (refusal) {
            if (statusAfterRefusal) current = *statusAfterRefusal;
            throw *refusal;
        }
        current = after;
    }
};

struct LaunchAtLoginFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    ScriptedLoginItem item;
    ListActivity activity;
    // Built from the item and the activity list, so it stays declared after both: they are
    // constructed before it and destroyed after it.
    LaunchAtLoginService service{item, activity};
};

TEST_F(LaunchAtLoginFixture, AskingForTheCurrentStateChangesNothing) {
    runToEnd(vt, service.setEnabled(false));
    // The state is switched on behind the service's back; the request to enable must notice this
    // and leave the item alone.
    item.current = LoginItemStatus::enabled;
    runToEnd(vt, service.setEnabled(true));
    EXPECT_TRUE(item.calls.empty());
    EXPECT_TRUE(activity.lines.empty());
    EXPECT_TRUE(service.isEnabled());
}

TEST_F(LaunchAtLoginFixture, ChangesFollowTheRequest) {
    runToEnd(vt, service.setEnabled(true));
    runToEnd(vt, service.setEnabled(false));
    EXPECT_EQ(item.calls, (std::vector<std::string>{"register", "unregister"}));
    EXPECT_EQ(activity.lines, (std::vector<std::string>{"info settings Launch at Login Enabled: -",
                                                        "info settings Launch at Login Disabled: -"}));
}

TEST_F(LaunchAtLoginFixture, ARefusedTurningOnIsKeptUntilARefreshFindsItOn) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    // EACCES is 13 on Linux, the number spelled out in the expected activity line below.
    item.refusal = LoginItemError::posix(EACCES);
    runToEnd(vt, service.setEnabled(true));
    EXPECT_EQ(service.lastFailure(), LaunchAtLoginFailure::turningOn);
    EXPECT_FALSE(service.isEnabled());
    EXPECT_EQ(activity.lines, (std::vector<std::string>{"error settings Launch at Login Failed: register: "
                                                        "NSPOSIXErrorDomain 13 \u2014 " +
                                                        std::string(std::strerror(EACCES))}));
    bool logged = false;
    for (const std::string& text : sink->texts()) {
        logged |= text.find("Failed to toggle launch at login: " + std::string(std::strerror(EACCES))) != std::string::npos;
    }
    EXPECT_TRUE(logged);

    // The refusal is still set, so the refresh can clear the failure only by reading the status;
    // another attempt to register would throw again.
    item.current = LoginItemStatus::enabled; // fixed by the user elsewhere
    runToEnd(vt, service.refresh());
    EXPECT_FALSE(service.lastFailure());
    EXPECT_TRUE(service.isEnabled());
}

TEST_F(LaunchAtLoginFixture, ARefusalThatAwaitsApprovalIsNoFailure) {
    // The item throws and yet ends in requiresApproval. The status found after the error decides:
    // the request is waiting for the user, so neither a failure nor an activity line is kept.
    item.refusal = LoginItemError("SMAppServiceErrorDomain", 1, "Operation not permitted");
    item.statusAfterRefusal = LoginItemStatus::requiresApproval;
    runToEnd(vt, service.setEnabled(true));
    EXPECT_EQ(service.status(), LoginItemStatus::requiresApproval);
    EXPECT_FALSE(service.lastFailure());
    EXPECT_TRUE(activity.lines.empty());
}

TEST_F(LaunchAtLoginFixture, TheRowsShowOneStatusLineAndStoreTheStartPreferenceOnlyOnChange) {
    TemporaryFolder folder;
    platform::defaults::UserDefaults defaults(folder.path + "/defaults.json");
    StartupSettingRowsModel rows(service, defaults, activity);
    using Line = StartupSettingRowsModel::StatusLine;
    EXPECT_EQ(rows.statusLine(), Line::none);
    EXPECT_FALSE(StartupSettingRowsModel::statusText(Line::none));

    item.refusal = LoginItemError::posix(EACCES);
    runToEnd(vt, service.setEnabled(true));
    EXPECT_EQ(rows.statusLine(), Line::turningOnFailed);
    item.current = LoginItemStatus::requiresApproval; // approval outranks the kept failure
    runToEnd(vt, service.refresh());
    EXPECT_EQ(rows.statusLine(), Line::awaitingApproval);
    // The item has to be on before it can be asked to turn off; otherwise the request would match
    // the current state and never reach the refusal.
    item.current = LoginItemStatus::enabled;
    item.refusal = LoginItemError::posix(EACCES);
    runToEnd(vt, service.setEnabled(false));
    EXPECT_EQ(rows.statusLine(), Line::turningOffFailed);
    // Each line names the system as the one that acts, autostart as the place, and (for a failure) the
    // desktop's settings as where to fix it by hand; each has its Chinese.
    for (Line line : {Line::awaitingApproval, Line::turningOffFailed, Line::turningOnFailed}) {
        const std::optional<std::string> text = StartupSettingRowsModel::statusText(line);
        ASSERT_TRUE(text);
        EXPECT_TRUE(text->starts_with("The system ")) << *text;
        EXPECT_NE(text->find(" autostart "), std::string::npos) << *text;
        // Compares two truths, so the mention of the desktop's settings is required for both
        // failures and forbidden for the approval line.
        EXPECT_EQ(text->find("desktop's settings") != std::string::npos, line != Line::awaitingApproval) << *text;
        EXPECT_EQ(text->find("your desktop"), std::string::npos) << *text;
        EXPECT_NE(AppLanguage::localized(*text, AppLanguage::simplifiedChinese).toStdString(), *text) << *text;
    }

    // The refusals above have left their own lines; clearing them lets the preference be counted
    // alone. Of the three calls that follow, false matches the unset default and the second true
    // repeats the first, so one line is expected.
    activity.lines.clear();
    EXPECT_FALSE(rows.startsProxyOnLaunch());
    rows.setStartsProxyOnLaunch(false);
    rows.setStartsProxyOnLaunch(true);
    rows.setStartsProxyOnLaunch(true);
    EXPECT_EQ(defaults.boolValue("autoStartExtension"), true);
    EXPECT_EQ(activity.lines, (std::vector<std::string>{"info settings Start Proxy on Launch Enabled: -"}));
}

} // namespace
} // namespace muvelo::settingstest
