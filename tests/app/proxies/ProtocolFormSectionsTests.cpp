// The protocol sections of the proxy sheet on the offscreen platform, over the sheet's own state: which
// sections and rows show for each kind and choice, what the fields outline, which messages the problem
// lines carry, and what reaches the draft.
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/CompanionFormSections.h"
#include "app/proxies/HTTP2FormSection.h"
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/ProtocolFormSections.h"
#include "app/proxies/QUICFormSections.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "tests/support/QtApplication.h"

#include <QLineEdit>
#include <QRegularExpression>

#include <set>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using PSCase = ProxyDraft::Problem::Case;

// The sheet's part that matters here: its state, the sections made over it, and the render after each change.
// No host key is fetched and no key file chosen in these tables.
struct SectionSheetHostKeys final : SSHHostKeyFetcher {
    asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint, double) override {
        throw std::runtime_error("no host key in these tables");
        // Never reached, but it makes the body a coroutine. The exception above therefore goes to
        // whoever awaits the result and is not thrown by the call itself.
        co_return SSHPublicKey{};
    }
};
struct SectionSheetFiles final : KeyFileChooser {
    // An empty list stands for a choice that picked no file.
    std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return {}; }
};

// Stands in for the sheet around the sections. An edit in a field changes the state, the state's
// changed signal calls render(), and render() shows the new state and its problem in the sections.
// The members build on each other in declaration order: the factory takes hostKeys and files, and
// the sections are made over state.
struct SectionSheet {
    ProxyFormState state{ProxyFormState::Mode::add()};
    SectionSheetHostKeys hostKeys;
    SectionSheetFiles files;
    ProtocolFormSections factory{hostKeys, files, asio::system_executor(), std::nullopt};
    std::vector<std::unique_ptr<ProxyFormSection>> sections = factory.make(state);

    // Fills in the common fields so that a problem found later comes from the section under test.
    // They are set before the signal is connected, and the first render is then made by hand.
    explicit SectionSheet(ProxyType type) {
        state.name = "Q";
        state.host = "proxy.example";
        state.port = "443";
        state.password = "secret";
        state.type = type;
        // A user ID in UUID form. TUIC reports a malformed one ahead of its section's own fields,
        // which would hide the problems these tests look for.
        if (type == ProxyType::tuic || type == ProxyType::trustTunnel) state.username = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
        QObject::connect(&state, &ProxyFormState::changed, [this] { render(); });
        render();
    }
    // Validates the draft once and hands the same single problem to each section that applies. A
    // section that does not apply is hidden and not updated, so it keeps what it last showed.
    void render() {
        const auto problem = state.currentDraft().validate();
        for (auto& section : sections) {
            const bool applies = section->appliesTo(state);
            section->widget()->setVisible(applies);
            if (applies) section->show(state, problem);
        }
    }
    // Finds a section by its class among all of them, hidden ones included, and throws when there
    // is none, so a test stops at the wrong request and not at a null pointer.
    template <class T>
    T& section() {
        for (auto& s : sections)
            if (auto* t = dynamic_cast<T*>(s.get())) return *t;
        throw std::logic_error("no such section");
    }
    // The first label inside a section counts as its title, so a section has to create its title
    // before other labels. isHidden() reads the widget's own state, whereas isVisible() would also
    // depend on its parents being shown.
    std::vector<std::string> shown() const {
        std::vector<std::string> titles;
        for (const auto& s : sections)
            if (!s->widget()->isHidden()) titles.push_back(s->widget()->findChild<QLabel*>()->text().toStdString());
        return titles;
    }
};

// Acts as a user typing. QLineEdit::setText() does not emit textEdited, so the signal is sent by
// hand; the multi-line editor announces setPlainText() by itself. An entry that is not a QLineEdit
// has to be a LinesEditor, since the cast does not check.
void sectionType(FormTextField& field, const char* text) {
    if (auto* line = qobject_cast<QLineEdit*>(field.entry())) {
        line->setText(QString::fromUtf8(text));
        emit line->textEdited(line->text());
    } else {
        static_cast<LinesEditor*>(field.entry())->editor().setPlainText(QString::fromUtf8(text));
    }
}

