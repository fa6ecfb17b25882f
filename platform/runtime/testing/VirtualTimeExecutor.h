#pragma once

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/testing/ManualClock.h"

#include <cstddef>
#include <memory>
#include <string>

namespace muvelo::platform::runtime::testing {

// A single-threaded executor on virtual time, for deterministic tests of code that waits. Nothing
// runs until the test calls runUntilIdle() or advance(), and then only on the test's thread.
//
//   VirtualTimeExecutor vt;
//   SerialQueue queue = vt.makeQueue("test");
//   auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
//       co_await sleepFor(Seconds(30), ClockKind::continuous, vt.clock());
//       done = true;
//   });
//   vt.advance(Seconds(29));   // done == false
//   vt.advance(Seconds(1));    // done == true
class VirtualTimeExecutor {
public:
    VirtualTimeExecutor();
    ~VirtualTimeExecutor();
    VirtualTimeExecutor(const VirtualTimeExecutor&) = delete;
    VirtualTimeExecutor& operator=(const VirtualTimeExecutor&) = delete;

    asio::any_io_executor executor() const;
    ManualClock& clock() noexcept;
    SerialQueue makeQueue(std::string label);

    // Runs every ready handler, and those they make ready, until none is left; returns how many ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward by `duration`, stopping at each wake-up's deadline in turn to run
    // what it makes ready, so that every handler sees the clock at the time it was due.
    void advance(Seconds duration);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace muvelo::platform::runtime::testing
