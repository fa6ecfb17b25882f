// The UDP flow session over the test flow driver, with a carrier that records what it is given.

#include "extension/udp/testing/UDPCarrierFakes.h"
#include "extension/udp/UDPFlowSession.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using testsupport::ascii;
using testsupport::eventually;

class RecordingCarrier final : public UDPFlowCarrier {
public:
    void start() override { started = true; }
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) override {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < datagrams.size(); ++i)
            carried.push_back(std::string(datagrams[i].begin(), datagrams[i].end()) + "@" + endpoints[i].hostname);
    }
    bool isIdle() const override { return !busy; }
    void stop(const std::string& reason) override {
        std::lock_guard lock(mutex);
        stopReasons.push_back(reason);
    }
    std::vector<std::string> carriedNow() {
        std::lock_guard lock(mutex);
        return carried;
    }
    std::vector<std::string> stopped() {
        std::lock_guard lock(mutex);
        return stopReasons;
    }

    std::atomic<bool> started{false};
    // Holds upstream state a swap would cut.
    bool busy = false;
    std::mutex mutex;
    std::vector<std::string> carried;
    std::vector<std::string> stopReasons;
};

struct SessionRun {
    std::shared_ptr<RecordingCarrier> carrier = std::make_shared<RecordingCarrier>();
    std::atomic<int> carriersMade{0};
    std::atomic<int> ended{0};
    std::shared_ptr<UDPFlowSession> session;

    void make(const pp::testing::TestFlowDriver::UDP& udp) {
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.session.app";
        options.carriers = testing::carriersOf([this](const PlannedUDPRoute&, UDPFlowSession&) {
            ++carriersMade;
            return carrier;
        });
        options.onEnded = [this] { ++ended; };
        session = UDPFlowSession::make(std::move(options));
    }
};

// The carrier gets every batch; when the app closes, the session waits for nothing outstanding,
// stops the carrier with the reason, closes the flow without an error and tells its creator once.
TEST(UDPFlowSession, CarriesBatchesUntilTheAppClosesThenEndsOnce) {
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    SessionRun run;
    run.make(udp);
    run.session->start();
    udp.app->send(ascii("a"), {"192.0.2.1", "53"});
    udp.app->send(ascii("b"), {"192.0.2.2", "443"});
    ASSERT_TRUE(eventually([&] { return run.carrier->carriedNow().size() == 2; }));
    EXPECT_TRUE(run.carrier->started);
    EXPECT_EQ(run.carrier->carriedNow(), (std::vector<std::string>{"a@192.0.2.1", "b@192.0.2.2"}));
    udp.app->close();
    ASSERT_TRUE(eventually([&] { return run.ended == 1; }));
    EXPECT_EQ(run.carrier->stopped(), std::vector<std::string>{"flow EOF"});
    EXPECT_TRUE(udp.app->writeClosing().closed);
    EXPECT_FALSE(udp.app->writeClosing().error);
    // A later end, also from a carrier, changes nothing.
    run.session->end(FlowCloseReason::aborted(), "again", run.carrier.get());
    run.session->end(FlowCloseReason::aborted(), "again");
    EXPECT_EQ(run.ended, 1);
    EXPECT_EQ(run.carriersMade, 1);
}

// Eight reads in a row without a datagram end the flow; fewer keep reading.
TEST(UDPFlowSession, EmptyReadsEndAFlowThatNeverDelivered) {
    platform::log::testing::LogCapture logs{"info"};
    struct Case {
        int emptyReads;
        bool ends;
    };
    for (const Case c : {Case{7, false}, Case{8, true}}) {
        SCOPED_TRACE(c.emptyReads);
        pp::testing::TestFlowDriver driver;
        pp::testing::TestFlowOptions options;
        options.script.emptyReads = c.emptyReads;
        auto udp = driver.udp(options);
        SessionRun run;
        run.make(udp);
        run.session->start();
        if (c.ends) {
            ASSERT_TRUE(eventually([&] { return run.ended == 1; }));
            EXPECT_EQ(run.carrier->stopped(), std::vector<std::string>{"degraded flow (8 empty reads)"});
            const auto texts = logs.texts();
            EXPECT_NE(std::find(texts.begin(), texts.end(),
                                "[com.session.app] UDP flow: the flow returned 8 empty reads in a row without ever "
                                "delivering a datagram"),
                      texts.end());
        } else {
            udp.app->send(ascii("late"), {"192.0.2.1", "53"});
            ASSERT_TRUE(eventually([&] { return run.carrier->carriedNow().size() == 1; }));
            EXPECT_EQ(run.ended, 0);
            run.session->end(FlowCloseReason::finished(), "test over");
        }
    }
}

