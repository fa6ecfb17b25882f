// What the Shadowsocks companion, Hysteria2, port-hopping and HTTP/2 sections keep as typed, and the
// rules by which their texts read, each as a table.
#include "app/proxies/ProxySectionFields.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using SFCase = ProxyDraft::Problem::Case;
using SFGecko = Hysteria2Obfuscation::Kind;

// A text reads in one of three ways: blank gives the default value, a number from 1 to 65535 gives
// a port, and the rest is malformed. Rows compare the whole value, so a malformed text must also
// leave the number at 0.
TEST(UDPPortText, ReadsAsNoPortAPortOrMalformed) {
    struct Row {
        const char* text;
        UDPPortText expected;
    };
    // Spaces and tabs around the number are dropped, but a line break is not, so "443\n" is
    // malformed. A plus sign and leading zeros are accepted: "00443" is 443. 65536 must be refused
    // and not wrap round to 0 in 16 bits, and the twenty-digit text must fail rather than
    // overflow.
    const Row rows[] = {
        {"", {}},
        {" \t ", {}},
        {" 443 ", {UDPPortText::Case::port, 443}},
        {"+443", {UDPPortText::Case::port, 443}},
        {"00443", {UDPPortText::Case::port, 443}},
        {"65535", {UDPPortText::Case::port, 65535}},
        {"1", {UDPPortText::Case::port, 1}},
        {"0", {UDPPortText::Case::malformed, 0}},
        {"-1", {UDPPortText::Case::malformed, 0}},
        {"65536", {UDPPortText::Case::malformed, 0}},
        {"99999999999999999999", {UDPPortText::Case::malformed, 0}},
        {"4 43", {UDPPortText::Case::malformed, 0}},
        {"443\n", {UDPPortText::Case::malformed, 0}},
        {"+", {UDPPortText::Case::malformed, 0}},
        {"443a", {UDPPortText::Case::malformed, 0}},
    };
    // The text is printed between quotes so that a failing row made of blanks can be told from the
    // empty one.
    for (const Row& row : rows) EXPECT_EQ(parseUDPPortText(row.text), row.expected) << '"' << row.text << '"';
}

TEST(CompanionFields, LoadFromStoredOptions) {
    // No stored options must give the same fields as a new form: switched off, with version 3
    // already chosen for when it is switched on.
    const ShadowTLSFormFields noTLS{std::nullopt};
    EXPECT_EQ(noTLS, ShadowTLSFormFields{});
    EXPECT_FALSE(noTLS.isOn);
    EXPECT_EQ(noTLS.version, ShadowTLSVersion::v3);
    const SimpleObfsFormFields noObfs{ShadowsocksOptions{ShadowsocksMethod::aes128GCM, {}, {}, {}}};
    EXPECT_FALSE(noObfs.isOn);
    EXPECT_EQ(noObfs.mode, SimpleObfsOptions::Mode::http);
    EXPECT_TRUE(noObfs.host.empty() && noObfs.uri.empty() && noObfs.udpPortText.empty());

    // Both companions stored (refused by the draft, but readable): both on, with the same port.
    ShadowsocksOptions both{ShadowsocksMethod::aes128GCM, ShadowTLSOptions{ShadowTLSVersion::v2, "cover.example", "pw"},
                            std::uint16_t(8443), SimpleObfsOptions{SimpleObfsOptions::Mode::tls, "cdn.example", std::nullopt}};
    // The record holds a single UDP port for both companions, so each form loads its own copy of
    // it as text, here "8443" twice.
    const ShadowTLSFormFields tls{both};
    const SimpleObfsFormFields obfs{both};
    EXPECT_TRUE(tls.isOn && obfs.isOn);
    EXPECT_EQ(tls.version, ShadowTLSVersion::v2);
    EXPECT_EQ(tls.serverName, "cover.example");
    EXPECT_EQ(tls.password, "pw");
    EXPECT_EQ(tls.udpPortText, "8443");
    EXPECT_EQ(obfs.udpPortText, "8443");
    EXPECT_EQ(obfs.mode, SimpleObfsOptions::Mode::tls);
    EXPECT_EQ(obfs.host, "cdn.example");
    // An absent path loads as empty text, because the form has no separate state for absent.
    EXPECT_EQ(obfs.uri, "");

    // Built back: both kept, the port from the simple-obfs record.
    SimpleObfsFormFields obfsPort = obfs;
    // The two forms now disagree, 8443 in one and 9000 in the other, which shows whose port ends
    // up in the record.
    obfsPort.udpPortText = "9000";
    // The order matters: the ShadowTLS form builds a new record from the method, then the
    // simple-obfs form adds its part to that record and overwrites the port. With the calls the
    // other way round there would be no record to add to.
    const ShadowsocksOptions built = obfsPort.applied(tls.shadowsocksOptions(ShadowsocksMethod::chacha20IETFPoly1305));
    EXPECT_EQ(built.method, ShadowsocksMethod::chacha20IETFPoly1305);
    ASSERT_TRUE(built.shadowTLS && built.obfs);
    EXPECT_EQ(built.udpPort, std::uint16_t(9000));
    EXPECT_EQ(built.obfs->uri, std::nullopt);  // tls mode keeps no path
}