// Chooses by the shown text. setCurrentIndex() does not emit activated, which Qt sends only for a
// user's choice, so it is emitted here. A failed assertion leaves only this helper, and the
// calling test goes on.
void sectionChoose(QComboBox& picker, const char* shown) {
    const int index = picker.findText(QString::fromUtf8(shown));
    ASSERT_GE(index, 0) << shown;
    picker.setCurrentIndex(index);
    emit picker.activated(index);
}

std::vector<std::string> sectionItems(const QComboBox& picker) {
    std::vector<std::string> out;
    for (int i = 0; i < picker.count(); ++i) out.push_back(picker.itemText(i).toStdString());
    return out;
}

class ProtocolSections : public ::testing::Test {
protected:
    // The application object must exist before any widget is made. The language is set for every
    // test because the expected texts are English and two tests below switch to Chinese.
    void SetUp() override {
        testsupport::qtApplication();
        AppLanguage::setStoredChoice("en");
    }
};

TEST_F(ProtocolSections, EachKindShowsItsOwnSections) {
    using V = std::vector<std::string>;
    // The expected titles are in display order: for Shadowsocks, ShadowTLS comes before
    // simple-obfs. An empty list means that the kind has no section of its own.
    const std::pair<ProxyType, V> rows[] = {
        {ProxyType::socks5, {}},
        {ProxyType::https, {}},
        {ProxyType::trojan, {"Transport Security"}},
        {ProxyType::ssh, {"SSH"}},
        {ProxyType::shadowsocks, {"ShadowTLS", "simple-obfs"}},
        {ProxyType::anytls, {"AnyTLS"}},
        {ProxyType::h2Connect, {"H2-Connect"}},
        {ProxyType::trustTunnel, {"TrustTunnel"}},
        {ProxyType::hysteria2, {"Hysteria2"}},
        {ProxyType::tuic, {"TUIC"}},
        {ProxyType::masque, {"MASQUE"}},
    };
    for (const auto& [kind, titles] : rows) {
        SectionSheet sheet(kind);
        EXPECT_EQ(sheet.shown(), titles) << displayName(kind);
    }
    // A direct entry shows none, whatever type the state still holds.
    SectionSheet direct(ProxyType::shadowsocks);
    // Written straight into the state, so the render is called by hand. The type stays
    // Shadowsocks, which would otherwise show two sections.
    direct.state.kind = ProxyDraft::Kind::direct;
    direct.render();
    EXPECT_TRUE(direct.shown().empty());
}

