#include "shared/protocols/http2/HTTP2SessionPool.h"

#include "shared/logging/PubLog.h"

#include <utility>

namespace muvelo {

HTTP2SessionPool::HTTP2SessionPool(std::function<void(std::string)> log) : log_(std::move(log)) {}

HTTP2SessionPool& HTTP2SessionPool::shared() {
    static HTTP2SessionPool* const pool = new HTTP2SessionPool([](std::string line) { PubLog::proxy().info(line); });
    return *pool;
}

void HTTP2SessionPool::letGoOnNetworkChange() {
    std::size_t released = 0;
    {
        std::lock_guard guard(lock_);
        released = released_;
    }
    log_("HTTP/2: network changed, " + std::to_string(released) + " connection(s) let go of");
}

void HTTP2SessionPool::closeAll() {
    std::lock_guard guard(lock_);
    released_ = 0;
}

} // namespace muvelo
