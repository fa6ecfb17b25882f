// The subscription updater on virtual time with a fake fetch and a fake body reader: the due rule,
// the two fetch slots taken in arrival order, the 10-minute beat with a failure's retry, and a link
// edited during its fetch.
#include "app/subscriptions/SubscriptionDraft.h"
#include "app/subscriptions/SubscriptionUpdater.h"
#include "app/shell/AppLanguage.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/TempDir.h"

#include <deque>

namespace muvelo {
namespace subscriptionupdatertest {

using namespace configtest;
using Updater = SubscriptionUpdater;
using Result = SubscriptionFetcher::Result;
using Reason = SubscriptionUpdateFailure::Reason;
using Outcome = SubscriptionEditingService::Report::Outcome;
using Report = std::optional<SubscriptionEditingService::Report>;

// Each request is recorded before anything else, then the fetch either takes the next answer from
// `ready` or parks itself in `waiting` until the test calls answerOldest. So requests.size()
// counts the fetches begun, not the ones finished, and a test holds an update in mid-fetch simply
// by leaving `ready` empty.
struct FakeFetching final : Updater::Fetching {
    std::vector<SubscriptionFetcher::Request> requests;
    std::deque<Result> ready;  // answered at once while any are left; else the fetch waits
    // Oldest at the front: fetches park at the back, so they are answered in the order they began.
    std::deque<platform::runtime::Continuation<Result>> waiting;
    asio::awaitable<Result> fetch(SubscriptionFetcher::Request request) override {
        requests.push_back(std::move(request));
        // One answer is used up per fetch: with two entries the first two fetches end at once and
        // a third one parks.
        if (!ready.empty()) {
            Result answer = std::move(ready.front());
            ready.pop_front();
            co_return answer;
        }
        // The continuation is all that can wake this fetch again; until it is resumed, the update
        // that asked stays suspended and keeps its slot.
        auto park = [this](platform::runtime::Continuation<Result> answer) { waiting.push_back(std::move(answer)); };
        co_return co_await platform::runtime::withCheckedContinuation<Result>(park, "fake fetch");
    }
    // Needs a parked fetch, since front() of an empty deque is undefined. Callers therefore run
    // the virtual time until idle first, so that the update has reached its fetch. The
    // continuation leaves the queue before it is resumed, so whatever the resume sets off finds
    // the next fetch at the front.
    void answerOldest(Result result) {
        auto answer = std::move(waiting.front());
        waiting.pop_front();
        answer.resume(std::move(result));
    }
};

// Takes the place of parsing: any body, even an empty one, gives a result with one node and the
// settings are ignored. In the fixture's tests a failed update therefore comes from the fetch
// answer, not from the body.
struct FakeReading final : Updater::BodyReading {
    // The body's text is the one node's name.
    asio::awaitable<Updater::ReadResult> read(Bytes body, SubscriptionSettings) override {
        SubscriptionImportResult result;
        SubscriptionNode node;
        node.name = std::string(body.begin(), body.end());
        node.type = ProxyType::trojan;
        node.host = "n.example";
        node.port = 443;
        result.nodes.push_back(node);
        // A node's secret travels beside it, in a map under the node's name, not in the node
        // itself.
        result.secrets[node.name] = "pw";
        co_return result;
    }
};

// A successful answer. Each one carries the same ETag whatever its text, so the tag does not tell
// "A 1" from "A 2"; the quotes are part of an ETag's value.
Result body(const std::string& text) { return SubscriptionFetcher::Response{Bytes(text.begin(), text.end()), {{"etag", "\"1\""}}}; }

// Puts the updater on StoreFixture's virtual clock and executor, so nothing here waits for real
// time: a test moves the clock or runs until idle and then reads what the fakes recorded. The
// environment and the fakes are members declared before `updater`, which keeps them alive for as
// long as it can use them.
struct SubscriptionUpdating : StoreFixture {
    struct Environment final : EditingEnvironment {
        SubscriptionUpdating& test;
        explicit Environment(SubscriptionUpdating& test) : test(test) {}
        void save(ModelContext& context) override { context.save(); }
        // Joins title and details into one line, with "-" for missing details, so a test can
        // compare a whole entry at once. The category is dropped.
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.activity.push_back(title + " | " + details.value_or("-"));
        }
        // Only counts: the task it hands back has an empty body. `pushes` is how a test sees which
        // updates led to a push.
        PushTask startPush(ExtensionPush, ModelContext&) override {
            ++test.pushes;
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        // Wall time of the same virtual clock the updater runs on, so dates written through this
        // environment move with vt.advance.
        Date now() override { return test.vt.clock().wallNow(); }
        void activeConfigurationEdited() override {}
    } environment{*this};
    // Finds nothing for any id, so an address that reaches the fake fetch did not come from here.
    struct NoLegacyItems final : SubscriptionSecretStore {
        std::optional<SubscriptionSecrets> read(const UUID&) override { return std::nullopt; }
        void remove(const UUID&) override {}
    } legacy;
    FakeFetching fetching;
    FakeReading reading;
    std::vector<std::string> activity;
    int pushes = 0;
    // Held by pointer so that a test can end one updater and build another over the same fakes, as
    // the restart test does.
    std::unique_ptr<Updater> updater;

