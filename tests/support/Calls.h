#pragma once

#include "tests/support/Eventually.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

namespace muvelo::testsupport {

// Records every call of a completion, for tests that wait for completions on other threads.
template <class... Args>
class Calls {
public:
    std::function<void(Args...)> callback() {
        return [this](Args... args) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(std::move(args)...);
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::duration<double> timeout = testsupport::eventuallyLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    std::tuple<Args...> at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return calls_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::tuple<Args...>> calls_;
};

} // namespace muvelo::testsupport
