#pragma once

// Where the main window stands: the page shown, the settings page's tab, and a counter with which any
// part of the app asks the settings page to bring its diagnostics section into view. One per main
// navigation view; every page reads and changes the same one. Main actor only.

#include "app/window/NavigationItem.h"

#include <QObject>

#include <cstdint>

namespace muvelo {

enum class SettingsTab { general, permissions, about };

class AppNavigation : public QObject {
    Q_OBJECT
public:
    explicit AppNavigation(QObject* parent = nullptr) : QObject(parent) {}

    NavigationItem selectedItem() const noexcept { return selectedItem_; }
    // Each setter compares first: the value already held changes nothing and tells nobody.
    void setSelectedItem(NavigationItem item);
    SettingsTab settingsTab() const noexcept { return settingsTab_; }
    void setSettingsTab(SettingsTab tab);
    std::int64_t diagnosticsFocusToken() const noexcept { return diagnosticsFocusToken_; }

    // The settings page's general tab, and a new request to show its diagnostics section (the counter
    // rises even when the page and tab were already shown).
    void openDiagnostics();

signals:
    void selectedItemChanged();
    void settingsTabChanged();
    void diagnosticsFocusTokenChanged();

private:
    NavigationItem selectedItem_ = NavigationItem::dashboard;
    SettingsTab settingsTab_ = SettingsTab::general;
    std::int64_t diagnosticsFocusToken_ = 0;
};

} // namespace muvelo
