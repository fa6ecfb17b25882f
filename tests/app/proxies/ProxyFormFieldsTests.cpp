// The proxy editor's front-proxy sections and the reading of its stream fields.
#include "app/proxies/ProxyFormFields.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Transport = ProxyStreamOptions::Transport;
using Fields = ProxyStreamFormFields;

// The four arguments are the inputs that most checks below vary. The flow, the encryption and the
// REALITY texts keep their defaults, so a test that needs them sets them on the returned value.
Fields fields(StreamSecurity security, Transport transport, std::string headers = "", std::string earlyData = "") {
    Fields f;
    f.stream.security = std::move(security);
    f.stream.transport = transport;
    f.headersText = std::move(headers);
    f.earlyDataText = std::move(earlyData);
    return f;
}

// An empty list gives no section at all, so a sheet with no groups starts straight with the
// proxies: {{}, {proxy}} becomes the single section {{proxy}}.
TEST(ProxyFormFields, FrontProxySectionsKeepOnlyTheListsWithEntries) {
    const auto group = OutboundDirectory::Entry::named(UUID::random(), "G", {ProxyEntryKind::group, {}});
    const auto proxy = OutboundDirectory::Entry::named(UUID::random(), "P", {ProxyEntryKind::proxy, {}});
    EXPECT_TRUE(FrontProxyChoices::sections({}).empty());
    EXPECT_EQ(FrontProxyChoices::sections({{}, {proxy}}), (std::vector<std::vector<OutboundDirectory::Entry>>{{proxy}}));
    // Order and duplicates pass through untouched. The same proxy given twice stays twice, as
    // sections() does not merge equal entries.
    EXPECT_EQ(FrontProxyChoices::sections({{group}, {proxy, proxy}}),
              (std::vector<std::vector<OutboundDirectory::Entry>>{{group}, {proxy, proxy}}));
}

TEST(ProxyFormFields, TheEffectiveStreamValidityAndEarlyData) {
    const auto reality = StreamSecurity::reality({});
    // REALITY over WebSocket falls back to TCP, while gRPC and XHTTP stay as chosen. Code that
    // depends on the transport has to ask resolvedStream(), since stream.transport still holds
    // what was picked.
    EXPECT_EQ(Fields::resolvedStream(fields(reality, Transport::webSocket)).transport, Transport::tcp);
    EXPECT_EQ(Fields::resolvedStream(fields(reality, Transport::grpc)).transport, Transport::grpc);
    EXPECT_EQ(Fields::resolvedStream(fields(reality, Transport::xhttp)).transport, Transport::xhttp);
    EXPECT_EQ(Fields::resolvedStream(fields(StreamSecurity::tls(), Transport::webSocket)).transport, Transport::webSocket);

    // A line without a colon is no header. resolvedStream() drops it without a word, so
    // isWellFormed() is what tells the user's mistake apart from an empty field.
    const auto badHeaders = fields(StreamSecurity::none(), Transport::webSocket, "no colon here");
    EXPECT_TRUE(Fields::resolvedStream(badHeaders).headers.empty());
    EXPECT_FALSE(Fields::isWellFormed(badHeaders));
    // Leftover header text counts against the form just where the effective transport uses
    // headers, so switching to TCP or gRPC does not leave the form stuck on a field that no longer
    // matters.
    EXPECT_TRUE(Fields::isWellFormed(fields(StreamSecurity::none(), Transport::tcp, "no colon here")));
    EXPECT_TRUE(Fields::isWellFormed(fields(StreamSecurity::none(), Transport::grpc, "no colon here")));
    EXPECT_TRUE(Fields::isWellFormed(fields(reality, Transport::webSocket, "no colon here"))) << "counts as TCP";
    const auto empty = fields(StreamSecurity::none(), Transport::webSocket);
    EXPECT_TRUE(Fields::isWellFormed(empty));
    EXPECT_EQ(Fields::resolvedStream(empty).maxEarlyData, 0);

    struct Case {
        const char* text;
        std::optional<std::int64_t> number;
    };
    // Spaces and tabs around the number are trimmed but a newline is not, and blank text means 0.
    // A sign needs digits after it. A negative number is still read as one. 9223372036854775808 is
    // one more than a signed 64-bit integer holds, so it gives no number instead of wrapping
    // round.
    for (Case c : {Case{" 2048 ", 2048}, Case{"", 0}, Case{" \t", 0}, Case{"2048\n", std::nullopt}, Case{"+", std::nullopt},
                   Case{"+7", 7}, Case{"-1", -1}, Case{"9223372036854775808", std::nullopt}}) {
        EXPECT_EQ(Fields::earlyData(fields(StreamSecurity::none(), Transport::webSocket, "", c.text)), c.number) << c.text;
    }
    // HTTP upgrade reads the early data text too, so a value that is no number spoils the form
    // there as well.
    EXPECT_FALSE(Fields::isWellFormed(fields(StreamSecurity::none(), Transport::httpUpgrade, "", "x")));
}

