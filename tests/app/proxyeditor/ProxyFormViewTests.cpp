// The proxy sheet on the offscreen platform: opened to add and to edit, typed into, Save enabled and
// disabled with the hints beside the fields, saved into an in-memory store, and the failure alerts,
// whose outside text stays plain text.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/DirectEntryProfile.h"
#include "app/configuration/ProxyServerProfile.h"
#include "app/proxyeditor/MonospacedTextField.h"
#include "app/proxyeditor/ProtocolFormSections.h"
#include "app/proxyeditor/ProxyFormPresenter.h"
#include "app/proxyeditor/ProxyFormView.h"
#include "app/proxies/hostkeys/SSHHostKeyText.h"
#include "app/shell/MainActor.h"
#include "app/uikit/Cards.h"
#include "app/uikit/Style.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::ModelContext;

// One object plays each service the form calls: the form asks for the editing dependencies and
// gets this fixture, and those ask for the environment and get it again. Checks and activity
// titles are written down, and a test scripts the answers by setting the optional members before
// it presses Save.
struct ProxySheet : ::testing::Test, ProxyFormServices, EditingEnvironment, ProxyEditingService::Dependencies {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    std::vector<std::string> checks;     // the preflight and host-key checks asked, in order
    std::vector<std::string> activities;
    // Empty means that the preflight passed, and the save goes on to the host-key check.
    std::optional<TLSPreflightFailure> preflightAnswer;
    // Left at its default, the answer lets a save go through without a question.
    ProxyFormHostKeyCheck hostKeyAnswer;
    // When set, the next write to the store fails with this text.
    std::optional<std::string> saveFailure;

    // The coroutines a sheet starts are queued on `vt`, so a started save makes no progress until
    // the test drains it.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    // What a sheet left queued may still use the store and this fixture, so it is run out before
    // either is gone.
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // ---- ProxyFormServices ----
    ModelContext& context() override { return container->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    // The draft is taken by value because a coroutine keeps its parameters in its frame; a
    // reference could dangle once the caller has moved on.
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile>) override {
        checks.push_back("preflight " + draft.name);
        co_return preflightAnswer;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile>) override {
        checks.push_back("host key " + draft.name);
        co_return hostKeyAnswer;
    }
    // The test's rows keep their passwords in the records.
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override { return {}; }
    // ---- EditingEnvironment ----
    void save(ModelContext& context) override {
        // Thrown before the context is saved, so a scripted failure does not reach the store's own
        // save.
        if (saveFailure) throw EditingSaveFailure(*saveFailure);
        context.save();
    }
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>&) override {
        activities.push_back(title);
    }
    // Hands back a real task with an empty body, so the caller has something to hold or wait for,
    // and it ends with the next drain of `vt`.
    PushTask startPush(ExtensionPush, ModelContext&) override {
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return vt.clock().wallNow(); }
    void activeConfigurationEdited() override {}
    // ---- Dependencies ----
    EditingEnvironment& environment() override { return *this; }
    // Since the password goes into the record itself, tests can read it back with readPassword and
    // an empty keychain reader.
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override { profile.setPassword(password); }
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
    std::string entrySummary(const ProxyDraft& draft) override { return draft.name; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft& after) override { return after.name; }

    // Puts a proxy into the store without going through the form, and saves it so that a sheet
    // opened afterwards finds it. No user name or password is set; a test that needs them sets
    // them on the returned profile and saves again.
    ProxyServerProfile stored(const std::string& name, ProxyType type, const std::string& host, std::int64_t port) {
        ProxyServerProfile::Values values;
        values.name = name;
        values.type = type;
        values.host = host;
        values.port = port;
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        auto proxy = ProxyServerProfile::insert(context(), values);
        context().save();
        return proxy;
    }

    // Files as a list the test sets; the reader runs on the virtual-time executor, as on a background one.
    struct ListedFiles final : KeyFileChooser {
        std::vector<std::string> paths;
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return paths; }
    } files;
    ProxyFormView::KeyImport keys() { return ProxyFormView::KeyImport{files, vt.executor()}; }

    // Sends key events, because setText does not emit textEdited, the signal for a user's edit.
    // The old content is selected and deleted first, so the new text replaces it, and an empty
    // `text` simply leaves the field empty.
    static void type(QLineEdit& field, const QString& text) {
        field.selectAll();
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTest::keyClicks(&field, text);
    }
    // A click on a disabled button does nothing, so this takes the same way as a user. The drain
    // then runs the checks and the write until the save has finished or stopped at an alert.
    void pressSave(ProxyFormView& sheet) {
        QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
        vt.runUntilIdle();
    }
};

