/*
 * Shares HTTP/2 sessions among callers through the loop in acquire: under lock_ it tries to
 * reserve a stream on an open session, and failing that joins or starts the key's one opening,
 * waits with the lock released, and tries again. An opening runs as its own task and reports to
 * openingSucceeded or openingFailed, which accept it only while its token still matches the slot.
 * Sessions no longer offered move to released_ and stay there until they end. idleSince_ and
 * xmuxUses_ are keyed by raw session address, and the end callback clears both. Tasks and
 * callbacks hold the pool weakly, so a shared_ptr must own it.
 */
#include "shared/protocols/http2/HTTP2SessionPool.h"

#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "shared/model/ProxyConnectionDigest.h"
#include "shared/protocols/http2/HTTP2Error.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace muvelo {

namespace rt = platform::runtime;

// An empty randomBytes falls back to the system source. The injected clock drives idle times and
// XMUX uses; the deadline in acquire reads the system's continuous clock instead.
HTTP2SessionPool::HTTP2SessionPool(Opener open, std::function<void(std::string)> log, std::function<Date()> now,
                                   bool sweepsByItself, std::function<Bytes(std::size_t)> randomBytes)
    : open_(std::move(open)), log_(std::move(log)), now_(std::move(now)), sweepsByItself_(sweepsByItself),
      randomBytes_(randomBytes ? std::move(randomBytes) : &platform::crypto::SecureRandom::bytes) {}

// A change of connection settings alters the digest but not the proxyID, which is how
// retireStaleKeys recognises outdated slots of the same proxy.
HTTP2SessionPool::Key HTTP2SessionPool::keyOf(const ProxyProfileDTO& profile) {
    return Key{profile.id.uuidString(), ProxyConnectionDigest::digest(profile)};
}

asio::awaitable<HTTP2SessionPool::Acquired> HTTP2SessionPool::acquire(ProxyProfileDTO profile, double timeout,
                                                                      FrontProxyDialer front) {
    // With empty limits tryTake returns a null ticket and atConnectionLimit is false, so such a
    // caller is never held back to poll for a place.
    auto acquiring = acquire(std::move(profile), std::optional<XMUXLimits>(), timeout, std::move(front));
    co_return co_await std::move(acquiring);
}

// Under the pool's lock. With limits, the session's use is made on its first try and kept even when the
// take fails; its lock is held while the session's stream place is reserved.
std::optional<HTTP2SessionPool::Acquired> HTTP2SessionPool::tryTake(const Pointer& session,
                                                                    const std::optional<XMUXLimits>& xmux) {
    if (!xmux) {
        if (!session->reserveStream()) return std::nullopt;
        return Acquired{session, nullptr};
    }
    const Date now = now_();
    // The lookup files a null entry for a session not yet taken under limits, and the next line
    // fills it. The limits of that first caller stay with the session; later callers' limits do
    // not replace them.
    std::shared_ptr<XMUXConnectionUse>& use = xmuxUses_[session.get()];
    if (!use) use = std::make_shared<XMUXConnectionUse>(*xmux, now, randomBytes_);
    auto ticket = XMUXConnectionUse::take(use, now, [&session] { return session->reserveStream(); });
    if (!ticket) return std::nullopt;
    return Acquired{session, std::move(ticket)};
}

// Under the pool's lock: the key's sessions that still take streams (a spent XMUX use no longer does)
// have reached XMUX's connection limit.
bool HTTP2SessionPool::atConnectionLimit(Slot& slot, const std::optional<XMUXLimits>& xmux) {
    if (!xmux) return false;
    // An empty maxConnections is a valid draw meaning no limit, so a separate flag records that
    // the draw was made. The result lasts as long as the slot.
    if (!slot.connectionsDrawn) {
        slot.maxConnections = XMUXConnectionUse::drawMaxConnections(*xmux, randomBytes_);
        slot.connectionsDrawn = true;
    }
    if (!slot.maxConnections) return false;
    const Date now = now_();
    int64_t taking = 0;
    for (const Pointer& session : slot.open) {
        // A session without a use has not been taken under limits and counts as taking streams.
        // With a limit of 2 and three open sessions, one of them spent, taking is 2 and the caller
        // has to wait.
        auto use = xmuxUses_.find(session.get());
        if (use != xmuxUses_.end()) {
            std::lock_guard guard(use->second->lock);
            if (use->second->isSpent(now)) continue;
        }
        ++taking;
    }
    return taking >= *slot.maxConnections;
}

