// Reading YAML list bodies into nodes, skipped entries and node secrets, and the body kinds that are
// no list at all.
#include "app/subscriptions/SubscriptionImport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(SubscriptionImportTest, BodiesThatAreNoList) {
    using F = SubscriptionFormat::Failure;
    for (auto [body, failure] : std::vector<std::pair<std::string, F>>{
             {"", F::empty}, {" \r\n\t", F::empty}, {"\xEF\xBB\xBF", F::empty},
             {"<!DOCTYPE html><html><body>Expired</body></html>", F::webPage}, {"  <html>", F::webPage},
             {"proxies:\n  - \xFF\n", F::notText}, {"just some words", F::unrecognized}}) {
        auto read = SubscriptionImport::entries(bytesOf(body));
        ASSERT_TRUE(std::holds_alternative<F>(read)) << body;
        EXPECT_EQ(std::get<F>(read), failure) << body;
    }
}

TEST(SubscriptionImportTest, YAMLNodes) {
    const std::string body = "\xEF\xBB\xBFproxies:\n"
                             "  - {name: HK 1, type: ss, server: hk.example, port: 8388, cipher: aes-256-gcm, password: s1, udp: true}\n"
                             "  - name: JP 1\n    type: trojan\n    server: jp.example\n    port: 443\n    password: t1\n    sni: cdn.example\n"
                             "  - {name: S, type: socks5, server: s.example, port: 1080, username: u, password: p}\n"
                             "  - {name: W, type: wireguard, server: w.example, port: 51820}\n"
                             "  - {name: Bad port, type: socks5, server: b.example, port: 1.5}\n"
                             "  - {name: HK 1, type: socks5, server: d.example, port: 1}\n"
                             "  - {name: Odd, type: ss, server: o.example, port: 1, cipher: rc4, password: x}\n";
    auto read = SubscriptionImport::entries(bytesOf(body));
    ASSERT_TRUE((std::holds_alternative<std::vector<SubscriptionImport::Entry>>(read)));
    auto result = SubscriptionImport::collect(std::get<std::vector<SubscriptionImport::Entry>>(read), std::nullopt, std::nullopt);
    ASSERT_EQ(result.nodes.size(), 3u);
    EXPECT_EQ(result.nodes[0].type, ProxyType::shadowsocks);
    EXPECT_EQ(result.nodes[0].shadowsocks->method, ShadowsocksMethod::aes256GCM);
    EXPECT_EQ(result.nodes[0].statedUDP, true);
    EXPECT_EQ(result.nodes[1].host, "jp.example");
    EXPECT_EQ(result.nodes[1].port, 443);
    EXPECT_EQ(result.nodes[1].tls->serverName, "cdn.example");
    EXPECT_EQ(result.nodes[2].username, "u");
    EXPECT_EQ(result.secrets, (std::map<std::string, std::string>{{"HK 1", "s1"}, {"JP 1", "t1"}, {"S", "p"}}));
    using K = SubscriptionSkipReason::Kind;
    ASSERT_EQ(result.skipped.size(), 4u);
    EXPECT_EQ(result.skipped[0].reason, (SubscriptionSkipReason{K::unsupportedType, "wireguard"}));
    EXPECT_EQ(result.skipped[1].reason, (SubscriptionSkipReason{K::invalid, "no port"}));
    EXPECT_EQ(result.skipped[2].reason, (SubscriptionSkipReason{K::duplicateName, ""}));
    EXPECT_EQ(result.skipped[3].reason, (SubscriptionSkipReason{K::unsupportedOption, "cipher rc4"}));
    EXPECT_EQ(result.nodesNotKept, std::nullopt);
}

TEST(SubscriptionImportTest, PastTenThousandTheFilteredNodesAreKeptFirst) {
    std::vector<SubscriptionImport::Entry> entries;
    for (int i = 0; i < 10'005; ++i) {
        SubscriptionImport::Candidate candidate;
        candidate.node.name = (i >= 10'000 ? "HK " : "x ") + std::to_string(i);
        entries.push_back(candidate);
    }
    const auto include = SubscriptionNameFilter::compile(std::string("HK"));
    auto result = SubscriptionImport::collect(entries, include, std::nullopt);
    EXPECT_EQ(result.nodes.size(), 10'000u);
    EXPECT_EQ(result.nodesNotKept, 5);
    EXPECT_EQ(result.nodes.back().name, "HK 10004");
}

} // namespace
} // namespace muvelo
