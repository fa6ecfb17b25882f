/*
 * Drives test flows from both ends: the test holds the provider's flow and the app's side of it,
 * lets one act and checks what the other sees. Completions land in collectors that are waited on
 * by count and then read by index, so an index follows the order in which calls completed, not the
 * order in which they were made. Reads and writes are normally preceded by a successful open; a
 * few cases act before the open or after a failed one on purpose. The tests go from TCP streams,
 * closes and resets through scripted opens to the queue a completion runs on, UDP datagrams and
 * flow metadata.
 */
#include "tests/support/Calls.h"

#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/system/AuditToken.h"
#include "tests/support/Bytes.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::provider {
namespace {

using testing::FlowScript;
using testing::TestFlowDriver;
using testing::TestFlowOptions;
using OpenCalls = testsupport::Calls<std::optional<ProviderError>>;
using ReadCalls = testsupport::Calls<std::optional<Bytes>, std::optional<ProviderError>>;
using DatagramCalls =
    testsupport::Calls<std::optional<std::vector<Bytes>>, std::optional<std::vector<HostEndpoint>>, std::optional<ProviderError>>;

constexpr auto bytes = testsupport::ascii;

// A template, so the same helper serves TCP and UDP flows. The ASSERT macros need a function
// returning void and return only from this helper: after a failed open the calling test carries
// on, with the failure recorded.
template <class Flow>
void openOrFail(const Flow& flow) {
    OpenCalls opened;
    flow->open(std::nullopt, opened.callback());
    ASSERT_TRUE(opened.waitFor(1));
    ASSERT_EQ(std::get<0>(opened.at(0)), std::nullopt);
}

TEST(FlowDriver, TCPReadsWritesAndTheEndOfTheAppsStream) {
    TestFlowDriver driver;
    auto [flow, app] = driver.tcp();
    // A collector of its own keeps this refused read out of the indexes that `reads` uses further
    // down.
    ReadCalls early;
    flow->readData(early.callback());
    ASSERT_TRUE(early.waitFor(1));
    EXPECT_EQ(std::get<1>(early.at(0)), flowError(FlowErrorCode::notConnected)) << "a read before the open";
    openOrFail(flow);
    EXPECT_TRUE(app->opened());

    app->send("hello");
    ReadCalls reads;
    flow->readData(reads.callback());
    ASSERT_TRUE(reads.waitFor(1));
    EXPECT_EQ(std::get<0>(reads.at(0)), bytes("hello"));

    // A read waits for data; a second one meanwhile is refused.
    flow->readData(reads.callback());
    flow->readData(reads.callback());
    // The two reads complete in the reverse of their calls. The refusal comes at once and takes
    // index 1, while the first of them stays pending until " world" is sent and takes index 2.
    ASSERT_TRUE(reads.waitFor(2));
    EXPECT_EQ(std::get<1>(reads.at(1)), flowError(FlowErrorCode::readAlreadyPending));
    app->send(" world");
    ASSERT_TRUE(reads.waitFor(3));
    EXPECT_EQ(std::get<0>(reads.at(2)), bytes(" world"));

    OpenCalls writes;
    flow->write(bytes("reply"), writes.callback());
    ASSERT_TRUE(writes.waitFor(1));
    EXPECT_EQ(std::get<0>(writes.at(0)), std::nullopt);
    EXPECT_EQ(app->receivedText(), "reply");

    app->send("last");
    // Finishing while "last" is still unread shows that the end of the stream does not overtake
    // bytes sent before it: the next read gives the bytes and the one after it gives the end.
    app->finish();
    flow->readData(reads.callback());
    ASSERT_TRUE(reads.waitFor(4));
    EXPECT_EQ(std::get<0>(reads.at(3)), bytes("last"));
    flow->readData(reads.callback());
    ASSERT_TRUE(reads.waitFor(5));
    // The end is an engaged optional holding zero bytes, without an error. A caller that only asks
    // whether there is a value would take it for data.
    EXPECT_EQ(std::get<0>(reads.at(4)), Bytes()) << "the end of the app's stream";
    EXPECT_FALSE(std::get<1>(reads.at(4)));
}

TEST(FlowDriver, TCPEndOfStreamAndLargeReads) {
    TestFlowDriver driver;
    auto [flow, app] = driver.tcp();
    openOrFail(flow);
    app->send(Bytes(100 * 1024, 7));
    app->finish();
    ReadCalls reads;
    std::size_t total = 0;
    // The empty read that marks the end is what leaves the loop. With 100 KiB to fetch and at most
    // 64 KiB a read, at least two reads with data come first; only the total and the limit are
    // checked here, not the split.
    for (std::size_t i = 0;; ++i) {
        flow->readData(reads.callback());
        ASSERT_TRUE(reads.waitFor(i + 1));
        const auto& [data, error] = reads.at(i);
        ASSERT_FALSE(error);
        ASSERT_TRUE(data);
        if (data->empty()) break;
        EXPECT_LE(data->size(), 64u * 1024);
        total += data->size();
    }
    EXPECT_EQ(total, 100u * 1024);
}

// Each read takes what the app sent, in order, up to 64 KiB, whatever the sizes of its sends.
TEST(FlowDriver, TCPReadsJoinAndSplitTheAppsSends) {
    constexpr std::size_t KiB = 1024;
    // `sends` are the sizes the app writes, all of them before the first read; `reads` are the
    // sizes expected back before the end of the stream. Both lists of a case must add up to the
    // same total, or the final comparison fails.
    struct Case {
        const char* name;
        std::vector<std::size_t> sends;
        std::vector<std::size_t> reads;
    };
    // For sends of 60 and 10 KiB the first read takes the whole first send and 4 KiB of the
    // second, leaving 6 KiB. For 65 KiB and 3 bytes the first read leaves 1 KiB, which the second
    // read joins with the 3 bytes to 1027.
    const std::vector<Case> cases = {
        {"small sends join", {1, 2, 3}, {6}},
        {"one full read", {64 * KiB}, {64 * KiB}},
        {"a large send splits", {100 * KiB}, {64 * KiB, 36 * KiB}},
        {"a send split across two reads", {60 * KiB, 10 * KiB}, {64 * KiB, 6 * KiB}},
        {"a full send after a small one", {10 * KiB, 64 * KiB}, {64 * KiB, 10 * KiB}},
        {"sends of exactly the limit stay apart", {64 * KiB, 64 * KiB}, {64 * KiB, 64 * KiB}},
        {"the rest of a split send, then the next", {65 * KiB, 3}, {64 * KiB, 1 * KiB + 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFlowDriver driver;
        auto [flow, app] = driver.tcp();
        openOrFail(flow);
        Bytes sent;
        for (std::size_t i = 0; i < c.sends.size(); ++i) {
            Bytes chunk(c.sends[i]);
            // The cast keeps the low eight bits. Because 7 is odd, any 256 bytes in a row within a
            // send differ, and `i * 31` gives each send another start: send 0 begins 0, 7, 14 and
            // send 1 begins 31, 38, 45. Pieces that are swapped or shifted thus tend to show when
            // `got` is compared with `sent`.
            for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<std::uint8_t>(j * 7 + i * 31);
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            app->send(chunk);
        }
        // Without the finish, the read after the last expected one would wait for more data
        // instead of reporting the end.
        app->finish();
        ReadCalls reads;
        Bytes got;
        // Runs one read more than the case lists. For a single 100 KiB send, i = 0 gives 64 KiB, i
        // = 1 gives 36 KiB and i = 2 must give the empty end.
        for (std::size_t i = 0; i <= c.reads.size(); ++i) {
            flow->readData(reads.callback());
            ASSERT_TRUE(reads.waitFor(i + 1));
            const auto& [data, error] = reads.at(i);
            ASSERT_FALSE(error);
            ASSERT_TRUE(data);
            if (i == c.reads.size()) {
                EXPECT_TRUE(data->empty()) << "the end of the app's stream comes last";
                break;
            }
            EXPECT_EQ(data->size(), c.reads[i]) << "read " << i;
            got.insert(got.end(), data->begin(), data->end());
        }
        EXPECT_EQ(got, sent);
    }
}

// Sends and reads taking turns keep the app's bytes whole and in order, also when the unread bytes
// wrap around the driver's buffer or make it grow while they do.
TEST(FlowDriver, TCPSendsBetweenReadsKeepTheirOrder) {
    constexpr std::size_t KiB = 1024;
    // A positive step sends that many bytes; a zero step reads and expects what is unread, up to 64 KiB.
    struct Case {
        const char* name;
        std::vector<std::size_t> steps;
    };
    // In the second case the first read leaves 36 KiB, and 60 KiB more make 96, read as 64 and 32.
    // In the growth case 36 + 60 + 40 make 136 KiB, more than 128, read as 64, 64 and 8. In the
    // fourth, 100 + 28 reach 128 KiB exactly and the single byte follows; the reads then give 64
    // KiB and 1 byte.
    const std::vector<Case> cases = {
        {"small sends between reads", {3000, 0, 3000, 5000, 0, 1, 0}},
        // Only a read of the 64 KiB limit leaves bytes behind, so these wrap in a buffer of 128 KiB.
        {"a send that wraps, read in two parts", {100 * KiB, 0, 60 * KiB, 0, 0}},
        {"growth while the bytes wrap", {100 * KiB, 0, 60 * KiB, 40 * KiB, 0, 0, 0}},
        {"a send that ends at the buffer's end, then one byte", {100 * KiB, 0, 28 * KiB, 1, 0, 0}},
        {"large sends taking turns with reads", {70 * KiB, 0, 64 * KiB, 0, 30 * KiB, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadCalls reads; // outlives the flow, which ends a read still pending when it goes
        TestFlowDriver driver;
        auto [flow, app] = driver.tcp();
        openOrFail(flow);
        Bytes sent;
        // The test's own count of what the driver should still hold. A zero step must not be
        // placed where this is 0: the app has not finished the stream, so that read would wait for
        // data and the case would fail.
        std::size_t unread = 0;
        std::size_t readCount = 0;
        Bytes got;
        for (std::size_t step : c.steps) {
            if (step > 0) {
                Bytes chunk(step);
                // The value depends on the byte's position in the whole stream, not in its chunk:
                // `sent.size()` is the offset at which the chunk starts and the pointer difference
                // is the index within it. Position 0 gives 5, position 1 gives 18. `sent` must
                // therefore be extended only after this loop.
                for (auto& byte : chunk) byte = static_cast<std::uint8_t>((sent.size() + (&byte - chunk.data())) * 13 + 5);
                sent.insert(sent.end(), chunk.begin(), chunk.end());
                unread += step;
                app->send(chunk);
                continue;
            }
            flow->readData(reads.callback());
            ASSERT_TRUE(reads.waitFor(++readCount));
            const auto& [data, error] = reads.at(readCount - 1);
            ASSERT_FALSE(error);
            ASSERT_TRUE(data);
            const std::size_t expected = std::min<std::size_t>(unread, 64 * KiB);
            EXPECT_EQ(data->size(), expected) << "read " << readCount;
            // The size check above does not stop the test, so a read may have returned more than
            // expected; the minimum keeps the unsigned count from wrapping below zero.
            unread -= std::min(unread, data->size());
            got.insert(got.end(), data->begin(), data->end());
        }
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(got, sent);
    }
}

TEST(FlowDriver, TCPClosesReachTheAppExactly) {
    // The two errors are given to closeRead and closeWrite separately, and the app must see each
    // on its own side, which the third case shows by setting only one.
    struct Case {
        const char* name;
        std::optional<ProviderError> readError;
        std::optional<ProviderError> writeError;
    };
    const Case cases[] = {
        {"clean", std::nullopt, std::nullopt},
        {"timed out", ProviderError::posix(ETIMEDOUT), ProviderError::posix(ETIMEDOUT)},
        {"refused on write only", std::nullopt, ProviderError::posix(ECONNREFUSED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFlowDriver driver;
        auto [flow, app] = driver.tcp();
        openOrFail(flow);
        ReadCalls pending;
        flow->readData(pending.callback());
        OpenCalls wrote;
        flow->write(bytes("bye"), wrote.callback());
        // Waiting here makes sure the write has completed before any close, so "bye" is due at the
        // app whatever the close carries.
        ASSERT_TRUE(wrote.waitFor(1));
        flow->closeRead(c.readError);
        // A read pending at closeRead ends with no data.
        ASSERT_TRUE(pending.waitFor(1));
        // An error passed to closeRead goes to the app's record. The pending read still gets an
        // engaged, empty value, in the timed out case too.
        EXPECT_EQ(std::get<0>(pending.at(0)), Bytes());
        flow->closeWrite(c.writeError);
        flow->closeWrite(ProviderError::posix(EPIPE)); // only the first close counts
        ASSERT_TRUE(app->waitForWriteClosed());
        EXPECT_EQ(app->receivedText(), "bye");
        EXPECT_TRUE(app->readClosing().closed);
        EXPECT_EQ(app->readClosing().error, c.readError);
        EXPECT_EQ(app->writeClosing().error, c.writeError);
        EXPECT_EQ(flow->writeCloseRecord().error, c.writeError);
        // The code is optional, so a close without an error gives no code rather than zero.
        EXPECT_EQ(app->writeClosing().posixCode(),
                  c.writeError ? std::optional<int>(static_cast<int>(c.writeError->code())) : std::nullopt);
        // After the closes, writes fail and reads end.
        OpenCalls late;
        flow->write(bytes("x"), late.callback());
        ASSERT_TRUE(late.waitFor(1));
        EXPECT_EQ(std::get<0>(late.at(0)), flowError(FlowErrorCode::notConnected));
        ReadCalls after;
        flow->readData(after.callback());
        // A read after closeRead gives the end of the stream, while the write above fails: the two
        // directions report a close differently.
        ASSERT_TRUE(after.waitFor(1));
        EXPECT_EQ(std::get<0>(after.at(0)), Bytes());
    }
}

TEST(FlowDriver, TCPResetByTheAppAndReleaseByTheProvider) {
    TestFlowDriver driver;
    auto tcp = driver.tcp();
    openOrFail(tcp.flow);
    ReadCalls reads;
    tcp.flow->readData(reads.callback());
    // A reset is not a finish: the waiting read ends with an error instead of the empty value, and
    // a later write fails with the same error.
    tcp.app->reset();
    ASSERT_TRUE(reads.waitFor(1));
    EXPECT_EQ(std::get<1>(reads.at(0)), flowError(FlowErrorCode::peerReset));
    OpenCalls writes;
    tcp.flow->write(bytes("x"), writes.callback());
    ASSERT_TRUE(writes.waitFor(1));
    EXPECT_EQ(std::get<0>(writes.at(0)), flowError(FlowErrorCode::peerReset));

    // A flow the provider lets go completes what is pending with notConnected.
    auto other = driver.tcp();
    openOrFail(other.flow);
    ReadCalls pending;
    other.flow->readData(pending.callback());
    // This resets the smart pointer, which lets the provider's flow go; the reset further up was
    // the app's call on its own side.
    other.flow.reset();
    ASSERT_TRUE(pending.waitFor(1));
    EXPECT_EQ(std::get<1>(pending.at(0)), flowError(FlowErrorCode::notConnected));
    // The app sees the write side closed although closeWrite was never called, so an app waiting
    // for it is not left hanging.
    EXPECT_TRUE(other.app->waitForWriteClosed());
}

TEST(FlowDriver, ScriptedOpensMisbehave) {
    TestFlowDriver driver;
    // `completions` is the exact number of times the open's callback must run, and `first` is the
    // result of the first run. The open that completes twice must begin with a success.
    struct Case {
        FlowScript::Open open;
        std::size_t completions;
        std::optional<ProviderError> first;
    };
    const Case cases[] = {
        {FlowScript::Open::twice, 2, std::nullopt},
        {FlowScript::Open::fail, 1, flowError(FlowErrorCode::refused)},
    };
    for (const auto& c : cases) {
        TestFlowOptions options;
        options.script.open = c.open;
        auto [flow, app] = driver.tcp(options);
        OpenCalls opened;
        flow->open(std::nullopt, opened.callback());
        ASSERT_TRUE(opened.waitFor(c.completions));
        // The wait above only proves that at least this many completions came. The pause gives a
        // surplus one time to arrive before the exact count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(opened.count(), c.completions);
        EXPECT_EQ(std::get<0>(opened.at(0)), c.first);
    }
    TestFlowOptions never;
    never.script.open = FlowScript::Open::never;
    auto [flow, app] = driver.tcp(never);
    OpenCalls opened;
    flow->open(std::nullopt, opened.callback());
    EXPECT_FALSE(opened.waitFor(1, std::chrono::milliseconds(50)));
    // Doing this explicitly also makes the completion arrive while `opened` exists: it was
    // declared after the flow, so at the end of the scope it would be destroyed first.
    flow.reset(); // torn down: the open finally ends
    ASSERT_TRUE(opened.waitFor(1));
    EXPECT_EQ(std::get<0>(opened.at(0)), flowError(FlowErrorCode::notConnected));
}

// Opened driver flows of both kinds, bound to a queue on an event loop, with the app's sides.
struct BoundFlows {
    // Member order matters: `tcp` and `udp` are made from `driver`, so it has to be initialised
    // before them, and it is destroyed after them. Construction itself neither opens the flows nor
    // binds them to `queue`; each test does what it needs with openOrFail and bindCompletionQueue.
    TestFlowDriver driver;
    TestFlowDriver::TCP tcp = driver.tcp();
    TestFlowDriver::UDP udp = driver.udp();
    runtime::SerialQueue queue{"com.ravik.Muvelo.test.bound-flow", runtime::EventLoop::next()};
};

// Where a completion ran: on the bound queue, and only after the call that registered it returned.
struct BoundCompletionSeen {
    bool onBoundQueue = false;
    bool afterTheCall = false;
};

// `prepare` and `thenApp` may be null when a case needs nothing there. `start` is called without a
// check, so each case has to supply it.
struct BoundCompletionCase {
    const char* name;
    // Run on the bound queue before the operation.
    std::function<void(BoundFlows&)> prepare;
    // Starts the operation; `done` must be called from its completion.
    std::function<void(BoundFlows&, std::function<void()> done)> start;
    // The app's part once the operation was started, from the test's thread.
    std::function<void(BoundFlows&)> thenApp;
};

TEST(FlowDriver, BoundFlowsCompleteOnTheirQueueNeverInsideTheCall) {
    using Done = std::function<void()>;
    // Many cases have their result ready at the moment of the call: bytes already sent, a refusal,
    // a closed side, mismatched arrays. Those are the ones a driver could answer inline, so they
    // must go through the queue as the waiting ones do. For the second read, `prepare` leaves a
    // read pending whose own outcome is ignored.
    const std::vector<BoundCompletionCase> cases = {
        {"TCP read of bytes already sent", [](BoundFlows& f) { f.tcp.app->send("ready"); },
         [](BoundFlows& f, Done done) { f.tcp.flow->readData([done](auto, auto) { done(); }); }, nullptr},
        {"TCP read that waits for the app", nullptr,
         [](BoundFlows& f, Done done) { f.tcp.flow->readData([done](auto, auto) { done(); }); },
         [](BoundFlows& f) { f.tcp.app->send("later"); }},
        {"TCP second read while one waits",
         [](BoundFlows& f) { f.tcp.flow->readData([](auto, auto) {}); },
         [](BoundFlows& f, Done done) { f.tcp.flow->readData([done](auto, auto) { done(); }); }, nullptr},
        {"TCP read after the provider closed reading", [](BoundFlows& f) { f.tcp.flow->closeRead(std::nullopt); },
         [](BoundFlows& f, Done done) { f.tcp.flow->readData([done](auto, auto) { done(); }); }, nullptr},
        {"TCP write", nullptr,
         [](BoundFlows& f, Done done) { f.tcp.flow->write(bytes("w"), [done](auto) { done(); }); }, nullptr},
        {"TCP write after the provider closed writing", [](BoundFlows& f) { f.tcp.flow->closeWrite(std::nullopt); },
         [](BoundFlows& f, Done done) { f.tcp.flow->write(bytes("w"), [done](auto) { done(); }); }, nullptr},
        {"TCP open of an opened flow", nullptr,
         [](BoundFlows& f, Done done) { f.tcp.flow->open(std::nullopt, [done](auto) { done(); }); }, nullptr},
        {"TCP connection hand-over refused", nullptr,
         [](BoundFlows& f, Done done) { f.tcp.flow->takeConnection([done](auto) { done(); }); }, nullptr},
        {"UDP read that waits for the app", nullptr,
         [](BoundFlows& f, Done done) { f.udp.flow->readDatagrams([done](auto, auto, auto) { done(); }); },
         [](BoundFlows& f) { f.udp.app->send(bytes("d"), {"198.18.0.1", "53"}); }},
        {"UDP write", nullptr,
         [](BoundFlows& f, Done done) {
             f.udp.flow->writeDatagrams({bytes("a")}, {{"198.18.0.1", "53"}}, [done](auto) { done(); });
         },
         nullptr},
        {"UDP write with arrays that do not match", nullptr,
         [](BoundFlows& f, Done done) { f.udp.flow->writeDatagrams({bytes("a")}, {}, [done](auto) { done(); }); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New flows for each case, because several cases close a side or leave a read pending,
        // which would change the result of the next one.
        BoundFlows flows;
        openOrFail(flows.tcp.flow);
        openOrFail(flows.udp.flow);
        // Binding comes after the opens, so the operation under test, and not the open before it,
        // is what exercises the bound queue.
        flows.tcp.flow->bindCompletionQueue(flows.queue);
        flows.udp.flow->bindCompletionQueue(flows.queue);
        if (c.prepare) flows.queue.syncOrInline([&] { c.prepare(flows); });
        std::promise<BoundCompletionSeen> seen;
        std::atomic<bool> returned{false};
        // Started on the bound queue itself: a completion run inside the call would see `returned` unset.
        flows.queue.syncOrInline([&] {
            c.start(flows, [&seen, &returned, queue = flows.queue] {
                seen.set_value({queue.isCurrent(), returned.load()});
            });
            // This block occupies the serial queue until it returns, so a completion posted there
            // can run only after the flag is set and reads true. One run inside the call reads
            // false.
            returned = true;
        });
        // The app acts only after the operation was started, so a read in such a case has to wait
        // for data instead of finding it ready.
        if (c.thenApp) c.thenApp(flows);
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto observed = future.get();
        EXPECT_TRUE(observed.onBoundQueue);
        EXPECT_TRUE(observed.afterTheCall);
    }
}

// A UDP write that names the queue to complete on completes there, whatever the flow is bound to,
// its failures too, and never inside the call (started on that very queue). One that completes
// anywhere ends the same way, once, with the same errors.
TEST(FlowDriver, UDPWritesCompleteOnTheQueueTheyName) {
    // `sources` is the number of endpoints passed along with a single datagram: 1 matches, 0 makes
    // the arrays differ in length. `error` is unset when the write should succeed.
    struct Case {
        const char* name;
        bool closeWriting;
        std::size_t sources;
        std::optional<FlowErrorCode> error;
        bool anywhere = false;
    };
    const std::vector<Case> cases = {
        {"written", false, 1, std::nullopt},
        {"arrays that do not match", false, 0, FlowErrorCode::invalidArgument},
        {"after the provider closed writing", true, 1, FlowErrorCode::notConnected},
        {"written, completing anywhere", false, 1, std::nullopt, true},
        {"arrays that do not match, completing anywhere", false, 0, FlowErrorCode::invalidArgument, true},
        {"after the provider closed writing, completing anywhere", true, 1, FlowErrorCode::notConnected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundFlows flows;
        openOrFail(flows.udp.flow);
        // The flow is bound to a queue other than the one the write names, so a completion that
        // went to the bound queue can be told apart from one on the named queue.
        flows.udp.flow->bindCompletionQueue(flows.queue);
        if (c.closeWriting) flows.udp.flow->closeWrite(std::nullopt);
        const runtime::SerialQueue named("com.ravik.Muvelo.test.named", runtime::EventLoop::next());
        std::promise<std::tuple<bool, bool, bool, std::optional<ProviderError>>> seen;
        std::atomic<bool> returned{false};
        std::atomic<int> completions{0};
        named.syncOrInline([&] {
            std::vector<HostEndpoint> sources(c.sources, HostEndpoint{"198.18.0.1", "53"});
            auto completion = [&, bound = flows.queue](std::optional<ProviderError> error) {
                // Only the first completion fills the promise, since a second set_value would
                // throw. Further ones just raise the count, which is compared with 1 at the end.
                if (completions.fetch_add(1) == 0) seen.set_value({named.isCurrent(), bound.isCurrent(), returned.load(), error});
            };
            if (c.anywhere) flows.udp.flow->writeDatagramsCompletingAnywhere({bytes("a")}, std::move(sources), completion);
            else flows.udp.flow->writeDatagrams({bytes("a")}, std::move(sources), named, completion);
            returned = true;
        });
        auto future = seen.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [onNamed, onBound, afterTheCall, error] = future.get();
        // The form that completes anywhere is given no queue, so neither where it ran nor whether
        // the call had returned is checked for it. Its count, error and delivery are checked below
        // like the others.
        if (!c.anywhere) {
            EXPECT_TRUE(onNamed);
            EXPECT_FALSE(onBound);
            EXPECT_TRUE(afterTheCall);
        }
        EXPECT_EQ(completions.load(), 1);
        EXPECT_EQ(error, c.error ? std::optional<ProviderError>(flowError(*c.error)) : std::nullopt);
        // A refused write must leave nothing at the app: one datagram with no endpoint ends in
        // invalidArgument and zero received, while a matching pair gives one.
        EXPECT_EQ(flows.udp.app->received().size(), c.error ? 0u : 1u);
    }
}

TEST(FlowDriver, UnboundFlowsCompleteOnTheirOwnQueue) {
    // Used here without calling bindCompletionQueue; `flows.queue` serves only as the queue to
    // compare with.
    BoundFlows flows;
    openOrFail(flows.tcp.flow);
    flows.tcp.app->send("x");
    std::promise<bool> onTestQueue;
    // The read is made from the test's queue, so a flow that took up its caller's queue would be
    // caught by the check.
    flows.queue.syncOrInline([&] {
        flows.tcp.flow->readData(
            [&onTestQueue, queue = flows.queue](auto, auto) { onTestQueue.set_value(queue.isCurrent()); });
    });
    auto future = onTestQueue.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(future.get()) << "a flow that was never bound keeps its own queue";
}

TEST(FlowDriver, UDPDatagramsCarryTheirEndpointsBothWays) {
    TestFlowDriver driver;
    TestFlowOptions options;
    options.origin.localEndpoint = HostEndpoint{"10.0.0.5", "5353"};
    auto [flow, app] = driver.udp(options);
    EXPECT_EQ(flow->localEndpoint(), (HostEndpoint{"10.0.0.5", "5353"}));
    openOrFail(flow);
    app->send(bytes("q1"), {"198.18.0.1", "53"});
    app->send(bytes("q2"), {"2001:db8::1", "443"});
    DatagramCalls reads;
    flow->readDatagrams(reads.callback());
    ASSERT_TRUE(reads.waitFor(1));
    // One read hands over both waiting datagrams as parallel arrays, in which index i of the
    // endpoints belongs to index i of the datagrams. Unlike TCP bytes, they are not joined.
    const auto& [datagrams, endpoints, error] = reads.at(0);
    ASSERT_TRUE(datagrams && endpoints);
    EXPECT_EQ(*datagrams, (std::vector<Bytes>{bytes("q1"), bytes("q2")}));
    EXPECT_EQ(*endpoints, (std::vector<HostEndpoint>{{"198.18.0.1", "53"}, {"2001:db8::1", "443"}}));
    EXPECT_FALSE(error);

    OpenCalls writes;
    flow->writeDatagrams({bytes("a1"), bytes("a2")}, {{"198.18.0.1", "53"}, {"203.0.113.9", "8443"}}, writes.callback());
    // One datagram with no endpoint is refused as a whole: "x" does not appear in what the app
    // received, which is compared in full below.
    flow->writeDatagrams({bytes("x")}, {}, writes.callback());
    ASSERT_TRUE(writes.waitFor(2));
    EXPECT_EQ(std::get<0>(writes.at(0)), std::nullopt);
    EXPECT_EQ(std::get<0>(writes.at(1)), flowError(FlowErrorCode::invalidArgument));
    using Datagram = testing::TestUDPAppSide::Datagram;
    EXPECT_EQ(app->received(), (std::vector<Datagram>{{bytes("a1"), {"198.18.0.1", "53"}},
                                                      {bytes("a2"), {"203.0.113.9", "8443"}}}));
    {
        // A flow that only counts what it is written keeps none of it.
        TestFlowOptions counting;
        counting.keepReceived = false;
        auto [countedFlow, countedApp] = driver.udp(counting);
        openOrFail(countedFlow);
        OpenCalls counted;
        countedFlow->writeDatagrams({bytes("c1"), bytes("c2")}, {{"198.18.0.1", "53"}, {"198.18.0.1", "53"}},
                                    counted.callback());
        ASSERT_TRUE(counted.waitFor(1));
        EXPECT_TRUE(countedApp->waitForReceived(2));
        // A zero wait asks whether a third datagram is already counted. Counting goes on although
        // `received()` stays empty, so waiting by number works with either setting.
        EXPECT_FALSE(countedApp->waitForReceived(3, testing::Seconds(0)));
        EXPECT_TRUE(countedApp->received().empty());
    }

    // The app goes: what it sent is still read, then the end of the flow (no arrays, no error).
    app->send(bytes("q3"), {"198.18.0.1", "53"});
    app->close();
    flow->readDatagrams(reads.callback());
    ASSERT_TRUE(reads.waitFor(2));
    EXPECT_EQ(std::get<0>(reads.at(1))->size(), 1u);
    flow->readDatagrams(reads.callback());
    ASSERT_TRUE(reads.waitFor(3));
    // The end of a UDP flow is the absence of both arrays and of an error. An engaged but empty
    // array is not the end, in contrast to TCP, where an engaged empty value is.
    EXPECT_FALSE(std::get<0>(reads.at(2)));
    EXPECT_FALSE(std::get<1>(reads.at(2)));
    EXPECT_FALSE(std::get<2>(reads.at(2)));
}

TEST(FlowDriver, UDPOpenAfterTheAppLeftKeepsItsDatagramsReadable) {
    TestFlowDriver driver;
    TestFlowOptions options;
    options.script.emptyReads = 2;
    auto [flow, app] = driver.udp(options);
    app->send(bytes("left behind"), {"192.0.2.7", "9999"});
    app->close();
    OpenCalls opened;
    flow->open(std::nullopt, opened.callback());
    ASSERT_TRUE(opened.waitFor(1));
    // The open fails because the app has gone, but what it sent earlier stays readable. The reads
    // below therefore give data and not the notConnected error that a TCP read before its open
    // gets.
    EXPECT_EQ(std::get<0>(opened.at(0)), flowError(FlowErrorCode::peerReset));
    DatagramCalls reads;
    // Four reads are needed: two that the script makes empty, one with the datagram and one for
    // the end. The empty ones do not use up the datagram, and a reader must go on past them.
    for (std::size_t i = 0; i < 4; ++i) {
        flow->readDatagrams(reads.callback());
        ASSERT_TRUE(reads.waitFor(i + 1));
    }
    EXPECT_EQ(std::get<0>(reads.at(0)), std::vector<Bytes>()); // scripted empty reads
    EXPECT_EQ(std::get<0>(reads.at(1)), std::vector<Bytes>());
    EXPECT_EQ(std::get<0>(reads.at(2)), std::vector<Bytes>{bytes("left behind")});
    EXPECT_FALSE(std::get<0>(reads.at(3)));
}

TEST(FlowDriver, UDPClosesAreRecordedForTheApp) {
    TestFlowDriver driver;
    auto [flow, app] = driver.udp();
    openOrFail(flow);
    DatagramCalls reads;
    flow->readDatagrams(reads.callback());
    flow->closeRead(std::nullopt);
    ASSERT_TRUE(reads.waitFor(1));
    // The pending read ends as the flow's end does, with no array, rather than with an empty one.
    EXPECT_FALSE(std::get<0>(reads.at(0)));
    flow->closeWrite(ProviderError::posix(ECONNREFUSED));
    ASSERT_TRUE(app->waitForWriteClosed());
    EXPECT_EQ(app->writeClosing().posixCode(), ECONNREFUSED);
    OpenCalls writes;
    // The arrays match in length here, so the error can only come from the close and not from the
    // argument check.
    flow->writeDatagrams({bytes("late")}, {{"192.0.2.1", "1"}}, writes.callback());
    ASSERT_TRUE(writes.waitFor(1));
    EXPECT_EQ(std::get<0>(writes.at(0)), flowError(FlowErrorCode::notConnected));
}

TEST(FlowDriver, MetadataOriginAndAssociatedObjects) {
    TestFlowDriver driver;
    TestFlowOptions options;
    options.metaData.sourceAppAuditToken = Bytes(32, 1);
    options.metaData.sourceAppSigningIdentifier = "org.example.App";
    options.metaData.filterFlowIdentifier = UUID::random();
    options.origin.networkInterface = "wg0";
    options.remoteEndpoint = {"2001:db8::5", "8443"};
    auto [flow, app] = driver.tcp(options);
    EXPECT_EQ(flow->metaData(), options.metaData);
    EXPECT_EQ(flow->remoteEndpoint(), (HostEndpoint{"2001:db8::5", "8443"}));
    // This is about the network interface set in the flow's origin, not about a completion queue:
    // it is true here with an interface set and false for the plain flow made below.
    EXPECT_TRUE(flow->isBound());
    EXPECT_EQ(flow->networkInterface(), "wg0");
    EXPECT_FALSE(flow->remoteHostname());
    // Associated objects are looked up by the key's address, and its value plays no part. The
    // address of `tag`, under which nothing was stored, therefore finds nothing.
    static const int key = 0;
    auto tag = std::make_shared<int>(42);
    flow->setAssociatedObject(&key, tag);
    EXPECT_EQ(flow->associatedObject(&key), tag);
    // One owner is the local variable and the other is the flow. The copy returned for the
    // comparison above is gone by now, and letting the flow go brings the count back to 1.
    EXPECT_EQ(tag.use_count(), 2);
    EXPECT_EQ(flow->associatedObject(&tag), nullptr);
    flow.reset();
    EXPECT_EQ(tag.use_count(), 1);

    auto plain = driver.tcp();
    EXPECT_FALSE(plain.flow->isBound());

    // Metadata of a live process: its token, and what the identity source knows it as.
    char self[4096] = {};
    // readlink adds no terminator. Reading at most one byte less than the zeroed buffer holds
    // keeps the path terminated, and a failure, which gives -1, stops the test here.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The identity source is built with the path of the running test itself, so that the lookup of
    // this process by its id has something to match.
    const system::LinuxIdentitySource identity({self, "", false});
    const auto own = FlowMetaData::ofProcess(::getpid(), identity);
    ASSERT_TRUE(own.sourceAppAuditToken);
    EXPECT_EQ(system::auditToken::word(*own.sourceAppAuditToken, system::auditToken::processID),
              static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(own.sourceAppSigningIdentifier, "com.ravik.Muvelo");
    // No process has the id -1. The lookup still returns metadata, with the token absent, so
    // callers have to check the token before they read a word from it.
    const auto gone = FlowMetaData::ofProcess(-1, identity);
    EXPECT_FALSE(gone.sourceAppAuditToken);
    EXPECT_EQ(gone.sourceAppSigningIdentifier, "");

    // One socket, one identifier for both providers; another socket, another one.
    EXPECT_EQ(FlowMetaData::filterFlowIdentifierFor(0x1234), FlowMetaData::filterFlowIdentifierFor(0x1234));
    EXPECT_NE(FlowMetaData::filterFlowIdentifierFor(0x1234), FlowMetaData::filterFlowIdentifierFor(0x1235));
}

} // namespace
} // namespace muvelo::platform::provider
