#include "app/screenshots/AutomationScreenshots.h"
#include "app/screenshots/PictureSettling.h"

#include "app/activity/ActivityLogger.h"
#include "app/automation/AutomationView.h"
#include "app/automation/LocationExplanationSheet.h"
#include "app/automation/WiFiMonitorService.h"
#include "app/automation/WiFiRuleFormView.h"
#include "app/dashboard/CoexistenceBanner.h"
#include "app/settings/AppearanceMode.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <stdexcept>

namespace muvelo {

namespace {

// Names a network that none of the stored configurations lists. start() drops the observer, so no
// network change is ever announced from here while a picture is taken.
class PictureWiFi final : public WiFiNetwork {
public:
    void start(Observer&) override {}
    std::optional<std::string> currentSSID() override { return std::string("Cafe Central"); }
};

// Reports success without touching the store, so Work stays the active configuration whatever the
// monitor asks for.
class PictureSwitch final : public WiFiConfigurationSwitch {
public:
    asio::awaitable<bool> switchTo(UUID) override { co_return true; }
};

// Swallows the request, so no system prompt opens over a picture; the monitor is told its status
// by hand instead.
class PicturePermission final : public LocationPermission {
public:
    void requestWhenInUse() override {}
};

// Saves through the context until told to fail, as a full disk would.
class PictureAutomationEditing final : public EditingEnvironment {
public:
    explicit PictureAutomationEditing(platform::runtime::Clock& clock) : clock_(clock) {}
    // Read at each save, so flipping it between two pictures changes the outcome for a view that
    // already uses this object.
    bool failing = false;
    void save(platform::store::ModelContext& context) override {
        // Thrown before context.save(), so the pending changes stay unsaved in the context and
        // undoing them is up to the caller.
        if (failing) throw std::runtime_error("The disk is full.");
        context.save();
    }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // Gives the caller a real task that has nothing to do. The lambda captures nothing, so the
        // coroutine does not depend on the lambda's lifetime.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return clock_.wallNow(); }
    void activeConfigurationEdited() override {}

private:
    platform::runtime::Clock& clock_;
};

class PictureBannerSource final : public CoexistenceBannerSource {
public:
    // The same two rows on each call. Because dismiss() does nothing, a row cannot disappear
    // between the light and the dark picture.
    std::vector<Row> visibleConflicts() override {
        return {{"system-proxy:http=10.0.0.2:3128", "System proxy is on",
                 "Connections that apps using the system proxy, such as browsers, make through it are not subject to "
                 "Muvelo's rules."},
                {"tun", "A VPN or TUN app is on",
                 "Another app's VPN/TUN is routing all traffic. If something isn't working, turn off the VPN/TUN and retry."}};
    }
    void dismiss(const std::string&) override {}
};

void settleAutomationPicture() {
    processEventsFor(300);
}

// Leaves the widget shown, which lets a caller change its state and picture it a second time.
bool saveAutomationPicture(QWidget& widget, const QDir& folder, const QString& name) {
    widget.show();
    settleAutomationPicture();
    return saveSettledPicture(widget, folder, name);
}

} // namespace

bool saveAutomationScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) return false;
    // Declared before the defaults that keep their file in it: locals go in reverse order, so the
    // folder is removed last.
    QTemporaryDir scratch;
    platform::defaults::UserDefaults defaults(scratch.filePath("defaults.json").toStdString());
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = store->mainContext();
    // Only inserts; the three configurations reach the store with the single context.save() below.
    const auto add = [&](const char* name, const char* icon, bool active, std::int64_t order, std::optional<std::string> ssids) {
        AppConfiguration::Values values;
        values.name = name;
        values.icon = icon;
        values.isActive = active;
        values.sortOrder = order;
        values.triggerSSIDs = std::move(ssids);
        return AppConfiguration::insert(context, values);
    };
    // Home holds two networks in one comma-separated string, Work holds one, and Travel has none
    // and is flagged for other Wi-Fi instead.
    add("Home", "house", false, 0, std::string("Home Wi-Fi, Home 5G"));
    add("Work", "briefcase", true, 1, std::string("Office"));
    AppConfiguration travel = add("Travel", "airplane", false, 2, std::nullopt);
    travel.setSwitchesOnOtherWiFi(true);
    context.save();

    PictureWiFi wifi;
    PictureSwitch switcher;
    PicturePermission permission;
    PictureAutomationEditing editing(clock);
    // The pictures record nothing.
    ActivityLogger activity;
    WiFiMonitorService monitor(wifi, switcher, permission, activity, defaults);
    monitor.setLocationStatus(static_cast<int>(LocationStatus::authorizedAlways));
    PictureBannerSource banner;

    ApplicationAppearance appearance(*application);
    bool allSaved = true;
    for (const auto& [mode, look] : {std::pair{AppearanceMode::light, "-light"}, std::pair{AppearanceMode::dark, "-dark"}}) {
        appearance.apply(mode);
        // The look comes before the caller's suffix: with "-en" the dark page is named
        // "page-automation-dark-en".
        const QString tail = QString(look) + suffix;
        {
            // Still true from the failed rule save when the dark pass begins, so it is cleared
            // before the page is built.
            editing.failing = false;
            AutomationView page(std::make_unique<AutomationPageModel>(store, editing, monitor));
            page.resize(720, 560);
            allSaved = saveAutomationPicture(page, folder, "page-automation" + tail) && allSaved;
            editing.failing = true;
            // The save behind this removal throws, which brings up the failure row. back() needs
            // at least one rule, and the networks stored above provide it.
            page.model().removeRule("Office", page.model().rules().back().configuration.id);
            allSaved = saveAutomationPicture(page, folder, "page-automation-failed-removal" + tail) && allSaved;
        }
        {
            editing.failing = false;
            WiFiRuleFormView form(std::make_unique<WiFiRuleFormModel>(store, editing, monitor));
            form.show();
            // Office already belongs to Work, and that is what the form warns about.
            form.model().setSSIDInput("Office");
            allSaved = saveAutomationPicture(form, folder, "sheet-wifi-rule-warning" + tail) && allSaved;
            editing.failing = true;
            // No stored configuration lists Library, so the failing save is what stops this rule,
            // not the warning.
            form.model().setSSIDInput("Library");
            // The button is found by its object name, so a rename in the form has to be repeated
            // here.
            form.findChild<QPushButton*>("addRule")->click();
            allSaved = saveAutomationPicture(form, folder, "sheet-wifi-rule-failed" + tail) && allSaved;
            form.hide();
        }
        {
            LocationExplanationSheet sheet([] {});
            allSaved = saveAutomationPicture(sheet, folder, "sheet-location-explanation" + tail) && allSaved;
            sheet.hide();
        }
        {
            CoexistenceBanner view(banner);
            view.resize(680, view.sizeHint().height());
            allSaved = saveAutomationPicture(view, folder, "banner-coexistence" + tail) && allSaved;
        }
    }
    // The look applies to the whole application, so without this the pictures taken afterwards
    // would stay dark, the last look applied.
    appearance.apply(AppearanceMode::system);
    return allSaved;
}

} // namespace muvelo
