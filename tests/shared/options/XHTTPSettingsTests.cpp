/*
 * Checks how the extra XHTTP settings are read from JSON text, limited, and written back in a
 * canonical form. XHTTPSettings::parse yields either settings or a problem, and two helpers unwrap
 * it: settingsOf for input that must parse, problemOf for tables that mix good and bad input.
 * Nested parts, namely connection limits, port hopping and a separate download target, are reached
 * through the same parse, so their errors surface under the key of the enclosing part. The final
 * cases cover the small text helpers, the derived profile identifier and the choice of HTTP
 * version.
 */
#include "shared/options/XHTTPSettings.h"

#include "OptionsTestSupport.h"

namespace muvelo {
namespace {

using testing::parsed;
using Placement = XHTTPSettings::Placement;
using XHTTPProblem = XHTTPSettings::Problem;

// A problem fails the test but doesn't stop it: ADD_FAILURE records the text and its problem, and
// the caller goes on with default settings. Checks that follow may then fail as a result of that
// first failure.
XHTTPSettings settingsOf(const std::string& text) {
    auto result = XHTTPSettings::parse(text);
    // get_if hands back a pointer into result, so the variant has to be a named local that
    // outlives the use of problem.
    if (auto* problem = std::get_if<XHTTPProblem>(&result)) {
        ADD_FAILURE() << text << " gave " << problem->description();
        return {};
    }
    return std::get<XHTTPSettings>(result);
}

std::string problemOf(const std::optional<std::string>& text) {
    auto result = XHTTPSettings::parse(text);
    if (auto* problem = std::get_if<XHTTPProblem>(&result)) return problem->description();
    // Stands for success in the tables. It can't be mistaken for a problem, whose description is
    // either notJSON or the value("...") form.
    return "parsed";
}

TEST(XHTTPRange, ReadingNumbersAndTexts) {
    const std::pair<const char*, std::optional<XHTTPRange>> rows[] = {
        {"250", XHTTPRange{250, 250}},  {"2.9", XHTTPRange{2, 2}},      {"-2.9", XHTTPRange{-2, -2}},
        {R"("1000-100")", XHTTPRange{100, 1000}}, {R"(" 5\t")", XHTTPRange{5, 5}}, {R"("+3-4")", XHTTPRange{3, 4}},
        {"true", std::nullopt},         {R"("1-2-3")", std::nullopt},   {R"("5-")", std::nullopt},
        {R"("-5")", std::nullopt},      {R"("1 - 2")", std::nullopt},   {"{}", std::nullopt},
        {"null", std::nullopt},         {R"("")", std::nullopt},
    };
    for (const auto& [text, range] : rows) EXPECT_EQ(XHTTPRange::read(parsed(text)), range) << text;
}

TEST(XHTTPRange, DrawNeverReachesTheUpperBound) {
    int calls = 0;
    // Builds a byte source that returns a fixed value. The counter is shared by reference, so
    // calls sums up over all the sources made here; the value is copied, because the parameter
    // ends with this outer call.
    auto bytes = [&](Bytes value) {
        return [&calls, value](std::size_t n) {
            ++calls;
            EXPECT_EQ(n, 8u);
            return value;
        };
    };
    // With a width of 0 or 1 the lower end is the only possible result, so no random bytes are
    // requested. The empty value given here would be useless if they were, and the count of 0
    // confirms that they weren't.
    EXPECT_EQ((XHTTPRange{30, 30}.draw(bytes({}))), 30);
    EXPECT_EQ((XHTTPRange{5, 6}.draw(bytes({}))), 5);
    EXPECT_EQ(calls, 0);
    // The eight bytes are read with the most significant first, giving 3, and 3 % 2 = 1 is added
    // to the lower end 0. Read the other way round, the number would be even and the result 0.
    EXPECT_EQ((XHTTPRange{0, 2}.draw(bytes({0, 0, 0, 0, 0, 0, 0, 3}))), 1);
    // The width is 1000 - 100 = 900, and the largest 64-bit value leaves 15 when divided by 900,
    // so the draw is 115. Since a remainder stays below the width, 1000 itself can't come out.
    EXPECT_EQ((XHTTPRange{100, 1000}.draw(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))),
              100 + static_cast<int64_t>(UINT64_MAX % 900));
    EXPECT_EQ(calls, 2);
}

TEST(XHTTPSettings, AbsentBlankOrUnknownGiveTheDefaults) {
    // No text, an empty text, whitespace alone and an object with only unknown keys must all count
    // as unset and not as a mistake.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \n\t"},
          std::optional<std::string>{R"({"unknown":1})"}}) {
        auto result = XHTTPSettings::parse(text);
        ASSERT_TRUE(std::holds_alternative<XHTTPSettings>(result));
        EXPECT_EQ(std::get<XHTTPSettings>(result), XHTTPSettings{});
    }
    const XHTTPSettings defaults;
    EXPECT_EQ(defaults.paddingBytes, (XHTTPRange{100, 1000}));
    EXPECT_EQ(defaults.paddingKey, "x_padding");
    EXPECT_EQ(defaults.paddingPlacement, Placement::queryInHeader);
    EXPECT_EQ(defaults.uplinkMethod, "POST");
    EXPECT_EQ(defaults.maxEachPostBytes, (XHTTPRange{1000000, 1000000}));
    EXPECT_EQ(defaults.minPostsIntervalMs, (XHTTPRange{30, 30}));
    // Default settings have no text form at all, not even "{}".
    EXPECT_EQ(defaults.jsonText(), std::nullopt);
}

