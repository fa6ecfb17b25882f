#pragma once

namespace muvelo {

// Whether the configuration store holds any per-app rule.
// Least version: the rule model's issue queries the stored rules; until then there are none.
inline bool hasAnyAppRule() {
    return false;
}

} // namespace muvelo
