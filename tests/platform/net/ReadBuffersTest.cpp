// The loop's pool of read buffers as writers take from it: a buffer with room for a write is handed
// out again rather than a new one made, a short write or one too large for every pooled buffer gets
// a new one, and the pooled buffer stays for the next.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "platform/net/ReadBuffers.h"
#include "platform/runtime/EventLoop.h"

namespace muvelo::platform::net {
namespace {

TEST(ReadBuffersTest, AWriteTakesAPooledBufferThatHasRoomForIt) {
    std::promise<void> done;
    asio::post(runtime::EventLoop::next(), [&] {
        // Of read size and a little more, as a sealed write comes back once written.
        Bytes pooled(readBufferSize() + 1000, 0x5A);
        const uint8_t* const kept = pooled.data();
        giveReadBuffer(std::move(pooled));

        struct Row {
            std::size_t size;
            bool fromThePool;
        };
        const Row rows[] = {
            {readBufferSize() + 1000, true},
            {readBufferSize() / 2, true},
            // Cut to its size it would come back short and cost the next read a fill.
            {readBufferSize() / 2 - 1, false},
            // More than any pooled buffer holds.
            {readBufferSize() + 1001, false},
        };
        for (const Row& row : rows) {
            Bytes taken = takeWriteBuffer(row.size);
            EXPECT_EQ(taken.size(), row.size);
            EXPECT_EQ(taken.data() == kept, row.fromThePool) << row.size;
            if (taken.data() == kept) {
                // Written over, not filled: the bytes it held are still there.
                EXPECT_EQ(taken[0], 0x5A);
                taken.resize(readBufferSize() + 1000);
                giveReadBuffer(std::move(taken));
            }
        }
        done.set_value();
    });
    done.get_future().wait();
}

// Released, every loop's pool is empty and the caller hears so once, after the last loop freed its
// buffers: a buffer pooled on each loop before is not handed out again (a new one is filled with
// zeros, a pooled one keeps its bytes), and the pool fills anew.
TEST(ReadBuffersTest, ReleasedPoolsAreEmptyOnEveryLoopBeforeTheCallerHears) {
    const auto loops = runtime::EventLoop::each();
    const auto onEach = [&](const std::function<void()>& work) {
        for (const auto& loop : loops) {
            std::promise<void> done;
            asio::post(loop, [&] {
                work();
                done.set_value();
            });
            ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
    };
    onEach([] { giveReadBuffer(Bytes(readBufferSize(), 0x5A)); });
    std::promise<void> heard;
    std::atomic<int> calls{0};
    releasePooledReadBuffers([&] {
        if (calls.fetch_add(1) == 0) heard.set_value();
    });
    ASSERT_EQ(heard.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    onEach([] {
        Bytes taken = takeReadBuffer();
        ASSERT_EQ(taken.size(), readBufferSize());
        EXPECT_EQ(taken.front(), 0) << "a buffer pooled before the release was handed out";
        taken.front() = 0x77;
        giveReadBuffer(std::move(taken));
        Bytes again = takeReadBuffer();
        EXPECT_EQ(again.front(), 0x77) << "the pool did not fill anew";
        giveReadBuffer(std::move(again));
    });
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace muvelo::platform::net