TEST_F(ProxySheet, AddModeOpensForSOCKS5AndSavesWhatIsTyped) {
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    EXPECT_EQ(sheet.size(), QSize(440, 440));
    EXPECT_EQ(sheet.title().text(), "Add Proxy");
    // Fifteen proxy kinds plus Direct make 16 entries, so the last proxy kind has index 14 and
    // Direct has 15.
    ASSERT_EQ(sheet.typePicker().count(), 16) << "every proxy kind, then Direct";
    EXPECT_EQ(sheet.typePicker().itemText(0), "SOCKS5");
    EXPECT_EQ(sheet.typePicker().itemText(14), "SSH");
    EXPECT_EQ(sheet.typePicker().itemText(15), "Direct");
    EXPECT_EQ(sheet.typePicker().currentText(), "SOCKS5");
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "no name, address or port yet";

    type(sheet.nameField(), "Office");
    type(sheet.hostField(), "127.0.0.1");
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "no port yet";
    // Above 65535, the highest port number. Typing "1080" afterwards replaces this text and does
    // not add to it.
    type(sheet.portField(), "70000");
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "a port out of range";
    type(sheet.portField(), "1080");
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    type(sheet.usernameField(), "alice");
    type(sheet.passwordField(), "secret");
    EXPECT_EQ(sheet.passwordField().echoMode(), QLineEdit::Password);
    // Revealing changes the echo mode and the button's accessible name, and a second click takes
    // it back; the text itself is checked to survive both.
    QTest::mouseClick(&sheet.revealButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.passwordField().echoMode(), QLineEdit::Normal);
    EXPECT_EQ(sheet.revealButton().accessibleName(), "Hide password");
    QTest::mouseClick(&sheet.revealButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.passwordField().echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.passwordField().text(), "secret") << "the typed password stays";
    EXPECT_TRUE(sheet.udpRelaySwitch().isChecked()) << "SOCKS5 relays UDP unless told otherwise";

    pressSave(sheet);
    // Both checks are asked even for a plain SOCKS5 proxy, the preflight first, each with the
    // draft as typed.
    EXPECT_EQ(checks, (std::vector<std::string>{"preflight Office", "host key Office"}));
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    const auto proxies = ProxyServerProfile::fetchAll(context());
    ASSERT_EQ(proxies.size(), 1u);
    EXPECT_EQ(proxies[0].name(), "Office");
    EXPECT_EQ(proxies[0].type(), ProxyType::socks5);
    EXPECT_EQ(proxies[0].host(), "127.0.0.1");
    EXPECT_EQ(proxies[0].port(), 1080);
    EXPECT_EQ(proxies[0].username(), "alice");
    EXPECT_EQ(proxies[0].readPassword({}), "secret");
    EXPECT_EQ(activities, (std::vector<std::string>{"Proxy \"Office\" Created"}));
}

