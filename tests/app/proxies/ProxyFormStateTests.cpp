// The proxy sheet's state without its widgets: initial values, the type picker, the draft it describes
// and a direct entry's loading.
#include "app/proxies/ProxyDraftStorage.h"
#include "app/proxies/ProxyFormState.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "tests/support/ConfigurationTestSupport.h"

#include <functional>

namespace muvelo {
namespace {

using namespace configtest;
using Choice = ProxyFormState::TypeChoice;

// Works the proxy sheet's state object directly, without widgets: a test builds a ProxyFormState
// in add or edit mode, sets its fields or calls choose(), and compares what the state derives from
// them. Adding starts from fixed initial values, while editing fills the fields from a stored
// entry through loadEntry(), or through appear(), which also reads the directory and the route
// diagnostics. currentDraft() describes the fields as they stand at the call, so a test can change
// one field and ask again. The route diagnostics are kept results instead and need
// refreshRouteDiagnostics() after a change. Profiles made with proxy() can be found again through
// the fixture's `context`.
struct ProxyFormStateTest : StoreFixture {};

TEST_F(ProxyFormStateTest, AddModeOpensWithTheInitialValues) {
    ProxyFormState state(ProxyFormState::Mode::add());
    EXPECT_EQ(state.kind, ProxyDraft::Kind::proxy);
    EXPECT_EQ(state.type, ProxyType::socks5);
    EXPECT_EQ(state.failureBehavior, ProxyFailureBehavior::block);
    EXPECT_EQ(state.shadowsocksMethod, ShadowsocksMethod::aes256GCM);
    EXPECT_EQ(state.vmessSecurity, VMessSecurity::auto_);
    EXPECT_TRUE(state.dnsFollowsInterface);
    EXPECT_TRUE(state.name.empty() && state.host.empty() && state.port.empty() && state.password.empty());
    // No value means that nobody has touched the switch, which is not the same as off: the type's
    // default then decides, and for SOCKS5 that default is on.
    EXPECT_EQ(state.supportsUDP, std::nullopt);
    // The expected list is built from the full set of types with Direct last, so the comparison
    // fixes the order of the picker as well as its content.
    std::vector<Choice> everyKind;
    for (ProxyType t : proxyTypeAllCases()) everyKind.push_back(Choice::proxy(t));
    everyKind.push_back(Choice::direct());
    EXPECT_EQ(state.typeChoices(), everyKind);
    // The list above grows with the type set, so it alone would accept a new type unnoticed. The
    // literal number has to be changed by hand: fifteen proxy types plus Direct make 16.
    EXPECT_EQ(state.typeChoices().size(), 16u);
    state.loadEntry();  // nothing to load in add mode
    EXPECT_EQ(state.kind, ProxyDraft::Kind::proxy);
}

// An edited proxy can move to one of the plain types or stay what it is. The stored type is
// appended when it is not already among the three, so VMess gives four choices and HTTP gives
// three, without a second HTTP.
TEST_F(ProxyFormStateTest, EditingOffersTheThreePlainTypesAndTheStoredOne) {
    ProxyFormState vmess(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy("V", ProxyType::vmess, "v", 443))));
    EXPECT_EQ(vmess.typeChoices(), (std::vector<Choice>{Choice::proxy(ProxyType::socks5), Choice::proxy(ProxyType::http),
                                                        Choice::proxy(ProxyType::https), Choice::proxy(ProxyType::vmess)}));
    ProxyFormState http(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy("H", ProxyType::http, "h", 80))));
    EXPECT_EQ(http.typeChoices(), (std::vector<Choice>{Choice::proxy(ProxyType::socks5), Choice::proxy(ProxyType::http),
                                                       Choice::proxy(ProxyType::https)}));
    // A direct entry cannot be turned into a proxy by editing, so its picker has nothing to offer,
    // not even Direct itself.
    ProxyFormState direct(ProxyFormState::Mode::edit(ProxyPageEntry::direct(DirectEntryProfile::insert(context, {}))));
    EXPECT_TRUE(direct.typeChoices().empty());
}