TEST(XHTTPSettings, NotJSONObjects) {
    // The last text starts with a complete object, but what follows it makes the whole input
    // invalid.
    for (const char* text : {"[1]", "5", R"("text")", "{", "{\"a\":1} x"}) {
        EXPECT_EQ(problemOf(std::string(text)), "notJSON") << text;
    }
}

TEST(XHTTPSettings, KeyChecks) {
    const std::pair<const char*, const char*> rows[] = {
        {R"({"xPaddingBytes":0})", R"(value("xPaddingBytes"))"},
        {R"({"xPaddingBytes":"0-5"})", "parsed"},
        {R"({"xPaddingBytes":true})", R"(value("xPaddingBytes"))"},
        {R"({"uplinkChunkSize":63})", R"(value("uplinkChunkSize"))"},
        {R"({"uplinkChunkSize":64})", "parsed"},
        {R"({"scMaxEachPostBytes":0})", R"(value("scMaxEachPostBytes"))"},
        {R"({"scMinPostsIntervalMs":0})", "parsed"},
        {R"({"scMinPostsIntervalMs":"-1"})", R"(value("scMinPostsIntervalMs"))"},
        {R"({"xPaddingPlacement":"path"})", R"(value("xPaddingPlacement"))"},
        {R"({"xPaddingPlacement":"body"})", R"(value("xPaddingPlacement"))"},
        {R"({"xPaddingPlacement":"auto"})", R"(value("xPaddingPlacement"))"},
        {R"({"uplinkDataPlacement":"query"})", R"(value("uplinkDataPlacement"))"},
        {R"({"seqPlacement":"Header"})", R"(value("seqPlacement"))"},
        {R"({"xPaddingMethod":"Tokenish"})", R"(value("xPaddingMethod"))"},
        {R"({"xPaddingObfsMode":1})", R"(value("xPaddingObfsMode"))"},
        {R"({"xPaddingKey":5})", R"(value("xPaddingKey"))"},
        {R"({"sessionIDPlacement":"body","sessionPlacement":"cookie"})", R"(value("sessionIDPlacement"))"},
        {R"({"sessionPlacement":"body"})", R"(value("sessionPlacement"))"},
        {R"({"headers":{"b":"2","a":5}})", R"(value("headers"))"},
        {R"({"headers":{"":"x"}})", R"(value("headers"))"},
        {R"({"headers":[]})", R"(value("headers"))"},
        {R"({"noGRPCHeader":"true"})", R"(value("noGRPCHeader"))"},
        // The first unusable key in table order is reported.
        {R"({"headers":[],"xPaddingBytes":0})", R"(value("xPaddingBytes"))"},
    };
    for (const auto& [text, outcome] : rows) EXPECT_EQ(problemOf(std::string(text)), outcome) << text;
}

