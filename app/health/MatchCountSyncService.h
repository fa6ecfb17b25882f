#pragma once

// The statistics poller: while it runs it asks the extension for its statistics every interval, stamps
// the last match time of every rule the statistics report with a match, and gives the traffic
// collector its cue. Main actor.

#include "app/health/SyncCadence.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace muvelo {

class ExtensionSyncChannel;
class MainActor;

class MatchCountSyncService final : public CadencedPoller {
public:
    // The rules' match times in the configuration store.
    class RuleMatchTimes {
    public:
        virtual ~RuleMatchTimes() = default;
        // Sets the last match time of every stored rule whose identifier is in `matched` to `now` and
        // saves; returns how many rules it set (nothing is saved when none). Throws the store's fetch or
        // save error; changes made before a failed save stay unsaved.
        virtual std::size_t stampMatched(const std::set<UUID>& matched, Date now) = 0;
    };
    // The traffic collector's cue after a successful poll.
    class TrafficCue {
    public:
        virtual ~TrafficCue() = default;
        // Whether polls trigger a collection in this launch.
        virtual bool collectsOnPoll() const = 0;
        // Starts a collection; its outcome is not awaited.
        virtual void collect() = 0;
    };

    // The channel and the cue outlive the service; polls run on `actor` and read its clock.
    MatchCountSyncService(ExtensionSyncChannel& channel, TrafficCue& traffic, const MainActor& actor);
    ~MatchCountSyncService() override;

    // The configuration store once it is open; polling needs it.
    void configure(std::shared_ptr<RuleMatchTimes> store) { store_ = std::move(store); }

    bool isRunning() const override { return isRunning_; }
    void start(double interval) override;
    void stop() override;
    const std::optional<Date>& lastSyncTime() const noexcept { return lastSyncTime_; }

    // One poll (the timer's work).
    asio::awaitable<void> sync();
    // Stamps the rules counted with a match: keys are rule identifiers in their canonical text.
    void applyMatchCounts(const std::map<std::string, std::int64_t>& counts);

private:
    void spawnSync();

    ExtensionSyncChannel& channel_;
    TrafficCue& traffic_;
    asio::any_io_executor executor_;
    platform::runtime::Clock& clock_;
    std::shared_ptr<RuleMatchTimes> store_;
    std::optional<platform::runtime::Task<void>> timer_;
    bool isRunning_ = false;
    std::optional<Date> lastSyncTime_;
    // Held by the service's tasks as a weak reference: they end when the service is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
