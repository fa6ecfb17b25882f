/*
 * Renders the rule form and the script browser over sample data: a store in memory, a few
 * outbounds, and program files and desktop entries written into the picture folder. The form
 * models get their surroundings from one environment, which later sections copy and change in a
 * single part, such as the desktop entries, the component scanner or the kill switch filter. A
 * path given to a model is resolved while events are handled, so each form is waited for before it
 * is saved. Whatever an environment points to is declared before the sheet that uses it, and so
 * outlives it.
 */
#include "app/screenshots/RuleSheetScreenshots.h"

#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/rules/RuleFormView.h"
#include "app/rules/ScriptBrowserSheet.h"
#include "app/rules/ScriptPackageSource.h"
#include "app/screenshots/PictureSettling.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Task.h"
#include "platform/system/Bundle.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

#include <functional>
#include <optional>

namespace muvelo {

namespace {

// Nothing is saved from the pictures' sheets.
class PictureRuleEditing final : public EditingEnvironment {
public:
    void save(platform::store::ModelContext&) override {}
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // The caller gets a real task, whose body ends as soon as it runs.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{0}; }
    void activeConfigurationEdited() override {}
};

// Finds nothing and ends at once, for the sheets whose subject is not a scan.
class PictureComponents final : public RuleComponentScanning {
public:
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string) override {
        co_return std::vector<ComponentScanner::ScannedComponent>{};
    }
};

// A scan that goes on until it is let go, then finds a dozen programs: the pictures of a scan under
// way and of a list longer than its box.
class HeldComponents final : public RuleComponentScanning {
public:
    explicit HeldComponents(std::string folder) : folder_(std::move(folder)) {}
    // True keeps a scan going; the caller clears it to let the scan finish. Set from outside while
    // scan() looks at it between its sleeps.
    bool held = true;
    // Scans that have begun and not yet ended. A scan reads this object's members after each
    // sleep, so the object may only go once this is back at 0.
    int running = 0;
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string) override {
        ++running;
        // Looks at the flag about every 0.05 seconds, so the scan ends shortly after it is let go.
        // Sleeping in between gives the event loop its turn; a plain loop would block the sheet.
        while (held) co_await platform::runtime::sleepFor(platform::runtime::Seconds(0.05), platform::runtime::ClockKind::continuous,
                                                           MainActor::current().clock());
        std::vector<ComponentScanner::ScannedComponent> found;
        const char* names[] = {"editor",  "renderer", "updater", "crash-reporter", "gpu-helper", "indexer",
                               "spell",   "sync",     "thumbs",  "printer",        "network",    "plugins"};
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const std::string path = folder_ + "/" + names[i];
            // The index serves as the id, and the first of the twelve is the main app while the
            // others are executables. With the folder "/x", "renderer" becomes id "1" with the key
            // "cli:/x/renderer".
            found.push_back({std::to_string(i), "cli:" + path, names[i], path,
                             i == 0 ? ComponentScanner::ComponentType::mainApp : ComponentScanner::ComponentType::machOExecutable, {}});
        }
        // Counted down only after the last use of `folder_`; what follows needs nothing but the
        // local list.
        --running;
        co_return found;
    }

private:
    std::string folder_;
};

