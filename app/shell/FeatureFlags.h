#pragma once

#include <QObject>

namespace muvelo {

// Two switches that decide whether two parts of the interface are shown. Not stored: every launch
// starts from the initial values. The app's configuration holds the one the pages read. Main actor only.
class FeatureFlags : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showChildRulesUI READ showChildRulesUI WRITE setShowChildRulesUI NOTIFY showChildRulesUIChanged)
    Q_PROPERTY(bool advancedTargetFilters READ advancedTargetFilters WRITE setAdvancedTargetFilters NOTIFY
                   advancedTargetFiltersChanged)

public:
    FeatureFlags() = default;

    bool showChildRulesUI() const noexcept { return showChildRulesUI_; }
    bool advancedTargetFilters() const noexcept { return advancedTargetFilters_; }
    void setShowChildRulesUI(bool on);
    void setAdvancedTargetFilters(bool on);

signals:
    void showChildRulesUIChanged(bool on);
    void advancedTargetFiltersChanged(bool on);

private:
    bool showChildRulesUI_ = false;
    bool advancedTargetFilters_ = true;
};

} // namespace muvelo
