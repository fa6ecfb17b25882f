#include "extension/connector/AnyTLSSessionPool.h"

#include "platform/runtime/Installed.h"
#include "shared/logging/PubLog.h"

#include <utility>

namespace muvelo {

AnyTLSSessionPool::AnyTLSSessionPool(std::function<void(std::string)> log) : log_(std::move(log)) {}

AnyTLSSessionPool& AnyTLSSessionPool::shared() {
    return platform::runtime::InstalledSlot<AnyTLSSessionPool>::currentOr([] { return new AnyTLSSessionPool(proxyLog()); });
}

std::function<void(std::string)> AnyTLSSessionPool::proxyLog() {
    return [](std::string line) { PubLog::proxy().info(line); };
}

void AnyTLSSessionPool::letGoOnNetworkChange() {
    std::size_t sessions = 0;
    {
        std::lock_guard guard(lock_);
        ++generation_;
        sessions = sessions_;
    }
    log_("AnyTLS: network changed, " + std::to_string(sessions) + " session(s) let go of");
}

void AnyTLSSessionPool::closeAll() {
    std::lock_guard guard(lock_);
    sessions_ = 0;
}

std::int64_t AnyTLSSessionPool::generation() {
    std::lock_guard guard(lock_);
    return generation_;
}

} // namespace muvelo
