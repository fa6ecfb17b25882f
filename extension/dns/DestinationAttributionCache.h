#pragma once

// The names that DNS answers gave for a destination address, per app, so that a flow to a bare
// address can still be matched by host name.
// Least version: recording from the DNS responder's answers and its size bound complete it.

#include "platform/foundation/Date.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class DestinationAttributionCache {
public:
    // The process-wide cache, made on first use; never freed.
    static DestinationAttributionCache& shared();

    void record(const std::string& label, const std::string& address, const std::string& hostname, Date expiresAt);
    // Unexpired names for the app label and address, each once, in recording order.
    std::vector<std::string> candidateHostnames(const std::string& label, const std::string& address, Date now) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, Date>>> names_;
};

} // namespace muvelo