// Each size range has a top it may reach and not pass; the download's own settings are held to it too.
TEST(XHTTPSettings, SizeRangesAreCapped) {
    // The rows come in pairs, the highest accepted value and then one above it: 65536 and 65537
    // for padding, 1024 and 1025 for the session length. The upper end of a range is what gets
    // compared, so "8-1025" fails despite its low start.
    const std::pair<std::string, const char*> rows[] = {
        {R"({"xPaddingBytes":"100-65536"})", "parsed"},
        {R"({"xPaddingBytes":65537})", R"(value("xPaddingBytes"))"},
        {R"({"sessionIDLength":1024})", "parsed"},
        {R"({"sessionIDLength":"8-1025"})", R"(value("sessionIDLength"))"},
        {R"({"uplinkChunkSize":65536})", "parsed"},
        {R"({"uplinkChunkSize":"64-65537"})", R"(value("uplinkChunkSize"))"},
        {R"({"scMaxEachPostBytes":16777216})", "parsed"},
        {R"({"scMaxEachPostBytes":"1-16777217"})", R"(value("scMaxEachPostBytes"))"},
        {R"({"scMaxEachPostBytes":9223372036854775807})", R"(value("scMaxEachPostBytes"))"},
        {R"({"scMinPostsIntervalMs":60000})", "parsed"},
        {R"({"scMinPostsIntervalMs":"0-60001"})", R"(value("scMinPostsIntervalMs"))"},
        {R"({"downloadSettings":{"network":"xhttp","address":"d.test","port":443,
             "xhttpSettings":{"extra":{"scMaxEachPostBytes":20000000}}}})", R"(value("downloadSettings"))"},
    };
    for (const auto& [text, outcome] : rows) EXPECT_EQ(problemOf(text), outcome) << text;
}

TEST(XHTTPSettings, ValuesRead) {
    const auto s = settingsOf(R"({"xPaddingBytes":"0-5","xPaddingObfsMode":true,"xPaddingKey":"k",
        "xPaddingHeader":"","xPaddingPlacement":"cookie","xPaddingMethod":"tokenish","uplinkHTTPMethod":"put",
        "sessionPlacement":"cookie","sessionIDKey":"","sessionKey":"sid","sessionIDTable":"hex",
        "sessionIDLength":"8-16","seqPlacement":"query","seqKey":"seq","uplinkDataPlacement":"auto",
        "uplinkDataKey":"d","uplinkChunkSize":"64-128","noGRPCHeader":true,"scMaxEachPostBytes":500,
        "scMinPostsIntervalMs":"10-20","headers":{"b":"2","a":"1"}})");
    EXPECT_EQ(s.paddingBytes, (XHTTPRange{0, 5}));
    EXPECT_TRUE(s.paddingObfuscation);
    EXPECT_EQ(s.paddingKey, "k");
    EXPECT_EQ(s.paddingHeader, "X-Padding");  // an empty text counts as absent
    EXPECT_EQ(s.paddingPlacement, Placement::cookie);
    EXPECT_EQ(s.paddingMethod, XHTTPSettings::PaddingMethod::tokenish);
    // The method is turned into upper case, so "put" becomes "PUT".
    EXPECT_EQ(s.uplinkMethod, "PUT");
    EXPECT_EQ(s.sessionPlacement, Placement::cookie);
    // The empty sessionIDKey counts as absent, which lets the older sessionKey supply "sid".
    EXPECT_EQ(s.sessionKey, "sid");
    EXPECT_EQ(s.sessionTable, "hex");
    EXPECT_EQ(s.sessionLength, (XHTTPRange{8, 16}));
    EXPECT_EQ(s.seqPlacement, Placement::query);
    EXPECT_EQ(s.seqKey, "seq");
    // "auto" is accepted as a text but stored as body, so it has no value of its own after
    // parsing.
    EXPECT_EQ(s.uplinkDataPlacement, Placement::body);
    EXPECT_EQ(s.uplinkDataKey, "d");
    EXPECT_EQ(s.uplinkChunkSize, (XHTTPRange{64, 128}));
    EXPECT_TRUE(s.noGRPCHeader);
    EXPECT_EQ(s.maxEachPostBytes, (XHTTPRange{500, 500}));
    EXPECT_EQ(s.minPostsIntervalMs, (XHTTPRange{10, 20}));
    // The order is by name and not by input: the JSON object lists b first, and a still comes out
    // in front.
    EXPECT_EQ(s.headers, (std::vector<WebSocketHeader>{{"a", "1"}, {"b", "2"}}));

    // With two usable spellings the sessionID form wins, for the placement and for the key alike.
    EXPECT_EQ(settingsOf(R"({"sessionIDPlacement":"header","sessionPlacement":"cookie"})").sessionPlacement,
              Placement::header);
    EXPECT_EQ(settingsOf(R"({"sessionIDKey":"a","sessionKey":"b"})").sessionKey, "a");
    EXPECT_EQ(settingsOf(R"({"uplinkHTTPMethod":""})").uplinkMethod, "POST");
    EXPECT_EQ(XHTTPSettings::sessionTables().at("Base62").size(), 62u);
    EXPECT_EQ(XHTTPSettings::sessionTables().size(), 9u);
}

