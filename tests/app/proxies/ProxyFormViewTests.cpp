// The proxy sheet on the offscreen platform, over its model: what it shows of the model (the type
// picker, the sections each kind shows, the rows and notes), the inputs it forwards, the alerts and the
// trust sheet the model's save asks for, whose outside text stays plain text, and the presenter that
// opens it.
#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProtocolFormSections.h"
#include "app/proxies/ProxyFormPresenter.h"
#include "app/proxies/ProxyFormView.h"
#include "app/uikit/Cards.h"
#include "app/uikit/Style.h"
#include "platform/runtime/Executor.h"
#include "tests/app/proxies/ProxySheetTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace muvelo {
namespace {

// Drives the real sheet with simulated keys and clicks, then compares its widgets with the model
// and the store. Input goes from a widget to the model's state, and the model's changed signal
// makes the sheet show itself again, so a test that writes to the state directly emits changed
// itself when it needs the widgets to follow. Saving asks for a TLS preflight and a host-key check
// before it writes, and the fixture's `preflightAnswer`, `hostKeyAnswer` and `saveFailure` decide
// how that ends, with `checks` recording what was asked. QLineEdit and QComboBox report user input
// through signals that programmatic changes do not send, so type() presses keys and pick() emits
// `activated` itself. pressSave() also runs the fixture's executor until nothing is left to do,
// which is either the end of the save or a question waiting for its answer.
struct ProxySheet : proxysheettest::ProxySheetFixture {
    static void type(QLineEdit& field, const QString& text) {
        field.selectAll();
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTest::keyClicks(&field, text);
    }
    static void pick(QComboBox& picker, const QString& text) {
        const int index = picker.findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        picker.setCurrentIndex(index);
        emit picker.activated(index);
    }
    void pressSave(ProxyFormView& sheet) {
        QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
        vt.runUntilIdle();
    }
};

TEST_F(ProxySheet, TheSheetShowsItsModelAndForwardsWhatIsTyped) {
    ProxyServerProfile front = stored("Front", ProxyType::http, "10.0.0.9", 8080);
    ProxyFormView sheet(model(), files);
    sheet.appear();
    // The size is part of what is checked, so a change to the layout that makes the sheet grow
    // fails here.
    EXPECT_EQ(sheet.size(), QSize(440, 440));
    EXPECT_EQ(sheet.title().text(), "Add Proxy");
    ASSERT_EQ(sheet.typePicker().count(), 16) << "every proxy kind, then Direct";
    EXPECT_EQ(sheet.typePicker().itemText(0), "SOCKS5");
    EXPECT_EQ(sheet.typePicker().itemText(14), "SSH");
    EXPECT_EQ(sheet.typePicker().itemText(15), "Direct");
    EXPECT_EQ(sheet.typePicker().currentText(), "SOCKS5");
    // The three fields typed below are what is missing; the button turns on once all of them are
    // filled.
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "no name, address or port yet";

    type(sheet.nameField(), "Office");
    type(sheet.hostField(), "10.0.0.5");
    type(sheet.portField(), "1080");
    EXPECT_EQ(sheet.model().state().name, "Office");
    EXPECT_EQ(sheet.model().state().port, "1080");
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    type(sheet.usernameField(), "alice");
    type(sheet.passwordField(), "secret");
    EXPECT_EQ(sheet.passwordField().echoMode(), QLineEdit::Password);
    QTest::mouseClick(&sheet.revealButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.passwordField().echoMode(), QLineEdit::Normal);
    EXPECT_EQ(sheet.revealButton().accessibleName(), "Hide password");
    QTest::mouseClick(&sheet.revealButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.passwordField().echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.passwordField().text(), "secret") << "the typed password stays";
    EXPECT_TRUE(sheet.udpRelaySwitch().isChecked()) << "SOCKS5 relays UDP unless told otherwise";

    // Replaces whatever interfaces this computer has with one known choice. The state is written
    // behind the sheet's back, so the signal has to be sent by hand.
    sheet.model().state().interfaceChoices = {OutboundInterfaceChoice{"eth0", "eth0", true}};
    emit sheet.model().changed();
    // The row that is shown or hidden lies two levels above the picker. isHidden() reads that
    // widget's own flag and so gives an answer even if the sheet is not on screen.
    EXPECT_FALSE(sheet.interfacePicker().parentWidget()->parentWidget()->isHidden());
    EXPECT_EQ(sheet.interfacePicker().itemText(0), "Automatic");
    EXPECT_TRUE(sheet.interfacePicker().isEnabled());
    pick(sheet.frontProxyPicker(), "Front");
    EXPECT_EQ(sheet.model().state().frontProxyID, front.id());
    // Traffic leaves through the front proxy, so choosing an interface here would have no effect.
    // The UDP switch is turned off and locked for the same front proxy.
    EXPECT_FALSE(sheet.interfacePicker().isEnabled()) << "behind a front proxy";
    EXPECT_FALSE(sheet.udpRelaySwitch().isChecked());
    EXPECT_FALSE(sheet.udpRelaySwitch().isEnabled());
    // Index 0 is the entry for no front proxy. The signal alone is enough, since the handler works
    // from the index it is given.
    emit sheet.frontProxyPicker().activated(0);
    EXPECT_EQ(sheet.model().state().frontProxyID, std::nullopt);

    EXPECT_TRUE(sheet.routesField().parentWidget()->isHidden());
    sheet.privateNetworksSwitch().click();
    EXPECT_FALSE(sheet.routesField().parentWidget()->isHidden());
    // Unlike a line edit, QPlainTextEdit also reports text set by the program, so the model
    // follows without simulated keys.
    sheet.routesField().setPlainText("10.2.2.0/24; 8.8.8.0/24");
    EXPECT_EQ(sheet.model().state().privateNetworkRoutes, "10.2.2.0/24; 8.8.8.0/24");
    EXPECT_EQ(sheet.unreachableRoutes().text(), "8.8.8.0/24 is outside the private address space, so it will never take effect.");
    EXPECT_TRUE(sheet.routesError().text().isEmpty());

    pressSave(sheet);
    // Both checks are asked, the preflight first. The fixture's default answers let the save go
    // on, so the sheet closes as accepted and the new proxy joins the stored one.
    EXPECT_EQ(checks, (std::vector<std::string>{"preflight Office", "host key Office"}));
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Front", "Office"}));
}

TEST_F(ProxySheet, EveryKindShowsItsOwnProtocolSectionsAndHints) {
    // Stands in for the network when the SSH section wants a host key, and fails whenever it is
    // awaited. The co_return after the throw is never reached but makes the function a coroutine;
    // without it the error would leave the call itself instead of the awaited result.
    struct NoHostKeys final : SSHHostKeyFetcher {
        asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint, double) override {
            throw std::runtime_error("no host key in this table");
            co_return SSHPublicKey{};
        }
    } hostKeys;
    // One factory serves all the sheets of the loop, so it and the fetcher it refers to are
    // declared outside and outlive them.
    ProtocolFormSections factory{hostKeys, files, vt.executor(), std::nullopt};
    // The headings expected for each type, in the order of the sections on the sheet. An empty
    // list means that the type has no protocol settings of its own.
    const std::pair<ProxyType, std::vector<std::string>> rows[] = {
        {ProxyType::socks5, {}},
        {ProxyType::socks5TLS, {}},
        {ProxyType::http, {}},
        {ProxyType::https, {}},
        {ProxyType::trojan, {"Transport Security"}},
        {ProxyType::shadowsocks, {"ShadowTLS", "simple-obfs"}},
        {ProxyType::vmess, {"Transport Security"}},
        {ProxyType::vless, {"Transport Security"}},
        {ProxyType::hysteria2, {"Hysteria2"}},
        {ProxyType::tuic, {"TUIC"}},
        {ProxyType::anytls, {"AnyTLS"}},
        {ProxyType::h2Connect, {"H2-Connect"}},
        {ProxyType::trustTunnel, {"TrustTunnel"}},
        {ProxyType::masque, {"MASQUE"}},
        {ProxyType::ssh, {"SSH"}},
    };
    // Keeps the table complete: a type added without a row fails here instead of going untested.
    ASSERT_EQ(std::size(rows), proxyTypeAllCases().size());
    for (const auto& [kind, sections] : rows) {
        const QString name = ProxyFormModel::typeName(kind);
        SCOPED_TRACE(name.toStdString());
        // A new sheet for each type, so no section or text left by the previous one can affect the
        // result.
        ProxyFormView sheet(model(), files, &factory);
        sheet.appear();
        pick(sheet.typePicker(), name);
        EXPECT_EQ(sheet.model().state().type, kind);
        std::vector<std::string> shown;
        // Sections that do not apply stay in the list and are merely hidden, so they are filtered
        // by that flag. The heading is taken as the first label found in the section, so another
        // label placed before it would be reported in its stead.
        for (const auto& section : sheet.sections())
            if (!section->widget()->isHidden()) shown.push_back(section->widget()->findChild<QLabel*>()->text().toStdString());
        EXPECT_EQ(shown, sections);
        type(sheet.hostField(), "edge.example.net");
        // The hints are compared with the model and not with fixed texts, since what matters here
        // is that the sheet shows them. A type without a hint must leave the label empty and not
        // keep an earlier text.
        EXPECT_EQ(sheet.usernameHint().text(), sheet.model().usernameHint() ? sheet.model().usernameHint()->text : QString());
        EXPECT_EQ(sheet.passwordHint().text(), sheet.model().passwordHint() ? sheet.model().passwordHint()->text : QString());
        EXPECT_EQ(sheet.usernameField().parentWidget()->isHidden(), !sheet.model().showsUsername());
    }
}

