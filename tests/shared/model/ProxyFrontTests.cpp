#include "shared/model/FrontProxyDialer.h"
#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyChainResolution.h"
#include "shared/model/ProxyFront.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;
using testing::uuid;
using ProxyChainResolution::Failure;

ProxyProfileDTO proxy(const char* id, const char* name, std::optional<const char*> frontID = std::nullopt) {
    ProxyProfileDTO p;
    p.id = uuid(id);
    p.name = name;
    p.type = ProxyType::trojan;
    p.host = std::string(name) + ".example";
    p.port = 443;
    p.isEnabled = true;
    if (frontID) p.frontProxyID = uuid(*frontID);
    return p;
}

ProxyGroupDTO group(const char* id, const char* name) {
    ProxyGroupDTO g;
    g.id = uuid(id);
    g.name = name;
    return g;
}

DirectEntryDTO entry(const char* name, bool fallsBack) {
    return DirectEntryDTO{uuid("EEEEEEEE-0000-0000-0000-000000000001"), "Entry", true, {name, name, fallsBack}};
}

const char* const P = "00000000-0000-0000-0000-0000000000A1";
const char* const Q = "00000000-0000-0000-0000-0000000000A2";
const char* const R = "00000000-0000-0000-0000-0000000000A3";
const char* const G = "00000000-0000-0000-0000-0000000000B1";
const char* const H = "00000000-0000-0000-0000-0000000000B2";

// P names Q, Q names R, R names none; Q was chosen through group G, R through H.
struct Chain {
    ProxyProfileDTO p = proxy(P, "P", Q);
    ProxyProfileDTO q = proxy(Q, "Q", R);
    ProxyProfileDTO r = proxy(R, "R");
    ProxyGroupDTO g = group(G, "G");
    ProxyGroupDTO h = group(H, "H");
    ProxyChainResolution::Resolved resolved{{{r, {h}}, {q, {g}}}, ProxyChainResolution::Origin::direct(), {}};
};

TEST(ProxyFront, FromResolvedNestsTheHops) {
    Chain c;
    ProxyProfileDTO qResolved = c.q;
    qResolved.front = ProxyFront::proxy(c.r, {c.h});
    const ProxyFront expected = ProxyFront::proxy(qResolved, {c.g});
    EXPECT_EQ(ProxyFront::fromResolved(c.resolved), expected);

    // Without hops the origin front itself.
    ProxyChainResolution::Resolved direct{{}, ProxyChainResolution::Origin::direct(), {c.g}};
    EXPECT_EQ(ProxyFront::fromResolved(direct), ProxyFront::direct({c.g}));
    ProxyChainResolution::Resolved viaEntry{{}, ProxyChainResolution::Origin::directEntry(entry("wg0", false)), {c.g}};
    EXPECT_EQ(ProxyFront::fromResolved(viaEntry), ProxyFront::directEntry(entry("wg0", false), {c.g}));

    // The first hop that names a front of its own leaves from the origin.
    ProxyProfileDTO rWithFront = c.r;
    rWithFront.frontProxyID = uuid(G);
    ProxyChainResolution::Resolved entryOrigin{{{rWithFront, {}}},
                                               ProxyChainResolution::Origin::directEntry(entry("wg0", true)),
                                               {c.h}};
    ProxyProfileDTO rResolved = rWithFront;
    rResolved.front = ProxyFront::directEntry(entry("wg0", true), {c.h});
    EXPECT_EQ(ProxyFront::fromResolved(entryOrigin), ProxyFront::proxy(rResolved, {}));
}

TEST(ProxyFront, ResolvingFrontOfAProfile) {
    Chain c;
    const ProxyChainResolution::Result failed = Failure::tooDeep();
    const ProxyChainResolution::Result resolved = c.resolved;

    ProxyProfileDTO p = c.p;
    p.front = ProxyFront::direct({});  // stale, dropped by any resolution
    EXPECT_EQ(p.resolvingFront(failed).front, ProxyFront::unresolvable(Failure::tooDeep()));
    EXPECT_EQ(p.resolvingFront(resolved).front, ProxyFront::fromResolved(c.resolved));

    // A profile without a front identifier comes back unchanged, stale front and all.
    ProxyProfileDTO r = c.r;
    r.front = ProxyFront::direct({});
    EXPECT_EQ(r.resolvingFront(failed), r);
    EXPECT_EQ(r.resolvingFront(resolved), r);
}