// Every kind is picked in the add sheet, with its own protocol sections; its required credentials hold
// Save back with the kind's own hint, a refused value has its message, and what is typed is saved with
// the kind's UDP default.
TEST_F(ProxySheet, EveryKindIsAddedFromThePickerWithItsOwnSectionsAndRequiredFields) {
    // The section factory needs a fetcher to be built. This one fails if it is asked, so the table
    // cannot depend on a fetched key.
    struct NoHostKeys final : SSHHostKeyFetcher {
        asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint, double) override {
            throw std::runtime_error("no host key in this table");
            // Not reached, but a co_return is what makes this function a coroutine: the error then
            // comes out when the result is awaited, not from the call itself.
            co_return SSHPublicKey{};
        }
    } hostKeys;
    ProtocolFormSections factory{hostKeys, files, vt.executor(), std::nullopt};
    // A text that is not empty and still not acceptable. `onUsername` picks both the field it is
    // typed into and the note where the message is expected.
    struct Refusal {
        bool onUsername;
        const char* text;
        const char* message;
    };
    // What one kind must show and store. The user name and password are typed when not empty, and
    // the same strings are expected back from the store.
    struct Row {
        ProxyType type;
        std::vector<std::string> sections;
        const char* usernameHint;  // while the username is empty; "" none
        const char* passwordHint;  // while the password is empty; "" none
        std::optional<Refusal> refusal;
        const char* username;
        const char* password;
        // True when the saved proxy is to carry both TCP and UDP with the switch left as the form
        // set it.
        bool udp;
    };
    const char* uuid = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    // 31 characters, one more than the 30 the message allows for a name, and not a UUID either, so
    // both accepted forms are missed.
    const Refusal longUserID{false, "0123456789012345678901234567890",
                             "Enter the server's UUID, such as 9a3b1c2d-\u2026; a name of up to 30 characters works with Xray servers."};
    // Kinds with two empty hints, such as HTTP or MASQUE, can be saved with just a name, address
    // and port; the others are held back until the hinted credentials are typed.
    const Row rows[] = {
        {ProxyType::socks5, {}, "", "", std::nullopt, "alice", "s3cret", true},
        {ProxyType::socks5TLS, {}, "", "", std::nullopt, "", "", false},
        {ProxyType::http, {}, "", "", std::nullopt, "alice", "", false},
        {ProxyType::https, {}, "", "", std::nullopt, "", "s3cret", false},
        {ProxyType::trojan, {"Transport Security"}, "", "A Trojan server requires a password.", std::nullopt, "", "s3cret", false},
        {ProxyType::shadowsocks, {"ShadowTLS", "simple-obfs"}, "", "A Shadowsocks server requires a password.", std::nullopt, "",
         "s3cret", false},
        {ProxyType::vmess, {"Transport Security"}, "", "A VMess server requires a UUID.", longUserID, "", uuid, false},
        {ProxyType::vless, {"Transport Security"}, "", "A VLESS server requires a UUID.", longUserID, "", uuid, false},
        {ProxyType::hysteria2, {"Hysteria2"}, "", "A Hysteria2 server requires a password.", std::nullopt, "", "s3cret", true},
        {ProxyType::tuic, {"TUIC"}, "A TUIC server requires a UUID.", "A TUIC server requires a password.",
         Refusal{true, "not-a-uuid", "Enter the UUID in its standard form, such as 9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d."}, uuid,
         "s3cret", true},
        {ProxyType::anytls, {"AnyTLS"}, "", "A AnyTLS server requires a password.", std::nullopt, "", "s3cret", true},
        {ProxyType::h2Connect, {"H2-Connect"}, "", "", std::nullopt, "", "", false},
        {ProxyType::trustTunnel, {"TrustTunnel"}, "A TrustTunnel server requires a user name.",
         "A TrustTunnel server requires a password.", std::nullopt, "alice", "s3cret", false},
        {ProxyType::masque, {"MASQUE"}, "", "", std::nullopt, "", "", true},
        {ProxyType::ssh, {"SSH"}, "A SSH server requires a user name.", "An SSH server requires a password or a private key.",
         std::nullopt, "alice", "s3cret", false},
    };
    // A kind added to the enumeration without a row here fails at once instead of going untested.
    ASSERT_EQ(std::size(rows), proxyTypeAllCases().size());
    for (const Row& row : rows) {
        // The length is passed along with the pointer, so the conversion does not rely on a
        // terminating zero.
        const QString kind = QString::fromUtf8(displayName(row.type).data(), qsizetype(displayName(row.type).size()));
        SCOPED_TRACE(kind.toStdString());
        // A new sheet for each kind, so no text or hint is left from the row before. The store is
        // shared by the whole table, which is why the names typed below contain the kind.
        ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys(), &factory);
        sheet.appear();
        const int index = sheet.typePicker().findText(kind);
        ASSERT_GE(index, 0);
        // Setting the index from code does not emit activated, which Qt keeps for a choice made by
        // the user, so the signal is sent by hand.
        sheet.typePicker().setCurrentIndex(index);
        emit sheet.typePicker().activated(index);
        EXPECT_EQ(sheet.state().type, row.type);
        EXPECT_EQ(sheet.title().text(), "Add Proxy");
        // Collects the title of each section not hidden, taking the first label in it as the
        // title. isHidden tells whether the section itself was hidden, whatever the state of the
        // widgets around it.
        std::vector<std::string> shown;
        for (const auto& section : sheet.sections())
            if (!section->widget()->isHidden()) shown.push_back(section->widget()->findChild<QLabel*>()->text().toStdString());
        EXPECT_EQ(shown, row.sections);

        type(sheet.nameField(), kind + " new");
        type(sheet.hostField(), "edge.example.net");
        type(sheet.portField(), "443");
        EXPECT_EQ(sheet.usernameHint().text().toStdString(), row.usernameHint);
        EXPECT_EQ(sheet.passwordHint().text().toStdString(), row.passwordHint);
        // Name, address and port are valid by now, so the credentials alone decide. Trojan has a
        // password hint and Save is off; HTTP has none and Save is on. The `*` looks at the first
        // character, which is zero for an empty string.
        EXPECT_EQ(sheet.saveButton().isEnabled(), !*row.usernameHint && !*row.passwordHint);
        if (row.refusal) {
            type(row.refusal->onUsername ? sheet.usernameField() : sheet.passwordField(), QString::fromUtf8(row.refusal->text));
            // A refused password is explained in the key hint, not in the password hint, which is
            // for an empty field. A refused user name uses the same note as an empty one.
            const ProxyFormNote& note = row.refusal->onUsername ? sheet.usernameHint() : sheet.keyHint();
            EXPECT_EQ(note.text().toStdString(), row.refusal->message);
            EXPECT_FALSE(sheet.saveButton().isEnabled());
        }
        // Replaces the refused text where there was one, so the sheet must also recover from it:
        // all three notes have to be empty again before saving.
        if (*row.username) type(sheet.usernameField(), QString::fromUtf8(row.username));
        if (*row.password) type(sheet.passwordField(), QString::fromUtf8(row.password));
        EXPECT_TRUE(sheet.usernameHint().text().isEmpty() && sheet.passwordHint().text().isEmpty() &&
                    sheet.keyHint().text().isEmpty());
        // On failure this prints 1 if the draft itself has a problem and 0 if only the button is
        // wrong.
        ASSERT_TRUE(sheet.saveButton().isEnabled()) << sheet.state().currentDraft().validate().has_value();
        pressSave(sheet);
        ASSERT_EQ(sheet.result(), QDialog::Accepted);
        // Proxies saved by earlier rows are still in the store, so this one is found by its name,
        // not by its position.
        std::optional<ProxyServerProfile> saved;
        for (const auto& proxy : ProxyServerProfile::fetchAll(context()))
            if (proxy.name() == (kind + " new").toStdString()) saved = proxy;
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->type(), row.type);
        EXPECT_EQ(saved->host(), "edge.example.net");
        EXPECT_EQ(saved->port(), 443);
        // A value that is absent and one stored as an empty string count as the same here.
        EXPECT_EQ(saved->username().value_or(""), row.username);
        EXPECT_EQ(saved->readPassword({}).value_or(""), row.password);
        EXPECT_EQ(saved->effectiveSupportedProtocols() == SupportedProtocols::both, row.udp);
    }
}