TEST_F(ProxySheet, ThePickerSwitchesToTheDirectEntrySectionAndTheTypeNoteKeepsItsColour) {
    ProxyFormView sheet(model(), files);
    sheet.appear();
    EXPECT_TRUE(sheet.typeNote().isHidden()) << "SOCKS5 carries UDP";
    pick(sheet.typePicker(), "HTTP");
    EXPECT_EQ(sheet.typeNote().text(),
              "TCP only \u2014 UDP traffic (QUIC, WebRTC) will fall back to TCP. Use SOCKS5 for full UDP support.");
    EXPECT_TRUE(sheet.udpRelaySwitch().parentWidget()->isHidden()) << "HTTP has no UDP switch";
    // Each keystroke shows the sheet again; the note keeps its one secondary colour and never fades.
    QTest::keyClicks(&sheet.nameField(), "abc");
    EXPECT_EQ(sheet.typeNote().palette().color(QPalette::WindowText), style::secondaryText(sheet.palette()));
    // clear() is a change by the program and does not send textEdited, so the signal that tells
    // the model about the empty name is sent by hand.
    sheet.nameField().clear();
    emit sheet.nameField().textEdited(QString());

    pick(sheet.typePicker(), "Direct");
    EXPECT_EQ(sheet.title().text(), "Add Direct Entry");
    // The two sections replace each other: a direct entry has no server, and a proxy has its
    // interface row elsewhere.
    EXPECT_FALSE(sheet.directSection().isHidden());
    EXPECT_TRUE(sheet.serverSection().isHidden());
    type(sheet.nameField(), "Phone");
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "a direct entry needs an interface";

    sheet.model().state().interfaceChoices = {OutboundInterfaceChoice{"usb0", "usb0", true}};
    emit sheet.model().changed();
    // One placeholder and usb0. The placeholder differs from the proxy's \"Automatic\", because a
    // direct entry has to name an interface, so index 0 is not a valid choice here.
    ASSERT_EQ(sheet.directInterfacePicker().count(), 2);
    EXPECT_EQ(sheet.directInterfacePicker().itemText(0), "Select Interface\u2026");
    sheet.directInterfacePicker().setCurrentIndex(1);
    emit sheet.directInterfacePicker().activated(1);
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    pressSave(sheet);
    const auto entries = DirectEntryProfile::fetchAll(context());
    // The size is asserted because the next lines index the list. The save went to the direct
    // entries, so the picker's choice also decides which kind of object is stored.
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].outboundInterface());
    EXPECT_EQ(entries[0].outboundInterface()->name, "usb0");
}

