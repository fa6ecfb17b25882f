#pragma once

// One configuration on the configurations page, as a card: its symbol, name and active state, its rule
// count, what it does with apps without a rule, the Wi-Fi networks that activate it, and its actions.
// It changes nothing itself: every action is reported to the page.

#ifndef Q_MOC_RUN
#include "app/entities/AppConfiguration.h"
#endif

#include <QFrame>

#include <cstdint>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace muvelo {

class ConfigurationRowView : public QFrame {
    Q_OBJECT
public:
    // Where the row's buttons go: the page, which hands activate and duplicate to its model and asks
    // first before an edit or a delete.
    class Actions {
    public:
        virtual ~Actions() = default;
        virtual void activate(const AppConfiguration& configuration) = 0;
        virtual void edit(const AppConfiguration& configuration) = 0;
        virtual void duplicate(const AppConfiguration& configuration) = 0;
        virtual void remove(const AppConfiguration& configuration) = 0;
    };

    // `actions` outlives the row.
    ConfigurationRowView(AppConfiguration configuration, std::int64_t ruleCount, bool isSwitching, Actions& actions,
                         QWidget* parent = nullptr);

    const AppConfiguration& configuration() const noexcept { return configuration_; }
    void setRuleCount(std::int64_t count);
    void setSwitching(bool switching);
    // False for the active configuration whose routing the extension did not get: the row says so and
    // offers Activate again to send it.
    void setApplied(bool applied);
    bool showsNotApplied() const;
    // Reads the configuration's values again (they changed in the store).
    void refresh();

    QPushButton* activateButton() const noexcept { return activate_; }
    QToolButton& actionsButton() const noexcept { return *actions_; }
    QAction& deleteAction() const noexcept { return *delete_; }
    QString defaultBadgeText() const;
    std::vector<QString> wifiLabels() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    AppConfiguration configuration_;
    std::int64_t ruleCount_;
    bool isSwitching_;
    bool isApplied_ = true;
    Actions& forward_;
    QWidget* symbol_;
    QLabel* name_;
    QLabel* activeBadge_;
    QLabel* notAppliedBadge_;
    QLabel* rules_;
    QLabel* defaultBadge_;
    QLabel* triggers_;
    QLabel* otherNetworks_;
    QPushButton* activate_;
    QToolButton* actions_;
    QMenu* menu_;
    QAction* edit_;
    QAction* duplicate_;
    QAction* delete_;
    std::vector<platform::store::ModelObject::Observation> observations_;
};

} // namespace muvelo