TEST_F(ProtocolSections, TheShadowsocksCompanionsExcludeEachOther) {
    SectionSheet sheet(ProxyType::shadowsocks);
    auto& tls = sheet.section<ShadowTLSFormSection>();
    auto& obfs = sheet.section<SimpleObfsFormSection>();
    EXPECT_TRUE(tls.rows().isHidden());
    EXPECT_TRUE(obfs.rows().isHidden());
    EXPECT_TRUE(tls.toggle().isEnabled() && obfs.toggle().isEnabled());

    obfs.toggle().click();
    EXPECT_TRUE(sheet.state.simpleObfsFields.isOn);
    EXPECT_FALSE(obfs.rows().isHidden());
    EXPECT_FALSE(tls.toggle().isEnabled());  // the one that is off
    EXPECT_TRUE(obfs.toggle().isEnabled());
    // click() does nothing on a disabled button, so the state of ShadowTLS stays off.
    tls.toggle().click();
    EXPECT_FALSE(sheet.state.shadowTLSFields.isOn);
    EXPECT_EQ(sectionItems(obfs.modePicker()), (std::vector<std::string>{"HTTP", "TLS"}));

    // Path shows only in HTTP mode, and its text survives a switch to TLS and back.
    sectionType(obfs.pathField(), "/index");
    sectionChoose(obfs.modePicker(), "TLS");
    EXPECT_TRUE(obfs.pathRow().isHidden());
    // In TLS mode the draft leaves the path out while the field keeps its text, which is how it
    // can come back below.
    EXPECT_EQ(sheet.state.currentDraft().shadowsocks.obfs->uri, std::nullopt);
    sectionChoose(obfs.modePicker(), "HTTP");
    EXPECT_FALSE(obfs.pathRow().isHidden());
    EXPECT_EQ(obfs.pathField().text(), "/index");

    // simple-obfs has to go off first, because the ShadowTLS toggle stays disabled until then.
    obfs.toggle().click();
    tls.toggle().click();
    EXPECT_TRUE(sheet.state.shadowTLSFields.isOn);
    EXPECT_FALSE(obfs.toggle().isEnabled());
    EXPECT_EQ(sectionItems(tls.versionPicker()), (std::vector<std::string>{"v3", "v2"}));
    EXPECT_EQ(tls.versionPicker().currentText(), "v3");
    sectionChoose(tls.versionPicker(), "v2");
    EXPECT_EQ(sheet.state.shadowTLSFields.version, ShadowTLSVersion::v2);
    EXPECT_EQ(sheet.state.simpleObfsFields.mode, SimpleObfsOptions::Mode::http) << "each picker writes its own companion";

    // Both on, as a stored proxy may be: both toggles stay free so that one can be switched off.
    sheet.state.simpleObfsFields.isOn = true;
    // Both flags on cannot be reached by clicking, so one is set in the state and the sheet
    // rendered by hand.
    sheet.render();
    EXPECT_TRUE(tls.toggle().isEnabled() && obfs.toggle().isEnabled());
}

TEST_F(ProtocolSections, CompanionFieldsAreOutlinedAndTheUDPPortKeepsTheSheetFromSaving) {
    SectionSheet sheet(ProxyType::shadowsocks);
    auto& tls = sheet.section<ShadowTLSFormSection>();
    // Switched on with nothing filled in: both required fields are outlined at once, though
    // validate() names only one problem, the server name. The UDP port may stay empty.
    tls.toggle().click();
    EXPECT_TRUE(tls.serverNameField().isMalformedShown());
    EXPECT_TRUE(tls.passwordField().isMalformedShown());
    EXPECT_FALSE(tls.udpPortField().isMalformedShown());
    EXPECT_EQ(sheet.state.currentDraft().validate()->kind, PSCase::shadowTLSServerNameRequired);
    sectionType(tls.serverNameField(), "www.example.com");
    // A single space is a valid password, so the text is not trimmed before it is checked for
    // being empty.
    sectionType(tls.passwordField(), " ");
    EXPECT_FALSE(tls.serverNameField().isMalformedShown());
    EXPECT_FALSE(tls.passwordField().isMalformedShown());
    EXPECT_TRUE(sheet.state.isReadyToSave());

    struct Row {
        const char* port;
        bool outlined;
        bool ready;
        std::optional<std::uint16_t> saved;
    };
    // Spaces around the number and a leading plus sign are accepted and saved as 443, but a line
    // break at the end is refused. 0 and 65536 lie just outside the valid ports.
    const Row rows[] = {{"", false, true, {}},      {" 443 ", false, true, 443}, {"+443", false, true, 443},
                        {"0", true, false, {}},     {"-1", true, false, {}},     {"65536", true, false, {}},
                        {"4 43", true, false, {}},  {"443\n", true, false, {}}};
    for (const Row& row : rows) {
        sectionType(tls.udpPortField(), row.port);
        EXPECT_EQ(tls.udpPortField().isMalformedShown(), row.outlined) << row.port;
        EXPECT_EQ(sheet.state.isReadyToSave(), row.ready) << row.port;
        // A refused port leaves the draft without one, exactly as an empty field does. The draft's
        // port alone therefore cannot tell the two apart, and readiness has to take the typed text
        // into account.
        EXPECT_EQ(sheet.state.currentDraft().shadowsocks.udpPort, row.saved) << row.port;
    }
    // A malformed port of a companion that is off does not count.
    tls.toggle().click();
    EXPECT_TRUE(sheet.state.isReadyToSave());

    auto& obfs = sheet.section<SimpleObfsFormSection>();
    obfs.toggle().click();
    sectionType(obfs.udpPortField(), "0");
    EXPECT_FALSE(sheet.state.isReadyToSave());
    // Cleared first, so that the next check concerns the host alone.
    sectionType(obfs.udpPortField(), "");
    sectionType(obfs.hostField(), "a/b");
    EXPECT_TRUE(obfs.hostField().isMalformedShown());
    EXPECT_EQ(sheet.state.currentDraft().validate()->kind, PSCase::malformedObfsHost);
    sectionType(obfs.hostField(), "");
    EXPECT_FALSE(obfs.hostField().isMalformedShown());
    // An emptied host reaches the draft as an empty string, not as an absent value, unlike the
    // path in TLS mode.
    EXPECT_EQ(sheet.state.currentDraft().shadowsocks.obfs->host, std::string());
    sectionType(obfs.pathField(), "/a b");
    EXPECT_TRUE(obfs.pathField().isMalformedShown());
}