TEST_F(ProxySheet, OutsideTextInAnAlertIsShownAsPlainText) {
    // Tags, an entity and a link in one text. If a label took it for rich text, the user would see
    // formatting and a link made from an error message.
    saveFailure = "<b>disk</b> full &amp; <a href='x'>more</a>";
    ProxyFormView sheet(model(), files);
    sheet.appear();
    type(sheet.nameField(), "A");
    type(sheet.hostField(), "10.0.0.2");
    type(sheet.portField(), "1080");
    pressSave(sheet);
    ASSERT_NE(sheet.alert(), nullptr);
    EXPECT_EQ(sheet.alert()->text(), "Error");
    EXPECT_EQ(sheet.alert()->informativeText(), QString::fromStdString(*saveFailure));
    // Guards the loop below: if no label held the text, the format check would never run and the
    // test would pass without having looked at anything.
    bool shownVerbatim = false;
    for (QLabel* label : sheet.alert()->findChildren<QLabel*>()) {
        if (label->text() == QString::fromStdString(*saveFailure)) {
            // An equal text is not enough, since a label returns the markup it was given even when
            // it draws it formatted. The text format decides how it is shown.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            shownVerbatim = true;
        }
    }
    EXPECT_TRUE(shownVerbatim);
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.nameField().text(), "A") << "what was typed stays";
    sheet.alert()->buttons().front()->click();
    QApplication::processEvents();
    EXPECT_EQ(sheet.alert(), nullptr);
    // Closing the alert clears it in the model as well as in the sheet, so the two agree that
    // nothing is left to answer.
    EXPECT_FALSE(sheet.model().alert());
}

