// The status store against recorded statistics replies: what it keeps, the switches it hands on, in
// which order, and when it stays quiet.
#include "app/groups/ProxyGroupStatusStore.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace groupstatustest {

using Move = ProxyGroupStatusStore::Move;

// Group A's text sorts before group B's ("0A" before "0B"), which the test of two switches in one
// report relies on. The proxy texts serve both as a status's current member and as keys in its
// results, and the tests compare them with the store's `current` character by character.
constexpr const char* groupA = "0A000000-0000-4000-8000-000000000001";
constexpr const char* groupB = "0B000000-0000-4000-8000-000000000002";
constexpr const char* proxyA = "AA000000-0000-4000-8000-00000000000A";
constexpr const char* proxyB = "BB000000-0000-4000-8000-00000000000B";

// The text must parse as a UUID: the optional is dereferenced without a check, so this suits the
// constants above and not a malformed key.
UUID id(const char* text) { return *UUID::fromString(text); }

// A getStats reply as MuveloCore sends it, with the given proxyGroups object.
std::optional<ProxyGroupStatusStore::Reported> reply(const std::string& groups) {
    // Starting from JSON text sends each report through the payload's own decoding and then
    // through mapped(), so a change to a key's spelling shows up in these tests as well.
    const std::string text = R"({"activeConnections":3,"uptime":12.5,"ruleMatchCounts":{},"proxyGroups":)" + groups + "}";
    const StatsPayload payload = nlohmann::json::parse(text).get<StatsPayload>();
    return ProxyGroupStatusStore::mapped(payload, ExtensionState::running);
}

// Both arguments go in unescaped: `current` between quotes, `results` as a raw JSON object keyed
// by member. A status without a current member, or one still testing, has to be written out by
// hand.
std::string status(const std::string& current, const std::string& results = "{}") {
    return R"({"current":")" + current + R"(","results":)" + results + R"(,"isTesting":false})";
}

// The text is longer than its opening brace once an entry is in, and that decides the comma: no
// entries give {}, two give {"A":x,"B":y}. Values are JSON already and stay unquoted.
std::string groups(std::vector<std::pair<std::string, std::string>> entries) {
    std::string text = "{";
    for (const auto& [key, value] : entries) text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + "}";
}

// Keeps the question apart from the announcement, so a test can tell a switch that was never
// noticed (`asked` empty) from one that was declined (`asked` filled, `announced` empty). `store`
// must be set before an announcement can arrive, because announce() reads through it unchecked.
struct Recording final : ProxyGroupStatusStore::Announcer {
    std::vector<Move> asked, announced;
    bool answer = true;
    const ProxyGroupStatusStore* store = nullptr;
    std::size_t statusesSeen = 0;
    bool shouldAnnounce(const Move& move) override {
        asked.push_back(move);
        return answer;
    }
    void announce(const Move& move) override {
        announced.push_back(move);
        statusesSeen = store->statuses().size();
    }
};

// The announcer and the counter are attached before a test's first report, so `changes` counts
// from the very first statusesChanged.
struct StatusStore : ::testing::Test {
    ProxyGroupStatusStore store;
    Recording announcer;
    int changes = 0;
    void SetUp() override {
        announcer.store = &store;
        store.setAnnouncer(&announcer);
        QObject::connect(&store, &ProxyGroupStatusStore::statusesChanged, [this] { ++changes; });
    }
};

