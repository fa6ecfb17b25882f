// The proxy sheet's model, driven without widgets over an in-memory store: what is typed decides
// whether Save may run and what the notes under the rows say, a change of type resets what the new
// type decides for itself, a stored entry loads and its change is written, and the save runs its two
// checks first, with the alert each failure leaves, the trust of a fetched host key, and a failure
// that keeps the draft.
#include "app/entities/SSHHostKeyText.h"
#include "platform/store/ValueSealer.h"
#include "tests/app/proxies/ProxySheetTestSupport.h"
#include "tests/support/TempDir.h"

#include <QObject>

namespace muvelo {
namespace {

using proxysheettest::ProxySheetFixture;
using Note = ProxyFormModel::Note;
using Alert = ProxyFormModel::Alert;
using Choice = ProxyFormModel::TypeChoice;

// A missing note turns into an empty string, so the tables below can write "" for "no note" and a
// failed comparison prints text.
QString noteText(const std::optional<Note>& note) { return note ? note->text : QString(); }

// The base fixture supplies the store, the models over it and the answers of the two checks. It
// also records the checks that ran and the activities logged, which the tests compare as whole
// lists so that an extra or reordered step shows up.
struct ProxyFormModelTest : ProxySheetFixture {
    // An add model typed with a name, an address and a port.
    std::unique_ptr<ProxyFormModel> typed(ProxyType type, const std::string& name, const std::string& host = "10.0.0.2",
                                          const std::string& port = "1080") {
        auto form = model();
        form->appear();
        form->chooseType(Choice::proxy(type));
        form->setName(name);
        form->setHost(host);
        form->setPort(port);
        return form;
    }
    // startSave() just queues the save. Running vt until idle carries it to its end or to the
    // point where it waits for an answer, so what follows can be asserted at once.
    void pressSave(ProxyFormModel& form) {
        form.startSave();
        vt.runUntilIdle();
    }
};

TEST_F(ProxyFormModelTest, AnAddSavesWhatIsTypedAfterItsTwoChecks) {
    auto form = model();
    form->appear();
    EXPECT_EQ(form->title(), "Add Proxy");
    // The fifteen proxy kinds take indexes 0 to 14, which leaves Direct at 15.
    const auto choices = form->state().typeChoices();
    ASSERT_EQ(choices.size(), 16u) << "every proxy kind, then Direct";
    EXPECT_EQ(ProxyFormModel::typeName(choices[0].type), "SOCKS5");
    EXPECT_EQ(ProxyFormModel::typeName(choices[14].type), "SSH");
    EXPECT_EQ(choices[15], Choice::direct());
    EXPECT_EQ(form->state().typeChoice(), Choice::proxy(ProxyType::socks5));
    EXPECT_FALSE(form->canSave()) << "no name, address or port yet";

    form->setName("Office");
    form->setHost("127.0.0.1");
    EXPECT_FALSE(form->canSave()) << "no port yet";
    // Ports end at 65535, so 70000 is a number but no port, and it holds Save back just as the
    // empty field did.
    form->setPort("70000");
    EXPECT_FALSE(form->canSave()) << "a port out of range";
    form->setPort("1080");
    EXPECT_TRUE(form->canSave());
    // Save was already allowed before these two, since SOCKS5 works without credentials. They are
    // typed to see them stored.
    form->setUsername("alice");
    form->setPassword("secret");
    EXPECT_FALSE(form->showsPassword());
    EXPECT_EQ(form->revealTitle(), "Show password");
    form->togglePasswordShown();
    EXPECT_TRUE(form->showsPassword());
    EXPECT_EQ(form->revealTitle(), "Hide password");
    form->togglePasswordShown();
    EXPECT_FALSE(form->showsPassword());
    EXPECT_EQ(form->state().password, "secret") << "the typed password stays";
    EXPECT_TRUE(form->udpRelayIsOn()) << "SOCKS5 relays UDP unless told otherwise";

    int changes = 0;
    // The signal is connected after the typing, so the count covers the save alone.
    QObject::connect(form.get(), &ProxyFormModel::changed, [&] { ++changes; });
    pressSave(*form);
    EXPECT_GT(changes, 0) << "the sheet hears the save";
    // Both checks are called even for a plain SOCKS5 entry, the preflight first. Whether a kind
    // needs one is not decided by leaving the call out.
    EXPECT_EQ(checks, (std::vector<std::string>{"preflight Office", "host key Office"}));
    EXPECT_TRUE(form->isDismissed());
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

// Every kind picked for a new entry: its required credentials hold Save back with the kind's own hint,
// a refused value has its message, and what is typed is saved with the kind's UDP default.
TEST_F(ProxyFormModelTest, EveryKindHoldsSaveBackUntilItsCredentialsAreTypedAndSavesItsUDPDefault) {
    // onUsername picks both the field the bad text goes into and the hint that reports it:
    // usernameHint() for the user name, keyHint() for the password.
    struct Refusal {
        bool onUsername;
        const char* text;
        const char* message;
    };
    struct Row {
        ProxyType type;
        const char* usernameHint;  // while the username is empty; "" none
        const char* passwordHint;  // while the password is empty; "" none
        std::optional<Refusal> refusal;
        const char* username;
        const char* password;
        bool udp;
    };
    const char* uuid = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    // The text has 31 characters, one more than the 30 a name may have, and is no UUID either, so
    // both readings refuse it. VMess and VLESS keep their ID in the password field, hence the
    // false.
    const Refusal longUserID{false, "0123456789012345678901234567890",
                             "Enter the server's UUID, such as 9a3b1c2d-\u2026; a name of up to 30 characters works with Xray servers."};
    // The two hints are what the form says while nothing is typed, and the last three columns are
    // what is typed and the UDP support expected after the save. A kind with two empty hints, such
    // as HTTP, can be saved without credentials.
    const Row rows[] = {
        {ProxyType::socks5, "", "", std::nullopt, "alice", "s3cret", true},
        {ProxyType::socks5TLS, "", "", std::nullopt, "", "", false},
        {ProxyType::http, "", "", std::nullopt, "alice", "", false},
        {ProxyType::https, "", "", std::nullopt, "", "s3cret", false},
        {ProxyType::trojan, "", "A Trojan server requires a password.", std::nullopt, "", "s3cret", false},
        {ProxyType::shadowsocks, "", "A Shadowsocks server requires a password.", std::nullopt, "", "s3cret", false},
        {ProxyType::vmess, "", "A VMess server requires a UUID.", longUserID, "", uuid, false},
        {ProxyType::vless, "", "A VLESS server requires a UUID.", longUserID, "", uuid, false},
        {ProxyType::hysteria2, "", "A Hysteria2 server requires a password.", std::nullopt, "", "s3cret", true},
        {ProxyType::tuic, "A TUIC server requires a UUID.", "A TUIC server requires a password.",
         Refusal{true, "not-a-uuid", "Enter the UUID in its standard form, such as 9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d."}, uuid,
         "s3cret", true},
        {ProxyType::anytls, "", "A AnyTLS server requires a password.", std::nullopt, "", "s3cret", true},
        {ProxyType::h2Connect, "", "", std::nullopt, "", "", false},
        {ProxyType::trustTunnel, "A TrustTunnel server requires a user name.", "A TrustTunnel server requires a password.",
         std::nullopt, "alice", "s3cret", false},
        {ProxyType::masque, "", "", std::nullopt, "", "", true},
        {ProxyType::ssh, "A SSH server requires a user name.", "An SSH server requires a password or a private key.", std::nullopt,
         "alice", "s3cret", false},
    };
    // A kind added to the enumeration without a row here makes this fail, so its hints and its UDP
    // default have to be decided.
    ASSERT_EQ(std::size(rows), proxyTypeAllCases().size());
    for (const Row& row : rows) {
        const std::string name = ProxyFormModel::typeName(row.type).toStdString() + " new";
        SCOPED_TRACE(name);
        auto form = typed(row.type, name, "edge.example.net", "443");
        EXPECT_EQ(form->state().type, row.type);
        EXPECT_EQ(form->title(), "Add Proxy");
        EXPECT_EQ(noteText(form->usernameHint()).toStdString(), row.usernameHint);
        EXPECT_EQ(noteText(form->passwordHint()).toStdString(), row.passwordHint);
        // Name, address and port are already typed, so an outstanding credential hint is the one
        // thing that can still hold Save back here.
        EXPECT_EQ(form->canSave(), !*row.usernameHint && !*row.passwordHint);
        if (row.refusal) {
            if (row.refusal->onUsername) form->setUsername(row.refusal->text);
            else form->setPassword(row.refusal->text);
            // A missing credential and a refused one are reported in different places for VMess
            // and VLESS: passwordHint() speaks while the field is empty, keyHint() once its text
            // cannot be used.
            const std::optional<Note> note = row.refusal->onUsername ? form->usernameHint() : form->keyHint();
            EXPECT_EQ(noteText(note).toStdString(), row.refusal->message);
            EXPECT_FALSE(form->canSave());
        }
        // These replace the refused text from above. An empty column leaves its field alone, as
        // for the user name of the HTTPS row.
        if (*row.username) form->setUsername(row.username);
        if (*row.password) form->setPassword(row.password);
        EXPECT_EQ(form->usernameHint(), std::nullopt);
        EXPECT_EQ(form->passwordHint(), std::nullopt);
        EXPECT_EQ(form->keyHint(), std::nullopt);
        ASSERT_TRUE(form->canSave()) << form->problem().has_value();
        pressSave(*form);
        ASSERT_TRUE(form->isDismissed());
        // The entries of earlier rows are still in the store, so this one is looked up by its
        // name, which is unique because it starts with the type's name.
        std::optional<ProxyServerProfile> saved;
        for (const auto& proxy : ProxyServerProfile::fetchAll(context()))
            if (proxy.name() == name) saved = proxy;
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->type(), row.type);
        EXPECT_EQ(saved->host(), "edge.example.net");
        EXPECT_EQ(saved->port(), 443);
        // A credential that was not typed may be stored as absent or as empty text, and the row
        // accepts both.
        EXPECT_EQ(saved->username().value_or(""), row.username);
        EXPECT_EQ(saved->readPassword({}).value_or(""), row.password);
        // The default is read from the stored entry's effective protocols and not from the form's
        // switch, so it also covers what the save writes when the switch was never touched.
        EXPECT_EQ(saved->effectiveSupportedProtocols() == SupportedProtocols::both, row.udp);
    }
}

// A direct entry needs an interface, and the note under it says what a disconnected one does, which
// its fall-back switch decides.
TEST_F(ProxyFormModelTest, TheTypeNoteFollowsTheKindAndADirectEntryNeedsAnInterface) {
    // This form is built by hand, because typed() would fill in an address and a port, which a
    // direct entry does not need.
    auto form = model();
    form->appear();
    EXPECT_EQ(form->typeNote(), std::nullopt) << "SOCKS5 carries UDP";
    form->chooseType(Choice::proxy(ProxyType::http));
    EXPECT_EQ(form->typeNote(), QString("TCP only \u2014 UDP traffic (QUIC, WebRTC) will fall back to TCP. Use SOCKS5 for full UDP support."));
    EXPECT_FALSE(form->showsUDPRelay()) << "HTTP has no UDP switch";

    form->chooseType(Choice::direct());
    EXPECT_EQ(form->title(), "Add Direct Entry");
    EXPECT_FALSE(form->isProxy());
    EXPECT_TRUE(form->typeNote().value_or(QString()).startsWith("Apps sent here don't go through a proxy"));
    form->setName("Phone");
    EXPECT_TRUE(form->lacksDirectInterface());
    EXPECT_FALSE(form->canSave()) << "a direct entry needs an interface";

    // The list is put straight into the state, so the result does not depend on the computer
    // running the test. The last value says whether the interface is connected: usb0 is not, eth0
    // is.
    form->state().interfaceChoices = {OutboundInterfaceChoice{"usb0", "usb0", false}, OutboundInterfaceChoice{"eth0", "eth0", true}};
    form->chooseInterface("usb0");
    EXPECT_FALSE(form->lacksDirectInterface());
    // A name and an interface are enough here, although the address and port are still empty.
    EXPECT_TRUE(form->canSave());
    EXPECT_TRUE(form->showsDirectFallBack());
    EXPECT_EQ(noteText(form->directInterfaceNotice()),
              "This interface isn't connected, so connections through this entry fail. Connect it, or turn on Fall Back to "
              "Default Interface.");
    // The switch changes what the notice promises, from failing to using the default interface,
    // but the notice stays as long as the interface is disconnected.
    form->setFallsBackToDefault(true);
    EXPECT_EQ(noteText(form->directInterfaceNotice()),
              "This interface isn't connected, so connections through this entry use the default interface for now.");
    form->chooseInterface("eth0");
    EXPECT_EQ(form->directInterfaceNotice(), std::nullopt);
    // The flag is part of the chosen interface's own value, so choosing another interface has to
    // carry it over or the user's choice would be lost.
    EXPECT_TRUE(form->state().outboundInterface->fallsBackToDefault) << "the switch stays with another interface";

    pressSave(*form);
    const auto entries = DirectEntryProfile::fetchAll(context());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name(), "Phone");
    ASSERT_TRUE(entries[0].outboundInterface());
    EXPECT_EQ(entries[0].outboundInterface()->name, "eth0");
    // A direct entry may skip the checks altogether, but if one is recorded first it has to be the
    // preflight.
    EXPECT_TRUE(checks.empty() || checks.front() == "preflight Phone");
}

// Another type takes its own UDP default; the same type chosen again (from Direct) keeps the choice.
// A front proxy is set aside, not forgotten, while the type opens QUIC of its own, and behind one the
// rows the front proxy decides cannot be changed.
TEST_F(ProxyFormModelTest, ChangingTheTypeResetsItsUDPChoiceAndSetsAsideAFrontProxyItCannotUse) {
    ProxyServerProfile front = stored("Front", ProxyType::http, "10.0.0.9", 8080);
    auto form = typed(ProxyType::socks5, "Switched");
    // Off is the opposite of SOCKS5's default, so a reset to the default can be told from a kept
    // choice.
    form->setUDPRelayOn(false);
    form->chooseType(Choice::direct());
    // Direct does not replace the proxy type held underneath, so returning to SOCKS5 is no change
    // of type and resets nothing. Going through HTTP below is one.
    form->chooseType(Choice::proxy(ProxyType::socks5));
    EXPECT_FALSE(form->udpRelayIsOn()) << "the same type again: the choice stays";
    form->chooseType(Choice::proxy(ProxyType::http));
    form->chooseType(Choice::proxy(ProxyType::socks5));
    EXPECT_TRUE(form->udpRelayIsOn()) << "by way of another type: SOCKS5's default";

    form->setFrontProxy(front.id());
    // The front proxy overrides the switch that was on a moment ago. The interface,
    // direct-on-failure and fall-back rows give way along with it, as the front proxy now makes
    // the first connection.
    EXPECT_FALSE(form->udpRelayIsOn()) << "SOCKS5 relays no UDP behind a front proxy";
    EXPECT_FALSE(form->canSwitchUDPRelay());
    EXPECT_FALSE(form->canPickInterface());
    EXPECT_FALSE(form->canSwitchDirectOnFailure());
    EXPECT_FALSE(form->showsFallBack());

    form->chooseType(Choice::proxy(ProxyType::hysteria2));
    EXPECT_TRUE(form->frontProxyUnsupported());
    EXPECT_EQ(noteText(form->frontProxyNote()), "This type opens a QUIC connection of its own, so it can't go through a front proxy.");
    // The draft leaves the front proxy out while the form still remembers it. A save made now
    // would write none, and the rows that depend on it are free again.
    EXPECT_EQ(form->state().currentDraft().frontProxyID, std::nullopt);
    EXPECT_TRUE(form->canPickInterface()) << "no front proxy in the draft";
    EXPECT_TRUE(form->udpRelayIsOn());

    form->chooseType(Choice::proxy(ProxyType::socks5));
    // The front proxy was never picked a second time, so this ID comes from what the form kept
    // while Hysteria2 was chosen.
    EXPECT_EQ(form->state().currentDraft().frontProxyID, front.id()) << "back with a type that can use it";
    EXPECT_EQ(form->frontProxyNote(), std::nullopt);
    EXPECT_FALSE(form->canPickInterface());
    pressSave(*form);
    // This has to hold before index 1 is read below, since a failed save would leave just the one
    // entry.
    ASSERT_EQ(storedNames(), (std::vector<std::string>{"Front", "Switched"}));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context())[1].frontProxyID(), front.id());
}