TEST_F(ProxyFormStateTest, ChoosingATypeClearsTheUDPSwitchOnlyForAnotherType) {
    ProxyFormState state(ProxyFormState::Mode::add());
    int changes = 0;
    QObject::connect(&state, &ProxyFormState::changed, [&] { ++changes; });
    // Assigning the field bypasses choose(), so this step neither clears the UDP choice nor counts
    // as a change. It sets up VLESS with UDP on as the starting point.
    state.type = ProxyType::vless;
    state.supportsUDP = true;
    // Picking the type that is already set must not lose the user's UDP choice, since that choice
    // still fits the type.
    state.choose(Choice::proxy(ProxyType::vless));
    EXPECT_EQ(state.supportsUDP, true);
    state.choose(Choice::direct());
    EXPECT_EQ(state.kind, ProxyDraft::Kind::direct);
    EXPECT_EQ(state.type, ProxyType::vless);  // a direct choice keeps the type
    EXPECT_EQ(state.typeChoice(), Choice::direct());
    EXPECT_EQ(state.supportsUDP, true);
    // The new type is compared with the type kept through the direct choice. VLESS was kept and
    // SOCKS5 differs from it, so the UDP choice is dropped and the default of the new type applies
    // again.
    state.choose(Choice::proxy(ProxyType::socks5));
    EXPECT_EQ(state.kind, ProxyDraft::Kind::proxy);
    EXPECT_EQ(state.supportsUDP, std::nullopt);
    EXPECT_EQ(state.typeChoice(), Choice::proxy(ProxyType::socks5));
    // One signal for each of the three choose() calls, including the one that picked the same type
    // again. The two plain assignments add nothing.
    EXPECT_EQ(changes, 3);
}

// The whole text has to be one optional sign followed by digits; a blank, a trailing letter, a
// second sign or a missing digit reads as 0. The largest signed 64-bit number still reads as
// itself, while twenty nines overflow and give 0. The range of real ports is not applied here, as
// -5 comes back as -5, so a caller must not take a nonzero result for a usable port.
TEST_F(ProxyFormStateTest, PortTextReadsAsASignedDecimalOrZero) {
    const std::vector<std::pair<std::string, std::int64_t>> rows{
        {"443", 443}, {"+443", 443}, {"-5", -5}, {"443a", 0}, {"", 0}, {"+", 0}, {"++1", 0}, {"+-1", 0},
        {" 443", 0}, {"99999999999999999999", 0}, {"9223372036854775807", 9223372036854775807},
    };
    for (const auto& [text, number] : rows) EXPECT_EQ(ProxyFormState::portNumber(text), number) << text;
}