// A program file of the pictures' own folder, a copy of true, and a desktop entry that starts it.
std::string pictureProgram(const QDir& root, const QString& name) {
    const QString path = root.filePath(name);
    // `name` may hold folders, as in "bin/viewer", and copying does not create them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy() does not replace an existing file. SampleFolder has emptied the folder
    // beforehand, so there is none in the way.
    QFile::copy(QStringLiteral("/bin/true"), path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path.toStdString();
}

// `id` becomes the file's name and `name` the title inside it. `exec` is written as given, so a
// caller can add arguments or a field code such as %U. The file is closed when the function
// returns, so its text is there for the refresh() that each caller makes next.
std::string pictureEntry(const QDir& root, const QString& id, const QString& name, const std::string& exec) {
    QDir().mkpath(root.filePath(QStringLiteral("applications")));
    const QString path = root.filePath(QStringLiteral("applications/") + id + QStringLiteral(".desktop"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(("[Desktop Entry]\nType=Application\nName=" + name.toStdString() + "\nExec=" + exec + "\n").c_str());
    }
    return path.toStdString();
}

// Waits (at most two seconds) for the sheet's resolutions, the pause after a written path included.
void settleRuleSheet(RuleFormView& sheet) {
    QElapsedTimer waited;
    waited.start();
    // Counts passes in a row without a resolution under way. One resolving pass sets it back:
    // after idle, idle, resolving it is 0 again, and five more idle passes are needed.
    int settled = 0;
    // The limit keeps a resolution that does not end from holding up the run; the picture is then
    // taken as the sheet stands.
    while (waited.elapsed() < 2000 && settled < 5) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        settled = sheet.model().pathStatus() == RuleFormModel::PathStatus::resolving ? 0 : settled + 1;
    }
}

// The sheet is hidden and not destroyed, so the caller can change it and save it again under
// another name.
bool saveRuleSheet(RuleFormView& sheet, const QDir& folder, const QString& name) {
    sheet.show();
    settleRuleSheet(sheet);
    const bool saved = saveSettledPicture(sheet, folder, name);
    sheet.hide();
    return saved;
}

// A folder made empty for the pictures, and removed with all it holds when they are saved.
struct SampleFolder {
    explicit SampleFolder(QString at) : path(std::move(at)) {
        // Clears what an interrupted run may have left. Everything under the path is deleted here
        // and again in the destructor, so it must be a folder that holds nothing else.
        QDir(path).removeRecursively();
        QDir().mkpath(path);
    }
    ~SampleFolder() { QDir(path).removeRecursively(); }
    // A copy would delete the folder while the other object still uses it.
    SampleFolder(const SampleFolder&) = delete;
    SampleFolder& operator=(const SampleFolder&) = delete;
    const QString path;
};

// A few installed scripts for the script and package browser's shot.
class ScreenshotScripts final : public ScriptPackageSource {
public:
    asio::awaitable<std::vector<ScannedScript>> scanAll() override {
        // Builds the folder, path and key from the package and the command: "typescript" with
        // "tsc" gives "/usr/lib/node_modules/typescript/bin/tsc" and the same behind "node:".
        // Commands of one package share its folder.
        auto node = [](const char* package, const char* command, const char* description, const char* version) {
            const std::string folder = std::string("/usr/lib/node_modules/") + package;
            return ScannedScript{UUID::random(), command, description, folder + "/bin/" + command, "node", "Node",
                                 "node:" + folder + "/bin/" + command, folder, package, version};
        };
        // These scripts belong to no package folder: their own path stands in its place, and
        // description and version are empty.
        auto python = [](const char* name) {
            const std::string path = std::string("/home/user/.local/bin/") + name;
            return ScannedScript{UUID::random(), name, "", path, "python3", "Python", "python3:" + path, path, name, ""};
        };
        // Two commands of one package, a package without a description and two Python scripts, so
        // rows of different make-up are in the picture.
        co_return std::vector<ScannedScript>{node("typescript", "tsc", "TypeScript is a language for application scale JavaScript", "5.4.5"),
                                             node("typescript", "tsserver", "TypeScript is a language for application scale JavaScript", "5.4.5"),
                                             node("eslint", "eslint", "An AST-based pattern checker for JavaScript.", "9.2.0"),
                                             node("prettier", "prettier", "", "3.2.5"), python("httpie"), python("yt-dlp")};
    }
};

} // namespace

