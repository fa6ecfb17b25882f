/*
 * Keeps a short list of recently used DNS endpoints and puts together the order in which to try
 * them. record, snapshot and clear share that list under one mutex; snapshot hands out a copy,
 * which the static candidates can merge with a preferred endpoint without locking. A separate
 * function reduces host names to a comparable form.
 */
#include "extension/dns/ObservedResolvers.h"

#include <algorithm>
#include <cctype>

namespace muvelo {

void ObservedResolvers::record(const std::string& host, std::uint16_t port) {
    if (host.empty()) return;
    std::lock_guard lock(lock_);
    Endpoint endpoint{host, port};
    // Erasing first keeps the entries distinct, so a repeated endpoint moves instead of filling a
    // second of the 4 places. The same host on another port is a different endpoint.
    std::erase(newestFirst_, endpoint);
    newestFirst_.insert(newestFirst_.begin(), std::move(endpoint));
    if (newestFirst_.size() > capacity) newestFirst_.resize(capacity);
}

std::vector<ObservedResolvers::Endpoint> ObservedResolvers::snapshot() const {
    std::lock_guard lock(lock_);
    return newestFirst_;
}

void ObservedResolvers::clear() {
    std::lock_guard lock(lock_);
    newestFirst_.clear();
}

std::vector<ObservedResolvers::Endpoint> ObservedResolvers::candidates(const std::optional<Endpoint>& preferred,
                                                                       const std::vector<Endpoint>& observed,
                                                                       int limit) {
    std::vector<Endpoint> result;
    if (limit < 1) return result;
    if (preferred) result.push_back(*preferred);
    for (const auto& endpoint : observed)
        if (std::find(result.begin(), result.end(), endpoint) == result.end()) result.push_back(endpoint);
    // Cut after merging, so with a limit of 1 the preferred endpoint is the one that stays.
    if (result.size() > std::size_t(limit)) result.resize(std::size_t(limit));
    return result;
}

std::set<std::string> normalizedProxyServerNames(const std::vector<std::string>& hosts) {
    std::set<std::string> names;
    for (const auto& host : hosts) {
        std::string name = host;
        // The unsigned char parameter matters: std::tolower is undefined for negative values other
        // than EOF.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (!name.empty()) names.insert(std::move(name));
    }
    return names;
}

} // namespace muvelo
