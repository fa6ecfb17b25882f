#include "app/shell/FeatureFlags.h"

namespace muvelo {

void FeatureFlags::setShowChildRulesUI(bool on) {
    if (on == showChildRulesUI_) return;
    showChildRulesUI_ = on;
    emit showChildRulesUIChanged(on);
}

void FeatureFlags::setAdvancedTargetFilters(bool on) {
    if (on == advancedTargetFilters_) return;
    advancedTargetFilters_ = on;
    emit advancedTargetFiltersChanged(on);
}

} // namespace muvelo
