// The main of every test program. After the tests, the process's worker threads are ended before
// exit destroys statics, so a late completion cannot run into objects that are already gone. The
// hooks are weak: a test program that never uses the runtime's threads does not link them.
#include "TestDeadline.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace muvelo::platform::runtime {
[[gnu::weak]] void stopEventLoops();
[[gnu::weak]] void stopSharedExecutors();
}  // namespace muvelo::platform::runtime

// The race build's suppressions, for every test program: both are races inside libstdc++, which
// is not built with ThreadSanitizer or orders its accesses in ways it cannot see.
// - An exception object travels between threads through an exception_ptr whose reference count lives
//   in the library: the count's atomics are invisible to it, so freeing the object on one thread after
//   another read it looks like a race although the count orders the two.
// - An atomic shared_ptr's load reads the pointer under the lock bit of its count and lets go of that
//   bit with a relaxed store, so a store that takes the bit next is not seen to come after the read.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n"
           "race:std::_Sp_atomic\n";
}
#endif

// The leak check's suppressions: one-time allocations the desktop libraries keep for the life of the
// process (fontconfig's font cache, which Qt loads once), never freed by design and never ours.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MUVELO_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MUVELO_TEST_LEAK_CHECK)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

namespace {

// A test that hangs ends the program at once with its own name, rather than when the whole program's
// time runs out with no word of which test it was. The limit is generous (MUVELO_TEST_DEADLINE_SECONDS,
// 240 by default, inside the 300 s a case that ctest gives each suite's process; 0 turns it off).
class TestDeadline final : public ::testing::EmptyTestEventListener {
public:
    explicit TestDeadline(std::chrono::seconds limit) : limit_(limit), watcher_([this] { watch(); }) {}
    ~TestDeadline() override {
        {
            std::lock_guard guard(lock_);
            over_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }

    void OnTestStart(const ::testing::TestInfo& test) override {
        {
            std::lock_guard guard(lock_);
            name_ = std::string(test.test_suite_name()) + "." + test.name();
            due_ = std::chrono::steady_clock::now() + limit_;
            running_ = true;
        }
        changed_.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        {
            std::lock_guard guard(lock_);
            running_ = false;
        }
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (over_) return;
            if (!running_) {
                changed_.wait(guard);
                continue;
            }
            const auto due = due_;
            if (changed_.wait_until(guard, due) == std::cv_status::timeout && running_ && due_ == due && !over_) {
                // What the test printed so far says how far it got: a pipe holds it until flushed.
                std::fflush(stdout);
                std::fprintf(stderr, "\n%s ran past its deadline of %lld seconds; aborting\n", name_.c_str(),
                             static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    const std::chrono::seconds limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string name_;
    std::chrono::steady_clock::time_point due_;
    bool running_ = false;
    bool over_ = false;
    std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (const auto limit = muvelo::testsupport::testDeadline(); limit.count() > 0)
        ::testing::UnitTest::GetInstance()->listeners().Append(new TestDeadline(limit));
    const int result = RUN_ALL_TESTS();
    // ctest runs a suite a process and reads this line as skipped: a run of skipped cases alone otherwise
    // looks like a pass.
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        std::printf("\nEvery test of this run was skipped\n");
    using namespace muvelo::platform::runtime;
    if (stopEventLoops) stopEventLoops();
    if (stopSharedExecutors) stopSharedExecutors();
    return result;
}
