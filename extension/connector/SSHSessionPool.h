#pragma once

// The pool of SSH connections: connections filed by proxy and connection-relevant settings, up to 32
// channels on each, one opening per key shared by every waiting caller, a growing refusal period after the
// server refused the credentials, idle connections swept, everything let go on a network change.
//
// What the pool needs of a connection, every field read and written under the connection's `lock`:
//   std::mutex lock;
//   int channelsInUse;  bool acceptsChannels;  bool shortOfChannels;  bool closedUnderLock;
//   std::vector<std::function<void()>> endHandlers;   // run once, outside the lock, when it ends
//   void close();                                     // asynchronous, on the connection's own queue
//   using Options = ...;  static std::string fingerprint(const Options&);  // the options' part of the key
//   static bool isCredentialRefusal(const std::exception_ptr&);
//   static std::exception_ptr closedError(std::string text);
// The connection gives a channel place back itself and closes itself when its last channel ends while it
// no longer accepts channels. The pool may take a connection's lock; a connection never waits for the pool.

#include "extension/connector/CarrierPoolSlots.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/model/ProxyConnectionDigest.h"
#include "shared/model/ProxyProfileDTO.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

template <class Connection>
class SSHSessionPool : public std::enable_shared_from_this<SSHSessionPool<Connection>> {
public:
    using Pointer = std::shared_ptr<Connection>;
    using Options = typename Connection::Options;

    struct Opening {
        ProxyProfileDTO proxy;
        Options options;
        int64_t seq = 0;
        double timeout = 0;
        // The clock the opening's deadline runs on: the one of the caller that started it.
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
        // How that caller reaches a front proxy; none: a server behind one cannot be reached.
        FrontProxyDialer front;
    };
    using Opener = std::function<asio::awaitable<Pointer>(Opening)>;

    using Key = CarrierPoolKey;

    static constexpr int channelsPerConnection = 32;
    static constexpr double idleLimit = 180;
    static constexpr double sweepPeriod = 30;
    static constexpr double firstRefusal = 60;
    static constexpr double longestRefusal = 600;

    SSHSessionPool(Opener open, std::function<void(std::string)> log, std::function<Date()> now = &Date::now)
        : open_(std::move(open)), log_(std::move(log)), now_(std::move(now)) {}

    static Key keyOf(const ProxyProfileDTO& profile, const Options& options) {
        return Key{profile.id, ProxyConnectionDigest::digest(profile) + Connection::fingerprint(options)};
    }

    // A connection with one channel place reserved for the caller. An opening it starts has `timeout`
    // on `clock`, and its front hop goes through `front`.
    asio::awaitable<Pointer> acquire(ProxyProfileDTO profile, Options options, double timeout,
                                     platform::runtime::Clock& clock = platform::runtime::Clock::system(),
                                     FrontProxyDialer front = {}) {
        auto self = this->shared_from_this();
        const Key key = keyOf(profile, options);
        std::vector<Pointer> closing;
        {
            std::lock_guard guard(lock_);
            closing = retireStaleKeys(profile.id, key);
        }
        closeEach(closing);
        bool freshArrivedClosed = false;
        for (;;) {
            co_await platform::runtime::checkCancellation();
            std::optional<platform::runtime::Task<Pointer>> task;
            {
                std::lock_guard guard(lock_);
                if (auto refusal = backoffs_.find(key); refusal != backoffs_.end() && now_() < refusal->second.until) {
                    std::rethrow_exception(refusal->second.error);
                }
                Slot& slot = slots_[key];
                std::erase_if(slot.open, [](const Pointer& c) { return closedUnderLock(c); });
                for (const Pointer& c : slot.open) {
                    if (takePlace(c)) {
                        idleSince_.erase(c.get());
                        co_return c;
                    }
                }
                if (!slot.open.empty() && !slot.opening) {
                    log_("SSH connection(s) for " + profile.name + " full (" + std::to_string(slot.open.size()) +
                         "); opening another");
                }
                if (!slot.opening) startOpening(profile, options, key, timeout, clock, front);
                task = slots_[key].opening->task;
            }
            Pointer fresh = co_await task->value();
            if (closedUnderLock(fresh)) {
                if (freshArrivedClosed) std::rethrow_exception(Connection::closedError("the server closed each new connection"));
                freshArrivedClosed = true;
            }
        }
    }

