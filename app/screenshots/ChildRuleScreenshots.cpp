#include "app/screenshots/ChildRuleScreenshots.h"
#include "app/screenshots/PictureSettling.h"

#include "app/entities/AppConfiguration.h"
#include "app/rules/ChildRuleEditingService.h"
#include "app/rules/ChildRuleForm.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/RuleExportSheet.h"
#include "app/rules/RuleImportSheet.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/system/FileRead.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

namespace muvelo {

namespace {

// Nothing is saved from the pictures' windows.
class PictureChildEditing final : public EditingEnvironment {
public:
    // An edit made through a window stays in the context unsaved, so later windows over the same
    // context still see it.
    void save(platform::store::ModelContext&) override {}
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // Callers still get a valid task to hold or await; it ends without doing anything.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    // A constant, so nothing that is dated by it differs between runs.
    Date now() override { return Date{0}; }
    void activeConfigurationEdited() override {}
};

// No chooser opens over a picture.
class PictureRuleFileDialogs final : public RuleFileDialogs {
public:
    std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override { return std::nullopt; }
};

} // namespace

bool saveChildRuleScreenshots(const QDir& folder, const QString& suffix, asio::any_io_executor background) {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    // Kept after the insert because its id is needed again: it places the rules in this
    // configuration and tells the import sheet where to import.
    AppConfiguration::Values work;
    work.name = "Work";
    work.isActive = true;
    AppConfiguration::insert(context, work);
    const UUID tokyo = UUID::random();
    // Makes a top-level rule when `parent` is empty and a child rule otherwise. Only proxy mode
    // gets a target, always Tokyo; direct and block rules leave it unset.
    const auto make = [&](const std::string& name, const std::string& bundleID, AppType type, ProxyMode mode,
                          std::optional<UUID> parent, std::optional<std::string> path) {
        AppRule::Values values;
        values.appName = name;
        values.bundleID = bundleID;
        values.appType = type;
        values.proxyMode = mode;
        if (mode == ProxyMode::proxy) values.targetProxyID = tokyo;
        values.parentRuleID = parent;
        values.appPath = std::move(path);
        values.configurationID = work.id;
        return AppRule::insert(context, values);
    };
    // Inserted before its children, which need its id as their parent.
    const AppRule editor = make("Editor", "org.example.editor", AppType::app, ProxyMode::proxy, std::nullopt, std::string("/opt/Editor.app"));
    // The three children differ in both type and mode: a helper app through the proxy, a service
    // that goes direct and a command-line tool that is blocked.
    make("Editor Helper", "org.example.editor.helper", AppType::helperApp, ProxyMode::proxy, editor.id(),
         std::string("/opt/Editor.app/Contents/Frameworks/Editor Helper.app"));
    const AppRule renderer = make("Editor Renderer", "org.example.editor.renderer", AppType::xpcService, ProxyMode::direct, editor.id(),
                                  std::nullopt);
    // A command-line tool is identified by its path behind "cli:", where the apps have a bundle
    // ID; curl below follows the same form.
    make("updater", "cli:/opt/Editor.app/Contents/MacOS/updater", AppType::cli, ProxyMode::block, editor.id(), std::nullopt);
    // Has no children, which is what the picture of the empty window needs.
    const AppRule tool = make("Terminal", "org.example.terminal", AppType::app, ProxyMode::direct, std::nullopt, std::string("/opt/Terminal.app"));
    make("curl", "cli:/usr/bin/curl", AppType::cli, ProxyMode::proxy, std::nullopt, std::string("/usr/bin/curl"));
    context.save();

    // Tokyo's entry carries the id the rules target, so their target can be found by name. The
    // other two get random ids, as no rule points to them.
    std::vector<OutboundDirectory::Entry> outbounds = {
        OutboundDirectory::Entry::named(UUID::random(), "Fallback", ProxyEntryKind{ProxyEntryKind::group, {}}),
        OutboundDirectory::Entry::named(tokyo, "Tokyo", ProxyEntryKind{ProxyEntryKind::proxy, {}}),
        OutboundDirectory::Entry::named(UUID::random(), "Home Wi-Fi", ProxyEntryKind{ProxyEntryKind::direct, {}})};

    PictureChildEditing editing;
    ChildRuleEditingService service(context, editing);
    // The extractor, the scanner and the re-scan service are each built from the one before, so
    // their order is fixed.
    const SignatureExtractor signatures{SignatureExtractor::Identities{}};
    const ComponentScanner scanner{signatures, std::move(background)};
    RuleRescanService rescan(scanner);
    RuleShareService share(platform::system::homeFolder());
    PictureRuleFileDialogs dialogs;

    bool allSaved = true;
    {
        ChildRulesWindow window(editor, outbounds, service, rescan);
        allSaved = saveShownPicture(window, folder, "sheet-child-rules" + suffix) && allSaved;
        // The window's two questions, each answered with Cancel.
        window.show();
        const std::vector<AppRule> children = window.list().childRules();
        // Held as functions so that a question is asked only in its turn, after the box before it
        // has been dismissed. With no children there is nothing to delete, and the second one asks
        // nothing.
        const std::vector<std::pair<QString, std::function<void()>>> questions{
            {"alert-enable-inheritance", [&] { window.list().requestChildrenInherit(true); }},
            {"alert-delete-child-rule", [&] { if (!children.empty()) window.list().requestDelete(children.front()); }}};
        for (const auto& [name, ask] : questions) {
            ask();
            if (QMessageBox* box = window.list().openAlert()) {
                allSaved = saveShownPicture(*box, folder, name + suffix) && allSaved;
                // Cancelling leaves the rules as they were, so the blocks below still find Editor
                // with its three children and without inheritance.
                box->reject();
            }
        }
        window.hide();
    }
    {
        // Set before the window is built, so that it opens with inheritance already on.
        editor.setChildrenInherit(true);
        ChildRulesWindow window(editor, outbounds, service, rescan);
        allSaved = saveShownPicture(window, folder, "sheet-child-rules-inherit" + suffix) && allSaved;
        // `editor` stands for the rule in the shared context, so without this the export sheet
        // would be given a rule that still has inheritance on.
        editor.setChildrenInherit(false);
    }
    {
        ChildRulesWindow window(tool, outbounds, service, rescan);
        allSaved = saveShownPicture(window, folder, "sheet-child-rules-empty" + suffix) && allSaved;
    }
    {
        ChildRuleForm form(renderer, outbounds, service);
        // The stored rule goes direct and has no target. Proxy mode and one of the listed
        // outbounds are chosen in the form alone, which is never submitted.
        form.setMode(ProxyMode::proxy);
        form.setSelectedProxyID(tokyo);
        allSaved = saveShownPicture(form, folder, "sheet-child-rule-form" + suffix) && allSaved;
    }
    std::vector<AppRule> topLevel;
    // Leaves three of the six rules: Editor, Terminal and curl. The other three have Editor as
    // their parent.
    for (const AppRule& rule : AppRule::fetchAll(context)) {
        if (!rule.parentRuleID()) topLevel.push_back(rule);
    }
    AppRule::sort(topLevel);
    {
        // Takes the top-level rules as its list and all rules besides, since a chosen rule's
        // children are found only among the latter.
        RuleExportSheet sheet(topLevel, AppRule::fetchAll(context), share, dialogs, editing);
        sheet.setSelected(editor.id(), true);
        allSaved = saveShownPicture(sheet, folder, "sheet-rule-export" + suffix) && allSaved;
    }
    {
        RuleImportSheet sheet(outbounds, AppRule::fetchAll(context), work.id, std::nullopt, share, *container, dialogs, editing);
        allSaved = saveShownPicture(sheet, folder, "sheet-rule-import" + suffix) && allSaved;
        // Editor's bundle ID is already in the store, while those of Mail and Chat are new, so the
        // preview shows both cases. The line breaks fall between JSON tokens, where they are mere
        // white space.
        sheet.setJsonText(QString::fromStdString(R"({"schemaVersion":"1.1","exportedAt":"2026-01-01T00:00:00Z","groups":[
            {"name":"Mail","bundleID":"org.example.mail","appType":"app","proxyMode":"proxy","children":[]},
            {"name":"Chat","bundleID":"org.example.chat","appType":"app","proxyMode":"direct","children":[]},
            {"name":"Editor","bundleID":"org.example.editor","appType":"app","proxyMode":"proxy","children":[]}]})"));
        // Only reads the text into the preview; no rule is imported.
        sheet.parse();
        allSaved = saveShownPicture(sheet, folder, "sheet-rule-import-preview" + suffix) && allSaved;
    }
    return allSaved;
}

} // namespace muvelo
