/*
 * Checks the JSON form of the traffic records and of the proxy delivery health: what decoding
 * accepts, what encoding writes back, and what is refused with a DecodingError. Two templates
 * carry this, one decoding a text and encoding it again, the other expecting the decoder to throw.
 * The large collection text serves the round trip and also supplies the records for the equality
 * and hash checks.
 */
#include "shared/json/Coding.h"
#include "shared/traffic/ProxyDeliveryHealth.h"
#include "shared/traffic/TrafficRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace muvelo {
namespace {

// Expected and actual output are compared as parsed JSON values, so key order and white space in
// the texts play no part.
nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

// Takes the expected output apart from the input because the two may differ: unknown keys and
// nulls disappear, UUIDs come back in capitals, and a defaulted count is written out.
template <class T>
void expectRoundTrip(std::string_view text, std::string_view written) {
    SCOPED_TRACE(std::string(text));
    T value = json::decodeJSON<T>(text);
    EXPECT_EQ(json::encode(value), parsed(written));
}

// Only a DecodingError passes. Any other exception, such as one of the JSON library's own getting
// through, fails the check, so callers can rely on catching a single type.
template <class T>
void expectFailure(std::string_view text) {
    SCOPED_TRACE(std::string(text));
    EXPECT_THROW((void)json::decodeJSON<T>(text), json::DecodingError);
}

// Holds the awkward values in one place. 18446744073709551615 is the largest unsigned 64-bit
// number, and 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a
// detour through floating point would show. Unknown keys, a null ID, a lowercase UUID and a
// negative hour are in there too.
constexpr const char* kCollection = R"json({
  "epoch":"11111111-2222-3333-4444-555555555555","hasMore":true,"unknown":1,
  "batches":[{"seq":18446744073709551615,
    "rows":[{"hour":480000,"counts":{"up":18446744073709551615,"down":9007199254740993,"connections":1},
             "attribution":{"ruleKind":"childRule","process":"com.example.app","outcome":"directFallback",
                            "groupPath":["AAAAAAAA-0000-0000-0000-000000000001","AAAAAAAA-0000-0000-0000-000000000002"],
                            "ruleID":"bbbbbbbb-0000-0000-0000-000000000001","targetID":"AAAAAAAA-0000-0000-0000-000000000001",
                            "configurationID":"CCCCCCCC-0000-0000-0000-000000000001","filterMissRuleID":null,
                            "parentProcess":"com.example","exitID":"DDDDDDDD-0000-0000-0000-000000000001","x":[]}}],
    "hosts":[{"hour":480000,"process":"unknown","host":"(other)","counts":{"up":0,"down":0,"connections":0}}],
    "dropped":{"up":5,"down":6,"sinceHour":-1}}]})json";

// Differs from the input in four places: "unknown", "x" and the null filterMissRuleID are gone,
// and ruleID is in capitals. A field added to the records has to be added to both texts.
constexpr const char* kCollectionWritten = R"json({
  "epoch":"11111111-2222-3333-4444-555555555555","hasMore":true,
  "batches":[{"seq":18446744073709551615,
    "rows":[{"hour":480000,"counts":{"up":18446744073709551615,"down":9007199254740993,"connections":1},
             "attribution":{"ruleKind":"childRule","process":"com.example.app","outcome":"directFallback",
                            "groupPath":["AAAAAAAA-0000-0000-0000-000000000001","AAAAAAAA-0000-0000-0000-000000000002"],
                            "ruleID":"BBBBBBBB-0000-0000-0000-000000000001","targetID":"AAAAAAAA-0000-0000-0000-000000000001",
                            "configurationID":"CCCCCCCC-0000-0000-0000-000000000001",
                            "parentProcess":"com.example","exitID":"DDDDDDDD-0000-0000-0000-000000000001"}}],
    "hosts":[{"hour":480000,"process":"unknown","host":"(other)","counts":{"up":0,"down":0,"connections":0}}],
    "dropped":{"up":5,"down":6,"sinceHour":-1}}]})json";

