/*
 * Posts notices at once but defers removals until posting has gone quiet. post() records the time
 * and, for a repeatable kind, the newest identifier, then starts a task that prunes older notices.
 * withdraw() starts a similar task, and both run through afterQuiet(), which waits, runs a step
 * and starts over if the step reports that a new post came in. The three records they share,
 * latest_, lastPost_ and withdrawals_, have no lock, so calls and tasks must all run on the one
 * main executor.
 */
#include "app/window/UserNotificationPoster.h"

#include "app/shell/AppLog.h"
#include "platform/foundation/UUID.h"

namespace muvelo {

namespace {

struct KindText {
    UserNotificationKind kind;
    std::string_view raw;
};

// Rows must stand in the enum's order, because rawValue() uses the kind's number as the index.
// Each text must also begin with the seven characters "muvelo.", which add() cuts off for its log
// line.
constexpr KindText kinds[] = {
    {UserNotificationKind::proxyDown, "muvelo.proxy-down"},
    {UserNotificationKind::startFailed, "muvelo.start-failed"},
    {UserNotificationKind::upgradeRequired, "muvelo.upgrade-required"},
    {UserNotificationKind::extensionChanged, "muvelo.extension-changed"},
    {UserNotificationKind::dataPlaneStuck, "muvelo.data-plane-stuck"},
    {UserNotificationKind::proxyRecovered, "muvelo.proxy-recovered"},
    {UserNotificationKind::proxyDelivery, "muvelo.proxy-delivery"},
    {UserNotificationKind::proxyGroupChanged, "muvelo.proxy-group-changed"},
    {UserNotificationKind::coexistence, "muvelo.coexistence"},
    {UserNotificationKind::updateAvailable, "muvelo.update-available"},
    {UserNotificationKind::killSwitchNotInEffect, "muvelo.kill-switch-not-in-effect"},
    {UserNotificationKind::killSwitchHolding, "muvelo.kill-switch-holding"},
    {UserNotificationKind::networkUnreachable, "muvelo.network-unreachable"},
    {UserNotificationKind::configurationRecovery, "muvelo.configuration-recovery"},
};

} // namespace

const std::vector<UserNotificationKind>& userNotificationKindAllCases() {
    static const std::vector<UserNotificationKind> all = [] {
        std::vector<UserNotificationKind> list;
        for (const KindText& k : kinds) list.push_back(k.kind);
        return list;
    }();
    return all;
}

std::string_view rawValue(UserNotificationKind kind) {
    return kinds[static_cast<int>(kind)].raw;
}

// Compares positions in the enum: proxyGroupChanged is 7 and still repeatable, coexistence is 8
// and is not. Moving an enumerator across that border changes how its notices are identified and
// cleared.
bool isRepeatable(UserNotificationKind kind) {
    return static_cast<int>(kind) <= static_cast<int>(UserNotificationKind::proxyGroupChanged);
}

std::optional<UserNotificationKind> userNotificationKindFromRequestIdentifier(std::string_view identifier) {
    // Without a "#", find() gives npos and substr() keeps the whole text. "muvelo.proxy-down#1F"
    // and "muvelo.proxy-down" both give proxyDown, while "muvelo.proxy-downs" gives none.
    const std::string_view head = identifier.substr(0, identifier.find('#'));
    for (const KindText& k : kinds) {
        if (k.raw == head) return k.kind;
    }
    return std::nullopt;
}

std::string makeRequestIdentifier(UserNotificationKind kind) {
    if (!isRepeatable(kind)) return std::string(rawValue(kind));
    return std::string(rawValue(kind)) + "#" + UUID::random().uuidString();
}

UserNotificationPoster::UserNotificationPoster(std::shared_ptr<Center> center, Timing timing, std::function<Instant()> now,
                                               std::function<asio::awaitable<void>(Seconds)> sleep,
                                               asio::any_io_executor executor)
    : center_(std::move(center)), timing_(timing), now_(std::move(now)), sleep_(std::move(sleep)),
      executor_(std::move(executor)) {}

void UserNotificationPoster::add(UserNotificationKind kind, const std::string& identifier, UserNotificationContent content) {
    const std::string name(rawValue(kind).substr(7));
    // The completion captures only the short name, such as "proxy-down", and not the poster, since
    // it may run on another thread and after the poster is gone.
    center_->add({identifier, std::move(content)}, [name](std::optional<std::string> error) {
        if (error) AppLog::general().error("Failed to post " + name + " notification: " + *error);
    });
}

std::optional<platform::runtime::Task<void>> UserNotificationPoster::post(UserNotificationKind kind,
                                                                           UserNotificationContent content) {
    const Instant t = now_();
    if (!isRepeatable(kind)) {
        // A single kind reuses its identifier, so a withdrawal still waiting from before would
        // take the new notice away. It is cancelled first.
        if (auto pending = withdrawals_.find(kind); pending != withdrawals_.end()) {
            pending->second.cancel();
            withdrawals_.erase(pending);
        }
        lastPost_ = t;
        add(kind, std::string(rawValue(kind)), std::move(content));
        return std::nullopt;
    }
    // A dropped repeat changes neither latest_ nor lastPost_, so the window runs from the last
    // notice really posted. With 5 seconds, posts at 0, 4 and 6 seconds show the first and the
    // third.
    if (auto previous = latest_.find(kind); previous != latest_.end() && t - previous->second.at < timing_.sameOccasion) {
        return std::nullopt;
    }
    const std::string identifier = makeRequestIdentifier(kind);
    latest_[kind] = Post{identifier, t};
    lastPost_ = t;
    add(kind, identifier, std::move(content));
    // This needs the poster to be owned by a shared_ptr; otherwise the weak pointer is empty and
    // the task ends without pruning.
    std::weak_ptr<UserNotificationPoster> weak = weak_from_this();
    Step step = [kind](UserNotificationPoster& poster) { return poster.prune(kind); };
    return platform::runtime::Task<void>::spawn(executor_, [weak, step] { return afterQuiet(weak, step); });
}

platform::runtime::Task<void> UserNotificationPoster::withdraw(UserNotificationKind kind) {
    std::string identifier(rawValue(kind));
    if (auto latest = latest_.find(kind); latest != latest_.end()) {
        identifier = latest->second.identifier;
        // With the record gone, prune() spares nothing of this kind unless a newer notice is
        // posted while the task waits. A post right after the withdrawal is also no longer taken
        // for a repeat.
        latest_.erase(latest);
    }
    Step step = [kind, identifier](UserNotificationPoster& poster) -> asio::awaitable<bool> {
        poster.center_->removeListed({identifier});
        if (!isRepeatable(kind)) co_return true;
        // A false from prune() makes afterQuiet() wait again and repeat the whole step, the
        // removal included.
        co_return co_await poster.prune(kind);
    };
    std::weak_ptr<UserNotificationPoster> weak = weak_from_this();
    auto task = platform::runtime::Task<void>::spawn(executor_, [weak, step] { return afterQuiet(weak, step); });
    if (auto earlier = withdrawals_.find(kind); earlier != withdrawals_.end()) {
        // One withdrawal per kind is enough: for a repeatable kind, the new task's prune also
        // finds the notice the cancelled one was to remove.
        earlier->second.cancel();
        earlier->second = task;
    } else {
        withdrawals_.emplace(kind, task);
    }
    return task;
}

asio::awaitable<bool> UserNotificationPoster::prune(UserNotificationKind kind) {
    asio::awaitable<std::vector<std::string>> listing = center_->listed();
    const std::vector<std::string> delivered = co_await std::move(listing);
    // A notice posted while the list was on its way restarts the quiet time.
    if (remainingQuiet()) co_return false;
    // latest_ is read only after the list has arrived, because other calls can change it during
    // the wait.
    std::optional<std::string> except;
    if (auto latest = latest_.find(kind); latest != latest_.end()) except = latest->second.identifier;
    const std::vector<std::string> stale = staleIdentifiers(delivered, kind, except);
    if (!stale.empty()) center_->removeListed(stale);
    co_return true;
}

std::optional<UserNotificationPoster::Seconds> UserNotificationPoster::remainingQuiet() const {
    if (!lastPost_) return std::nullopt;
    // With a quiet time of 8 seconds, a post 3 seconds ago leaves 5, and one exactly 8 seconds ago
    // leaves none.
    const Seconds remaining = timing_.quiet - std::chrono::duration_cast<Seconds>(now_() - *lastPost_);
    if (remaining <= Seconds(0)) return std::nullopt;
    return remaining;
}

std::vector<std::string> UserNotificationPoster::staleIdentifiers(const std::vector<std::string>& identifiers,
                                                                  UserNotificationKind kind,
                                                                  const std::optional<std::string>& except) {
    std::vector<std::string> stale;
    for (const std::string& identifier : identifiers) {
        if (except && identifier == *except) continue;
        // Identifiers that belong to no known kind compare unequal and are left alone. With
        // "muvelo.proxy-down#B" as the exception, a list of "#A", "#B" and "muvelo.coexistence"
        // yields only the "#A" one.
        if (userNotificationKindFromRequestIdentifier(identifier) == kind) stale.push_back(identifier);
    }
    return stale;
}

// The parameters are taken by value so that they live in the coroutine's frame across its waits.
// For posts at 0 and 5 seconds with a quiet time of 8, the first task wakes at 8, finds 5 left and
// runs its step at 13.
asio::awaitable<void> UserNotificationPoster::afterQuiet(std::weak_ptr<UserNotificationPoster> weak, Step step) {
    while (true) {
        std::shared_ptr<UserNotificationPoster> poster = weak.lock();
        if (!poster) co_return;
        // Every post meanwhile moves the last post and so lengthens the wait.
        while (std::optional<Seconds> remaining = poster->remainingQuiet()) {
            asio::awaitable<void> nap = poster->sleep_(*remaining);
            co_await std::move(nap);
            // A cancelled sleep returns early with quiet time still left, so without this check
            // the loop would go straight back to sleeping.
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (cancelled) co_return;
        }
        // Catches a cancellation when no wait was needed, before the step removes anything.
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        asio::awaitable<bool> stepped = step(*poster);
        const bool done = co_await std::move(stepped);
        if (done) co_return;
    }
}

} // namespace muvelo