// VMess's zero cipher carries no UDP, so its switch rests and the encoding row goes; without a secured
// stream either, nothing but the header is encrypted.
TEST_F(ProxyFormModelTest, TheVMessCipherDecidesTheUDPRowsAndTheWarning) {
    auto form = typed(ProxyType::vmess, "V");
    form->setPassword("9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d");
    // The stream's security is set to none outright, so that the cipher alone decides whether the
    // data is encrypted.
    ProxyStreamFormFields::setSecurityChoice(form->state().streamFields, ProxyStreamFormFields::Security::none);
    // VMess starts with UDP off, so it is turned on here to give the zero cipher something to
    // suppress and a choice to bring back at the end.
    form->setUDPRelayOn(true);
    EXPECT_TRUE(form->showsPacketEncoding());
    EXPECT_EQ(form->cipherWarning(), std::nullopt);

    form->setVMessSecurity(VMessSecurity::zero);
    // The switch reads as off without the stored choice being cleared. Writing false here instead
    // would lose what the user picked once another cipher is chosen.
    EXPECT_FALSE(form->udpRelayIsOn());
    EXPECT_FALSE(form->canSwitchUDPRelay());
    EXPECT_FALSE(form->showsPacketEncoding());
    EXPECT_TRUE(form->udpNote());
    EXPECT_EQ(noteText(form->cipherWarning()), "Data through this proxy is not encrypted: only the VMess header is.");
    // The draft carries no UDP choice at all while the cipher rules it out, so what the switch
    // last said is not saved as if it applied.
    EXPECT_EQ(form->state().currentDraft().supportsUDP, std::nullopt);

    // The warning needs both conditions, the zero cipher and an unsecured stream, so either one
    // changing is enough to remove it. The cipher is still zero here.
    ProxyStreamFormFields::setSecurityChoice(form->state().streamFields, ProxyStreamFormFields::Security::tls);
    EXPECT_EQ(form->cipherWarning(), std::nullopt) << "TLS protects the data";
    form->setVMessSecurity(VMessSecurity::auto_);
    EXPECT_TRUE(form->udpRelayIsOn()) << "the switch turned on before comes back";
    EXPECT_TRUE(form->showsPacketEncoding());
}

