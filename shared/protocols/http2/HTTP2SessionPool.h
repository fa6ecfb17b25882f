#pragma once

// The process-wide pool of HTTP/2 sessions to proxy servers. Sessions are filed by proxy and by the digest
// of its connection settings; a caller gets a live session with one stream place already reserved for it.
// There is at most one opening per key, which every caller that finds no room waits for. A caller under
// XMUX limits (XHTTP) also gets a ticket of the session's XMUX use, drawn when the session is first taken
// under limits. A sweep every 15 seconds closes sessions idle for 60 and idle ones whose XMUX use is
// spent; a network change retires every session, the provider's stop closes them all.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Task.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/XMUXConnectionUse.h"
#include "shared/options/XMUXLimits.h"
#include "shared/protocols/http2/HTTP2Session.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class HTTP2SessionPool : public std::enable_shared_from_this<HTTP2SessionPool> {
public:
    using Session = HTTP2Session;
    using Pointer = std::shared_ptr<HTTP2Session>;
    // Dials, starts and returns a new session for the profile within the timeout (seconds), reaching a
    // front proxy through the dialer of the caller whose take started the opening.
    using Opener = std::function<asio::awaitable<Pointer>(ProxyProfileDTO, double, FrontProxyDialer)>;
    struct Acquired {
        Pointer session;
        std::shared_ptr<XMUXTicket> ticket;  // only under XMUX limits; its holder ends it
    };

    static constexpr double sweepInterval = 15;
    static constexpr double idleLimit = 60;
    // How often a caller held back by XMUX's connection limit looks for a place again.
    static constexpr double placeRetryInterval = 0.02;

    // Without `sweepsByItself` nothing calls sweep() but the owner (tests, with their own clock).
    HTTP2SessionPool(Opener open, std::function<void(std::string)> log, std::function<Date()> now = &Date::now,
                     bool sweepsByItself = true, std::function<Bytes(std::size_t)> randomBytes = {});

    // A session with one stream place reserved for the caller, who gives it back through the session
    // (its stream's end, or releaseStream). Throws the opening's error unchanged, connectionClosed when
    // two fresh sessions in a row had already ended, or CancellationError. An opening it starts reaches a
    // front proxy through `front` (none: a proxy behind one cannot be opened).
    asio::awaitable<Acquired> acquire(ProxyProfileDTO profile, double timeout, FrontProxyDialer front = {});
    // The same under XMUX limits when they are given: a session is taken only when its XMUX use admits one
    // more ticket (the use's lock held while the stream place is reserved), and the ticket comes with it.
    // Once as many sessions as XMUX's connection limit take streams (a spent one no longer counts) and
    // none has room, no other is opened: the caller waits for a place until the timeout, then gets
    // noStreamAvailable.
    asio::awaitable<Acquired> acquire(ProxyProfileDTO profile, std::optional<XMUXLimits> xmux, double timeout,
                                      FrontProxyDialer front = {});
    // Forgets the session (and its XMUX use) and closes it with GOAWAY NO_ERROR.
    void discard(const Pointer& session);
    void log(std::string line) const { log_(std::move(line)); }

    void sweep();
    // No session takes a new stream any more: idle ones close, the others finish their streams.
    void letGoOnNetworkChange();
    // Every session is closed at once, whatever it carries, and the pool forgets it.
    void closeAll();

    // For tests and diagnostics: sessions offered for the profile, sessions retired and still alive.
    std::pair<std::size_t, std::size_t> counts(const ProxyProfileDTO& profile);
    bool sweeperRunning();

private:
    struct Key {
        std::string proxyID;
        std::string digest;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Opening {
        UUID token;
        std::optional<platform::runtime::Task<Pointer>> task;
    };
    struct Slot {
        std::vector<Pointer> open;  // first fit, in the order they joined
        std::optional<Opening> opening;
        // XMUX's limit on the sessions that take streams, drawn at the key's first take under limits.
        bool connectionsDrawn = false;
        std::optional<int64_t> maxConnections;
    };

    static Key keyOf(const ProxyProfileDTO& profile);
    std::optional<Acquired> tryTake(const Pointer& session, const std::optional<XMUXLimits>& xmux);
    bool atConnectionLimit(Slot& slot, const std::optional<XMUXLimits>& xmux);
    void startOpening(const ProxyProfileDTO& profile, const Key& key, double timeout, FrontProxyDialer front);
    void openingSucceeded(const Pointer& session, const Key& key, const UUID& token);
    void openingFailed(const Key& key, const UUID& token);
    void sessionEnded(const Pointer& session);
    void retireStaleKeys(const ProxyProfileDTO& profile, const Key& keeping);
    void ensureSweeper();
    bool shouldDrop(const Pointer& session, Date now);

    std::mutex lock_;  // guards everything below; never held across a wait
    const Opener open_;
    const std::function<void(std::string)> log_;
    const std::function<Date()> now_;
    const bool sweepsByItself_;
    std::map<Key, Slot> slots_;
    std::map<const HTTP2Session*, Date> idleSince_;
    const std::function<Bytes(std::size_t)> randomBytes_;
    std::map<const HTTP2Session*, std::shared_ptr<XMUXConnectionUse>> xmuxUses_;
    std::vector<Pointer> released_;
    std::optional<platform::runtime::Task<void>> sweeper_;
};

} // namespace muvelo
