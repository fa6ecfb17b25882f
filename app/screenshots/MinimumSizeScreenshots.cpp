/*
 * Walks the live main window through every page, shrinks it to the smallest size that page allows
 * and saves it, then puts back the page and the size it had.
 */
#include "app/screenshots/MinimumSizeScreenshots.h"

#include "app/launch/AppScenes.h"
#include "app/screenshots/PictureSettling.h"
#include "app/window/MainNavigationView.h"
#include "app/window/NavigationItem.h"
#include "app/window/RootView.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

namespace muvelo {

namespace {

void settleMinimumSize() {
    // Ten passes of up to 20 ms each, about 200 ms at most, since a new page or size can post
    // further layout events.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

bool saveMinimumSizeScreenshots(AppScenes& scenes, const QDir& folder, const QString& suffix) {
    QWidget& window = scenes.mainWindow();
    RootView* root = scenes.mainWindow().rootView();
    // Checked before anything is changed, so there is nothing to put back on this way out.
    if (root == nullptr || root->pages() == nullptr) return false;
    const QSize before = window.size();
    const NavigationItem shownBefore = root->pages()->navigation().selectedItem();
    bool allSaved = true;
    for (NavigationItem item : navigationItemAllCases()) {
        root->pages()->navigation().setSelectedItem(item);
        settleMinimumSize();
        // Each page may ask for its own minimum; the window's follows it.
        window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()));
        settleMinimumSize();
        const QString name = "min-page-" + QString::fromUtf8(rawValue(item).data()) + suffix;
        allSaved = saveSettledPicture(window, folder, name) && allSaved;
    }
    // The page goes back before the size: the last page pictured could have a larger minimum and
    // keep the window from returning to its old size.
    root->pages()->navigation().setSelectedItem(shownBefore);
    window.resize(before);
    settleMinimumSize();
    return allSaved;
}

} // namespace muvelo