TEST_F(ProxyFormModelTest, EditLoadsTheStoredProxyAndWritesTheChange) {
    ProxyServerProfile proxy = stored("Relay", ProxyType::trojan, "relay.example", 443);
    proxy.setPassword("old");
    // The password has to be in the store before the model is made, since the form is filled from
    // the stored entry.
    context().save();
    auto form = editing(proxy);
    form->appear();
    EXPECT_EQ(form->title(), "Edit Proxy");
    EXPECT_EQ(form->state().name, "Relay");
    EXPECT_EQ(form->state().host, "relay.example");
    EXPECT_EQ(form->state().port, "443");
    EXPECT_EQ(form->state().password, "old");
    EXPECT_EQ(form->state().typeChoice(), Choice::proxy(ProxyType::trojan));
    EXPECT_FALSE(form->showsUsername()) << "Trojan has no user name";
    EXPECT_TRUE(form->showsTLSOptions()) << "Trojan speaks TLS";
    EXPECT_TRUE(form->canSave());

    // Emptying the field counts as removing the password, not as leaving the old one in place, so
    // the form asks for it just as it does for a new entry.
    form->setPassword("");
    EXPECT_EQ(noteText(form->passwordHint()), "A Trojan server requires a password.");
    EXPECT_FALSE(form->canSave());
    form->setPassword("new");
    EXPECT_EQ(form->passwordHint(), std::nullopt);
    form->setPort("8443");
    EXPECT_TRUE(form->canSave());
    pressSave(*form);
    EXPECT_TRUE(form->isDismissed());
    // The edit is written to the stored entry itself, so the handle obtained before the form was
    // opened sees the new port and password.
    EXPECT_EQ(proxy.port(), 8443);
    EXPECT_EQ(proxy.readPassword({}), "new");
}

