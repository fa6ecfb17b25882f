#include "shared/model/DirectEntryDTO.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;

TEST(DirectEntryDTO, DecodesWithDefaultsAndReencodes) {
    struct Row {
        std::string text;
        bool isEnabled, dnsFollowsInterface, routesPrivateNetworks;
        std::string displayName;
        std::string reencoded;
    };
    const std::string head = R"({"id":"11111111-2222-3333-4444-555555555555","name":"Second Wi-Fi",)";
    const Row rows[] = {
        {head + R"("outboundInterface":{"name":"wlp2s0"}})", true, true, false, "wlp2s0",
         head + R"("isEnabled":true,"outboundInterface":{"name":"wlp2s0","displayName":"wlp2s0",)"
                R"("fallsBackToDefault":false},"dnsFollowsInterface":true,"routesPrivateNetworks":false})"},
        {head + R"("isEnabled":null,"dnsFollowsInterface":false,"routesPrivateNetworks":true,"other":1,)"
                R"("outboundInterface":{"name":"enp3s0","displayName":"Dock","fallsBackToDefault":true}})",
         true, false, true, "Dock",
         head + R"("isEnabled":true,"outboundInterface":{"name":"enp3s0","displayName":"Dock",)"
                R"("fallsBackToDefault":true},"dnsFollowsInterface":false,"routesPrivateNetworks":true})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        DirectEntryDTO entry = decoded<DirectEntryDTO>(r.text);
        EXPECT_EQ(entry.isEnabled, r.isEnabled);
        EXPECT_EQ(entry.dnsFollowsInterface, r.dnsFollowsInterface);
        EXPECT_EQ(entry.routesPrivateNetworks, r.routesPrivateNetworks);
        EXPECT_EQ(entry.outboundInterface.displayName, r.displayName);
        EXPECT_EQ(encoded(entry), parsed(r.reencoded));
        EXPECT_EQ(decoded<DirectEntryDTO>(encoded(entry).dump()), entry);
    }
}

TEST(DirectEntryDTO, MalformedMembersFailAndEqualityCoversTheInterface) {
    expectFailure<DirectEntryDTO>(R"({"id":"11111111-2222-3333-4444-555555555555","name":"x"})",
                                  {DecodingError::Kind::keyNotFound, "outboundInterface", ""});
    expectFailure<DirectEntryDTO>(R"({"id":"1","name":"x","outboundInterface":{"name":"a"}})",
                                  {DecodingError::Kind::dataCorrupted, "id", ""});
    expectFailure<DirectEntryDTO>(
        R"({"id":"11111111-2222-3333-4444-555555555555","name":"x","outboundInterface":{"displayName":"a"}})",
        {DecodingError::Kind::keyNotFound, "outboundInterface.name", ""});

    DirectEntryDTO a{testing::uuid("11111111-2222-3333-4444-555555555555"), "x", true, {"wg0", "VPN", false}};
    DirectEntryDTO b = a;
    b.outboundInterface.displayName = "Tunnel";
    EXPECT_NE(a, b);
}

} // namespace
} // namespace muvelo
