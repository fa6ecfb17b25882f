#include "app/testing/ProxyLatencyTester.h"

#include "app/health/NetworkChangeMonitor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/TaskGroup.h"

namespace muvelo {

namespace rt = platform::runtime;

ProxyLatencyTester::ProxyLatencyTester(std::shared_ptr<Probe> probe, platform::defaults::UserDefaults& defaults,
                                       platform::runtime::Clock& clock, QObject* parent,
                                       const NetworkChangeMonitor* networkChanges)
    : QObject(parent), probe_(std::move(probe)), defaults_(defaults), clock_(clock), networkChanges_(networkChanges),
      testURL_(defaults.string(testURLKey).value_or(defaultTestURL)) {
    // A settled network change turns the results measured before it stale: their rows are drawn again.
    if (networkChanges_)
        connect(networkChanges_, &NetworkChangeMonitor::generationChanged, this, &ProxyLatencyTester::changed);
}

std::int64_t ProxyLatencyTester::currentNetworkGeneration() const {
    return networkChanges_ ? networkChanges_->generation() : 0;
}

void ProxyLatencyTester::setTestURL(const std::string& url) {
    testURL_ = url;
    defaults_.set(testURLKey, url);
    emit changed();
}

void ProxyLatencyTester::clearResults() {
    results_.clear();
    emit changed();
}

void ProxyLatencyTester::setResult(LatencyResult result) {
    const UUID entry = result.proxyID;
    results_[entry] = std::move(result);
    emit changed();
}

asio::awaitable<void> ProxyLatencyTester::test(UUID entry) {
    const std::string url = testURL_;
    const std::int64_t generation = currentNetworkGeneration();
    bool underTest = false;
    const std::function<void()> begins = [this, entry, &underTest] {
        if (underTest) return;
        underTest = true;
        testing_.insert(entry);
        emit changed();
    };
    LatencyResult result;
    try {
        result = co_await probe_->measureTellingBeginning(entry, url, begins);
    } catch (const std::exception& error) {
        result = LatencyResult{};
        result.failure = LatencyFailure{};
        result.failure->technicalDetail = error.what();
    }
    result.proxyID = entry;
    // A direct entry names the fixed page it fetched instead.
    if (result.testURL.empty()) result.testURL = url;
    result.timestamp = clock_.wallNow();
    result.networkGeneration = generation;
    results_[entry] = std::move(result);
    // A test that failed before it began leaves the entry as it was: another test of it may be under way.
    if (underTest) testing_.erase(entry);
    emit changed();
}

asio::awaitable<void> ProxyLatencyTester::testEntries(std::vector<UUID> entries) {
    const std::shared_ptr<void> batch = probe_->beginBatch();
    co_await rt::withThrowingTaskGroup<void>([&](rt::TaskGroup<void>& group) -> asio::awaitable<void> {
        std::size_t next = 0;
        for (; next < entries.size() && next < maxConcurrentTests; ++next) group.add([this, id = entries[next]]() { return test(id); });
        for (;;) {
            const bool ended = co_await group.next();
            if (!ended) break;
            if (next < entries.size()) {
                group.add([this, id = entries[next]]() { return test(id); });
                ++next;
            }
        }
    });
}

} // namespace muvelo
