// The system's own quit reasons: the four codes alone, compared as whole 32-bit values, the same from
// many threads at once.
#include "app/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

TEST(QuitReasons, NearMissesAreNoSystemQuitAndManyThreadsAgree) {
    EXPECT_EQ(quitReasonCode("quia"), 0x71756961u);
    EXPECT_EQ(quitReasonCode("shut"), 0x73687574u);
    EXPECT_EQ(quitReasonCode("rest"), 0x72657374u);
    EXPECT_EQ(quitReasonCode("rlgo"), 0x726c676fu);
    // Three of four characters in common, the order turned, a member shifted by a byte.
    for (std::uint32_t code : {quitReasonCode("quib"), quitReasonCode("shuT"), quitReasonCode("xest"),
                               quitReasonCode("rlg "), quitReasonCode("aiuq"), quitReasonCode("tuhs")}) {
        EXPECT_FALSE(isSystemQuitReason(code)) << std::hex << code;
    }
    EXPECT_FALSE(isSystemQuitReason(0x71756961u << 8));
    EXPECT_FALSE(isSystemQuitReason(0xFFFFFFFFu));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (!isSystemQuitReason(quitReasonCode("shut")) || isSystemQuitReason(quitReasonCode("quit")) ||
                    isSystemQuitReason(std::nullopt)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace muvelo