TEST_F(ProxyFormModelTest, AnEditWhosePasswordIsLockedSaysSoAndKeepsIt) {
    testsupport::TempDir dir;
    const std::string path = dir.file("locked.store");
    // Each call opens the same file with a fresh container whose sealer hands out the given key.
    // Passing no key stands for a secret store that is locked: plain values can be read, sealed
    // ones cannot.
    const auto sealedStore = [&](std::optional<Bytes> key) {
        return std::make_shared<ModelContainer>(
            ConfigurationMigrationPlan::plan(),
            PersistenceStack::fileStoreConfiguration(path, std::make_shared<platform::store::KeyedValueSealer>([key] { return key; })));
    };
    // The entry is written with a key first, so that a sealed password exists when the file is
    // next opened without one.
    container = sealedStore(Bytes(32, 6));
    stored("Relay", ProxyType::trojan, "relay.example", 443).setPassword("sealed-password");
    context().save();
    container = sealedStore(std::nullopt);
    // The entry is fetched again because the earlier handle belongs to the container that was just
    // replaced.
    auto form = editing(ProxyServerProfile::fetchAll(context()).at(0));
    form->appear();
    // The form shows an empty password but knows why it is empty. Without this flag it would treat
    // the password as missing and refuse to save, as it does when the user clears it.
    EXPECT_TRUE(form->state().storedSecretsLocked);
    EXPECT_EQ(form->state().password, "");
    EXPECT_TRUE(noteText(form->storedPasswordNotice()).startsWith("Locked in the secret store")) << noteText(form->storedPasswordNotice()).toStdString();
    // The notice is put together when asked for, in the language chosen at that moment, so an open
    // form follows the change. English is restored afterwards because the choice is shared and
    // other tests compare English text.
    AppLanguage::setStoredChoice("zh-Hans");
    EXPECT_TRUE(noteText(form->storedPasswordNotice()).startsWith(QString::fromUtf8("在密钥存储中锁定")));
    AppLanguage::setStoredChoice("en");
    form->setPort("8443");
    EXPECT_TRUE(form->canSave()) << "a locked password is there";
    pressSave(*form);
    EXPECT_TRUE(form->isDismissed());
    // The model is let go before the container it works on is replaced.
    form.reset();

    // Opening the file with the original key shows that the save left the sealed value alone. Had
    // the form's empty text been written, the password would be gone although the save seemed to
    // succeed.
    container = sealedStore(Bytes(32, 6));
    const auto proxy = ProxyServerProfile::fetchAll(context()).at(0);
    EXPECT_EQ(proxy.port(), 8443);
    EXPECT_EQ(proxy.readPassword({}), "sealed-password");
}