bool saveRuleSheetScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values work;
    work.name = "Work";
    work.icon = "briefcase";
    work.isActive = true;
    AppConfiguration::insert(context, work);
    AppConfiguration::Values home;
    home.name = "Home";
    home.icon = "house";
    home.sortOrder = 1;
    AppConfiguration::insert(context, home);
    // Used by both the stored rule and the outbound list, so that the form can find the rule's
    // proxy among the outbounds.
    const UUID tokyo = UUID::random();
    AppRule::Values values;
    values.bundleID = "cli:/usr/bin/curl";
    values.appName = "curl";
    values.appPath = "/usr/bin/curl";
    values.appType = AppType::cli;
    // The id is already in the values before the configuration is inserted, and the rule refers to
    // it by that.
    values.configurationID = work.id;
    values.killSwitch = true;
    values.targetPorts = "443, 8443";
    values.spawnedProcessesInherit = true;
    values.proxyMode = ProxyMode::proxy;
    values.targetProxyID = tokyo;
    // The rule that the edit sheets open. It goes through the proxy with the kill switch on, which
    // the filter pictures at the end build on.
    const AppRule stored = AppRule::insert(context, values);
    context.save();

    std::vector<OutboundDirectory::Entry> outbounds = {
        OutboundDirectory::Entry::named(UUID::random(), "Fallback", ProxyEntryKind{ProxyEntryKind::group, {}}),
        OutboundDirectory::Entry::named(tokyo, "Tokyo", ProxyEntryKind{ProxyEntryKind::proxy, {}}),
        OutboundDirectory::Entry::named(UUID::random(), "Home Wi-Fi", ProxyEntryKind{ProxyEntryKind::direct, {}})};

    PictureRuleEditing editing;
    PictureComponents components;
    std::unique_ptr<ToolIdentitySource> identities = ToolIdentitySource::live();
    std::unique_ptr<InstalledAppLocator> locator = InstalledAppLocator::live();
    // Takes both live sources by reference, so they are declared first and stay alive as long as
    // the resolver.
    AppResolver resolver(*identities, *locator, clock);
    RuleFormEnvironment environment{context, editing, resolver, components, clock, true};

    bool allSaved = true;
    {
        // No rule is given, which makes this the form for a new one; passing `stored` further down
        // opens it for editing.
        RuleFormView sheet(std::make_unique<RuleFormModel>(environment, std::nullopt, outbounds));
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add" + suffix) && allSaved;
    }
    {
        RuleFormView sheet(std::make_unique<RuleFormModel>(environment, std::nullopt, outbounds, std::nullopt, std::string("/usr/bin/env")));
        // Lets the starting path resolve first, so the settings below are made on a form that
        // already knows its program.
        settleRuleSheet(sheet);
        sheet.model().setSelectedProxyID(tokyo);
        sheet.model().toggleConfiguration(home.id);
        sheet.model().setTargetHosts("*.example.com");
        sheet.model().setAdvancedOptionsExpanded(true);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-program" + suffix) && allSaved;
        // Further down: the filters' notes with their symbols, and the configurations.
        if (auto* area = sheet.findChild<QScrollArea*>()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        // The same sheet again, scrolled to its end while hidden. The first picture has laid it
        // out, so the bar's maximum was known.
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-program-notes" + suffix) && allSaved;
    }
    {
        RuleFormView sheet(std::make_unique<RuleFormModel>(environment, stored, outbounds));
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-edit" + suffix) && allSaved;
    }
    // Desktop entries of the pictures' own applications folder, read as MuveloCore reads the desktop's. It
    // lies in the pictures' folder under a name of its own, not in a temporary folder: the sheets show its
    // path, and a made-up name would change every picture of it at every render.
    const SampleFolder pictures(folder.filePath(QStringLiteral("rule-samples")));
    const QDir root(pictures.path);
    platform::system::DesktopEntryIndex::Options entryFolders;
    // The index looks only in the sample folders, so the applications installed on the machine do
    // not get into the pictures.
    entryFolders.applicationFolders = {root.filePath(QStringLiteral("applications")).toStdString()};
    entryFolders.searchPath = {root.filePath(QStringLiteral("bin")).toStdString()};
    platform::system::DesktopEntryIndex entries(entryFolders);
    RuleFormEnvironment withEntries = environment;
    withEntries.desktopEntries = &entries;
    {
        // An entry that starts an interpreter: refused, with the script it runs offered.
        const std::string python = pictureProgram(root, QStringLiteral("bin/python3.11"));
        const std::string script = root.filePath(QStringLiteral("tools/fetch-news.py")).toStdString();
        pictureProgram(root, QStringLiteral("tools/fetch-news.py"));
        // The command is the interpreter followed by the script's path, both being files made just
        // above.
        const std::string entry = pictureEntry(root, QStringLiteral("fetch-news"), QStringLiteral("Fetch News"), python + " " + script);
        // Read again after the files are written and before the path is resolved; otherwise the
        // index might not know the new entry.
        entries.refresh();
        RuleFormView sheet(std::make_unique<RuleFormModel>(withEntries, std::nullopt, outbounds));
        sheet.model().setSelectedProxyID(tokyo);
        sheet.model().resolveChosenPath(entry);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-interpreter-entry" + suffix) && allSaved;
    }
    {
        // A rule for the program's file hides the rule for its entry: the warning in the bar.
        const std::string viewer = pictureProgram(root, QStringLiteral("bin/viewer"));
        const std::string entry = pictureEntry(root, QStringLiteral("viewer"), QStringLiteral("Viewer"), viewer + " %U");
        entries.refresh();
        AppRule::Values pathRule;
        // The rule's key is built from the very file that the entry's Exec= starts, in the same
        // configuration: this is how the two come to meet.
        pathRule.bundleID = "cli:" + viewer;
        pathRule.appName = "viewer";
        pathRule.appPath = viewer;
        pathRule.appType = AppType::cli;
        pathRule.configurationID = work.id;
        pathRule.proxyMode = ProxyMode::direct;
        const AppRule hiding = AppRule::insert(context, pathRule);
        context.save();
        RuleFormView sheet(std::make_unique<RuleFormModel>(withEntries, std::nullopt, outbounds));
        sheet.model().setSelectedProxyID(tokyo);
        sheet.model().resolveChosenPath(entry);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-hidden-entry" + suffix) && allSaved;
        // Taken out again so that the rule plays no part in the sheets that follow.
        context.remove(hiding.object());
        context.save();
    }
    {
        // A scan of an installed app under way, then its dozen programs in their bounded list.
        const std::string editor = pictureProgram(root, QStringLiteral("opt/editor/editor"));
        const std::string entry = pictureEntry(root, QStringLiteral("editor"), QStringLiteral("Editor"), editor + " %U");
        entries.refresh();
        // Declared outside the sheet's block, as the scan can still be running when the sheet
        // goes.
        HeldComponents held(root.filePath(QStringLiteral("opt/editor")).toStdString());
        RuleFormEnvironment scanning{context, editing, resolver, held, clock, true, nullptr, {}, &entries};
        {
            RuleFormView sheet(std::make_unique<RuleFormModel>(scanning, std::nullopt, outbounds));
            sheet.model().setSelectedProxyID(tokyo);
            sheet.model().resolveChosenPath(entry);
            // Down to the section whose header shows the scan under way.
            sheet.show();
            settleRuleSheet(sheet);
            // The scroll range is right only after the sheet has been shown and settled, hence the
            // two calls before this one.
            if (auto* area = sheet.findChild<QScrollArea*>()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            // `held` is still true here, so the scan cannot have ended before the picture is
            // taken.
            allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-scanning" + suffix) && allSaved;
            held.held = false;
            // Handles events until the model reports the end of the scan, for five seconds at
            // most.
            QElapsedTimer waited;
            waited.start();
            while (sheet.model().isScanning() && waited.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
            sheet.show();
            settleRuleSheet(sheet);
            // The maximum is read anew, since the list of programs found can make the form longer
            // than it was.
            if (auto* area = sheet.findChild<QScrollArea*>()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-components" + suffix) && allSaved;
        }
        // The scan's task has ended before its scanner goes.
        QElapsedTimer ended;
        ended.start();
        while (held.running > 0 && ended.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    {
        // The kill switch on while the content filter is turned off: the warning under it.
        struct PictureFilter final : RuleKillSwitchFilter {
            // Changed from outside between the pictures. It starts as enabled, so the kill switch
            // is turned on while the filter gives no cause for a warning.
            State current = State::enabled;
            bool extensionAvailable() override { return true; }
            std::optional<State> state() override { return current; }
            bool hasConsent() override { return false; }
            void enableQuietly(std::function<void(std::optional<QString>)>) override {}
            void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override {}
            void readAgain() override {}
            // The callback is dropped, so the form is not told when `current` changes; the calls
            // on the model below make up for that.
            std::shared_ptr<void> followState(std::function<void()>) override { return nullptr; }
            // The form shows no row's mark.
            QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
            QWidget* makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override {
                // The widget is handed to `parent`, which deletes it as Qt does with children.
                return new KillSwitchShortfallWarning(ruleShortfallCause(shortfall), std::move(onFix), parent);
            }
        } filter;
        RuleFormEnvironment withFilter = environment;
        withFilter.killSwitchFilter = &filter;
        RuleFormView sheet(std::make_unique<RuleFormModel>(withFilter, stored, outbounds));
        sheet.model().setKillSwitch(true);
        filter.current = RuleKillSwitchFilter::State::disabled;
        // The stored rule is in proxy mode already, so setting that alone would change nothing.
        // Going to direct and back is a real change, at which the form takes up the filter's new
        // state, and it ends in the mode it began with.
        sheet.model().setProxyMode(ProxyMode::direct);
        sheet.model().setProxyMode(ProxyMode::proxy);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-edit-kill-switch-off" + suffix) && allSaved;
        filter.current = RuleKillSwitchFilter::State::unconfirmed;
        // The same round again for the second state, on the same sheet.
        sheet.model().setProxyMode(ProxyMode::direct);
        sheet.model().setProxyMode(ProxyMode::proxy);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-edit-kill-switch-unconfirmed" + suffix) && allSaved;
    }
    return allSaved;
}

bool saveScriptBrowserScreenshots(const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    {
        ScreenshotScripts scripts;
        // Choosing a script does nothing here. The source is declared before the sheet, so it
        // outlives the scan's user.
        ScriptBrowserSheet sheet(scripts, [](const ScannedScript&) {});
        sheet.show();
        QElapsedTimer waited;
        waited.start();
        while (sheet.model().isScanning() && waited.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 20);
        // Taken when the scan has ended or after two seconds, whichever comes first.
        allSaved = saveScenePicture(sheet, folder, "sheet-script-browser" + suffix) && allSaved;
        sheet.close();
    }
    return allSaved;
}

} // namespace muvelo
