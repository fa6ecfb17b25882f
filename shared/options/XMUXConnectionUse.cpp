#include "shared/options/XMUXConnectionUse.h"

#include <algorithm>
#include <limits>

namespace muvelo {

XMUXConnectionUse::Drawn XMUXConnectionUse::draw(const XMUXLimits& given, Date now,
                                                 const std::function<Bytes(std::size_t)>& randomBytes) {
    const XMUXLimits& limits = given.isEmpty() ? XMUXLimits::defaultLimits() : given;
    auto drawOne = [&](const std::optional<XHTTPRange>& range) -> std::optional<int64_t> {
        if (!range) return std::nullopt;
        const int64_t value = range->draw(randomBytes);
        if (value < 1) return std::nullopt;
        return value;
    };
    Drawn d;
    d.maxConcurrency = drawOne(limits.maxConcurrency);
    d.maxReuseTimes = drawOne(limits.cMaxReuseTimes);
    d.maxRequestTimes = drawOne(limits.hMaxRequestTimes);
    if (auto seconds = drawOne(limits.hMaxReusableSecs)) d.reusableUntil = now.addingTimeInterval(double(*seconds));
    return d;
}

std::optional<int64_t> XMUXConnectionUse::drawMaxConnections(const XMUXLimits& given,
                                                             const std::function<Bytes(std::size_t)>& randomBytes) {
    const XMUXLimits& limits = given.isEmpty() ? XMUXLimits::defaultLimits() : given;
    if (!limits.maxConnections) return std::nullopt;
    const int64_t value = limits.maxConnections->draw(randomBytes);
    if (value < 1) return std::nullopt;
    return value;
}

XMUXConnectionUse::XMUXConnectionUse(Drawn d)
    : maxConcurrency(d.maxConcurrency), maxReuseTimes(d.maxReuseTimes), maxRequestTimes(d.maxRequestTimes),
      reusableUntil(d.reusableUntil) {}

XMUXConnectionUse::XMUXConnectionUse(const XMUXLimits& limits, Date now,
                                     const std::function<Bytes(std::size_t)>& randomBytes)
    : XMUXConnectionUse(draw(limits, now, randomBytes)) {}

bool XMUXConnectionUse::isSpent(Date at) const {
    constexpr int64_t largest = std::numeric_limits<int64_t>::max();
    if (carried >= maxReuseTimes.value_or(largest)) return true;
    if (requests >= maxRequestTimes.value_or(largest)) return true;
    return reusableUntil && at >= *reusableUntil;
}

std::shared_ptr<XMUXTicket> XMUXConnectionUse::take(const std::shared_ptr<XMUXConnectionUse>& use, Date at,
                                                    bool carrierFull) {
    return take(use, at, [carrierFull] { return !carrierFull; });
}

std::shared_ptr<XMUXTicket> XMUXConnectionUse::take(const std::shared_ptr<XMUXConnectionUse>& use, Date at,
                                                    const std::function<bool()>& takePlace) {
    {
        std::lock_guard guard(use->lock);
        const int64_t concurrency = use->maxConcurrency.value_or(std::numeric_limits<int64_t>::max());
        if (use->isSpent(at) || use->carrying >= concurrency || !takePlace()) return nullptr;
        ++use->carrying;
        ++use->carried;
    }
    return std::make_shared<XMUXTicket>(use);
}

void XMUXConnectionUse::countRequest() {
    std::lock_guard guard(lock);
    ++requests;
}

void XMUXTicket::end() {
    {
        std::lock_guard guard(lock_);
        if (hasEnded_) return;
        hasEnded_ = true;
    }
    std::lock_guard guard(use_->lock);
    use_->carrying = std::max<int64_t>(use_->carrying - 1, 0);
}

} // namespace muvelo