asio::awaitable<HTTP2SessionPool::Acquired> HTTP2SessionPool::acquire(ProxyProfileDTO profile,
                                                                      std::optional<XMUXLimits> xmux, double timeout,
                                                                      FrontProxyDialer front) {
    // Keeps the pool alive while this coroutine is suspended, even if its owner lets go.
    auto self = shared_from_this();
    const Key key = keyOf(profile);
    {
        std::lock_guard guard(lock_);
        // Runs before any take, so the first caller with changed settings retires the sessions
        // made with the old ones.
        retireStaleKeys(profile, key);
    }
    bool foundClosed = false;
    bool toldWaiting = false;
    // NaN and negatives wait not at all, and no wait outlasts a day.
    const double waitLimit = timeout > 0 ? std::min(timeout, 86'400.0) : 0;
    // The cap also keeps the conversion in range: an infinite timeout becomes 86,400 seconds. This
    // deadline bounds only the wait for a place at XMUX's limit; an opening is given the timeout
    // as passed.
    const auto giveUp = rt::Clock::system().continuousNow() +
            std::chrono::duration_cast<rt::ContinuousInstant::duration>(std::chrono::duration<double>(waitLimit));
    for (;;) {
        // Checked on every round, so a caller cancelled during a wait leaves before it reserves a
        // stream nobody would give back.
        co_await rt::checkCancellation();
        std::optional<rt::Task<Pointer>> task;
        {
            // The section ends before the waits below, because a coroutine may resume on another
            // thread and a mutex must be unlocked by the thread that locked it.
            std::lock_guard guard(lock_);
            // Looked up afresh each round, since a sweep or network change may have erased the
            // slot during the wait.
            Slot& slot = slots_[key];
            std::erase_if(slot.open, [](const Pointer& s) { return s->hasEnded(); });
            for (const Pointer& session : slot.open) {
                if (auto taken = tryTake(session, xmux)) {
                    // The session is in use again, so its next idle period must be timed from the
                    // start.
                    idleSince_.erase(session.get());
                    co_return std::move(*taken);
                }
            }
            // While an opening runs, callers join it instead of polling, and the limit is not
            // consulted. As only one opening per key exists, the count cannot be overrun by
            // several callers opening at once.
            const bool waits = !slot.opening && atConnectionLimit(slot, xmux);
            // Retries come every 0.02 seconds, so without this flag one waiting caller could log
            // about 50 lines a second.
            if (waits && !toldWaiting) {
                log_("HTTP/2 connection(s) for " + profile.name + " at XMUX's limit of " +
                     std::to_string(*slot.maxConnections) + " connection(s); waiting for a place");
                toldWaiting = true;
            }
            if (!waits) {
                if (!slot.open.empty() && !slot.opening)
                    log_("HTTP/2 connection(s) for " + profile.name +
                         (xmux ? " full or at XMUX's limits (" : " full (") + std::to_string(slot.open.size()) +
                         "); opening another");
                if (!slot.opening) startOpening(profile, key, timeout, front);
                // The copied handle lets this caller await the result after the slot's opening has
                // been reset.
                task = slots_[key].opening->task;
            }
        }
        // No task means the connection limit holds. The deadline is tested only after a failed
        // try, so a timeout of zero still gets one attempt.
        if (!task) {
            if (rt::Clock::system().continuousNow() >= giveUp) throw HTTP2Error::noStreamAvailable();
            co_await rt::sleepFor(rt::Seconds(placeRetryInterval));
            continue;
        }
        // Not cut short by the caller's cancellation: the opening is shared and goes on for the others.
        Pointer fresh = co_await task->value();
        // A fresh session is not returned directly: the loop goes round so that tryTake reserves a
        // stream, and other waiters may fill it first. The first fresh session found ended is
        // forgiven; the second throws.
        if (fresh->hasEnded()) {
            if (foundClosed) throw HTTP2Error::connectionClosed();
            foundClosed = true;
        }
    }
}

// Must be called with lock_ held, which also keeps the result handlers out until the task is
// stored in the slot.
void HTTP2SessionPool::startOpening(const ProxyProfileDTO& profile, const Key& key, double timeout,
                                    FrontProxyDialer front) {
    // Tells this opening from a later one under the same key, so a late result cannot clear or
    // fill its successor's place.
    const UUID token = UUID::random();
    std::weak_ptr<HTTP2SessionPool> weak = weak_from_this();
    // Copied because the task may outlive the pool and must not reach through it.
    Opener open = open_;
    auto body = [weak, open, profile, key, token, timeout, front = std::move(front)]() -> asio::awaitable<Pointer> {
        // A spawned task starts inline: leave the caller's section (and its lock) first.
        co_await rt::sleepFor(rt::Seconds(0));
        Pointer session;
        std::exception_ptr failure;
        try {
            if (!open) throw std::logic_error("the HTTP/2 session pool has no opener");
            session = co_await open(profile, timeout, front);
        } catch (...) {
            failure = std::current_exception();
        }
        // Locked only once the dial is over, so a slow opening does not keep the pool alive.
        auto pool = weak.lock();
        if (failure) {
            // The slot is cleared before the error reaches the waiters, so a caller who tries
            // again starts a new opening instead of joining the failed one.
            if (pool) pool->openingFailed(key, token);
            std::rethrow_exception(failure);
        }
        if (pool) pool->openingSucceeded(session, key, token);
        co_return session;
    };
    Slot& slot = slots_[key];
    slot.opening = Opening{token, std::nullopt};
    slot.opening->task = rt::Task<Pointer>::spawn(rt::Executor::shared().executor(), std::move(body));
}

void HTTP2SessionPool::openingSucceeded(const Pointer& session, const Key& key, const UUID& token) {
    std::weak_ptr<HTTP2SessionPool> weak = weak_from_this();
    // The raw pointer is only compared, never dereferenced. A shared_ptr captured here would let
    // the session's own callback keep it alive.
    auto ended = [weak, identity = session.get()] {
        if (auto pool = weak.lock()) {
            std::lock_guard guard(pool->lock_);
            for (auto& [k, slot] : pool->slots_)
                std::erase_if(slot.open, [identity](const Pointer& s) { return s.get() == identity; });
            std::erase_if(pool->released_, [identity](const Pointer& s) { return s.get() == identity; });
            pool->idleSince_.erase(identity);
            pool->xmuxUses_.erase(identity);
        }
    };
    // Run where the session ends (its queue), or here when it already has.
    if (!session->onEnd(ended)) ended();
    bool retire = false;
    {
        std::lock_guard guard(lock_);
        auto it = slots_.find(key);
        if (it != slots_.end() && it->second.opening && it->second.opening->token == token) {
            // Clearing the opening and filing the session in one section leaves no moment when a
            // caller sees neither and opens another. hasEnded is asked again because the end
            // callback may have run before the session was filed.
            it->second.opening.reset();
            if (!session->hasEnded()) it->second.open.push_back(session);
        } else {
            // Let go of while it opened: nobody is offered it.
            retire = true;
            if (!session->hasEnded()) released_.push_back(session);
        }
        ensureSweeper();
    }
    if (retire) session->retire();
}

// A token that no longer matches means the slot was dropped or reopened meanwhile, and nothing is
// changed.
void HTTP2SessionPool::openingFailed(const Key& key, const UUID& token) {
    std::lock_guard guard(lock_);
    auto it = slots_.find(key);
    if (it != slots_.end() && it->second.opening && it->second.opening->token == token) it->second.opening.reset();
}

void HTTP2SessionPool::discard(const Pointer& session) {
    {
        std::lock_guard guard(lock_);
        // The caller names no key, so every slot is searched.
        for (auto& [key, slot] : slots_) std::erase(slot.open, session);
        xmuxUses_.erase(session.get());
    }
    session->close();
}

// Needs lock_ held. Only slots with the same proxyID and another digest are touched; other proxies
// keep theirs.
void HTTP2SessionPool::retireStaleKeys(const ProxyProfileDTO& profile, const Key& keeping) {
    const std::string proxyID = profile.id.uuidString();
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->first.proxyID != proxyID || it->first == keeping) {
            ++it;
            continue;
        }
        // Should the opening still deliver a session, openingSucceeded finds no matching slot and
        // retires it.
        if (it->second.opening && it->second.opening->task) it->second.opening->task->cancel();
        for (const Pointer& session : it->second.open) {
            session->retire();
            // Keeps a reference while the remaining streams finish, so that closeAll can still
            // reach the session.
            released_.push_back(session);
            xmuxUses_.erase(session.get());
        }
        it = slots_.erase(it);
    }
}

