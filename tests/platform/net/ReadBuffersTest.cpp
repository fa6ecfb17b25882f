// The loop's pool of read buffers as writers take from it: a buffer with room for a write is handed
// out again rather than a new one made, a short write or one too large for every pooled buffer gets
// a new one, and the pooled buffer stays for the next.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>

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

}  // namespace
}  // namespace muvelo::platform::net
