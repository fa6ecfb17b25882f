/*
 * Checks the proxy settings sections and the view model behind them over a real defaults file,
 * with a fake environment that lists activity entries and counts pushes. A change shows in the
 * section or model at once, while the store, the push and the activity entry follow from work
 * queued on the virtual executor. The tests therefore read in-memory state straight after an
 * action and stored state after vt.runUntilIdle(). The save's notification travels the other way,
 * from the defaults back to an open field.
 */
#include "app/entities/OutboundDirectory.h"
#include "app/settings/ProxySettingsSections.h"
#include "app/settings/SettingsViewModel.h"
#include "app/uikit/FormTextField.h"
#include "app/uikit/SettingsToggleRow.h"
#include "tests/app/settings/SettingsPagesTestSupport.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <functional>

namespace muvelo::settingspagestest {
namespace {

struct SectionFixture : PageFixture {
    std::unique_ptr<FakeSettingsEnvironment> environment;
    void SetUp() override {
        // The base creates defaults, which the next line dereferences, so it has to run first.
        PageFixture::SetUp();
        environment = std::make_unique<FakeSettingsEnvironment>(*defaults);
    }
    // Writes past the sections, as a save made elsewhere would. It loads first so that only the
    // domains differ, and drains the executor so that reactions to this write have run before the
    // test goes on.
    void store(std::optional<std::string> domains) {
        ProxySettings settings = ProxySettingsDefaults::load(*defaults);
        settings.alwaysRealIPDomains = std::move(domains);
        ProxySettingsDefaults::save(settings, *defaults);
        vt.runUntilIdle();
    }
    std::optional<std::string> stored() { return ProxySettingsDefaults::load(*defaults).alwaysRealIPDomains; }
    // Replaces the whole text, so each call states the full new content and not an addition to the
    // old one.
    static void type(AlwaysRealIPSettingsSection& section, const QString& text) {
        section.editor().setPlainText(text);
        QCoreApplication::processEvents();
    }
    // Sends the key straight to the editor, so no focus or active window is needed. The handler
    // has run when this returns, but a save it starts still waits for vt.runUntilIdle().
    static void press(AlwaysRealIPSettingsSection& section, Qt::KeyboardModifiers modifiers) {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Return, modifiers, "\r");
        QCoreApplication::sendEvent(&section.editor(), &down);
    }
};

TEST_F(SectionFixture, TheDomainTextIsCheckedAsTypedAndSavedTrimmedOnReturn) {
    store("intranet.example");
    AlwaysRealIPSettingsSection section(*environment, *defaults, actor());
    section.reload();
    EXPECT_EQ(section.text(), "intranet.example");
    EXPECT_FALSE(section.hasUnsavedChange());
    EXPECT_EQ(section.saveButton()->isEnabled(), false);

    // The "!" is what the fake environment's check looks for. Its sentence is fixed, so the label
    // quotes "!" and not "bad!".
    type(section, "intranet.example, bad!");
    ASSERT_TRUE(section.validationError());
    EXPECT_EQ(section.errorLabel()->text(), "Invalid domain entry \"!\"");
    EXPECT_FALSE(section.errorLabel()->isHidden());
    // The text differs from the stored one and still does not count as an unsaved change: a text
    // that fails its check cannot be saved.
    EXPECT_FALSE(section.hasUnsavedChange());
    // Return on an invalid text neither saves nor inserts a line break.
    press(section, Qt::NoModifier);
    // A save started by mistake would reach the defaults only here; without this line the check on
    // stored() would prove nothing.
    vt.runUntilIdle();
    EXPECT_EQ(section.text(), "intranet.example, bad!");
    EXPECT_EQ(stored(), "intranet.example");

    type(section, "intranet.example, *.corp.example.com");
    EXPECT_FALSE(section.validationError());
    EXPECT_TRUE(section.errorLabel()->isHidden());
    EXPECT_TRUE(section.hasUnsavedChange());
    EXPECT_TRUE(section.saveButton()->isEnabled());
    // Alt+Return goes to the field as a line break.
    press(section, Qt::AltModifier);
    EXPECT_TRUE(section.text().contains('\n'));
    type(section, "  intranet.example, *.corp.example.com \n");
    press(section, Qt::NoModifier);
    // Read before the executor runs: the section takes the new value as its own at once and does
    // not wait for the write.
    EXPECT_FALSE(section.hasUnsavedChange());
    vt.runUntilIdle();
    // The two leading blanks and the trailing blank and line break are gone, while the blank after
    // the comma stays.
    EXPECT_EQ(stored(), "intranet.example, *.corp.example.com");
    // One entry for the whole test so far, so neither the refused Return nor Alt+Return recorded
    // anything.
    EXPECT_EQ(environment->entries, (std::vector<std::string>{"Always Real IP Domains Changed: intranet.example, *.corp.example.com"}));
    // The save's notification reloads the field with the stored text.
    EXPECT_EQ(section.text(), "intranet.example, *.corp.example.com");

    // The stored text again with blanks around is no change.
    type(section, "\n intranet.example, *.corp.example.com  ");
    EXPECT_FALSE(section.hasUnsavedChange());
    press(section, Qt::NoModifier);
    vt.runUntilIdle();
    EXPECT_EQ(environment->entries.size(), 1u);

    // Blanks only are stored as none.
    type(section, " \n ");
    // Saves without a key event, so the rule for blank text is checked apart from the handling of
    // Return.
    section.commit();
    vt.runUntilIdle();
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SectionFixture, ASaveElsewhereReachesTheFieldOnlyWhileNobodyTypes) {
    QWidget window;
    // The window is the parent and deletes the section, hence the bare pointer.
    auto* section = new AlwaysRealIPSettingsSection(*environment, *defaults, actor(), &window);
    window.show();
    // A widget gets keyboard focus only inside the active window, so this comes before setFocus()
    // takes effect.
    QApplication::setActiveWindow(&window);
    section->editor().setFocus();
    QCoreApplication::processEvents();
    if (!section->isEditing()) GTEST_SKIP() << "this platform plugin gives no keyboard focus";
    type(*section, "typing.example");
    // store() drains the executor, so the section has already had its chance to reload when the
    // next line looks at the text.
    store("other.example");
    EXPECT_EQ(section->text(), "typing.example");
    // Leaving the field saves what was typed.
    section->editor().clearFocus();
    QCoreApplication::processEvents();
    // The save started by the lost focus replaces "other.example": the text typed here wins over
    // the one stored in the meantime.
    vt.runUntilIdle();
    EXPECT_EQ(stored(), "typing.example");
}

TEST_F(SectionFixture, TheGroupSwitchShowsOnlyWithAGroupAndSavesOnlyAChange) {
    // Declared before the window, so it is destroyed after it, and the section never outlives the
    // source it was given.
    OutboundDirectorySource outbounds;
    QWidget window;
    auto* section = new GroupSwitchSettingsSection(*environment, *defaults, outbounds, actor(), &window);
    window.show();
    // The window is shown, so it is the section that hides itself while the directory has no
    // group.
    EXPECT_FALSE(section->isVisible());
    OutboundDirectory directory;
    directory.groups.push_back(
        OutboundDirectory::Entry::named(UUID::random(), "Auto", ProxyEntryKind{ProxyEntryKind::group, {}}));
    // The section reacts within this call; no events or queued work are run before the next check.
    outbounds.setDirectory(directory);
    EXPECT_TRUE(section->isVisible());
    // Nothing has been stored yet, so this is the default value: connections are closed on a
    // switch.
    EXPECT_TRUE(section->row().isOn());

    section->row().toggle().click();
    EXPECT_FALSE(section->model().settings().interruptsConnectionsOnGroupSwitch);
    vt.runUntilIdle();
    EXPECT_FALSE(ProxySettingsDefaults::load(*defaults).interruptsConnectionsOnGroupSwitch);
    EXPECT_EQ(environment->entries, (std::vector<std::string>{"Close Connections When Switching a Group: Off"}));
    // The value already stored changes nothing.
    section->setInterrupts(false);
    vt.runUntilIdle();
    EXPECT_EQ(environment->entries.size(), 1u);
    // Two calls changed or confirmed the setting, yet one push went out, for the call that changed
    // the value.
    EXPECT_EQ(environment->pushes, 1);
}

// The sections' model without widgets: each change shows at once, reaches the store through the
// editing service, and a text that fails its check is refused with the old value kept.
TEST_F(SectionFixture, TheModelSavesOnlyAPassingChangeAndKeepsTheOldValueOtherwise) {
    struct Case {
        const char* what;
        std::function<void(SettingsViewModel&)> change;
        // Stands for two counts at the end of the row: one activity entry and one storedChanged
        // signal when true, none of either when false.
        bool saved;
        std::optional<std::string> domains; // shown and stored afterwards
        bool interrupts;
        // Read right after the change, before queued work runs, so a refusal has to be known at
        // once.
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"new domains",
         [](SettingsViewModel& m) {
             m.checkAlwaysRealIP("a.example");
             m.saveAlwaysRealIP("a.example");
         },
         true, "a.example", true, std::nullopt},
        {"a refused text",
         [](SettingsViewModel& m) {
             m.checkAlwaysRealIP("bad!");
             m.saveAlwaysRealIP("bad!");
         },
         false, "intranet.example", true, "Invalid domain entry \"!\""},
        {"the stored text", [](SettingsViewModel& m) { m.saveAlwaysRealIP("intranet.example"); }, false,
         "intranet.example", true, std::nullopt},
        {"none", [](SettingsViewModel& m) { m.saveAlwaysRealIP(std::nullopt); }, true, std::nullopt, true, std::nullopt},
        {"closing connections off", [](SettingsViewModel& m) { m.setInterruptsOnGroupSwitch(false); }, true,
         "intranet.example", false, std::nullopt},
        {"closing connections as stored", [](SettingsViewModel& m) { m.setInterruptsOnGroupSwitch(true); }, false,
         "intranet.example", true, std::nullopt},
    };
    // The rows share one defaults file, so each begins by putting both settings back. After "none"
    // the domains are missing, and after "closing connections off" the switch is false; the next
    // row would otherwise start from those values.
    for (const Case& c : cases) {
        store("intranet.example");
        // Hides the fixture's stored() for the rest of the loop body.
        ProxySettings stored = ProxySettingsDefaults::load(*defaults);
        stored.interruptsConnectionsOnGroupSwitch = true;
        ProxySettingsDefaults::save(stored, *defaults);
        vt.runUntilIdle();
        // Drops the entry of the row before, so the count below belongs to this row alone.
        environment->entries.clear();
        // Built after the reset has been drained, so the model starts from the reset values and
        // told counts no notification of the reset itself.
        SettingsViewModel model(*environment, *defaults, actor());
        int told = 0;
        QObject::connect(&model, &SettingsViewModel::storedChanged, [&told] { ++told; });
        c.change(model);
        EXPECT_EQ(model.settings().alwaysRealIPDomains, c.domains) << c.what << ": shown at once";
        EXPECT_EQ(model.settings().interruptsConnectionsOnGroupSwitch, c.interrupts) << c.what;
        EXPECT_EQ(model.alwaysRealIPError(), c.error) << c.what;
        vt.runUntilIdle();
        // Loaded afresh from the defaults, since the model's own copy already had the new value
        // before anything was written.
        const ProxySettings after = ProxySettingsDefaults::load(*defaults);
        EXPECT_EQ(after.alwaysRealIPDomains, c.domains) << c.what;
        EXPECT_EQ(after.interruptsConnectionsOnGroupSwitch, c.interrupts) << c.what;
        EXPECT_EQ(environment->entries.size(), c.saved ? 1u : 0u) << c.what;
        // A refused or unchanged value writes nothing, so no notification comes back either.
        EXPECT_EQ(told, c.saved ? 1 : 0) << c.what << ": the save's notification";
    }
}

} // namespace
} // namespace muvelo::settingspagestest
