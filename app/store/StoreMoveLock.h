#pragma once

// One process at a time moves the legacy store: an exclusive lock on "Configuration.move.lock" in the
// store root directory, held while the object lives. The lock file stays; it is never written.

#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"

#include <memory>
#include <string>

namespace muvelo::platform::system {
class FileLock;
}

namespace muvelo {

class StoreMoveLock {
public:
    static constexpr const char* fileName = "Configuration.move.lock";

    class Failure : public Error {
    public:
        enum Kind { unavailable, heldByAnotherLaunch };
        static Failure lockUnavailable(std::string reason) {
            return Failure(unavailable, "The store move's lock could not be taken: " + reason);
        }
        static Failure heldElsewhere() { return Failure(heldByAnotherLaunch, "Another launch of Muvelo is moving the configuration"); }
        Kind kind;

    private:
        Failure(Kind k, std::string text) : Error(std::move(text)), kind(k) {}
    };

    // Tries at once and then every 50 ms until `timeoutSeconds` have passed (at least one try, even
    // with 0); throws Failure and holds nothing when the lock is not had.
    static std::unique_ptr<StoreMoveLock> acquire(const std::string& directory, double timeoutSeconds,
                                                  platform::runtime::Clock& clock = platform::runtime::Clock::system());
    ~StoreMoveLock();

private:
    explicit StoreMoveLock(std::unique_ptr<platform::system::FileLock> lock);
    std::unique_ptr<platform::system::FileLock> lock_;
};

} // namespace muvelo
