#pragma once

// The privacy contexts handed out in turn to the connections the extension makes to proxy servers and to
// its own loopback listeners, so that successive connections spread over separate TLS session caches.

#include <mutex>
#include <string>
#include <vector>

namespace muvelo {

class RelayAssociations {
public:
    static constexpr int count = 32;

    // Made on first use and never freed.
    static RelayAssociations& shared();

    // "Muvelo relay 0" to "Muvelo relay 31", then from 0 again.
    std::string next();

    RelayAssociations();

private:
    std::vector<std::string> contexts_;
    std::mutex lock_;
    int taken_ = 0;
};

} // namespace muvelo
