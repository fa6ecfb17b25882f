// The main of every test program. After the tests, the process's worker threads are ended before
// exit destroys statics, so a late completion cannot run into objects that are already gone. The
// hooks are weak: a test program that never uses the runtime's threads does not link them.
#include <gmock/gmock.h>

namespace muvelo::platform::runtime {
[[gnu::weak]] void stopEventLoops();
[[gnu::weak]] void stopSharedExecutors();
}  // namespace muvelo::platform::runtime

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    using namespace muvelo::platform::runtime;
    if (stopEventLoops) stopEventLoops();
    if (stopSharedExecutors) stopSharedExecutors();
    return result;
}