// Covers the way back from typed fields to options. The switch of each form decides whether its
// texts count, and the texts themselves survive both an off switch and a change of mode.
TEST(CompanionFields, BuildingTheOptions) {
    ShadowTLSFormFields tls;
    tls.serverName = " cover.example ";
    tls.password = " secret ";
    tls.udpPortText = "0";
    // Off: nothing of it, whatever was typed.
    EXPECT_EQ(tls.shadowsocksOptions(ShadowsocksMethod::aes256GCM),
              (ShadowsocksOptions{ShadowsocksMethod::aes256GCM, {}, {}, {}}));
    // Nothing but the switch changes here, so the texts typed while it was off must still be there
    // and now reach the record.
    tls.isOn = true;
    auto options = tls.shadowsocksOptions(ShadowsocksMethod::aes256GCM);
    ASSERT_TRUE(options.shadowTLS);
    EXPECT_EQ(options.shadowTLS->serverName, " cover.example ");  // as typed
    EXPECT_EQ(options.shadowTLS->password, " secret ");
    EXPECT_EQ(options.udpPort, std::nullopt);  // a malformed port gives none
    EXPECT_EQ(options.obfs, std::nullopt);

    SimpleObfsFormFields obfs;
    obfs.uri = "/path";
    // The record passed in already carries ShadowTLS, so comparing it whole shows that a
    // switched-off simple-obfs form leaves the other companion's part alone.
    EXPECT_EQ(obfs.applied(options), options);  // off: unchanged
    obfs.isOn = true;
    obfs.udpPortText = " 5353 ";
    // The record comes in with port 1 and must leave with 5353: the form's port text, trimmed of
    // its spaces, replaces what was there.
    auto withObfs = obfs.applied(ShadowsocksOptions{ShadowsocksMethod::aes256GCM, {}, std::uint16_t(1), {}});
    ASSERT_TRUE(withObfs.obfs);
    EXPECT_EQ(withObfs.obfs->host, std::string());  // an empty host stays an empty name
    EXPECT_EQ(withObfs.obfs->uri, std::string("/path"));
    EXPECT_EQ(withObfs.udpPort, std::uint16_t(5353));
    obfs.mode = SimpleObfsOptions::Mode::tls;
    // The path is left out of the built record in tls mode although the form still holds "/path".
    // The next check reads the form's own text to show that building did not clear it.
    EXPECT_EQ(obfs.applied({}).obfs->uri, std::nullopt);
    EXPECT_EQ(obfs.uri, "/path");  // kept for a switch back
}