// An end before the open completes: the flow is aborted when it does, and the carrier made for it is
// never started. An open that fails closes the flow without an error and makes no carrier.
TEST(UDPFlowSession, AnEndWhileOpeningOrAFailedOpenMakesNoCarrier) {
    struct Case {
        const char* name;
        bool endFirst;
        pp::testing::FlowScript::Open open;
        std::optional<int> error;
    };
    for (const Case& c : {Case{"ended while opening", true, pp::testing::FlowScript::Open::succeed, ECONNABORTED},
                          Case{"open failed", false, pp::testing::FlowScript::Open::fail, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        pp::testing::TestFlowDriver driver;
        pp::testing::TestFlowOptions options;
        options.script.open = c.open;
        auto udp = driver.udp(options);
        SessionRun run;
        run.make(udp);
        if (c.endFirst) run.session->end(FlowCloseReason::finished(), "stopping");
        run.session->start();
        ASSERT_TRUE(eventually([&] { return run.ended == 1; }));
        EXPECT_TRUE(udp.app->waitForWriteClosed(std::chrono::seconds(60)));
        EXPECT_EQ(udp.app->writeClosing().posixCode(), c.error);
        EXPECT_EQ(run.carriersMade, c.endFirst ? 1 : 0);
        EXPECT_FALSE(run.carrier->started);
        EXPECT_TRUE(run.carrier->stopped().empty());
    }
}

// An app that closed before the open completed: what it had sent is carried in one batch, with no
// read loop, and the flow ends once the writes are done; with nothing left it just closes.
TEST(UDPFlowSession, CarriesWhatAnAppLeftWhenItClosedBeforeTheOpen) {
    for (const bool sentFirst : {true, false}) {
        SCOPED_TRACE(sentFirst ? "two datagrams left" : "nothing left");
        pp::testing::TestFlowDriver driver;
        pp::testing::TestFlowOptions options;
        options.script.open = pp::testing::FlowScript::Open::fail;
        options.script.openError = pp::flowError(pp::FlowErrorCode::peerReset);
        auto udp = driver.udp(options);
        if (sentFirst) {
            udp.app->send(ascii("a"), {"192.0.2.1", "53"});
            udp.app->send(ascii("b"), {"192.0.2.2", "443"});
        }
        SessionRun run;
        run.make(udp);
        run.session->start();
        ASSERT_TRUE(eventually([&] { return run.ended == 1; }));
        EXPECT_TRUE(udp.app->writeClosing().closed);
        EXPECT_FALSE(udp.app->writeClosing().error);
        if (sentFirst) {
            EXPECT_TRUE(run.carrier->started);
            EXPECT_EQ(run.carrier->carriedNow(), (std::vector<std::string>{"a@192.0.2.1", "b@192.0.2.2"}));
            EXPECT_EQ(run.carrier->stopped(), std::vector<std::string>{"the app closed before the flow opened"});
        } else {
            EXPECT_EQ(run.carriersMade, 0);
        }
    }
}

bool hasLine(const platform::log::testing::LogCapture& logs, const std::string& line) {
    const auto texts = logs.texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
}

// The walk skips endpoints without a host and ports that do not read as 0 to 65535, and stops when
// the carrier says it no longer carries.
TEST(UDPFlowCarrier, TheWalkSkipsDestinationsWithoutAPortAndStopsWhenTheCarrierDoes) {
    struct Case {
        const char* port;
        std::optional<std::uint16_t> read;
    };
    const std::vector<Case> cases = {{"53", 53},      {"+443", 443}, {"-0", 0},          {"0", 0},
                                     {"65535", 65535}, {"65536", {}}, {"-1", {}},        {"", {}},
                                     {"5x", {}},       {" 53", {}},   {"000053", {}},    {"+", {}}};
    std::vector<Bytes> datagrams;
    std::vector<pp::HostEndpoint> endpoints;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(UDPFlowCarrier::endpointPort(c.port), c.read);
        datagrams.push_back(ascii(c.port));
        endpoints.push_back({"192.0.2.1", c.port});
        if (c.read) expected.push_back(std::string(c.port) + "@" + std::to_string(*c.read));
    }
    datagrams.push_back(ascii("no host"));
    endpoints.push_back({"", "53"});
    datagrams.push_back(ascii("no endpoint"));  // one more datagram than endpoints
    std::vector<std::string> walked;
    auto record = [&](Bytes& datagram, const std::string& host, std::uint16_t port) {
        EXPECT_EQ(host, "192.0.2.1");
        walked.push_back(std::string(datagram.begin(), datagram.end()) + "@" + std::to_string(port));
        return true;
    };
    UDPFlowCarrier::forEachHostDatagram(datagrams, endpoints, record);
    EXPECT_EQ(walked, expected);
    walked.clear();
    UDPFlowCarrier::forEachHostDatagram(datagrams, endpoints, [&](Bytes& datagram, const std::string& host, std::uint16_t port) {
        record(datagram, host, port);
        return false;
    });
    EXPECT_EQ(walked, std::vector<std::string>{"53@53"});
}

// Plans from a carriage the test sets; the generation moves when the test says the routing changed.
class ScriptedReplanner final : public UDPFlowReplanner {
public:
    std::uint64_t generation() const override { return current.load(); }
    asio::awaitable<std::optional<PlannedUDPRoute>> replan(const PlannedUDPRoute& route) override {
        ++replans;
        std::lock_guard lock(mutex);
        if (!next) co_return std::nullopt;
        PlannedUDPRoute fresh = route;
        fresh.carriage = *next;
        fresh.generation = current.load();
        co_return fresh;
    }
    void recheck(const PlannedUDPRoute&, std::function<void(std::string change)> moved) override {
        if (movesOnRecheck) moved("the outbound changed from direct to policy group \"Auto\"");
    }
    void setNext(std::optional<UDPCarriage> carriage) {
        std::lock_guard lock(mutex);
        next = std::move(carriage);
    }

    std::atomic<std::uint64_t> current{1};
    std::atomic<int> replans{0};
    bool movesOnRecheck = false;
    std::mutex mutex;
    std::optional<UDPCarriage> next;
};

UDPCarriage plannedEntryCarriage(std::string name) {
    UDPCarriage::DirectEntry entry;
    entry.entry.name = std::move(name);
    return UDPCarriage{entry};
}

struct ReplanRun {
    std::shared_ptr<ScriptedReplanner> replanner = std::make_shared<ScriptedReplanner>();
    std::mutex mutex;
    std::vector<std::shared_ptr<RecordingCarrier>> carriers;
    std::shared_ptr<UDPFlowSession> session;
    std::atomic<int> ended{0};
    bool busy = false;

    void make(const pp::testing::TestFlowDriver::UDP& udp, bool withReplanner = true) {
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.replan.app";
        options.route.carriage = UDPCarriage{UDPCarriage::PassThrough{}};
        options.route.generation = 1;
        options.route.decision.bundleID = "com.replan.app";
        if (withReplanner) options.replanner = replanner;
        options.carriers = testing::carriersOf([this](const PlannedUDPRoute&, UDPFlowSession&) -> std::shared_ptr<UDPFlowCarrier> {
            auto carrier = std::make_shared<RecordingCarrier>();
            carrier->busy = busy;
            std::lock_guard lock(mutex);
            carriers.push_back(carrier);
            return carrier;
        });
        options.onEnded = [this] { ++ended; };
        session = UDPFlowSession::make(std::move(options));
    }
    std::shared_ptr<RecordingCarrier> carrier(std::size_t index) {
        std::lock_guard lock(mutex);
        return index < carriers.size() ? carriers[index] : nullptr;
    }
    std::size_t made() {
        std::lock_guard lock(mutex);
        return carriers.size();
    }
};

// After the routing changed, the next datagram plans again: the same carriage keeps the carrier and
// only takes the new generation; another carriage swaps the carrier ("routed again") and the batch
// that asked goes to the new one. No plan keeps everything.
TEST(UDPFlowSession, PlansAgainAfterTheRoutingChangedAndSwapsTheCarrierOnlyForAnotherCarriage) {
    platform::log::testing::LogCapture logs{"debug"};
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    ReplanRun run;
    run.make(udp);
    run.session->start();
    const pp::HostEndpoint to{"192.0.2.9", "4500"};
    udp.app->send(ascii("one"), to);
    ASSERT_TRUE(eventually([&] { return run.carrier(0) && run.carrier(0)->carriedNow().size() == 1; }));
    EXPECT_EQ(run.replanner->replans, 0);

    // Same carriage: no new carrier, the generation follows.
    run.replanner->current = 2;
    run.replanner->setNext(UDPCarriage{UDPCarriage::PassThrough{}});
    udp.app->send(ascii("two"), to);
    ASSERT_TRUE(eventually([&] { return run.carrier(0)->carriedNow().size() == 2; }));
    EXPECT_EQ(run.replanner->replans, 1);
    EXPECT_EQ(run.made(), 1u);
    EXPECT_EQ(run.session->route().generation, 2u);
    EXPECT_TRUE(hasLine(logs, "[com.replan.app] UDP flow: routing changed, this flow's route did not (direct)"));

    // No plan: the carrier stays and the generation catches up, so the next read asks nothing.
    run.replanner->current = 3;
    run.replanner->setNext(std::nullopt);
    udp.app->send(ascii("three"), to);
    ASSERT_TRUE(eventually([&] { return run.carrier(0)->carriedNow().size() == 3; }));
    EXPECT_EQ(run.session->route().generation, 3u);
    udp.app->send(ascii("four"), to);
    ASSERT_TRUE(eventually([&] { return run.carrier(0)->carriedNow().size() == 4; }));
    EXPECT_EQ(run.replanner->replans, 2);

    // Another carriage: swapped, the old one stopped, the batch carried by the new one.
    run.replanner->current = 4;
    run.replanner->setNext(plannedEntryCarriage("Office"));
    udp.app->send(ascii("five"), to);
    ASSERT_TRUE(eventually([&] { return run.carrier(1) && run.carrier(1)->carriedNow().size() == 1; }));
    EXPECT_EQ(run.carrier(0)->stopped(), std::vector<std::string>{"routed again"});
    EXPECT_TRUE(run.carrier(1)->started);
    EXPECT_EQ(run.carrier(1)->carriedNow(), std::vector<std::string>{"five@192.0.2.9"});
    EXPECT_TRUE(std::holds_alternative<UDPCarriage::DirectEntry>(run.session->route().carriage.value));
    EXPECT_TRUE(hasLine(logs, "[com.replan.app] UDP flow routed again after the routing changed, at the start of a new "
                              "session: direct \u2192 direct entry Office"));
    // The replaced carrier's end is ignored; the current one's ends the flow.
    run.session->end(FlowCloseReason::upstreamBroke(), "late", run.carrier(0).get());
    EXPECT_EQ(run.session->phase(), UDPFlowSession::Phase::running);
    run.session->end(FlowCloseReason::finished(), "done", run.carrier(1).get());
    EXPECT_EQ(run.ended, 1);
}

// A busy carrier is cut only for a reason that concerns its flow: a switch of a group the flow passed
// or a configuration change that moved it. Without a re-planner nothing re-plans and no group is passed.
TEST(UDPFlowSession, ABusyCarrierPlansAgainOnlyForAGroupSwitchOrAMove) {
    platform::log::testing::LogCapture logs{"info"};
    struct Case {
        const char* name;
        bool withReplanner;
        std::function<void(UDPFlowSession&, ScriptedReplanner&)> notice;
        const char* occasion;  // "": no re-plan
    };
    const std::vector<Case> cases = {
        {"routing changed only", true, [](UDPFlowSession&, ScriptedReplanner&) {}, ""},
        {"group switched", true, [](UDPFlowSession& s, ScriptedReplanner&) { s.interrupt("Auto"); },
         "after policy group \"Auto\" switched"},
        {"configuration moved it", true,
         [](UDPFlowSession& s, ScriptedReplanner& r) {
             r.movesOnRecheck = true;
             s.reconsider();
         },
         "after the configuration changed (the outbound changed from direct to policy group \"Auto\")"},
        {"configuration did not move it", true, [](UDPFlowSession& s, ScriptedReplanner&) { s.reconsider(); }, ""},
        {"no re-planner", false, [](UDPFlowSession& s, ScriptedReplanner&) { s.interrupt("Auto"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        pp::testing::TestFlowDriver driver;
        auto udp = driver.udp();
        ReplanRun run;
        run.busy = true;
        run.make(udp, c.withReplanner);
        run.session->start();
        const pp::HostEndpoint to{"192.0.2.9", "4500"};
        udp.app->send(ascii("one"), to);
        ASSERT_TRUE(eventually([&] { return run.carrier(0) && run.carrier(0)->carriedNow().size() == 1; }));
        run.replanner->current = 2;
        run.replanner->setNext(plannedEntryCarriage("Office"));
        c.notice(*run.session, *run.replanner);
        udp.app->send(ascii("two"), to);
        const bool replans = *c.occasion != 0;
        if (replans) {
            ASSERT_TRUE(eventually([&] { return run.carrier(1) && run.carrier(1)->carriedNow().size() == 1; }));
            EXPECT_TRUE(hasLine(logs, std::string("[com.replan.app] UDP flow routed again ") + c.occasion +
                                      ": direct \u2192 direct entry Office"));
        } else {
            ASSERT_TRUE(eventually([&] { return run.carrier(0)->carriedNow().size() == 2; }));
            EXPECT_EQ(run.made(), 1u);
            EXPECT_EQ(run.replanner->replans, 0);
        }
        EXPECT_EQ(run.session->passage(), std::nullopt);
        run.session->end(FlowCloseReason::finished(), "test over");
        EXPECT_EQ(run.ended, 1);
    }
}

} // namespace
} // namespace muvelo
