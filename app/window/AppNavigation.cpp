/*
 * Each setter stores the new value before it emits, so a directly connected slot already reads it.
 */
#include "app/window/AppNavigation.h"

namespace muvelo {

void AppNavigation::setSelectedItem(NavigationItem item) {
    if (item == selectedItem_) return;
    selectedItem_ = item;
    emit selectedItemChanged();
}

void AppNavigation::setSettingsTab(SettingsTab tab) {
    if (tab == settingsTab_) return;
    settingsTab_ = tab;
    emit settingsTabChanged();
}

void AppNavigation::openDiagnostics() {
    setSelectedItem(NavigationItem::settings);
    setSettingsTab(SettingsTab::general);
    // Raised last, so the page and tab have been requested before the counter's listeners hear of
    // it.
    ++diagnosticsFocusToken_;
    emit diagnosticsFocusTokenChanged();
}

} // namespace muvelo
