#include "shared/runtime/RoutingGeneration.h"

namespace muvelo {

std::int64_t RoutingGeneration::current() const {
    std::lock_guard guard(lock_);
    return value_;
}

void RoutingGeneration::advance() {
    std::lock_guard guard(lock_);
    ++value_;
}

} // namespace muvelo