// The save's alerts with Save Anyway: the sheet's own for a failed TLS check and the host-key folder's
// two, each with its title and plain text (a fetch's error is outside text); Save Anyway saves without
// asking again, and Return, which answers Cancel, saves nothing.
TEST_F(ProxySheet, AFailedCheckAsksBeforeSavingAndTheAlertsButtonDecides) {
    struct Row {
        const char* name;
        std::optional<TLSPreflightFailure> preflight;
        ProxyFormHostKeyCheck hostKey;
        const char* title;
        std::string text;  // the host-key alerts' text; the TLS alert's informative text
    };
    ProxyFormHostKeyCheck mismatch;
    mismatch.kind = ProxyFormHostKeyCheck::Case::mismatch;
    mismatch.keyType = "ssh-rsa";
    mismatch.fingerprint = "SHA256:abc";
    ProxyFormHostKeyCheck failed;
    failed.kind = ProxyFormHostKeyCheck::Case::fetchFailed;
    failed.explanation = "<b>refused</b>";
    const Row rows[] = {
        {"TLS", TLSPreflightFailure{std::nullopt, std::nullopt}, ProxyFormHostKeyCheck::proceed(), "TLS Verification Failed", ""},
        {"mismatch", std::nullopt, mismatch, "Host Key Mismatch",
         "The server presented the host key ssh-rsa SHA256:abc, which is none of the host keys set for this proxy. "
         "If the server's host key was changed, set the new one."},
        {"no key fetched", std::nullopt, failed, "Couldn't Fetch the Host Key",
         "<b>refused</b>\nSaved without a host key, the proxy won't connect until one is set."},
    };
    // The number of stored proxies expected so far. The store is kept through all rows, so it
    // grows by one after each round that saves and ends at three.
    std::size_t saved = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        preflightAnswer = r.preflight;
        hostKeyAnswer = r.hostKey;
        // Cancel goes first and must leave the count as it was; the second round repeats the same
        // failed check and saves.
        for (bool saving : {false, true}) {
            checks.clear();
            ProxyFormView sheet(model(), files);
            sheet.appear();
            // The row and the round are part of the name, so no round runs into the alert about a
            // name already taken.
            type(sheet.nameField(), QString("Jump %1 %2").arg(r.name).arg(saving));
            type(sheet.hostField(), "10.0.0.8");
            type(sheet.portField(), "1080");
            pressSave(sheet);
            QMessageBox* alert = sheet.alert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->windowTitle().toStdString(), r.title);
            EXPECT_EQ(alert->textFormat(), Qt::PlainText);
            // The TLS alert's text is compared with the model's, as its wording is not the subject
            // here. The host-key alerts have their full text in the table.
            if (r.preflight) {
                EXPECT_EQ(alert->informativeText(), sheet.model().alert()->text);
            } else {
                EXPECT_EQ(alert->text().toStdString(), r.title);
                EXPECT_EQ(alert->informativeText().toStdString(), r.text);
            }
            // While the question is open the save has ended and not merely paused. A sheet with a
            // running save would hold back Escape.
            EXPECT_FALSE(sheet.model().isSaving());
            EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), saved);
            if (saving) {
                QAbstractButton* choice = nullptr;
                // The button is found by its label, so the test does not depend on the order in
                // which the platform arranges the buttons.
                for (QAbstractButton* button : alert->buttons()) {
                    if (button->text() == "Save Anyway") choice = button;
                }
                ASSERT_NE(choice, nullptr);
                choice->click();
            } else {
                // Return answers Cancel: saving over a failed check takes a press of its own.
                QTest::keyClick(alert, Qt::Key_Return);
            }
            QApplication::processEvents();
            if (saving) ++saved;
            EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), saved);
            EXPECT_EQ(sheet.result() == QDialog::Accepted, saving);
            EXPECT_EQ(sheet.alert(), nullptr);
            // `checks` was emptied at the start of the round, so its single entry is the preflight
            // of the first press. A repeated preflight or a host-key check after Save Anyway would
            // make it longer.
            if (r.preflight && saving) {
                EXPECT_EQ(checks.size(), 1u) << "Save Anyway skips the host-key check";
            }
        }
    }
}

