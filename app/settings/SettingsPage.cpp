/*
 * Lays three ready-made tab widgets into one tab bar and keeps its index and the navigation's
 * settings tab equal in both directions, while a language change puts fresh texts on the same
 * tabs.
 */
#include "app/settings/SettingsPage.h"

#include "app/settings/SettingsPageText.h"
#include "app/uikit/Symbols.h"
#include "app/window/AppNavigation.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QTabWidget>

namespace muvelo {

SettingsPage::SettingsPage(AppNavigation& navigation, QWidget* general, QWidget* permissions, QWidget* about, QWidget* parent)
    : QWidget(parent), navigation_(navigation), tabs_(new QTabWidget(this)) {
    setObjectName("SettingsView");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 20, 0, 0);
    row->addWidget(tabs_);
    tabs_->setDocumentMode(true);
    // The order must match the values of SettingsTab: index and enum are cast into each other, and
    // retranslate names the tabs by index.
    tabs_->addTab(general, symbolIcon("gearshape"), QString());
    tabs_->addTab(permissions, symbolIcon("hand.raised"), QString());
    tabs_->addTab(about, symbolIcon("info.circle"), QString());
    retranslate();
    followNavigation();
    // Connected after the tabs are added and the stored one is chosen, since QTabWidget emits
    // currentChanged(0) for its first tab, which would overwrite the navigation's choice.
    connect(tabs_, &QTabWidget::currentChanged, this,
            [this](int index) { navigation_.setSettingsTab(static_cast<SettingsTab>(index)); });
    connect(&navigation_, &AppNavigation::settingsTabChanged, this, &SettingsPage::followNavigation);
    setWindowTitle(settingsPageText("Settings"));
}

// Choosing the index already shown emits nothing, so the two connections do not keep calling each
// other.
void SettingsPage::followNavigation() { tabs_->setCurrentIndex(static_cast<int>(navigation_.settingsTab())); }

void SettingsPage::retranslate() {
    tabs_->setTabText(0, settingsPageText("General"));
    tabs_->setTabText(1, settingsPageText("Permissions"));
    tabs_->setTabText(2, settingsPageText("About"));
    setWindowTitle(settingsPageText("Settings"));
}

void SettingsPage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

} // namespace muvelo