// The locked secret is one the form shows empty and the draft's checks would ask for: a rename is still
// complete, and the save keeps it.
TEST_F(ProxyFormModelTest, ARenameWhoseOtherSecretIsLockedCanBeSavedAndKeepsIt) {
    testsupport::TempDir dir;
    const std::string path = dir.file("locked.store");
    const auto sealedStore = [&](std::optional<Bytes> key) {
        return std::make_shared<ModelContainer>(
            ConfigurationMigrationPlan::plan(),
            PersistenceStack::fileStoreConfiguration(path, std::make_shared<platform::store::KeyedValueSealer>([key] { return key; })));
    };
    // options are the plain settings and other credentials that the kind needs, and secret is the
    // property whose survival is checked. Its value is text for two rows and bytes for the SSH
    // key, hence the general Value type.
    struct Row {
        const char* name;
        ProxyType type;
        std::map<std::string, Value> options;
        const char* secret;
        Value value;
    };
    const std::vector<Row> rows = {
        {"ShadowTLS", ProxyType::shadowsocks,
         {{"shadowsocksMethod", std::string("aes-256-gcm")}, {"shadowTLSVersion", std::int64_t{3}},
          {"shadowTLSServerName", std::string("cover.example")}, {"password", std::string("ss-password")}},
         "shadowTLSPassword", std::string("sealed-shadowtls")},
        {"Hysteria", ProxyType::hysteria2, {{"hysteria2Obfuscation", std::string("salamander")}, {"password", std::string("hy-password")}},
         "hysteria2ObfuscationPassword", std::string("sealed-obfs")},
        {"SSH", ProxyType::ssh, {{"username", std::string("ann")}, {"sshAcceptsAnyHostKey", true}}, "sshPrivateKey", Bytes(32, 9)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new file for each row means that the store holds a single entry, so at(0) is the row's
        // own.
        std::filesystem::remove(path);
        container = sealedStore(Bytes(32, 6));
        auto proxy = stored(row.name, row.type, "relay.example", 443);
        // The values go in by property name, past the form and its checks, so one loop can prepare
        // three kinds with quite different options.
        for (const auto& [property, value] : row.options) proxy.object()->setValue(property, value);
        proxy.object()->setValue(row.secret, row.value);
        context().save();
        container = sealedStore(std::nullopt);
        auto form = editing(ProxyServerProfile::fetchAll(context()).at(0));
        form->appear();
        EXPECT_TRUE(form->state().storedSecretsLocked);
        // The name is the one thing edited, so a Save held back here could be due to nothing but
        // the unreadable secret.
        form->setName(std::string(row.name) + " 2");
        EXPECT_TRUE(form->canSave()) << "the locked secret is there";
        pressSave(*form);
        EXPECT_TRUE(form->isDismissed()) << (form->alert() ? form->alert()->text.toStdString() : "");
        form.reset();

        container = sealedStore(Bytes(32, 6));
        const auto saved = ProxyServerProfile::fetchAll(context()).at(0);
        EXPECT_EQ(saved.name(), std::string(row.name) + " 2");
        // The raw property is compared, which works for text and bytes alike and shows the value
        // came through a rename unchanged.
        EXPECT_EQ(saved.object()->value(row.secret), row.value);
    }
}

TEST_F(ProxyFormModelTest, AFailedSaveKeepsTheDraftWithItsMessageAndTheNextPressSaves) {
    // The stored entry is an HTTP proxy and the new one SOCKS5: a name is taken whatever the kind,
    // so the second save has to fail.
    stored("Office", ProxyType::http, "10.0.0.1", 8080);
    auto form = typed(ProxyType::socks5, "Office");
    pressSave(*form);
    const std::optional<Alert> alert = form->alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind, Alert::Kind::error);
    EXPECT_EQ(alert->title, "Error");
    EXPECT_EQ(alert->text, "A proxy named \"Office\" already exists. Choose another name.");
    // Saving anyway is no way out of a taken name, so the alert can just be closed.
    EXPECT_FALSE(alert->offersSaveAnyway);
    EXPECT_FALSE(form->isDismissed());
    EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), 1u);
    EXPECT_EQ(form->state().name, "Office") << "what was typed stays";
    // The saving flag has to fall back after a failure, or the button would stay blocked and the
    // user could not try again with another name.
    EXPECT_FALSE(form->isSaving());
    EXPECT_TRUE(form->canSave()) << "ready for another press";

    // The kind names the alert being closed, and false means that it was closed without choosing
    // Save Anyway.
    form->closeAlert(Alert::Kind::error, false);
    EXPECT_FALSE(form->alert());
    form->setName("Office 2");
    pressSave(*form);
    EXPECT_TRUE(form->isDismissed());
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Office", "Office 2"}));
}