// Each check answers true when the field should be marked as wrong. The table puts the limits side
// by side, as they differ from field to field.
TEST(CompanionFields, FieldMarks) {
    struct Row {
        const char* what;
        // A plain function pointer is enough because the checks are static members or a free
        // function with one common signature, so a single table can hold them all.
        bool (*test)(std::string_view);
        // A std::string, not a literal, because some rows are built by length, such as 253 and 254
        // letters on either side of the server name's limit.
        std::string text;
        bool malformed;
    };
    // A server name is required and may have spaces around it but not inside, and the two bytes C2
    // A0, a no-break space in UTF-8, count as one. A simple-obfs host may be empty but takes no
    // slash, backslash or inner space. A ShadowTLS password is malformed when empty, while a
    // single space is a password. The AnyTLS client allows inner spaces but no tab or non-ASCII
    // letter, up to 65479 bytes.
    const Row rows[] = {
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, "", true},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, " \t", true},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, " www.example.com ", false},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, "www.exa mple.com", true},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, "a\x01", true},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, "a\xc2\xa0" "b", true},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, std::string(253, 'a'), false},
        {"server", &ShadowTLSFormFields::serverNameIsMalformed, std::string(254, 'a'), true},
        {"password", &ShadowTLSFormFields::passwordIsMalformed, "", true},
        {"password", &ShadowTLSFormFields::passwordIsMalformed, " ", false},
        {"host", &SimpleObfsFormFields::hostIsMalformed, "", false},
        {"host", &SimpleObfsFormFields::hostIsMalformed, " cdn.example ", false},
        {"host", &SimpleObfsFormFields::hostIsMalformed, "a/b", true},
        {"host", &SimpleObfsFormFields::hostIsMalformed, "a\\b", true},
        {"host", &SimpleObfsFormFields::hostIsMalformed, "a b", true},
        {"host", &SimpleObfsFormFields::hostIsMalformed, std::string(256, 'a'), true},
        {"path", &SimpleObfsFormFields::pathIsMalformed, "", false},
        {"path", &SimpleObfsFormFields::pathIsMalformed, "/a?b=c", false},
        {"path", &SimpleObfsFormFields::pathIsMalformed, "/a b", true},
        {"path", &SimpleObfsFormFields::pathIsMalformed, "/\xc3\xa9", true},
        {"path", &SimpleObfsFormFields::pathIsMalformed, "/\x7f", true},
        {"client", &anyTLSClientIsMalformed, "", false},
        {"client", &anyTLSClientIsMalformed, "app/1.0", false},
        {"client", &anyTLSClientIsMalformed, "my app/1.0", false},
        {"client", &anyTLSClientIsMalformed, "app\t1.0", true},
        {"client", &anyTLSClientIsMalformed, "\xc3\xa9", true},
        {"client", &anyTLSClientIsMalformed, std::string(65479, 'a'), false},
        {"client", &anyTLSClientIsMalformed, std::string(65480, 'a'), true},
    };
    // The text is cut to 20 bytes in the failure message, as the longest row would otherwise print
    // 65480 letters.
    for (const Row& row : rows)
        EXPECT_EQ(row.test(row.text), row.malformed) << row.what << " \"" << row.text.substr(0, 20) << '"';
}

// The form keeps numbers as text and offers two views of them: whether the texts that count are
// whole numbers, and the fields with the numbers filled in. Both are checked for each row, as one
// can succeed where the other does not.
TEST(Hysteria2FormFields, NumbersAsTyped) {
    struct Row {
        std::optional<SFGecko> obfuscation;
        const char* minimum;
        const char* maximum;
        const char* download;
        bool whole;
        // Each number is resolved on its own, so one bad text does not empty the others: with
        // Gecko, "100" and "1.5" give a minimum of 100, no maximum, and false for the whole-number
        // check.
        std::optional<std::int64_t> min, max, mbps;
    };
    // Empty text is fine and gives no value. "-3" is a whole number here and resolves to -3,
    // because the range is checked later by the draft. "12.5", "fast" and a number too large for
    // 64 bits are not whole and give no value.
    const Row rows[] = {
        {{}, "", "", "", true, {}, {}, {}},
        {{}, "", "", " 50 ", true, {}, {}, 50},
        {{}, "", "", "+50", true, {}, {}, 50},
        {{}, "", "", "-3", true, {}, {}, -3},
        {{}, "", "", "12.5", false, {}, {}, {}},
        {{}, "", "", "fast", false, {}, {}, {}},
        {{}, "", "", "99999999999999999999", false, {}, {}, {}},
        // The sizes count only with Gecko.
        {{}, "x", "y", "", true, {}, {}, {}},
        {SFGecko::salamander, "x", "600", "", true, {}, {}, {}},
        {SFGecko::gecko, "x", "", "", false, {}, {}, {}},
        {SFGecko::gecko, "600", "", "", true, 600, {}, {}},
        {SFGecko::gecko, "100", "1.5", "", false, 100, {}, {}},
    };
    for (const Row& row : rows) {
        Hysteria2FormFields f;
        f.fields.obfuscation = row.obfuscation;
        f.minimumPacketText = row.minimum;
        f.maximumPacketText = row.maximum;
        f.downloadText = row.download;
        EXPECT_EQ(f.numbersAreWhole(), row.whole) << row.minimum << "|" << row.maximum << "|" << row.download;
        // The resolved copy is what a draft receives; the texts stay in the form, so a text that
        // does not parse is still there to be corrected.
        const auto resolved = f.resolvedFields();
        EXPECT_EQ(resolved.minimumPacketSize, row.min) << row.minimum;
        EXPECT_EQ(resolved.maximumPacketSize, row.max) << row.maximum;
        EXPECT_EQ(resolved.downloadMbps, row.mbps) << row.download;
    }
    // The opposite direction: stored numbers load as text, and the maximum, which is not set,
    // loads as empty text and not as "0".
    ProxyDraft::Hysteria2Fields stored;
    stored.downloadMbps = 50;
    stored.minimumPacketSize = 600;
    const Hysteria2FormFields loaded{stored};
    EXPECT_EQ(loaded.downloadText, "50");
    EXPECT_EQ(loaded.minimumPacketText, "600");
    EXPECT_EQ(loaded.maximumPacketText, "");
    EXPECT_EQ(Hysteria2FormFields{}, Hysteria2FormFields{ProxyDraft::Hysteria2Fields{}});
}

