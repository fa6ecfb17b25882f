// The XMUX record of one multiplexed connection: values drawn from the limits' ranges, the moment it is
// spent, and tickets taken, counted and given back.

#include "shared/options/XMUXConnectionUse.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace muvelo {
namespace {

// Each draw of eight bytes reads as the next number of the script, big-endian; zero once it is used up.
std::function<Bytes(std::size_t)> drawing(std::vector<uint64_t> numbers) {
    auto script = std::make_shared<std::deque<uint64_t>>(numbers.begin(), numbers.end());
    return [script](std::size_t count) {
        Bytes out(count, 0);
        const uint64_t next = script->empty() ? 0 : script->front();
        if (!script->empty()) script->pop_front();
        for (std::size_t i = 0; i < count && i < 8; ++i) out[count - 1 - i] = static_cast<uint8_t>(next >> (8 * i));
        return out;
    };
}

TEST(XMUXConnectionUse, DrawsEachLimitOnceBelowTheRangesTop) {
    XMUXLimits limits;
    limits.maxConcurrency = XHTTPRange{5, 8};
    std::vector<int64_t> drawn;
    for (uint64_t r : {0u, 1u, 2u, 3u, 5u}) drawn.push_back(*XMUXConnectionUse(limits, Date{0}, drawing({r})).maxConcurrency);
    EXPECT_EQ(drawn, (std::vector<int64_t>{5, 6, 7, 5, 7}));

    XMUXLimits all;
    all.maxConcurrency = XHTTPRange{0, 1};      // draws 0: no limit
    all.cMaxReuseTimes = XHTTPRange{2, 2};
    all.hMaxRequestTimes = XHTTPRange{16, 32};
    all.hMaxReusableSecs = XHTTPRange{60, 60};
    const XMUXConnectionUse use(all, Date{1000}, drawing({4}));  // only the wide range draws
    EXPECT_FALSE(use.maxConcurrency);
    EXPECT_EQ(use.maxReuseTimes, 2);
    EXPECT_EQ(use.maxRequestTimes, 20);
    ASSERT_TRUE(use.reusableUntil);
    EXPECT_EQ(use.reusableUntil->timeIntervalSinceReferenceDate, 1060);
}

TEST(XMUXConnectionUse, IsSpentFromTheExactMomentOrCount) {
    XMUXLimits limits;
    limits.hMaxReusableSecs = XHTTPRange{60, 60};
    limits.hMaxRequestTimes = XHTTPRange{3, 3};
    auto use = std::make_shared<XMUXConnectionUse>(limits, Date{1000}, drawing({}));
    EXPECT_FALSE(use->isSpent(Date{1059.999}));
    EXPECT_TRUE(use->isSpent(Date{1060}));
    EXPECT_FALSE(XMUXConnectionUse::take(use, Date{1060}, false));

    for (int i = 0; i < 2; ++i) use->countRequest();
    EXPECT_FALSE(use->isSpent(Date{1000}));
    use->countRequest();
    EXPECT_TRUE(use->isSpent(Date{1000}));
    EXPECT_EQ(use->carried, 0);
}

TEST(XMUXConnectionUse, TicketsRespectConcurrencyReuseAndTheCarrier) {
    XMUXLimits one;
    one.maxConcurrency = XHTTPRange{1, 1};
    auto use = std::make_shared<XMUXConnectionUse>(one, Date{0}, drawing({}));
    EXPECT_FALSE(XMUXConnectionUse::take(use, Date{0}, true)) << "a full carrier takes none";
    EXPECT_EQ(use->carried, 0);
    auto first = XMUXConnectionUse::take(use, Date{0}, false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(XMUXConnectionUse::take(use, Date{0}, false));
    first->end();
    first->end();
    EXPECT_EQ(use->carrying, 0);
    EXPECT_TRUE(XMUXConnectionUse::take(use, Date{0}, false));
    EXPECT_EQ(use->carrying, 1);
    EXPECT_EQ(use->carried, 2);

    XMUXLimits twice;
    twice.cMaxReuseTimes = XHTTPRange{2, 2};
    auto reuse = std::make_shared<XMUXConnectionUse>(twice, Date{0}, drawing({}));
    for (int i = 0; i < 2; ++i) {
        auto ticket = XMUXConnectionUse::take(reuse, Date{0}, false);
        ASSERT_TRUE(ticket);
        ticket->end();
    }
    EXPECT_FALSE(XMUXConnectionUse::take(reuse, Date{0}, false)) << "spent after its second stream, all ended";
}

} // namespace
} // namespace muvelo
