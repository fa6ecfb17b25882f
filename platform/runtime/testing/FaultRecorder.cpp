/*
 * Installs record() as the fault reporter while a recorder lives, gathering lines in one
 * mutex-guarded list for the process.
 */
#include "platform/runtime/testing/FaultRecorder.h"

#include <mutex>

namespace muvelo::platform::runtime::testing {
namespace {

std::mutex recordedMutex;
std::vector<std::string> recorded;

void record(std::string_view line) {
    std::lock_guard lock(recordedMutex);
    recorded.emplace_back(line);
}

} // namespace

FaultRecorder::FaultRecorder() {
    {
        std::lock_guard lock(recordedMutex);
        // Emptied before the reporter is installed, so no line reported to this recorder is lost.
        recorded.clear();
    }
    previous_ = setFaultReporter(&record);
}

FaultRecorder::~FaultRecorder() {
    setFaultReporter(previous_);
}

std::vector<std::string> FaultRecorder::lines() const {
    std::lock_guard lock(recordedMutex);
    // Returns a copy, which later reports leave unchanged.
    return recorded;
}

std::size_t FaultRecorder::count() const {
    std::lock_guard lock(recordedMutex);
    return recorded.size();
}

} // namespace muvelo::platform::runtime::testing