TEST(XHTTPSettings, CanonicalText) {
    XHTTPSettings s;
    // Headers are not part of the canonical text, so settings that differ from the defaults only
    // in their headers still give nullopt.
    s.headers = {{"a", "1"}};
    EXPECT_EQ(s.jsonText(), std::nullopt);
    s.paddingKey = "k";  // padding details count only with obfuscation on
    EXPECT_EQ(s.jsonText(), std::nullopt);
    // A range whose ends are equal is written as a bare number, others as a "low-high" text.
    s.paddingBytes = {100, 100};
    EXPECT_EQ(s.jsonText(), R"({"xPaddingBytes":100})");
    s.paddingBytes = {100, 200};
    EXPECT_EQ(s.jsonText(), R"({"xPaddingBytes":"100-200"})");

    XHTTPSettings t;
    t.uplinkMethod = "PUT";
    // Only values that differ from the defaults are written, with keys sorted: seqPlacement comes
    // first although uplinkMethod was set before it.
    t.seqPlacement = Placement::header;
    EXPECT_EQ(t.jsonText(), R"({"seqPlacement":"header","uplinkHTTPMethod":"PUT"})");

    // This text is already canonical: keys sorted at each level, a single-value range as a number,
    // no default spelled out. That is why it must come back byte for byte; a changed literal has
    // to keep this form or the first comparison fails.
    const std::string full = R"({"downloadSettings":{"address":"d.example","network":"xhttp","port":443},)"
                             R"("finalmask":{"udp":[{"settings":{"interval":"10-20","mode":"intervalRemote",)"
                             R"("remotePorts":"443,8443"},"type":"udphop"}]},"noGRPCHeader":true,)"
                             R"("sessionIDKey":"sid","sessionIDLength":8,"sessionIDPlacement":"query",)"
                             R"("xPaddingKey":"k","xPaddingMethod":"tokenish","xPaddingObfsMode":true,)"
                             R"("xmux":{"cMaxReuseTimes":"2-4","hKeepAlivePeriod":30}})";
    const auto parsedSettings = settingsOf(full);
    EXPECT_EQ(parsedSettings.jsonText(), full);
    EXPECT_EQ(settingsOf(*parsedSettings.jsonText()), parsedSettings);
}

TEST(XMUXLimits, Reading) {
    // Wraps the inner object so that the limits are read through the full settings parse, the same
    // path that real input takes.
    auto xmux = [](const std::string& inner) { return settingsOf(R"({"xmux":)" + inner + "}").xmux; };
    EXPECT_TRUE(xmux("{}").isEmpty());
    EXPECT_EQ(xmux(R"({"maxConcurrency":16})").maxConcurrency, (XHTTPRange{16, 16}));
    EXPECT_EQ(xmux(R"({"maxConcurrency":"16-32"})").maxConcurrency, (XHTTPRange{16, 32}));
    // Zero means no limit of that kind, so it is stored as an absent value and not as the range 0
    // to 0.
    EXPECT_EQ(xmux(R"({"cMaxReuseTimes":0})").cMaxReuseTimes, std::nullopt);
    EXPECT_EQ(xmux(R"({"hKeepAlivePeriod":0})").hKeepAlivePeriod, std::nullopt);
    EXPECT_EQ(xmux(R"({"maxConnections":2})").maxConnections, (XHTTPRange{2, 2}));

    // A bad member is reported with a dotted path, while a conflict between members or a wrong
    // type of the whole object is reported as plain xmux.
    EXPECT_EQ(problemOf(R"({"xmux":{"hKeepAlivePeriod":true}})"), R"(value("xmux.hKeepAlivePeriod"))");
    // maxConnections and maxConcurrency exclude each other when both are above zero. The default
    // limits keep to this: they set the first to 3 and leave the second unset.
    EXPECT_EQ(problemOf(R"({"xmux":{"maxConnections":2,"maxConcurrency":8}})"), R"(value("xmux"))");
    EXPECT_EQ(problemOf(R"({"xmux":{"hMaxRequestTimes":"a"}})"), R"(value("xmux.hMaxRequestTimes"))");
    EXPECT_EQ(problemOf(R"({"xmux":[]})"), R"(value("xmux"))");

    const XMUXLimits& defaults = XMUXLimits::defaultLimits();
    EXPECT_EQ(defaults.maxConnections, (XHTTPRange{3, 3}));
    EXPECT_EQ(defaults.hMaxRequestTimes, (XHTTPRange{600, 900}));
    EXPECT_EQ(defaults.hMaxReusableSecs, (XHTTPRange{1800, 3000}));
    EXPECT_EQ(defaults.maxConcurrency, std::nullopt);
}

