#pragma once

// The pool of QUIC-based carriers of one kind (HTTP/3, Hysteria2, TUIC): connections filed by proxy and
// connection-relevant settings, one opening per key shared by every waiting caller, places taken under the
// stream limit and the XMUX limits, idle connections swept, everything let go on a network change.
//
// What the pool needs of a carrier (the pooled QUIC connection). The checks answer from the state the
// carrier's own queue keeps, read under the carrier's lock, so the pool never blocks on that queue:
//   bool hasEnded() const;  bool isIdle() const;  bool isAtStreamLimit() const;
//   std::exception_ptr endError() const;                        // once ended
//   void onEnd(std::function<void(std::exception_ptr)> handler); // once, on its queue; at once if ended
//   void close(std::string reason);                             // asynchronous, on its queue
//   std::shared_ptr<platform::net::Connection> openStream();    // throws when no stream can be opened
// (The pool's own queue may wait on a carrier; a carrier never waits on the pool.)

#include "extension/connector/CarrierPoolSlots.h"
#include "extension/connector/ProxyConnector.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/model/ProxyConnectionDigest.h"
#include "shared/model/ProxyProfileDTO.h"
#include "platform/net/Connection.h"
#include "shared/options/XMUXConnectionUse.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

inline constexpr const char* poolCloseReason = "closed by Muvelo";

// What one key (a proxy and its settings) may hold at once. A carrier that is full is joined by another,
// but a server that keeps every carrier full (one that allows no stream, or XMUX limits of one use)
// must not make the pool open carriers without end.
inline constexpr std::size_t maximumCarriersPerKey = 64;
// How often a caller held back by XMUX's connection limit looks for a place again (seconds).
inline constexpr double placeRetryInterval = 0.02;

template <class Connection>
class QUICProxyPool : public std::enable_shared_from_this<QUICProxyPool<Connection>> {
public:
    using Pointer = std::shared_ptr<Connection>;
    using Opener = std::function<asio::awaitable<Pointer>(ProxyProfileDTO, double)>;
    struct Acquired {
        Pointer connection;
        std::shared_ptr<XMUXTicket> ticket;  // only under XMUX limits
    };

    QUICProxyPool(std::string name, Opener open, std::function<void(std::string)> log,
                  std::function<Date()> now = &Date::now,
                  std::function<Bytes(std::size_t)> randomBytes = &platform::crypto::SecureRandom::bytes)
        : name_(std::move(name)), open_(std::move(open)), log_(std::move(log)),
          now_(std::move(now)), randomBytes_(std::move(randomBytes)) {}

    const std::string& name() const { return name_; }

    // A connection with room for the caller, and its XMUX ticket when limits are given. Throws the error
    // of a failed opening, or the end error of a fresh connection that has ended twice over. Once as many
    // connections as XMUX's connection limit take streams (a spent one no longer counts) and none has
    // room, no other is opened: the caller waits for a place until the timeout, then gets connectionFailed.
    asio::awaitable<Acquired> acquire(ProxyProfileDTO profile, std::optional<XMUXLimits> xmux, double timeout) {
        auto self = this->shared_from_this();
        co_return co_await self->acquireLocked(std::move(profile), std::move(xmux), timeout);
    }

    // The caller's work on a carrier and a stream opened on it; run once more on another carrier when the
    // carrier turns out to have ended.
    template <class R>
    asio::awaitable<R> withConnection(ProxyProfileDTO profile, std::optional<XMUXLimits> xmux, double timeout,
                                      std::function<asio::awaitable<R>(Pointer, std::shared_ptr<platform::net::Connection>,
                                                                       std::shared_ptr<XMUXTicket>)> work) {
        for (int attempt = 0;; ++attempt) {
            Acquired acquired = co_await acquire(profile, xmux, timeout);
            std::exception_ptr failure;
            std::optional<R> result;
            try {
                Pointer c = acquired.connection;
                auto stream = c->openStream();
                result.emplace(co_await work(acquired.connection, std::move(stream), acquired.ticket));
            } catch (...) {
                failure = std::current_exception();
            }
            if (result) co_return std::move(*result);
            if (acquired.ticket) acquired.ticket->end();
            if (!ended(acquired.connection)) std::rethrow_exception(failure);
            log_(name_ + " connection to " + profile.host + ":" + std::to_string(profile.port) + " had closed (" +
                 exceptionText(failure) + "); opening a new one");
            discard(acquired.connection);
            if (attempt == 1) std::rethrow_exception(failure);
        }
    }

