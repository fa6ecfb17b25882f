#include "extension/dns/DestinationAttributionCache.h"

#include <algorithm>

namespace muvelo {

DestinationAttributionCache& DestinationAttributionCache::shared() {
    static DestinationAttributionCache* cache = new DestinationAttributionCache();
    return *cache;
}

void DestinationAttributionCache::record(const std::string& label, const std::string& address,
                                         const std::string& hostname, Date expiresAt) {
    std::lock_guard lock(mutex_);
    auto& names = names_[{label, address}];
    std::erase_if(names, [&](const auto& entry) { return entry.first == hostname; });
    names.emplace_back(hostname, expiresAt);
}

std::vector<std::string> DestinationAttributionCache::candidateHostnames(const std::string& label,
                                                                         const std::string& address, Date now) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    auto it = names_.find({label, address});
    if (it == names_.end()) return result;
    for (const auto& [name, expires] : it->second)
        if (expires > now && std::find(result.begin(), result.end(), name) == result.end()) result.push_back(name);
    return result;
}

} // namespace muvelo
