#include "shared/options/HTTP2ProxyOptions.h"
#include "shared/options/HopPortSet.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/MASQUEOptions.h"
#include "shared/options/TUICOptions.h"

#include "OptionsTestSupport.h"

namespace muvelo {
namespace {

using testing::decoded;
using testing::decodingError;
using testing::encoded;
using testing::parsed;

TEST(HopPortSet, ParsingNormalisesRanges) {
    struct Row {
        const char* text;
        const char* normalized;
        int64_t count;
    };
    const Row rows[] = {
        {"443", "443", 1},
        {"20000-20010,443", "443,20000-20010", 12},
        {"1-5,6-8", "1-8", 8},
        {"1-5,7-8", "1-5,7-8", 7},
        {"10-20,15-30", "10-30", 21},
        {"5000-4000", "4000-5000", 1001},
        {"80:90", "80-90", 11},
        {"80 443;8443/9443", "80,443,8443,9443", 4},
        {"+80,\t65535\n", "80,65535", 2},
        {"65534-65535,65535", "65534-65535", 2},
    };
    for (const Row& row : rows) {
        const auto set = HopPortSet::parse(row.text);
        ASSERT_TRUE(set) << row.text;
        EXPECT_EQ(set->text(), row.normalized) << row.text;
        EXPECT_EQ(set->count(), row.count) << row.text;
    }
    for (const char* bad : {"", " ", ",,", "0", "65536", "80-", "-80", "1-2-3", "x", "80,x", "1:2:3", "70000"}) {
        EXPECT_EQ(HopPortSet::parse(bad), std::nullopt) << '"' << bad << '"';
    }
}

TEST(HopPortSet, PortAtOffsetWalksTheRanges) {
    const auto set = *HopPortSet::parse("443,20000-20010");
    EXPECT_EQ(set.port(0), 443);
    EXPECT_EQ(set.port(1), 20000);
    EXPECT_EQ(set.port(11), 20010);
    EXPECT_EQ(set.port(12), 443);
    const auto small = *HopPortSet::parse("1000-1002,2000");
    EXPECT_EQ(small.port(3), 2000);
    EXPECT_EQ(small.port(5), 1001);
    EXPECT_EQ(HopPortSet{}.port(7), 0);
    EXPECT_EQ(HopPortSet{}.text(), "");
}

TEST(HopInterval, ParsingAndRandomDelay) {
    const std::pair<const char*, HopInterval::Bounds> good[] = {
        {"30", {30, 30}}, {"20-40", {20, 40}}, {"40-20", {20, 40}}, {"20s-40s", {20, 40}},
        {" 20 - 40 ", {20, 40}}, {"5", {5, 5}}, {"+10", {10, 10}},
    };
    for (const auto& [text, bounds] : good) {
        const auto interval = HopInterval::parse(text);
        ASSERT_TRUE(interval) << text;
        EXPECT_EQ(interval->bounds, bounds) << text;
    }
    EXPECT_EQ(HopInterval::parse("20s - 40s")->text(), "20-40");
    EXPECT_EQ(HopInterval::parse("30")->text(), "30");
    for (const char* bad : {"4", "3-10", "", "-5", "10-", "10-20-30", "30S", "word", "10\n"}) {
        EXPECT_EQ(HopInterval::parse(bad), std::nullopt) << '"' << bad << '"';
    }

    int asked = 0;
    auto random = [&](std::size_t n) {
        asked += static_cast<int>(n);
        return Bytes{0x00, 0x00, 0x00, 0x2A};
    };
    EXPECT_EQ((HopInterval{{30, 30}}.randomDelay(random)), 30.0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ((HopInterval{{20, 40}}.randomDelay(random)), 20.0);  // 20 + 42 mod 21
    EXPECT_EQ(asked, 4);
}

TEST(HopPortSet, CodedAsOneText) {
    EXPECT_EQ(encoded(*HopPortSet::parse("8443-8450,443")), parsed(R"("443,8443-8450")"));
    EXPECT_EQ(decoded<HopPortSet>(R"("443, 8443-8450")"), *HopPortSet::parse("443,8443-8450"));
    const auto bad = decodingError<HopPortSet>(R"("80-x")");
    EXPECT_EQ(bad.kind(), json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(bad.debugDescription(), "not a port list: 80-x");
    EXPECT_EQ(decodingError<HopInterval>(R"(" 3 ")").debugDescription(), "not a hop interval:  3 ");
    EXPECT_EQ(decodingError<HopPortSet>("443").kind(), json::DecodingError::Kind::typeMismatch);
}

TEST(MASQUEOptions, Coding) {
    EXPECT_EQ(decoded<MASQUEOptions>("{}"), MASQUEOptions{});
    EXPECT_EQ(encoded(MASQUEOptions{}), parsed("{}"));
    const auto options = decoded<MASQUEOptions>(R"({"ports":"8443-8450,443","hopInterval":"60-30"})");
    EXPECT_EQ(encoded(options), parsed(R"({"ports":"443,8443-8450","hopInterval":"30-60"})"));
    EXPECT_EQ(decoded<MASQUEOptions>(R"({"ports":null,"hopInterval":null})"), MASQUEOptions{});
    const auto error = decodingError<MASQUEOptions>(R"({"hopInterval":"3"})");
    EXPECT_EQ(error.codingPath().at(0).stringValue, "hopInterval");
}

TEST(TUICOptions, Coding) {
    EXPECT_EQ(decoded<TUICOptions>("{}"), TUICOptions{});
    EXPECT_EQ(encoded(TUICOptions{}), parsed("{}"));
    const std::string text = R"({"udpRelayMode":"quic","ports":"443,8443","hopInterval":"30"})";
    const auto options = decoded<TUICOptions>(text);
    EXPECT_EQ(options.udpRelayMode, TUICOptions::UDPRelayMode::quic);
    EXPECT_EQ(encoded(options), parsed(text));
    decodingError<TUICOptions>(R"({"udpRelayMode":"QUIC"})");
}

TEST(Hysteria2Options, Coding) {
    EXPECT_EQ(encoded(decoded<Hysteria2Options>(R"({"ports":"443"})")), parsed(R"({"ports":"443"})"));
    const std::string text = R"({"ports":"20000-20100","hopInterval":"10-20","downloadMbps":100,
        "obfuscation":{"kind":"gecko","password":"secret","minimumPacketSize":600,"maximumPacketSize":600}})";
    const auto options = decoded<Hysteria2Options>(text);
    ASSERT_TRUE(options.obfuscation);
    EXPECT_EQ(options.obfuscation->kind, Hysteria2Obfuscation::Kind::gecko);
    EXPECT_EQ(options.downloadMbps, 100);
    EXPECT_EQ(encoded(options), parsed(text));
    EXPECT_EQ(encoded(decoded<Hysteria2Obfuscation>(R"({"kind":"salamander","password":"pw"})")),
              parsed(R"({"kind":"salamander","password":"pw"})"));
    decodingError<Hysteria2Obfuscation>(R"({"kind":"Gecko","password":"pw"})");
    decodingError<Hysteria2Obfuscation>(R"({"kind":"gecko"})");
}

TEST(Hysteria2Obfuscation, Usability) {
    using Kind = Hysteria2Obfuscation::Kind;
    struct Row {
        Hysteria2Obfuscation obfuscation;
        bool usable;
    };
    const Row rows[] = {
        {{Kind::salamander, "abc", {}, {}}, false},
        {{Kind::gecko, "abc", {}, {}}, false},
        {{Kind::salamander, "abcd", 5000, -1}, true},
        {{Kind::gecko, "abcd", {}, {}}, true},
        {{Kind::gecko, "abcd", 1300, {}}, false},
        {{Kind::gecko, "abcd", 0, {}}, false},
        {{Kind::gecko, "abcd", {}, 2049}, false},
        {{Kind::gecko, "abcd", 700, 600}, false},
        {{Kind::gecko, "abcd", 2048, 2048}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.obfuscation.isUsable(), row.usable)
            << row.obfuscation.password << " " << row.obfuscation.minimumPacketSize.value_or(-99) << " "
            << row.obfuscation.maximumPacketSize.value_or(-99);
    }
}

TEST(HTTP2ProxyOptions, Coding) {
    EXPECT_EQ(decoded<HTTP2ProxyOptions>("{}"), HTTP2ProxyOptions{});
    EXPECT_EQ(encoded(HTTP2ProxyOptions{}), parsed("{}"));
    const auto streams = decoded<HTTP2ProxyOptions>(R"({"maxStreams":8})");
    EXPECT_EQ(streams.maxStreams, 8);
    EXPECT_EQ(encoded(streams), parsed(R"({"maxStreams":8})"));
    const std::string text = R"({"maxStreams":2,"headers":[{"name":"X-Token","value":"<random-string(8)>"}],
        "usesHTTP3":true})";
    EXPECT_EQ(encoded(decoded<HTTP2ProxyOptions>(text)), parsed(text));
    decodingError<HTTP2ProxyOptions>(R"({"usesHTTP3":"yes"})");
    decodingError<HTTP2ProxyOptions>(R"({"maxStreams":1.5})");
}

} // namespace
} // namespace muvelo
