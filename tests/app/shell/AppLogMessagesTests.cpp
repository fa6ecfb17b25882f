// The app's fixed messages: their exact texts, channels and levels.
#include "app/shell/AppLogMessages.h"
#include "platform/log/testing/MemoryLogSink.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::log::testing::LogCapture;

// Pins down what the AppLogMessages functions write. The value helpers are compared by their
// return values, while whole messages run with a LogCapture alive and are then read back from it
// as text and category. The debug messages run under two captures of different level, so the same
// call is seen both silent and written. lastLine gives the newest captured text, or an empty
// string when nothing was captured, so a missing line fails a comparison instead of reading past
// an empty list.
std::string lastLine(const LogCapture& capture) {
    const auto texts = capture.texts();
    return texts.empty() ? std::string() : texts.back();
}

TEST(AppLogMessages, ValuesAreWrittenInTheirFixedForms) {
    // A closing mark inside the name is kept as it stands, neither escaped nor dropped, so the
    // result ends in two of them.
    EXPECT_EQ(AppLogMessages::quotedSSID("A\u203AB"), "\u2039A\u203A\u203AB\u203A");
    EXPECT_EQ(AppLogMessages::quotedSSID(""), "\u2039\u203A");
    EXPECT_EQ(AppLogMessages::locationStatusName(3), "authorizedAlways");
    // A number without a name keeps its value in the text: 3 has a name, 4 comes out as
    // unknown(4).
    EXPECT_EQ(AppLogMessages::locationStatusName(4), "unknown(4)");
    // Fractions are cut off, not rounded: 29.9 gives 29s, not 30s.
    EXPECT_EQ(AppLogMessages::cadenceText(29.9), "29s");
    EXPECT_EQ(AppLogMessages::cadenceText(std::nullopt), "off");
}

TEST(AppLogMessages, EachMessageReadsAsDesignedOnItsChannel) {
    LogCapture capture;
    struct Case {
        std::function<void()> write;
        std::string text;
        std::string category;
    };
    const Case cases[] = {
        {[] { AppLogMessages::ruleRescanSkipped(); }, "Rule rescan skipped: last rescan within 7 days", "data"},
        {[] { AppLogMessages::scriptsFound(5, 2, 1); }, "ScriptPackageScanner: found 5 scripts (2 Node, 1 Python)", "data"},
        {[] { AppLogMessages::syncCadence(29.9, std::nullopt); }, "Sync cadence: stats=29s events=off", "ipc"},
        {[] { AppLogMessages::eventSyncStarted(29.9); }, "ExtensionEventSyncService started with 29s interval", "ipc"},
        {[] { AppLogMessages::heartbeatRecovered(3); }, "[Heartbeat] Recovered after 3 misses", "extension"},
        {[] { AppLogMessages::dataPlaneBringUpAttempt(1, 3, true); }, "[DataPlane] bring-up attempt 1/3 networkReady=true",
         "healthcheck"},
        {[] { AppLogMessages::wifiChanged(std::nullopt, "Home"); }, "Wi-Fi SSID changed: none \u2192 \u2039Home\u203A", "data"},
        {[] { AppLogMessages::wifiDisconnected(std::nullopt); }, "Wi-Fi disconnected (was: unknown)", "data"},
        {[] { AppLogMessages::wifiAutoSwitching("Work", "Office", false); },
         "Auto-switching to configuration \"Work\" for SSID \u2039Office\u203A", "data"},
        {[] { AppLogMessages::wifiAutoSwitching("Any", "Cafe", true); },
         "Auto-switching to configuration \"Any\" for SSID \u2039Cafe\u203A (other Wi-Fi networks)", "data"},
        {[] { AppLogMessages::wifiSwitchSucceeded("Office", "Work"); },
         "[event=wifi-switch-succeeded] ssid=\u2039Office\u203A, config=Work", "data"},
        {[] { AppLogMessages::wifiRead(std::nullopt); }, "[event=wifi-ssid-read] ssid=nil", "data"},
        {[] { AppLogMessages::wifiMonitorStarted(4); }, "WiFiMonitorService started (location: unknown(4))", "data"},
        {[] { AppLogMessages::killSwitchFilterState("enabled", "unread"); },
         "Kill switch: the filter configuration is enabled (was unread)", "extension"},
        {[] { AppLogMessages::killSwitchNothingToAnnounce("Muvelo's own start", std::nullopt, 2); },
         "Kill switch: nothing to announce after Muvelo's own start (extension unknown, 2 apps held)", "extension"},
        {[] { AppLogMessages::killSwitchShortfallNotAnnounced("filterOff", 3, "running"); },
         "Kill switch not in effect (filterOff, 3 apps): not announced — over by now, or beside an extension that is running",
         "extension"},
        {[] { AppLogMessages::uninstallAfterReboot(); }, "Extension will be removed after reboot", "extension"},
        {[] { AppLogMessages::discoveryTurnedOffAtTimeLimit(); }, "Discovery turned off at its time limit", "ui"},
    };
    // One capture serves the whole table, so the entries pile up and the newest is the one
    // compared. Neighbouring rows differ in text, so a message that wrote nothing would leave the
    // previous row's text there and fail.
    for (const Case& c : cases) {
        c.write();
        const auto entries = capture.entries();
        // This must stop the test, since back() on an empty list is undefined.
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().text, c.text);
        EXPECT_EQ(entries.back().category, c.category) << c.text;
    }
    // The count is compared, not the last text, because the earlier lines are still in the
    // capture.
    const auto before = capture.texts().size();
    AppLogMessages::heartbeatRecovered(0);
    EXPECT_EQ(capture.texts().size(), before) << "no misses: no line";
}

TEST(AppLogMessages, DebugMessagesWriteNothingWhileDebugIsOff) {
    LogCapture capture("info");
    AppLogMessages::matchCountsUpdated(4);
    AppLogMessages::gotStats(2);
    EXPECT_TRUE(capture.texts().empty());
    // The same gotStats call that stayed silent above now writes its line, which shows that the
    // level held it back.
    LogCapture debug("debug");
    AppLogMessages::gotStats(2);
    EXPECT_EQ(lastLine(debug), "Got stats: 2 active connections");
}

} // namespace
} // namespace muvelo
