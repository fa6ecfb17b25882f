#pragma once

// A pool of AnyTLS sessions. A session carries one stream at a time, so the pool lends
// each out to one flow and takes it back when its stream is over; the most recently opened idle session
// is lent first, so older ones age out through the 30-second sweep. Sessions are shared only between
// flows of one proxy with the same connection settings; a change of those settings, a network change and
// the provider's stop let sessions go.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "extension/connector/CarrierPoolSlots.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/anytls/AnyTLSPaddingScheme.h"
#include "shared/transport/AnyTLSSession.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class TLSClientIdentityCache;

class AnyTLSSessionPool {
public:
    struct Opening {
        ProxyProfileDTO proxy;
        std::int64_t seq = 0;
        AnyTLSPaddingScheme paddingScheme;
        std::function<void(AnyTLSPaddingScheme)> onPaddingScheme;
        double timeout = 0;
        // The opening's deadlines, and the new session's, run on the clock of the caller that asked for it.
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
        // How that caller reaches a front proxy; none: a server behind one cannot be reached.
        FrontProxyDialer front;
    };
    using Open = std::function<asio::awaitable<std::shared_ptr<AnyTLSSession>>(Opening)>;

    struct Acquired {
        std::shared_ptr<AnyTLSSession> session;
        bool reused = false;
    };

    static constexpr double idleLimitSeconds = 30;
    static constexpr double sweepIntervalSeconds = 30;

    // The live pool: sessions opened by the connector, their TLS identities built through `identities`, the
    // system's dates.
    AnyTLSSessionPool(std::shared_ptr<TLSClientIdentityCache> identities, std::function<void(std::string)> log);
    AnyTLSSessionPool(Open open, std::function<void(std::string)> log, std::function<Date()> now);
    ~AnyTLSSessionPool();
    AnyTLSSessionPool(const AnyTLSSessionPool&) = delete;
    AnyTLSSessionPool& operator=(const AnyTLSSessionPool&) = delete;

    // The live pool's log: its lines at info level in "proxy".
    static std::function<void(std::string)> proxyLog();

    // An idle session of the proxy, lent out, or a new one opened on `clock`, its front hop through
    // `front`; the opening's errors unchanged.
    asio::awaitable<Acquired> acquire(ProxyProfileDTO profile, double timeout,
                                      platform::runtime::Clock& clock = platform::runtime::Clock::system(),
                                      FrontProxyDialer front = {});

    // Closes idle sessions that ended or have been idle for 30 seconds or more.
    void sweep();
    // Idle sessions close; lent-out ones and those still opening close when they come back.
    void letGoOnNetworkChange();
    // Every session is closed and the pool forgets it.
    void closeAll();
    std::int64_t generation();
    // Sessions the pool knows, and those of them idle.
    std::size_t sessionCount();
    std::size_t idleCount();

private:
    using Key = CarrierPoolKey;
    struct Slot {
        std::vector<std::shared_ptr<AnyTLSSession>> idle;  // ascending seq
        std::int64_t nextSeq = 1;
        AnyTLSPaddingScheme paddingScheme = AnyTLSPaddingScheme::defaultScheme();
    };
    using Identity = const AnyTLSSession*;

    void sessionBecameIdle(const std::shared_ptr<AnyTLSSession>& session);
    void forget(const std::shared_ptr<AnyTLSSession>& session);
    void updatePaddingScheme(const Key& key, AnyTLSPaddingScheme scheme);
    // Under the lock; returns the sessions to close once the lock is left.
    std::vector<std::shared_ptr<AnyTLSSession>> retireStaleKeys(const UUID& proxyID, const Key& key);
    void startSweeperIfNeeded();
    void scheduleSweep();

    const Open open_;
    const std::function<void(std::string)> log_;
    const std::function<Date()> now_;
    // Lets callbacks that outlive a call reach the pool only while it exists: the pool's end clears it
    // under its lock, and a callback holds that lock while it calls in.
    struct Handle {
        explicit Handle(AnyTLSSessionPool* pool) : pool(pool) {}
        std::recursive_mutex lock;
        AnyTLSSessionPool* pool;
    };
    // Calls `use` with the pool under the handle's lock; nothing once the pool has gone.
    template <class F>
    static void withPool(const std::weak_ptr<Handle>& weak, F&& use) {
        const auto handle = weak.lock();
        if (!handle) return;
        std::lock_guard guard(handle->lock);
        if (handle->pool != nullptr) use(*handle->pool);
    }
    const std::shared_ptr<Handle> self_;
    const platform::runtime::SerialQueue sweepQueue_;

    std::mutex lock_;
    std::map<Key, Slot> slots_;
    std::map<Identity, std::pair<std::shared_ptr<AnyTLSSession>, Key>> sessions_;
    std::map<Identity, Date> idleSince_;
    std::set<Identity> released_;
    std::int64_t generation_ = 0;
    std::optional<platform::runtime::WorkItem> sweeper_;
};

} // namespace muvelo