TEST_F(ProxySheet, AFetchedHostKeyIsAskedAboutInTheTrustSheetAndWithoutOneNothingIsSaved) {
    // Notes the key it is shown and keeps the callback instead of answering at once. The test can
    // then look at the sheet while the question is open and answer later.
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
    // The key line is parsed into a pin and the key is taken out of it. Each std::get throws if
    // the line was read as something else, so a malformed line stops the test here.
    hostKeyAnswer.key = std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(SSHHostKeyPin::parse(line)).value);
    // An SSH proxy needs credentials before Save is enabled, so the helper adds a user name and a
    // password. The returned profile stays tied to the stored object: the host key saved by the
    // sheet is later read through it.
    auto shell = [&](const std::string& name) {
        ProxyServerProfile proxy = stored(name, ProxyType::ssh, "10.0.0.7", 22);
        proxy.setUsername("root");
        proxy.setPassword("pw");
        context().save();
        return proxy;
    };
    ProxyServerProfile proxy = shell("Shell");
    // The last argument is who asks about a fetched key. The second sheet below is built without
    // it.
    ProxyFormView sheet(editing(proxy), files, nullptr, nullptr, &trust);
    sheet.appear();
    ASSERT_TRUE(sheet.saveButton().isEnabled());
    // Returns with the save unfinished, because the executor has nothing left to run until the
    // answer arrives.
    pressSave(sheet);
    ASSERT_EQ(trust.keys, (std::vector<std::string>{line}));
    EXPECT_NE(sheet.result(), QDialog::Accepted) << "nothing saved before the answer";
    // The answer completes the save at once, without another turn of the executor, and the
    // confirmed key is stored as the same line that was presented.
    trust.answer(true);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    ASSERT_TRUE(proxy.sshOptions());
    EXPECT_EQ(proxy.sshOptions()->hostKeys, (std::vector<std::string>{line}));

    ProxyServerProfile other = shell("Other");
    ProxyFormView unasked(editing(other), files);
    // Shown for real, unlike the sheets that just call appear(), because the test goes on to check
    // that it is still visible after the save is given up.
    unasked.show();
    pressSave(unasked);
    EXPECT_FALSE(unasked.model().hostKeyToConfirm()) << "nobody to ask: the key is not trusted";
    EXPECT_TRUE(unasked.isVisible());
    // Both forms of \"no host key\" are accepted: no SSH options at all, or options with an empty
    // list.
    EXPECT_FALSE(other.sshOptions() && !other.sshOptions()->hostKeys.empty());
}