// A held choice shows as its group's member in use until MuveloCore's word replaces it: a report that
// names it, the first report after its push, its release, or MuveloCore gone. It is never handed on as
// a switch, and a group MuveloCore reports nothing of holds nothing.
TEST_F(StatusStore, AHeldChoiceShowsUntilMuveloCoresWordReplacesIt) {
    // Gives nullopt both for a group without a status and for a status without a current member.
    const auto current = [&] { return store.statuses().count(id(groupA)) ? store.statuses().at(id(groupA)).current : std::nullopt; };
    enum class End { namedByAReport, reportAfterThePush, released, muveloCoreGone };
    struct Row {
        const char* name;
        End end;
        std::optional<std::string> after;  // the member shown once it ended
    };
    const Row rows[] = {
        {"a report names the choice", End::namedByAReport, proxyB},
        {"the first report after the push keeps the old member", End::reportAfterThePush, proxyA},
        {"released", End::released, proxyA},
        {"MuveloCore stopped", End::muveloCoreGone, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one store, so this clears the statuses the previous row left behind. The
        // hold that follows then meets a group with no report.
        store.receive(std::nullopt);
        store.holdChoice(id(groupA), OutboundReference::entry(id(proxyB)));
        EXPECT_EQ(current(), std::nullopt) << "nothing reported, nothing held";
        store.receive(reply(groups({{groupA, status(proxyA)}})));
        // The row that ends by a report switches B, A, B and leaves questions behind; without the
        // clear they would fail the emptiness check in the next row.
        announcer.asked.clear();
        store.holdChoice(id(groupA), OutboundReference::entry(id(proxyB)));
        EXPECT_EQ(current(), proxyB) << "shown at once";
        // choicePushed() has not been called yet, so this report counts as older than the choice
        // even though it names another member.
        store.receive(reply(groups({{groupA, status(proxyA)}})));
        EXPECT_EQ(current(), proxyB) << "a report from before the push does not end it";
        EXPECT_TRUE(announcer.asked.empty()) << "a choice shown is no switch MuveloCore made";
        switch (r.end) {
        case End::namedByAReport:
            // The first report names B and ends the hold. The second names A, which would still
            // show as B if the hold had survived. The third brings B back for the row's expected
            // end.
            store.receive(reply(groups({{groupA, status(proxyB)}})));
            store.receive(reply(groups({{groupA, status(proxyA)}})));
            EXPECT_EQ(current(), proxyA) << "MuveloCore's later reports rule again";
            store.receive(reply(groups({{groupA, status(proxyB)}})));
            break;
        case End::reportAfterThePush:
            // From here the next report decides, even when it names the old member: the held B
            // gives way to A.
            store.choicePushed(id(groupA));
            store.receive(reply(groups({{groupA, status(proxyA)}})));
            break;
        // No report follows the release, so A can only come from the last one received: the store
        // has to keep the reported member while a choice covers it.
        case End::released: store.releaseChoice(id(groupA)); break;
        case End::muveloCoreGone:
            store.receive(std::nullopt);
            store.receive(reply(groups({{groupA, status(proxyA)}})));
            store.receive(std::nullopt);
            break;
        }
        EXPECT_EQ(current(), r.after);
    }
}

TEST_F(StatusStore, TheFirstReportAnnouncesNothingAndASwitchIsHandedOnOnce) {
    store.receive(reply(groups({{groupA, status(proxyA)}})));
    EXPECT_TRUE(announcer.asked.empty()) << "the first report after start";
    ASSERT_EQ(store.statuses().size(), 1u);
    EXPECT_EQ(store.statuses().at(id(groupA)).current, proxyA);

    // A result keyed by the member in use, with a failure and no time. The member stays A, so the
    // report changes the results without being a switch.
    const std::string failedA = std::string(R"({")") + proxyA + R"(":{"failure":"timedOut","testedAt":0}})";
    store.receive(reply(groups({{groupA, status(proxyA, failedA)}})));
    EXPECT_TRUE(announcer.asked.empty()) << "re-tested, same member";
    // This report carries no results, so the `true` expected in the move below comes from A's
    // failure in the statuses held before it.
    store.receive(reply(groups({{groupA, status(proxyB)}})));
    ASSERT_EQ(announcer.announced.size(), 1u);
    EXPECT_EQ(announcer.announced[0], (Move{id(groupA), OutboundReference::entry(id(proxyA)), OutboundReference::entry(id(proxyB)), true}));
    EXPECT_EQ(announcer.statusesSeen, 1u) << "told before the statuses change";
    EXPECT_EQ(store.statuses().at(id(groupA)).current, proxyB);

    store.receive(reply(groups({{groupA, status(proxyB)}})));
    EXPECT_EQ(announcer.asked.size(), 1u) << "the same report again";
    store.receive(reply(groups({{groupA, status(proxyA)}})));
    EXPECT_FALSE(announcer.announced.back().previousFailed) << "no result for B: not failed";
}

TEST_F(StatusStore, WhatIsNoMove) {
    struct Row {
        const char* what;
        std::string before, after;
    };
    // Members are compared by what they name, not by their text: " direct " matches "DIRECT"
    // despite its spaces and case. In the other rows one side names no member, so there is no pair
    // to form a move from.
    const std::vector<Row> rows{
        {"DIRECT and direct", status("DIRECT"), status(" direct ")},
        {"no current before", R"({"results":{},"isTesting":false})", status(proxyB)},
        {"no current after", status(proxyA), R"({"results":{},"isTesting":true})"},
        {"a current that names nothing", status("nothing"), status(proxyB)},
    };
    for (const Row& row : rows) {
        // A new store for each row keeps the row's first report a true first one; with a shared
        // store it could count as a switch from the previous row's member.
        ProxyGroupStatusStore fresh;
        Recording seen;
        fresh.setAnnouncer(&seen);
        fresh.receive(reply(groups({{groupA, row.before}})));
        fresh.receive(reply(groups({{groupA, row.after}})));
        EXPECT_TRUE(seen.asked.empty()) << row.what;
    }
}

TEST_F(StatusStore, TwoSwitchesGoInTheOrderOfTheirIdTextsAndOnlyTheAnsweredOnesAreTold) {
    // Sets the members both groups will move from, with group B listed first, although the
    // questions are expected for A and then B.
    store.receive(reply(groups({{groupB, status(proxyA)}, {groupA, status("DIRECT")}, {"not-a-uuid", status(proxyA)}})));
    EXPECT_EQ(store.statuses().size(), 2u) << "a key that is no UUID never enters";
    // A declined switch is still asked about, so both moves land in `asked` while `announced`
    // stays empty.
    announcer.answer = false;
    store.receive(reply(groups({{groupB, status(proxyB)}, {groupA, status("REJECT")}})));
    ASSERT_EQ(announcer.asked.size(), 2u);
    EXPECT_EQ(announcer.asked[0].groupID, id(groupA));
    EXPECT_EQ(announcer.asked[1].groupID, id(groupB));
    EXPECT_TRUE(announcer.announced.empty());
}

TEST_F(StatusStore, StoppingEmptiesTheStatusesAndARestartAnnouncesNothing) {
    store.receive(reply(groups({{groupA, status(proxyA)}})));
    EXPECT_EQ(changes, 1);
    // The payload still names a group and a member, so the empty statuses below come from the
    // stopping state and not from a lack of data.
    StatsPayload payload;
    payload.proxyGroups = ProxyGroupStatusStore::Reported{{groupA, ProxyGroupStatus{proxyB, {}, false}}};
    store.receive(ProxyGroupStatusStore::mapped(payload, ExtensionState::stopping));
    EXPECT_TRUE(store.statuses().empty());
    EXPECT_EQ(changes, 2);
    store.receive(ProxyGroupStatusStore::mapped(std::nullopt, ExtensionState::running));
    EXPECT_EQ(changes, 2) << "empty again: nothing changed";
    // The member was A before the stop and is B now, yet nothing is asked: emptying the statuses
    // also dropped the member to compare with. The change is still signalled, the third after the
    // first report and the stop.
    store.receive(reply(groups({{groupA, status(proxyB)}})));
    EXPECT_TRUE(announcer.asked.empty());
    EXPECT_EQ(changes, 3);
}

} // namespace groupstatustest
} // namespace muvelo