TEST(ProxyFront, FrontProxiesAndLegs) {
    Chain c;
    const ProxyFront front = ProxyFront::fromResolved(c.resolved);
    auto proxies = front.frontProxies();
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0], *front.proxyProfile());
    EXPECT_EQ(proxies[0].id, uuid(Q));
    EXPECT_TRUE(proxies[0].front);
    EXPECT_EQ(proxies[1], c.r);
    EXPECT_EQ(front.legs(), (std::vector<ProxyFront::Leg>{{{c.g}, OutboundReference::entry(uuid(Q))},
                                                          {{c.h}, OutboundReference::entry(uuid(R))}}));

    struct Row {
        const char* name;
        ProxyFront front;
        std::vector<ProxyFront::Leg> legs;
    };
    const Row rows[] = {
        {"unresolvable", ProxyFront::unresolvable(Failure::cycle(uuid(P))), {}},
        {"direct", ProxyFront::direct({}), {{{}, OutboundReference::direct()}}},
        {"direct entry", ProxyFront::directEntry(entry("wg0", false), {c.g}),
         {{{c.g}, OutboundReference::entry(entry("wg0", false).id)}}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.front.legs(), r.legs) << r.name;
        EXPECT_TRUE(r.front.frontProxies().empty()) << r.name;
    }
}

TEST(ProxyFront, ValueSemanticsAndDeepEquality) {
    Chain c;
    ProxyFront a = ProxyFront::fromResolved(c.resolved);
    ProxyFront b = a;
    ProxyProfileDTO changedR = c.r;
    changedR.port = 444;
    Chain other;
    other.resolved.hops[0].proxy = changedR;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ProxyFront::fromResolved(Chain{}.resolved));
    EXPECT_NE(a, ProxyFront::fromResolved(other.resolved));  // differs two levels down
    EXPECT_NE(ProxyFront::direct({}), ProxyFront::direct({c.g}));
    EXPECT_NE(ProxyFront::direct({}), ProxyFront::unresolvable(Failure::tooDeep()));

    // A copied profile is independent of the one it came from.
    ProxyProfileDTO p = c.p;
    p.front = a;
    ProxyProfileDTO copy = p;
    copy.front = ProxyFront::direct({});
    EXPECT_EQ(*p.front, a);
}

TEST(ProxyFront, Coding) {
    const std::string failure = R"({"unresolvable":{"_0":{"tooDeep":{}}}})";
    EXPECT_EQ(decoded<ProxyFront>(R"({"direct":{"groups":[]}})"), ProxyFront::direct({}));
    EXPECT_EQ(decoded<ProxyFront>(R"({"direct":{"groups":[]},"notACase":1})"), ProxyFront::direct({}));
    EXPECT_EQ(decoded<ProxyFront>(failure), ProxyFront::unresolvable(Failure::tooDeep()));
    EXPECT_EQ(encoded(ProxyFront::unresolvable(Failure::tooDeep())), parsed(failure));

    Chain c;
    for (const ProxyFront& front : {ProxyFront::directEntry(entry("wg0", true), {c.g, c.h}),
                                    ProxyFront::proxy(c.r, {c.g}), ProxyFront::direct({c.h})})
        EXPECT_EQ(decoded<ProxyFront>(encoded(front).dump()), front);

    // A nested proxy is written with its front; read back, it has none.
    const ProxyFront nested = ProxyFront::fromResolved(c.resolved);
    nlohmann::json written = encoded(nested);
    EXPECT_TRUE(written["proxy"]["_0"].contains("front"));
    EXPECT_FALSE(decoded<ProxyFront>(written.dump()).proxyProfile()->front);

    const char* const keyCount = "Invalid number of keys found, expected one.";
    expectFailure<ProxyFront>("{}", {DecodingError::Kind::typeMismatch, "", keyCount});
    expectFailure<ProxyFront>(R"({"direct":{"groups":[]},"proxy":{}})",
                              {DecodingError::Kind::typeMismatch, "", keyCount});
    expectFailure<ProxyFront>(R"({"direct":{}})", {DecodingError::Kind::keyNotFound, "direct.groups", ""});
    expectFailure<ProxyFront>(R"({"direct":{"groups":[{"id":"x"}]}})",
                              {DecodingError::Kind::dataCorrupted, "direct.groups[0].id", ""});
    expectFailure<ProxyFront>(R"({"directEntry":{"groups":[]}})",
                              {DecodingError::Kind::keyNotFound, "directEntry._0", ""});
}

