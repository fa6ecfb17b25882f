#include "app/shell/LaunchStepLog.h"

#include "app/shell/AppLog.h"

#include <mutex>

namespace muvelo {

namespace {
std::mutex callsMutex;
std::vector<std::string>& calls() {
    static std::vector<std::string> recorded;
    return recorded;
}
} // namespace

void LaunchStepLog::record(std::string_view call) {
    {
        std::lock_guard lock(callsMutex);
        calls().emplace_back(call);
    }
    AppLog::general().debug("Launch step: " + std::string(call));
}

std::vector<std::string> LaunchStepLog::all() {
    std::lock_guard lock(callsMutex);
    return calls();
}

void LaunchStepLog::clear() {
    std::lock_guard lock(callsMutex);
    calls().clear();
}

} // namespace muvelo
