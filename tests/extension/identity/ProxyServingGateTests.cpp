/*
 * Checks a gate that tracks one proxy session at a time, from begin through markServing to end,
 * and the listener it tells when serving starts or stops. The fixture records the reported values
 * in order, so a test compares the whole history and notices a missing or extra call as well as a
 * wrong value.
 */
#include "extension/identity/ProxyServingGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace muvelo {
namespace {

struct GateFixture : testing::Test {
    ProxyServingGate gate;
    std::vector<bool> heard;
    void listen() {
        gate.setListener([this](bool serving) { heard.push_back(serving); });
    }
};

TEST_F(GateFixture, SessionsCountFromOneAndOnlyTheLiveOneIsCurrent) {
    listen();
    EXPECT_EQ(gate.end(), std::nullopt);
    EXPECT_EQ(gate.currentSession(), std::nullopt);
    std::uint64_t first = gate.begin();
    std::uint64_t second = gate.begin();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // Beginning again replaced the first session without an end, so its number is refused from
    // here on.
    EXPECT_FALSE(gate.markServing(first));
    EXPECT_FALSE(gate.isServing());
    EXPECT_TRUE(gate.markServing(second));
    EXPECT_TRUE(gate.markServing(second));
    EXPECT_TRUE(gate.servesSession(second));
    EXPECT_FALSE(gate.servesSession(first));
    EXPECT_EQ(gate.end(), second);
    EXPECT_EQ(gate.end(), std::nullopt);
    EXPECT_FALSE(gate.markServing(second));
    EXPECT_FALSE(gate.isCurrent(second));
    EXPECT_EQ(gate.currentSession(), std::nullopt);
    // Heard: true once for the double mark, false at the end; nothing for idle begins and ends.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST_F(GateFixture, BeginWhileServingTellsFalseAndEndOfAStartTellsFalse) {
    listen();
    auto s = gate.begin();
    gate.markServing(s);
    // Session 1 is serving, so this begin reports false; session 2 never serves, yet its end
    // reports false too.
    gate.begin();
    gate.end();
    EXPECT_EQ(heard, (std::vector<bool>{true, false, false}));
}

TEST_F(GateFixture, ListenerSeesTheStateItCausedAndMayCallBack) {
    std::vector<bool> seen;
    gate.setListener([&](bool) { seen.push_back(gate.isServing()); });
    auto s = gate.begin();
    gate.markServing(s);
    gate.end();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    gate.clearListener();
    gate.markServing(gate.begin());
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
} // namespace muvelo