// An absent optional and a null one both decode to nothing and are left out when written, so
// {"cursor":null} comes back as {}. An empty list is a value and stays.
TEST(TrafficRecords, RoundTripKeepsEveryFieldAndLeavesAbsentOnesOut) {
    expectRoundTrip<TrafficCollection>(kCollection, kCollectionWritten);
    expectRoundTrip<TrafficAttribution>(R"({"ruleKind":"rule","process":"unknown","outcome":"blocked","groupPath":[],"ruleID":null})",
                                        R"({"ruleKind":"rule","process":"unknown","outcome":"blocked","groupPath":[]})");
    expectRoundTrip<TrafficRequest>("{}", "{}");
    expectRoundTrip<TrafficRequest>(R"({"cursor":null})", "{}");
    expectRoundTrip<TrafficRequest>(R"({"cursor":{"epoch":"11111111-2222-3333-4444-555555555555","seq":0}})",
                                    R"({"cursor":{"epoch":"11111111-2222-3333-4444-555555555555","seq":0}})");
    expectRoundTrip<TrafficBatch>(R"({"seq":1,"rows":[],"hosts":[]})", R"({"seq":1,"rows":[],"hosts":[]})");
    expectRoundTrip<TrafficCollection>(R"({"epoch":"11111111-2222-3333-4444-555555555555","batches":[],"hasMore":false})",
                                       R"({"epoch":"11111111-2222-3333-4444-555555555555","batches":[],"hasMore":false})");
    expectRoundTrip<TrafficLive>(
        R"({"epoch":"11111111-2222-3333-4444-555555555555","takenAt":0,"up":1,"down":2,"activeFlows":-1,
            "exits":[{"outcome":"proxied","exitID":"dddddddd-0000-0000-0000-000000000001","up":3,"down":4},
                     {"outcome":"direct","up":0,"down":0}]})",
        R"({"epoch":"11111111-2222-3333-4444-555555555555","takenAt":0.0,"up":1,"down":2,"activeFlows":-1,
            "exits":[{"outcome":"proxied","exitID":"DDDDDDDD-0000-0000-0000-000000000001","up":3,"down":4},
                     {"outcome":"direct","up":0,"down":0}]})");
    // connectFailures may be missing or null and then counts as 0. Unlike the optional IDs it is
    // written every time, so the output has one key more than the input.
    expectRoundTrip<ProxyDeliveryHealth>(R"({"samples":3,"zeroDataCloses":1})",
                                         R"({"samples":3,"zeroDataCloses":1,"connectFailures":0})");
    expectRoundTrip<ProxyDeliveryHealth>(R"({"samples":0,"zeroDataCloses":0,"connectFailures":null})",
                                         R"({"samples":0,"zeroDataCloses":0,"connectFailures":0})");
}

// Each text has a single flaw, so a failure points to one rule: a required key missing, an enum
// name unknown or in the wrong case, a number out of range or of the wrong type, a malformed UUID.
// A missing groupPath is refused although an empty one is fine.
TEST(TrafficRecords, OneBadValueAnywhereFailsTheWholeRecord) {
    const std::string epoch = R"("epoch":"11111111-2222-3333-4444-555555555555")";
    expectFailure<TrafficAttribution>(R"({"ruleKind":"rule","process":"p","outcome":"direct"})");
    expectFailure<TrafficAttribution>(R"({"ruleKind":"rule","process":"p","outcome":"proxy","groupPath":[]})");
    expectFailure<TrafficAttribution>(R"({"ruleKind":"Rule","process":"p","outcome":"direct","groupPath":[]})");
    expectFailure<TrafficCounts>(R"({"up":-1,"down":0,"connections":0})");
    // One more than the largest unsigned 64-bit value. The JSON library reads a number this big as
    // a double, so the decoder has to turn it down instead of converting it.
    expectFailure<TrafficCounts>(R"({"up":18446744073709551616,"down":0,"connections":0})");
    expectFailure<TrafficCounts>(R"({"up":1.5,"down":0,"connections":0})");
    expectFailure<TrafficCounts>(R"({"up":"1","down":0,"connections":0})");
    expectFailure<TrafficBatch>(R"({"seq":1,"rows":[]})");
    expectFailure<TrafficCursor>(R"({"epoch":"not-a-uuid","seq":1})");
    expectFailure<TrafficLive>("{" + epoch + R"(,"takenAt":"2024-01-01T00:00:00Z","up":0,"down":0,"activeFlows":0,"exits":[]})");
    // The first exit is good and the second is not. The decoder must neither skip the bad entry
    // nor return the good one alone, as the totals would silently stop matching. The collection
    // below does the same three levels down.
    expectFailure<TrafficLive>("{" + epoch + R"(,"takenAt":0,"up":0,"down":0,"activeFlows":0,
                               "exits":[{"outcome":"direct","up":0,"down":0},{"outcome":"proxy","up":0,"down":0}]})");
    expectFailure<TrafficCollection>("{" + epoch + R"(,"hasMore":false,"batches":[{"seq":1,"rows":[{"hour":1,
        "counts":{"up":0,"down":0,"connections":0},"attribution":{"ruleKind":"rule","process":"p","outcome":"x","groupPath":[]}}],"hosts":[]}]})");
    expectFailure<ProxyDeliveryHealth>(R"({"samples":3})");
}

// Attributions serve as keys, so a different group order or a missing exit must make a different
// key, while equal records must hash alike.
TEST(TrafficRecords, EqualRecordsHashEquallyAndGroupOrderMatters) {
    auto collection = json::decodeJSON<TrafficCollection>(kCollection);
    TrafficAttribution a = collection.batches[0].rows[0].attribution;
    TrafficAttribution swapped = a;
    std::swap(swapped.groupPath[0], swapped.groupPath[1]);
    EXPECT_NE(a, swapped);
    TrafficAttribution absent = a;
    absent.exitID.reset();
    EXPECT_NE(a, absent);

    // Four entries go in and three stay, since the second a is a duplicate. If equal attributions
    // hashed differently, it could survive as a fourth.
    std::unordered_set<TrafficAttribution> keys{a, a, swapped, absent};
    EXPECT_EQ(keys.size(), 3u);
    // Decodes the text a second time so that the two batches share no memory: the hash has to come
    // from the values and not from addresses.
    EXPECT_EQ(std::hash<TrafficBatch>{}(collection.batches[0]),
              std::hash<TrafficBatch>{}(json::decodeJSON<TrafficCollection>(kCollection).batches[0]));
}

} // namespace
} // namespace muvelo