    // A UDP session on a carrier of the proxy; once more on another carrier when the first turns out to
    // have ended. Needs `openUDPSession()` of the carrier.
    template <class C = Connection>
    auto openUDPSession(ProxyProfileDTO profile, double timeout)
        -> asio::awaitable<decltype(std::declval<C&>().openUDPSession())> {
        using Session = decltype(std::declval<C&>().openUDPSession());
        for (int attempt = 0;; ++attempt) {
            Acquired acquired = co_await acquire(profile, std::nullopt, timeout);
            std::exception_ptr failure;
            try {
                Session session = acquired.connection->openUDPSession();
                co_return session;
            } catch (...) {
                failure = std::current_exception();
            }
            if (!ended(acquired.connection) || attempt == 1) std::rethrow_exception(failure);
            discard(acquired.connection);
        }
    }

    void discard(const Pointer& connection) {
        {
            std::lock_guard guard(lock_);
            for (auto& [key, slot] : slots_) removeFrom(slot.open, connection);
            xmuxUses_.erase(connection.get());
        }
        connection->close(poolCloseReason);
    }

    void sweep() {
        std::vector<Pointer> closing;
        {
            std::lock_guard guard(lock_);
            closing = sweepLocked();
        }
        for (auto& c : closing) c->close(poolCloseReason);
    }

    void letGoAfterNetworkChange() {
        std::lock_guard guard(lock_);
        {
            for (auto& [key, slot] : slots_) released_.insert(released_.end(), slot.open.begin(), slot.open.end());
            slots_.clear();
            xmuxUses_.clear();
            connectionLimits_.clear();
            log_(name_ + ": network changed, " + std::to_string(released_.size()) + " connection(s) let go of");
        }
    }

    void closeAll() {
        std::lock_guard guard(lock_);
        {
            if (sweeper_) sweeper_->cancel();
            sweeper_.reset();
            for (auto& [key, slot] : slots_) {
                slot.cancelOpening();
                for (auto& c : slot.open) c->close(poolCloseReason);
            }
            for (auto& c : released_) c->close(poolCloseReason);
            slots_.clear();
            idleSince_.clear();
            xmuxUses_.clear();
            connectionLimits_.clear();
            released_.clear();
        }
    }

    // For tests and diagnostics: connections in service for the key, and out of service.
    std::pair<std::size_t, std::size_t> counts(const ProxyProfileDTO& profile) {
        std::lock_guard guard(lock_);
        auto it = slots_.find(keyOf(profile));
        return std::make_pair(it == slots_.end() ? std::size_t(0) : it->second.open.size(), released_.size());
    }
    bool sweeperRunning() {
        std::lock_guard guard(lock_);
        return sweeper_.has_value();
    }

private:
    using Slot = CarrierPoolSlot<Pointer>;
    struct TakeResult {
        bool usable = false;
        std::shared_ptr<XMUXTicket> ticket;
    };

    static CarrierPoolKey keyOf(const ProxyProfileDTO& profile) {
        return CarrierPoolKey{profile.id, ProxyConnectionDigest::digest(profile)};
    }
    static void removeFrom(std::vector<Pointer>& list, const Pointer& c) {
        list.erase(std::remove(list.begin(), list.end(), c), list.end());
    }
    static bool ended(const Pointer& c) { return c->hasEnded(); }
    static bool idle(const Pointer& c) { return c->isIdle(); }
    static bool atStreamLimit(const Pointer& c) { return c->isAtStreamLimit(); }

