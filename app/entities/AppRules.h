#pragma once

#include "app/store/ConfigurationSchema.h"
#include "platform/store/ModelContext.h"
#include "platform/store/Predicate.h"

namespace muvelo {

// Whether the configuration store holds any per-app rule; a store that cannot be read holds none the
// app can show.
inline bool hasAnyAppRule(platform::store::ModelContext& context) {
    try {
        return context.fetchCount(platform::store::FetchDescriptor(ConfigurationModel::appRule, std::nullopt, {}, 1)) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace muvelo
