/*
 * Keeps open AnyTLS sessions so that a later connection through the same proxy can reuse one.
 * Sessions sit in slots keyed by profile id and connection digest: acquire takes an idle one or
 * opens another, and the session's own handlers bring it back when it goes idle or drop it when it
 * ends. lock_ guards the bookkeeping and is let go before a session is closed or an opening
 * awaited, since a close can re-enter the pool through those handlers. A timed sweep closes
 * sessions left idle too long.
 */
#include "extension/connector/AnyTLSSessionPool.h"

#include "extension/connector/ProxyConnector.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyConnectionDigest.h"

#include <algorithm>
#include <utility>

namespace muvelo {

namespace rt = platform::runtime;

AnyTLSSessionPool::AnyTLSSessionPool(std::shared_ptr<TLSClientIdentityCache> identities,
                                     std::function<void(std::string)> log)
    : AnyTLSSessionPool(
          [identities = std::move(identities)](Opening opening) {
              return ProxyConnector::openAnyTLSSession(std::move(opening), identities);
          },
          std::move(log), [] { return Date::now(); }) {}

AnyTLSSessionPool::AnyTLSSessionPool(Open open, std::function<void(std::string)> log, std::function<Date()> now)
    : open_(std::move(open)), log_(std::move(log)), now_(std::move(now)),
      self_(std::make_shared<Handle>(this)), sweepQueue_("com.ravik.Muvelo.anytls.pool") {}

// The callbacks hold only a weak reference to the handle, so its pointer is cleared first, under
// the handle's own lock, before any member goes. Sessions are not closed here; closeAll does that.
AnyTLSSessionPool::~AnyTLSSessionPool() {
    {
        std::lock_guard handle(self_->lock);
        self_->pool = nullptr;
    }
    std::lock_guard guard(lock_);
    if (sweeper_) sweeper_->cancel();
}

std::function<void(std::string)> AnyTLSSessionPool::proxyLog() {
    return [](std::string line) { PubLog::proxy().info(line); };
}

asio::awaitable<AnyTLSSessionPool::Acquired> AnyTLSSessionPool::acquire(ProxyProfileDTO profile, double timeout,
                                                                       platform::runtime::Clock& clock,
                                                                       FrontProxyDialer front) {
    // The digest is part of the key, so a profile edited under the same id does not reuse sessions
    // opened with its old settings.
    const Key key{profile.id, ProxyConnectionDigest::digest(profile)};
    Opening opening;
    std::int64_t generation = 0;
    {
        std::vector<std::shared_ptr<AnyTLSSession>> retired;
        std::unique_lock guard(lock_);
        retired = retireStaleKeys(profile.id, key);
        Slot& slot = slots_[key];
        std::optional<Acquired> reused;
        // Taken from the back, where the highest seq is: with 1, 3 and 4 idle, 4 is tried first.
        while (!slot.idle.empty()) {
            auto session = std::move(slot.idle.back());
            slot.idle.pop_back();
            idleSince_.erase(session.get());
            // A closed one is forgotten through its end handler, a busy one comes back through its idle handler.
            if (session->takeIfFree()) {
                reused = Acquired{std::move(session), true};
                break;
            }
        }
        if (!reused) {
            opening.proxy = profile;
            opening.seq = slot.nextSeq++;
            opening.paddingScheme = slot.paddingScheme;
            opening.timeout = timeout;
            // Kept as a plain pointer, so the caller's clock must outlive the opening.
            opening.clock = &clock;
            opening.front = std::move(front);
            // Remembered under the lock, to be compared once the opening has finished.
            generation = generation_;
        }
        guard.unlock();
        for (const auto& session : retired) session->close();
        if (reused) co_return std::move(*reused);
    }
    std::weak_ptr<Handle> weakPool = self_;
    opening.onPaddingScheme = [weakPool, key](AnyTLSPaddingScheme scheme) {
        withPool(weakPool, [&](AnyTLSSessionPool& pool) { pool.updatePaddingScheme(key, std::move(scheme)); });
    };
    auto opened = open_(std::move(opening));
    std::shared_ptr<AnyTLSSession> session = co_await std::move(opened);

    {
        std::lock_guard guard(lock_);
        sessions_[session.get()] = {session, key};
        // The lock was free during the opening. If the profile changed meanwhile the slot is gone;
        // if the network changed, generation_ went from, say, 3 to 4. Either way this caller still
        // gets the session, but it is closed when idle instead of pooled.
        if (!slots_.contains(key) || generation_ != generation) released_.insert(session.get());
    }
    std::weak_ptr<AnyTLSSession> weakSession = session;
    // Holds the session weakly, so that its own idle handler does not keep it alive.
    session->setIdleHandler([weakPool, weakSession] {
        auto idle = weakSession.lock();
        if (idle) withPool(weakPool, [&](AnyTLSSessionPool& pool) { pool.sessionBecameIdle(idle); });
    });
    if (session->addEndHandler([weakPool, session](std::exception_ptr) {
            withPool(weakPool, [&](AnyTLSSessionPool& pool) { pool.forget(session); });
        })) {
        forget(session);
    }
    session->takeIfFree();
    startSweeperIfNeeded();
    co_return Acquired{std::move(session), false};
}

// Call with lock_ held, and close the returned sessions after unlocking. When a profile's digest
// goes from A to B, the idle sessions of A are returned, while those in use are marked in
// released_ and run on until they fall idle.
std::vector<std::shared_ptr<AnyTLSSession>> AnyTLSSessionPool::retireStaleKeys(const UUID& proxyID, const Key& key) {
    std::vector<std::shared_ptr<AnyTLSSession>> retired;
    for (auto slot = slots_.begin(); slot != slots_.end();) {
        if (slot->first.proxyID != proxyID || slot->first == key) {
            ++slot;
            continue;
        }
        for (auto& session : slot->second.idle) {
            idleSince_.erase(session.get());
            retired.push_back(std::move(session));
        }
        for (const auto& [identity, entry] : sessions_) {
            if (entry.second == slot->first) released_.insert(identity);
        }
        slot = slots_.erase(slot);
    }
    return retired;
}

void AnyTLSSessionPool::sessionBecameIdle(const std::shared_ptr<AnyTLSSession>& session) {
    bool close = false;
    {
        std::lock_guard guard(lock_);
        const auto known = sessions_.find(session.get());
        // Already forgotten, or closed and left to its end handler.
        if (known == sessions_.end() || session->isClosed()) return;
        const auto slot = slots_.find(known->second.second);
        if (released_.contains(session.get()) || slot == slots_.end()) {
            close = true;
        } else {
            auto& idle = slot->second.idle;
            // Removed before it is inserted, so a repeated idle call cannot list a session twice.
            // The list stays in rising seq: 3 coming back to 1 and 4 gives 1, 3, 4.
            std::erase(idle, session);
            const auto before = std::find_if(idle.begin(), idle.end(), [&](const auto& other) {
                return other->seq() > session->seq();
            });
            idle.insert(before, session);
            idleSince_[session.get()] = now_();
        }
    }
    if (close) session->close();
}

// Harmless when repeated or after closeAll, as missing entries are passed over. The tables are
// keyed by address, so a mark left behind could be taken for that of a later session at the same
// address.
void AnyTLSSessionPool::forget(const std::shared_ptr<AnyTLSSession>& session) {
    std::lock_guard guard(lock_);
    const auto known = sessions_.find(session.get());
    if (known != sessions_.end()) {
        const auto slot = slots_.find(known->second.second);
        if (slot != slots_.end()) std::erase(slot->second.idle, session);
        sessions_.erase(known);
    }
    idleSince_.erase(session.get());
    released_.erase(session.get());
}

void AnyTLSSessionPool::updatePaddingScheme(const Key& key, AnyTLSPaddingScheme scheme) {
    std::lock_guard guard(lock_);
    // Looked up without creating: a scheme arriving late must not bring back the slot of a retired
    // key.
    const auto slot = slots_.find(key);
    if (slot != slots_.end()) slot->second.paddingScheme = std::move(scheme);
}

void AnyTLSSessionPool::startSweeperIfNeeded() {
    std::lock_guard guard(lock_);
    if (sweeper_) return;
    scheduleSweep();
}

// Under the lock.
void AnyTLSSessionPool::scheduleSweep() {
    std::weak_ptr<Handle> weakPool = self_;
    rt::WorkItem item([weakPool] {
        withPool(weakPool, [](AnyTLSSessionPool& pool) {
            pool.sweep();
            std::lock_guard guard(pool.lock_);
            // sweep resets sweeper_ when no session is left, which ends the chain; the next newly
            // opened session starts it again.
            if (pool.sweeper_) pool.scheduleSweep();
        });
    });
    sweeper_ = item;
    sweepQueue_.asyncAfter(rt::Seconds(sweepIntervalSeconds), item);
}

void AnyTLSSessionPool::sweep() {
    std::vector<std::shared_ptr<AnyTLSSession>> expired;
    {
        std::lock_guard guard(lock_);
        const Date now = now_();
        for (auto& [key, slot] : slots_) {
            std::erase_if(slot.idle, [&](const std::shared_ptr<AnyTLSSession>& session) {
                const auto since = idleSince_.find(session.get());
                // Without a recorded time the session counts as idle for 0 seconds, so only being
                // closed removes it.
                const double idleFor = since == idleSince_.end() ? 0 : now.timeIntervalSince(since->second);
                if (!session->isClosed() && idleFor < idleLimitSeconds) return false;
                if (since != idleSince_.end()) idleSince_.erase(since);
                expired.push_back(session);
                return true;
            });
        }
        // Sessions expired just above still count here until their end handlers run, so the sweep
        // goes on for at least another round after them.
        if (sessions_.empty() && sweeper_) {
            sweeper_->cancel();
            sweeper_.reset();
        }
    }
    for (const auto& session : expired) session->close();
}

// Idle sessions are closed now; those in use are only marked, and close once they fall idle. The
// slots stay, and with them the padding scheme and the numbering. The new generation catches
// openings still under way.
void AnyTLSSessionPool::letGoOnNetworkChange() {
    std::vector<std::shared_ptr<AnyTLSSession>> idle;
    std::size_t count = 0;
    {
        std::lock_guard guard(lock_);
        for (auto& [key, slot] : slots_) {
            for (auto& session : slot.idle) idle.push_back(std::move(session));
            slot.idle.clear();
        }
        idleSince_.clear();
        for (const auto& [identity, entry] : sessions_) released_.insert(identity);
        ++generation_;
        count = sessions_.size();
    }
    for (const auto& session : idle) session->close();
    log_("AnyTLS: network changed, " + std::to_string(count) + " session(s) let go of");
}

void AnyTLSSessionPool::closeAll() {
    std::vector<std::shared_ptr<AnyTLSSession>> all;
    {
        std::lock_guard guard(lock_);
        if (sweeper_) sweeper_->cancel();
        sweeper_.reset();
        for (const auto& [identity, entry] : sessions_) all.push_back(entry.first);
        // Emptied before the closes, so the end handlers that follow find nothing left to remove.
        slots_.clear();
        sessions_.clear();
        idleSince_.clear();
        released_.clear();
    }
    for (const auto& session : all) session->close();
}

std::int64_t AnyTLSSessionPool::generation() {
    std::lock_guard guard(lock_);
    return generation_;
}

std::size_t AnyTLSSessionPool::sessionCount() {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

std::size_t AnyTLSSessionPool::idleCount() {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [key, slot] : slots_) count += slot.idle.size();
    return count;
}

} // namespace muvelo