void HTTP2SessionPool::ensureSweeper() {
    // Called after every successful opening, so it must do nothing when a sweeper already runs.
    if (!sweepsByItself_ || sweeper_) return;
    std::weak_ptr<HTTP2SessionPool> weak = weak_from_this();
    auto body = [weak]() -> asio::awaitable<void> {
        for (;;) {
            const bool cancelled = co_await rt::isTaskCancelled();
            if (cancelled) co_return;
            try {
                co_await rt::sleepFor(rt::Seconds(sweepInterval), rt::ClockKind::continuous);
            } catch (...) {
                co_return;
            }
            auto pool = weak.lock();
            if (!pool) co_return;
            pool->sweep();
        }
    };
    sweeper_ = rt::Task<void>::spawn(rt::Executor::shared().executor(), std::move(body));
}

// Needs lock_ held. Returning true tells sweep to remove the session from its slot.
bool HTTP2SessionPool::shouldDrop(const Pointer& session, Date now) {
    if (session->hasEnded()) {
        idleSince_.erase(session.get());
        xmuxUses_.erase(session.get());
        return true;
    }
    if (session->streamsInUse() > 0) {
        idleSince_.erase(session.get());
        return false;
    }
    bool spent = false;
    if (auto use = xmuxUses_.find(session.get()); use != xmuxUses_.end()) {
        std::lock_guard guard(use->second->lock);
        spent = use->second->isSpent(now);
    }
    // emplace keeps an earlier date, so idleness counts from the first sweep that saw no streams.
    // Seen idle at 0, a session stays at 15, 30 and 45 seconds and is closed at 60; a spent one is
    // closed at once.
    const Date since = idleSince_.emplace(session.get(), now).first->second;
    if (!spent && now.timeIntervalSinceReferenceDate - since.timeIntervalSinceReferenceDate < idleLimit) return false;
    idleSince_.erase(session.get());
    xmuxUses_.erase(session.get());
    session->close();
    return true;
}

