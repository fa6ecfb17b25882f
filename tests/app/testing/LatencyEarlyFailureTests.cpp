// A latency test that cannot begin (a test URL that is none, a password that could not be read, a
// direct entry without an interface, MuveloCore not ready for a proxy behind a front proxy) is its
// failure at once: the entry is never shown as under test. One that begins is under test until its
// result is kept.
#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/ExchangeLatencyProbe.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <map>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using Reason = LatencyFailure::Reason;

// Looks entries up in two separate tables and never inserts on a miss. An id belongs in one table
// only, as that is what makes it a proxy or a direct entry.
class TableSubjects final : public ProxyLatencySubjects {
public:
    std::map<UUID, ProxyProfileDTO> profiles;
    std::map<UUID, DirectEntry> directs;
    std::optional<ProxyProfileDTO> profile(const UUID& entry) override {
        const auto found = profiles.find(entry);
        return found == profiles.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<DirectEntry> directEntry(const UUID& entry) override {
        const auto found = directs.find(entry);
        return found == directs.end() ? std::nullopt : std::optional(found->second);
    }
};

struct Extension final : FrontProxiedLatencyTests {
    // Starts as not running, so a case must set the readiness itself to get any further behind a
    // front proxy.
    Readiness ready = Readiness::notRunning;
    int asked = 0;
    // Also true for an outdated extension; only readiness() tells outdated from ready.
    bool isServing() override { return ready != Readiness::notRunning; }
    Readiness readiness() override { return ready; }
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest) override {
        ++asked;
        ProxyGroupTestResult measured;
        // A fixed figure stands for the measurement, so these cases need no real front proxy.
        measured.milliseconds = 7;
        co_return ProxyTestOutcome{ProxyTestOutcome::Latency{measured}};
    }
};

ProxyProfileDTO socksAt(std::uint16_t port) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "socks";
    profile.type = ProxyType::socks5;
    profile.host = "127.0.0.1";
    profile.port = port;
    return profile;
}

ReachabilityEndpoints webAt(std::uint16_t port) {
    ReachabilityEndpoints endpoints;
    endpoints.egressHost = "127.0.0.1";
    endpoints.egressPort = port;
    return endpoints;
}

// The tester over the app's own probe (a direct entry's page on the test's web server), noting every
// entry it ever showed as under test.
struct Bench {
    // The tester comes after everything it is built from, so it is constructed last of them and
    // destroyed before them. Keep it below the dialer, the subjects and the extension.
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    TableSubjects subjects;
    Extension extension;
    std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
    ProxyLatencyTester tester;
    std::set<UUID> shownUnderTest;
    explicit Bench(std::uint16_t webPort)
        : tester(std::make_shared<ExchangeLatencyProbe>(subjects, *dialer, extension, std::make_shared<VLESSEncryptionSessions>(),
                                                        platform::runtime::Clock::system(), webAt(webPort)),
                 defaults) {
        // The set only grows, so an entry that was under test for a moment is still found after
        // its test has ended, when testingIDs() is empty again. The lambda captures this, so the
        // connection is good only for a Bench that stays where it was built.
        QObject::connect(&tester, &ProxyLatencyTester::changed, [this] {
            shownUnderTest.insert(tester.testingIDs().begin(), tester.testingIDs().end());
        });
    }
};

