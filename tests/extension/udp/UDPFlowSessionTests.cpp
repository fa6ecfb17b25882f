// The UDP flow session over the test flow driver, with a carrier that records what it is given.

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
    bool isIdle() const override { return true; }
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
        options.makeCarrier = [this](const PlannedUDPRoute&, UDPFlowSession&) {
            ++carriersMade;
            return carrier;
        };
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

} // namespace
} // namespace muvelo