// Both arguments are raw JSON and not plain texts, which is why the default type carries its own
// quotes. A caller passing another type has to quote it too.
std::string finalmask(const std::string& settings, const std::string& type = R"("udphop")") {
    return R"({"finalmask":{"udp":[{"type":)" + type + R"(,"settings":)" + settings + "}]}}";
}

TEST(XHTTPPortHopping, Reading) {
    // The ports may be a bare number, which is kept as the text "443". With no interval given,
    // hopping uses 30.
    const auto hop = settingsOf(finalmask(R"({"mode":"intervalRemote","remotePorts":443})"));
    ASSERT_TRUE(hop.portHopping);
    EXPECT_EQ(hop.portHopping->ports.text(), "443");
    EXPECT_EQ(hop.portHopping->interval, (HopInterval{{30, 30}}));
    // The type and the mode names are matched without regard to case, the mode may be a
    // comma-separated list, and remoteIP is tolerated as long as it is empty.
    EXPECT_EQ(settingsOf(finalmask(R"({"mode":"intervalremote,PerConnRemote","remotePorts":"20000-20010",
        "interval":"10-20","remoteIP":[]})", R"("UDPHop")")).portHopping->interval, (HopInterval{{10, 20}}));
    // An interval of 0 means the default of 30, not hopping without a pause.
    EXPECT_EQ(settingsOf(finalmask(R"({"mode":"intervalRemote","remotePorts":"443","interval":0})"))
                  .portHopping->interval,
              (HopInterval{{30, 30}}));

    for (const std::string& bad : {
             finalmask(R"({"mode":"intervallocal","remotePorts":"443"})"),
             finalmask(R"({"mode":"intervalremote,","remotePorts":"443"})"),
             finalmask(R"({"mode":"intervalremote","remotePorts":"443","interval":3})"),
             finalmask(R"({"mode":"intervalremote","remotePorts":"443","interval":"3-10"})"),
             finalmask(R"({"mode":"intervalremote","remotePorts":"443","remoteIP":["192.0.2.1"]})"),
             finalmask(R"({"mode":"intervalremote"})"),
             finalmask(R"({"mode":"intervalremote","remotePorts":true})"),
             finalmask(R"({"mode":"intervalremote","remotePorts":"443"})", R"("udp")"),
             std::string(R"({"finalmask":{"udp":[{},{}]}})"),
             std::string(R"({"finalmask":{"udp":[{"type":"udphop","settings":{"mode":"intervalremote",
                 "remotePorts":"443"}}],"tcp":[]}})"),
         }) {
        EXPECT_EQ(problemOf(bad), R"(value("finalmask"))") << bad;
    }
}

TEST(XHTTPPortHopping, WrittenObjectReadsBack) {
    // HopPortSet::parse yields an optional, dereferenced here because the literal is known to be
    // valid. The mode is not a field of the struct, so json() has to supply it for parse to accept
    // the object again.
    const XHTTPPortHopping hop{*HopPortSet::parse("443,8443-8450"), HopInterval{{10, 20}}};
    EXPECT_EQ(hop.json(), parsed(R"({"udp":[{"type":"udphop","settings":{"mode":"intervalRemote",
        "remotePorts":"443,8443-8450","interval":"10-20"}}]})"));
    EXPECT_EQ(XHTTPPortHopping::parse(hop.json()), hop);
}