TEST_F(ProxySheet, ThePresenterOpensTheStoredEntryOfAnId) {
    ProxyServerProfile proxy = stored("Stored", ProxyType::socks5, "10.0.0.4", 1080);
    QWidget parent;
    // The fixture itself supplies what the presenter needs, so the sheets it opens work on the
    // same store as the test.
    ProxyFormPresenter presenter(*this, platform::runtime::Executor::shared().executor());
    ProxyFormView* sheet = presenter.presentEdit(proxy.id(), &parent);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->nameField().text(), "Stored");
    // An id without a stored entry opens no sheet and gives null, so a caller must check the
    // pointer before using it.
    EXPECT_EQ(presenter.presentEdit(UUID::random(), &parent), nullptr);
    sheet->reject();
    ProxyFormView* added = presenter.presentAdd(&parent);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->title().text(), "Add Proxy");
    added->reject();
}

TEST_F(ProxySheet, AStoredClientCertificateHasItsRowAndClearingItKeepsTheRow) {
    ProxyServerProfile proxy = storedWithClientIdentity("Mutual");
    ProxyFormView sheet(editing(proxy), files);
    sheet.appear();
    EXPECT_FALSE(sheet.clientCertificateRow().isHidden());
    // A client certificate can be shown in the TLS options or in a section of its own. Just one of
    // the two may appear, or the same identity could be edited in two places.
    EXPECT_TRUE(sheet.loneClientCertificateSection().isHidden());
    EXPECT_FALSE(sheet.clientCertificateRow().field().clearButton().isHidden());
    EXPECT_EQ(sheet.clientCertificateRow().field().summaryText(), "ECDSA P-256");
    // Clearing empties the fields back to their initial value, while whether the row is shown
    // still depends on the identity that was stored.
    sheet.clientCertificateRow().field().clearMaterial();
    EXPECT_EQ(sheet.model().state().clientCertificate, ProxyDraft::ClientCertificateFields{});
    EXPECT_FALSE(sheet.clientCertificateRow().isHidden()) << "the stored identity keeps the row until the sheet closes";

    ProxyFormView added(model(), files);
    added.appear();
    pick(added.typePicker(), "HTTPS");
    // The TLS options are opened first, so the missing row cannot be explained by a section that
    // is merely closed.
    added.tlsHeader().click();
    EXPECT_TRUE(added.model().state().showingTLSOptions);
    EXPECT_TRUE(added.clientCertificateRow().isHidden()) << "a new proxy shows no client certificate row";
}

TEST_F(ProxySheet, EscapeWaitsForARunningSave) {
    ProxyFormView sheet(model(), files);
    sheet.show();
    // Sets the flag without starting a save. No changed signal is needed, since the sheet looks at
    // the flag when the key arrives.
    sheet.model().state().isSaving = true;
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible()) << "a running save keeps the sheet";
    sheet.model().state().isSaving = false;
    // The same key now closes the sheet as rejected, which shows that the flag held it back and
    // not a lost key press.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
}

} // namespace
} // namespace muvelo