TEST_F(ProtocolSections, TheAnyTLSClientName) {
    SectionSheet sheet(ProxyType::anytls);
    auto& any = sheet.section<AnyTLSFormSection>();
    // The tab is what gets refused; the slash in the second text is accepted.
    sectionType(any.clientField(), "app\t1.0");
    EXPECT_TRUE(any.clientField().isMalformedShown());
    EXPECT_EQ(sheet.state.currentDraft().validate()->kind, PSCase::malformedAnyTLSClient);
    sectionType(any.clientField(), "app/1.0");
    EXPECT_FALSE(any.clientField().isMalformedShown());
    EXPECT_EQ(sheet.state.anytlsClient, "app/1.0");
    EXPECT_EQ(sheet.state.currentDraft().validate(), std::nullopt);
}

TEST_F(ProtocolSections, TheHTTP2SectionByType) {
    SectionSheet h2(ProxyType::h2Connect);
    auto& section = h2.section<HTTP2FormSection>();
    // The HTTP/3 row belongs to TrustTunnel; the same section class serves both types.
    EXPECT_TRUE(section.http3Row().isHidden());
    EXPECT_FALSE(section.maxStreamsRow().isHidden());
    struct Row {
        const char* text;
        bool refused;
    };
    // Whole numbers from 1 to 128 pass, with spaces around them allowed, and so does an empty
    // field. 0 and 129 are the first values outside on either side.
    for (const Row& row : {Row{"", false}, Row{"1", false}, Row{"128", false}, Row{" 7 ", false}, Row{"0", true},
                           Row{"129", true}, Row{"3.5", true}, Row{"many", true}, Row{"-1", true}}) {
        sectionType(section.maxStreamsField(), row.text);
        EXPECT_EQ(section.maxStreamsField().isMalformedShown(), row.refused) << row.text;
        EXPECT_EQ(h2.state.isReadyToSave(), !row.refused) << row.text;
    }
    // The loop ended on "-1". Left there, it would keep the draft refused while the headers are
    // checked.
    sectionType(section.maxStreamsField(), "");
    sectionType(section.headersField(), "X-Trace: abc\nHost: example");
    EXPECT_TRUE(section.headersField().isMalformedShown());
    // The problem carries the name of the refused header along with its case. X-Trace, which comes
    // first in the text, is not the one reported.
    EXPECT_EQ(h2.state.currentDraft().validate(), ProxyDraft::Problem(PSCase::refusedHTTP2Header, "Host"));
    sectionType(section.headersField(), "X-Trace: abc|X-Other: 1");
    EXPECT_FALSE(section.headersField().isMalformedShown());
    // The state keeps the text just as typed; the bar between the headers is not turned into a
    // line break.
    EXPECT_EQ(h2.state.http2Headers, "X-Trace: abc|X-Other: 1");

    SectionSheet tunnel(ProxyType::trustTunnel);
    auto& t = tunnel.section<HTTP2FormSection>();
    EXPECT_EQ(t.title().text(), "TrustTunnel");
    EXPECT_FALSE(t.http3Row().isHidden());
    // Typed while the row still shows, since the switch below hides it.
    sectionType(t.maxStreamsField(), "0");
    t.http3Switch().click();
    EXPECT_TRUE(tunnel.state.http2UsesHTTP3);
    EXPECT_TRUE(t.maxStreamsRow().isHidden());
    // Hidden, the text is kept and still refused.
    EXPECT_EQ(tunnel.state.http2MaxStreams, "0");
    EXPECT_EQ(tunnel.state.currentDraft().validate()->kind, PSCase::http2MaxStreamsOutOfRange);
}