// The members are spliced in straight after the port, so a non-empty argument has to begin with a
// comma.
std::string download(const std::string& members) {
    return R"({"downloadSettings":{"network":"xhttp","address":"d.example","port":443)" + members + "}}";
}

TEST(XHTTPDownload, AcceptedShapes) {
    const auto plain = settingsOf(download(""));
    // ASSERT and not EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(plain.download);
    EXPECT_EQ(plain.download->host, "d.example");
    EXPECT_EQ(plain.download->port, 443);
    EXPECT_TRUE(plain.download->security.isNone());
    EXPECT_EQ(plain.download->tls, ProxyTLSOptions{});
    EXPECT_EQ(plain.download->path, "/");
    EXPECT_EQ(plain.download->hostHeader, std::nullopt);
    EXPECT_EQ(plain.download->extra, std::nullopt);
    // The download keeps its own object as canonical text with sorted keys, so the input order of
    // network, address and port is lost.
    EXPECT_EQ(plain.download->json, R"({"address":"d.example","network":"xhttp","port":443})");

    // Network and security names ignore case here, and "splithttp" is another name for xhttp. The
    // port may be a text with a plus sign.
    const auto capital = settingsOf(R"({"downloadSettings":{"network":"SPLITHTTP","address":"d","port":"+443",
        "security":"NONE"}})");
    EXPECT_EQ(capital.download->port, 443);
    // A fractional port is cut to a whole number, the same way as the ends of a range.
    EXPECT_EQ(settingsOf(R"({"downloadSettings":{"network":"xhttp","address":"d","port":443.9}})").download->port, 443);

    // Pins and names may be lists, but one of each is kept: the first fingerprint, stripped of its
    // prefix and lowered to 64 times "a", and the first name that isn't empty, here v1 after the
    // leading comma.
    const auto tls = settingsOf(download(R"(,"security":"tls","tlsSettings":{"serverName":"sni.example",
        "alpn":"h2, http/1.1","allowInsecure":true,"pinnedPeerCertSha256":"SHA256=)" + std::string(64, 'A') +
                                         R"(,)" + std::string(64, 'b') + R"(","verifyPeerCertByName":",v1,v2"})"));
    const ProxyTLSOptions& options = tls.download->tls;
    EXPECT_TRUE(tls.download->security.isTLS());
    EXPECT_EQ(options.serverName, "sni.example");
    EXPECT_EQ(options.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(options.skipsCertificateVerification);
    EXPECT_EQ(options.certificateSHA256, std::string(64, 'a'));
    EXPECT_EQ(options.verifyName, "v1");
    // ALPN may be one comma-separated text or an array, and both must end in the same list.
    EXPECT_EQ(settingsOf(download(R"(,"security":"tls","tlsSettings":{"alpn":["h2","http/1.1"]})")).download->tls.alpn,
              options.alpn);

    // password takes precedence over publicKey, whose value here would not do as a key. A missing
    // shortId gives empty bytes, and an empty mldsa65Verify counts as absent.
    const auto reality = settingsOf(download(R"(,"security":"reality","realitySettings":{"serverName":"r.example",
        "password":"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3","publicKey":"ignored","mldsa65Verify":""})"));
    const RealityOptions* realityOptions = reality.download->security.realityOptions();
    ASSERT_TRUE(realityOptions);
    EXPECT_EQ(realityOptions->serverName, "r.example");
    EXPECT_EQ(realityOptions->publicKey.size(), 32u);
    EXPECT_EQ(realityOptions->shortID, Bytes{});
    EXPECT_TRUE(realityOptions->postQuantum);
    // With reality the TLS options stay at their defaults; the server name is held in the reality
    // options alone.
    EXPECT_EQ(reality.download->tls, ProxyTLSOptions{});
}

