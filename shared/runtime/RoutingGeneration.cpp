#include "shared/runtime/RoutingGeneration.h"

namespace muvelo {

RoutingGeneration& RoutingGeneration::shared() {
    static auto* generation = new RoutingGeneration;
    return *generation;
}

std::int64_t RoutingGeneration::current() const {
    std::lock_guard guard(lock_);
    return value_;
}

void RoutingGeneration::advance() {
    std::lock_guard guard(lock_);
    ++value_;
}

} // namespace muvelo