TEST_F(ProtocolSections, PortHoppingRowsShowTheIntervalOnlyWithPorts) {
    for (ProxyType kind : {ProxyType::hysteria2, ProxyType::tuic, ProxyType::masque}) {
        SectionSheet sheet(kind);
        // Only the branch for the sheet's own kind is evaluated. All three sections offer the same
        // rows and a problem line, so one set of checks serves them all.
        PortHoppingRows& rows = kind == ProxyType::hysteria2 ? sheet.section<Hysteria2FormSection>().hopping()
                                : kind == ProxyType::tuic    ? sheet.section<TUICFormSection>().hopping()
                                                             : sheet.section<MASQUEFormSection>().hopping();
        ProxyFormNote& line = kind == ProxyType::hysteria2 ? sheet.section<Hysteria2FormSection>().problemLine()
                              : kind == ProxyType::tuic    ? sheet.section<TUICFormSection>().problemLine()
                                                           : sheet.section<MASQUEFormSection>().problemLine();
        EXPECT_TRUE(rows.intervalRow().isHidden()) << displayName(kind);
        // The ports in the monospaced face, the interval not.
        EXPECT_EQ(rows.portsField().entry()->font(), style::monospacedBody());
        EXPECT_NE(rows.intervalField().entry()->font(), style::monospacedBody());
        // Spaces alone count as no ports, so the interval row stays hidden.
        sectionType(rows.portsField(), "   ");
        EXPECT_TRUE(rows.intervalRow().isHidden());
        sectionType(rows.portsField(), "443");
        EXPECT_FALSE(rows.intervalRow().isHidden());
        // Below the minimum of 5 seconds. The number itself is well formed, so this tests the
        // limit and not the parsing.
        sectionType(rows.intervalField(), "3");
        EXPECT_EQ(line.text().toStdString(), "The interval is in seconds, at least 5, such as 30, or a range such as 15-30.");
        // Cleared ports hide the row; the interval stays, and is still checked.
        sectionType(rows.portsField(), "");
        EXPECT_TRUE(rows.intervalRow().isHidden());
        EXPECT_EQ(rows.intervalField().text(), "3");
        EXPECT_FALSE(line.text().isEmpty());
        // The interval is corrected before the ports are broken, so that the line can speak of the
        // ports.
        sectionType(rows.intervalField(), "15-30");
        sectionType(rows.portsField(), "1-2-3");
        EXPECT_EQ(line.text().toStdString(), "Ports are numbers and ranges separated by commas, such as 443,20000-20100.");
        EXPECT_FALSE(sheet.state.isReadyToSave());
        sectionType(rows.portsField(), "443,20000-20100");
        EXPECT_TRUE(line.text().isEmpty());
        EXPECT_TRUE(sheet.state.isReadyToSave()) << displayName(kind);
    }
}