TEST(XHTTPDownload, OwnXHTTPSettingsBecomePathHostAndExtra) {
    // The finalmask object sits beside xhttpSettings in the input. It is moved into the extra
    // text, so that one text carries all the settings for the download stream.
    const auto s = settingsOf(download(R"(,"xhttpSettings":{"path":" /d ","host":"h.example","mode":"packet-up",
        "extra":{"xPaddingBytes":5,"headers":{"X-B":"2"}},"ignored":1},"finalmask":{"udp":[{"type":"udphop",
        "settings":{"mode":"intervalRemote","remotePorts":"443,8443"}}]})"));
    const XHTTPDownload& d = *s.download;
    // The path is stored with its blanks, as in the stream options; trimming is left to whoever
    // normalises it.
    EXPECT_EQ(d.path, " /d ");
    EXPECT_EQ(d.hostHeader, "h.example");
    // The default interval is made explicit as "30" on the way, and the unknown "ignored" key
    // doesn't get here because only the extra object is carried over.
    EXPECT_EQ(d.extra, R"({"finalmask":{"udp":[{"settings":{"interval":"30","mode":"intervalRemote",)"
                       R"("remotePorts":"443,8443"},"type":"udphop"}]},"headers":{"X-B":"2"},"xPaddingBytes":5})");

    const ProxyStreamOptions stream = d.streamOptions();
    EXPECT_TRUE(stream.security.isNone());
    EXPECT_EQ(stream.transport, ProxyStreamOptions::Transport::xhttp);
    EXPECT_EQ(stream.path, " /d ");
    EXPECT_EQ(stream.host, "h.example");
    EXPECT_EQ(stream.xhttpExtra, d.extra);
    // The "packet-up" mode of the download's own settings is accepted but not used, so the stream
    // keeps automatic mode. Its headers list is empty too, since X-B travels inside the extra
    // text.
    EXPECT_EQ(stream.xhttpMode, XHTTPMode::auto_);
    EXPECT_TRUE(stream.headers.empty());

    EXPECT_EQ(settingsOf(download(R"(,"splithttpSettings":{"path":"/s"})")).download->path, "/s");
    // When both names of the settings object are present, xhttpSettings wins.
    EXPECT_EQ(settingsOf(download(R"(,"xhttpSettings":{"path":"/x"},"splithttpSettings":{"path":"/s"})"))
                  .download->path,
              "/x");
}

TEST(XHTTPDownload, Refusals) {
    // Every refusal ends in the same problem, so a row passes for whatever reason its input is
    // turned down. Keep the remainder of a new row valid, so that it tests only the fault it is
    // meant for.
    for (const std::string& bad : {
             std::string(R"({"downloadSettings":[]})"),
             std::string(R"({"downloadSettings":{"network":"ws","address":"d","port":443}})"),
             std::string(R"({"downloadSettings":{"address":"d","port":443}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":" d","port":443}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"a\tb","port":443}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"","port":443}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"d","port":0}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"d","port":65536}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"d","port":"443a"}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"d","port":true}})"),
             std::string(R"({"downloadSettings":{"network":"xhttp","address":"d"}})"),
             download(R"(,"sockopt":{"dialerProxy":"front"})"),
             download(R"(,"security":"quic")"),
             download(R"(,"security":"tls","tlsSettings":{"alpn":5})"),
             download(R"(,"security":"tls","tlsSettings":{"alpn":"h2,http 1.1"})"),
             download(R"(,"security":"tls","tlsSettings":{"pinnedPeerCertSha256":"abc"})"),
             download(R"(,"security":"reality")"),
             download(R"(,"security":"reality","realitySettings":{"serverName":"r"})"),
             download(R"(,"security":"reality","realitySettings":{"password":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})"),
             download(R"(,"security":"reality","realitySettings":{"serverName":"r","mldsa65Verify":"k",
                 "password":"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3"})"),
             download(R"(,"security":"reality","realitySettings":{"serverName":"r","shortId":"abc",
                 "password":"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3"})"),
             download(R"(,"xhttpSettings":"x")"),
             download(R"(,"xhttpSettings":{"path":"/a b"})"),
             download(R"(,"xhttpSettings":{"extra":[]})"),
             download(R"(,"xhttpSettings":{"downloadSettings":{}})"),
             download(R"(,"xhttpSettings":{"xPaddingBytes":0})"),
         }) {
        EXPECT_EQ(problemOf(bad), R"(value("downloadSettings"))") << bad;
    }
    // A security value that isn't a text counts as none, unlike the unknown name "quic", which is
    // refused.
    EXPECT_TRUE(settingsOf(download(R"(,"security":7,"sockopt":{"dialerProxy":""})")).download->security.isNone());
    // A lone comma holds no fingerprint, so this equals having no pin, while the unusable "abc"
    // above is an error.
    EXPECT_EQ(settingsOf(download(R"(,"security":"tls","tlsSettings":{"pinnedPeerCertSha256":","})")).download->tls,
              ProxyTLSOptions{});
}

