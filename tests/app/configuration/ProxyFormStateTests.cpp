// The proxy sheet's state without its widgets: initial values, the type picker, the draft it describes
// and a direct entry's loading.
#include "app/configuration/ProxyFormState.h"
#include "tests/app/configuration/ConfigurationTestSupport.h"

namespace muvelo {
namespace {

using namespace configtest;
using Choice = ProxyFormState::TypeChoice;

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
    EXPECT_EQ(state.supportsUDP, std::nullopt);
    EXPECT_EQ(state.typeChoices(), (std::vector<Choice>{Choice::proxy(ProxyType::socks5), Choice::proxy(ProxyType::http),
                                                        Choice::proxy(ProxyType::https), Choice::direct()}));
    state.loadDirectEntry();  // nothing to load in add mode
    EXPECT_EQ(state.kind, ProxyDraft::Kind::proxy);
}

TEST_F(ProxyFormStateTest, EditingOffersTheThreePlainTypesAndTheStoredOne) {
    ProxyFormState vmess(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy("V", ProxyType::vmess, "v", 443))));
    EXPECT_EQ(vmess.typeChoices(), (std::vector<Choice>{Choice::proxy(ProxyType::socks5), Choice::proxy(ProxyType::http),
                                                        Choice::proxy(ProxyType::https), Choice::proxy(ProxyType::vmess)}));
    ProxyFormState http(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy("H", ProxyType::http, "h", 80))));
    EXPECT_EQ(http.typeChoices(), (std::vector<Choice>{Choice::proxy(ProxyType::socks5), Choice::proxy(ProxyType::http),
                                                       Choice::proxy(ProxyType::https)}));
    ProxyFormState direct(ProxyFormState::Mode::edit(ProxyPageEntry::direct(DirectEntryProfile::insert(context, {}))));
    EXPECT_TRUE(direct.typeChoices().empty());
}

TEST_F(ProxyFormStateTest, ChoosingATypeClearsTheUDPSwitchOnlyForAnotherType) {
    ProxyFormState state(ProxyFormState::Mode::add());
    int changes = 0;
    QObject::connect(&state, &ProxyFormState::changed, [&] { ++changes; });
    state.type = ProxyType::vless;
    state.supportsUDP = true;
    state.choose(Choice::proxy(ProxyType::vless));
    EXPECT_EQ(state.supportsUDP, true);
    state.choose(Choice::direct());
    EXPECT_EQ(state.kind, ProxyDraft::Kind::direct);
    EXPECT_EQ(state.type, ProxyType::vless);  // a direct choice keeps the type
    EXPECT_EQ(state.typeChoice(), Choice::direct());
    EXPECT_EQ(state.supportsUDP, true);
    state.choose(Choice::proxy(ProxyType::socks5));
    EXPECT_EQ(state.kind, ProxyDraft::Kind::proxy);
    EXPECT_EQ(state.supportsUDP, std::nullopt);
    EXPECT_EQ(state.typeChoice(), Choice::proxy(ProxyType::socks5));
    EXPECT_EQ(changes, 3);
}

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
    state.port = "+8443";
    state.username = "alice";
    state.password = "never-in-the-draft";
    state.tlsServerName = "sni.example";
    state.tlsALPN = " \"h2, http/1.1\" ";
    state.tlsCertificateSHA256 = "";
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
    state.kind = ProxyDraft::Kind::direct;
    EXPECT_EQ(state.currentDraft().outboundInterface->name, "enp3s0");
}

TEST_F(ProxyFormStateTest, AVMessProxyWithoutBodyProtectionHasNoUDPChoice) {
    ProxyFormState state(ProxyFormState::Mode::add());
    state.type = ProxyType::vmess;
    state.supportsUDP = true;
    EXPECT_EQ(state.currentDraft().supportsUDP, true);
    state.vmessSecurity = VMessSecurity::zero;
    EXPECT_EQ(state.currentDraft().supportsUDP, std::nullopt);
    EXPECT_EQ(state.currentDraft().vmess.security, VMessSecurity::zero);
}

TEST_F(ProxyFormStateTest, EditingADirectEntryLoadsItsSwitchesAndInterface) {
    DirectEntryProfile::Values values;
    values.name = "Wired";
    const auto bare = DirectEntryProfile::insert(context, values);
    ProxyFormState state(ProxyFormState::Mode::edit(ProxyPageEntry::direct(bare)));
    state.loadDirectEntry();
    EXPECT_EQ(state.name, "Wired");
    EXPECT_EQ(state.kind, ProxyDraft::Kind::direct);
    EXPECT_TRUE(state.dnsFollowsInterface);  // nothing stored: on
    EXPECT_FALSE(state.canReachPrivateNetwork);
    EXPECT_EQ(state.outboundInterface, std::nullopt);

    const auto set = DirectEntryProfile::insert(context, values);
    set.setOutboundInterface(OutboundInterface{"wlan0", "Wi-Fi", true});
    set.setDNSFollowsInterface(false);
    set.setCanReachPrivateNetwork(true);
    ProxyFormState loaded(ProxyFormState::Mode::edit(ProxyPageEntry::direct(set)));
    loaded.loadDirectEntry();
    EXPECT_FALSE(loaded.dnsFollowsInterface);
    EXPECT_TRUE(loaded.canReachPrivateNetwork);
    EXPECT_EQ(loaded.outboundInterface, (OutboundInterface{"wlan0", "Wi-Fi", true}));
    EXPECT_EQ(loaded.currentDraft().validate(), std::nullopt);
}

} // namespace
} // namespace muvelo