TEST(LatencyEarlyFailures, ATestThatCannotBeginIsItsFailureAtOnceAndNeverUnderTest) {
    platform::net::test::TcpPeer web(platform::net::test::TcpPeer::answerEveryHeadWithNoContent, 4);
    // A proxy that takes the connection and closes it at once.
    platform::net::test::TcpPeer closing([](int) {}, 4);
    const std::string reachable = "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204";
    struct Case {
        const char* name;
        std::string testURL;
        // Registers the case's subject in the bench it is given and returns its id; it is deferred
        // because each case gets a bench of its own.
        std::function<UUID(Bench&)> entry;
        std::optional<Reason> failure;  // none: measured
        bool underTest;
    };
    // The port and the change are captured by value, since the returned function runs later, in
    // the loop over the cases.
    const auto proxy = [&closing](std::function<void(ProxyProfileDTO&)> change) {
        return [change, port = closing.port()](Bench& bench) {
            ProxyProfileDTO profile = socksAt(port);
            change(profile);
            bench.subjects.profiles[profile.id] = profile;
            return profile.id;
        };
    };
    // The front proxy's id is random and in no table: the extension double answers for the whole
    // chain, so nothing has to resolve it.
    const auto behindFront = [proxy](FrontProxiedLatencyTests::Readiness ready) {
        return [proxy, ready](Bench& bench) {
            bench.extension.ready = ready;
            return proxy([](ProxyProfileDTO& profile) { profile.frontProxyID = UUID::random(); })(bench);
        };
    };
    // Without an interface the entry is still stored, with an empty record, so it is known as a
    // direct entry and not as an unknown id.
    const auto direct = [](std::optional<std::string> interface) {
        return [interface](Bench& bench) {
            const UUID id = UUID::random();
            ProxyLatencySubjects::DirectEntry entry;
            if (interface) {
                DirectEntryDTO record;
                record.id = id;
                record.name = "direct";
                record.outboundInterface = OutboundInterface{*interface, *interface, false};
                entry.record = record;
            }
            bench.subjects.directs[id] = entry;
            return id;
        };
    };
    using Ready = FrontProxiedLatencyTests::Readiness;
    // A failure doesn't imply that the entry was never under test: the proxy that hangs up fails
    // only after the exchange has begun. With a bad test URL the failure comes first even when the
    // extension is ready, so its 7 ms never appear.
    const Case cases[] = {
        {"a test URL that is no URL", "not a url", proxy([](ProxyProfileDTO&) {}), Reason::invalidTestURL, false},
        {"a test URL without a host", "http:///generate_204", proxy([](ProxyProfileDTO&) {}), Reason::invalidTestURL, false},
        {"a password that could not be read", reachable,
         proxy([](ProxyProfileDTO& profile) { profile.storedPasswordUnreadable = true; }), Reason::passwordUnreadable, false},
        {"behind a front proxy, MuveloCore not running", reachable, behindFront(Ready::notRunning), Reason::proxyNotRunning, false},
        {"behind a front proxy, MuveloCore outdated", reachable, behindFront(Ready::outdated), Reason::extensionOutdated, false},
        {"behind a front proxy, a test URL that is none", "not a url", behindFront(Ready::ready), Reason::invalidTestURL, false},
        {"a direct entry without an interface", reachable, direct(std::nullopt), Reason::other, false},
        {"behind a front proxy, MuveloCore ready", reachable, behindFront(Ready::ready), std::nullopt, true},
        {"a direct entry over loopback", reachable, direct("lo"), std::nullopt, true},
        {"a proxy that hangs up", reachable, proxy([](ProxyProfileDTO&) {}), Reason::malformedResponse, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case keeps results, readiness and the shown set from leaking into
        // the next one.
        Bench bench(web.port());
        bench.tester.setTestURL(c.testURL);
        const UUID entry = c.entry(bench);
        blockOn(bench.tester.test(entry));
        // Stops the test here if no result was kept, before at() would throw.
        ASSERT_EQ(bench.tester.results().count(entry), 1u);
        const auto& result = bench.tester.results().at(entry);
        if (c.failure) {
            ASSERT_TRUE(result.failure.has_value());
            EXPECT_EQ(result.failure->reason, *c.failure);
            EXPECT_FALSE(result.latency.has_value());
        } else {
            EXPECT_FALSE(result.failure.has_value()) << (result.failure->technicalDetail ? *result.failure->technicalDetail : "");
            EXPECT_TRUE(result.latency.has_value());
        }
        // Looks at the whole history gathered from the changed signal, while the next line looks
        // at the state after the test.
        EXPECT_EQ(bench.shownUnderTest.count(entry), c.underTest ? 1u : 0u);
        EXPECT_TRUE(bench.tester.testingIDs().empty());
    }
}

} // namespace
} // namespace muvelo
