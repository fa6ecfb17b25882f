#pragma once

#include <QObject>

namespace muvelo {

// A switch that decides whether a part of the interface is shown. Not stored: every launch starts from
// the initial value. The app's configuration holds the one the pages read. Main actor only.
class FeatureFlags : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool advancedTargetFilters READ advancedTargetFilters WRITE setAdvancedTargetFilters NOTIFY
                   advancedTargetFiltersChanged)

public:
    FeatureFlags() = default;

    bool advancedTargetFilters() const noexcept { return advancedTargetFilters_; }
    void setAdvancedTargetFilters(bool on);

signals:
    void advancedTargetFiltersChanged(bool on);

private:
    bool advancedTargetFilters_ = true;
};

} // namespace muvelo
