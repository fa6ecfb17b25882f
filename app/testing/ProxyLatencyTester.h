#pragma once

// The app-wide latency tester: the test URL every test fetches (kept in the user default
// "proxyTestURL"), the entries whose test runs, and each entry's latest result. Main actor only.
// Least version: the timing of one entry (a fetch of the test URL through it, from this process) is the
// `Probe` it is handed, until the tester's own measurement exists.

#include "app/testing/LatencyFailure.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

class NetworkChangeMonitor;

class ProxyLatencyTester : public QObject {
    Q_OBJECT
public:
    // The tester sets the subject, the time it was stored and the test URL; the probe the rest.
    struct LatencyResult {
        UUID proxyID;
        std::optional<std::int64_t> latency;              // milliseconds
        std::optional<std::int64_t> latencyWithHandshake; // milliseconds
        std::optional<LatencyFailure> failure;
        Date timestamp;
        std::string testURL;
        std::int64_t networkGeneration = 0;
    };
    class Probe {
    public:
        virtual ~Probe() = default;
        virtual asio::awaitable<LatencyResult> measure(const UUID& entry, const std::string& testURL) = 0;
        // The measurement with its beginning told: `begins` is called once, just before the exchange
        // itself starts. A result that comes without it failed before anything was measured (a test
        // URL that is none, a direct entry without an interface, MuveloCore not ready), and its entry is
        // never shown as under test. By default the measurement begins at once.
        virtual asio::awaitable<LatencyResult> measureTellingBeginning(const UUID& entry, const std::string& testURL,
                                                                       const std::function<void()>& begins) {
            begins();
            co_return co_await measure(entry, testURL);
        }
        // Begun before a test of many entries and held until its end: meanwhile the probe may read
        // what its subjects share (a subscription's nodes) once for all of them. None holds nothing.
        virtual std::shared_ptr<void> beginBatch() { return nullptr; }
    };

    static constexpr const char* testURLKey = "proxyTestURL";
    // Public endpoints that answer HTTP 204; the first is the default.
    static constexpr const char* testURLPresets[3] = {"http://connectivitycheck.gstatic.com/generate_204",
                                                      "http://www.gstatic.com/generate_204",
                                                      "http://cp.cloudflare.com/generate_204"};
    static constexpr const char* defaultTestURL = testURLPresets[0];
    // How many tests "test all" runs at once: each holds a connection (a descriptor or more) of this
    // process, and a long list must not take them all.
    static constexpr std::size_t maxConcurrentTests = 8;

    // `clock` dates the results; `networkChanges` (which outlives the tester), when given, is noted at
    // each test's start, so that a result measured before a later network change reads as stale.
    ProxyLatencyTester(std::shared_ptr<Probe> probe, platform::defaults::UserDefaults& defaults,
                       platform::runtime::Clock& clock = platform::runtime::Clock::system(), QObject* parent = nullptr,
                       const NetworkChangeMonitor* networkChanges = nullptr);

    // The network generation now (0 without a monitor); results of another one are stale.
    std::int64_t currentNetworkGeneration() const;

    const std::string& testURL() const noexcept { return testURL_; }
    // Written through to the user default.
    void setTestURL(const std::string& url);
    const std::set<UUID>& testingIDs() const noexcept { return testing_; }
    const std::map<UUID, LatencyResult>& results() const noexcept { return results_; }
    void clearResults();
    // Keeps a result made elsewhere (the screenshots' samples) as the entry's latest.
    void setResult(LatencyResult result);

    // Tests one entry; its id is among `testingIDs` while its measurement runs (not for a test that
    // fails before it begins) and its result is kept after.
    asio::awaitable<void> test(UUID entry);
    // Tests every entry, at most `maxConcurrentTests` at once, and ends when the last has ended.
    asio::awaitable<void> testEntries(std::vector<UUID> entries);

signals:
    void changed();

private:
    std::shared_ptr<Probe> probe_;
    platform::defaults::UserDefaults& defaults_;
    platform::runtime::Clock& clock_;
    const NetworkChangeMonitor* networkChanges_;
    std::string testURL_;
    std::set<UUID> testing_;
    std::map<UUID, LatencyResult> results_;
};

} // namespace muvelo
