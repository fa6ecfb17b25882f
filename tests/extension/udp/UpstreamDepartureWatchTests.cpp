// The departure watch on real loopback TCP connections, its looks driven by a manual clock: it keeps
// a connection whose last bytes are still on their way, drops what the server sends meanwhile, and
// cancels the connection once they are gone, when it gives up, or when something else ends it.

#include "extension/udp/UpstreamDepartureWatch.h"

#include "extension/tcp/TCPConnectionRegistry.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using Ending = UpstreamDepartureWatch::Ending;
using Reading = UpstreamDeparture::Reading;
using testsupport::eventually;

// What one watch did, as its observers saw it.
struct DepartureWatchRecord {
    std::mutex lock;
    std::vector<Reading> readings;
    std::optional<Ending> ending;
    UpstreamDeparture judge;

    std::size_t looks() {
        std::lock_guard guard(lock);
        return readings.size();
    }
    bool finished() {
        std::lock_guard guard(lock);
        return ending.has_value();
    }
    std::optional<Reading> last() {
        std::lock_guard guard(lock);
        if (readings.empty()) return std::nullopt;
        return readings.back();
    }
};

// A TCP connection of ours (the upstream) and the server's socket, over 127.0.0.1.
struct DepartureWatchLink {
    int ours = -1;
    int server = -1;
    std::shared_ptr<net::Connection> connection;

    DepartureWatchLink() {
        auto [connecting, accepted] = testsupport::connectedLoopbackSockets();
        ours = connecting;
        server = accepted;
        connection = net::adoptConnectedStream(connecting);
        connection->start(platform::runtime::SerialQueue("com.ravik.Muvelo.tests.departure"));
        EXPECT_TRUE(eventually([&] { return connection->state().kind == net::ConnectionState::Kind::ready; }));
    }
    ~DepartureWatchLink() {
        connection->cancel();
        if (server >= 0) ::close(server);
    }
    // Small buffers on both ends, so that a megabyte stays mostly in our connection's own queue.
    void narrowBuffers() const {
        const int size = 16 * 1024;
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    void sendFromApp(std::size_t count) const {
        connection->send(Bytes(count, 0x5a), net::ContentContext::defaultMessage, true, nullptr);
    }
    // The server reads until the end; answers the bytes read and whether the stream ended with a FIN
    // (not a reset). `progress`, when given, is kept at the bytes read so far.
    std::pair<std::size_t, bool> serverReadsToEnd(std::atomic<std::size_t>* progress = nullptr) const {
        std::vector<char> buffer(64 * 1024);
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::read(server, buffer.data(), buffer.size());
            if (n == 0) return {total, true};
            if (n < 0) {
                if (errno == EINTR) continue;
                return {total, false};
            }
            total += static_cast<std::size_t>(n);
            if (progress) progress->store(total);
        }
    }
};

int departureQueued(int fd, unsigned long request) {
    int n = -1;
    ::ioctl(fd, request, &n);
    return n;
}

struct DepartureWatchHarness {
    platform::runtime::testing::ManualClock clock;
    TCPConnectionRegistry registry;
    std::shared_ptr<platform::log::testing::MemoryLogSink> sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scopedSink{sink};
    platform::log::testing::ScopedLogLevels levels{"debug"};
    DepartureWatchRecord record;

    void begin(const DepartureWatchLink& link, std::function<bool()> layers,
               std::shared_ptr<UpstreamTransferMeter> meter) {
        UpstreamDepartureWatch::Settings settings;
        settings.clock = &clock;
        settings.onLook = [this](const Reading& reading) {
            std::lock_guard guard(record.lock);
            record.readings.push_back(reading);
        };
        settings.onFinished = [this](const Ending& ending, const UpstreamDeparture& judge) {
            std::lock_guard guard(record.lock);
            record.ending = ending;
            record.judge = judge;
        };
        UpstreamDepartureWatch::begin(link.connection, std::move(layers), std::move(meter), "com.test.app", registry,
                                      std::move(settings));
    }
    // Moves the clock on and waits for the look that brings (or for the end).
    void step(platform::runtime::Seconds by) {
        const std::size_t before = record.looks();
        // A look arms the next one only after it is recorded: time moved before that would skip a look.
        ASSERT_TRUE(eventually([&] { return clock.pendingWakes() > 0 || record.finished(); }));
        clock.advance(by);
        ASSERT_TRUE(eventually([&] { return record.looks() > before || record.finished(); }));
    }
    std::vector<std::string> departureLines() const {
        std::vector<std::string> lines;
        for (const auto& text : sink->texts())
            if (text.find("after the app's end") != std::string::npos) lines.push_back(text);
        return lines;
    }
};

