#include "shared/transport/RelayAssociations.h"

namespace muvelo {

RelayAssociations::RelayAssociations() {
    contexts_.reserve(count);
    for (int i = 0; i < count; ++i) contexts_.push_back("Muvelo relay " + std::to_string(i));
}

RelayAssociations& RelayAssociations::shared() {
    static RelayAssociations* instance = new RelayAssociations();
    return *instance;
}

std::string RelayAssociations::next() {
    std::lock_guard guard(lock_);
    std::string context = contexts_[static_cast<std::size_t>(taken_)];
    taken_ = (taken_ + 1) % count;
    return context;
}

} // namespace muvelo