    void SetUp() override {
        StoreFixture::SetUp();
        updater = std::make_unique<Updater>(Updater::Dependencies{{environment, legacy}, fetching, reading, vt.clock(), vt.executor()});
    }
    // The reverse of SetUp: the updater goes first, while what StoreFixture set up is still there.
    void TearDown() override {
        updater.reset();
        StoreFixture::TearDown();
    }

    SubscriptionProfile subscription(const std::string& name) {
        SubscriptionDraft draft;
        draft.name = name;
        auto profile = SubscriptionEditingService::create(draft, "https://" + name + ".example/t", context, Date{1});
        context.save();
        return profile;
    }
    // Starts an update as a user's action in the window. The id is copied out because the task may
    // run after the reference has ended; one caller passes a temporary profile. The updater is
    // looked up when the task runs, so it must still be set then.
    platform::runtime::Task<Report> update(const SubscriptionProfile& profile) {
        const UUID id = profile.id();
        return platform::runtime::Task<Report>::spawn(vt.executor(),
                                                      [this, id]() { return updater->update(id, ChangeOrigin::window, context); });
    }
};

// The wait after a failure runs from the failure's time and grows with the count: 300 s after the
// first, 900 s after the second, 3600 s after the third, and the normal interval after the fourth.
// Interval 0 means no update once there is content, failed or not, but without content the retries
// go on.
TEST(SubscriptionUpdaterRule, NextUpdate) {
    const Date ten{36000};
    auto failure = [&](std::int64_t count, Date at) { return SubscriptionUpdateFailure{Reason::httpStatus, "404", at, count}; };
    struct Case {
        const char* what;
        std::int64_t hours;
        std::optional<Date> fetched;
        std::optional<SubscriptionUpdateFailure> failure;
        std::optional<Date> checked;
        std::optional<double> next;  // seconds after ten; none: never
        // Set for a subscription with neither content nor failure, which is due even with interval
        // 0.
        bool atOnce = false;
    };
    // The check's start shows whether a read was cut short. Begun 0.4 s after the content's stored
    // time, it falls in the same second and counts as ended, so the full 24 hours run from `ten`.
    // Begun 1.2 s after, it counts as never ended and is retried like a first failure, at 1.2 +
    // 300 = 301.2 s. With one failure already stored at Date{10}, an unended check at `ten` counts
    // as the second, hence 900 s.
    for (const Case& c : std::vector<Case>{
             {"never fetched, interval 0", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
             {"6 hours after the content", 6, ten, std::nullopt, std::nullopt, 6 * 3600.0},
             {"interval 0 with content", 0, ten, std::nullopt, std::nullopt, std::nullopt},
             {"one failure", 6, Date{0}, failure(1, ten), std::nullopt, 300.0},
             {"two failures", 6, Date{0}, failure(2, ten), std::nullopt, 900.0},
             {"three failures", 6, Date{0}, failure(3, ten), std::nullopt, 3600.0},
             {"four failures", 6, Date{0}, failure(4, ten), std::nullopt, 6 * 3600.0},
             {"failures, interval 0, content", 0, Date{0}, failure(1, ten), std::nullopt, std::nullopt},
             {"failures, interval 0, no content", 0, std::nullopt, failure(2, ten), std::nullopt, 900.0},
             {"a read that never ended", 6, Date{0}, failure(1, Date{10}), ten, 900.0},
             // Stored times are whole seconds, the check's start keeps its fraction.
             {"a read that ended in the second it began", 24, ten, std::nullopt, ten.addingTimeInterval(0.4), 24 * 3600.0},
             {"a failure in the second its read began", 6, Date{0}, failure(1, ten), ten.addingTimeInterval(0.7), 300.0},
             {"a read begun a second after the content, never ended", 24, ten, std::nullopt, ten.addingTimeInterval(1.2),
              1.2 + 300.0},
         }) {
        // The rule is a static function of the stored values alone, so it is tested without an
        // updater, a store or a clock.
        const auto next = Updater::nextUpdate(c.hours, c.fetched, c.failure, c.checked);
        if (c.atOnce) {
            ASSERT_TRUE(next.has_value()) << c.what;
            // Only "earlier than Date{0}" is required, not an exact time: that is already past for
            // any clock reading from zero on.
            EXPECT_LT(*next, Date{0}) << c.what;
        } else if (!c.next) {
            EXPECT_EQ(next, std::nullopt) << c.what;
        } else {
            EXPECT_EQ(next, ten.addingTimeInterval(*c.next)) << c.what;
        }
    }
}

// Calls the real parse, which FakeReading bypasses in the fixture's tests. The last body is a
// proper list and shows the other side: reasonOf gives nullopt when parse returned something other
// than a ReadFailure.
TEST(SubscriptionUpdaterRule, BodiesThatAreNoListFailWithTheirReason) {
    auto reasonOf = [](const std::string& text) -> std::optional<Reason> {
        auto read = Updater::parse(Bytes(text.begin(), text.end()), SubscriptionSettings{});
        if (const auto* failure = std::get_if<Updater::ReadFailure>(&read)) return failure->reason;
        return std::nullopt;
    };
    EXPECT_EQ(reasonOf("<!doctype html><p>Your plan expired</p>"), Reason::webPage);
    EXPECT_EQ(reasonOf(""), Reason::empty);
    EXPECT_EQ(reasonOf("hello"), Reason::unrecognizedFormat);
    EXPECT_EQ(reasonOf("proxies:\n  - {name: A, type: socks5, server: a.example, port: 1080}\n"), std::nullopt);
}

// a and b take the two slots and park in their fetches, c waits, so updating() holds 2 + 1 = 3.
// The second call for a takes neither a slot nor a place in the queue, which is why the waiting
// count is 1 and not 2.
TEST_F(SubscriptionUpdating, TwoFetchesAtOnceTheRestInArrivalOrder) {
    auto a = subscription("a");
    auto b = subscription("b");
    auto c = subscription("c");
    auto first = update(a);
    auto second = update(b);
    auto third = update(c);
    auto again = update(a);
    vt.runUntilIdle();
    EXPECT_EQ(fetching.requests.size(), 2u);
    EXPECT_EQ(updater->inFlight(), 2);
    EXPECT_EQ(updater->waitingCount(), 1u);
    EXPECT_EQ(updater->updating().size(), 3u);
    EXPECT_EQ(run(again.value()), std::nullopt) << "a second update of a running one ends at once";

    // The oldest parked fetch is a's. A failed fetch must free its slot just as a successful one
    // does, or c would never start.
    fetching.answerOldest(SubscriptionFetcher::Failure::httpStatus(403));
    vt.runUntilIdle();
    ASSERT_EQ(fetching.requests.size(), 3u);
    EXPECT_EQ(fetching.requests[2].address, "https://c.example/t") << "the waiting update took the freed slot";
    EXPECT_EQ(run(first.value())->outcome, Outcome::failed);

    // Parked order is now b, then c, so the two bodies reach the subscriptions they are named
    // after.
    fetching.answerOldest(body("B 1"));
    fetching.answerOldest(body("C 1"));
    vt.runUntilIdle();
    EXPECT_EQ(run(second.value())->outcome, Outcome::updated);
    EXPECT_EQ(run(third.value())->outcome, Outcome::updated);
    EXPECT_EQ(updater->inFlight(), 0);
    EXPECT_TRUE(updater->updating().empty());
    // Three updates ended but only the two that brought content pushed; the failed one did not.
    EXPECT_EQ(pushes, 2);
}

// Counted from the start: the pass at 0 s fails, which makes the retry due at 300 s, but passes
// come only every 600 s, so it runs at 600 s. That success moves the next update a day on, and the
// beats up to 2400 s find nothing due.
TEST_F(SubscriptionUpdating, TheBeatUpdatesWhatIsDueAndRetriesAFailure) {
    auto a = subscription("a");
    // The first answer is for the pass at the start, the second for the retry.
    fetching.ready = {SubscriptionFetcher::Failure::httpStatus(404), body("A 1")};
    updater->start(context);
    vt.runUntilIdle();
    EXPECT_EQ(fetching.requests.size(), 1u) << "the first pass runs at once";
    EXPECT_EQ(a.failure()->consecutive, 1);
    // The retry has been due for 299 s by now; being due does not start a fetch, only a beat does.
    vt.advance(platform::runtime::Seconds(599));
    EXPECT_EQ(fetching.requests.size(), 1u);
    vt.advance(platform::runtime::Seconds(1));
    EXPECT_EQ(fetching.requests.size(), 2u) << "the retry 5 minutes after the failure, at the next beat";
    EXPECT_EQ(a.failure(), std::nullopt);
    EXPECT_EQ(a.pool().members.size(), 1u);
    // The count of removed nodes is written with the minus sign U+2212, not a hyphen. The last
    // word marks an update the schedule ran.
    EXPECT_EQ(activity.back(), "Subscription \"a\" Updated | 1 nodes (+1 \u22120), 0 skipped, automatically");
    vt.advance(platform::runtime::Seconds(3 * 600));
    EXPECT_EQ(fetching.requests.size(), 2u) << "not due again before its interval";

    updater->start(context);  // replaces the schedule: one beat, not two
    // The success at 600 s is due again at 87000 s, and this advance ends at 2400 + 86400 = 88800
    // s, so exactly one fetch falls inside it. The second answer lets a surplus fetch finish too,
    // instead of leaving it parked.
    fetching.ready = {body("A 2"), body("A 3")};
    vt.advance(platform::runtime::Seconds(24 * 3600));
    EXPECT_EQ(fetching.requests.size(), 3u);
}

// A time-out keeps which wait ran out, and the failure's message names that wait: the stretch in which
// the server sent nothing, or the whole fetch's limit of a server that kept sending too slowly.
TEST_F(SubscriptionUpdating, ATimeOutsMessageNamesTheWaitThatRanOut) {
    struct Row {
        const char* name;
        SubscriptionFetcher::Failure failure;
        // What the stored failure keeps beside its reason. Both time-outs have the reason
        // timedOut, so the message can tell them apart only by this: the limit "60" for the whole
        // fetch, nothing for the silent stretch.
        std::optional<std::string> detail;
        const char* message;
    };
    const Row rows[] = {
        {"nothing came for the stretch", SubscriptionFetcher::Failure::of(SubscriptionFetcher::Failure::Kind::timedOut), std::nullopt,
         "The subscription server did not answer within 30 seconds."},
        {"a byte every few seconds until the whole fetch's limit", SubscriptionFetcher::Failure::wholeFetchTimedOut(60), "60",
         "The subscription server did not send the whole list within 60 seconds."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The row's index names the subscription, t0 and t1, so no row sees the failure an earlier
        // one stored. The pointer difference works only because `r` is a reference into the array;
        // a copy would not do.
        auto profile = subscription(std::string("t") + std::to_string(&r - rows));
        fetching.ready = {r.failure};
        auto running = update(profile);
        vt.runUntilIdle();
        ASSERT_TRUE(profile.failure().has_value());
        EXPECT_EQ(profile.failure()->reason, Reason::timedOut);
        EXPECT_EQ(profile.failure()->detail, r.detail);
        EXPECT_EQ(SubscriptionTexts::message(*profile.failure(), AppLanguage::english), r.message);
        // Checks that the Chinese text differs from the English one, not how it is worded.
        EXPECT_NE(SubscriptionTexts::message(*profile.failure(), AppLanguage::simplifiedChinese), r.message) << "and in Chinese";
    }
}

// The answer to the old address must be thrown away, since it belongs to a link the subscription
// no longer has. The same update then fetches the new address.
TEST_F(SubscriptionUpdating, ALinkEditedDuringItsFetchIsFetchedAgain) {
    auto a = subscription("a");
    auto running = update(a);
    vt.runUntilIdle();
    // The edit has to fall between the request and its answer, so the fetch must be parked by now.
    ASSERT_EQ(fetching.waiting.size(), 1u);
    // Saved before the old fetch is answered, so the updater finds the changed link when the
    // answer arrives.
    a.setSecrets(SubscriptionSecrets{"https://other.example/t", {}});
    context.save();
    fetching.answerOldest(body("Old provider"));
    vt.runUntilIdle();
    ASSERT_EQ(fetching.requests.size(), 2u);
    EXPECT_EQ(fetching.requests[1].address, "https://other.example/t");
    fetching.answerOldest(body("New provider"));
    vt.runUntilIdle();
    // One update() call covers both fetches, and its report is that of the second.
    EXPECT_EQ(run(running.value())->outcome, Outcome::updated);
    ASSERT_EQ(a.content()->nodes.size(), 1u);
    EXPECT_EQ(a.content()->nodes[0].name, "New provider");
}

// The schedule with times that carry fractions (stored ones are whole seconds, the check's start is
// not) through what the app meets: a restart, where a new updater reads the times back from the store
// file, and a suspend, where the beat's deadline runs out asleep and the pass comes at resume. Neither
// fetches before the subscription is due, and a failure is counted once.
TEST_F(SubscriptionUpdating, FractionalTimesThroughARestartAndASuspend) {
    using platform::runtime::Seconds;
    constexpr double day = 24 * 3600;
    // No stored failure reads as 0, so a success shows as the count falling back to 0.
    const auto failureCount = [](const SubscriptionProfile& profile) {
        return profile.failure() ? profile.failure()->consecutive : 0;
    };
    // Both rounds run the same steps and expect the same counts. Each has its own directory and so
    // its own store file, while the clock and the fakes carry on from one round to the next.
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "an app restart" : "a suspend");
        testsupport::TempDir dir;
        const std::string path = dir.file("config.store");
        // Opens a new container over the same file. The key is the same each time, so a reopened
        // store can read what the closed one sealed.
        const auto open = [&] {
            return std::make_shared<ModelContainer>(
                ConfigurationMigrationPlan::plan(),
                PersistenceStack::fileStoreConfiguration(
                    path, std::make_shared<platform::store::KeyedValueSealer>([] { return std::optional(Bytes(32, 5)); })));
        };
        auto store = open();
        // Reads the record anew on each call. A profile kept across a restart would belong to a
        // container that has been closed.
        const auto stored = [&] {
            return SubscriptionProfile(
                store->mainContext().fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)).at(0));
        };
        SubscriptionDraft draft;
        draft.name = "Daily";
        SubscriptionEditingService::create(draft, "https://daily.example/t", store->mainContext(), Date{1});
        store->mainContext().save();
        // The fake is shared by both rounds, and the steps count their fetches from zero.
        fetching.requests.clear();
        // Lets time pass in one of two ways. A suspend moves the clock while updater and store
        // stay; a restart closes both, moves the clock with nothing running, then reopens the file
        // and starts a new updater, whose first pass runs at once.
        const auto restartOrSuspend = [&](double seconds) {
            if (!restart) {
                vt.clock().suspend(Seconds(seconds));
                vt.runUntilIdle();
                return;
            }
            // The updater works on the store's main context, so it has to go before the store that
            // owns that context.
            updater.reset();
            store.reset();
            vt.advance(Seconds(seconds));
            store = open();
            updater = std::make_unique<Updater>(Updater::Dependencies{{environment, legacy}, fetching, reading, vt.clock(), vt.executor()});
            updater->start(store->mainContext());
            vt.runUntilIdle();
        };
        updater = std::make_unique<Updater>(Updater::Dependencies{{environment, legacy}, fetching, reading, vt.clock(), vt.executor()});
        // Shifts the clock by a fraction, so that the start of a check and the whole-second time
        // stored for its result do not fall together.
        vt.advance(Seconds(0.4));
        fetching.ready = {body("Daily 1")};
        updater->start(store->mainContext());
        vt.runUntilIdle();
        ASSERT_EQ(fetching.requests.size(), 1u);
        ASSERT_TRUE(stored().content());