TEST_F(ProxySheet, TheTypeNoteAndTheDirectEntrySectionFollowThePicker) {
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    EXPECT_TRUE(sheet.typeNote().isHidden()) << "SOCKS5 carries UDP";
    const int http = sheet.typePicker().findText("HTTP");
    sheet.typePicker().setCurrentIndex(http);
    emit sheet.typePicker().activated(http);
    EXPECT_EQ(sheet.typeNote().text(),
              "TCP only \u2014 UDP traffic (QUIC, WebRTC) will fall back to TCP. Use SOCKS5 for full UDP support.");
    // The whole row is hidden, label included, so the check is on the switch's parent.
    EXPECT_TRUE(sheet.udpRelaySwitch().parentWidget()->isHidden()) << "HTTP has no UDP switch";
    // Each keystroke shows the sheet again; the note keeps its one secondary colour and never fades.
    QTest::keyClicks(&sheet.nameField(), "abc");
    EXPECT_EQ(sheet.typeNote().palette().color(QPalette::WindowText), style::secondaryText(sheet.palette()));
    // clear() changes the text without textEdited, so the signal is sent by hand to let the form's
    // state follow the field.
    sheet.nameField().clear();
    emit sheet.nameField().textEdited(QString());

    // The picker's index is not moved first: the number carried by the signal is enough to change
    // the kind.
    emit sheet.typePicker().activated(sheet.typePicker().findText("Direct"));
    EXPECT_EQ(sheet.title().text(), "Add Direct Entry");
    EXPECT_FALSE(sheet.directSection().isHidden());
    EXPECT_TRUE(sheet.serverSection().isHidden());
    type(sheet.nameField(), "Phone");
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "a direct entry needs an interface";

    // Sets the interface list in the state, so the test does not depend on the computer's own
    // interfaces. The widgets follow when changed() is emitted; the two entries are then the
    // prompt at index 0 and usb0 at index 1.
    sheet.state().interfaceChoices = {OutboundInterfaceChoice{"usb0", "usb0", true}};
    emit sheet.state().changed();
    ASSERT_EQ(sheet.directInterfacePicker().count(), 2);
    EXPECT_EQ(sheet.directInterfacePicker().itemText(0), "Select Interface\u2026");
    sheet.directInterfacePicker().setCurrentIndex(1);
    emit sheet.directInterfacePicker().activated(1);
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    pressSave(sheet);
    const auto entries = DirectEntryProfile::fetchAll(context());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name(), "Phone");
    ASSERT_TRUE(entries[0].outboundInterface());
    EXPECT_EQ(entries[0].outboundInterface()->name, "usb0");
    // Holds whether or not a direct entry is checked at all; if it is, the preflight must come
    // first.
    EXPECT_TRUE(checks.empty() || checks.front() == "preflight Phone");
}