    // Takes a connection that turned out to be closed out of service and closes it.
    void discard(const Pointer& connection) {
        {
            std::lock_guard guard(lock_);
            for (auto& [key, slot] : slots_) std::erase(slot.open, connection);
        }
        connection->close();
    }

    void sweep() {
        std::vector<Pointer> closing;
        {
            std::lock_guard guard(lock_);
            closing = sweepLocked();
        }
        closeEach(closing);
    }

    void letGoAfterNetworkChange() {
        std::vector<Pointer> closing;
        {
            std::lock_guard guard(lock_);
            for (auto& [key, slot] : slots_) {
                slot.cancelOpening();
                for (const Pointer& c : slot.open) takeOutOfService(c, closing);
            }
            slots_.clear();
            log_("SSH: network changed, " + std::to_string(released_.size()) + " connection(s) let go of");
        }
        closeEach(closing);
    }

    void closeAll() {
        std::vector<Pointer> closing;
        {
            std::lock_guard guard(lock_);
            if (sweeper_) sweeper_->cancel();
            sweeper_.reset();
            for (auto& [key, slot] : slots_) {
                slot.cancelOpening();
                closing.insert(closing.end(), slot.open.begin(), slot.open.end());
            }
            closing.insert(closing.end(), released_.begin(), released_.end());
            slots_.clear();
            backoffs_.clear();
            idleSince_.clear();
            released_.clear();
        }
        closeEach(closing);
    }

    // For tests and diagnostics.
    std::size_t inService(const ProxyProfileDTO& profile, const Options& options) {
        std::lock_guard guard(lock_);
        auto it = slots_.find(keyOf(profile, options));
        return it == slots_.end() ? 0 : it->second.open.size();
    }
    std::size_t releasedCount() {
        std::lock_guard guard(lock_);
        return released_.size();
    }
    bool sweeperRunning() {
        std::lock_guard guard(lock_);
        return sweeper_.has_value();
    }
    bool refusing(const ProxyProfileDTO& profile, const Options& options) {
        std::lock_guard guard(lock_);
        return backoffs_.contains(keyOf(profile, options));
    }

private:
    using Slot = CarrierPoolSlot<Pointer>;
    struct Backoff {
        std::exception_ptr error;
        Date until;
        double length = 0;
    };

    static bool closedUnderLock(const Pointer& c) {
        std::lock_guard guard(c->lock);
        return c->closedUnderLock;
    }
    static void closeEach(const std::vector<Pointer>& connections) {
        for (const Pointer& c : connections) c->close();
    }

    bool takePlace(const Pointer& c) {
        std::lock_guard guard(c->lock);
        if (!c->acceptsChannels || c->shortOfChannels || c->closedUnderLock ||
            c->channelsInUse >= channelsPerConnection) {
            return false;
        }
        ++c->channelsInUse;
        return true;
    }

    // Out of service: no new channel; closed at once when it carries none, else by its last channel.
    void takeOutOfService(const Pointer& c, std::vector<Pointer>& closing) {
        bool unused;
        {
            std::lock_guard guard(c->lock);
            c->acceptsChannels = false;
            unused = c->channelsInUse == 0;
        }
        if (unused) closing.push_back(c);
        released_.push_back(c);
    }

    void startOpening(const ProxyProfileDTO& profile, const Options& options, const Key& key, double timeout,
                      platform::runtime::Clock& clock, const FrontProxyDialer& front) {
        Opening opening{profile, options, nextSeq_++, timeout, &clock, front};
        Opener open = open_;
        startCarrierOpening<SSHSessionPool, Pointer>(
            slots_, key, this->weak_from_this(), [open, opening]() { return open(opening); },
            [key](SSHSessionPool& pool, const Pointer& c, const UUID& token) { pool.adoptOpening(c, key, token); },
            [key](SSHSessionPool& pool, const std::exception_ptr& error, const UUID& token) {
                pool.openingFailed(key, token, error);
            });
    }

