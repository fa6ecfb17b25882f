#include "app/store/StoreMoveLock.h"

#include "platform/system/FileManager.h"

#include <thread>

namespace muvelo {

using platform::system::FileLock;

StoreMoveLock::StoreMoveLock(std::unique_ptr<FileLock> lock) : lock_(std::move(lock)) {}
StoreMoveLock::~StoreMoveLock() = default;

std::unique_ptr<StoreMoveLock> StoreMoveLock::acquire(const std::string& directory, double timeoutSeconds,
                                                      platform::runtime::Clock& clock) {
    int error = 0;
    std::unique_ptr<FileLock> lock = FileLock::open(directory + "/" + fileName, &error);
    if (!lock) throw Failure::lockUnavailable(platform::system::errorText(error));
    const auto deadline = clock.uptimeNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(timeoutSeconds));
    while (true) {
        switch (lock->tryLock(&error)) {
        case FileLock::Attempt::locked: return std::unique_ptr<StoreMoveLock>(new StoreMoveLock(std::move(lock)));
        case FileLock::Attempt::failed: throw Failure::lockUnavailable(platform::system::errorText(error));
        case FileLock::Attempt::heldElsewhere: break;
        }
        if (!(clock.uptimeNow() < deadline)) throw Failure::heldElsewhere();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace muvelo
