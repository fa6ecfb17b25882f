/*
 * Installs, rewrites and removes the kill switch's filter configuration through a
 * KillSwitchFilterSystem. Each of the three loads the stored record first and decides from it what
 * to do and which revision comes next. Install and remove load once more at the end, to report
 * what the system then holds. The steps run under a time limit of their own, except for the save
 * of an install.
 */
#include "app/killswitch/KillSwitchConfigurationService.h"

#include "app/shell/FirstResult.h"
#include "platform/defaults/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace muvelo {

bool UserDefaultsConsentMemory::isRecorded() { return platform::defaults::UserDefaults::standard().boolForKey(key); }

void UserDefaultsConsentMemory::record() { platform::defaults::UserDefaults::standard().set(key, true); }

double boundedStepDelay(double seconds) {
    // The largest delay the platform's timers take, in seconds.
    constexpr double longest = 18446744072.709553;
    // Infinity gives 0 like NaN and negative values, not the longest delay. A finite value above
    // the limit, such as 1e20, is cut to it.
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    return std::min(seconds, longest);
}

namespace {

// A stored revision 7 is followed by 8; a record without vendor settings starts again at 1.
std::int64_t nextRevision(const KillSwitchFilterRecord& record) { return record.vendor ? record.vendor->revision + 1 : 1; }

} // namespace

RoutingConfiguration KillSwitchConfigurationService::filterCopy(const RoutingConfiguration& routing) {
    return KillSwitchRoutingCoding<RoutingConfiguration>::withholdingSecrets(routing);
}

asio::awaitable<KillSwitchFilterRecord> KillSwitchConfigurationService::load() const {
    KillSwitchFilterSystem* system = system_;
    auto operation = [system]() -> asio::awaitable<KillSwitchFilterRecord> { co_return co_await system->load(); };
    // The budget counts for each step, not for the whole operation: with 5 seconds, a remove made
    // of load, removal and load may take up to 15.
    auto bounded = firstResult<KillSwitchFilterRecord>(platform::runtime::Seconds(boundedStepDelay(budget_)), std::move(operation));
    co_return co_await std::move(bounded);
}

asio::awaitable<void> KillSwitchConfigurationService::boundedSave(KillSwitchFilterSave save) const {
    KillSwitchFilterSystem* system = system_;
    auto operation = [system, save = std::move(save)]() -> asio::awaitable<void> { co_await system->save(save); };
    auto bounded = firstResult<void>(platform::runtime::Seconds(boundedStepDelay(budget_)), std::move(operation));
    co_await std::move(bounded);
}

asio::awaitable<void> KillSwitchConfigurationService::boundedRemove() const {
    KillSwitchFilterSystem* system = system_;
    auto operation = [system]() -> asio::awaitable<void> { co_await system->remove(); };
    auto bounded = firstResult<void>(platform::runtime::Seconds(boundedStepDelay(budget_)), std::move(operation));
    co_await std::move(bounded);
}

asio::awaitable<KillSwitchFilterRecord> KillSwitchConfigurationService::install(RoutingConfiguration routing) const {
    const KillSwitchFilterRecord current = co_await load();
    KillSwitchFilterSave save{{filterCopy(routing), nextRevision(current)}, true};
    // No time limit: the system may be waiting for the user to allow the filter.
    co_await system_->save(std::move(save));
    // Read back instead of returning what was sent, so the caller sees the state the system
    // settled on.
    co_return co_await load();
}

asio::awaitable<KillSwitchConfigurationService::Rewrite> KillSwitchConfigurationService::rewrite(RoutingConfiguration routing) const {
    const KillSwitchFilterRecord current = co_await load();
    // A rewrite never installs: without a filter in place it saves nothing and says so.
    if (current.state == KillSwitchFilterState::notInstalled) co_return Rewrite{Rewrite::Kind::notInstalled};
    // Install and rewrite both store a filter copy, so the new routing must become one too before
    // the two can be compared.
    RoutingConfiguration copy = filterCopy(routing);
    // Only the routings count: the stored revision does not.
    if (current.vendor && current.vendor->routing == copy) co_return Rewrite{Rewrite::Kind::unchanged, current.state};
    const std::int64_t revision = nextRevision(current);
    // A named local: g++ destroys a braced temporary inside an awaited call twice.
    KillSwitchFilterSave save{{std::move(copy), revision}, current.state == KillSwitchFilterState::enabled};
    co_await boundedSave(std::move(save));
    // The state reported is the one read before the save; there is no second load here.
    co_return Rewrite{Rewrite::Kind::rewritten, current.state, revision};
}

asio::awaitable<KillSwitchConfigurationService::Removal> KillSwitchConfigurationService::remove() const {
    KillSwitchFilterRecord current = co_await load();
    // Nothing to remove is no error: the result says false and carries the record as read.
    if (current.state == KillSwitchFilterState::notInstalled) co_return Removal{false, std::move(current)};
    co_await boundedRemove();
    // The flag in the result tells that a removal was carried out; what is in place afterwards is
    // told by this second reading.
    KillSwitchFilterRecord after = co_await load();
    co_return Removal{true, std::move(after)};
}

} // namespace muvelo