// Cancel saves nothing and the next press asks again; Save Anyway writes without the host-key check,
// and a write that fails then keeps the draft with its error.
TEST_F(ProxyFormModelTest, APreflightFailureAsksFirstAndSaveAnywaySkipsTheHostKeyCheck) {
    // This answer stays in place for the whole test, so all three presses below stop at the
    // preflight.
    preflightAnswer = TLSPreflightFailure{std::nullopt, std::nullopt};
    auto form = typed(ProxyType::https, "Secure", "10.0.0.3", "443");
    pressSave(*form);
    std::optional<Alert> alert = form->alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind, Alert::Kind::tlsVerificationFailed);
    EXPECT_EQ(alert->title, "TLS Verification Failed");
    EXPECT_EQ(alert->text, form->state().tlsWarningMessage(AppLanguage::currentChoice()));
    EXPECT_TRUE(alert->offersSaveAnyway);
    EXPECT_FALSE(form->isSaving());
    // The alert comes up before anything is written, so the store is still empty while the user
    // decides.
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context()).empty());

    form->closeAlert(alert->kind, false);
    EXPECT_FALSE(form->alert());
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context()).empty());
    EXPECT_FALSE(form->isDismissed());

    // The write failure does not show on the press itself, which stops at the preflight as before.
    // It takes Save Anyway to reach the write, and there the TLS alert is replaced by the error.
    saveFailure = "disk full";
    pressSave(*form);
    ASSERT_TRUE(form->alert());
    // The write runs inside closeAlert(), so its outcome can be read right away without running vt
    // again.
    form->closeAlert(Alert::Kind::tlsVerificationFailed, true);
    alert = form->alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->kind, Alert::Kind::error);
    EXPECT_EQ(alert->text, "disk full");
    EXPECT_FALSE(form->isDismissed());
    EXPECT_EQ(form->state().name, "Secure");
    EXPECT_EQ(form->state().type, ProxyType::https);

    saveFailure.reset();
    // The error has to be closed before the next press. Save Anyway was not remembered either: the
    // new press runs the preflight again and asks again.
    form->closeAlert(Alert::Kind::error, false);
    pressSave(*form);
    ASSERT_TRUE(form->alert());
    form->closeAlert(Alert::Kind::tlsVerificationFailed, true);
    // Three presses give three preflights. Neither use of Save Anyway repeated the preflight or
    // went on to the host-key check.
    EXPECT_EQ(checks, (std::vector<std::string>(3, "preflight Secure"))) << "no host-key check after Save Anyway";
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Secure"});
    EXPECT_TRUE(form->isDismissed());
}

