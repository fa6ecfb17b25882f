#pragma once

#include "platform/runtime/Awaitable.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace muvelo::platform::runtime {

// The process-wide concurrent executors (thread pools over one io_context each).
//
//   Executor::shared()      the global concurrent queue: 2 to 4 threads (the hardware threads, at most 4).
//   Executor::background()  utility work (packet-filter reading, inventory scans): one thread at nice +10.
//
// Use executor() wherever asio wants an executor (co_spawn, I/O objects, a SerialQueue's target).
// Work on these executors runs concurrently; use a SerialQueue or an Actor for ordered access.
class Executor {
public:
    static Executor& shared();
    static Executor& background();

    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    ~Executor();

    asio::any_io_executor executor() const;
    // For logs and debugging only.
    const std::string& label() const noexcept;
    std::size_t threadCount() const noexcept;

    // Runs `work` on one of the threads, never inside this call.
    void async(std::function<void()> work) const;

private:
    friend void stopSharedExecutors();
    Executor(std::string label, std::size_t threads, int niceness);
    void stop();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A new strand over `target`, as asio::make_strand makes it. Over an io_context's own executor (the
// shared executors, the event loops) the strand is small enough for asio's inline executor storage, so
// copies of it and its work-tracking variants, made for every pending operation, allocate nothing.
asio::any_io_executor makeStrand(const asio::any_io_executor& target);

// The shared executors live as long as the process, so that nothing queued on them or made over them
// outlives their io_context at exit. This ends their threads (those ever started), letting the handler
// in progress finish; queued work stays undone. A program calls it at the end of main, before statics
// are destroyed, so no worker runs on into objects exit has already destroyed.
void stopSharedExecutors();

} // namespace muvelo::platform::runtime
