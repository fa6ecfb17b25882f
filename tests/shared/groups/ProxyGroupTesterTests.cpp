/*
 * Drives the group tester without a network or real time: a fake probe supplies each member's
 * latency, and a manual clock decides when sleeps end and results grow old. A test builds a
 * snapshot of proxies, direct entries and groups, starts the tester with it, triggers tests and
 * then reads choices, statuses and latencies. Choices also leave through a hand-off callback,
 * which the fake records under its own lock because tests run on other threads too. The retest
 * counter and the fastest-member rule are checked on their own, with no tester behind them.
 */
#include "shared/groups/ProxyGroupTester.h"
#include "shared/groups/ProxyGroupBalancer.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// Pads n to twelve digits, so the text has 36 characters and fills the buffer together with its
// terminator. n must not be negative, because the sign would take the place of a digit.
UUID groupsID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

OutboundReference memberOf(int n) { return OutboundReference::entry(groupsID(n)); }

TEST(ProxyGroupRetestCounter, TheThirdSoftFailureWithinAMinuteOrAnyHardOneAsksForATest) {
    const UUID proxy = groupsID(1);
    const Date start = Date::now();
    struct Step {
        double at;
        ProxyFailureWeight weight;
        bool retest;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using W = ProxyFailureWeight;
    // In the first row the failures at 0, 30 and 59.9 lie within one minute, so the third asks for
    // a test and empties the count; the one at 60 starts again from one. In the second row the
    // failure at 0 is exactly 60 seconds old at 60 and is dropped, which leaves 30 and 60, and 61
    // becomes the third.
    const Case cases[] = {
        {"third soft within the minute, then a fresh count", {{0, W::soft, false}, {30, W::soft, false}, {59.9, W::soft, true}, {60, W::soft, false}}},
        {"a date a whole minute old is let go", {{0, W::soft, false}, {30, W::soft, false}, {60, W::soft, false}, {61, W::soft, true}}},
        {"hard at once", {{0, W::soft, false}, {1, W::hard, true}, {2, W::soft, false}}},
        {"ignored never", {{0, W::ignored, false}, {1, W::ignored, false}, {2, W::ignored, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyGroupRetestCounter counter;
        // The same counter takes all steps of a row, since each expectation depends on the
        // failures noted before it.
        for (const Step& step : c.steps) EXPECT_EQ(counter.noteFailure(proxy, step.weight, start.addingTimeInterval(step.at)), step.retest) << step.at;
    }
}


namespace rt = platform::runtime;
using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;
using Tester = ProxyGroupTester;

// Stands for the member probe: each member's result is set by the test; a probe may be held on the
// tester's manual clock for `delay` seconds.
class FakeProbe {
public:
    explicit FakeProbe(rt::testing::ManualClock& clock) : clock_(clock) {}

    // Keyed by the member's text ("DIRECT" or the identifier's text); a member not set passes in 50 ms.
    void set(const std::string& member, std::optional<std::int64_t> ms) {
        std::lock_guard lock(mutex_);
        // An empty value is stored as an entry of its own and means the probe fails; that differs
        // from having no entry, which means a pass.
        outcomes_[member] = ms;
    }
    double delay = 0;

    // The members groups route through now are read from `current` when asked, none without it.
    Tester::Services services(std::vector<std::pair<Tester::Choices, Tester::Candidates>>* handed = nullptr,
                              const Tester::Choices* current = nullptr) {
        Tester::Services s;
        s.probe = [this](ProxyGroupProbe::Way way, URLTestExchange::Target target, double timeout) { return probe(way, target, timeout); };
        s.applyGroupTestResults = [this, handed](Tester::Choices choices, Tester::Candidates candidates) -> asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            if (handed) handed->emplace_back(std::move(choices), std::move(candidates));
            co_return;
        };
        // The pointer is followed at the time of the call, so a test can change the map after the
        // tester was built.
        s.currentGroupMembers = [current]() -> asio::awaitable<Tester::Choices> { co_return current ? *current : Tester::Choices{}; };
        s.resetGroupState = []() -> asio::awaitable<void> { co_return; };
        return s;
    }

    // The last hand-off to the rule store, read under the lock the hand-offs are recorded with.
    std::optional<std::pair<Tester::Choices, Tester::Candidates>> lastHanded(
        const std::vector<std::pair<Tester::Choices, Tester::Candidates>>& handed) {
        std::lock_guard lock(mutex_);
        if (handed.empty()) return std::nullopt;
        return handed.back();
    }

    // Returns a copy, so the caller can sort and compare it while probes are still adding calls.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int inFlight() const { return inFlight_; }
    int mostInFlight() const { return mostInFlight_; }

private:
    asio::awaitable<ProxyGroupTestResult> probe(ProxyGroupProbe::Way way, URLTestExchange::Target target, double) {
        std::string member = "DIRECT";
        // A way that is neither a proxy nor a direct entry keeps the name DIRECT; the names match
        // the keys given to set.
        if (auto* proxy = std::get_if<ProxyProfileDTO>(&way)) member = OutboundReference::entry(proxy->id).text();
        if (auto* entry = std::get_if<DirectEntryDTO>(&way)) member = OutboundReference::entry(entry->id).text();
        std::optional<std::int64_t> ms = 50;
        {
            // The lock ends with this block, before the sleep below: held across a suspension it
            // would stop the other probes, and the coroutine could resume on a different thread
            // than the one that locked it.
            std::lock_guard lock(mutex_);
            calls_.push_back(member + " " + target.host + target.path);
            if (auto found = outcomes_.find(member); found != outcomes_.end()) ms = found->second;
        }
        const int now = ++inFlight_;
        // Raises the recorded maximum without a lock. A failed exchange reloads seen, so with now
        // at 5 and another probe storing 6 in between, the loop ends and leaves the 6 in place.
        for (int seen = mostInFlight_; now > seen && !mostInFlight_.compare_exchange_weak(seen, now);) {
        }
        // A probe given up by the tester is cancelled in its sleep.
        struct Leaving {
            // The count goes down in a destructor so that it is also corrected when the coroutine
            // is unwound or destroyed at the sleep, where no later statement would run.
            std::atomic<int>& count;
            ~Leaving() { --count; }
        } leaving{inFlight_};
        if (delay > 0) co_await rt::sleepFor(rt::Seconds(delay), rt::ClockKind::continuous, clock_);
        ProxyGroupTestResult result;
        result.milliseconds = ms;
        // A result carries either a latency or a failure, never both.
        if (!ms) result.failure = ProxyGroupTestFailure::unreachable;
        result.testedAt = clock_.wallNow();
        co_return result;
    }

    rt::testing::ManualClock& clock_;
    std::mutex mutex_;
    std::map<std::string, std::optional<std::int64_t>> outcomes_;
    std::vector<std::string> calls_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> mostInFlight_{0};
};

ProxyProfileDTO proxyOf(int n, bool enabled = true) {
    ProxyProfileDTO proxy;
    proxy.id = groupsID(n);
    proxy.name = "P" + std::to_string(n);
    proxy.isEnabled = enabled;
    return proxy;
}

// The interval of 300 seconds is what the tests of due members count against. The default URL
// shows up in the recorded calls as host and path only, "probe.test/gen".
ProxyGroupDTO groupOf(int n, ProxyGroupKind kind, std::vector<OutboundReference> members,
                      std::string testURL = "http://probe.test/gen") {
    ProxyGroupDTO group;
    group.id = groupsID(n);
    group.name = "G" + std::to_string(n);
    group.kind = kind;
    group.members = std::move(members);
    group.testURL = std::move(testURL);
    group.intervalSeconds = 300;
    return group;
}

std::string text(int n) { return memberOf(n).text(); }
const OutboundReference direct = OutboundReference::direct();
const OutboundReference reject = OutboundReference::block();

class GroupTesterFixture : public ::testing::Test {
protected:
    // Fills the current members first, because the tester's service reads them through a pointer,
    // and turns serving on, without which no trigger starts a test. Loading the snapshot sends no
    // probe by itself.
    void start(Tester::Snapshot snapshot, Tester::Choices current = {}) {
        routedThrough = std::move(current);
        tester.setServing(true);
        blockOn(tester.updateSnapshot(std::move(snapshot)));
    }
    // testNow from a task of its own; the flag is set once it returned.
    std::shared_ptr<std::atomic<bool>> startTestNow(UUID group) {
        // The flag is shared with the spawned task, so it stays valid whichever of the two lets go
        // of it last.
        auto done = std::make_shared<std::atomic<bool>>(false);
        rt::Task<>::spawn(rt::Executor::shared().executor(), [this, done, group]() -> asio::awaitable<void> {
            co_await tester.testNow(group);
            *done = true;
        });
        return done;
    }
    // Moves the tester's clock on in steps until `done`.
    void driveUntil(const std::atomic<bool>& done, rt::Seconds step) {
        // One advance is not enough when probes run in rounds: those begun after it sleep until a
        // later time on the clock. The loop ends only through the flag, so it needs a task that
        // can finish by time passing.
        while (!done) {
            clock.advance(step);
            std::this_thread::yield();
        }
    }
    std::vector<std::string> jobMembers(const std::vector<Tester::Job>& jobs) {
        std::vector<std::string> members;
        // A job's subject without an identifier is the plain direct way.
        for (const auto& job : jobs)
            members.push_back(job.key.subject.id ? OutboundReference::entry(*job.key.subject.id).text() : "DIRECT");
        return members;
    }

    // The order of these members matters: the tester is built last from references to the others,
    // and is therefore destroyed first, while the clock, the probe and the lists it uses still
    // exist.
    rt::testing::ManualClock clock;
    FakeProbe probe{clock};
    std::vector<std::pair<Tester::Choices, Tester::Candidates>> handed;
    Tester::Choices routedThrough;
    Tester tester{probe.services(&handed, &routedThrough), clock};
};

TEST_F(GroupTesterFixture, MembersAreKeyedByWhatIsTestedAndUnderWhichURL) {
    DirectEntryDTO entry;
    entry.id = groupsID(5);
    entry.name = "E5";
    Tester::Snapshot snapshot;
    snapshot.proxies = {proxyOf(1), proxyOf(2, false)};
    snapshot.directEntries = {entry};
    snapshot.groups = {groupOf(10, ProxyGroupKind::urlTest, {memberOf(1), direct, reject, memberOf(2), memberOf(5), memberOf(99)}),
                       groupOf(11, ProxyGroupKind::fallback, {memberOf(1), memberOf(5)}, "http://other.test/"),
                       groupOf(12, ProxyGroupKind::urlTest, {memberOf(1)}, "ftp://no.test/")};
    start(snapshot);

    // A disabled proxy, REJECT and an unknown member give no job; direct members use the default URL.
    EXPECT_EQ(jobMembers(tester.testGroup(groupsID(10))), (std::vector<std::string>{text(1), "DIRECT", text(5)}));
    const auto jobs = tester.testGroup(groupsID(10));
    EXPECT_EQ(jobs[0].key.url, "http://probe.test/gen");
    EXPECT_EQ(jobs[1].key.url, Tester::defaultTestURL);
    EXPECT_EQ(jobs[2].key.url, Tester::defaultTestURL);
    EXPECT_TRUE(tester.testGroup(groupsID(12)).empty()) << "a URL that cannot be tested";

    // Group 10 gives three jobs and group 11 two. Entry 5 has the same subject and URL in both, so
    // the five jobs make four probes, while proxy 1 is probed twice because its URLs differ.
    blockOn(tester.testUsedGroups({groupsID(10), groupsID(11)}));
    // The direct entry is tested once for both groups; the proxy once per URL.
    auto calls = probe.calls();
    // Probes run concurrently and reach the list in no fixed order, so both sides are sorted
    // before they are compared.
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> tested{"DIRECT nmcheck.gnome.org/check_network_status.txt", text(1) + " other.test/",
                                    text(1) + " probe.test/gen", text(5) + " nmcheck.gnome.org/check_network_status.txt"};
    std::sort(tested.begin(), tested.end());
    EXPECT_EQ(calls, tested);

    // The current members are passed in by the caller: group 10 reports the one given here, and
    // group 12, which has none, reports no current member.
    const auto statuses = tester.statuses({{groupsID(10), memberOf(1)}});
    const ProxyGroupStatus& status = statuses.at(text(10));
    EXPECT_EQ(status.current, text(1));
    EXPECT_FALSE(status.isTesting);
    std::vector<std::string> keys;
    for (const auto& [key, result] : status.results) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected{text(1), "DIRECT", text(5)};
    std::sort(expected.begin(), expected.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << "REJECT and untested members have no result";
    EXPECT_FALSE(statuses.at(text(12)).current.has_value());
}

TEST_F(GroupTesterFixture, UseTestsOnlyWhatIsDueOnTheMonotonicClock) {
    Tester::Snapshot snapshot;
    snapshot.proxies = {proxyOf(1), proxyOf(2), proxyOf(3)};
    // Group 10 holds proxy 1, itself and this pinned group, which in turn leads to the select
    // group 12. That makes one chain with a cycle, a pin and a manual group in it.
    auto pinned = groupOf(11, ProxyGroupKind::urlTest, {memberOf(2), memberOf(12)});
    pinned.selection = memberOf(2);
    snapshot.groups = {groupOf(10, ProxyGroupKind::urlTest, {memberOf(1), memberOf(10), memberOf(11)}), pinned,
                       groupOf(12, ProxyGroupKind::select, {memberOf(3)})};
    start(snapshot);
    const auto now = [&] { return clock.continuousNow(); };

    // Pinned and select groups test nothing of their own on use; nested groups still count, and a group
    // that holds itself is entered once.
    EXPECT_EQ(jobMembers(tester.scheduleTests(groupsID(10), now())), std::vector<std::string>{text(1)});
    // Asking for the group outright ignores its pin and goes down into the select group, so both 2
    // and 3 are tested; use of group 10 had reached neither.
    EXPECT_EQ(jobMembers(tester.testGroup(groupsID(11))), (std::vector<std::string>{text(2), text(3)}));

    blockOn(tester.testUsedGroups({groupsID(10)}));
    EXPECT_TRUE(tester.scheduleTests(groupsID(10), now()).empty());
    // The probes above took no time on the clock, so the results are exactly 299 seconds old here
    // and 300 after the next step. Reaching the interval is enough to be due.
    clock.advance(rt::Seconds(299));
    EXPECT_TRUE(tester.scheduleTests(groupsID(10), now()).empty()) << "one second younger than the interval";
    clock.advance(rt::Seconds(1));
    EXPECT_EQ(jobMembers(tester.scheduleTests(groupsID(10), now())), std::vector<std::string>{text(1)});

    // Not serving: no trigger starts a test.
    tester.reset();
    // Earlier calls stay in the list, so the check compares counts instead of expecting an empty
    // list.
    const std::size_t before = probe.calls().size();
    blockOn(tester.testUsedGroups({groupsID(10)}));
    blockOn(tester.testNow(groupsID(10)));
    blockOn(tester.reportFailure(groupsID(1), ProxyFailureWeight::hard));
    EXPECT_EQ(probe.calls().size(), before);
}

TEST_F(GroupTesterFixture, ChoicesFollowTheResults) {
    struct Case {
        const char* name;
        ProxyGroupKind kind;
        std::vector<OutboundReference> members;
        std::map<int, std::optional<std::int64_t>> results;  // proxy -> ms (none: failed); absent: untested
        std::optional<OutboundReference> choice;
        std::vector<OutboundReference> candidates;
    };
    using K = ProxyGroupKind;
    // Load balancing keeps the members that passed in list order and chooses the first of them: 2
    // at 30 ms is chosen although 3 takes 20. When none passed, all three stay candidates. For
    // fallback, REJECT is reached only when every member before it has failed; one that is merely
    // untested holds the choice at the first member.
    const Case cases[] = {
        {"fallback: the first that passed", K::fallback, {memberOf(1), memberOf(2), reject}, {{1, std::nullopt}, {2, 80}}, memberOf(2), {}},
        {"fallback: all before REJECT failed", K::fallback, {memberOf(1), memberOf(2), reject}, {{1, std::nullopt}, {2, std::nullopt}}, reject, {}},
        {"fallback: an untested member keeps REJECT off", K::fallback, {memberOf(1), memberOf(2), reject}, {{1, std::nullopt}}, memberOf(1), {}},
        {"fallback: REJECT first always blocks", K::fallback, {reject, memberOf(1)}, {{1, 10}}, reject, {}},
        {"fallback: DIRECT under the default URL", K::fallback, {memberOf(1), direct}, {{1, std::nullopt}}, direct, {}},
        {"load balance: the passed ones", K::loadBalance, {memberOf(1), memberOf(2), memberOf(3)}, {{1, std::nullopt}, {2, 30}, {3, 20}}, memberOf(2), {memberOf(2), memberOf(3)}},
        {"load balance: none passed", K::loadBalance, {memberOf(1), memberOf(2), memberOf(3)}, {{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}, memberOf(1), {memberOf(1), memberOf(2), memberOf(3)}},
        {"url test: the fastest", K::urlTest, {memberOf(1), memberOf(2), reject}, {{1, 300}, {2, 30}}, memberOf(2), {}},
        {"url test: nothing measured", K::urlTest, {memberOf(1), memberOf(2)}, {{1, std::nullopt}}, memberOf(1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own probe and tester, hiding the fixture's, so that no result or
        // choice carries over from the row before. The tester comes last because it uses the other
        // two.
        FakeProbe probe(clock);
        std::vector<std::pair<Tester::Choices, Tester::Candidates>> handed;
        Tester tester(probe.services(&handed), clock);
        tester.setServing(true);
        Tester::Snapshot snapshot;
        // A proxy the row has no result for is put in as disabled. It then gives no job and stays
        // untested, which is not the same as having failed.
        for (int n : {1, 2, 3}) snapshot.proxies.push_back(proxyOf(n, c.results.contains(n)));
        snapshot.groups = {groupOf(10, c.kind, c.members)};
        for (const auto& [n, ms] : c.results) probe.set(text(n), ms);
        probe.set("DIRECT", 5);
        blockOn(tester.updateSnapshot(snapshot));
        blockOn(tester.testNow(groupsID(10)));
        // Results stored at once are handed off by whichever task is handing off; the last hand-off
        // must be the tester's own final choice, never an older one.
        waitUntil([&] {
            auto last = probe.lastHanded(handed);
            return last && last->first == tester.choices();
        });
        const auto [choices, candidates] = *probe.lastHanded(handed);
        EXPECT_EQ(choices.contains(groupsID(10)) ? std::optional(choices.at(groupsID(10))) : std::nullopt, c.choice);
        EXPECT_EQ(candidates.contains(groupsID(10)) ? candidates.at(groupsID(10)) : std::vector<OutboundReference>{}, c.candidates);
        // What was handed off and what the tester answers when asked must be the same map.
        EXPECT_EQ(tester.choices(), choices);
    }
}

TEST_F(GroupTesterFixture, NestedGroupsAreJudgedByTheirCurrentMemberAndSelectGroupsAreNeverChosenFor) {
    Tester::Snapshot snapshot;
    snapshot.proxies = {proxyOf(1), proxyOf(2)};
    auto inner = groupOf(11, ProxyGroupKind::select, {memberOf(1), memberOf(2)});
    inner.selection = memberOf(2);
    // An automatic group whose user pinned the failing member: the pin, not the test's choice, is what
    // carries its connections, so it is judged by the pin.
    auto pinned = groupOf(14, ProxyGroupKind::urlTest, {memberOf(1), memberOf(2)});
    pinned.selection = memberOf(1);
    // Group 10 meets the empty group 12 first, which counts as failing, and goes on to group 11,
    // whose selected proxy 2 has 40 ms; so 11 is its choice.
    snapshot.groups = {groupOf(10, ProxyGroupKind::fallback, {memberOf(12), memberOf(11)}), inner,
                       groupOf(12, ProxyGroupKind::fallback, {}), groupOf(13, ProxyGroupKind::select, {memberOf(99)}),
                       pinned};
    probe.set(text(1), std::nullopt);
    probe.set(text(2), 40);
    start(snapshot);
    // Group 10 is never tested itself. Its choice still follows, because results are kept per
    // tested member and the groups above are judged from them.
    blockOn(tester.testNow(groupsID(11)));
    blockOn(tester.testNow(groupsID(14)));
    EXPECT_EQ(tester.latency(memberOf(14), snapshot.groups[0], 0), Tester::MemberLatency::failing())
        << "the pin beats the test's choice";
    EXPECT_EQ(tester.latency(memberOf(11), snapshot.groups[0], 0), Tester::MemberLatency::measured(40));
    EXPECT_EQ(tester.latency(memberOf(12), snapshot.groups[0], 0), Tester::MemberLatency::failing()) << "no members";
    // The last argument is the nesting depth. The same member that has 40 ms at depth 0 counts as
    // failing at depth 8, which bounds the walk through groups that hold each other.
    EXPECT_EQ(tester.latency(memberOf(11), snapshot.groups[0], 8), Tester::MemberLatency::failing()) << "too deep";
    EXPECT_EQ(tester.latency(memberOf(13), snapshot.groups[0], 0), Tester::MemberLatency::untested())
        << "its member names nothing known";
    EXPECT_EQ(tester.choices().at(groupsID(10)), memberOf(11));
    EXPECT_FALSE(tester.choices().contains(groupsID(11)));
}

TEST_F(GroupTesterFixture, ANestedGroupsChoiceOfAMemberItNoLongerHoldsDoesNotCarryItsLatency) {
    Tester::Snapshot snapshot;
    snapshot.proxies = {proxyOf(1), proxyOf(2), proxyOf(3)};
    snapshot.groups = {groupOf(10, ProxyGroupKind::urlTest, {memberOf(11), memberOf(3)}),
                       groupOf(11, ProxyGroupKind::fallback, {memberOf(1), memberOf(2)})};
    probe.set(text(1), std::nullopt);
    probe.set(text(2), 20);
    probe.set(text(3), 500);
    start(snapshot);
    // Testing the outer group goes down into the inner one, so proxies 1, 2 and 3 all have results
    // after this single request.
    blockOn(tester.testNow(groupsID(10)));
    blockOn(tester.updateSnapshot(snapshot));  // decides once more with the inner group's choice known
    ASSERT_EQ(tester.choices().at(groupsID(11)), memberOf(2));
    ASSERT_EQ(tester.choices().at(groupsID(10)), memberOf(11)) << "through the inner group's 20 ms";

    // The inner group drops the member it chose: it now routes through its failing first member.
    snapshot.groups[1].members = {memberOf(1)};
    // No new test is asked for: the stored results are judged again under the new member list. The
    // inner group's old choice, proxy 2, is no longer held, so it falls to proxy 1, which failed,
    // and the outer group moves to proxy 3 in spite of its 500 ms.
    blockOn(tester.updateSnapshot(snapshot));
    EXPECT_EQ(tester.latency(memberOf(11), snapshot.groups[0], 0), Tester::MemberLatency::failing());
    EXPECT_EQ(tester.choices().at(groupsID(10)), memberOf(3));
}

TEST(FastestMember, StaysUntilAnotherIsFasterByMoreThanTheTolerance) {
    const std::vector<OutboundReference> members{memberOf(1), memberOf(2), reject};
    std::map<std::string, std::int64_t> ms{{text(1), 120}, {text(2), 30}};
    // Captures the table by reference, so clearing it later makes every member unmeasured for the
    // calls that follow. REJECT has no entry at any time.
    auto latency = [&ms](const OutboundReference& m) -> std::optional<std::int64_t> {
        auto found = ms.find(m.text());
        return found == ms.end() ? std::nullopt : std::optional(found->second);
    };
    // Member 2 at 30 ms plus a tolerance of 100 gives 130, not below the current 120, so member 1
    // stays. With a tolerance of 80 the sum is 110 and member 2 takes over.
    EXPECT_EQ(ProxyGroupBalancer::fastestMember(members, memberOf(1), 100, latency), memberOf(1));
    EXPECT_EQ(ProxyGroupBalancer::fastestMember(members, memberOf(1), 80, latency), memberOf(2));
    // Adding 30 to the largest value would overflow a signed integer; the sum is held at the
    // maximum, so the current member stays.
    EXPECT_EQ(ProxyGroupBalancer::fastestMember(members, memberOf(1), std::numeric_limits<std::int64_t>::max(), latency), memberOf(1))
        << "the sum saturates";
    EXPECT_EQ(ProxyGroupBalancer::fastestMember(members, memberOf(9), 0, latency), memberOf(2)) << "a current member no longer held";
    ms.clear();
    // With no latency known, the current member is kept as long as it is held. Without a current
    // member the first one is taken, even REJECT, and an empty list gives none.
    EXPECT_EQ(ProxyGroupBalancer::fastestMember(members, memberOf(2), 0, latency), memberOf(2));
    EXPECT_EQ(ProxyGroupBalancer::fastestMember({reject, memberOf(1)}, std::nullopt, 0, latency), reject);
    EXPECT_EQ(ProxyGroupBalancer::fastestMember({}, std::nullopt, 0, latency), std::nullopt);
}

TEST_F(GroupTesterFixture, AtMostEightProbesAtOnceAndNoResultFromBeforeAReset) {
    Tester::Snapshot snapshot;
    std::vector<OutboundReference> members;
    for (int n = 1; n <= 20; ++n) {
        snapshot.proxies.push_back(proxyOf(n));
        members.push_back(memberOf(n));
    }
    snapshot.groups = {groupOf(100, ProxyGroupKind::urlTest, members)};
    // Probes sleep on the manual clock, so the first eight stay in flight until the test moves
    // time on.
    probe.delay = 1;
    start(snapshot);

    auto done = startTestNow(groupsID(100));
    // The request runs on another thread, so the test must wait for the probes to begin before it
    // looks at them.
    waitUntil([&] { return probe.inFlight() == 8; });
    EXPECT_TRUE(tester.statuses({}).at(text(100)).isTesting);
    // A second request while they run starts nothing new.
    blockOn(tester.testNow(groupsID(100)));
    EXPECT_EQ(probe.calls().size(), 8u);
    // Twenty members at eight a time take rounds of at most eight, and the recorded maximum would
    // show a ninth running beside them.
    driveUntil(*done, rt::Seconds(1));
    EXPECT_EQ(probe.mostInFlight(), 8);
    EXPECT_EQ(probe.calls().size(), 20u) << ::testing::PrintToString(probe.calls());
    EXPECT_EQ(tester.statuses({}).at(text(100)).results.size(), 20u);

    // Tests in flight at a stop finish without storing their results.
    done = startTestNow(groupsID(100));
    waitUntil([&] { return probe.inFlight() == 8; });
    // The reset falls while eight probes are held. It clears the earlier results, and the probes
    // that end afterwards belong to the time before it.
    tester.reset();
    driveUntil(*done, rt::Seconds(1));
    const auto after = tester.statuses({}).at(text(100));
    EXPECT_TRUE(after.results.empty());
    EXPECT_FALSE(after.isTesting);
}

TEST_F(GroupTesterFixture, AProbeThatNeverEndsIsGivenUpAsTimedOut) {
    Tester::Snapshot snapshot;
    snapshot.proxies = {proxyOf(1)};
    auto group = groupOf(10, ProxyGroupKind::urlTest, {memberOf(1)});
    // The largest value in milliseconds is about 9.2e15 seconds, far longer than the probe's sleep
    // of 1e9. Were it used as given, the probe would end first and pass with 50 ms, so the timeout
    // result shows that the tester applies its own upper limit.
    group.timeoutMilliseconds = std::numeric_limits<std::int64_t>::max();
    snapshot.groups = {group};
    probe.delay = 1e9;
    start(snapshot);
    auto done = startTestNow(groupsID(10));
    waitUntil([&] { return probe.inFlight() == 1; });
    driveUntil(*done, rt::Seconds(Tester::longestTimeout + Tester::probeGrace));
    const auto status = tester.statuses({}).at(text(10));
    ASSERT_EQ(status.results.size(), 1u);
    EXPECT_EQ(status.results.begin()->second.failure, ProxyGroupTestFailure::timedOut);
    EXPECT_FALSE(status.isTesting);
}

TEST_F(GroupTesterFixture, CountedLiveFailuresRetestTheGroupsRoutingThroughTheProxy) {
    Tester::Snapshot snapshot;
    snapshot.proxies = {proxyOf(1), proxyOf(2)};
    snapshot.groups = {groupOf(10, ProxyGroupKind::fallback, {memberOf(1), memberOf(2)}),
                       groupOf(11, ProxyGroupKind::fallback, {memberOf(2), memberOf(1)}),
                       groupOf(12, ProxyGroupKind::select, {memberOf(1)})};
    // Proxy 1 carries groups 10 and 12 and proxy 2 carries group 11. This map, not the mere
    // membership in a group, decides which groups a failure concerns.
    start(snapshot, {{groupsID(10), memberOf(1)}, {groupsID(11), memberOf(2)}, {groupsID(12), memberOf(1)}});
    probe.set(text(1), std::nullopt);
    // Must exist before the failures are reported, since the retest line is looked for in what it
    // captured.
    platform::log::testing::LogCapture logs{"info"};

    blockOn(tester.reportFailure(groupsID(1), ProxyFailureWeight::soft));
    blockOn(tester.reportFailure(groupsID(1), ProxyFailureWeight::soft));
    // The ignored failure does not count: two soft ones are on record after it, and the next soft
    // one is the third that starts the test.
    blockOn(tester.reportFailure(groupsID(1), ProxyFailureWeight::ignored));
    EXPECT_TRUE(probe.calls().empty());
    blockOn(tester.reportFailure(groupsID(1), ProxyFailureWeight::soft));
    // Only group 10 routes through proxy 1 and is automatic: its members are tested, 11's and 12's not.
    auto calls = probe.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{text(1) + " probe.test/gen", text(2) + " probe.test/gen"}));
    // Proxy 1 was set to fail and proxy 2 passes with the default 50 ms, so the fallback group
    // moves on to proxy 2.
    EXPECT_EQ(tester.choices().at(groupsID(10)), memberOf(2));
    const auto lines = logs.texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Policy groups: G10 retest after a failure through their current member"),
              1);

    // A network change forgets what was found, and keeps serving.
    blockOn(tester.networkChanged());
    EXPECT_TRUE(tester.isServing());
    EXPECT_TRUE(tester.statuses({}).at(text(10)).results.empty());
}

} // namespace
} // namespace muvelo
