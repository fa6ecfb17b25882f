// A stored proxy: its password, its option records read from the stored texts and written back, and
// its transfer record.
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyPageEntry.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/TempDir.h"

namespace muvelo {
namespace {

using namespace configtest;

struct ProxyServers : StoreFixture {
    std::vector<UUID> keychainReads;
    // Finds no item unless a test assigns another answer. It is looked up at the time of each
    // call, so a new answer takes effect without rebuilding the readers below.
    std::function<std::optional<std::string>(const UUID&)> keychainAnswer = [](const UUID&) { return std::nullopt; };
    // The secret store the app hands in, answering as the test says and noting what it was asked.
    const ProxyServerProfile::KeychainPasswordReader secretStore = [this](const UUID& id) {
        // The ID is noted before the answer is asked for, so a read is counted even when the
        // answer throws.
        keychainReads.push_back(id);
        return keychainAnswer(id);
    };
    // The form of reader that makeDTO takes: it is handed the row and not just an ID, so the row's
    // own stored password can be tried before the secret store.
    const ProxyServerProfile::PasswordReader passwords = [this](const ProxyServerProfile& row) {
        return row.readPassword(secretStore);
    };

    // Writes a raw value past the typed setters. This lets a test store forms that the setters
    // would normalise or leave out, such as unknown texts and numbers out of range.
    void store(const ProxyServerProfile& proxy, const char* property, Value value) {
        proxy.object()->setValue(property, std::move(value));
    }
};

// The record's own text comes first. The secret store is asked when there is no such text and the
// row is marked as having its password there.
TEST_F(ProxyServers, ThePasswordComesFromTheRecordElseFromTheSecretStoreOnlyForMarkedRows) {
    struct Case {
        const char* name;
        // Absent and empty are different here: an empty stored text is a password of its own and
        // ends the search, so the first row reads "" and not "secret".
        std::optional<std::string> stored;
        // Three states are stored, but false and absent act alike: in both rows the item exists,
        // yet the read gives nothing and the store is not asked.
        std::optional<bool> inKeychain;
        std::optional<std::string> item;
        std::optional<std::string> reads;
        bool asksKeychain;
    };
    const Case cases[] = {
        {"an empty stored text counts", "", true, "secret", "", false},
        {"a marked row with an item", std::nullopt, true, "secret", "secret", true},
        {"a marked row without an item", std::nullopt, true, std::nullopt, std::nullopt, true},
        {"not marked", std::nullopt, false, "secret", std::nullopt, false},
        {"mark absent", std::nullopt, std::nullopt, "secret", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the list is emptied to let the count below cover just
        // the current case.
        keychainReads.clear();
        keychainAnswer = [&c](const UUID&) { return c.item; };
        auto proxy = this->proxy(c.name, ProxyType::http, "h", 1);
        proxy.setPassword(c.stored);
        proxy.setPasswordKeychainMigrated(c.inKeychain);
        EXPECT_EQ(proxy.readPassword(secretStore), c.reads);
        // Counts the calls as well as the result. A needless question to the secret store would
        // return the right password in some rows and go unnoticed otherwise.
        EXPECT_EQ(keychainReads.size(), c.asksKeychain ? 1u : 0u);
    }
}

TEST_F(ProxyServers, TheProxiesPageSearchFindsByNameAddressAndKindAndADirectEntryOnlyByName) {
    DirectEntryProfile::Values directValues;
    directValues.name = "Café Wi-Fi";
    // The rows below refer to these entries by position. The last one is an HTTP proxy with
    // "vmess" in its name, so a search for that word has to match by kind for entries 0 and 3 and
    // by name for entry 4.
    const std::vector<ProxyPageEntry> entries = {
        ProxyPageEntry::server(proxy("Tokyo", ProxyType::vmess, "jp.example.net", 443)),
        ProxyPageEntry::direct(DirectEntryProfile::insert(context, directValues)),
        ProxyPageEntry::server(proxy("Résumé box", ProxyType::socks5, "::1", 1080)),
        ProxyPageEntry::server(proxy("Osaka", ProxyType::vmess, "10.0.0.2", 8443)),
        ProxyPageEntry::server(proxy("vmess-named", ProxyType::http, "h", 8080)),
    };
    struct Case {
        const char* search;
        std::vector<std::size_t> found;
    };
    // The search text is trimmed, line breaks included, and a blank one finds everything. An
    // address is matched as host and port joined by a colon, so "example.net:443" finds the first
    // entry through the end of its host, and "8443" finds the fourth through its port.
    const Case cases[] = {
        {"", {0, 1, 2, 3, 4}},
        {" \t\n ", {0, 1, 2, 3, 4}},
        {"  vmess \n", {0, 3, 4}},                 // by the kind's display name, and one by its name
        {"VMESS", {0, 3, 4}},
        {"resume", {2}},                            // without letter case and diacritics
        {"CAFE", {1}},                              // a direct entry by its name
        {"SOCKS5", {2}},
        {"direct", {}},                             // a direct entry has no kind or address to be found by
        {"::1:1080", {2}},                          // the address text, host bare
        {"example.net:443", {0}},
        {"8443", {3}},
        {"nothing like it", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        std::vector<ProxyPageEntry> expected;
        // The expected list keeps the order of the page, so the comparison also fails if the
        // filter finds the right entries but reorders them.
        for (std::size_t i : c.found) expected.push_back(entries[i]);
        EXPECT_EQ(filterProxyPageEntries(entries, c.search), expected);
    }
}

// Separates the value a row gets when it is created from the one worked out when a row has none
// stored.
TEST_F(ProxyServers, UDPSupportDefaultsByKindAndTheAddressKeepsAnIPv6HostBare) {
    EXPECT_EQ(proxy("s", ProxyType::socks5, "h", 1).supportedProtocols(), SupportedProtocols::both);
    EXPECT_EQ(proxy("ss", ProxyType::shadowsocks, "h", 1).supportedProtocols(), SupportedProtocols::tcpOnly);
    auto old = proxy("old", ProxyType::http, "::1", 1080);
    // Clears the stored choice. The effective value must then come from the kind at the time of
    // reading: TCP for HTTP, and both protocols once the same row becomes Hysteria2.
    old.setSupportedProtocols(std::nullopt);
    EXPECT_EQ(old.effectiveSupportedProtocols(), SupportedProtocols::tcpOnly);
    old.setType(ProxyType::hysteria2);
    EXPECT_EQ(old.effectiveSupportedProtocols(), SupportedProtocols::both) << "the default follows the kind";
    // The host is joined to the port without brackets, so an IPv6 address reads "::1:1080", where
    // the last colon is the one before the port.
    EXPECT_EQ(old.addressText(), "::1:1080");
}

// Each case stores raw values in a new row and reads them through the typed getter. The cases
// differ in how much a bad value costs: it may fall back to a default, drop its own field, or make
// the whole record absent.
TEST_F(ProxyServers, OptionRecordsReadTheirStoredFormsAndTheirFallbacks) {
    using Read = std::function<void(const ProxyServerProfile&)>;
    struct Case {
        const char* name;
        ProxyType type;
        std::vector<std::pair<const char*, Value>> stored;
        // Each case brings its own check because the getters return different types. The checks
        // return void, as the ASSERT macros need, and a failed ASSERT leaves just that check, so
        // the loop goes on to the next case.
        Read check;
    };
    // Makes a std::string value explicitly, so that a literal is stored as text.
    const auto text = [](const char* t) { return Value(std::string(t)); };
    const Case cases[] = {
        {"no TLS values still give a TLS record", ProxyType::http, {},
         [](const auto& p) { EXPECT_EQ(p.tlsOptions(), ProxyTLSOptions{}); }},
        {"an ALPN list in quotes with an empty entry", ProxyType::https, {{"tlsALPN", text("\" h2 ,, http/1.1 \" ")}},
         [](const auto& p) { EXPECT_EQ(p.tlsOptions().alpn, (std::vector<std::string>{"h2", "http/1.1"})); }},
        {"one bad ALPN entry drops the whole list", ProxyType::https, {{"tlsALPN", text("h2, http 1.1")}},
         [](const auto& p) { EXPECT_TRUE(p.tlsOptions().alpn.empty()); }},
        {"an unknown VMess security reads auto", ProxyType::vmess, {{"vmessSecurity", text("AES-128-GCM")}},
         [](const auto& p) { EXPECT_EQ(p.vmessOptions(), VMessOptions{VMessSecurity::auto_}); }},
        {"an unknown obfs mode gives no Shadowsocks options", ProxyType::shadowsocks,
         {{"shadowsocksMethod", text("aes-256-gcm")}, {"shadowsocksObfs", text("HTTP")}},
         [](const auto& p) { EXPECT_EQ(p.shadowsocksOptions(), std::nullopt); }},
        {"ShadowTLS 3 with nothing else, UDP port 0", ProxyType::shadowsocks,
         {{"shadowsocksMethod", text("aes-256-gcm")}, {"shadowTLSVersion", std::int64_t{3}}, {"shadowsocksUDPPort", std::int64_t{0}}},
         [](const auto& p) {
             auto options = p.shadowsocksOptions();
             ASSERT_TRUE(options);
             // Version 3 alone is enough for a ShadowTLS record; the missing server name and
             // password read as empty texts and do not make it absent.
             EXPECT_EQ(options->shadowTLS, (ShadowTLSOptions{ShadowTLSVersion::v3, "", ""}));
             // A stored 0 fits in 16 bits and is read as it stands, unlike the form's port text,
             // where "0" is malformed.
             EXPECT_EQ(options->udpPort, std::uint16_t{0});
         }},
        {"ShadowTLS 1 and a port out of range give neither", ProxyType::shadowsocks,
         {{"shadowsocksMethod", text("none")}, {"shadowTLSVersion", std::int64_t{1}}, {"shadowsocksUDPPort", std::int64_t{70000}}},
         [](const auto& p) {
             const auto options = p.shadowsocksOptions();
             // The record itself survives: version 1 and port 70000, which is above 65535, cost
             // just their own fields. An unknown obfs mode, as in an earlier case, makes the whole
             // record absent instead.
             ASSERT_TRUE(options);
             EXPECT_EQ(options->shadowTLS, std::nullopt);
             EXPECT_EQ(options->udpPort, std::nullopt);
         }},
        {"VLESS with blank or none encryption and no flow has no options", ProxyType::vless,
         {{"vlessEncryption", text(" none ")}}, [](const auto& p) { EXPECT_EQ(p.vlessOptions(), std::nullopt); }},
        {"VLESS encryption is kept untrimmed", ProxyType::vless, {{"vlessEncryption", text("mlkem768x25519plus.x ")}},
         [](const auto& p) {
             const auto options = p.vlessOptions();
             ASSERT_TRUE(options);
             // The space at the end is kept, although " none " in the case before was recognised
             // in spite of its spaces: trimming serves the comparison and does not change the
             // value read.
             EXPECT_EQ(options->encryption, "mlkem768x25519plus.x ");
         }},
        {"a Trojan stream without a security says gets TLS", ProxyType::trojan, {{"streamTransport", text("ws")}},
         [](const auto& p) {
             const auto stream = p.streamOptions();
             ASSERT_TRUE(stream);
             // Nothing stored says which security to use, so the kind decides: TLS for Trojan, and
             // none for VMess in the next case.
             EXPECT_TRUE(stream->security.isTLS());
             // No path is stored either, and the getter fills in the root path.
             EXPECT_EQ(stream->path, "/");
         }},
        {"a VMess stream in the same state gets none", ProxyType::vmess, {{"streamTransport", text("tcp")}},
         [](const auto& p) {
             const auto stream = p.streamOptions();
             ASSERT_TRUE(stream);
             EXPECT_TRUE(stream->security.isNone());
         }},
        {"any other security text is REALITY, post-quantum unless stored", ProxyType::vless,
         {{"streamTransport", text("tcp")}, {"streamSecurity", text("TLS")}},
         [](const auto& p) {
             const auto stream = p.streamOptions();
             ASSERT_TRUE(stream);
             // The text "TLS" does not select TLS here. The pointer is null for a stream that is
             // not REALITY, so it is asserted before it is used.
             const auto* reality = stream->security.realityOptions();
             ASSERT_NE(reality, nullptr);
             EXPECT_TRUE(reality->postQuantum);
         }},
        {"without a transport there is no stream at all", ProxyType::vmess,
         {{"streamPath", text("/ws")}, {"streamHeaders", text("Host: a")}},
         [](const auto& p) { EXPECT_EQ(p.streamOptions(), std::nullopt); }},
        {"plain packet encoding reads as none", ProxyType::vmess, {{"packetEncoding", text("plain")}},
         [](const auto& p) { EXPECT_EQ(p.packetEncodingOption(), std::nullopt); }},
        {"Hysteria2 with only a bandwidth", ProxyType::hysteria2, {{"hysteria2DownloadMbps", std::int64_t{50}}},
         [](const auto& p) { EXPECT_EQ(p.hysteria2Options(), (Hysteria2Options{{}, {}, {}, 50})); }},
        {"Hysteria2 with nothing of its own", ProxyType::hysteria2, {},
         [](const auto& p) { EXPECT_EQ(p.hysteria2Options(), std::nullopt); }},
        {"TUIC native without ports has no options", ProxyType::tuic, {{"tuicUDPRelayMode", text("native")}},
         [](const auto& p) { EXPECT_EQ(p.tuicOptions(), std::nullopt); }},
        {"TUIC eleven ports keep them and drop a 30 s interval", ProxyType::tuic,
         {{"tuicPorts", text("20000-20010")}, {"tuicHopInterval", text("30")}},
         [](const auto& p) {
             const auto options = p.tuicOptions();
             ASSERT_TRUE(options && options->ports);
             // The range includes both ends: 20010 - 20000 + 1 = 11 ports.
             EXPECT_EQ(options->ports->count(), 11);
             // 30 seconds reads as no interval of its own even though there are several ports to
             // hop between. In the next case 60 seconds is dropped as well, there because a single
             // port leaves nothing to hop to.
             EXPECT_EQ(options->hopInterval, std::nullopt);
         }},
        {"TUIC one port drops the interval too", ProxyType::tuic, {{"tuicPorts", text("443")}, {"tuicHopInterval", text("60")}},
         [](const auto& p) { EXPECT_EQ(p.tuicOptions(), std::nullopt); }},
        {"TrustTunnel at its defaults has no HTTP/2 options", ProxyType::trustTunnel,
         {{"http2MaxStreams", std::int64_t{3}}, {"http2UsesHTTP3", false}},
         [](const auto& p) { EXPECT_EQ(p.http2Options(), std::nullopt); }},
        {"H2-Connect never carries HTTP/3", ProxyType::h2Connect, {{"http2UsesHTTP3", true}, {"http2MaxStreams", std::int64_t{8}}},
         [](const auto& p) {
             const auto options = p.http2Options();
             ASSERT_TRUE(options);
             // HTTP/3 was stored as true and is still absent for this kind. The 8 streams keep the
             // record from being absent as a whole, so the field can be looked at.
             EXPECT_EQ(options->usesHTTP3, std::nullopt);
         }},
        {"SSH host keys on CRLF lines with blank lines between", ProxyType::ssh,
         {{"sshHostKeys", text(" ssh-ed25519 AAA \r\n\r\n ecdsa BBB\r\n")}},
         [](const auto& p) {
             const auto options = p.sshOptions();
             ASSERT_TRUE(options);
             // The spaces and the carriage return at the ends of a line are removed, blank lines
             // give no key, and the order of the keys is kept.
             EXPECT_EQ(options->hostKeys, (std::vector<std::string>{"ssh-ed25519 AAA", "ecdsa BBB"}));
         }},
        {"AnyTLS client trimmed of spaces", ProxyType::anytls, {{"anytlsClient", text("  mine  ")}},
         [](const auto& p) { EXPECT_EQ(p.anytlsOptions(), AnyTLSOptions{"mine"}); }},
        {"kind options of another kind are ignored", ProxyType::http, {{"vmessSecurity", text("zero")}},
         [](const auto& p) { EXPECT_EQ(p.vmessOptions(), std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = this->proxy(c.name, c.type, "h", 1);
        // The values go in after the row exists and through the raw path, so the getter meets
        // exactly what the case lists.
        for (const auto& [property, value] : c.stored) store(proxy, property, value);
        c.check(proxy);
    }
}

// One row is written again and again with different records. This checks the stored form, and also
// that a later write clears what an earlier one left behind. A default-constructed Value stands
// for an absent property.
TEST_F(ProxyServers, OptionRecordsAreStoredInTheirOneFormAndReadBackTheSame) {
    auto proxy = this->proxy("p", ProxyType::vless, "h", 1);

    proxy.setTLSOptions(ProxyTLSOptions{});
    EXPECT_EQ(proxy.storedValue("tlsOmitsServerName"), Value()) << "false is stored as absent";
    EXPECT_EQ(proxy.storedValue("tlsSkipsVerification"), Value());
    EXPECT_EQ(proxy.tlsOptions(), ProxyTLSOptions{});
    ProxyTLSOptions tls;
    // The list is stored as one text joined by a comma and a space, which the reader splits and
    // trims again.
    tls.alpn = {"h2", "http/1.1"};
    proxy.setTLSOptions(tls);
    EXPECT_EQ(proxy.storedValue("tlsALPN"), Value(std::string("h2, http/1.1")));

    RealityOptions reality;
    // The byte is chosen for its base64 form: three bytes FB FB FB split into the six-bit values
    // 62, 63, 47 and 59, and the first two are "+" and "/" in the standard alphabet. A key stored
    // in that alphabet would therefore be caught below.
    reality.publicKey = Bytes(32, 0xFB);
    // The first byte is below 0x10, so its leading zero must be kept: 0A BC is stored as "0abc",
    // in lower-case digits.
    reality.shortID = {0x0A, 0xBC};
    reality.serverName = "cover.example";
    ProxyStreamOptions stream;
    stream.security = StreamSecurity::reality(reality);
    proxy.setStreamOptions(stream);
    // Points into the stored value itself, so it has to be used before the next setStreamOptions
    // call replaces that value.
    const auto* keyText = std::get_if<std::string>(&proxy.storedValue("realityPublicKey"));
    ASSERT_NE(keyText, nullptr);
    // 32 bytes are 256 bits, which need 43 characters of six bits each; standard padding would
    // make it 44.
    EXPECT_EQ(keyText->size(), 43u);
    EXPECT_EQ(keyText->find_first_of("+/="), std::string::npos) << *keyText;
    EXPECT_EQ(proxy.storedValue("realityShortID"), Value(std::string("0abc")));
    EXPECT_EQ(proxy.storedValue("streamMaxEarlyData"), Value()) << "0 is stored as absent";
    EXPECT_EQ(proxy.streamOptions(), stream) << "read back unchanged";

    // The same row moves from REALITY to TLS, so the REALITY texts written above must go. The
    // XHTTP mode is set while the transport is WebSocket, and must not be stored because that
    // transport does not use it.
    stream.security = StreamSecurity::tls();
    stream.transport = ProxyStreamOptions::Transport::webSocket;
    stream.xhttpMode = XHTTPMode::streamUp;
    proxy.setStreamOptions(stream);
    EXPECT_EQ(proxy.storedValue("streamUsesTLS"), Value(true));
    for (const char* property : {"realityServerName", "realityPublicKey", "realityShortID", "realityFingerprint",
                                 "realityPostQuantum", "xhttpMode"}) {
        EXPECT_EQ(proxy.storedValue(property), Value()) << property;
    }
    // With the XHTTP transport the mode does apply, and this time it is left out because auto is
    // what an absent value stands for.
    stream.transport = ProxyStreamOptions::Transport::xhttp;
    stream.xhttpMode = XHTTPMode::auto_;
    proxy.setStreamOptions(stream);
    EXPECT_EQ(proxy.storedValue("xhttpMode"), Value()) << "auto is not stored";

    // Each value equals what its absence means: 3 streams, an empty header list and no HTTP/3.
    // None of the three properties is written.
    proxy.setHTTP2Options(HTTP2ProxyOptions{3, std::vector<WebSocketHeader>{}, false});
    for (const char* property : {"http2MaxStreams", "http2Headers", "http2UsesHTTP3"}) {
        EXPECT_EQ(proxy.storedValue(property), Value()) << property;
    }
    // A single port gives nothing to hop between, so neither the port nor its 60 second interval
    // is stored.
    proxy.setMASQUEOptions(MASQUEOptions{HopPortSet::parse("443"), HopInterval::parse("60")});
    EXPECT_EQ(proxy.storedValue("masquePorts"), Value());
    EXPECT_EQ(proxy.storedValue("masqueHopInterval"), Value());

    ShadowsocksOptions shadowsocks;
    // Two rules in one write: the host is stored without the spaces around it, and the path is
    // left out because the mode is tls.
    shadowsocks.obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::tls, std::string(" host "), std::string("/path")};
    proxy.setShadowsocksOptions(shadowsocks);
    EXPECT_EQ(proxy.storedValue("shadowsocksObfsURI"), Value()) << "tls mode keeps no path";
    EXPECT_EQ(proxy.storedValue("shadowsocksObfsHost"), Value(std::string("host")));
    // In http mode the path is kept and gets the leading slash it lacks, so "path" is stored as
    // "/path".
    shadowsocks.obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::http, std::nullopt, std::string("path")};
    proxy.setShadowsocksOptions(shadowsocks);
    EXPECT_EQ(proxy.storedValue("shadowsocksObfsURI"), Value(std::string("/path")));

    // An encryption of "none" means the same as no encryption text and is stored as absent, which
    // matches how the getter treats it.
    proxy.setVLESSOptions(VLESSOptions{VLESSFlow::none, std::string("none")});
    EXPECT_EQ(proxy.storedValue("vlessEncryption"), Value());
    // Passing no options at all must clear the flow that the call before could have stored.
    proxy.setVLESSOptions(std::nullopt);
    EXPECT_EQ(proxy.storedValue("vlessFlow"), Value());
}

// A failed read is not the same as a missing password. The transfer record is still made, and the
// failure is marked in it just for proxies that need a password.
TEST_F(ProxyServers, AnUnreadablePasswordMarksTheRecordWhereOneIsNeededAndIsLoggedOnceAMinutePerProxy) {
    platform::log::testing::LogCapture capture;
    // Throws where a missing item would return nullopt, which is how the rest of the code can tell
    // the two apart.
    keychainAnswer = [](const UUID&) -> std::optional<std::string> { throw KeychainError::read(-25308); };
    // The rows cover both sides of the rule: HTTP with a user name needs a password, HTTP without
    // one does not, and Trojan needs one without having a user name.
    auto withUser = proxy("With user", ProxyType::http, "h", 1);
    withUser.setUsername(std::string("me"));
    withUser.setPasswordKeychainMigrated(true);
    auto withoutUser = proxy("Plain", ProxyType::http, "h", 2);
    withoutUser.setPasswordKeychainMigrated(true);
    auto trojan = proxy("Trojan", ProxyType::trojan, "h", 3);
    trojan.setPasswordKeychainMigrated(true);

    // makeDTO catches the reader's error and sets the mark, so one unreadable password does not
    // stop the caller from getting the other values.
    EXPECT_TRUE(withUser.makeDTO(passwords).storedPasswordUnreadable);
    // This second read falls in the same minute as the first and leaves the password empty again.
    // It is also what the single log event below is measured against.
    EXPECT_EQ(withUser.makeDTO(passwords).password, std::nullopt);
    EXPECT_FALSE(withoutUser.makeDTO(passwords).storedPasswordUnreadable) << "an HTTP proxy without a user needs no password";
    EXPECT_TRUE(trojan.makeDTO(passwords).storedPasswordUnreadable);
    const std::string event = "[event=proxy-keychain-read-failed] name=With user, error=Failed to read password: -25308";
    EXPECT_EQ(countOf(capture.texts(), event), 1u) << "two reads within the minute: one event";
    // Moves the test's clock by exactly 60 seconds, the point at which the same proxy may be
    // logged again; the test does not wait.
    vt.advance(platform::runtime::Seconds(60));
    withUser.makeDTO(passwords);
    EXPECT_EQ(countOf(capture.texts(), event), 2u);
    // The limit is kept per proxy: Trojan was logged in the same minute as "With user", and the
    // read made after the clock moved did not concern it.
    EXPECT_EQ(countOf(capture.texts(), "[event=proxy-keychain-read-failed] name=Trojan, error=Failed to read password: -25308"), 1u);
    for (const std::string& line : capture.texts()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// The same store file is opened three times: with a key to write it, with the same key to prove it
// can be read, and without a key. The middle step shows that the failures at the end come from the
// missing key and not from the data.
TEST_F(ProxyServers, APasswordSealedUnderAKeyThatIsNotAvailableIsUnreadableNotAbsent) {
    testsupport::TempDir dir;
    const std::string path = dir.file("sealed.store");
    // Opens the file with a sealer whose key comes from a callback. Passing nullopt stands for a
    // key that cannot be had, while the file itself stays the same.
    auto sealedStore = [&](std::optional<Bytes> key) {
        auto configuration = PersistenceStack::fileStoreConfiguration(
            path, std::make_shared<platform::store::KeyedValueSealer>([key] { return key; }));
        return std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), configuration);
    };
    {
        // The container lives in a scope of its own, so it is released before the file is opened
        // again and later reads come from the file, not from its memory.
        auto container = sealedStore(Bytes(32, 9));
        ProxyServerProfile::Values values;
        values.name = "Sealed";
        values.type = ProxyType::trojan;
        values.host = "h";
        values.port = 443;
        auto proxy = ProxyServerProfile::insert(container->mainContext(), values);
        proxy.setPassword(std::string("sealed-password"));
        // The same Values object is used for the next row, so it gets a fresh ID; two rows must
        // not share one.
        values.id = UUID::random();
        values.name = "ShadowTLS";
        values.type = ProxyType::shadowsocks;
        auto shadowTLS = ProxyServerProfile::insert(container->mainContext(), values);
        // The method and the ShadowTLS version are needed as well as the password: without them
        // the row would have no ShadowTLS record, and the secret would not count as used.
        shadowTLS.object()->setValue("shadowsocksMethod", std::string("aes-256-gcm"));
        shadowTLS.object()->setValue("shadowTLSVersion", std::int64_t{3});
        shadowTLS.object()->setValue("shadowTLSPassword", std::string("sealed-shadowtls"));
        values.id = UUID::random();
        values.name = "HTTP";
        values.type = ProxyType::http;
        auto http = ProxyServerProfile::insert(container->mainContext(), values);
        // An HTTP proxy has no ShadowTLS, so this value is stored but belongs to another kind. It
        // checks below that an unreadable secret counts only where the kind uses it.
        http.object()->setValue("shadowTLSPassword", std::string("kept but not used"));
        // Without this the rows would not be in the file when the next container opens it.
        container->mainContext().save();
    }
    // Finds a row again by name in whichever container is open. It throws when there is none, so a
    // lost row ends the test with a clear message.
    auto named = [](ModelContainer& container, const std::string& name) {
        for (auto& proxy : ProxyServerProfile::fetchAll(container.mainContext()))
            if (proxy.name() == name) return proxy;
        throw std::runtime_error("no proxy " + name);
    };
    {
        auto container = sealedStore(Bytes(32, 9));
        EXPECT_EQ(named(*container, "Sealed").readPassword(secretStore), "sealed-password");
        EXPECT_FALSE(named(*container, "ShadowTLS").makeDTO(passwords).storedPasswordUnreadable);
        EXPECT_EQ(named(*container, "ShadowTLS").makeDTO(passwords).shadowsocks->shadowTLS->password, "sealed-shadowtls");
    }
    platform::log::testing::LogCapture capture;
    // Opening the store and listing its rows must work without the key, since the names are still
    // read below; it is the sealed values that fail.
    auto container = sealedStore(std::nullopt);
    // The mark covers a companion's secret too, not just the proxy's main password, which this row
    // never had.
    EXPECT_TRUE(named(*container, "ShadowTLS").makeDTO(passwords).storedPasswordUnreadable) << "its ShadowTLS password did not open";
    EXPECT_FALSE(named(*container, "HTTP").makeDTO(passwords).storedPasswordUnreadable) << "a secret its kind does not use";
    EXPECT_TRUE(contains(capture.texts(), "[event=proxy-keychain-read-failed] name=ShadowTLS, error=shadowTLSPassword is "
                                          "sealed under a key that is not available"));
    auto proxy = named(*container, "Sealed");
    // readPassword must throw and not return nullopt: an absent password would look as if none had
    // been set, and the caller could not warn about it.
    EXPECT_THROW(proxy.readPassword(secretStore), KeychainError);
    const ProxyProfileDTO dto = proxy.makeDTO(passwords);
    EXPECT_EQ(dto.password, std::nullopt);
    EXPECT_TRUE(dto.storedPasswordUnreadable) << "a trojan proxy needs its password";
    EXPECT_TRUE(keychainReads.empty()) << "no legacy item is asked for";
    for (const std::string& line : capture.texts()) EXPECT_EQ(line.find("sealed-password"), std::string::npos) << line;
}

// Sets values across the row and checks that they arrive in the transfer record, including the
// ones that the record has to fill in itself.
TEST_F(ProxyServers, TheTransferRecordCarriesEveryStoredValue) {
    auto proxy = this->proxy("Tokyo", ProxyType::vmess, "tokyo.example", 443, uuid(1));
    proxy.setUsername(std::string("user"));
    proxy.setPassword(std::string("pw"));
    proxy.setFailureBehavior(ProxyFailureBehavior::direct);
    proxy.setCanReachPrivateNetwork(true);
    proxy.setPrivateNetworkRoutes(std::string("10.0.0.0/8"));
    proxy.setOutboundInterface(OutboundInterface{"eth1", "Wired", true});
    // No proxy with this ID is inserted here. The ID is carried over as it stands, and the front
    // record stays absent in the result.
    proxy.setFrontProxyID(uuid(2));
    // This reader ignores the row and answers "given", while the row itself stores "pw". The
    // result shows that makeDTO takes the password from its reader and does not look at the stored
    // text itself.
    const ProxyProfileDTO dto = proxy.makeDTO([](const ProxyServerProfile&) { return std::string("given"); });
    EXPECT_EQ(dto.id, uuid(1));
    EXPECT_EQ(dto.password, "given") << "the reader handed in wins";
    EXPECT_FALSE(dto.storedPasswordUnreadable);
    EXPECT_EQ(dto.failureBehavior, ProxyFailureBehavior::direct);
    EXPECT_TRUE(dto.canReachPrivateNetwork);
    EXPECT_EQ(dto.outboundInterface, (OutboundInterface{"eth1", "Wired", true}));
    // No VMess value was stored, yet a VMess proxy still gets a record with the defaults, unlike
    // kinds whose options are absent when nothing is stored.
    EXPECT_EQ(dto.vmess, VMessOptions{});
    EXPECT_EQ(dto.frontProxyID, uuid(2));
    EXPECT_EQ(dto.front, std::nullopt);
    EXPECT_EQ(dto.createdAt, Date{10});
    // With the fixture's reader the row's stored text is used, so the same row now gives "pw"
    // where the first call gave "given".
    EXPECT_EQ(proxy.makeDTO(passwords).password, "pw");
}

} // namespace
} // namespace muvelo