TEST_F(ProxySheet, EditModeLoadsTheStoredProxyAndWritesTheChange) {
    ProxyServerProfile proxy = stored("Relay", ProxyType::trojan, "relay.example", 443);
    // stored() has saved the proxy already, so the password set afterwards needs a save of its
    // own.
    proxy.setPassword("old");
    context().save();
    ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy)), *this, keys());
    sheet.appear();
    EXPECT_EQ(sheet.title().text(), "Edit Proxy");
    EXPECT_EQ(sheet.nameField().text(), "Relay");
    EXPECT_EQ(sheet.hostField().text(), "relay.example");
    EXPECT_EQ(sheet.portField().text(), "443");
    EXPECT_EQ(sheet.passwordField().text(), "old");
    EXPECT_EQ(sheet.typePicker().currentText(), "Trojan");
    EXPECT_TRUE(sheet.usernameField().parentWidget()->isHidden()) << "Trojan has no user name";
    EXPECT_FALSE(sheet.tlsSection().isHidden()) << "Trojan speaks TLS";
    EXPECT_TRUE(sheet.saveButton().isEnabled());

    // Typing an empty text comes down to one Backspace over the selected password, as a user would
    // clear it.
    type(sheet.passwordField(), "");
    EXPECT_EQ(sheet.passwordHint().text(), "A Trojan server requires a password.");
    EXPECT_FALSE(sheet.saveButton().isEnabled());
    type(sheet.passwordField(), "new");
    EXPECT_TRUE(sheet.passwordHint().text().isEmpty());
    type(sheet.portField(), "8443");
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    pressSave(sheet);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    // `proxy` refers to the stored record, so the values written by the sheet can be read through
    // it without fetching again.
    EXPECT_EQ(proxy.port(), 8443);
    EXPECT_EQ(proxy.readPassword({}), "new");
}

TEST_F(ProxySheet, ATakenNameKeepsTheSheetOpenWithItsMessage) {
    // Kind, address and port all differ from what is typed below, so the name alone causes the
    // clash. Save is still enabled for it: the clash comes up when the proxy is saved, not while
    // typing.
    stored("Office", ProxyType::http, "10.0.0.1", 8080);
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    type(sheet.nameField(), "Office");
    type(sheet.hostField(), "10.0.0.2");
    type(sheet.portField(), "1080");
    pressSave(sheet);
    ASSERT_NE(sheet.alert(), nullptr);
    EXPECT_EQ(sheet.alert()->text(), "Error");
    EXPECT_EQ(sheet.alert()->informativeText(), "A proxy named \"Office\" already exists. Choose another name.");
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), 1u);
    EXPECT_EQ(sheet.nameField().text(), "Office") << "what was typed stays";
}

TEST_F(ProxySheet, OutsideTextInAnAlertIsShownAsPlainText) {
    // Holds tags, an entity and a link, each of which would look different if the text were taken
    // as rich text.
    saveFailure = "<b>disk</b> full &amp; <a href='x'>more</a>";
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    type(sheet.nameField(), "A");
    type(sheet.hostField(), "10.0.0.2");
    type(sheet.portField(), "1080");
    pressSave(sheet);
    ASSERT_NE(sheet.alert(), nullptr);
    EXPECT_EQ(sheet.alert()->informativeText(), QString::fromStdString(*saveFailure));
    // informativeText() returns the string however it is drawn, so the label that draws it is
    // looked up and its format checked. The flag makes the test fail if no label carries the text,
    // when the loop would otherwise check nothing.
    bool shownVerbatim = false;
    for (QLabel* label : sheet.alert()->findChildren<QLabel*>()) {
        if (label->text() == QString::fromStdString(*saveFailure)) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            shownVerbatim = true;
        }
    }
    EXPECT_TRUE(shownVerbatim);
    // Takes the Ok button if there is one and otherwise the alert's first button, so the test does
    // not depend on which kind of button closes it.
    sheet.alert()->button(QMessageBox::Ok) ? sheet.alert()->button(QMessageBox::Ok)->click() : sheet.alert()->buttons().front()->click();
    // The alert's closing goes through Qt's own event queue, which draining `vt` does not run.
    QApplication::processEvents();
    EXPECT_EQ(sheet.alert(), nullptr);
    EXPECT_FALSE(sheet.state().showingError);
}