TEST(ProxyFormFields, TheVLESSFlowIsKeptWhereItCanWorkAndTheSecurityReadsAndWrites) {
    struct Case {
        const char* name;
        StreamSecurity security;
        Transport transport;
        std::string encryption;
        VLESSFlow flow;
    };
    // Vision survives on TLS or REALITY when the effective transport is TCP. An encryption lets it
    // survive without either, even over WebSocket, and " none " counts as having no encryption.
    const Case cases[] = {
        {"TLS over TCP", StreamSecurity::tls(), Transport::tcp, "", VLESSFlow::vision},
        {"TLS over WebSocket", StreamSecurity::tls(), Transport::webSocket, "", VLESSFlow::none},
        {"REALITY over WebSocket counts as TCP", StreamSecurity::reality({}), Transport::webSocket, "", VLESSFlow::vision},
        {"no security with an encryption", StreamSecurity::none(), Transport::webSocket, "mlkem768x25519plus.x", VLESSFlow::vision},
        {"no security with none", StreamSecurity::none(), Transport::tcp, " none ", VLESSFlow::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fields f = fields(c.security, c.transport);
        // Vision is asked for in each case, so a result of none shows that vlessOptions() took it
        // away.
        f.flow = VLESSFlow::vision;
        f.encryptionText = c.encryption;
        EXPECT_EQ(Fields::vlessOptions(f).first, c.flow);
    }
    Fields none = fields(StreamSecurity::none(), Transport::tcp);
    // The encryption text is trimmed and a typed "none" is passed on, while an empty field gives
    // no value, so the two stay distinct in the result.
    none.encryptionText = " none ";
    EXPECT_EQ(Fields::vlessOptions(none).second, "none");
    none.encryptionText = "";
    EXPECT_EQ(Fields::vlessOptions(none).second, std::nullopt);

    Fields f = fields(StreamSecurity::none(), Transport::tcp);
    // These texts are filled in before the choice is set, because setSecurityChoice() builds the
    // stream's REALITY options from them. The server name is trimmed on the way, and the short ID
    // is read two hex digits to a byte, so "0abc" becomes 0x0A, 0xBC.
    f.reality.serverName = " cover.example ";
    f.reality.publicKey = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";
    f.reality.shortID = "0abc";
    f.reality.postQuantum = false;
    Fields::setSecurityChoice(f, Fields::Security::reality);
    EXPECT_EQ(Fields::securityChoice(f), Fields::Security::reality);
    const auto* options = f.stream.security.realityOptions();
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->serverName, "cover.example");
    EXPECT_EQ(options->shortID, (Bytes{0x0A, 0xBC}));
    EXPECT_FALSE(options->postQuantum);
    Fields::setSecurityChoice(f, Fields::Security::tls);
    EXPECT_EQ(Fields::securityChoice(f), Fields::Security::tls);
}

} // namespace
} // namespace muvelo
