#pragma once

// The one place that fetches subscription links and hands the results to the editing service: a due
// pass at once and then 10 minutes after each pass ended (on the continuous clock it is handed, so a
// deadline that ran out during a suspend fires at resume), the update of all subscriptions, and the
// update of one. At most two fetches run at once; the rest wait in arrival order. A failure is
// retried after 5 minutes, 15 minutes and 1 hour, then only at the subscription's interval. Main
// actor only.

#include "app/subscriptions/SubscriptionEditingService.h"
#include "app/subscriptions/SubscriptionFetcher.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace muvelo {

class SubscriptionUpdater {
public:
    class Fetching {
    public:
        virtual ~Fetching() = default;
        virtual asio::awaitable<SubscriptionFetcher::Result> fetch(SubscriptionFetcher::Request request) = 0;
    };
    struct ReadFailure {
        SubscriptionUpdateFailure::Reason reason;
        std::optional<std::string> detail;
    };
    using ReadResult = std::variant<SubscriptionImportResult, ReadFailure>;
    // Reads a fetched body into nodes, off the main actor.
    class BodyReading {
    public:
        virtual ~BodyReading() = default;
        virtual asio::awaitable<ReadResult> read(Bytes body, SubscriptionSettings settings) = 0;
    };

    struct Dependencies {
        SubscriptionEditingService::Dependencies editing;
        Fetching& fetching;
        BodyReading& reading;
        platform::runtime::Clock& clock;  // the pass beat (continuous) and the time of a pass
        asio::any_io_executor executor;   // the main actor's
        // Where the store's saves are heard: a link locked in the secret store is fetched once it opens.
        platform::runtime::NotificationCenter* saves = &platform::runtime::NotificationCenter::defaultCenter();
    };

    // The import of a body with the subscription's filters (a pattern that does not compile is kept
    // as the invalid mark, not dropped).
    static ReadResult parse(const Bytes& body, const SubscriptionSettings& settings);

    static constexpr std::array<double, 3> retryDelays{300, 900, 3600};
    static constexpr double passInterval = 600;
    static constexpr std::int64_t slotCount = 2;

    explicit SubscriptionUpdater(Dependencies dependencies);
    ~SubscriptionUpdater();
    SubscriptionUpdater(const SubscriptionUpdater&) = delete;
    SubscriptionUpdater& operator=(const SubscriptionUpdater&) = delete;

    // None: never. A subscription that never got content and has no failure is due at once.
    static std::optional<Date> nextUpdate(std::int64_t intervalHours, std::optional<Date> fetchedAt,
                                          const std::optional<SubscriptionUpdateFailure>& failure, std::optional<Date> checkedAt);

    // Replaces the running schedule.
    void start(platform::store::ModelContext& context);
    asio::awaitable<void> updateDue(platform::store::ModelContext& context, Date now);
    asio::awaitable<void> updateAll(ChangeOrigin origin, platform::store::ModelContext& context);
    // None when the subscription is being updated already, is gone, or its result could not be
    // recorded. A link locked in the secret store is neither fetched nor recorded as a failure: the
    // update runs once the store's key opens it. A result of a link edited meanwhile is dropped and the new link fetched once more.
    asio::awaitable<std::optional<SubscriptionEditingService::Report>> update(UUID id, ChangeOrigin origin,
                                                                              platform::store::ModelContext& context);

    const std::set<UUID>& updating() const { return updating_; }
    // Told after an id joins or leaves `updating`, on the main actor; views follow it.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void updatingChanged() = 0;
    };
    void addObserver(Observer& observer) { observers_.push_back(&observer); }
    void removeObserver(Observer& observer) { std::erase(observers_, &observer); }
    std::int64_t inFlight() const { return inFlight_; }
    std::size_t waitingCount() const { return waiting_.size(); }

private:
    asio::awaitable<void> acquire();
    void tellObservers();
    void release();
    asio::awaitable<void> runSchedule(platform::store::ModelContext& context);
    asio::awaitable<void> updateEach(std::vector<UUID> ids, ChangeOrigin origin, platform::store::ModelContext& context);
    asio::awaitable<SubscriptionEditingService::Update> fetchUpdate(SubscriptionProfile profile,
                                                                    platform::store::ModelContext& context);

    // A subscription whose link was locked, to update once a save (the values read again with the key) opens it.
    void awaitKey(const UUID& id, platform::store::ModelContext& context);
    void updateOpened();

    Dependencies dependencies_;
    std::set<UUID> updating_;
    std::map<UUID, platform::store::ModelContext*> awaitingKey_;
    platform::runtime::NotificationCenter::Observation keyWatch_;
    std::shared_ptr<void> keyArrival_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<platform::runtime::Task<void>> keyRetry_;
    std::int64_t inFlight_ = 0;
    std::deque<platform::runtime::Continuation<void>> waiting_;
    std::optional<platform::runtime::Task<void>> schedule_;
    std::vector<Observer*> observers_;
};

// The app's body reading: the import, on the executor it is handed (a background one).
class SubscriptionImportReading final : public SubscriptionUpdater::BodyReading {
public:
    explicit SubscriptionImportReading(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    asio::awaitable<SubscriptionUpdater::ReadResult> read(Bytes body, SubscriptionSettings settings) override;

private:
    asio::any_io_executor executor_;
};

} // namespace muvelo
