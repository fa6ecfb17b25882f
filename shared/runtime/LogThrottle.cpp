#include "shared/runtime/LogThrottle.h"

#include <iterator>

namespace muvelo {

bool LogThrottle::shouldLog(std::string_view key) {
    const auto now = clock_.continuousNow();
    std::lock_guard guard(lock_);
    auto found = timestamps_.find(std::string(key));
    if (found != timestamps_.end()) {
        if (now - found->second < interval_) {
            return false;
        }
        found->second = now;
    } else {
        timestamps_.emplace(std::string(key), now);
    }
    if (timestamps_.size() > maxEntries) {
        for (auto it = timestamps_.begin(); it != timestamps_.end();) {
            it = now - it->second < interval_ ? std::next(it) : timestamps_.erase(it);
        }
    }
    return true;
}

std::size_t LogThrottle::keyCount() {
    std::lock_guard guard(lock_);
    return timestamps_.size();
}

} // namespace muvelo