        // Each step ends on a beat, the pass a suspend's resume brings as a start does.
        struct Step {
            // `seconds` counts from the previous step, `fetches` is the round's running total, and
            // `failures` is the consecutive count left after the step. No `answer` means that no
            // fetch is expected.
            const char* what;
            double seconds;
            std::optional<Result> answer;
            std::size_t fetches;
            std::int64_t failures;
        };
        // The first two steps add up to a day less 2 s, so 602.7 s more pass the due time and the
        // fetch fails. After 600 s the 300 s wait is over and the retry fails too. Now the wait is
        // 900 s: 600 s are too few, 1200 s are enough, and the success clears the count. From
        // there a day less 1 s is too early, and 600 s more are past it.
        for (const Step& step : std::vector<Step>{
                 {"hours later: not due", 3 * 3600, std::nullopt, 1, 0},
                 {"two seconds before the day is over", day - 3 * 3600 - 2, std::nullopt, 1, 0},
                 {"due while away: fetched, failing", 602.7, SubscriptionFetcher::Failure::httpStatus(404), 2, 1},
                 {"the first retry, 5 minutes on", 600, SubscriptionFetcher::Failure::httpStatus(404), 3, 2},
                 {"the second retry waits 15 minutes", 600, std::nullopt, 3, 2},
                 {"the second retry", 600, body("Daily 2"), 4, 0},
                 {"a second before a day after the success", day - 1, std::nullopt, 4, 0},
                 {"a day after the success", 600, body("Daily 3"), 5, 0},
             }) {
            SCOPED_TRACE(step.what);
            // An answer left over from one step must not serve a fetch in a later one.
            fetching.ready.clear();
            if (step.answer) fetching.ready.push_back(*step.answer);
            restartOrSuspend(step.seconds);
            EXPECT_EQ(fetching.requests.size(), step.fetches);
            EXPECT_EQ(failureCount(stored()), step.failures);
            // A fetch in a step without an answer would park here, so this also catches one that
            // should not have begun.
            EXPECT_TRUE(fetching.waiting.empty());
        }
        // The store is local to this round but the updater belongs to the fixture, so it must be
        // ended here, before the store goes.
        updater.reset();
    }
}

