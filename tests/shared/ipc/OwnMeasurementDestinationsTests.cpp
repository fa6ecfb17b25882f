#include "shared/ipc/OwnMeasurementDestinations.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {
namespace {

using Source = MeasurementFlowSource;
using Endpoint = OwnMeasurementDestinations::Endpoint;

OwnMeasurementDestinations measurementDestinations() {
    return OwnMeasurementDestinations({{"proxy.example", 8443}}, {{"Hop.Example.", *HopPortSet::parse("20000-20010")},
                                                                 {"hop.example", *HopPortSet::parse("30000")}},
                                      {{"subs.example", 443}});
}

TEST(OwnMeasurementDestinations, NormalisationAndDefaultPorts) {
    EXPECT_EQ(normalizedHostForMatching("[2001:DB8::1]"), "2001:db8::1");
    EXPECT_EQ(normalizedHostForMatching("Example.COM.."), "example.com.");
    EXPECT_EQ(normalizedHostForMatching(" a "), " a ");
    EXPECT_EQ(defaultPortForScheme("HTTP"), 80);
    EXPECT_EQ(defaultPortForScheme("https"), 443);
    EXPECT_FALSE(defaultPortForScheme("ftp"));
    EXPECT_FALSE(defaultPortForScheme(std::nullopt));
}

TEST(OwnMeasurementDestinations, BuiltInAndNames) {
    auto destinations = measurementDestinations();
    for (const auto& endpoint : OwnMeasurementDestinations::builtIn()) EXPECT_TRUE(destinations.endpoints.contains(endpoint));
    EXPECT_TRUE(destinations.names.contains("hop.example"));
    EXPECT_TRUE(destinations.names.contains("proxy.example"));
    EXPECT_TRUE(destinations.names.contains("subs.example"));
    ASSERT_EQ(destinations.hopPorts.size(), 1u);  // the two spellings joined
    EXPECT_EQ(destinations.hopPorts.at("hop.example").text(), "20000-20010,30000");
}

TEST(OwnMeasurementDestinations, TCPMatchOnlyForTheInstalledApp) {
    auto d = measurementDestinations();
    const auto& firstBuiltIn = OwnMeasurementDestinations::builtIn().front();
    struct Case {
        Source source;
        std::optional<std::string_view> remoteName;
        std::optional<std::string_view> host;
        std::optional<std::int64_t> port;
        OwnMeasurementMatch expected;
    };
    const Case cases[] = {
        {Source::other, std::nullopt, firstBuiltIn.host, firstBuiltIn.port, OwnMeasurementMatch::none},
        {Source::installedApp, std::nullopt, firstBuiltIn.host, firstBuiltIn.port, OwnMeasurementMatch::measurement},
        {Source::installedApp, "proxy.example", "198.19.4.5", 8443, OwnMeasurementMatch::measurementViaFakeAddress},
        {Source::installedApp, std::nullopt, "198.19.4.5", 8443, OwnMeasurementMatch::none},
        {Source::installedApp, "other.example", "198.19.4.5", 8443, OwnMeasurementMatch::none},
        {Source::installedApp, "PROXY.example.", "203.0.113.1", 8443, OwnMeasurementMatch::measurement},
        {Source::installedApp, std::nullopt, "proxy.example", std::nullopt, OwnMeasurementMatch::none},
        {Source::installedApp, std::nullopt, "proxy.example", 8444, OwnMeasurementMatch::none},
        {Source::other, "proxy.example", "198.19.4.5", 8443, OwnMeasurementMatch::none},
    };
    for (const auto& c : cases) EXPECT_EQ(d.tcpMatch(c.source, c.remoteName, c.host, c.port), c.expected);

    OwnMeasurementDestinations literal({{"2001:db8::1", 443}}, {}, {});
    EXPECT_EQ(literal.tcpMatch(Source::installedApp, std::nullopt, "[2001:DB8::1]", 443), OwnMeasurementMatch::measurement);
}

TEST(OwnMeasurementDestinations, UDPMatchCoversHopPorts) {
    auto d = measurementDestinations();
    EXPECT_TRUE(d.matchesUDPFlow(Source::installedApp, std::nullopt, "hop.example", 20010));
    EXPECT_FALSE(d.matchesUDPFlow(Source::installedApp, std::nullopt, "hop.example", 20011));
    EXPECT_TRUE(d.matchesUDPFlow(Source::installedApp, "HOP.example", "198.19.0.9", 30000));
    EXPECT_FALSE(d.matchesUDPFlow(Source::other, std::nullopt, "hop.example", 20000));
    EXPECT_FALSE(d.matchesUDPFlow(Source::installedApp, std::nullopt, "hop.example", std::nullopt));
    EXPECT_TRUE(d.matchesUDPFlow(Source::installedApp, std::nullopt, "subs.example", 443));
}

// The probe of the captured path is taken only from the installed app, only to its own addresses,
// and those are none of the destinations the app's flows are handed back for.
TEST(OwnMeasurementDestinations, TheCapturedPathProbeIsTheInstalledAppsAtItsOwnAddresses) {
    const auto& probes = OwnMeasurementDestinations::capturedPathProbes();
    ASSERT_FALSE(probes.empty());
    const auto builtIn = measurementDestinations();
    for (const Endpoint& probe : probes) {
        EXPECT_FALSE(builtIn.endpoints.contains(probe)) << probe.host << " would be handed back";
        EXPECT_EQ(builtIn.tcpMatch(Source::installedApp, std::nullopt, probe.host, probe.port), OwnMeasurementMatch::none);
    }
    EXPECT_EQ(OwnMeasurementDestinations::capturedPathProbeFor("1.1.1.1", 443), (Endpoint{"1.0.0.1", 443}));
    EXPECT_EQ(OwnMeasurementDestinations::capturedPathProbeFor("223.5.5.5", 443), (Endpoint{"223.6.6.6", 443}));
    EXPECT_FALSE(OwnMeasurementDestinations::capturedPathProbeFor("1.1.1.1", 80));
    EXPECT_FALSE(OwnMeasurementDestinations::capturedPathProbeFor("nmcheck.gnome.org", 80));

    struct Case {
        Source source;
        std::optional<std::string_view> host;
        std::optional<std::int64_t> port;
        bool probe;
    };
    const std::vector<Case> cases = {
        {Source::installedApp, "1.0.0.1", 443, true},
        {Source::installedApp, "223.6.6.6", 443, true},
        {Source::other, "1.0.0.1", 443, false},
        {Source::installedApp, "1.0.0.1", 80, false},
        {Source::installedApp, "1.1.1.1", 443, false},
        {Source::installedApp, "1.0.0.1", std::nullopt, false},
        {Source::installedApp, std::nullopt, 443, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host.value_or("none")) + ":" + std::to_string(c.port.value_or(-1)));
        EXPECT_EQ(OwnMeasurementDestinations::isCapturedPathProbe(c.source, c.host, c.port), c.probe);
    }
}

TEST(OwnMeasurementDestinations, EndpointCodingNormalisesTheHost) {
    auto endpoint = nlohmann::json::parse(R"({"host":"[2001:db8::1]","port":443})").get<Endpoint>();
    EXPECT_EQ(endpoint, (Endpoint{"2001:db8::1", 443}));
    EXPECT_EQ(nlohmann::json(Endpoint{"Example.com", 80}).dump(), R"({"host":"Example.com","port":80})");
    EXPECT_ANY_THROW(nlohmann::json::parse(R"({"host":"a"})").get<Endpoint>());
}

} // namespace
} // namespace muvelo