TEST_F(ProxyFormModelTest, PressingSaveTwiceStartsOneSaveAndAClosedSheetSavesNoMore) {
    auto form = typed(ProxyType::socks5, "Twice", "10.0.0.6");
    form->startSave();
    // The second press comes while the first save is still queued, so the guard has to be set by
    // startSave() itself and not by the first step of the save.
    form->startSave();  // before the first has run a step
    vt.runUntilIdle();
    EXPECT_EQ(checks, (std::vector<std::string>{"preflight Twice", "host key Twice"}));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context()).size(), 1u);
    EXPECT_FALSE(form->alert()) << "no second create, so no name-taken alert";
    ASSERT_TRUE(form->isDismissed());
    pressSave(*form);
    // Two is the one preflight and the one host-key check of the first save. A press after the
    // sheet is dismissed does not even start the checks.
    EXPECT_EQ(checks.size(), 2u);
}

TEST_F(ProxyFormModelTest, TLSRowsFollowTheFingerprintAndInterfaceRowsTheAddressAndFrontProxy) {
    ProxyServerProfile front = stored("Front", ProxyType::socks5, "10.0.0.9", 1080);
    auto form = model();
    form->appear();
    EXPECT_FALSE(form->showsTLSOptions()) << "SOCKS5 speaks no TLS";
    form->chooseType(Choice::proxy(ProxyType::https));
    EXPECT_TRUE(form->showsTLSOptions());
    EXPECT_FALSE(form->showsTLSRows()) << "collapsed for a new proxy";
    form->setShowingTLSOptions(true);
    EXPECT_TRUE(form->showsTLSRows());
    EXPECT_TRUE(form->canSwitchSkipVerification());
    // Skipping verification with no fingerprint leaves the certificate unchecked, so the note
    // takes the red tone.
    form->setTLSSkipsVerification(true);
    ASSERT_TRUE(form->skipVerificationNote());
    EXPECT_EQ(form->skipVerificationNote()->tone, Note::Tone::red);
    // Sixty-four hex digits are the 32 bytes of a SHA-256 digest, so this counts as a valid
    // fingerprint and takes over from the switch.
    form->setTLSCertificateSHA256(std::string(64, 'a'));
    EXPECT_EQ(noteText(form->skipVerificationNote()), "A fingerprint is set, so it decides and this switch has no effect.");
    EXPECT_TRUE(form->canSwitchSkipVerification()) << "skipping can still be turned off";
    // The switch works in one direction while a fingerprint is set: it can be turned off, after
    // which it rests. Blocking it outright would trap a form where skipping was on before the
    // fingerprint was typed.
    form->setTLSSkipsVerification(false);
    EXPECT_FALSE(form->canSwitchSkipVerification()) << "a fingerprint: skipping cannot be turned on";
    EXPECT_EQ(form->skipVerificationNote(), std::nullopt);

    form->setName("T");
    form->setHost("secure.example");
    form->setPort("443");
    // The server name falls back to the address, so the placeholder shows the typed host.
    EXPECT_EQ(form->tlsServerNamePlaceholder(), "secure.example");
    // A fingerprint that cannot be read holds Save back although the field is optional, since
    // ignoring it would drop a check the user asked for.
    form->setTLSCertificateSHA256("not hex");
    EXPECT_EQ(noteText(form->tlsProblem()), "Enter a SHA-256 fingerprint: 64 hexadecimal digits, with or without colons.");
    EXPECT_FALSE(form->canSave());

    // The interface rows need something to list, so one interface is supplied before they are
    // looked at.
    form->state().interfaceChoices = {OutboundInterfaceChoice{"eth0", "eth0", true}};
    EXPECT_TRUE(form->showsInterfaceRows());
    EXPECT_TRUE(form->canPickInterface());
    form->setFrontProxy(front.id());
    EXPECT_EQ(form->state().frontProxyID, front.id());
    EXPECT_FALSE(form->canPickInterface()) << "behind a front proxy";
    // The interface list and the front proxy are unchanged, so it is the loopback address alone
    // that hides the rows.
    form->setHost("localhost");
    EXPECT_FALSE(form->showsInterfaceRows()) << "no interface rows for this computer";
}

TEST_F(ProxyFormModelTest, PrivateNetworkDiagnosticsFollowTheTypedRoutes) {
    auto form = model();
    form->appear();
    EXPECT_FALSE(form->state().canReachPrivateNetwork);
    form->setCanReachPrivateNetwork(true);
    form->state().localLinkNetworks = {"192.168.50.7/24"};
    form->setPrivateNetworkRoutes("10.2.2.0/24; 8.8.8.0/24");
    EXPECT_EQ(noteText(form->unreachableRoutesNote()), "8.8.8.0/24 is outside the private address space, so it will never take effect.");
    EXPECT_EQ(form->routesError(), std::nullopt);
    EXPECT_EQ(form->localNetworkNote(), std::nullopt);
    // This route is private, so it can take effect, but it overlaps the network the computer is
    // attached to, which earns a different note.
    form->setPrivateNetworkRoutes("192.168.50.0/24");
    EXPECT_TRUE(form->localNetworkNote()) << "a network this computer is on";
    EXPECT_EQ(form->unreachableRoutesNote(), std::nullopt);
    // Text that cannot be parsed yields no routes to judge, so the error stands alone and both
    // notes go. The markup in it checks that the message is handed on as plain text.
    form->setPrivateNetworkRoutes("<i>nonsense</i>");
    EXPECT_FALSE(noteText(form->routesError()).isEmpty()) << "the parse error, as it is";
    EXPECT_EQ(form->unreachableRoutesNote(), std::nullopt);
    EXPECT_EQ(form->localNetworkNote(), std::nullopt);
}

