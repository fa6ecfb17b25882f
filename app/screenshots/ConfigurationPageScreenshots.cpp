/*
 * Adds and removes a spare configuration in the scenes' own store, and pictures the configurations
 * page with its sheets, its delete question and a row marked as not applied. A change to the store
 * is saved, then the switch service is refreshed and the scene settled, in that order, so that the
 * views show it. What insertInactiveConfiguration() returns is meant to be given back to
 * removeConfiguration(). The picture function submits no sheet and confirms no question, so it
 * changes no configuration.
 */
#include "app/screenshots/ConfigurationPageScreenshots.h"

#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/configuration/ConfigurationRowView.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/screenshots/PictureSettling.h"
#include "app/window/AppNavigation.h"
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>

namespace muvelo {

std::optional<AppConfiguration> insertInactiveConfiguration(AppScenes& scenes) {
    // May be null; both functions then report failure before touching anything.
    std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer();
    if (!store) return std::nullopt;
    AppConfiguration::Values values;
    values.name = "Office";
    values.icon = "building.2";
    // Inactive, so the configuration in use stays the same, and the sort order of 100 places it
    // behind those with a smaller one.
    values.isActive = false;
    values.sortOrder = 100;
    AppConfiguration made = AppConfiguration::insert(store->mainContext(), values);
    try {
        store->mainContext().save();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Without the refresh the service would go on showing the list from before the save.
    scenes.configuration().switches().refresh();
    settleScene();
    return made;
}

bool removeConfiguration(AppScenes& scenes, const AppConfiguration& configuration) {
    std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer();
    if (!store) return false;
    // Removes the object behind the handle, so `configuration` must not be used once this has
    // succeeded.
    store->mainContext().remove(configuration.object());
    try {
        store->mainContext().save();
    } catch (const std::exception&) {
        return false;
    }
    scenes.configuration().switches().refresh();
    settleScene();
    return true;
}

bool saveConfigurationSheetScreenshots(AppScenes& scenes, AppNavigation& navigation, const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    // The configurations page's sheet: adding one with Proxy as its default, and editing the first.
    navigation.setSelectedItem(NavigationItem::configurations);
    settleScene();
    // The page is looked up by its type in the main window, so it has to be navigated to and
    // settled first. If it is not there, the result is false.
    if (auto* page = scenes.mainWindow().findChild<ConfigurationListView*>()) {
        if (ConfigurationFormView* sheet = page->presentAddSheet()) {
            sheet->nameField().setText("Office");
            sheet->setDefaultMode(ProxyMode::proxy);
            allSaved = saveScenePicture(*sheet, folder, "sheet-configuration-add" + suffix) && allSaved;
            // Closed without being submitted, so the Office typed here is not stored.
            sheet->close();
            settleScene();
        } else {
            allSaved = false;
        }
        // With no rows there is nothing to edit, delete or mark, so those pictures are passed over
        // and the result stays as it is.
        if (!page->rows().empty()) {
            if (ConfigurationFormView* sheet = page->presentEditSheet(page->rows().front()->configuration())) {
                allSaved = saveScenePicture(*sheet, folder, "sheet-configuration-edit" + suffix) && allSaved;
                sheet->close();
                settleScene();
            } else {
                allSaved = false;
            }
            ConfigurationListView::DeleteConfirmation confirmation =
                page->makeDeleteConfirmation(page->rows().front()->configuration());
            // Shown without blocking, so the picture can be taken while it is open; closing it
            // afterwards deletes nothing.
            confirmation.box->show();
            allSaved = saveScenePicture(*confirmation.box, folder, "alert-delete-configuration" + suffix) && allSaved;
            confirmation.box->close();
            // The active configuration as it reads when MuveloCore did not take it.
            page->rows().front()->setApplied(false);
            settleScene();
            allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-configurations-not-applied" + suffix) && allSaved;
            // The mark was set on the page's own row, which lives on after the picture, so it is
            // put back by hand.
            page->rows().front()->setApplied(true);
        }
    } else {
        allSaved = false;
    }
    return allSaved;
}

} // namespace muvelo