TEST_F(ProtocolSections, Hysteria2RowsByObfuscation) {
    SectionSheet sheet(ProxyType::hysteria2);
    auto& h = sheet.section<Hysteria2FormSection>();
    EXPECT_EQ(sectionItems(h.obfuscationPicker()), (std::vector<std::string>{"None", "Salamander", "Gecko"}));
    EXPECT_EQ(h.obfuscationPicker().currentText(), "None");
    EXPECT_TRUE(h.passwordRow().isHidden());
    EXPECT_TRUE(h.packetSizeRow().isHidden());
    EXPECT_TRUE(h.problemLine().text().isEmpty());

    sectionChoose(h.obfuscationPicker(), "Salamander");
    EXPECT_FALSE(h.passwordRow().isHidden());
    EXPECT_TRUE(h.packetSizeRow().isHidden());
    // Three characters, one short of the minimum; the next text has exactly four.
    sectionType(h.obfuscationPasswordField(), "abc");
    EXPECT_EQ(h.problemLine().text().toStdString(), "The obfuscation password is at least 4 characters.");
    sectionType(h.obfuscationPasswordField(), "abcd");
    EXPECT_TRUE(h.problemLine().text().isEmpty());

    sectionChoose(h.obfuscationPicker(), "Gecko");
    EXPECT_FALSE(h.packetSizeRow().isHidden());
    // Text that is no number has its own message, different from the one for sizes out of range
    // further down.
    sectionType(h.minimumPacketField(), "big");
    EXPECT_EQ(h.problemLine().text().toStdString(), "Packet sizes and the bandwidth are whole numbers.");
    EXPECT_FALSE(sheet.state.isReadyToSave());
    // A size that is not a number blocks only while Gecko is chosen; its text stays.
    sectionChoose(h.obfuscationPicker(), "None");
    EXPECT_TRUE(h.passwordRow().isHidden() && h.packetSizeRow().isHidden());
    EXPECT_TRUE(sheet.state.isReadyToSave());
    EXPECT_EQ(sheet.state.hysteria2Fields.minimumPacketText, "big");
    EXPECT_EQ(sheet.state.hysteria2Fields.fields.obfuscationPassword, "abcd");
    sectionChoose(h.obfuscationPicker(), "Gecko");
    EXPECT_EQ(h.minimumPacketField().text(), "big");
    // 1300 lies within 1 to 2048, so what fails is the order: the maximum, left untouched, is too
    // small for it. 600 fits.
    sectionType(h.minimumPacketField(), "1300");
    EXPECT_EQ(h.problemLine().text().toStdString(), "Gecko's packet sizes are 1 to 2048 bytes, the smaller one first.");
    sectionType(h.minimumPacketField(), "600");
    EXPECT_TRUE(sheet.state.isReadyToSave());

    struct Row {
        const char* download;
        const char* line;
        bool ready;
        std::optional<std::int64_t> saved;
    };
    // Two ways of being refused. Text that is not a whole number leaves the draft without a value,
    // while a number out of range, such as 0 or 200000, goes into the draft as it is and is
    // refused there. Empty is accepted and saves no value.
    for (const Row& row : {Row{"12.5", "Packet sizes and the bandwidth are whole numbers.", false, {}},
                           Row{"fast", "Packet sizes and the bandwidth are whole numbers.", false, {}},
                           Row{"0", "The download bandwidth is 1 to 100000 Mbps.", false, 0},
                           Row{"200000", "The download bandwidth is 1 to 100000 Mbps.", false, 200000},
                           Row{" 50 ", "", true, 50}, Row{"", "", true, {}}}) {
        sectionType(h.downloadField(), row.download);
        EXPECT_EQ(h.problemLine().text().toStdString(), row.line) << row.download;
        EXPECT_EQ(sheet.state.isReadyToSave(), row.ready) << row.download;
        EXPECT_EQ(sheet.state.currentDraft().hysteria2.downloadMbps, row.saved) << row.download;
    }
    // An empty name is found first: no Hysteria2 line even with malformed ports.
    sheet.state.name = "";
    // Typing also triggers the render, which takes in the name emptied just above. Only one
    // problem is reported at a time, and the name's belongs to another part of the sheet.
    sectionType(h.hopping().portsField(), "nope");
    EXPECT_TRUE(h.problemLine().text().isEmpty());
}

