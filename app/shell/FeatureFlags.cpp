#include "app/shell/FeatureFlags.h"

namespace muvelo {

void FeatureFlags::setAdvancedTargetFilters(bool on) {
    if (on == advancedTargetFilters_) return;
    advancedTargetFilters_ = on;
    emit advancedTargetFiltersChanged(on);
}

} // namespace muvelo
