#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace muvelo::testsupport {

// The threads a fake provider serves its flows on. A source's sessions may still hold the provider
// for a moment after the test let go of it, and the last of them may outlive the process: each thread
// is detached, so it is never left unjoined, and the owner's end still waits for every one.
class ServerThreads {
public:
    ServerThreads() = default;
    ServerThreads(const ServerThreads&) = delete;
    ServerThreads& operator=(const ServerThreads&) = delete;
    ~ServerThreads() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return running_ == 0; });
    }

    template <class Work>
    void start(Work work) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        std::thread([this, work = std::move(work)]() mutable {
            {
                // Gone, with all it holds, before the owner may end.
                Work mine = std::move(work);
                mine();
            }
            std::lock_guard lock(mutex_);
            if (--running_ == 0) ended_.notify_all();
        }).detach();
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
};

}  // namespace muvelo::testsupport