TEST_F(ProxySheet, APreflightFailureAsksBeforeSavingAndSaveAnywaySkipsTheHostKeyCheck) {
    // Both details are empty, but the optional itself holds a value, and that is what makes it a
    // failure.
    preflightAnswer = TLSPreflightFailure{std::nullopt, std::nullopt};
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    emit sheet.typePicker().activated(sheet.typePicker().findText("HTTPS"));
    type(sheet.nameField(), "Secure");
    type(sheet.hostField(), "10.0.0.3");
    type(sheet.portField(), "443");
    pressSave(sheet);
    ASSERT_NE(sheet.alert(), nullptr);
    EXPECT_EQ(sheet.alert()->text(), "TLS Verification Failed");
    // While the alert is up the sheet does not count as saving, and the store is still empty.
    EXPECT_FALSE(sheet.state().isSaving);
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context()).empty());
    QAbstractButton* saveAnyway = nullptr;
    for (QAbstractButton* button : sheet.alert()->buttons()) {
        if (button->text() == "Save Anyway") saveAnyway = button;
    }
    ASSERT_NE(saveAnyway, nullptr);
    // `vt` is not drained after this click, so the save has to be complete once the click and Qt's
    // pending events are done.
    saveAnyway->click();
    QApplication::processEvents();
    // One entry for the whole test: the second attempt asks neither for another preflight nor for
    // the host key.
    EXPECT_EQ(checks, (std::vector<std::string>{"preflight Secure"}));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), 1u);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST_F(ProxySheet, PrivateNetworkDiagnosticsFollowTheTypedRoutes) {
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    EXPECT_TRUE(sheet.routesField().parentWidget()->isHidden());
    sheet.privateNetworksSwitch().click();
    EXPECT_FALSE(sheet.routesField().parentWidget()->isHidden());
    sheet.routesField().setPlainText("10.2.2.0/24; 8.8.8.0/24");
    EXPECT_EQ(sheet.unreachableRoutes().text(), "8.8.8.0/24 is outside the private address space, so it will never take effect.");
    EXPECT_TRUE(sheet.routesError().text().isEmpty());
    // Text that cannot be parsed gives an error in place of the route diagnostics, so the note
    // from the list before must go away.
    sheet.routesField().setPlainText("<i>nonsense</i>");
    EXPECT_FALSE(sheet.routesError().text().isEmpty()) << "the parse error, as it is";
    EXPECT_TRUE(sheet.unreachableRoutes().text().isEmpty());
}

TEST_F(ProxySheet, ThePresenterOpensTheStoredEntryOfAnId) {
    ProxyServerProfile proxy = stored("Stored", ProxyType::socks5, "10.0.0.4", 1080);
    QWidget parent;
    ProxyFormPresenter presenter(*this, platform::runtime::Executor::shared().executor());
    ProxyFormView* sheet = presenter.presentEdit(proxy.id(), &parent);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->nameField().text(), "Stored");
    // An id that is not in the store gives null and no sheet, so a caller has to check the result.
    EXPECT_EQ(presenter.presentEdit(UUID::random(), &parent), nullptr);
    sheet->reject();
    ProxyFormView* added = presenter.presentAdd(&parent);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->title().text(), "Add Proxy");
    added->reject();
}

TEST_F(ProxySheet, AStoredClientCertificateHasItsRowAndClearingItKeepsTheRow) {
    ProxyServerProfile proxy = stored("Mutual", ProxyType::https, "mtls.example", 443);
    ProxyTLSOptions tls;
    ProxyKeyMaterial identity;
    identity.kind = ProxyKeyMaterial::Kind::p256;
    // Filler bytes: this test looks at the key's kind and at the row, not at a usable key.
    identity.privateKey = Bytes(97, 4);
    identity.certificateChain = {Bytes{0x30, 0x00}};  // no name of its own: the key kind names it
    tls.clientIdentity = identity;
    proxy.setTLSOptions(tls);
    context().save();
    ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy)), *this, keys());
    sheet.appear();
    EXPECT_TRUE(sheet.state().showingTLSOptions) << "stored options differ from the defaults";
    EXPECT_FALSE(sheet.clientCertificateRow().isHidden());
    EXPECT_TRUE(sheet.loneClientCertificateSection().isHidden());
    EXPECT_FALSE(sheet.clientCertificateRow().field().clearButton().isHidden());
    EXPECT_EQ(sheet.clientCertificateRow().field().summaryText(), "ECDSA P-256");
    // Cleared through the field, as its button would do, and the state must end up equal to an
    // untouched set of certificate fields.
    sheet.clientCertificateRow().field().clearMaterial();
    EXPECT_EQ(sheet.state().clientCertificate, ProxyDraft::ClientCertificateFields{});
    EXPECT_FALSE(sheet.clientCertificateRow().isHidden()) << "the stored identity keeps the row until the sheet closes";

    ProxyFormView added(ProxyFormState::Mode::add(), *this, keys());
    added.appear();
    emit added.typePicker().activated(added.typePicker().findText("HTTPS"));
    // The TLS options are opened on purpose: otherwise the row could be hidden just because its
    // section is collapsed.
    added.state().showingTLSOptions = true;
    emit added.state().changed();
    EXPECT_TRUE(added.clientCertificateRow().isHidden()) << "a new proxy shows no client certificate row";
}

