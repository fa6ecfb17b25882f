#pragma once

#include "tests/support/Eventually.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace muvelo::testsupport {

// Records every call of a completion, for tests that wait for completions on other threads. The
// record outlives the object: a completion that comes after its waiter gave up and went (a wait's
// limit passed on a loaded machine) is noted in the record alone, not in a stack that is gone.
template <class... Args>
class Calls {
public:
    std::function<void(Args...)> callback() {
        return [record = record_](Args... args) {
            std::lock_guard lock(record->mutex);
            record->calls.emplace_back(std::move(args)...);
            record->changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::duration<double> timeout = testsupport::eventuallyLimit) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, timeout, [&] { return record_->calls.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(record_->mutex);
        return record_->calls.size();
    }
    std::tuple<Args...> at(std::size_t i) {
        std::lock_guard lock(record_->mutex);
        return record_->calls.at(i);
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::tuple<Args...>> calls;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

} // namespace muvelo::testsupport