TEST(TransportDeparture, Table) {
    using Departure = ProxyTransportEndpoint::Departure;
    Chain c;
    const OutboundInterface own{"enp3s0", "Ethernet", false};
    const DirectEntryDTO viaEntry = entry("wg0", true);
    ProxyFront throughQ = ProxyFront::proxy(c.q, {c.g});

    struct Row {
        const char* name;
        bool namesFront;
        std::optional<OutboundInterface> interface;
        std::optional<ProxyFront> front;
        std::optional<Departure> departure;         // none: fails
        std::string error;
    };
    const std::string tooDeepText =
        "The proxy's front proxy cannot be used: front proxies and groups nest deeper than 8 levels.";
    const Row rows[] = {
        {"no front identifier, stale front", false, own, throughQ, Departure::straight(own), ""},
        {"no front identifier, no interface", false, std::nullopt, std::nullopt, Departure::straight(std::nullopt), ""},
        {"front not resolved", true, own, std::nullopt, std::nullopt,
         "The proxy's front proxy was not resolved for this connection, so it was blocked."},
        {"direct without interface", true, std::nullopt, ProxyFront::direct({c.g}), Departure::straight(std::nullopt),
         ""},
        {"direct with interface", true, own, ProxyFront::direct({}), Departure::straight(own), ""},
        {"direct entry replaces the own interface", true, own, ProxyFront::directEntry(viaEntry, {c.g}),
         Departure::straight(viaEntry.outboundInterface), ""},
        {"unresolvable", true, own, ProxyFront::unresolvable(Failure::tooDeep()), std::nullopt, tooDeepText},
        {"through a front proxy", true, own, throughQ, Departure::through(c.q), ""},
        {"groups do not matter", true, own, ProxyFront::proxy(c.q, {}), Departure::through(c.q), ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProfileDTO p = c.p;
        if (!r.namesFront) p.frontProxyID = std::nullopt;
        p.outboundInterface = r.interface;
        p.front = r.front;
        ProxyTransportEndpoint endpoint(p);
        if (r.departure) {
            EXPECT_EQ(endpoint.departure(), *r.departure);
        } else {
            try {
                endpoint.departure();
                ADD_FAILURE() << "departed";
            } catch (const FrontProxyError& e) {
                EXPECT_EQ(e.description(), r.error);
            }
        }
    }
    OutboundInterface renamed = own;
    renamed.displayName = "Wired";
    EXPECT_NE(Departure::straight(own), Departure::straight(renamed));
    EXPECT_NE(Departure::straight(std::nullopt), Departure::straight(own));
}

TEST(FrontProxyError, Texts) {
    EXPECT_EQ(FrontProxyError::frontFailed("Q", "refused").description(), "The front proxy \"Q\" failed: refused");
    EXPECT_EQ(FrontProxyError::relayFailed("reset").description(), "The local hop under the front proxy failed: reset");
    EXPECT_EQ(FrontProxyError::needsConnectionOfItsOwn().description(),
              "This connection cannot go through a front proxy.");
    EXPECT_EQ(FrontProxyError::unresolvable("x").errorCase(), FrontProxyError::Case::unresolvable);
}

} // namespace
} // namespace muvelo