TEST_F(ProtocolSections, TUICRelayModeAndItsLine) {
    SectionSheet sheet(ProxyType::tuic);
    auto& t = sheet.section<TUICFormSection>();
    // The modes are listed under their protocol names, and native is the choice at the start.
    EXPECT_EQ(sectionItems(t.relayModePicker()), (std::vector<std::string>{"native", "quic"}));
    EXPECT_EQ(t.relayModePicker().currentText(), "native");
    EXPECT_EQ(t.relayModePicker().accessibleName(), "UDP Relay Mode");
    sectionChoose(t.relayModePicker(), "quic");
    EXPECT_EQ(sheet.state.currentDraft().tuic.udpRelayMode, TUICOptions::UDPRelayMode::quic);
    // A bad user ID is found before malformed ports, and has no line here.
    sheet.state.username = "not a uuid";
    sectionType(t.hopping().portsField(), "nope");
    EXPECT_TRUE(t.problemLine().text().isEmpty());
    sheet.state.username = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    // A new text, so that the state changes and the sheet renders again with the valid user ID.
    // The ports are now the first problem found.
    sectionType(t.hopping().portsField(), "nope!");
    EXPECT_FALSE(t.problemLine().text().isEmpty());
}

// Works on the state alone, without sections: a stored record is loaded into the form's texts, and
// the draft built from them is compared with what was stored.
TEST_F(ProtocolSections, AnEditedProxyKeepsItsCompanionAndItsNumbers) {
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ProxyServerProfile::Values values;
    values.name = "Osaka";
    values.type = ProxyType::shadowsocks;
    values.host = "ss.example";
    values.port = 8388;
    ProxyServerProfile ss = ProxyServerProfile::insert(container->mainContext(), values);
    // Has simple-obfs with a UDP port and no path, so the round trip covers a value that is
    // present as well as ones that are absent.
    const ShadowsocksOptions stored{ShadowsocksMethod::aes256GCM, std::nullopt, std::uint16_t(5353),
                                    SimpleObfsOptions{SimpleObfsOptions::Mode::tls, "cdn.example", std::nullopt}};
    ss.setShadowsocksOptions(stored);
    ProxyFormState state(ProxyFormState::Mode::edit(ProxyPageEntry::server(ss)));
    // Fills the form's fields from the record; the checks below read what it put there.
    state.loadEntry();
    EXPECT_TRUE(state.simpleObfsFields.isOn);
    EXPECT_EQ(state.simpleObfsFields.udpPortText, "5353");
    EXPECT_FALSE(state.shadowTLSFields.isOn);
    // Saved again unchanged, the disguise and its port are still there.
    EXPECT_EQ(state.currentDraft().shadowsocks, stored);

    // Reuses the first proxy's values: host and port stay, only the name and type change.
    values.name = "Seoul";
    values.type = ProxyType::hysteria2;
    ProxyServerProfile hy = ProxyServerProfile::insert(container->mainContext(), values);
    Hysteria2Options options;
    options.downloadMbps = 50;
    hy.setHysteria2Options(options);
    ProxyFormState edit(ProxyFormState::Mode::edit(ProxyPageEntry::server(hy)));
    edit.loadEntry();
    EXPECT_EQ(edit.hysteria2Fields.downloadText, "50");
    EXPECT_EQ(edit.currentDraft().hysteria2.downloadMbps, 50);
    // An emptied text means that no bandwidth is set, not a bandwidth of 0, which the sheet would
    // refuse.
    edit.hysteria2Fields.downloadText = "";
    EXPECT_EQ(edit.currentDraft().hysteria2.downloadMbps, std::nullopt);
}

