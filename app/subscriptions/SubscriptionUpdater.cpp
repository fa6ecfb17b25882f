#include "app/subscriptions/SubscriptionUpdater.h"

#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/Predicate.h"
#include "platform/store/ValueSealer.h"

#include <asio/post.hpp>

#include <cmath>
#include <algorithm>

namespace muvelo {

namespace {

using Reason = SubscriptionUpdateFailure::Reason;
using Update = SubscriptionEditingService::Update;
using platform::store::FetchDescriptor;
using platform::store::Predicate;

constexpr Date distantPast{-63114076800.0};

std::optional<SubscriptionProfile> storedSubscription(platform::store::ModelContext& context, const UUID& id) {
    try {
        auto found = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile, Predicate::equal("id", id), {}, 1));
        if (found.empty() || found.front()->isDeleted()) return std::nullopt;
        return SubscriptionProfile(found.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<SubscriptionProfile> storedSubscriptions(platform::store::ModelContext& context) {
    std::vector<SubscriptionProfile> all;
    try {
        for (auto& record : context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) all.emplace_back(record);
    } catch (const std::exception&) {
    }
    return all;
}

std::optional<Date> storedCheckedAt(const SubscriptionProfile& profile) {
    const Date* date = std::get_if<Date>(&profile.record().value("checkedAt"));
    return date ? std::optional(*date) : std::nullopt;
}

} // namespace

SubscriptionUpdater::SubscriptionUpdater(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

SubscriptionUpdater::~SubscriptionUpdater() {
    keyArrival_.reset();
    keyWatch_.remove();
    if (schedule_) schedule_->cancel();
    if (keyRetry_) keyRetry_->cancel();
}

void SubscriptionUpdater::awaitKey(const UUID& id, platform::store::ModelContext& context) {
    awaitingKey_[id] = &context;
    if (awaitingKey_.size() > 1) return;
    // The key's arrival opens the records read after it; those already read open when the store reads
    // them again, which it announces as a save.
    if (auto* sealer = dynamic_cast<platform::store::KeyedValueSealer*>(context.container().configuration().sealer.get())) {
        std::weak_ptr<bool> alive = alive_;
        keyArrival_ = sealer->observeKeyArrival([this, alive, executor = dependencies_.executor] {
            asio::post(executor, [this, alive] {
                if (!alive.expired()) updateOpened();
            });
        });
    }
    if (dependencies_.saves) {
        keyWatch_ = storeDidSavePublisher({ConfigurationModel::subscriptionProfile}, [this] { updateOpened(); },
                                          dependencies_.executor, *dependencies_.saves);
    }
}

void SubscriptionUpdater::updateOpened() {
    std::map<platform::store::ModelContext*, std::vector<UUID>> opened;
    for (auto waiting = awaitingKey_.begin(); waiting != awaitingKey_.end();) {
        const auto profile = storedSubscription(*waiting->second, waiting->first);
        if (profile && profile->secretsLocked()) {
            ++waiting;
            continue;
        }
        if (profile) opened[waiting->second].push_back(waiting->first);
        waiting = awaitingKey_.erase(waiting);
    }
    if (awaitingKey_.empty()) {
        keyWatch_.remove();
        keyArrival_.reset();
    }
    if (opened.empty()) return;
    keyRetry_ = platform::runtime::Task<void>::spawn(dependencies_.executor, [this, opened]() -> asio::awaitable<void> {
        for (const auto& [context, ids] : opened) co_await updateEach(ids, ChangeOrigin::automatic, *context);
    });
}

std::optional<Date> SubscriptionUpdater::nextUpdate(std::int64_t intervalHours, std::optional<Date> fetchedAt,
                                                    const std::optional<SubscriptionUpdateFailure>& failure,
                                                    std::optional<Date> checkedAt) {
    const double interval = static_cast<double>(intervalHours) * 3600;
    const Date latest = std::max(failure ? failure->at : distantPast, fetchedAt.value_or(distantPast));
    std::optional<Date> markerAt;
    std::int64_t count = 0;
    // The content's and the failure's times are stored in whole seconds, the check's start with its
    // fraction: compared as whole seconds, or a read that ended in the second it began would count as
    // one that never ended.
    const auto wholeSeconds = [](Date date) { return std::floor(date.timeIntervalSince1970()); };
    if (checkedAt && wholeSeconds(*checkedAt) > wholeSeconds(latest)) {
        // A read that started and never recorded its outcome counts as one more failure.
        markerAt = *checkedAt;
        count = (failure ? failure->consecutive : 0) + 1;
    } else if (failure) {
        markerAt = failure->at;
        count = failure->consecutive;
    }
    if (!markerAt) {
        if (!fetchedAt) return distantPast;
        if (intervalHours <= 0) return std::nullopt;
        return fetchedAt->addingTimeInterval(interval);
    }
    if (count > 3) {
        if (intervalHours <= 0) return std::nullopt;
        return markerAt->addingTimeInterval(interval);
    }
    if (intervalHours > 0 || !fetchedAt) {
        return markerAt->addingTimeInterval(retryDelays[static_cast<std::size_t>(std::max<std::int64_t>(count - 1, 0))]);
    }
    return std::nullopt;
}

void SubscriptionUpdater::start(platform::store::ModelContext& context) {
    if (schedule_) schedule_->cancel();
    schedule_ = platform::runtime::Task<void>::spawn(dependencies_.executor,
                                                     [this, &context]() { return runSchedule(context); });
}

asio::awaitable<void> SubscriptionUpdater::runSchedule(platform::store::ModelContext& context) {
    for (;;) {
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        co_await updateDue(context, dependencies_.clock.wallNow());
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(
            platform::runtime::Seconds(passInterval), platform::runtime::ClockKind::continuous, dependencies_.clock);
        if (!slept) co_return;
    }
}

asio::awaitable<void> SubscriptionUpdater::updateDue(platform::store::ModelContext& context, Date now) {
    std::vector<UUID> due;
    for (const SubscriptionProfile& profile : storedSubscriptions(context)) {
        const auto content = profile.content();
        const auto next = nextUpdate(profile.settings().intervalHours, content ? std::optional(content->fetchedAt) : std::nullopt,
                                     profile.failure(), storedCheckedAt(profile));
        if (next && *next <= now) due.push_back(profile.id());
    }
    co_await updateEach(std::move(due), ChangeOrigin::automatic, context);
}

asio::awaitable<void> SubscriptionUpdater::updateAll(ChangeOrigin origin, platform::store::ModelContext& context) {
    std::vector<UUID> ids;
    for (const SubscriptionProfile& profile : storedSubscriptions(context)) ids.push_back(profile.id());
    co_await updateEach(std::move(ids), origin, context);
}

asio::awaitable<void> SubscriptionUpdater::updateEach(std::vector<UUID> ids, ChangeOrigin origin,
                                                      platform::store::ModelContext& context) {
    using ReportTask = platform::runtime::Task<std::optional<SubscriptionEditingService::Report>>;
    std::vector<ReportTask> children;
    for (const UUID& id : ids) {
        children.push_back(ReportTask::spawn(dependencies_.executor,
                                             [this, id, origin, &context]() { return update(id, origin, context); }));
    }
    for (const ReportTask& child : children) {
        try {
            co_await child.value();
        } catch (const std::exception&) {
        }
    }
}

asio::awaitable<void> SubscriptionUpdater::acquire() {
    if (inFlight_ < slotCount) {
        ++inFlight_;
        co_return;
    }
    auto queue = [this](platform::runtime::Continuation<void> waiter) { waiting_.push_back(std::move(waiter)); };
    co_await platform::runtime::withCheckedContinuation<void>(queue, "SubscriptionUpdater.acquire");
}

void SubscriptionUpdater::tellObservers() {
    // A copy: an observer may leave while it is told.
    const std::vector<Observer*> observers = observers_;
    for (Observer* observer : observers) {
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) observer->updatingChanged();
    }
}

void SubscriptionUpdater::release() {
    if (!waiting_.empty()) {
        // The slot passes to the oldest waiter; the count stays.
        platform::runtime::Continuation<void> next = std::move(waiting_.front());
        waiting_.pop_front();
        next.resume();
        return;
    }
    --inFlight_;
}

asio::awaitable<std::optional<SubscriptionEditingService::Report>> SubscriptionUpdater::update(
    UUID id, ChangeOrigin origin, platform::store::ModelContext& context) {
    if (updating_.contains(id)) co_return std::nullopt;
    updating_.insert(id);
    tellObservers();
    co_await acquire();
    std::optional<SubscriptionEditingService::Report> report;
    // Twice at most: a result of a link edited during the fetch is not applied, and the new link is
    // fetched at once instead of a whole interval later.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto profile = storedSubscription(context, id);
        if (!profile) break;
        if (profile->secretsLocked()) {
            // The link is there, only locked: no fetch and no failure, whose message would outlive the unlock.
            awaitKey(id, context);
            break;
        }
        Update fetched = co_await fetchUpdate(*profile, context);
        profile = storedSubscription(context, id);
        if (!profile) break;
        SubscriptionEditingService::Applied applied;
        try {
            applied = SubscriptionEditingService::apply(fetched, *profile, context, origin, dependencies_.editing);
        } catch (const std::exception& error) {
            AppLog::data().errorEvent("subscription-record-failed", "name=" + profile->name() + ", error=" + error.what());
            report.reset();
            break;
        }
        if (applied.push) {
            try {
                co_await applied.push->value();
            } catch (const std::exception&) {
            }
        }
        report = applied.report;
        if (report->outcome != SubscriptionEditingService::Report::Outcome::superseded) break;
    }
    release();
    updating_.erase(id);
    tellObservers();
    co_return report;
}

asio::awaitable<Update> SubscriptionUpdater::fetchUpdate(SubscriptionProfile profile, platform::store::ModelContext& context) {
    std::optional<SubscriptionSecrets> secrets;
    try {
        secrets = profile.readSecrets(dependencies_.editing.secrets);
    } catch (const std::exception& error) {
        co_return Update::failed("", Reason::keychainUnreadable, std::string(error.what()));
    }
    if (!secrets) co_return Update::failed("", Reason::noAddress, std::nullopt);
    const SubscriptionSettings settings = profile.settings();
    const auto content = profile.content();
    SubscriptionFetcher::Request request{secrets->url, settings.userAgent.value_or(SubscriptionFetcher::defaultUserAgent()),
                                         content ? content->entityTag : std::nullopt};
    const std::string address = secrets->url;
    SubscriptionFetcher::Result result = co_await dependencies_.fetching.fetch(std::move(request));
    if (const auto* failure = std::get_if<SubscriptionFetcher::Failure>(&result)) {
        using Kind = SubscriptionFetcher::Failure::Kind;
        switch (failure->kind) {
        case Kind::unreachable: co_return Update::failed(address, Reason::unreachable, failure->text);
        case Kind::httpStatus: co_return Update::failed(address, Reason::httpStatus, std::to_string(failure->status));
        case Kind::invalidAddress: co_return Update::failed(address, Reason::invalidAddress, std::nullopt);
        case Kind::timedOut:
            co_return Update::failed(address, Reason::timedOut,
                                     failure->wholeFetchSeconds ? std::optional(std::to_string(*failure->wholeFetchSeconds)) : std::nullopt);
        case Kind::tooLarge: co_return Update::failed(address, Reason::tooLarge, std::nullopt);
        }
    }
    const auto& response = std::get<SubscriptionFetcher::Response>(result);
    if (!response.body) {
        if (content) co_return Update::unchanged(address, response.usage());
        co_return Update::failed(address, Reason::empty, std::string("304 without content"));
    }
    SubscriptionEditingService::markReadingStarted(profile, context, dependencies_.editing.environment);
    ReadResult read = co_await dependencies_.reading.read(*response.body, settings);
    if (const auto* failure = std::get_if<ReadFailure>(&read)) co_return Update::failed(address, failure->reason, failure->detail);
    std::optional<std::string> entityTag;
    if (auto tag = response.headers.find("etag"); tag != response.headers.end()) entityTag = tag->second;
    co_return Update::content(address, std::get<SubscriptionImportResult>(std::move(read)), response.usage(), entityTag);
}

SubscriptionUpdater::ReadResult SubscriptionUpdater::parse(const Bytes& body, const SubscriptionSettings& settings) {
    // Each entry is checked into its node as it is read, so a long body never holds all its drafts.
    auto read = SubscriptionImport::importBody(body, SubscriptionNameFilter::compile(settings.includeFilter),
                                               SubscriptionNameFilter::compile(settings.excludeFilter));
    if (const auto* failure = std::get_if<SubscriptionFormat::Failure>(&read)) {
        using Kind = SubscriptionFormat::Failure::Kind;
        switch (failure->kind) {
        case Kind::empty: return ReadFailure{Reason::empty, std::nullopt};
        case Kind::notText: return ReadFailure{Reason::notText, std::nullopt};
        case Kind::webPage: return ReadFailure{Reason::webPage, std::nullopt};
        case Kind::unrecognized: return ReadFailure{Reason::unrecognizedFormat, std::nullopt};
        case Kind::tooManyNodes: return ReadFailure{Reason::tooManyNodes, std::nullopt};
        case Kind::unsupportedFormat: return ReadFailure{Reason::unsupportedFormat, failure->format};
        }
    }
    return std::get<SubscriptionImportResult>(std::move(read));
}

asio::awaitable<SubscriptionUpdater::ReadResult> SubscriptionImportReading::read(Bytes body, SubscriptionSettings settings) {
    auto work = [body = std::move(body), settings]() -> asio::awaitable<SubscriptionUpdater::ReadResult> {
        co_return SubscriptionUpdater::parse(body, settings);
    };
    co_return co_await platform::runtime::runOn(executor_, std::move(work));
}

} // namespace muvelo