// A link locked in the secret store is not fetched and leaves no failure behind; once the store's key
// opens it (read afresh after the key came, or a record already read opened again), the update runs and
// its own result shows. A save that does not open it changes nothing.
TEST_F(SubscriptionUpdating, ALockedLinkWaitsForTheKeyAndThenShowsItsRealResult) {
    for (const bool recordHeld : {false, true}) {
        SCOPED_TRACE(recordHeld ? "a record held while locked" : "no record held");
        testsupport::TempDir dir;
        const std::string path = dir.file("sealed.store");
        // Given to both the store and the updater, which is how the updater learns of this store's
        // saves. Declared before the store so that it outlives it.
        platform::runtime::NotificationCenter saves;
        // The sealer's callback captures this by reference and reads it at each call: emptying it
        // refuses the key, and filling it again makes the key obtainable without building a new
        // sealer.
        std::optional<Bytes> key = Bytes(32, 3);
        const auto sealed = [&] {
            auto configuration = PersistenceStack::fileStoreConfiguration(
                path, std::make_shared<platform::store::KeyedValueSealer>([&key] { return key; }));
            configuration.notificationCenter = &saves;
            return std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), std::move(configuration));
        };
        {
            // The link is written while the key is there, and this container is closed before the
            // key is taken away.
            auto writing = sealed();
            SubscriptionDraft draft;
            draft.name = "Sealed";
            SubscriptionEditingService::create(draft, "https://sealed.example/t", writing->mainContext(), Date{1});
            writing->mainContext().save();
        }
        // From here a newly opened container gets no key, so the link it reads stays locked.
        key.reset();
        auto store = sealed();
        ModelContext& locked = store->mainContext();
        fetching.requests.clear();
        updater = std::make_unique<Updater>(
            Updater::Dependencies{{environment, legacy}, fetching, reading, vt.clock(), vt.executor(), &saves});
        const auto profile = [&] {
            return SubscriptionProfile(locked.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)).at(0));
        };
        std::optional<SubscriptionProfile> held;
        // Keeps a record that was read while locked alive until the key comes. In the other round
        // each profile() is a temporary, so no such record remains.
        if (recordHeld) held = profile();
        ASSERT_TRUE(profile().secretsLocked());

        updater->start(locked);
        vt.runUntilIdle();
        EXPECT_TRUE(fetching.requests.empty()) << "nothing to fetch while locked";
        EXPECT_EQ(profile().failure(), std::nullopt) << "locked is not a failed download";
        // An update asked for by hand also ends without a report on a locked link, not with a
        // failed outcome.
        EXPECT_EQ(run(update(profile()).value()), std::nullopt);
        EXPECT_EQ(profile().failure(), std::nullopt);

        // Another save while the key is still refused: the link stays locked and unfetched.
        profile().record().setValue("name", std::string("Sealed 2"));
        locked.save();
        vt.runUntilIdle();
        EXPECT_TRUE(fetching.requests.empty());

        // The key and the fetch answer are both in place before the sealer is asked again, so the
        // update that follows can run to its end.
        key = Bytes(32, 3);
        fetching.ready = {body("Opened")};
        // The configuration holds the sealer under a more general type; obtainKey is reached
        // through the concrete one.
        auto* sealer = dynamic_cast<platform::store::KeyedValueSealer*>(store->configuration().sealer.get());
        ASSERT_TRUE(sealer && sealer->obtainKey());
        // Counts the records already read that could now be opened: the held one, or none. With
        // none, the link opens because the next read has the key.
        EXPECT_EQ(locked.reopenSealedValues(), recordHeld ? 1u : 0u);
        vt.runUntilIdle();
        ASSERT_EQ(fetching.requests.size(), 1u) << "fetched once the link opens";
        EXPECT_EQ(fetching.requests[0].address, "https://sealed.example/t");
        EXPECT_EQ(profile().failure(), std::nullopt);
        ASSERT_TRUE(profile().content());
        EXPECT_EQ(profile().content()->nodes.at(0).name, "Opened");

        // Opened, it is no longer waited for: later saves fetch nothing more.
        profile().record().setValue("name", std::string("Sealed 3"));
        locked.save();
        vt.runUntilIdle();
        EXPECT_EQ(fetching.requests.size(), 1u);
        // The updater outlives this round as a member of the fixture, while the store and the
        // notification centre it was given do not, so it is ended here.
        held.reset();
        updater.reset();
    }
}

} // namespace subscriptionupdatertest
} // namespace muvelo