TEST_F(ProtocolSections, TextsInChinese) {
    // Chosen before the sheet is made, so that texts set while the sections are built, such as the
    // picker's items, are Chinese too.
    AppLanguage::setStoredChoice("zh-Hans");
    SectionSheet sheet(ProxyType::hysteria2);
    auto& h = sheet.section<Hysteria2FormSection>();
    EXPECT_EQ(h.obfuscationPicker().itemText(0).toStdString(), "无");
    sectionType(h.downloadField(), "x");
    EXPECT_EQ(h.problemLine().text().toStdString(), "数据包大小和带宽须为整数。");
    // The choice is stored outside the fixture and would outlast this test, so English is put
    // back.
    AppLanguage::setStoredChoice("en");
}

// Every label, switch and help text of the sections has its Chinese text; only protocol terms stay.
TEST_F(ProtocolSections, EveryTextHasItsChineseText) {
    AppLanguage::setStoredChoice("zh-Hans");
    const std::set<QString> verbatim{"ShadowTLS", "simple-obfs", "AnyTLS", "H2-Connect", "TrustTunnel", "Hysteria2",
                                     "TUIC", "MASQUE", "Mbps", QStringLiteral("\u2013")};
    // Counts a text as untranslated when it is not empty, is not one of the terms above and has
    // only ASCII characters. A single character above 127 is enough to pass, so a Chinese text
    // that contains a protocol name is accepted.
    auto untranslated = [&](const QString& text) {
        if (text.isEmpty() || verbatim.count(text)) return false;
        for (QChar c : text)
            if (c.unicode() > 127) return false;
        return true;
    };
    for (ProxyType kind : {ProxyType::shadowsocks, ProxyType::anytls, ProxyType::trustTunnel, ProxyType::hysteria2,
                           ProxyType::tuic, ProxyType::masque}) {
        SectionSheet sheet(kind);
        // Every optional row shown.
        sheet.state.shadowTLSFields.isOn = true;
        // Both companions are on together, which no sequence of clicks allows, so that one render
        // shows the rows of both. For the other kinds these flags have no effect on which sections
        // show.
        sheet.state.simpleObfsFields.isOn = true;
        sheet.state.hysteria2Fields.fields.obfuscation = Hysteria2Obfuscation::Kind::gecko;
        sheet.render();
        for (auto& section : sheet.sections) {
            // Hidden sections are passed over; each is checked under the kind that shows it.
            if (section->widget()->isHidden()) continue;
            for (auto* label : section->widget()->findChildren<QLabel*>())
                EXPECT_FALSE(untranslated(label->text())) << label->text().toStdString();
            // Protocol names are cut out of a switch's text first. A switch that shows nothing but
            // such a name is left with an empty text, which passes.
            for (auto* box : section->widget()->findChildren<QCheckBox*>())
                EXPECT_FALSE(untranslated(box->text().remove(QRegularExpression("ShadowTLS|simple-obfs|HTTP/3"))))
                    << box->text().toStdString();
            for (auto* glyph : section->widget()->findChildren<HelpGlyph*>()) {
                // The help text is looked up only after its popover has been opened, and the
                // popover is closed again before the next glyph.
                glyph->setPresented(true);
                ASSERT_NE(glyph->popover(), nullptr);
                for (auto* text : glyph->popover()->findChildren<QLabel*>())
                    EXPECT_FALSE(untranslated(text->text())) << text->text().toStdString();
                glyph->setPresented(false);
            }
        }
    }
    AppLanguage::setStoredChoice("en");
}

} // namespace
} // namespace muvelo