// Builds a draft that passes the checks that come before the ones under test. TUIC needs a UUID as
// its user name, otherwise the draft would report the user ID first and hide a problem with the
// ports.
ProxyDraft sectionQUICDraft(ProxyType type) {
    ProxyDraft d;
    d.name = "Q";
    d.host = "quic.example";
    d.port = 443;
    d.type = type;
    if (type == ProxyType::tuic) d.username = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    return d;
}

// Two sources feed the section's line: the form's own whole-number check and the problem found by
// the draft. The table gives both results for each row, as they can differ.
TEST(Hysteria2FormFields, TheDraftsChecksAndTheSectionLine) {
    struct Row {
        std::optional<SFGecko> obfuscation;
        const char* password;
        const char* minimum;
        const char* maximum;
        const char* download;
        std::optional<SFCase> problem;
        const char* line;  // the section's message, "" for none
    };
    const char* sizes = "Gecko's packet sizes are 1 to 2048 bytes, the smaller one first.";
    // A single size is checked too: a minimum of 600 with no maximum passes, 1300 with no maximum
    // does not, so an absent maximum still sets a bound. For the bandwidth, 100000 is the last
    // value accepted and 0 is refused, not taken as unset.
    const Row rows[] = {
        {{}, "", "", "", "", {}, ""},
        {{}, "", "", "", "12.5", {}, "Packet sizes and the bandwidth are whole numbers."},
        {{}, "", "", "", "0", SFCase::downloadBandwidthOutOfRange, "The download bandwidth is 1 to 100000 Mbps."},
        {{}, "", "", "", "200000", SFCase::downloadBandwidthOutOfRange, "The download bandwidth is 1 to 100000 Mbps."},
        {{}, "", "", "", "100000", {}, ""},
        {SFGecko::salamander, "abc", "", "", "", SFCase::obfuscationPasswordTooShort,
         "The obfuscation password is at least 4 characters."},
        {SFGecko::salamander, "\xc3\xa9\xc3\xa9", "", "", "", {}, ""},  // two letters, four bytes
        {SFGecko::gecko, "abcd", "600", "", "", {}, ""},
        {SFGecko::gecko, "abcd", "1300", "", "", SFCase::geckoPacketSizes, sizes},
        {SFGecko::gecko, "abcd", "100", "50", "", SFCase::geckoPacketSizes, sizes},
        {SFGecko::gecko, "abcd", "", "3000", "", SFCase::geckoPacketSizes, sizes},
        {SFGecko::gecko, "abcd", "0", "", "", SFCase::geckoPacketSizes, sizes},
        {SFGecko::gecko, "abcd", "", "2048", "", {}, ""},
        // Not a whole number wins over the draft's problem.
        {SFGecko::gecko, "abc", "x", "", "", SFCase::obfuscationPasswordTooShort,
         "Packet sizes and the bandwidth are whole numbers."},
    };
    for (const Row& row : rows) {
        Hysteria2FormFields f;
        f.fields.obfuscation = row.obfuscation;
        f.fields.obfuscationPassword = row.password;
        f.minimumPacketText = row.minimum;
        f.maximumPacketText = row.maximum;
        f.downloadText = row.download;
        ProxyDraft d = sectionQUICDraft(ProxyType::hysteria2);
        // The draft sees the resolved numbers and not the texts. "12.5" therefore reaches it as no
        // bandwidth at all and raises no problem, which is why the message function needs the form
        // as well.
        d.hysteria2 = f.resolvedFields();
        const auto problem = d.validate();
        EXPECT_EQ(problem ? std::optional<SFCase>(problem->kind) : std::nullopt, row.problem) << row.minimum << row.download;
        const auto line = hysteria2SectionMessage(f, problem, AppLanguage::Case::english);
        // An absent line is compared as empty text, so the table can write "" for a row without a
        // message.
        EXPECT_EQ(line.value_or(QString()).toStdString(), row.line) << row.minimum << row.download;
    }
    // A problem found before the Hysteria2 checks shows no line.
    ProxyDraft unnamed = sectionQUICDraft(ProxyType::hysteria2);
    unnamed.name = "";
    // The ports are wrong as well, so the missing line shows that the draft stopped at the empty
    // name and did not go on to report them.
    unnamed.hysteria2.ports = "nope";
    EXPECT_EQ(hysteria2SectionMessage({}, unnamed.validate(), AppLanguage::Case::english), std::nullopt);
}

