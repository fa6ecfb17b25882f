#pragma once

// Work an owner started on an executor and has not yet seen end. The owner closes the count before
// it goes, so that nothing it started reaches it gone: the count then admits no more work and waits
// for what runs. An executor that has stopped never ends its work, so a closing done before it
// stops may be bounded, and the owner then goes without waiting again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace muvelo::platform::runtime {

class WorkCount {
public:
    // One piece of work starts; false once closed, and then it must not start.
    bool begin();
    // One piece of work that began has ended.
    void end();

    // Admits no more work and waits for what runs to end, at most `bound` (none: as long as it
    // takes). True when all of it has ended.
    bool close(std::optional<std::chrono::nanoseconds> bound = std::nullopt);
    // Closes the count unless it was closed before; the owner's destructor calls it.
    void closeUnlessClosed();

    bool isClosed() const;
    std::size_t running() const;

private:
    mutable std::mutex lock_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

// Ends one piece of work of a count when it goes, however the work leaves its scope.
class WorkCountEnd {
public:
    explicit WorkCountEnd(WorkCount& count) noexcept : count_(&count) {}
    ~WorkCountEnd() { count_->end(); }
    WorkCountEnd(const WorkCountEnd&) = delete;
    WorkCountEnd& operator=(const WorkCountEnd&) = delete;

private:
    WorkCount* count_;
};

} // namespace muvelo::platform::runtime
