#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSQueryRoutePolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

Bytes routePolicyQuery(const std::string& name, std::uint16_t type, std::uint16_t qclass = 1) {
    Bytes q = {0x00, 0x07, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t start = 0;
    while (start <= name.size() && !name.empty()) {
        std::size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back(std::uint8_t(type >> 8));
    q.push_back(std::uint8_t(type));
    q.push_back(std::uint8_t(qclass >> 8));
    q.push_back(std::uint8_t(qclass));
    return q;
}

struct RoutePolicyFixture : ::testing::Test {
    FakeIPAllocator allocator;
    std::set<std::string> holders{"org.app"};
    std::set<std::string> measurements{"probe.example.net"};
    std::set<std::string> proxyNames{"proxy.example.org"};
    std::optional<CompiledFilter> alwaysReal = AlwaysRealIPDomains::compile("bank.example.com, *.corp.example");

    DNSQueryRoutePolicy::Route route(const std::string& name, std::uint16_t type, std::string_view resolver = "10.0.0.1",
                                     DNSRedirectMode mode = DNSRedirectMode::proxyAppsOnly,
                                     std::optional<std::string_view> asker = "org.app", std::uint16_t qclass = 1) {
        Bytes query = routePolicyQuery(name, type, qclass);
        DNSQueryRoutePolicy::Inputs in;
        in.resolverHost = resolver;
        in.dnsRedirectMode = mode;
        in.virtualDNSIP = "198.18.0.1";
        in.alwaysReal = alwaysReal ? &*alwaysReal : nullptr;
        in.asker = asker;
        in.holderKeys = &holders;
        in.ownMeasurementNames = &measurements;
        in.proxyServerNames = &proxyNames;
        in.allocator = &allocator;
        in.now = Date::fromTimeIntervalSince1970(1'800'000'000);
        return DNSQueryRoutePolicy::route(DNSQueryResponder::question(query), query, in);
    }
};

TEST_F(RoutePolicyFixture, RulesInOrder) {
    using K = DNSQueryRoutePolicy::Route::Kind;
    using R = DNSQueryRoutePolicy::OriginalResolverReason;
    proxyNames.insert("bank.example.com");
    struct Case {
        const char* name;
        DNSQueryRoutePolicy::Route got;
        K kind;
        R reason;
    } cases[] = {
        {"always-real before proxy name", route("bank.example.com", 1), K::originalResolver, R::alwaysRealIP},
        {"always-real suffix", route("x.corp.example", 1), K::originalResolver, R::alwaysRealIP},
        {"own measurement of the app", route("probe.example.net", 1, "10.0.0.1", DNSRedirectMode::proxyAppsOnly,
                                              "com.ravik.Muvelo"),
         K::originalResolver, R::ownMeasurement},
        {"proxy server name", route("Proxy.Example.org", 1), K::originalResolver, R::proxyServerName},
        {"single label", route("printer", 1), K::originalResolver, R::localScope},
        {"lan suffix", route("nas.lan", 1), K::originalResolver, R::localScope},
        {"local suffix", route("a.b.local", 28), K::originalResolver, R::localScope},
        // A local suffix counts only after a dot: these end in its letters and are ordinary names.
        {"lan without its dot", route("www.catalan", 1), K::answerLocally, {}},
        {"local without its dot", route("www.glocal", 28), K::answerLocally, {}},
        {"dns-sd", route("b._dns-sd._udp.example.com", 12), K::originalResolver, R::localScope},
        {"stun to a foreign fake resolver", route("stun.example.com", 1, "198.18.5.5"), K::originalResolver,
         R::foreignFakeIPResolver},
        {"MX to a foreign fake resolver", route("mail.example.com", 15, "198.18.5.5"), K::originalResolver,
         R::foreignFakeIPResolver},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.kind, c.kind) << c.name;
        if (c.kind == K::originalResolver) EXPECT_EQ(c.got.reason, c.reason) << c.name;
    }
    // The measurement name asked by any other app is an ordinary name.
    EXPECT_EQ(route("probe.example.net", 1).kind, K::answerLocally);
    EXPECT_EQ(route("stun.example.com", 1).kind, K::carryOn);
    EXPECT_EQ(route("mail.example.com", 15).kind, K::carryOn);
}

TEST_F(RoutePolicyFixture, LocalAnswers) {
    using K = DNSQueryRoutePolicy::Route::Kind;
    auto a = route("www.example.com", 1, "10.0.0.53");
    ASSERT_EQ(a.kind, K::answerLocally);
    EXPECT_EQ(a.fakeAddress->text(), "198.19.0.4");
    EXPECT_EQ(a.response.size(), routePolicyQuery("www.example.com", 1).size() + 16);
    EXPECT_EQ(allocator.resolver("www.example.com"), (ObservedResolvers::Endpoint{"10.0.0.53", 53}));
    EXPECT_TRUE(allocator.isHeld("198.19.0.4", holders, Date::fromTimeIntervalSince1970(1'800'000'000)));

    auto aaaa = route("www.example.com", 28);
    ASSERT_EQ(aaaa.kind, K::answerLocally);
    EXPECT_EQ(aaaa.response[3], 0x80);
    EXPECT_EQ(aaaa.response[7], 0);
    EXPECT_EQ(route("www.example.com", 65).kind, K::answerLocally);

    for (std::uint16_t type : {1, 28, 16}) {
        auto canary = route("use-application-dns.net", type);
        ASSERT_EQ(canary.kind, K::answerLocally);
        EXPECT_EQ(canary.response[3], 0x83);
    }
    EXPECT_EQ(route("use-application-dns.net", 1, "10.0.0.1", DNSRedirectMode::proxyAppsOnly, "org.app", 3).kind,
              K::carryOn);
    EXPECT_EQ(route("www.example.com", 1, "10.0.0.1", DNSRedirectMode::off).kind, K::carryOn);
    EXPECT_EQ(route("under_score.example.com", 1).kind, K::answerLocally);

    FakeIPAllocator full(1, 600);
    route("first.com", 1);
    DNSQueryRoutePolicy::Inputs in;
    Bytes query = routePolicyQuery("second.com", 1);
    in.allocator = &full;
    full.allocate("first.com", {}, std::nullopt, Date::fromTimeIntervalSince1970(1'800'000'000));
    in.now = Date::fromTimeIntervalSince1970(1'800'000'000);
    EXPECT_EQ(DNSQueryRoutePolicy::route(DNSQueryResponder::question(query), query, in).kind, K::carryOn);

    // A datagram that is no plain query.
    DNSQueryRoutePolicy::Inputs foreign;
    foreign.resolverHost = "198.18.7.7";
    foreign.virtualDNSIP = "198.18.0.1";
    EXPECT_EQ(DNSQueryRoutePolicy::route(std::nullopt, Bytes{1, 2}, foreign).kind, K::originalResolver);
}

// A question that gets no local answer stays with a resolver of the fake range that this extension
// did not hand out; the range rule itself is the traffic module's, read here through the route.
TEST(DNSRoutePolicyForeignResolver, ADatagramNoRuleAnswersStaysWithAForeignFakeResolver) {
    using namespace std::string_literals;
    using K = DNSQueryRoutePolicy::Route::Kind;
    struct Case {
        std::string host;
        DNSRedirectMode mode;
        K kind;
    } cases[] = {
        {"198.18.0.2", DNSRedirectMode::proxyAppsOnly, K::originalResolver},
        {"198.18.0.1", DNSRedirectMode::proxyAppsOnly, K::carryOn},  // the virtual DNS address
        {"198.19.3.3", DNSRedirectMode::proxyAppsOnly, K::carryOn},  // the own pool, in use
        {"198.19.3.3", DNSRedirectMode::off, K::originalResolver},
        {" 198.18.9.9\n", DNSRedirectMode::proxyAppsOnly, K::originalResolver},
        {"10.0.0.1", DNSRedirectMode::proxyAppsOnly, K::carryOn},
        {"198.20.0.1", DNSRedirectMode::proxyAppsOnly, K::carryOn},
        {"resolver.example", DNSRedirectMode::proxyAppsOnly, K::carryOn},
        {"198.18.0.5\0.1"s, DNSRedirectMode::proxyAppsOnly, K::carryOn},  // no address: text after a NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        DNSQueryRoutePolicy::Inputs in;
        in.resolverHost = c.host;
        in.virtualDNSIP = "198.18.0.1";
        in.dnsRedirectMode = c.mode;
        const auto route = DNSQueryRoutePolicy::route(std::nullopt, Bytes{1, 2}, in);
        EXPECT_EQ(route.kind, c.kind);
        if (c.kind == K::originalResolver) {
            EXPECT_EQ(route.reason, DNSQueryRoutePolicy::OriginalResolverReason::foreignFakeIPResolver);
        }
    }
}

TEST(AlwaysRealIPDomainsList, CompileRefusalsAndApply) {
    using K = AlwaysRealIPError::Kind;
    struct Case {
        const char* entry;
        K kind;
    } refusals[] = {
        {".example.com", K::subdomainsNeedStar}, {"+.example.com", K::subdomainsNeedStar},
        {"*example.com", K::subdomainsNeedStar}, {"*", K::matchAllNotAllowed},
        {"192.0.2.1", K::notADomain},            {"2001:db8::1", K::notADomain},
        {"10.0.0.0/8", K::notADomain},
    };
    for (const auto& c : refusals) {
        try {
            AlwaysRealIPDomains::compile(c.entry);
            ADD_FAILURE() << c.entry << " was accepted";
        } catch (const AlwaysRealIPError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.entry << ": " << error.description();
            EXPECT_EQ(error.entry(), c.entry);
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.entry << ": " << error.what();
        }
    }
    try {
        AlwaysRealIPDomains::compile("+.example.com");
    } catch (const AlwaysRealIPError& error) {
        EXPECT_EQ(error.description(), "\"+.example.com\" — write *.example.com to cover example.com and its subdomains");
    }

    auto filter = AlwaysRealIPDomains::compile("a.example, *.b.example;c.example\nd.example");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->hostTerms.size(), 4u);
    EXPECT_TRUE(filter->matches("x.b.example", 0));
    EXPECT_FALSE(AlwaysRealIPDomains::compile(" \n\t "));

    AlwaysRealIPDomains list;
    EXPECT_EQ(list.apply("a.example, b.example; c.example"), "alwaysRealIP=3 entries");
    EXPECT_TRUE(list.currentFilter());
    EXPECT_EQ(list.apply("*"), "alwaysRealIP=rejected");
    EXPECT_FALSE(list.currentFilter());  // a rejected list does not keep the previous one
    EXPECT_EQ(list.apply(std::nullopt), "alwaysRealIP=off");
}

} // namespace
} // namespace muvelo