// The ports and the interval follow the same rules for Hysteria2, TUIC and MASQUE, so one table is
// run against all three kinds.
TEST(PortHopping, PortsAndIntervalTexts) {
    struct Row {
        const char* ports;
        const char* interval;
        std::optional<SFCase> problem;
    };
    // Ports may be separated by commas, spaces, semicolons or slashes, and a range is written with
    // a hyphen or a colon in either order. The interval is in seconds, with or without an s, and
    // has a lower limit of 5: "4-30" fails because of its lower end, while the reversed "30-15" is
    // accepted.
    const Row rows[] = {
        {"", "", {}},
        {"   ", "", {}},
        {"20000-20100", "", {}},
        {"20000:20100", "", {}},
        {"20100-20000", "", {}},
        {"443,20000-20100", "", {}},
        {"443 20000-20100", "", {}},
        {"443;8443/9443", "", {}},
        {"0", "", SFCase::malformedPorts},
        {"65536", "", SFCase::malformedPorts},
        {"1-2-3", "", SFCase::malformedPorts},
        {"-5", "", SFCase::malformedPorts},
        {"5-", "", SFCase::malformedPorts},
        {",", "", SFCase::malformedPorts},
        {"443", "30", {}},
        {"443", "30s", {}},
        {"443", "15-30", {}},
        {"443", "15s-30s", {}},
        {"443", "30-15", {}},
        {"443", "4", SFCase::malformedHopInterval},
        {"443", "4-30", SFCase::malformedHopInterval},
        {"443", "-30", SFCase::malformedHopInterval},
        {"443", "15-", SFCase::malformedHopInterval},
        {"443", "often", SFCase::malformedHopInterval},
        // An interval is checked even with no ports.
        {"", "3", SFCase::malformedHopInterval},
    };
    for (ProxyType type : {ProxyType::hysteria2, ProxyType::tuic, ProxyType::masque}) {
        for (const Row& row : rows) {
            ProxyDraft d = sectionQUICDraft(type);
            // The same texts go into the records of all three kinds, so the body of the loop needs
            // no branch on the type.
            d.hysteria2.ports = d.tuic.ports = d.masque.ports = row.ports;
            d.hysteria2.hopInterval = d.tuic.hopInterval = d.masque.hopInterval = row.interval;
            const auto problem = d.validate();
            EXPECT_EQ(problem ? std::optional<SFCase>(problem->kind) : std::nullopt, row.problem)
                << displayName(type) << " \"" << row.ports << "\" \"" << row.interval << '"';
        }
    }
    // The interval field appears once the ports text holds something other than spaces and tabs;
    // whether that text is valid plays no part, as the line break below shows.
    EXPECT_FALSE(showsHopInterval(""));
    EXPECT_FALSE(showsHopInterval(" \t "));
    EXPECT_TRUE(showsHopInterval(" 443 "));
    EXPECT_TRUE(showsHopInterval("\n"));  // line breaks are not trimmed by this test
}