TEST(XHTTPDownload, ProfileIdentifierIsDerivedFromTheProxyID) {
    // The input is lower case but the hashed text uses the upper-case form, so hashing the text as
    // typed would give another identifier. In the result the 5 of 5B29 is the version and the 8 of
    // 8E1E carries the variant bits.
    const UUID proxy = *UUID::fromString("6f1c2d3e-4a5b-4c6d-8e7f-001122334455");
    // SHA-256 of "6F1C2D3E-4A5B-4C6D-8E7F-001122334455:xhttp-download", first 16 bytes, version 5 variant 10.
    EXPECT_EQ(xhttpDownloadProfileID(proxy).uuidString(), "DCF44AC1-B204-5B29-8E1E-7910BA5EA3DD");
    EXPECT_EQ(xhttpDownloadProfileID(proxy), xhttpDownloadProfileID(proxy));
}

TEST(XHTTPDownload, SmallTextOperations) {
    // Blanks, the DEL character and bytes outside ASCII are reported, while slashes, question
    // marks and equals signs pass, so the check fits paths as well as names. An empty text
    // contains nothing to report.
    EXPECT_FALSE(containsNonTokenCharacter(""));
    EXPECT_FALSE(containsNonTokenCharacter("/path?a=1"));
    EXPECT_TRUE(containsNonTokenCharacter("a b"));
    EXPECT_TRUE(containsNonTokenCharacter("\x7F"));
    EXPECT_TRUE(containsNonTokenCharacter("caf\xC3\xA9"));
    // The text comes out with sorted keys and an unescaped slash. Comparing texts elsewhere relies
    // on this fixed form.
    EXPECT_EQ(jsonText(parsed(R"({"b":"/x","a":1})")), R"({"a":1,"b":"/x"})");
    // Both directions accept objects only: an array gives nullopt when written and when read, just
    // like broken or absent text.
    EXPECT_EQ(jsonText(parsed("[1]")), std::nullopt);
    EXPECT_EQ(jsonObject(std::string(R"({"a":1})")), parsed(R"({"a":1})"));
    EXPECT_EQ(jsonObject(std::string("[1]")), std::nullopt);
    EXPECT_EQ(jsonObject(std::string("{")), std::nullopt);
    EXPECT_EQ(jsonObject(std::nullopt), std::nullopt);
}

// One tls object is changed step by step and reused, so each check depends on the ALPN list set
// last.
TEST(XHTTPSettings, HTTPVersionOfADownloadTarget) {
    ProxyTLSOptions tls;
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::none(), tls), XHTTPHTTPVersion::http1_1);
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::tls(), tls), XHTTPHTTPVersion::http2);
    // HTTP/3 is chosen only when h3 is the sole entry and the security is TLS. The same list gives
    // HTTP/2 with reality and HTTP/1.1 without security, and adding h2 to it brings TLS back to
    // HTTP/2.
    tls.alpn = {"h3"};
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::tls(), tls), XHTTPHTTPVersion::http3);
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::reality({}), tls), XHTTPHTTPVersion::http2);
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::none(), tls), XHTTPHTTPVersion::http1_1);
    tls.alpn = {"h3", "h2"};
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::tls(), tls), XHTTPHTTPVersion::http2);
    tls.alpn = {"http/1.1"};
    EXPECT_EQ(chooseXHTTPDownloadHTTPVersion(StreamSecurity::tls(), tls), XHTTPHTTPVersion::http1_1);
}

TEST(XHTTPSettings, ProblemTextForm) {
    EXPECT_EQ(XHTTPProblem::value("xPaddingBytes").description(), R"(value("xPaddingBytes"))");
    // Quotes, backslashes and line breaks in a key are escaped, so the description stays on one
    // line and the end of the key can be told from its content.
    EXPECT_EQ(XHTTPProblem::value("a\"b\\c\n").description(), R"(value("a\"b\\c\n"))");
    EXPECT_EQ(XHTTPProblem::notJSON().description(), "notJSON");
}

} // namespace
} // namespace muvelo