TEST(UpstreamDepartureWatch, KeepsTheUpstreamUntilTheAppsLastBytesHaveLeft) {
    DepartureWatchHarness h;
    DepartureWatchLink link;
    link.narrowBuffers();
    auto meter = UpstreamTransferMeter::make(link.connection);
    // The server has more to say after the app's end; those bytes are read and dropped.
    const std::string late(48 * 1024, 'L');
    ASSERT_EQ(::write(link.server, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    const std::size_t payload = 1024 * 1024;
    link.sendFromApp(payload);

    h.begin(link, [] { return false; }, meter);
    ASSERT_TRUE(eventually([&] { return h.record.looks() >= 1; }));
    for (int i = 0; i < 6; ++i) h.step(platform::runtime::Seconds(0.02));
    {
        std::lock_guard guard(h.record.lock);
        ASSERT_FALSE(h.record.ending) << "ended while the server read nothing";
        for (const auto& reading : h.record.readings) {
            ASSERT_TRUE(reading.awaitingAcknowledgement);
            ASSERT_TRUE(reading.unsentBytes);
            EXPECT_FALSE(reading.isClear());
        }
    }
    // The server's bytes have all been taken off our socket before the server starts reading.
    ASSERT_TRUE(eventually([&] { return departureQueued(link.server, SIOCOUTQ) == 0; }));
    ASSERT_TRUE(eventually([&] { return departureQueued(link.ours, FIONREAD) == 0; }));

    std::pair<std::size_t, bool> served;
    std::atomic<std::size_t> read{0};
    std::thread server([&] { served = link.serverReadsToEnd(&read); });
    // Time moves only once the real side has moved since the last look: the server has read past what
    // had gone on the wire by then, or, all of it sent, everything has been acknowledged. A server
    // thread the machine holds back would otherwise look like a server that stalled.
    const auto movedSinceTheLastLook = [&] {
        if (h.record.finished()) return true;
        const auto last = h.record.last();
        const std::size_t unsent = last && last->unsentBytes ? static_cast<std::size_t>(*last->unsentBytes) : 0;
        if (unsent > 0) return read.load() > payload - unsent;
        return read.load() == payload && departureQueued(link.ours, SIOCOUTQ) == 0;
    };
    while (!h.record.finished()) {
        if (!eventually(movedSinceTheLastLook)) {
            ADD_FAILURE() << "the server read " << read.load() << " bytes and no more";
            break;
        }
        h.step(platform::runtime::Seconds(0.02));
        if (::testing::Test::HasFatalFailure()) break;
    }
    // A failed wait leaves the server reading: the end of our connection ends its read.
    if (!h.record.finished()) link.connection->cancel();
    server.join();

    EXPECT_EQ(served.first, payload);
    EXPECT_TRUE(served.second) << "the server saw a reset, not the end of the stream";
    ASSERT_TRUE(h.record.ending);
    EXPECT_EQ(h.record.ending->kind, Ending::Kind::cleared);
    const auto lines = h.departureLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "[com.test.app] Upstream closed ";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const std::string tail = " ms after the app's end, once its last bytes had left (" +
                             std::to_string(h.record.judge.looks) + " looks, at most " +
                             std::to_string(*h.record.judge.peakAwaitingAcknowledgement) + " bytes unacknowledged)";
    ASSERT_GT(lines[0].size(), head.size() + tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    const auto milliseconds = std::stoul(lines[0].substr(head.size()));
    EXPECT_GE(milliseconds, 140u);
    EXPECT_EQ(milliseconds % 20, 0u);
    EXPECT_TRUE(eventually([&] { return link.connection->state().kind == net::ConnectionState::Kind::cancelled; }));
}

TEST(UpstreamDepartureWatch, GivesUpOnAServerThatNeverReads) {
    DepartureWatchHarness h;
    DepartureWatchLink link;
    link.narrowBuffers();
    auto meter = UpstreamTransferMeter::make(link.connection);
    link.sendFromApp(1024 * 1024);
    h.begin(link, [] { return false; }, meter);
    ASSERT_TRUE(eventually([&] { return h.record.looks() >= 1; }));
    for (int i = 0; i < 80 && !h.record.finished(); ++i) h.step(platform::runtime::Seconds(1));

    ASSERT_TRUE(h.record.ending);
    EXPECT_EQ(h.record.ending->kind, Ending::Kind::gaveUp);
    const auto& last = *h.record.judge.previous;
    ASSERT_TRUE(last.unsentBytes);
    EXPECT_GT(*last.unsentBytes, 0u);
    const auto lines = h.departureLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "[com.test.app] Upstream closed ";
    const std::string middle = " ms after the app's end with its last bytes not gone, " +
                               std::to_string(*last.awaitingAcknowledgement) + " bytes unacknowledged, " +
                               std::to_string(*last.unsentBytes) + " bytes not yet sent (" +
                               std::to_string(h.record.judge.looks) + " looks, at most " +
                               std::to_string(*h.record.judge.peakAwaitingAcknowledgement) + " bytes unacknowledged)";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    const auto milliseconds = std::stoul(lines[0].substr(head.size()));
    EXPECT_EQ(lines[0], head + std::to_string(milliseconds) + middle);
    // Nothing moved for the stall, or the limit came: both are whole seconds of the manual clock here.
    EXPECT_GE(milliseconds, 15000u);
    EXPECT_LE(milliseconds, 61000u);
    EXPECT_TRUE(eventually([&] { return link.connection->state().kind == net::ConnectionState::Kind::cancelled; }));
}

enum class DepartureEvent { twoQuietLooks, cancelledByOwner, serverReset, tunnelStops };

TEST(UpstreamDepartureWatch, EndsOnEveryOtherWay) {
    const std::string prefix = "[com.test.app] Upstream ";
    const std::string reset = net::NWError::posix(ECONNRESET).description();
    struct Case {
        const char* name;
        DepartureEvent event;
        bool layersHold;
        Ending::Kind kind;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases{
        // Two clear looks 20 ms apart: gone well inside 100 ms, so nothing is logged.
        {"quiet", DepartureEvent::twoQuietLooks, false, Ending::Kind::cleared, std::nullopt},
        {"cancelled elsewhere", DepartureEvent::cancelledByOwner, true, Ending::Kind::cancelledElsewhere,
         prefix + "cancelled elsewhere 0 ms after the app's end, its last bytes leaving, a layer still holding bytes, "
                  "0 bytes unacknowledged"},
        {"cancelled elsewhere, no layer", DepartureEvent::cancelledByOwner, false, Ending::Kind::cancelledElsewhere,
         prefix + "cancelled elsewhere 0 ms after the app's end, its last bytes leaving, 0 bytes unacknowledged"},
        {"server reset", DepartureEvent::serverReset, true, Ending::Kind::connection,
         prefix + "failed: " + reset + " 0 ms after the app's end, its last bytes leaving, a layer still holding bytes, "
                  "0 bytes unacknowledged"},
        {"tunnel stops", DepartureEvent::tunnelStops, true, Ending::Kind::tunnelStopping,
         prefix + "closed 20 ms after the app's end: the tunnel is stopping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DepartureWatchHarness h;
        DepartureWatchLink link;
        const bool layersHold = c.layersHold;
        h.begin(link, [layersHold] { return layersHold; }, nullptr);
        ASSERT_TRUE(eventually([&] { return h.record.looks() >= 1; }));
        switch (c.event) {
        case DepartureEvent::twoQuietLooks: h.step(platform::runtime::Seconds(0.02)); break;
        case DepartureEvent::cancelledByOwner: link.connection->cancel(); break;
        case DepartureEvent::serverReset: {
            const linger abort{1, 0};
            ::setsockopt(link.server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(link.server);
            link.server = -1;
            break;
        }
        case DepartureEvent::tunnelStops:
            h.registry.tearDown();
            h.step(platform::runtime::Seconds(0.02));
            break;
        }
        ASSERT_TRUE(eventually([&] { return h.record.finished(); }));
        EXPECT_EQ(h.record.ending->kind, c.kind);
        if (c.line) {
            EXPECT_EQ(h.departureLines(), std::vector<std::string>{*c.line});
        } else {
            EXPECT_TRUE(h.departureLines().empty());
        }
        EXPECT_TRUE(eventually([&] { return link.connection->state().kind == net::ConnectionState::Kind::cancelled; }));
        if (c.event == DepartureEvent::twoQuietLooks) {
            EXPECT_EQ(link.serverReadsToEnd(), std::make_pair(std::size_t{0}, true));
        }
    }
}

} // namespace
} // namespace muvelo