TEST_F(ProxyFormModelTest, AFetchedHostKeyIsTrustedBeforeTheWriteAndDecliningWritesNothing) {
    const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    // The check does not pass or fail here but comes back with a key for the user to confirm,
    // which is the third way a save can stop.
    hostKeyAnswer.kind = ProxyFormHostKeyCheck::Case::confirm;
    // Both std::get calls throw if the line is not read as a pin that holds a public key, so a bad
    // line ends the test here and not in a puzzling comparison later.
    hostKeyAnswer.key = std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(SSHHostKeyPin::parse(line)).value);
    ProxyServerProfile proxy = stored("Shell", ProxyType::ssh, "10.0.0.7", 22);
    proxy.setUsername("root");
    proxy.setPassword("pw");
    context().save();
    auto form = editing(proxy);
    form->appear();
    ASSERT_TRUE(form->canSave());
    pressSave(*form);
    ASSERT_TRUE(form->hostKeyToConfirm());
    EXPECT_EQ(SSHHostKeyText::keyLine(form->hostKeyToConfirm()->key), line);
    // The save has ended while the question is open and nothing is running, so the answer may take
    // as long as the user likes.
    EXPECT_FALSE(form->isSaving());
    EXPECT_FALSE(form->isDismissed()) << "nothing saved before the answer";
    form->answerHostKey(false);
    EXPECT_FALSE(form->hostKeyToConfirm());
    EXPECT_FALSE(form->isDismissed()) << "not trusted: nothing saved";
    // Declining must not leave the key among the draft's pins, or a later save would write it as
    // trusted.
    EXPECT_TRUE(form->state().sshFields.pins().empty());

    // The refusal is not remembered, so a new press fetches the key and puts the same question
    // again.
    pressSave(*form);
    ASSERT_TRUE(form->hostKeyToConfirm()) << "asked again";
    // Trusting the key finishes the save within this call, so neither another press nor a run of
    // vt is needed before the result is read.
    form->answerHostKey(true);
    EXPECT_TRUE(form->isDismissed());
    ASSERT_TRUE(proxy.sshOptions());
    // The pin is stored as the same text line the key was read from, and it is written together
    // with the entry, so the trusted key is already there for the next connection.
    EXPECT_EQ(proxy.sshOptions()->hostKeys, (std::vector<std::string>{line}));
}

// The client certificate rows' imports write the draft's identity: a refusal drops the one held
// before, Clear leaves none, and an import that outlives the model writes nothing.
TEST_F(ProxyFormModelTest, AClientCertificateImportWritesTheDraftsIdentity) {
    ProxyServerProfile proxy = storedWithClientIdentity("Mutual");
    auto form = editing(proxy);
    form->appear();
    // For a new proxy these rows start collapsed. They open by themselves here so that stored
    // settings are not hidden from the user.
    EXPECT_TRUE(form->showsTLSRows()) << "stored options differ from the defaults";
    EXPECT_TRUE(form->showsStoredClientCertificate());
    ASSERT_TRUE(form->clientCertificateSummary());
    EXPECT_EQ(form->clientCertificateSummary()->kind, "ECDSA P-256");
    EXPECT_EQ(form->clientCertificateNotice(false), std::nullopt) << "HTTPS presents it";
    EXPECT_TRUE(form->clientCertificateNotice(true)) << "its own section is for the TLS that cannot";
    EXPECT_FALSE(form->showsLoneClientCertificate());

    auto import = form->makeClientCertificateImport();
    import->importPasted("not a certificate");
    // The pasted text is read on vt, so the draft changes after this run and not when
    // importPasted() returns.
    vt.runUntilIdle();
    // Keeping the old identity after a refusal would let the user save it in the belief that the
    // new one had been taken.
    EXPECT_EQ(form->state().clientCertificate.identity, std::nullopt) << "a refusal drops the identity held before";
    EXPECT_TRUE(form->state().clientCertificate.importProblem);
    EXPECT_EQ(form->clientCertificateSummary(), std::nullopt);
    // Whether the row is shown depends on what was stored when the form was opened, not on the
    // draft, so the user can still import again or clear after a refusal.
    EXPECT_TRUE(form->showsStoredClientCertificate()) << "the stored identity keeps the row until the sheet closes";
    import->clear();
    // Clearing takes effect at once, without running vt. Comparing with default fields shows that
    // the earlier import problem is gone too, not just the identity.
    EXPECT_EQ(form->state().clientCertificate, ProxyDraft::ClientCertificateFields{});

    import->importPasted("not a certificate either");
    // The model is destroyed while the second read is still queued, and the import object lives
    // on. The run below then finishes a read whose draft no longer exists, so it has to notice
    // that before it writes.
    form.reset();
    vt.runUntilIdle();
    // There is no state left to compare, so reaching this line is the result.
    SUCCEED() << "the read ended after the model went, touching nothing freed";
}

} // namespace
} // namespace muvelo