// The draft reports one problem at a time, and this section answers just for the ports and the
// interval, so other problems must give no line here.
TEST(PortHopping, TheTUICAndMASQUELineShowsOnlyPortsAndInterval) {
    ProxyDraft tuic = sectionQUICDraft(ProxyType::tuic);
    tuic.username = "not a uuid";
    tuic.tuic.ports = "nope";
    // The user ID is found first, and has no line here.
    EXPECT_EQ(tuic.validate()->kind, SFCase::invalidTUICUserID);
    EXPECT_EQ(portHoppingSectionMessage(tuic.validate(), AppLanguage::Case::english), std::nullopt);
    ProxyDraft masque = sectionQUICDraft(ProxyType::masque);
    // The ports are valid, so the problem reported has to come from the interval of 3 seconds,
    // which is under the limit of 5.
    masque.masque.ports = "443";
    masque.masque.hopInterval = "3";
    EXPECT_EQ(portHoppingSectionMessage(masque.validate(), AppLanguage::Case::english).value_or("").toStdString(),
              "The interval is in seconds, at least 5, such as 30, or a range such as 15-30.");
    // These problems are built directly, without a draft, to try kinds that belong to other
    // sections: an empty name and Hysteria2's bandwidth.
    EXPECT_EQ(portHoppingSectionMessage(ProxyDraft::Problem(SFCase::emptyName), AppLanguage::Case::english), std::nullopt);
    EXPECT_EQ(portHoppingSectionMessage(ProxyDraft::Problem(SFCase::downloadBandwidthOutOfRange), AppLanguage::Case::english),
              std::nullopt);
}

// Checks the two HTTP/2 texts through the draft's static functions first, without a whole draft,
// and then once through a complete validation.
TEST(HTTP2Checks, MaxStreamsAndHeaders) {
    struct Row {
        const char* text;
        std::optional<SFCase> problem;
    };
    // The limits are 1 and 128, both accepted. Text that is no whole number, such as "3.5" or
    // "many", is reported as out of range too, and an empty text means no value was chosen.
    const Row streams[] = {{"", {}}, {"1", {}}, {"128", {}}, {" 7 ", {}}, {"+7", {}},
                           {"0", SFCase::http2MaxStreamsOutOfRange}, {"129", SFCase::http2MaxStreamsOutOfRange},
                           {"3.5", SFCase::http2MaxStreamsOutOfRange}, {"many", SFCase::http2MaxStreamsOutOfRange},
                           {"-1", SFCase::http2MaxStreamsOutOfRange}};
    for (const Row& row : streams) {
        const auto p = ProxyDraft::http2MaxStreamsProblem(row.text);
        EXPECT_EQ(p ? std::optional<SFCase>(p->kind) : std::nullopt, row.problem) << row.text;
    }
    struct HeaderRow {
        const char* text;
        std::optional<SFCase> problem;
        // The header name expected in the problem, written as the user typed it; it is empty for
        // rows that name no header.
        const char* named;
    };
    // Headers are separated by line breaks or by a vertical bar, blank lines are skipped and an
    // empty value is allowed. A missing colon, an empty name, or a space or parenthesis in the
    // name is malformed. Refused names match in any letter case, and the first one found is
    // reported: TE in the last row, although Host follows it.
    const HeaderRow headers[] = {
        {"", {}, ""},
        {"  \n ", {}, ""},
        {"X-Trace: abc\nX-Other: 1", {}, ""},
        {"X-Trace: abc|X-Other: 1", {}, ""},
        {"X-Empty:", {}, ""},
        {"\n\nX-Trace: abc\n\n", {}, ""},
        {"X-Trace abc", SFCase::malformedHTTP2Headers, ""},
        {"X Trace: abc", SFCase::malformedHTTP2Headers, ""},
        {": abc", SFCase::malformedHTTP2Headers, ""},
        {"X(a): b", SFCase::malformedHTTP2Headers, ""},
        {"Host: example", SFCase::refusedHTTP2Header, "Host"},
        {"HOST: example", SFCase::refusedHTTP2Header, "HOST"},
        {"Proxy-Authorization: anything", SFCase::refusedHTTP2Header, "Proxy-Authorization"},
        {"X-A: 1\nTE: trailers\nHost: h", SFCase::refusedHTTP2Header, "TE"},
    };
    for (const HeaderRow& row : headers) {
        const auto p = ProxyDraft::http2HeadersProblem(row.text);
        EXPECT_EQ(p ? std::optional<SFCase>(p->kind) : std::nullopt, row.problem) << row.text;
        // The name is compared for refused headers alone. Testing p first keeps a row whose
        // problem was not found from reading an empty optional after the check above has failed.
        if (p && row.problem == SFCase::refusedHTTP2Header) EXPECT_EQ(p->text, row.named);
    }
    // A hidden max-streams text (TrustTunnel over HTTP/3) is still checked.
    ProxyDraft d = sectionQUICDraft(ProxyType::trustTunnel);
    d.username = "user";
    d.http2UsesHTTP3 = true;
    d.http2MaxStreams = "0";
    EXPECT_EQ(d.validate()->kind, SFCase::http2MaxStreamsOutOfRange);
}

} // namespace
} // namespace muvelo