TEST_F(ProxySheet, PressingSaveTwiceStartsOneSaveAndEscapeWaitsForARunningOne) {
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    type(sheet.nameField(), "Twice");
    type(sheet.hostField(), "10.0.0.6");
    type(sheet.portField(), "1080");
    sheet.startSave();
    // `vt` has not run yet, so this call has to be turned away by something the first one set
    // before returning. A second save would show as four checks instead of two, and as a
    // name-taken alert.
    sheet.startSave();  // before the first has run a step
    vt.runUntilIdle();
    EXPECT_EQ(checks, (std::vector<std::string>{"preflight Twice", "host key Twice"}));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), 1u);
    EXPECT_EQ(sheet.alert(), nullptr) << "no second create, so no name-taken alert";

    ProxyFormView other(ProxyFormState::Mode::add(), *this, keys());
    other.show();
    // Set by hand to hold the sheet in the middle of a save. Escape is ignored while the flag is
    // on and rejects the dialog once it is off.
    other.state().isSaving = true;
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_TRUE(other.isVisible()) << "a running save keeps the sheet";
    other.state().isSaving = false;
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_FALSE(other.isVisible());
    EXPECT_EQ(other.result(), QDialog::Rejected);
}

TEST_F(ProxySheet, TLSRowsFollowTheFingerprintAndInterfaceRowsTheAddressAndFrontProxy) {
    // Stored before the sheet opens, so that the front proxy picker has it to offer.
    ProxyServerProfile front = stored("Front", ProxyType::socks5, "10.0.0.9", 1080);
    ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
    sheet.appear();
    EXPECT_TRUE(sheet.tlsSection().isHidden()) << "SOCKS5 speaks no TLS";
    emit sheet.typePicker().activated(sheet.typePicker().findText("HTTPS"));
    EXPECT_FALSE(sheet.tlsSection().isHidden());
    EXPECT_FALSE(sheet.state().showingTLSOptions) << "collapsed for a new proxy";
    sheet.tlsHeader().click();
    EXPECT_TRUE(sheet.state().showingTLSOptions);
    EXPECT_TRUE(sheet.skipVerificationSwitch().isEnabled());
    // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits, so this is a well-formed
    // fingerprint.
    sheet.state().tlsCertificateSHA256 = std::string(64, 'a');
    emit sheet.state().changed();
    EXPECT_FALSE(sheet.skipVerificationSwitch().isEnabled()) << "a fingerprint: skipping cannot be turned on";
    // Name, address and port are filled in so that the bad fingerprint is the one thing left that
    // can hold Save back.
    type(sheet.nameField(), "T");
    type(sheet.hostField(), "secure.example");
    type(sheet.portField(), "443");
    sheet.state().tlsCertificateSHA256 = "not hex";
    emit sheet.state().changed();
    EXPECT_EQ(sheet.tlsProblem().text(), "Enter a SHA-256 fingerprint: 64 hexadecimal digits, with or without colons.");
    EXPECT_FALSE(sheet.saveButton().isEnabled());

    sheet.state().interfaceChoices = {OutboundInterfaceChoice{"eth0", "eth0", true}};
    emit sheet.state().changed();
    // The rows are hidden as a group, two levels above the picker, so that is the widget to ask.
    EXPECT_FALSE(sheet.interfacePicker().parentWidget()->parentWidget()->isHidden());
    EXPECT_EQ(sheet.interfacePicker().itemText(0), "Automatic");
    EXPECT_TRUE(sheet.interfacePicker().isEnabled());
    const int frontIndex = sheet.frontProxyPicker().findText("Front");
    // findText gives -1 for no match, and 0 is the entry above the stored proxies, so a real proxy
    // must come after it.
    ASSERT_GT(frontIndex, 0);
    emit sheet.frontProxyPicker().activated(frontIndex);
    EXPECT_EQ(sheet.state().frontProxyID, front.id());
    EXPECT_FALSE(sheet.interfacePicker().isEnabled()) << "behind a front proxy";
    // The front proxy is still chosen here. For a server on this computer the rows disappear
    // altogether, where the front proxy had just disabled them.
    type(sheet.hostField(), "localhost");
    EXPECT_TRUE(sheet.interfacePicker().parentWidget()->parentWidget()->isHidden()) << "no interface rows for this computer";
}

