#include "shared/model/ProxyChainResolutionFailure.h"
#include "shared/model/ProxyGroupDTO.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;
using testing::uuid;

const std::string kHead = R"({"id":"11111111-2222-3333-4444-555555555555","name":"Auto",)";
const UUID kMember = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

TEST(ProxyGroupDTO, DecodesWithDefaultsAndLenientMembers) {
    struct Row {
        std::string text;
        std::vector<OutboundReference> members;
        std::optional<OutboundReference> selection;
        ProxyGroupKind kind;
        ProxyGroupBalanceStrategy strategy;
    };
    using S = ProxyGroupBalanceStrategy;
    const Row rows[] = {
        {kHead + R"("kind":"select"})", {}, std::nullopt, ProxyGroupKind::select, S::consistentHashing},
        {kHead + R"("kind":"url-test","members":["direct"," ReJeCt ","aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","x"],)"
                 R"("selection":"direct","balanceStrategy":"nonsense"})",
         {OutboundReference::direct(), OutboundReference::block(), OutboundReference::entry(kMember)},
         OutboundReference::direct(), ProxyGroupKind::urlTest, S::consistentHashing},
        {kHead + R"("kind":"load-balance","members":["DIRECT",5],"selection":"nothing","balanceStrategy":3})", {},
         std::nullopt, ProxyGroupKind::loadBalance, S::consistentHashing},
        {kHead + R"("kind":"fallback","members":{"a":"DIRECT"},"selection":7,"balanceStrategy":"round-robin"})", {},
         std::nullopt, ProxyGroupKind::fallback, S::roundRobin},
        {kHead + R"("kind":"select","members":null,"selection":null,"balanceStrategy":null,"isEnabled":null})", {},
         std::nullopt, ProxyGroupKind::select, S::consistentHashing},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ProxyGroupDTO group = decoded<ProxyGroupDTO>(r.text);
        EXPECT_EQ(group.members, r.members);
        EXPECT_EQ(group.selection, r.selection);
        EXPECT_EQ(group.kind, r.kind);
        EXPECT_EQ(group.balanceStrategy, r.strategy);
        EXPECT_TRUE(group.isEnabled);
        EXPECT_EQ(group.testURL, "");
        EXPECT_EQ(group.intervalSeconds, 600);
        EXPECT_EQ(group.toleranceMilliseconds, 100);
        EXPECT_EQ(group.timeoutMilliseconds, 5000);
        EXPECT_TRUE(group.notifiesOnChange);
        EXPECT_EQ(decoded<ProxyGroupDTO>(encoded(group).dump()), group);
    }
}

TEST(ProxyGroupDTO, EncodesEveryKeyButAnAbsentSelection) {
    ProxyGroupDTO group = decoded<ProxyGroupDTO>(
        kHead + R"("kind":"select","members":["aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","reject"],"intervalSeconds":-5,)"
                R"("toleranceMilliseconds":0,"timeoutMilliseconds":1,"testURL":"https://t","isEnabled":false,)"
                R"("notifiesOnChange":false,"balanceStrategy":"sticky-sessions"})");
    EXPECT_EQ(encoded(group),
              parsed(kHead + R"("kind":"select","members":["AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","REJECT"],)"
                             R"("intervalSeconds":-5,"toleranceMilliseconds":0,"timeoutMilliseconds":1,)"
                             R"("testURL":"https://t","isEnabled":false,"notifiesOnChange":false,)"
                             R"("balanceStrategy":"sticky-sessions"})"));
    group.selection = OutboundReference::entry(kMember);
    EXPECT_EQ(encoded(group)["selection"], "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
}

TEST(ProxyGroupDTO, MalformedMembersFail) {
    struct Row {
        std::string text;
        DecodingError::Kind kind;
        std::string path;
    };
    const Row rows[] = {
        {kHead + R"("kind":"Select"})", DecodingError::Kind::dataCorrupted, "kind"},
        {kHead + R"("kind":"select","intervalSeconds":"600"})", DecodingError::Kind::typeMismatch, "intervalSeconds"},
        {kHead + R"("kind":"select","testURL":1})", DecodingError::Kind::typeMismatch, "testURL"},
        {kHead + R"("kind":"select","notifiesOnChange":"no"})", DecodingError::Kind::typeMismatch,
         "notifiesOnChange"},
        {R"({"id":"11111111-2222-3333-4444-555555555555","kind":"select"})", DecodingError::Kind::keyNotFound, "name"},
        // "kind" is read before "isEnabled".
        {kHead + R"("isEnabled":"x"})", DecodingError::Kind::keyNotFound, "kind"},
    };
    for (const Row& r : rows) expectFailure<ProxyGroupDTO>(r.text, {r.kind, r.path, ""});
}

TEST(ProxyChainResolutionFailure, CodingAndTexts) {
    using ProxyChainResolution::Failure;
    const UUID id = kMember;
    struct Row {
        Failure failure;
        std::string json;
        std::string text;
    };
    const std::string idText = R"({"_0":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"})";
    const Row rows[] = {
        {Failure::unknown(id), R"({"unknown":)" + idText + "}", "it names a proxy or group that is gone or turned off"},
        {Failure::cycle(id), R"({"cycle":)" + idText + "}", "the front proxies lead back to the proxy"},
        {Failure::empty(id), R"({"empty":{"groupID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}})",
         "its policy group has no member to use"},
        {Failure::rejected(id), R"({"rejected":{"groupID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}})",
         "its policy group uses REJECT"},
        {Failure::cannotTakeFrontProxy(id),
         R"({"cannotTakeFrontProxy":{"proxyID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}})",
         "a proxy on the way dials its own QUIC connection"},
        {Failure::tooDeep(), R"({"tooDeep":{}})", "front proxies and groups nest deeper than 8 levels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        EXPECT_EQ(encoded(r.failure), parsed(r.json));
        EXPECT_EQ(decoded<Failure>(r.json), r.failure);
        EXPECT_EQ(r.failure.description(), r.text);
    }
    EXPECT_NE(Failure::unknown(id), Failure::cycle(id));
    EXPECT_EQ(decoded<Failure>(R"({"tooDeep":{},"other":1})"), Failure::tooDeep());
    for (const char* bad : {R"({"tooDeep":{},"cycle":{"_0":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}})", "{}",
                            R"({"other":{}})"})
        expectFailure<Failure>(bad, {DecodingError::Kind::typeMismatch, "",
                                     "Invalid number of keys found, expected one."});
    expectFailure<Failure>(R"({"empty":{"_0":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}})",
                           {DecodingError::Kind::keyNotFound, "empty.groupID", ""});
}

} // namespace
} // namespace muvelo