    static void reportEnd(std::weak_ptr<SSHSessionPool> weak, Pointer connection) {
        auto body = [weak, connection]() -> asio::awaitable<void> {
            // Ends are reported from the connection's queue or a pool section: never take the lock inline.
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(0));
            if (auto pool = weak.lock()) pool->connectionEnded(connection);
        };
        platform::runtime::Task<void>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
    }

    void adoptOpening(const Pointer& connection, const Key& key, const UUID& token) {
        std::vector<Pointer> closing;
        {
            std::lock_guard guard(lock_);
            backoffs_.erase(key);
            auto it = slots_.find(key);
            if (it != slots_.end() && it->second.finishOpening(token)) it->second.open.push_back(connection);
            else takeOutOfService(connection, closing);
            startSweeper();
        }
        // The end report is registered once the connection is filed, so that it always finds it there.
        std::weak_ptr<SSHSessionPool> weak = this->shared_from_this();
        bool endedAlready;
        {
            std::lock_guard guard(connection->lock);
            endedAlready = connection->closedUnderLock;
            if (!endedAlready) {
                // Weak on the connection too: its own handler list must not keep it alive.
                std::weak_ptr<Connection> weakConnection = connection;
                connection->endHandlers.push_back([weak, weakConnection] {
                    if (auto c = weakConnection.lock()) reportEnd(weak, c);
                });
            }
        }
        if (endedAlready) reportEnd(weak, connection);
        closeEach(closing);
    }

    void openingFailed(const Key& key, const UUID& token, const std::exception_ptr& error) {
        std::lock_guard guard(lock_);
        if (auto it = slots_.find(key); it != slots_.end()) it->second.finishOpening(token);
        if (!Connection::isCredentialRefusal(error)) return;
        auto previous = backoffs_.find(key);
        const double length =
            previous == backoffs_.end() ? firstRefusal : std::min(previous->second.length * 2, longestRefusal);
        backoffs_[key] = Backoff{error, now_().addingTimeInterval(length), length};
        log_("SSH: the server refused the credentials; new connections fail at once for " +
             std::to_string(static_cast<int64_t>(length)) + " s");
    }

    void connectionEnded(const Pointer& connection) {
        std::lock_guard guard(lock_);
        for (auto& [key, slot] : slots_) std::erase(slot.open, connection);
        std::erase(released_, connection);
        idleSince_.erase(connection.get());
    }

    std::vector<Pointer> retireStaleKeys(const UUID& proxyID, const Key& keeping) {
        std::vector<Pointer> closing;
        std::erase_if(backoffs_, [&](const auto& entry) { return entry.first.proxyID == proxyID && !(entry.first == keeping); });
        retireCarrierSlots(slots_, proxyID, keeping, [&](const Pointer& c) { takeOutOfService(c, closing); });
        return closing;
    }

    void startSweeper() {
        if (!sweeper_) sweeper_ = startCarrierSweeper(this->weak_from_this(), sweepPeriod);
    }

    std::vector<Pointer> sweepLocked() {
        const Date t = now_();
        std::vector<Pointer> closing;
        std::erase_if(released_, [](const Pointer& c) { return closedUnderLock(c); });
        sweepCarrierSlots(slots_, released_.empty(), sweeper_,
                          [&](const Pointer& c) { return shouldEvict(c, t, closing); });
        return closing;
    }

    bool shouldEvict(const Pointer& c, Date t, std::vector<Pointer>& closing) {
        bool closed;
        int channels;
        {
            std::lock_guard guard(c->lock);
            closed = c->closedUnderLock;
            channels = c->channelsInUse;
        }
        if (closed || channels > 0) {
            idleSince_.erase(c.get());
            return closed;
        }
        auto [since, inserted] = idleSince_.emplace(c.get(), t);
        if (t.timeIntervalSince(since->second) < idleLimit) return false;
        idleSince_.erase(since);
        closing.push_back(c);
        return true;
    }

    // Guards everything below; held for short, synchronous sections only, never across a wait.
    std::mutex lock_;
    const Opener open_;
    const std::function<void(std::string)> log_;
    const std::function<Date()> now_;
    CarrierPoolSlots<Pointer> slots_;
    std::map<Key, Backoff> backoffs_;
    std::map<const void*, Date> idleSince_;
    std::vector<Pointer> released_;
    int64_t nextSeq_ = 1;
    std::optional<platform::runtime::Task<void>> sweeper_;
};

} // namespace muvelo
