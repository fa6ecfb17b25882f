#pragma once

#include <cstdint>
#include <mutex>

namespace muvelo {

// A counter that moves forward by one at every routing change (new rules published, new settings
// taken over). A flow keeps the value it decided with; when it later differs from current(), the
// routing changed under the flow. Readable and advanced from any thread.
class RoutingGeneration {
public:
    RoutingGeneration() = default;
    RoutingGeneration(const RoutingGeneration&) = delete;
    RoutingGeneration& operator=(const RoutingGeneration&) = delete;

    std::int64_t current() const;
    void advance();

private:
    mutable std::mutex lock_;
    std::int64_t value_ = 0;
};

} // namespace muvelo
