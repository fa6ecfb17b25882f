#pragma once

// The XMUX accounting of one pooled carrier: limits drawn once from the XHTTP settings' ranges, and the
// counters of tickets out, tickets ever given and HTTP requests made. It sits beside the limits, below
// every user: the HTTP/2 session pool, the XHTTP requesters and the extension's QUIC carrier pools.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "shared/options/XMUXLimits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace muvelo {

class XMUXTicket;

class XMUXConnectionUse {
public:
    XMUXConnectionUse(const XMUXLimits& limits, Date now, const std::function<Bytes(std::size_t)>& randomBytes);

    const std::optional<int64_t> maxConcurrency;
    const std::optional<int64_t> maxReuseTimes;
    const std::optional<int64_t> maxRequestTimes;
    const std::optional<Date> reusableUntil;

    // Guards the three counters.
    std::mutex lock;
    int64_t carrying = 0;
    int64_t carried = 0;
    int64_t requests = 0;

    // No more tickets at that time. The caller holds `lock`.
    bool isSpent(Date at) const;

    // A place for one more stream at that time, or none when the connection is spent, carries as many
    // streams as it may at once, or is itself full (`carrierFull`). Takes the lock.
    static std::shared_ptr<XMUXTicket> take(const std::shared_ptr<XMUXConnectionUse>& use, Date at, bool carrierFull);
    // The same with the carrier's own place taken last, under this use's lock: `takePlace` reserves it and
    // says whether it could; it runs only when every limit of the use allows one more.
    static std::shared_ptr<XMUXTicket> take(const std::shared_ptr<XMUXConnectionUse>& use, Date at,
                                            const std::function<bool()>& takePlace);
    // One more HTTP request sent on the connection. Takes the lock.
    void countRequest();

    // The most connections a pool keeps taking streams for one proxy under these limits (the defaults'
    // when all are absent), drawn once per proxy; none means no limit.
    static std::optional<int64_t> drawMaxConnections(const XMUXLimits& limits,
                                                     const std::function<Bytes(std::size_t)>& randomBytes);

private:
    struct Drawn {
        std::optional<int64_t> maxConcurrency, maxReuseTimes, maxRequestTimes;
        std::optional<Date> reusableUntil;
    };
    XMUXConnectionUse(Drawn drawn);
    static Drawn draw(const XMUXLimits& limits, Date now, const std::function<Bytes(std::size_t)>& randomBytes);
};

// One place taken on a carrier; ending it gives the place back once, however often it is called.
class XMUXTicket {
public:
    explicit XMUXTicket(std::shared_ptr<XMUXConnectionUse> use) : use_(std::move(use)) {}
    void end();
    const std::shared_ptr<XMUXConnectionUse>& use() const { return use_; }

private:
    std::shared_ptr<XMUXConnectionUse> use_;
    std::mutex lock_;
    bool hasEnded_ = false;
};

} // namespace muvelo