void HTTP2SessionPool::sweep() {
    std::lock_guard guard(lock_);
    const Date now = now_();
    std::erase_if(released_, [](const Pointer& s) { return s->hasEnded(); });
    for (auto it = slots_.begin(); it != slots_.end();) {
        std::erase_if(it->second.open, [&](const Pointer& s) { return shouldDrop(s, now); });
        // Erasing the slot also forgets its drawn connection limit, and the next take under limits
        // draws anew. A slot with an opening stays, or the result would find no place.
        if (it->second.open.empty() && !it->second.opening) it = slots_.erase(it);
        else ++it;
    }
    if (slots_.empty() && released_.empty() && sweeper_) {
        // This may cancel the very task that is running the sweep; its loop notices on the next
        // round. The next successful opening starts a new sweeper.
        sweeper_->cancel();
        sweeper_.reset();
    }
}

void HTTP2SessionPool::letGoOnNetworkChange() {
    std::vector<Pointer> retiring;
    std::size_t released = 0;
    {
        std::lock_guard guard(lock_);
        for (auto& [key, slot] : slots_) {
            if (slot.opening && slot.opening->task) slot.opening->task->cancel();
            retiring.insert(retiring.end(), slot.open.begin(), slot.open.end());
        }
        released_.insert(released_.end(), retiring.begin(), retiring.end());
        slots_.clear();
        xmuxUses_.clear();
        // Counts sessions released earlier and still listed too, not just those retired now.
        released = released_.size();
    }
    for (const Pointer& session : retiring) session->retire();
    log_("HTTP/2: network changed, " + std::to_string(released) + " connection(s) let go of");
}

void HTTP2SessionPool::closeAll() {
    std::vector<Pointer> closing;
    {
        std::lock_guard guard(lock_);
        if (sweeper_) sweeper_->cancel();
        sweeper_.reset();
        for (auto& [key, slot] : slots_) {
            if (slot.opening && slot.opening->task) slot.opening->task->cancel();
            closing.insert(closing.end(), slot.open.begin(), slot.open.end());
        }
        // Retired sessions are closed as well, cutting off streams they were still finishing. The
        // copies in closing keep the sessions alive after the containers are cleared.
        closing.insert(closing.end(), released_.begin(), released_.end());
        slots_.clear();
        released_.clear();
        idleSince_.clear();
        xmuxUses_.clear();
    }
    for (const Pointer& session : closing) session->close();
}

std::pair<std::size_t, std::size_t> HTTP2SessionPool::counts(const ProxyProfileDTO& profile) {
    std::lock_guard guard(lock_);
    auto it = slots_.find(keyOf(profile));
    // The first number is for this profile's current key; the second covers released sessions of
    // every proxy.
    return {it == slots_.end() ? 0 : it->second.open.size(), released_.size()};
}

bool HTTP2SessionPool::sweeperRunning() {
    std::lock_guard guard(lock_);
    return sweeper_.has_value();
}

} // namespace muvelo
