#pragma once

// The app's owner of the traffic statistics at run time: pulls the extension's sealed traffic batches
// into the store, compacts it once a day, and is the door through which the Traffic page and the
// month figures read it, take live readings and clear it. Main actor only.

#include "app/shell/MainActor.h"
#include "app/shell/SingleFlight.h"
#include "app/traffic/SiteDomain.h"
#include "app/traffic/TrafficStore.h"
#include "app/traffic/TrafficTypes.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Awaitable.h"
#include "platform/store/ModelContainer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

class TrafficCollectorError : public Error {
public:
    enum class Case { notRunning, unsupported, storeUnavailable };
    explicit TrafficCollectorError(Case errorCase);
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

class TrafficCollector {
public:
    static constexpr int maximumPasses = 40;
    static constexpr double compactionInterval = 86400;
    static constexpr double stopDeadlineSeconds = 2;

    struct Outcome {
        enum class Kind { collected, failed, notRunning, unsupported };
        Kind kind = Kind::notRunning;
        uint64_t batches = 0;     // collected: batches received over all passes, fresh or not
        std::string failure{};    // failed: the error's description
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // The running MuveloCore's traffic ledger, as the collector reads it.
    class Extension {
    public:
        virtual ~Extension() = default;
        virtual bool isRunning() const = 0;
        virtual std::optional<int64_t> trafficVersion() const = 0;
        virtual asio::awaitable<TrafficCollection> fetch(std::optional<TrafficCursor> cursor, bool beforeStop) = 0;
        virtual asio::awaitable<TrafficLive> live() = 0;
    };

    // What the collector asks of the app around it.
    class Surroundings {
    public:
        virtual ~Surroundings() = default;
        // Names for the ids a reply refers to.
        virtual std::vector<TrafficSubject> subjects(const std::set<UUID>& ids) = 0;
        virtual Date now() = 0;
        virtual TrafficCalendar calendar() = 0;
        virtual bool collectsOnPoll() const = 0;
        // An activity entry of level info, category app.
        virtual void recordActivity(const std::string& title, const std::string& details, Date at) = 0;
    };

    // Both outlive the collector. `storeTarget` is where the store's serial queue runs (the background
    // executor in the app).
    TrafficCollector(Extension& extension, Surroundings& surroundings, MainActor actor, const PublicSuffixRules& rules,
                     asio::any_io_executor storeTarget);

    // The traffic store's container, once both stores are open at launch.
    void attach(std::shared_ptr<platform::store::ModelContainer> container);
    bool collectsOnPoll() const { return surroundings_.collectsOnPoll(); }
    // The store over the attached container, made on first need; none before attach.
    TrafficStore* store();

    // A call while a collection runs gets that collection's outcome.
    asio::awaitable<Outcome> collect(bool beforeStop = false);
    // The last collection before the extension stops, within the stop deadline; a late one is logged.
    asio::awaitable<void> collectBeforeStop();
    asio::awaitable<void> compactIfDue();
    asio::awaitable<TrafficReport> report(TrafficQuery query);
    asio::awaitable<TrafficLive> live();
    asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(DateInterval interval);
    // The details of the "Traffic Statistics Cleared" entry before an origin phrase is appended.
    static constexpr const char* clearedDetails = "Every traffic statistic on this computer was deleted";
    // `details`: clearedDetails with the phrase of the request's origin appended.
    asio::awaitable<void> clearAll(std::string details);

    // The ids a reply refers to: every attribution's and host row's subjects.
    static std::set<UUID> referencedIDs(const TrafficCollection& collection);

private:
    asio::awaitable<Outcome> collectOnce(bool beforeStop);

    Extension& extension_;
    Surroundings& surroundings_;
    MainActor actor_;
    const PublicSuffixRules& rules_;
    asio::any_io_executor storeTarget_;
    std::shared_ptr<platform::store::ModelContainer> container_;
    std::unique_ptr<TrafficStore> store_;
    SingleFlight<Outcome> running_;
};

} // namespace muvelo