TEST_F(ProxySheet, AFetchedHostKeyIsAskedAboutAndTrustingItPinsAndSaves) {
    // Keeps the callback instead of answering it, so the test can look at the sheet between
    // question and answer. Each new question replaces the callback of the one before.
    struct Asked final : ProxyFormHostKeyTrust {
        std::vector<std::string> keys;
        std::function<void(bool)> answer;
        void present(QWidget*, const ProxyFormHostKeyCheck& fetched, std::function<void(bool)> answered) override {
            keys.push_back(SSHHostKeyText::keyLine(fetched.key));
            answer = std::move(answered);
        }
    } trust;
    const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    hostKeyAnswer.kind = ProxyFormHostKeyCheck::Case::confirm;
    // parse() returns a variant; if the line were not a valid pin, std::get would throw and the
    // test would fail here. The parsed key later comes back as text and must equal `line` again.
    hostKeyAnswer.key = std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(SSHHostKeyPin::parse(line)).value);
    ProxyServerProfile proxy = stored("Shell", ProxyType::ssh, "10.0.0.7", 22);
    // SSH needs a user name and a password or key before Save is enabled; the host key is left
    // unset so that the check has something to ask about.
    proxy.setUsername("root");
    proxy.setPassword("pw");
    context().save();
    ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy)), *this, keys(), nullptr, nullptr, &trust);
    sheet.appear();
    ASSERT_TRUE(sheet.saveButton().isEnabled());
    pressSave(sheet);
    ASSERT_EQ(trust.keys, (std::vector<std::string>{line}));
    EXPECT_NE(sheet.result(), QDialog::Accepted) << "nothing saved before the answer";
    trust.answer(false);
    EXPECT_NE(sheet.result(), QDialog::Accepted) << "not trusted: nothing saved";
    // Saying no leaves the sheet usable and the key unpinned, so the next press asks the same
    // question again.
    pressSave(sheet);
    ASSERT_EQ(trust.keys.size(), 2u);
    // Nothing is drained after the answer, so pinning and saving both have to happen inside this
    // call.
    trust.answer(true);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    ASSERT_TRUE(proxy.sshOptions());
    // Read from the stored record: the trusted key went in with the same save, as the one line
    // that was shown.
    EXPECT_EQ(proxy.sshOptions()->hostKeys, (std::vector<std::string>{line}));
}

// The host-key check's two alerts are the host-key folder's: their title, their plain text (a fetch's
// error is outside text), "Save Anyway" that saves without asking again, and Cancel that saves nothing.
TEST_F(ProxySheet, AHostKeyMismatchOrAFailedFetchAsksBeforeSaving) {
    // One outcome of the check together with the alert expected for it.
    struct Row {
        const char* name;
        ProxyFormHostKeyCheck answer;
        const char* title;
        std::string text;
    };
    ProxyFormHostKeyCheck mismatch;
    mismatch.kind = ProxyFormHostKeyCheck::Case::mismatch;
    mismatch.keyType = "ssh-rsa";
    mismatch.fingerprint = "SHA256:abc";
    ProxyFormHostKeyCheck failed;
    failed.kind = ProxyFormHostKeyCheck::Case::fetchFailed;
    // Markup in the explanation, to show that the alert prints it literally and appends the form's
    // own sentence on a new line.
    failed.explanation = "<b>refused</b>";
    const Row rows[] = {
        {"mismatch", mismatch, "Host Key Mismatch",
         "The server presented the host key ssh-rsa SHA256:abc, which is none of the host keys set for this proxy. "
         "If the server's host key was changed, set the new one."},
        {"no key fetched", failed, "Couldn't Fetch the Host Key",
         "<b>refused</b>\nSaved without a host key, the proxy won't connect until one is set."},
    };
    // How many proxies the store should hold. It grows by one for each Save Anyway and ends at 2;
    // inside this test the name hides the fixture's stored() helper.
    int stored = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The scripted answer does not look at the draft, so the sheets can stay at SOCKS5 and
        // still meet a host-key problem.
        hostKeyAnswer = r.answer;
        // Cancel comes first, so the later Save Anyway is counted against a store that the
        // cancelled sheet must have left alone.
        for (bool saving : {false, true}) {
            ProxyFormView sheet(ProxyFormState::Mode::add(), *this, keys());
            sheet.appear();
            // The name differs in every pass, so a name-taken alert cannot be mistaken for the one
            // expected.
            type(sheet.nameField(), QString("Jump %1 %2").arg(r.name).arg(saving));
            type(sheet.hostField(), "10.0.0.8");
            type(sheet.portField(), "1080");
            pressSave(sheet);
            QMessageBox* alert = sheet.alert();
            ASSERT_NE(alert, nullptr);
            // These alerts have their title in the window title and the explanation in text(),
            // unlike the TLS and error alerts, where text() is the title.
            EXPECT_EQ(alert->windowTitle().toStdString(), r.title);
            EXPECT_EQ(alert->text().toStdString(), r.text);
            EXPECT_EQ(alert->textFormat(), Qt::PlainText);
            EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), std::size_t(stored));
            // Stays null if no button has the wanted label, and the assertion below stops the test
            // before it is used.
            QAbstractButton* choice = nullptr;
            for (QAbstractButton* button : alert->buttons()) {
                if (button->text() == (saving ? "Save Anyway" : "Cancel")) choice = button;
            }
            ASSERT_NE(choice, nullptr);
            choice->click();
            QApplication::processEvents();
            // Raised before the second count, so one comparison serves both cases: one more proxy
            // after Save Anyway, the same number after Cancel.
            if (saving) ++stored;
            EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), std::size_t(stored));
            // Accepted exactly when saving; after Cancel the sheet must not report success.
            EXPECT_EQ(sheet.result() == QDialog::Accepted, saving);
        }
    }
}

} // namespace
} // namespace muvelo