TEST_F(ProxyFormStateTest, TheDraftTakesTheStateTLSAndInterface) {
    ProxyFormState state(ProxyFormState::Mode::add());
    state.name = "Office";
    state.type = ProxyType::https;
    state.host = "proxy.example";
    // The port stays text in the state and becomes a number when the draft is made, here 8443 from
    // \"+8443\".
    state.port = "+8443";
    state.username = "alice";
    state.password = "never-in-the-draft";
    state.tlsServerName = "sni.example";
    // Outer blanks and the surrounding quotes are stripped before the text is split at the comma,
    // so this gives two protocols, \"h2\" and \"http/1.1\", with no blank left on the second.
    state.tlsALPN = " \"h2, http/1.1\" ";
    state.tlsCertificateSHA256 = "";
    // A failed key import has to travel with the draft. The draft is what gets validated, and it
    // could not otherwise tell a failed import from a certificate that was never chosen.
    state.clientCertificate.importProblem = KeyImportProblem::of(KeyImportProblem::Case::unreadable);
    state.outboundInterface = OutboundInterface{"enp3s0", "Ethernet", false};
    const ProxyDraft draft = state.currentDraft();
    EXPECT_EQ(draft.name, "Office");
    EXPECT_EQ(draft.port, 8443);
    EXPECT_EQ(draft.username, std::optional<std::string>("alice"));
    EXPECT_EQ(draft.tls.serverName, std::optional<std::string>("sni.example"));
    EXPECT_EQ(draft.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    // Texts go in as typed; the saved form drops the empty ones.
    EXPECT_EQ(draft.tls.certificateSHA256, std::optional<std::string>(""));
    EXPECT_EQ(draft.clientCertificateImportProblem, KeyImportProblem::of(KeyImportProblem::Case::unreadable));
    EXPECT_EQ(draft.outboundInterface->name, "enp3s0");

    // A proxy on this computer has no interface rows, so none reaches the draft; a direct entry keeps it.
    state.host = "localhost";
    EXPECT_EQ(state.currentDraft().outboundInterface, std::nullopt);
    // The host is still localhost and the interface was never set again. It comes back because the
    // earlier draft left it out without clearing the state's own field.
    state.kind = ProxyDraft::Kind::direct;
    EXPECT_EQ(state.currentDraft().outboundInterface->name, "enp3s0");
}

TEST_F(ProxyFormStateTest, AVMessProxyWithoutBodyProtectionHasNoUDPChoice) {
    ProxyFormState state(ProxyFormState::Mode::add());
    state.type = ProxyType::vmess;
    state.supportsUDP = true;
    EXPECT_EQ(state.currentDraft().supportsUDP, true);
    // Just the cipher changes between the two drafts, so the missing UDP choice is due to `zero`
    // and not to the VMess type. No value is expected rather than false, because the question does
    // not apply.
    state.vmessSecurity = VMessSecurity::zero;
    EXPECT_EQ(state.currentDraft().supportsUDP, std::nullopt);
    EXPECT_EQ(state.currentDraft().vmess.security, VMessSecurity::zero);
}

TEST_F(ProxyFormStateTest, EditingADirectEntryLoadsItsSwitchesAndInterface) {
    DirectEntryProfile::Values values;
    values.name = "Wired";
    // None of the setters is called on this entry, so the values checked below are what loading
    // puts in place of absent settings.
    const auto bare = DirectEntryProfile::insert(context, values);
    ProxyFormState state(ProxyFormState::Mode::edit(ProxyPageEntry::direct(bare)));
    state.loadEntry();
    EXPECT_EQ(state.name, "Wired");
    EXPECT_EQ(state.kind, ProxyDraft::Kind::direct);
    EXPECT_TRUE(state.dnsFollowsInterface);  // nothing stored: on
    EXPECT_FALSE(state.canReachPrivateNetwork);
    EXPECT_EQ(state.outboundInterface, std::nullopt);

    // This entry has each of the three settings turned away from what the bare one loads. A
    // setting that loadEntry() skipped would therefore show up as its default.
    const auto set = DirectEntryProfile::insert(context, values);
    set.setOutboundInterface(OutboundInterface{"wlan0", "Wi-Fi", true});
    set.setDNSFollowsInterface(false);
    set.setCanReachPrivateNetwork(true);
    ProxyFormState loaded(ProxyFormState::Mode::edit(ProxyPageEntry::direct(set)));
    loaded.loadEntry();
    EXPECT_FALSE(loaded.dnsFollowsInterface);
    EXPECT_TRUE(loaded.canReachPrivateNetwork);
    EXPECT_EQ(loaded.outboundInterface, (OutboundInterface{"wlan0", "Wi-Fi", true}));
    // No value from validate() means that nothing is wrong. The loaded entry can be saved again
    // without the user touching a field.
    EXPECT_EQ(loaded.currentDraft().validate(), std::nullopt);
}

// A round trip for each group of options: a stored profile is loaded into the form, and the draft
// made from the fields must equal the one made straight from the profile. If the form forgets an
// option, opening and saving a proxy would silently lose it, so a new stored option needs a
// profile that carries it here.
TEST_F(ProxyFormStateTest, EditingAStoredProxyLoadsTheDraftItWasMadeFrom) {
    ProxyTLSOptions tls;
    tls.serverName = "sni.example";
    tls.alpn = {"h2", "http/1.1"};
    // An Ed25519 private key is 32 bytes long, hence the size of the filler.
    tls.clientIdentity = ProxyKeyMaterial{ProxyKeyMaterial::Kind::ed25519, Bytes(32, 1), {}};
    ProxyStreamOptions ws;
    ws.security = StreamSecurity::tls();
    ws.transport = ProxyStreamOptions::Transport::webSocket;
    ws.path = "/ws";
    ws.host = "cdn.example";
    ws.headers = {{"X-A", "1"}, {"X-B", "two words"}};
    ws.maxEarlyData = 2048;

    std::vector<ProxyServerProfile> stored;
    auto vmess = proxy("VMess", ProxyType::vmess, "v.example", 443);
    vmess.setTLSOptions(tls);
    vmess.setStreamOptions(ws);
    vmess.setVMessOptions(VMessOptions{VMessSecurity::aes128GCM});
    vmess.setPacketEncodingOption(V2RayPacketEncoding::xudp);
    vmess.setSupportedProtocols(SupportedProtocols::both);
    vmess.setFailureBehavior(ProxyFailureBehavior::direct);
    // The id belongs to no stored proxy. Loading has to carry it over as it is, without looking it
    // up and dropping it.
    vmess.setFrontProxyID(UUID::random());
    stored.push_back(vmess);
    auto hysteria2 = proxy("Hy2", ProxyType::hysteria2, "h.example", 443);
    hysteria2.setHysteria2Options(Hysteria2Options{HopPortSet::parse("20000-20010"), HopInterval::parse("20"), std::nullopt, 100});
    stored.push_back(hysteria2);
    auto tuic = proxy("TUIC", ProxyType::tuic, "t.example", 443);
    // TUIC identifies its user by a UUID, so the user name has to be a well-formed one.
    tuic.setUsername("9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d");
    tuic.setTUICOptions(TUICOptions{TUICOptions::UDPRelayMode::quic, std::nullopt, std::nullopt});
    stored.push_back(tuic);
    auto ssh = proxy("SSH", ProxyType::ssh, "s.example", 22);
    ssh.setUsername("u");
    ssh.setSSHOptions(SSHOptions{{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOne"}, false, std::nullopt});
    stored.push_back(ssh);
    // The host must not be this computer, because the draft of such a proxy leaves out its
    // interface and the interface set below would not survive the trip.
    auto socks = proxy("SOCKS", ProxyType::socks5, "10.0.0.2", 1080);
    socks.setOutboundInterface(OutboundInterface{"enp3s0", "Ethernet", false});
    socks.setCanReachPrivateNetwork(true);
    socks.setPrivateNetworkRoutes("10.2.2.0/24");
    stored.push_back(socks);

    for (const ProxyServerProfile& profile : stored) {
        ProxyFormState state(ProxyFormState::Mode::edit(ProxyPageEntry::server(profile)));
        state.loadEntry();
        // Both sides are normalized first. The form holds empty texts where the profile may hold
        // nothing at all, and without this step such fields would differ though they mean the
        // same.
        EXPECT_EQ(state.currentDraft().normalized(), proxyDraft(profile).normalized()) << profile.name();
        EXPECT_EQ(state.port, std::to_string(profile.port()));
    }

    // The same VMess profile again, now for what the draft comparison cannot show: the text put in
    // a field, the flags that open parts of the sheet, and the TLS options kept beside the fields.
    ProxyFormState loaded(ProxyFormState::Mode::edit(ProxyPageEntry::server(vmess)));
    loaded.loadEntry();
    // The stored list is joined with a comma and a blank, a form that currentDraft() splits into
    // the same two protocols.
    EXPECT_EQ(loaded.tlsALPN, "h2, http/1.1");
    EXPECT_TRUE(loaded.showingTLSOptions);
    EXPECT_TRUE(loaded.offersDirectOnFailureSwitch);
    EXPECT_EQ(loaded.supportsUDP, true);
    // The options are kept whole as they were stored, client identity included, so they can be
    // told apart later from what the user has changed in the fields.
    EXPECT_EQ(loaded.storedTLS, tls);
    // The counterpart with none of these settings stored. It shows that the flags above come from
    // the profile and are not simply on for each edited proxy.
    ProxyFormState plain(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy("H", ProxyType::http, "h", 80))));
    plain.loadEntry();
    EXPECT_EQ(plain.supportsUDP, std::nullopt);  // a stored HTTP proxy has no UDP switch
    EXPECT_FALSE(plain.showingTLSOptions);
    EXPECT_FALSE(plain.offersDirectOnFailureSwitch);
}

TEST_F(ProxyFormStateTest, AnUnreadableStoredPasswordIsLoggedWithoutItsValueAndLeavesTheFieldEmpty) {
    auto readable = proxy("Readable", ProxyType::socks5, "r.example", 1080);
    readable.setPassword("stored-secret");
    ProxyFormState ok(ProxyFormState::Mode::edit(ProxyPageEntry::server(readable)));
    ok.loadEntry();
    EXPECT_EQ(ok.password, "stored-secret");
    EXPECT_FALSE(ok.storedPasswordUnreadable);

    auto locked = proxy("Locked", ProxyType::socks5, "l.example", 1080);
    // Marks the password as held by the secret store, so loading asks the reader below for it
    // instead of taking it from the profile.
    locked.setPasswordKeychainMigrated(true);
    // The reader throws rather than returning no value: a store that cannot be opened is a
    // different case from a store that has no password.
    const ProxyServerProfile::KeychainPasswordReader lockedStore = [](const UUID&) -> std::optional<std::string> {
        throw std::runtime_error("the secret store is locked");
    };
    // The capture has to exist before loadEntry() runs, or the event it logs would be missed.
    platform::log::testing::LogCapture logs;
    ProxyFormState state(ProxyFormState::Mode::edit(ProxyPageEntry::server(locked)), lockedStore);
    state.loadEntry();
    EXPECT_TRUE(state.password.empty());
    // The flag tells the rest of the form that the empty field is not the user's wish.
    // passwordChange() and isReadyToSave() both depend on it.
    EXPECT_TRUE(state.storedPasswordUnreadable);
    EXPECT_EQ(state.host, "l.example");  // the rest still loads
    int events = 0;
    for (const std::string& text : logs.texts()) {
        // Other log lines may be captured as well, so the loop picks this event by its name. The
        // count at the end catches both a missing event and one logged twice.
        if (text.find("proxy-form-keychain-load-failed") == std::string::npos) continue;
        ++events;
        EXPECT_NE(text.find("name=Locked, error=the secret store is locked"), std::string::npos) << text;
    }
    EXPECT_EQ(events, 1);
}

TEST_F(ProxyFormStateTest, RouteDiagnosticsNameUnreachableEntriesAndTheLocalNetwork) {
    ProxyFormState state(ProxyFormState::Mode::add());
    state.localLinkNetworks = {"192.168.1.5/24", "fe80::1/64"};
    state.privateNetworkRoutes = "10.2.2.0/24; 8.8.8.0/24";
    state.refreshRouteDiagnostics();
    EXPECT_EQ(state.privateNetworkRoutesError, std::nullopt);
    EXPECT_EQ(state.unreachableRouteEntries, (std::vector<std::string>{"8.8.8.0/24"}));
    EXPECT_FALSE(state.routesCoverLocalNetwork);

    state.localLinkNetworks = {"192.168.1.5/24", "10.2.2.7/24"};
    state.refreshRouteDiagnostics();
    EXPECT_TRUE(state.routesCoverLocalNetwork);

    // Ranges, IPv6 and mapped IPv4 are judged by their address; entries are kept as written.
    state.privateNetworkRoutes = "10.0.0.1-10.0.0.9,\nfd00::/8, 2001:db8::/32 ;::ffff:10.0.0.1";
    state.refreshRouteDiagnostics();
    EXPECT_EQ(state.privateNetworkRoutesError, std::nullopt);
    EXPECT_EQ(state.unreachableRouteEntries, (std::vector<std::string>{"2001:db8::/32"}));
    EXPECT_FALSE(state.routesCoverLocalNetwork);

    // An unreadable text gives its error and nothing else.
    state.privateNetworkRoutes = "8.8.8.0/24, not an address";
    state.refreshRouteDiagnostics();
    ASSERT_TRUE(state.privateNetworkRoutesError.has_value());
    EXPECT_FALSE(state.privateNetworkRoutesError->empty());
    EXPECT_TRUE(state.unreachableRouteEntries.empty());
    EXPECT_FALSE(state.routesCoverLocalNetwork);

    // Blanks and line breaks only clear all three.
    state.privateNetworkRoutes = "10.2.2.0/24, 8.8.8.8";
    state.refreshRouteDiagnostics();
    // Asserted rather than expected: the flag must be on now, or the check after the blank text
    // would pass without anything having been cleared.
    ASSERT_TRUE(state.routesCoverLocalNetwork);
    state.privateNetworkRoutes = " \n\t ";
    state.refreshRouteDiagnostics();
    EXPECT_EQ(state.privateNetworkRoutesError, std::nullopt);
    EXPECT_TRUE(state.unreachableRouteEntries.empty());
    EXPECT_FALSE(state.routesCoverLocalNetwork);
}

TEST_F(ProxyFormStateTest, AppearingLoadsTheEntryTheDirectoryAndTheDiagnostics) {
    auto front = proxy("Front", ProxyType::socks5, "f.example", 1080);
    auto edited = proxy("Edited", ProxyType::socks5, "e.example", 1080);
    edited.setPrivateNetworkRoutes("10.2.2.0/24, 8.8.8.0/24");
    const auto addresses = LocalInterfaceAddressSnapshot::fromTexts({"10.2.2.7"}, {"10.2.2.7/24"}, {});
    ProxyFormState state(ProxyFormState::Mode::edit(ProxyPageEntry::server(edited)));
    // The diagnostics need both the entry's routes and the link networks, so they have to run
    // after those two are in place. Run earlier, they would judge an empty text and report
    // nothing.
    state.appear(addresses, context);
    EXPECT_EQ(state.localLinkNetworks, (std::vector<std::string>{"10.2.2.0/24"}));
    EXPECT_EQ(state.name, "Edited");
    EXPECT_EQ(state.unreachableRouteEntries, (std::vector<std::string>{"8.8.8.0/24"}));
    EXPECT_TRUE(state.routesCoverLocalNetwork);
    std::vector<std::string> names;
    for (const auto& entry : state.directory.proxies) names.push_back(entry.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "Front"), names.end());
}

// The readiness of a sheet whose draft itself is valid: what the password field, the SSH credentials
// and the host key behind a front proxy add.
TEST_F(ProxyFormStateTest, ReadinessTableBeyondTheDraftsOwnChecks) {
    auto front = proxy("Front", ProxyType::socks5, "f.example", 1080);
    // One case of the table. `password` is the text of the password field, which for VLESS holds
    // the user's UUID or name, and `more` adds what the common fields do not cover; its default
    // does nothing, so most rows leave it out.
    struct Row {
        const char* what;
        ProxyType type;
        std::string password;
        bool ready;
        std::function<void(ProxyFormState&)> more = [](ProxyFormState&) {};
    };
    // The text is 36 characters long, above the 30 bytes allowed for a plain VLESS name. It is
    // accepted because it is a UUID and not because of its length.
    const std::string uuid = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    const std::vector<Row> rows{
        {"a Trojan proxy without a password", ProxyType::trojan, "", false},
        {"a Trojan proxy with one", ProxyType::trojan, "pw", true},
        {"a Trojan proxy whose stored password could not be read", ProxyType::trojan, "", true,
         [](ProxyFormState& s) { s.storedPasswordUnreadable = true; }},
        {"a VLESS user name of 31 bytes", ProxyType::vless, std::string(31, 'a'), false},
        {"a VLESS user name of 30 bytes", ProxyType::vless, std::string(30, 'a'), true},
        {"a VLESS UUID", ProxyType::vless, uuid, true},
        {"a 2022 cipher with a password that is no key", ProxyType::shadowsocks, "not a key", false,
         [](ProxyFormState& s) { s.shadowsocksMethod = ShadowsocksMethod::blake3AES256GCM; }},
        {"the same password with aes-256-gcm", ProxyType::shadowsocks, "not a key", true},
        {"Shadowsocks without encryption needs no password", ProxyType::shadowsocks, "", true,
         [](ProxyFormState& s) { s.shadowsocksMethod = ShadowsocksMethod::none; }},
        {"SSH with neither password nor key", ProxyType::ssh, "", false},
        {"SSH with a password", ProxyType::ssh, "pw", true},
        {"SSH behind a front proxy with no host key", ProxyType::ssh, "pw", false,
         [&](ProxyFormState& s) { s.frontProxyID = front.id(); }},
        {"SSH behind a front proxy that accepts any host key", ProxyType::ssh, "pw", true,
         [&](ProxyFormState& s) {
             // Behind a front proxy an SSH entry needs either a host key or this consent. The row
             // before sets the front proxy alone and is not ready.
             s.frontProxyID = front.id();
             s.sshFields.acceptsAnyHostKey = true;
         }},
        {"an HTTP proxy with an empty optional password", ProxyType::http, "", true},
    };
    for (const Row& row : rows) {
        ProxyFormState state(ProxyFormState::Mode::add());
        state.name = "P";
        state.type = row.type;
        state.host = "10.0.0.5";
        state.port = "443";
        state.username = row.type == ProxyType::ssh ? "root" : "";
        // The type was assigned directly, so the stream settings that belong to it are set by hand
        // too.
        state.streamFields.stream = ProxyDraft::defaultStream(row.type);
        state.password = row.password;
        // Runs after the common fields so that a row can override them.
        row.more(state);
        // The draft must be valid by itself first. A row that then is not ready fails for the
        // reason it names, and not because of a missing name, host or port.
        ASSERT_EQ(state.currentDraft().validate(), std::nullopt) << row.what;
        EXPECT_EQ(state.isReadyToSave(), row.ready) << row.what;
    }
}

TEST_F(ProxyFormStateTest, TheUDPSwitchShowsTheTypesDefaultAndWhatAFrontProxyAllows) {
    auto front = proxy("Front", ProxyType::socks5, "f.example", 1080);
    ProxyFormState state(ProxyFormState::Mode::add());
    EXPECT_TRUE(state.showsUDPRelay());
    EXPECT_TRUE(state.udpRelayIsOn()) << "SOCKS5 relays UDP by default";
    // The front proxy overrides what the switch shows and locks it. Removing it below makes the
    // switch usable again.
    state.frontProxyID = front.id();
    EXPECT_FALSE(state.udpRelayIsOn()) << "not behind a front proxy";
    EXPECT_TRUE(state.udpRelayIsDisabled());
    state.frontProxyID.reset();
    state.setUDPRelayOn(false);
    EXPECT_FALSE(state.udpRelayIsOn());
    state.choose(ProxyFormState::TypeChoice::proxy(ProxyType::http));
    EXPECT_FALSE(state.showsUDPRelay());
    // Assigned without choose(), so the UDP choice set two lines further down is held against the
    // `zero` cipher: the choice says on, the switch still shows off.
    state.type = ProxyType::vmess;
    state.vmessSecurity = VMessSecurity::zero;
    state.supportsUDP = true;
    EXPECT_FALSE(state.udpRelayIsOn()) << "the zero cipher carries no UDP";
    EXPECT_TRUE(state.udpRelayIsDisabled());
    EXPECT_EQ(state.currentDraft().supportsUDP, std::nullopt);
    // The UDP choice is still true from the VMess step. With the same front proxy that turned
    // SOCKS5 off, Trojan shows it as on, so the limit depends on the type.
    state.type = ProxyType::trojan;
    state.frontProxyID = front.id();
    EXPECT_TRUE(state.udpRelayIsOn()) << "Trojan keeps its switch behind a front proxy";
}

TEST_F(ProxyFormStateTest, AQUICKindLeavesItsFrontProxyOutOfTheDraftButKeepsIt) {
    auto front = proxy("Front", ProxyType::socks5, "f.example", 1080);
    ProxyFormState state(ProxyFormState::Mode::add());
    state.frontProxyID = front.id();
    EXPECT_EQ(state.currentDraft().frontProxyID, front.id());
    // The front proxy is masked and not erased: the state keeps the id while the draft and
    // hasFrontProxy() act as if there were none. Trying a QUIC type and going back therefore costs
    // the user nothing.
    state.type = ProxyType::hysteria2;
    EXPECT_TRUE(state.frontProxyUnsupported());
    EXPECT_EQ(state.currentDraft().frontProxyID, std::nullopt);
    EXPECT_FALSE(state.hasFrontProxy());
    state.type = ProxyType::socks5;
    EXPECT_EQ(state.currentDraft().frontProxyID, front.id()) << "the earlier choice comes back";
}

// Three answers have to be kept apart: no value leaves the stored password alone, an empty text
// removes it, and any other text replaces it.
TEST_F(ProxyFormStateTest, ThePasswordChangeOfAnUpdateFollowsTheField) {
    ProxyFormState state(ProxyFormState::Mode::add());
    EXPECT_EQ(state.passwordChange(), std::optional<std::string>(std::string())) << "an empty field clears";
    // Without this flag, saving some other change while the secret store is locked would look like
    // an emptied field and wipe the password.
    state.storedPasswordUnreadable = true;
    EXPECT_EQ(state.passwordChange(), std::nullopt) << "an unreadable stored password is kept";
    // The flag is still set here, but typed text wins over it, so a user can replace a password
    // that cannot be read.
    state.password = "new";
    EXPECT_EQ(state.passwordChange(), std::optional<std::string>("new"));
}

TEST_F(ProxyFormStateTest, TheTitleFollowsTheModeAndTheKind) {
    ProxyFormState adding(ProxyFormState::Mode::add());
    EXPECT_EQ(adding.titleKey(), "Add Proxy");
    adding.choose(ProxyFormState::TypeChoice::direct());
    EXPECT_EQ(adding.titleKey(), "Add Direct Entry");
    ProxyFormState editing(ProxyFormState::Mode::edit(ProxyPageEntry::direct(DirectEntryProfile::insert(context, {}))));
    // Loading sets the kind to direct, and the title follows the kind.
    editing.loadEntry();
    EXPECT_EQ(editing.titleKey(), "Edit Direct Entry");
}

TEST_F(ProxyFormStateTest, ErrorMessagesOfAFailedWrite) {
    // The parameter is generic so that the exception pointer holds the error's own type. Taken as
    // a common base class by value, the error would be sliced and the function could not tell the
    // cases apart.
    const auto message = [](auto error) {
        return ProxyFormState::saveErrorMessage(std::make_exception_ptr(error), AppLanguage::english);
    };
    EXPECT_EQ(message(ProxyEditingService::Failure::nameTaken(ExistingObject{UUID::random(), "Home"})),
              "A proxy named \"Home\" already exists. Choose another name.");
    // The detail \"locked\" does not appear in the message; the user is told what to do instead.
    EXPECT_EQ(message(ProxyEditingService::Failure::keychain("locked")),
              "The secret store did not keep the password. Unlock the login keyring, then try again.");
    EXPECT_EQ(message(ProxyEditingService::Failure::frontProxy(ProxyEditingService::FrontProxyProblem::cycle("B"))),
              ProxyEditingService::FrontProxyProblem::cycle("B").message(AppLanguage::english));
    // Errors without a wording of their own show the text they carry.
    EXPECT_EQ(message(EditingSaveFailure("disk full")), "disk full");
    EXPECT_EQ(message(std::runtime_error("other")), "other");
}

TEST_F(ProxyFormStateTest, EditingReadsWhatLeadsWhereSoTheFrontProxyRowLeavesOutWhatLeadsBack) {
    auto a = proxy("A", ProxyType::socks5, "a.example", 1080);
    auto b = proxy("B", ProxyType::socks5, "b.example", 1080);
    auto c = proxy("C", ProxyType::socks5, "c.example", 1080);
    // B already goes through A. If A could choose B as its front proxy, traffic would run from A
    // to B and back to A.
    b.setFrontProxyID(a.id());
    context.save();
    const auto names = [](const std::vector<OutboundDirectory::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.name);
        return out;
    };
    ProxyFormState editing(ProxyFormState::Mode::edit(ProxyPageEntry::server(a)));
    editing.appear(LocalInterfaceAddressSnapshot{}, context);
    // A is left out as the entry being edited and B because it leads back to A, which leaves C.
    EXPECT_EQ(names(editing.frontProxyChoices().proxies), (std::vector<std::string>{"C"}));
    ProxyFormState adding(ProxyFormState::Mode::add());
    adding.appear(LocalInterfaceAddressSnapshot{}, context);
    // Nothing can lead to a proxy that does not exist yet, so adding offers all three.
    EXPECT_EQ(names(adding.frontProxyChoices().proxies), (std::vector<std::string>{"A", "B", "C"}));
}

} // namespace
} // namespace muvelo