    asio::awaitable<Acquired> acquireLocked(ProxyProfileDTO profile, std::optional<XMUXLimits> xmux, double timeout) {
        const CarrierPoolKey key = keyOf(profile);
        {
            std::lock_guard guard(lock_);
            retireStaleKeys(profile.id, key);
        }
        bool retried = false;
        bool toldWaiting = false;
        // NaN and negatives wait not at all, and no wait outlasts a day.
        const double waitLimit = timeout > 0 ? std::min(timeout, 86'400.0) : 0;
        const auto giveUp = platform::runtime::Clock::system().continuousNow() +
            std::chrono::duration_cast<platform::runtime::ContinuousInstant::duration>(std::chrono::duration<double>(waitLimit));
        for (;;) {
            std::optional<platform::runtime::Task<Pointer>> task;
            std::optional<int64_t> waitingAt;
            {
                std::lock_guard guard(lock_);
                Slot& slot = slots_[key];
                slot.open.erase(
                    std::remove_if(slot.open.begin(), slot.open.end(), [](const Pointer& c) { return ended(c); }),
                    slot.open.end());
                for (const Pointer& c : slot.open) {
                    TakeResult take = takePlace(c, xmux);
                    if (take.usable) co_return Acquired{c, take.ticket};
                }
                if (!slot.opening) waitingAt = connectionLimitReached(key, slot, xmux);
                if (waitingAt && !toldWaiting) {
                    log_(name_ + " connection(s) for " + profile.name + " at XMUX's limit of " +
                         std::to_string(*waitingAt) + " connection(s); waiting for a place");
                    toldWaiting = true;
                }
                if (!waitingAt) {
                    if (!slot.opening && slot.open.size() >= maximumCarriersPerKey) {
                        throw ProxyConnectorError::connectionFailed(name_ + ": the " +
                                                                    std::to_string(slot.open.size()) +
                                                                    " connections for " + profile.name +
                                                                    " are all full");
                    }
                    if (!slot.open.empty() && !slot.opening) {
                        log_(name_ + " connection(s) for " + profile.name + " " +
                             (xmux ? "full or at XMUX's limits" : "full") + " (" +
                             std::to_string(slot.open.size()) + "); opening another");
                    }
                    if (!slot.opening) startOpening(profile, key, timeout);
                    task = slots_[key].opening->task;
                }
            }
            if (waitingAt) {
                if (platform::runtime::Clock::system().continuousNow() >= giveUp)
                    throw ProxyConnectorError::connectionFailed(name_ + ": the " + std::to_string(*waitingAt) +
                                                                " connection(s) for " + profile.name +
                                                                " allowed by XMUX had no place in time");
                co_await platform::runtime::sleepFor(platform::runtime::Seconds(placeRetryInterval));
                continue;
            }
            Pointer fresh = co_await task->value();
            if (ended(fresh)) {
                if (retried) {
                    // An ended carrier is no success: the caller gets the reason it ended.
                    std::exception_ptr why = fresh->endError();
                    if (!why) why = std::make_exception_ptr(std::runtime_error(name_ + " connection ended"));
                    std::rethrow_exception(why);
                }
                retried = true;
                continue;
            }
            std::lock_guard guard(lock_);
            TakeResult take = takePlace(fresh, xmux);
            if (take.usable) co_return Acquired{fresh, take.ticket};
        }
    }

    // Under the lock: XMUX's limit when the key's carriers that still take streams (a spent use no longer
    // does) have reached it, else none. The limit is drawn at the key's first take under limits.
    std::optional<int64_t> connectionLimitReached(const CarrierPoolKey& key, const Slot& slot,
                                                  const std::optional<XMUXLimits>& xmux) {
        if (!xmux) return std::nullopt;
        auto drawn = connectionLimits_.find(key);
        if (drawn == connectionLimits_.end())
            drawn = connectionLimits_.emplace(key, XMUXConnectionUse::drawMaxConnections(*xmux, randomBytes_)).first;
        if (!drawn->second) return std::nullopt;
        const Date t = now_();
        int64_t taking = 0;
        for (const Pointer& c : slot.open) {
            if (auto use = xmuxUses_.find(c.get()); use != xmuxUses_.end()) {
                std::lock_guard guard(use->second->lock);
                if (use->second->isSpent(t)) continue;
            }
            ++taking;
        }
        if (taking < *drawn->second) return std::nullopt;
        return drawn->second;
    }

    TakeResult takePlace(const Pointer& c, const std::optional<XMUXLimits>& xmux) {
        if (!xmux) return TakeResult{!atStreamLimit(c), nullptr};
        const Date t = now_();
        auto& use = xmuxUses_[c.get()];
        if (!use) use = std::make_shared<XMUXConnectionUse>(*xmux, t, randomBytes_);
        std::shared_ptr<XMUXTicket> ticket = XMUXConnectionUse::take(use, t, atStreamLimit(c));
        if (!ticket) return {};
        return TakeResult{true, std::move(ticket)};
    }

    void startOpening(const ProxyProfileDTO& profile, const CarrierPoolKey& key, double timeout) {
        Opener open = open_;
        const std::string label = profile.name;
        startCarrierOpening<QUICProxyPool, Pointer>(
            slots_, key, this->weak_from_this(),
            [open, profile, timeout]() { return open(profile, timeout); },
            [key, label](QUICProxyPool& pool, const Pointer& c, const UUID& token) { pool.adoptOpening(c, key, token, label); },
            [key](QUICProxyPool& pool, const std::exception_ptr&, const UUID& token) { pool.abandonOpening(key, token); });
    }

    void adoptOpening(const Pointer& connection, const CarrierPoolKey& key, const UUID& token, const std::string& label) {
        std::weak_ptr<QUICProxyPool> weak = this->shared_from_this();
        connection->onEnd([weak, connection, key, label](std::exception_ptr error) {
            if (auto pool = weak.lock()) pool->connectionEnded(connection, key, error, label);
        });
        std::lock_guard guard(lock_);
        auto it = slots_.find(key);
        if (it != slots_.end() && it->second.finishOpening(token)) it->second.open.push_back(connection);
        else released_.push_back(connection);
        startSweeper();
    }

    void abandonOpening(const CarrierPoolKey& key, const UUID& token) {
        std::lock_guard guard(lock_);
        if (auto it = slots_.find(key); it != slots_.end()) it->second.finishOpening(token);
    }

    void connectionEnded(const Pointer& connection, const CarrierPoolKey& key, const std::exception_ptr& error,
                         const std::string& label) {
        std::lock_guard guard(lock_);
        if (auto it = slots_.find(key); it != slots_.end()) removeFrom(it->second.open, connection);
        removeFrom(released_, connection);
        idleSince_.erase(connection.get());
        xmuxUses_.erase(connection.get());
        log_(name_ + " connection for " + label + " ended: " + (error ? exceptionText(error) : std::string("closed")));
    }

    void retireStaleKeys(const UUID& proxyID, const CarrierPoolKey& keeping) {
        retireCarrierSlots(slots_, proxyID, keeping, [this](const Pointer& c) {
            released_.push_back(c);
            xmuxUses_.erase(c.get());
        });
        std::erase_if(connectionLimits_, [&](const auto& entry) { return !slots_.count(entry.first); });
    }

    void startSweeper() {
        if (!sweeper_) sweeper_ = startCarrierSweeper(this->weak_from_this(), 15);
    }

    std::vector<Pointer> sweepLocked() {
        const Date t = now_();
        std::vector<Pointer> keep, closing;
        for (auto& c : released_) {
            if (ended(c) || idle(c)) closing.push_back(c);
            else keep.push_back(c);
        }
        released_ = std::move(keep);
        sweepCarrierSlots(slots_, released_.empty(), sweeper_, [&](const Pointer& c) {
            if (!shouldEvict(c, t)) return false;
            closing.push_back(c);
            return true;
        });
        return closing;
    }

    bool shouldEvict(const Pointer& c, Date t) {
        if (!idle(c)) {
            idleSince_.erase(c.get());
            return false;
        }
        if (auto use = xmuxUses_.find(c.get()); use != xmuxUses_.end()) {
            bool spent;
            {
                std::lock_guard guard(use->second->lock);
                spent = use->second->isSpent(t);
            }
            if (spent) {
                idleSince_.erase(c.get());
                xmuxUses_.erase(use);
                return true;
            }
        }
        auto [since, inserted] = idleSince_.emplace(c.get(), t);
        if (t.timeIntervalSinceReferenceDate - since->second.timeIntervalSinceReferenceDate >= 60) {
            idleSince_.erase(since);
            xmuxUses_.erase(c.get());
            return true;
        }
        return false;
    }

    // Guards everything below; held for short, synchronous sections only, never across a wait.
    std::mutex lock_;
    const std::string name_;
    const Opener open_;
    const std::function<void(std::string)> log_;
    const std::function<Date()> now_;
    const std::function<Bytes(std::size_t)> randomBytes_;
    CarrierPoolSlots<Pointer> slots_;
    std::map<const void*, Date> idleSince_;
    std::map<const void*, std::shared_ptr<XMUXConnectionUse>> xmuxUses_;
    std::map<CarrierPoolKey, std::optional<int64_t>> connectionLimits_;  // XMUX's, drawn once per key
    std::vector<Pointer> released_;
    std::optional<platform::runtime::Task<void>> sweeper_;
};

} // namespace muvelo
