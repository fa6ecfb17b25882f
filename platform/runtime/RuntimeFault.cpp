/*
 * Passes a fault line to the reporter held in one atomic slot, or to stderr while the slot is
 * null.
 */
#include "platform/runtime/RuntimeFault.h"

#include <atomic>
#include <cstdio>

namespace muvelo::platform::runtime {
namespace {

std::atomic<FaultReporter> currentReporter{nullptr};

} // namespace

FaultReporter setFaultReporter(FaultReporter reporter) noexcept {
    return currentReporter.exchange(reporter);
}

void reportFault(std::string_view line) noexcept {
    if (FaultReporter reporter = currentReporter.load()) {
        reporter(line);
        return;
    }
    // The view need not be null-terminated, so its length bounds the output.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

} // namespace muvelo::platform::runtime
