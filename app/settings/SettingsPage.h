#pragma once

// The settings page: General, Permissions and About tabs, the chosen one kept in the navigation's
// settings tab, so it survives leaving the page and other parts of the app can open a given tab.

#include <QWidget>

class QTabWidget;

namespace muvelo {

class AppNavigation;

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // Takes over the three tabs.
    SettingsPage(AppNavigation& navigation, QWidget* general, QWidget* permissions, QWidget* about, QWidget* parent = nullptr);

    QTabWidget& tabs() noexcept { return *tabs_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void followNavigation();

    AppNavigation& navigation_;
    QTabWidget* tabs_;
};

} // namespace muvelo
