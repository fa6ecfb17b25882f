#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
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

// A source's way to a fake provider that serves on ServerThreads, not keeping it: the provider then
// ends with its test, on the test's thread. Ended by a source's last session on an event loop, its
// threads' end would be waited for there, while one of them may wait for that very loop.
template <class Base, class Provider>
std::function<std::shared_ptr<Base>()> reachedWithoutKeeping(const std::shared_ptr<Provider>& provider) {
    return [weak = std::weak_ptr<Provider>(provider)]() -> std::shared_ptr<Base> { return weak.lock(); };
}

}  // namespace muvelo::testsupport
