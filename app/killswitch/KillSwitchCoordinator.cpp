/*
 * Turns reads of the store and of the filter record into published state and signals, and writes
 * installs and routing copies back through the service. The queued entry points put a small
 * coroutine on operations_ that checks alive_ and then runs a body such as rewriteBody or
 * restoreBody. A body already on that queue calls the other steps directly, because waiting there
 * for a newly queued task would block the queue on itself. startBody stays off the queue, so it
 * can await one queued task after another. Changes that can end a shortfall or a hold are
 * bracketed by note() and afterChange(), which compare the derived values on both sides.
 */
#include "app/killswitch/KillSwitchCoordinator.h"

#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "shared/ipc/ReadableErrorText.h"

#include <exception>

namespace muvelo {

namespace {

// A failure said for the log: outside words may carry a secret, so they are scrubbed.
std::string failureText(const std::exception_ptr& failure) { return withoutSecrets(readableErrorText(failure)); }

// Builds the text that what() returns. Only notEnabled uses `state`; the other cases ignore it.
std::string installFailureText(KillSwitchInstallFailure::Case which, KillSwitchFilterState state) {
    switch (which) {
    case KillSwitchInstallFailure::Case::notEnabled:
        return "The content filter configuration was saved, and the system holds it as " + std::string(rawValue(state));
    case KillSwitchInstallFailure::Case::noActiveConfiguration:
        return "No active configuration could be read from the configuration store";
    case KillSwitchInstallFailure::Case::refused: return "The system did not allow the content filter configuration";
    case KillSwitchInstallFailure::Case::extensionUnavailable:
        return "The network extension is not enabled or its system records could not be read";
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

} // namespace

// restoreBody appends the earlier state to this phrase, and install appends the rule count after a
// semicolon.
std::string activityText(KillSwitchRestoreOccasion occasion) {
    switch (occasion) {
    case KillSwitchRestoreOccasion::launch: return "Put back as Muvelo opened";
    case KillSwitchRestoreOccasion::extensionAvailable: return "Put back as the network extension became available";
    case KillSwitchRestoreOccasion::proxyStarted: return "Put back as the proxy started";
    }
    return {};
}

// Fits in the middle of a log sentence, after "put back", so it starts in lower case and has no
// full stop.
std::string logPhrase(KillSwitchRestoreOccasion occasion) {
    switch (occasion) {
    case KillSwitchRestoreOccasion::launch: return "at launch";
    case KillSwitchRestoreOccasion::extensionAvailable: return "as the extension became available";
    case KillSwitchRestoreOccasion::proxyStarted: return "as the proxy started";
    }
    return {};
}

KillSwitchInstallFailure::KillSwitchInstallFailure(Case which, KillSwitchFilterState state)
    : std::runtime_error(installFailureText(which, state)), which_(which), state_(state) {}

// The base class is built before the members, so the reason is read for the message before
// `refusal` is moved into refusal_. Without a reason the message ends after the fixed sentence.
KillSwitchInstallFailure::KillSwitchInstallFailure(KillSwitchRefusal refusal)
    : std::runtime_error(installFailureText(Case::refused, KillSwitchFilterState::notInstalled) +
                         (refusal.reason ? ": " + *refusal.reason : std::string())),
      which_(Case::refused), state_(KillSwitchFilterState::notInstalled), refusal_(std::move(refusal)) {}

KillSwitchRemovalFailure::KillSwitchRemovalFailure(KillSwitchFilterState state)
    : std::runtime_error("The system still holds the content filter configuration (" + std::string(rawValue(state)) + ")"),
      state_(state) {}

// The two derived values as they stood before a change. Neither is stored in the coordinator, so a
// transition can only be seen by taking them beforehand and computing them again.
struct KillSwitchCoordinator::Before {
    std::optional<KillSwitchShortfall> shortfall;
    int heldAppCount = 0;
};

// alive_ is a shared cell that holds the coordinator's address. Queued tasks keep a weak pointer
// to the cell instead of capturing `this`.
KillSwitchCoordinator::KillSwitchCoordinator(KillSwitchConfigurationService service, Dependencies& dependencies,
                                             KillSwitchConsentMemory& consent, QObject* parent)
    : QObject(parent), service_(service), dependencies_(&dependencies), consent_(&consent),
      alive_(std::make_shared<KillSwitchCoordinator*>(this)) {
    // A queued signal connection copies its arguments through the metatype system, so the type
    // carried by shortfallFound is registered here.
    qRegisterMetaType<KillSwitchShortfall>();
}

// Clearing the cell matters as well as releasing it: a running task may still hold the cell alive,
// and a weak pointer would then lock successfully. A task that starts later finds null and ends.
KillSwitchCoordinator::~KillSwitchCoordinator() { *alive_ = nullptr; }

// Derived on each call from the wanted count, the filter state and whether the host answers. The
// count reported is every wanted app, not a difference: with 3 wanted and the filter not installed
// it is filterMissing with 3.
std::optional<KillSwitchShortfall> KillSwitchCoordinator::shortfall() const {
    using Cause = KillSwitchShortfall::Cause;
    // Before the first known state there is no shortfall, since an unread filter is not the same
    // as a missing one.
    if (wantedAppCount_ < 1 || !filter_) return std::nullopt;
    if (*filter_ == KillSwitchFilterState::enabled) {
        if (hostAnswers_) return std::nullopt;
        return KillSwitchShortfall{Cause::unanswered, wantedAppCount_};
    }
    return KillSwitchShortfall{*filter_ == KillSwitchFilterState::notInstalled ? Cause::filterMissing : Cause::filterOff,
                               wantedAppCount_};
}

// A filter MuveloCore no longer answers for is not taken to hold anything: it may have gone with it.
std::optional<RoutingConfiguration> KillSwitchCoordinator::heldRouting() const {
    // An empty filter_ also compares unequal to enabled, so an unread filter holds nothing either.
    if (filter_ != KillSwitchFilterState::enabled || !hostAnswers_) return std::nullopt;
    return carriedRouting_;
}

// Follows the same condition as heldRouting, so a failed read drops this to 0 while
// protectedAppCount_ keeps its value.
int KillSwitchCoordinator::heldAppCount() const {
    return filter_ == KillSwitchFilterState::enabled && hostAnswers_ ? protectedAppCount_ : 0;
}

KillSwitchCoordinator::Before KillSwitchCoordinator::note() const { return {shortfall(), heldAppCount()}; }

// Call it once the members have their new values. It tells only of endings; a shortfall that
// appears is left to reportNewShortfall, so that a caller can stay silent about it.
void KillSwitchCoordinator::afterChange(const Before& before) {
    if (before.shortfall && !shortfall()) emit shortfallEnded();
    if (before.heldAppCount > 0 && heldAppCount() == 0) emit holdEnded();
}

// Emits nothing about shortfalls, although a new count can end one. The caller brackets it with
// note() and afterChange() for that.
void KillSwitchCoordinator::setWantedAppCount(int count) {
    if (wantedAppCount_ == count) return;
    wantedAppCount_ = count;
    emit wantedAppCountChanged();
    emit stateChanged();
}

void KillSwitchCoordinator::setInstalling(bool installing) {
    if (isInstalling_ == installing) return;
    isInstalling_ = installing;
    emit isInstallingChanged();
    emit stateChanged();
}

// The answer is told with the state it brought, not before it.
void KillSwitchCoordinator::noteAnswer() {
    if (hostAnswers_) return;
    hostAnswers_ = true;
    AppLog::extension().info("Kill switch: MuveloCore answers for the filter again");
}

// Keeps filter_ and the carried copy as last known and withdraws only the confirmation. With the
// filter enabled and 3 apps wanted and protected, the held count goes from 3 to 0, so holdEnded
// fires, and with `report` set shortfallFound follows with unanswered and 3. A second failure in a
// row changes nothing and emits nothing.
void KillSwitchCoordinator::readFailed(bool report) {
    const Before before = note();
    if (hostAnswers_) {
        hostAnswers_ = false;
        AppLog::extension().info("Kill switch: MuveloCore did not answer for the filter; its hold is not confirmed");
        emit hostAnswersChanged();
        emit stateChanged();
    }
    afterChange(before);
    if (report) reportNewShortfall(before.shortfall);
}

bool KillSwitchCoordinator::adoptBootFilterIfUnread() {
    // Applies only until some state is known. Later failures keep the last state instead of
    // replacing it with this assumption.
    if (filter_ || !service_.system().heldByBootFilter()) return false;
    // The app launched while nothing answers for the filter: root's MuveloFilter holds the kill switch's
    // apps at every boot while MuveloCore does not serve, so the filter is enabled, over the stored
    // routing, and unconfirmed until MuveloCore answers.
    std::optional<StoredActiveRouting> snapshot = readStoredRouting();
    // Taken after the store read, which brackets its own change of the wanted count. Taken
    // earlier, it could make the same ending be signalled twice.
    const Before before = note();
    hostAnswers_ = false;
    filter_ = KillSwitchFilterState::enabled;
    // The list of proxy server paths stays empty because finding them needs an await, which this
    // plain function cannot do. Without a snapshot the copy is unknown and the count below is 0.
    carriedRouting_ = snapshot ? std::optional<RoutingConfiguration>(snapshot->routingConfiguration({})) : std::nullopt;
    protectedAppCount_ = carriedRouting_ ? topLevelKillSwitchRuleCount(carriedRouting_->rules) : 0;
    AppLog::extension().info("Kill switch: nothing answers for the filter; MuveloFilter's boot unit holds this user's apps");
    emit filterChanged();
    emit protectedAppCountChanged();
    emit hostAnswersChanged();
    emit stateChanged();
    afterChange(before);
    return true;
}

// Pass the shortfall from before the whole change. None to filterOff is told, and so is unanswered
// to filterOff, but filterOff to filterMissing is not, nor is a mere change in the number of apps.
void KillSwitchCoordinator::reportNewShortfall(const std::optional<KillSwitchShortfall>& before) {
    // A shortfall that appeared is told, and so is what an answer shows after a silence.
    using Cause = KillSwitchShortfall::Cause;
    const auto now = shortfall();
    if (now && (!before || (before->cause == Cause::unanswered && now->cause != Cause::unanswered))) emit shortfallFound(*now);
}

// Writes every member before the first change signal goes out, so a slot that reads the
// coordinator sees the state, copy and counts of the same answer. Callers bracket it with note()
// and afterChange().
void KillSwitchCoordinator::applyFilter(KillSwitchFilterState state, std::optional<RoutingConfiguration> routing) {
    // What is applied came from MuveloCore: it answers.
    const bool answerMoved = !hostAnswers_;
    // Must come after answerMoved is taken, because it sets hostAnswers_ and the change could no
    // longer be seen.
    noteAnswer();
    const bool stateMoved = filter_ != state;
    if (stateMoved) {
        AppLog::extension().info("Kill switch: the filter configuration is " + std::string(rawValue(state)) + " (was " +
                                 stateName(filter_) + ")");
        filter_ = state;
    }
    // The first time the system holds the filter enabled, the user's consent is remembered.
    if (state == KillSwitchFilterState::enabled && !consent_->isRecorded()) consent_->record();
    // Counted by the same function as the wanted apps, so the two numbers are comparable. No
    // routing counts as 0.
    const int protectedApps = routing ? topLevelKillSwitchRuleCount(routing->rules) : 0;
    carriedRouting_ = std::move(routing);
    const bool countMoved = protectedAppCount_ != protectedApps;
    protectedAppCount_ = protectedApps;
    if (stateMoved) emit filterChanged();
    if (countMoved) emit protectedAppCountChanged();
    if (answerMoved) emit hostAnswersChanged();
    // Fires once however many of the three moved. A new copy with the same count, state and answer
    // replaces carriedRouting_ without a signal.
    if (stateMoved || countMoved || answerMoved) emit stateChanged();
}

void KillSwitchCoordinator::apply(const KillSwitchFilterRecord& record) {
    const Before before = note();
    applyFilter(record.state, record.vendor ? std::optional<RoutingConfiguration>(record.vendor->routing) : std::nullopt);
    afterChange(before);
}

// Returns the store's active routing and updates the wanted count on the way. An empty result has
// two meanings for the count: a store that is absent or fails to load leaves it as it was, while a
// store that loads without an active configuration sets it to 0.
std::optional<StoredActiveRouting> KillSwitchCoordinator::readStoredRouting() {
    if (!container_) return std::nullopt;
    Dependencies* dependencies = dependencies_;
    std::optional<StoredActiveRouting> snapshot;
    try {
        // The callbacks capture the dependencies pointer and fetch subscription secrets and proxy
        // passwords for the snapshot.
        snapshot = StoredActiveRouting::load(
            container_->mainContext(),
            [dependencies](const UUID& subscription) { return dependencies->subscriptionSecrets(subscription); }, {},
            [dependencies](const ProxyServerProfile& proxy) { return dependencies->readPassword(proxy); });
    } catch (const std::exception& error) {
        AppLog::data().error("Kill switch: could not read the routing from the store: " + withoutSecrets(error.what()));
        return std::nullopt;
    }
    const Before before = note();
    setWantedAppCount(snapshot ? topLevelKillSwitchRuleCount(snapshot->rules) : 0);
    afterChange(before);
    return snapshot;
}

// Takes the snapshot by value so that it lives in the coroutine's own frame across the wait for
// the path detection.
asio::awaitable<std::optional<RoutingConfiguration>> KillSwitchCoordinator::buildFilterRouting(std::optional<StoredActiveRouting> snapshot) {
    if (!snapshot) {
        AppLog::data().error("Kill switch: no active configuration to hand the filter");
        co_return std::nullopt;
    }
    auto detection = dependencies_->detectProxyServerPaths(snapshot->proxies);
    std::vector<std::string> paths = co_await std::move(detection);
    co_return snapshot->routingConfiguration(std::move(paths));
}

// Reads the record, applies it and reports a shortfall that appears. On failure the state is
// updated first and the error is then rethrown, so a caller may ignore the exception without
// missing the change.
asio::awaitable<void> KillSwitchCoordinator::readFilterRecord() {
    std::exception_ptr failure;
    KillSwitchFilterRecord record;
    ++readsUnderWay_;
    try {
        record = co_await service_.load();
    } catch (...) {
        // The error is carried out of the handler so that the counter below drops on both paths.
        failure = std::current_exception();
    }
    --readsUnderWay_;
    if (failure) {
        AppLog::extension().error("Kill switch: could not read the filter configuration: " + failureText(failure));
        // Taken before the adoption, which can itself create the shortfall. After an adoption
        // readFailed finds the answer already withdrawn and does nothing, and the report below
        // tells of it once.
        const std::optional<KillSwitchShortfall> before = shortfall();
        const bool adopted = adoptBootFilterIfUnread();
        readFailed(!adopted);
        if (adopted) reportNewShortfall(before);
        std::rethrow_exception(failure);
    }
    const std::optional<KillSwitchShortfall> before = shortfall();
    apply(record);
    reportNewShortfall(before);
}

asio::awaitable<void> KillSwitchCoordinator::rewriteBody() {
    // Read even when nothing gets written afterwards, because this also refreshes the wanted
    // count.
    std::optional<StoredActiveRouting> snapshot = readStoredRouting();
    if (!filter_) {
        try {
            co_await readFilterRecord();
        } catch (...) {
            // Logged where it failed; nothing is written without a known state.
        }
    }
    // A rewrite only updates a filter that exists; it does not bring back one that was removed.
    if (!filter_ || *filter_ == KillSwitchFilterState::notInstalled) co_return;
    if (dependencies_->extensionUpgradePending()) {
        // The flag limits the log line and the activity entry to one per waiting period. It is
        // reset below once no upgrade is pending, so a later wait is told again.
        if (!heldBackPendingUpgrade_) {
            heldBackPendingUpgrade_ = true;
            AppLog::extension().warning(
                "Kill switch: the filter's copy of the routing is left as it is while the active extension awaits its update");
            dependencies_->recordActivity("Kill Switch Copy Held Back",
                                          "The active extension is not this build's: the filter's copy of the routing is "
                                          "left as it is until the update is approved, then brought up to the store");
        }
        co_return;
    }
    heldBackPendingUpgrade_ = false;
    std::optional<RoutingConfiguration> routing = co_await buildFilterRouting(std::move(snapshot));
    if (!routing) co_return;
    std::exception_ptr failure;
    KillSwitchConfigurationService::Rewrite answer;
    try {
        answer = co_await service_.rewrite(*routing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLog::extension().error("Kill switch: could not rewrite the filter's copy of the routing: " + failureText(failure));
        co_return;
    }
    using Kind = KillSwitchConfigurationService::Rewrite::Kind;
    // The filter disappeared after the last known state was read. Applying the empty record clears
    // the copy and its count as well.
    if (answer.kind == Kind::notInstalled) {
        apply(KillSwitchFilterRecord::notInstalled);
        co_return;
    }
    const std::size_t rules = routing->rules.size();
    const Before before = note();
    // The filter carries the copy, as the service wrote it: without secrets.
    applyFilter(answer.state, KillSwitchConfigurationService::filterCopy(*routing));
    afterChange(before);
    if (answer.kind == Kind::rewritten) {
        AppLog::extension().info("Kill switch: the filter's copy of the routing rewritten (revision " +
                                 std::to_string(answer.revision) + ", " + std::to_string(rules) + " rules)");
    }
}

// The store is read when the task runs, not when it is queued, so a refresh that waited behind
// other work still picks up the latest routing.
platform::runtime::Task<void> KillSwitchCoordinator::refreshFilterRouting() {
    std::weak_ptr<KillSwitchCoordinator*> alive = alive_;
    return operations_.enqueue([alive]() -> asio::awaitable<void> {
        auto held = alive.lock();
        if (!held || !*held) co_return;
        co_await (*held)->rewriteBody();
    });
}

platform::runtime::Task<void> KillSwitchCoordinator::reloadFilter() {
    std::weak_ptr<KillSwitchCoordinator*> alive = alive_;
    return operations_.enqueue([alive]() -> asio::awaitable<void> {
        auto held = alive.lock();
        if (!held || !*held) co_return;
        try {
            co_await (*held)->readFilterRecord();
        } catch (...) {
            // Logged inside; the last known state stands.
        }
    });
}

// Runs on the serial queue. It loads the record itself instead of calling readFilterRecord, which
// would announce a shortfall that the restore may be about to end.
asio::awaitable<KillSwitchAutoRestore> KillSwitchCoordinator::restoreBody(KillSwitchRestoreOccasion occasion) {
    (void)readStoredRouting();
    bool loaded = false;
    KillSwitchFilterRecord record;
    ++readsUnderWay_;
    try {
        record = co_await service_.load();
        loaded = true;
    } catch (...) {
        // The last known state stands, unconfirmed.
    }
    --readsUnderWay_;
    // The start-up, or the next read, tells of a shortfall this finds.
    if (loaded) {
        apply(record);
    } else {
        adoptBootFilterIfUnread();
        readFailed(false);
    }
    // Four things must hold before the filter is put back: consent was recorded, at least one app
    // is wanted, the state is known and it is not enabled. With consent, 2 wanted apps and no
    // filter it installs. An adopted boot filter counts as enabled and is left alone.
    if (!consent_->isRecorded() || wantedAppCount_ <= 0 || !filter_ || *filter_ == KillSwitchFilterState::enabled)
        co_return KillSwitchAutoRestore::leave;
    // Copied now, because the install changes filter_ and both messages name the earlier state.
    const std::string was = std::string(rawValue(*filter_));
    std::exception_ptr failure;
    try {
        co_await install("Kill Switch Filter Restored", activityText(occasion) + " (it was " + was + ")");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        AppLog::extension().warning("Kill switch: the filter could not be put back " + logPhrase(occasion) + ": " +
                                    failureText(failure));
    } else {
        AppLog::extension().info("Kill switch: the filter put back " + logPhrase(occasion) + " (it was " + was + ")");
    }
    // Means that a restore was attempted; it is the answer after a failed install too, whose error
    // was logged above.
    co_return KillSwitchAutoRestore::install;
}

// The inner task does the work on the queue. The outer one waits for it off the queue and turns an
// exception into an answer, so awaiting the result does not throw.
platform::runtime::Task<KillSwitchAutoRestore> KillSwitchCoordinator::autoRestore(KillSwitchRestoreOccasion occasion) {
    std::weak_ptr<KillSwitchCoordinator*> alive = alive_;
    auto queued = operations_.enqueue([alive, occasion]() -> asio::awaitable<KillSwitchAutoRestore> {
        auto held = alive.lock();
        if (!held || !*held) co_return KillSwitchAutoRestore::leave;
        co_return co_await (*held)->restoreBody(occasion);
    });
    // A failed restore answers leave towards its caller.
    return platform::runtime::Task<KillSwitchAutoRestore>::spawn(
        MainActor::current().executor(), [queued]() -> asio::awaitable<KillSwitchAutoRestore> {
            try {
                co_return co_await queued.value();
            } catch (...) {
                co_return KillSwitchAutoRestore::leave;
            }
        });
}

// Shared by the user's install and the restore, which differ in title and details. Every failure
// leaves as an exception.
asio::awaitable<void> KillSwitchCoordinator::install(std::string title, std::optional<std::string> details) {
    // Done before the installing flag is raised, so an install without an active configuration
    // never shows as under way.
    std::optional<RoutingConfiguration> routing = co_await buildFilterRouting(readStoredRouting());
    if (!routing) throw KillSwitchInstallFailure(KillSwitchInstallFailure::Case::noActiveConfiguration);
    setInstalling(true);
    std::exception_ptr failure;
    try {
        const bool availableBefore = co_await dependencies_->extensionIsAvailable();
        // Checked before the save, so nothing is written for an extension that cannot serve.
        if (!availableBefore) throw KillSwitchInstallFailure(KillSwitchInstallFailure::Case::extensionUnavailable);
        KillSwitchFilterRecord record;
        std::optional<KillSwitchRefusal> refusal;
        try {
            record = co_await service_.install(*routing);
        } catch (const KillSwitchFilterSystemError& error) {
            // Kept for after the handler, since C++ does not allow co_await inside a catch block
            // and the refusal path has to read the record again.
            refusal = error.refusal();
        }
        if (refusal) {
            AppLog::extension().warning("Kill switch: the system did not allow the content filter" +
                                        (refusal->reason ? ": " + withoutSecrets(*refusal->reason) : std::string()));
            dependencies_->recordActivity("Kill Switch Filter Refused", withoutSecrets(killSwitchRefusalDetails(*refusal)));
            try {
                // A refusal says nothing about what the system holds now, so the state is read
                // again. A failure of that read is already logged and must not replace the refusal
                // as the error thrown.
                co_await readFilterRecord();
            } catch (...) {
            }
            throw KillSwitchInstallFailure(*refusal);
        }
        // Applied before the checks below, so the published state matches the saved record even
        // when the install is then reported as failed.
        apply(record);
        // The configuration stays saved; the extension that should enforce it went away meanwhile.
        const bool availableAfter = co_await dependencies_->extensionIsAvailable();
        if (!availableAfter) throw KillSwitchInstallFailure(KillSwitchInstallFailure::Case::extensionUnavailable);
        if (record.state != KillSwitchFilterState::enabled) {
            const std::string name(rawValue(record.state));
            AppLog::extension().warning("Kill switch: the filter was saved and the system holds it " + name);
            dependencies_->recordActivity("Kill Switch Filter Not Enabled", "saved, and the system holds it " + name);
            throw KillSwitchInstallFailure(KillSwitchInstallFailure::Case::notEnabled, record.state);
        }
        const std::size_t count = record.vendor ? killSwitchRules(record.vendor->routing.rules).size() : 0;
        const std::string held = std::to_string(count) + " rules hold";
        // A restore at launch with 3 rules gives "Put back as Muvelo opened (it was ...); 3 rules
        // hold", a user's install just "3 rules hold".
        dependencies_->recordActivity(title, details ? *details + "; " + held : held);
    } catch (...) {
        failure = std::current_exception();
    }
    // The catch above stores the failure so that this runs on both paths and the flag cannot stay
    // raised.
    setInstalling(false);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> KillSwitchCoordinator::installFilter() { co_await install("Kill Switch Filter Installed", std::nullopt); }

// Applies the state found afterwards before judging it, so observers see it even if the removal
// failed. When there was nothing to remove it succeeds without an activity entry.
asio::awaitable<void> KillSwitchCoordinator::removeFilter() {
    const KillSwitchConfigurationService::Removal removal = co_await service_.remove();
    apply(removal.after);
    if (removal.after.state != KillSwitchFilterState::notInstalled) throw KillSwitchRemovalFailure(removal.after.state);
    if (removal.removed) dependencies_->recordActivity("Kill Switch Filter Removed", std::nullopt);
}

// The order matters: count the wanted apps, restore, read again if the state is still unknown,
// then rewrite, which needs a known state. Each step is awaited before the next is queued.
asio::awaitable<void> KillSwitchCoordinator::startBody(bool storeOpened) {
    if (!storeOpened) {
        // A store that did not open normally is never copied into the filter.
        auto reading = reloadFilter();
        co_await reading.value();
        co_return;
    }
    std::weak_ptr<KillSwitchCoordinator*> alive = alive_;
    // Queued like the other operations, so it runs after whatever was queued before the start.
    auto counting = operations_.enqueue([alive]() -> asio::awaitable<void> {
        if (auto held = alive.lock(); held && *held) (void)(*held)->readStoredRouting();
        co_return;
    });
    co_await counting.value();
    // True if an earlier read already found a shortfall; it is then not announced again below.
    const bool hadShortfall = shortfall().has_value();
    auto restoring = autoRestore(KillSwitchRestoreOccasion::launch);
    (void)co_await restoring.value();
    // The restore's own read failed and no boot filter was adopted, so the record is read once
    // more, this time with reporting.
    if (!filter_) {
        auto reading = reloadFilter();
        co_await reading.value();
    } else if (const auto now = shortfall(); !hadShortfall && now) {
        // The restore kept quiet about a shortfall, so one that remains after it is told here.
        emit shortfallFound(*now);
    }
    auto rewriting = refreshFilterRouting();
    co_await rewriting.value();
}

platform::runtime::Task<void> KillSwitchCoordinator::start(bool storeOpened) {
    if (started_) return platform::runtime::Task<void>::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    // Set before the task is spawned, so a second call made before the first one has run already
    // gets the empty task.
    started_ = true;
    std::weak_ptr<KillSwitchCoordinator*> alive = alive_;
    return platform::runtime::Task<void>::spawn(MainActor::current().executor(), [alive, storeOpened]() -> asio::awaitable<void> {
        auto held = alive.lock();
        if (!held || !*held) co_return;
        co_await (*held)->startBody(storeOpened);
    });
}

// Nobody waits for the result. Bursts of events queue one read each, and a read that finds the
// same record emits no signal.
void KillSwitchCoordinator::filterConfigurationChanged() { (void)reloadFilter(); }

void KillSwitchCoordinator::applicationBecameActive() { (void)reloadFilter(); }

} // namespace muvelo
