/*
 * Takes the policy groups pictures from two sources. One function seeds a store in memory with
 * proxies, a subscription and groups, then builds the list page and its sheets over it; the other
 * selects the page in the app's own main window and opens its sheets there. In the first, data
 * goes from the store through the outbound directory and the status store into the page, so
 * seeding and attaching come before the widgets that read them. A picture that fails turns the
 * shared result false without stopping the next ones.
 */
#include "app/screenshots/GroupPageScreenshots.h"

#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionContent.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/groups/ProxyGroupListModel.h"
#include "app/groups/ProxyGroupListView.h"
#include "app/groups/ProxyGroupMembersView.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/launch/GroupSheetWiring.h"
#include "app/screenshots/PictureSettling.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/subscriptions/SubscriptionEditingService.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/uikit/ListColumnViews.h"
#include "app/window/AppNavigation.h"
#include "platform/defaults/UserDefaults.h"

#include <map>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

namespace muvelo {

namespace {

// Nothing leaves the pictures' store: no activity, no push.
class PictureGroupEditing final : public EditingEnvironment, public SubscriptionSecretStore {
public:
    explicit PictureGroupEditing(platform::runtime::Clock& clock) : clock_(clock) {}
    // The one callback that does real work: edits are written to the context they were made in,
    // here the store in memory.
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // The task's coroutine returns on its first run, so a caller that waits for the push gets a
    // finished task and nothing is sent. It is spawned on the current main actor's executor.
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return clock_.wallNow(); }
    void activeConfigurationEdited() override {}
    // Answers that no secrets are stored, so a subscription edited here goes on without them.
    std::optional<SubscriptionSecrets> read(const UUID&) override { return std::nullopt; }
    void remove(const UUID&) override {}

private:
    // Held by reference: the clock has to outlive this object, which it does as the caller's
    // parameter.
    platform::runtime::Clock& clock_;
};

// Handling one event can post others, such as a layout request after a show, so the queue is run
// several times over. Widgets given to deleteLater may outlast these passes; code that needs them
// gone sends the DeferredDelete events itself.
void settleGroupPictures() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Shows the widget only when it is hidden, so a page that is already up can be pictured again in a
// new state without being shown anew.
bool saveGroupPicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    settleGroupPictures();
    return saveSettledPicture(widget, folder, name);
}

// The pictures' tests end at once with nothing measured: the cells show what the groups reported.
class PictureLatencyProbe final : public ProxyLatencyTester::Probe {
public:
    // Ignores which proxy is asked for and returns a default result without suspending, so no
    // connection is made.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

// Adds a member by triggering its action in the sheet's add menu, as a click would. The text has
// to match exactly. When there is no menu or no such action, the sheet stays as it was.
void pickMember(ProxyGroupFormView& sheet, const QString& name) {
    QMenu* menu = sheet.addMemberButton().menu();
    if (menu == nullptr) return;
    // The menu is never popped up here, so the signal is sent by hand to let whatever fills the
    // menu on opening run before its actions are read.
    emit menu->aboutToShow();
    for (QAction* action : menu->actions())
        if (action->text() == name) {
            action->trigger();
            // Stops at the first match, so a second entry of the same name is not added too.
            return;
        }
}

} // namespace

bool saveGroupPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    // The context below is a reference taken from the container, so the container is kept for the
    // whole function.
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    // The two names are used as keys further down, by pickMember and by the lookup of ids; a
    // change here has to be made there as well. The hosts come from a range reserved for
    // documentation.
    for (auto [name, host] : {std::pair{"Tokyo", "192.0.2.10"}, std::pair{"Frankfurt", "192.0.2.11"}}) {
        ProxyServerProfile::Values values;
        values.name = name;
        values.host = host;
        values.port = 1080;
        ProxyServerProfile::insert(context, values);
    }
    PictureGroupEditing editing(clock);
    SubscriptionDraft draft;
    draft.name = "Provider";
    SubscriptionProfile provider = SubscriptionEditingService::create(draft, "https://provider.example/list", context, clock.wallNow());
    // The list is built by hand and applied as if it were the subscription's content, which gives
    // the provider three nodes without a download.
    SubscriptionImportResult list;
    for (const char* node : {"HK 01", "HK 02", "JP 01"}) {
        SubscriptionNode made;
        made.name = node;
        made.type = ProxyType::socks5;
        made.host = "node.provider.example";
        made.port = 1080;
        list.nodes.push_back(made);
    }
    // The last argument names the same object twice because it plays both parts, the editing
    // environment and the secret store.
    SubscriptionEditingService::apply(SubscriptionEditingService::Update::content("https://provider.example/list", list, std::nullopt, std::nullopt),
                                      provider, context, ChangeOrigin::window, {editing, editing});
    context.save();
    OutboundDirectorySource outbounds;
    // Attached after the save above, when the proxies and the subscription are already in the
    // store.
    outbounds.attach(container);
    ProxyGroupStatusStore statuses;
    // The pictures' column widths stay out of the user's defaults.
    QTemporaryDir scratch;
    // Declared after the temporary folder, so it is destroyed before the folder is removed.
    platform::defaults::UserDefaults defaults(scratch.filePath("defaults.json").toStdString());
    bool allSaved = true;
    {
        ProxyGroupListView page(std::make_unique<ProxyGroupListModel>(container, outbounds, statuses, editing, nullptr), defaults,
                                groupSheetTestURLPlaceholder());
        page.resize(900, 520);
        // The call stands left of the && on purpose: with allSaved first, one failed picture would
        // keep the later ones from being taken.
        allSaved = saveGroupPicture(page, folder, "page-policyGroups-empty" + suffix) && allSaved;
        page.hide();
    }
    // The add sheet as the dashboard's plus opens it.
    {
        ProxyGroupFormView sheet(std::make_unique<ProxyGroupFormModel>(std::nullopt, context, outbounds.directory(), editing, nullptr, &statuses),
                                 groupSheetTestURLPlaceholder());
        sheet.model().setName("Backup");
        // The index is the position in the picker's order: Select is 0, Fastest 1, Fallback 2.
        const int fallback = 2;  // Select, Fastest, Fallback, Load Balance
        sheet.kindPicker().setCurrentIndex(fallback);
        // Setting the index in code does not emit activated, which Qt sends only for a user's
        // choice, so it is emitted here for the sheet to react as it would to a click.
        emit sheet.kindPicker().activated(fallback);
        for (const QString& name : {QString("Tokyo"), QString("Frankfurt")}) pickMember(sheet, name);
        allSaved = saveGroupPicture(sheet, folder, "sheet-policy-group-add" + suffix) && allSaved;
        sheet.hide();
    }
    {
        // This sheet is pictured as it opens; nothing is filled in by hand.
        ProxyGroupFormView sheet(ProxyGroupFormModel::takingNodes(provider, context, outbounds.directory(), editing),
                                 groupSheetTestURLPlaceholder());
        allSaved = saveGroupPicture(sheet, folder, "sheet-policy-group-taking-nodes" + suffix) && allSaved;
        sheet.hide();
    }
    // Groups MuveloCore has tested: the member in use with its time, a member that timed out with its
    // reason, in the page's rows, the group sheet's members and the picker.
    {
        // Names are mapped to ids because references are made from ids. Of two profiles with one
        // name the first is kept, and at() throws when a name was not seeded.
        std::map<std::string, UUID> proxies;
        for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context)) proxies.emplace(proxy.name(), proxy.id());
        const OutboundReference tokyo = OutboundReference::entry(proxies.at("Tokyo"));
        const OutboundReference frankfurt = OutboundReference::entry(proxies.at("Frankfurt"));
        ProxyGroupDraft fastest;
        fastest.name = "Auto";
        fastest.settings.kind = ProxyGroupKind::urlTest;
        // Three members, but only the first two get a result below, so the direct one stays
        // without a measurement.
        fastest.settings.members = {tokyo, frankfurt, OutboundReference::direct()};
        ProxyGroupDraft pinned;
        pinned.name = "Streaming";
        pinned.settings.kind = ProxyGroupKind::fallback;
        pinned.settings.members = {frankfurt, tokyo};
        // The group is set to the very member that is reported as timed out, so the picture has a
        // member in use that failed.
        pinned.settings.selection = frankfurt;
        ProxyGroupDraft chosen;
        chosen.name = "Provider";
        chosen.settings.kind = ProxyGroupKind::select;
        // Lists no members of its own: they come from the subscription's nodes. No status is
        // reported for this group either.
        chosen.settings.subscriptionSources = {provider.id()};
        // Filled in the order of the loop, so groups[0] is "Auto", groups[1] "Streaming" and
        // groups[2] "Provider"; the code below relies on these positions.
        std::vector<ProxyGroupProfile> groups;
        for (const ProxyGroupDraft* draft : {&fastest, &pinned, &chosen}) {
            groups.push_back(ProxyGroupEditingService::create(*draft, ChangeOrigin::window, context, editing).group);
        }
        // The groups were created after the directory was attached, so it is read again before the
        // page is built on it.
        outbounds.reload();
        ProxyGroupTestResult quick{std::int64_t{48}, std::int64_t{131}, std::nullopt, std::nullopt, std::nullopt, clock.wallNow()};
        // Only the failure and the time are set; the measured values keep their defaults.
        ProxyGroupTestResult late;
        late.failure = ProxyGroupTestFailure::timedOut;
        late.testedAt = clock.wallNow();
        // The outer keys are group ids as text, the inner ones member references as text. For
        // "Auto" the member in use is Tokyo, with its quick result, and Frankfurt is late; for
        // "Streaming" the late Frankfurt is the one in use.
        statuses.receive(ProxyGroupStatusStore::Reported{
            {groups[0].id().uuidString(), ProxyGroupStatus{tokyo.text(), {{tokyo.text(), quick}, {frankfurt.text(), late}}, false}},
            {groups[1].id().uuidString(), ProxyGroupStatus{frankfurt.text(), {{frankfurt.text(), late}, {tokyo.text(), quick}}, false}}});
        // Declared before the page, which holds a pointer to it, so that the page is destroyed
        // first.
        ProxyLatencyTester tester(std::make_shared<PictureLatencyProbe>(), defaults);
        ProxyGroupListView page(std::make_unique<ProxyGroupListModel>(container, outbounds, statuses, editing, nullptr, nullptr,
                                                                      MainActor::current(), nullptr, &tester),
                                defaults, groupSheetTestURLPlaceholder());
        page.resize(900, 520);
        allSaved = saveGroupPicture(page, folder, "page-policyGroups-tested" + suffix) && allSaved;
        // Reordering by keyboard: the row the keys move is drawn selected.
        page.reorderToggle().setChecked(true);
        // The rows drawn before the mode go first, as the app's own loop lets them.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settleGroupPictures();
        // Keyboard focus belongs to the active window, so the window is activated before a row is
        // given focus. The tab reason makes it look like focus that came from the keys.
        page.activateWindow();
        if (page.rows().size() > 1) page.rows()[1]->setFocus(Qt::TabFocusReason);
        allSaved = saveGroupPicture(page, folder, "page-policyGroups-reorder" + suffix) && allSaved;
        // The mode is left, and the rows it replaced are deleted, before the sheets are opened, so
        // these start from the ordinary page.
        page.reorderToggle().setChecked(false);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settleGroupPictures();
        // A sheet that cannot be presented counts as a picture not saved. Otherwise it is
        // rejected, so no edit is kept, and the events are run so that it is closed before the
        // picker opens.
        if (ProxyGroupFormView* sheet = page.presentEditSheet(groups[0])) {
            allSaved = saveGroupPicture(*sheet, folder, "sheet-policy-group-edit-tested" + suffix) && allSaved;
            sheet->reject();
            settleGroupPictures();
        } else {
            allSaved = false;
        }
        if (ProxyGroupMembersView* picker = page.presentMembers(groups[0])) {
            allSaved = saveGroupPicture(*picker, folder, "sheet-policy-group-members-tested" + suffix) && allSaved;
            picker->reject();
            settleGroupPictures();
        } else {
            allSaved = false;
        }
        page.hide();
        statuses.receive(std::nullopt);
    }
    // Detached while the container is still alive; the locals are destroyed only after the return.
    outbounds.detach();
    return allSaved;
}

// Depends on the order of the groups in the app's store: row 0 serves the member picker and the
// delete alert, row 1 the Select sheet and row 3 the Load Balance sheet.
bool saveStoredGroupSheetScreenshots(AppScenes& scenes, AppNavigation& navigation, const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    // The policy groups page's sheet: editing a Select group and a Load Balance one.
    navigation.setSelectedItem(NavigationItem::policyGroups);
    settleScene();
    // Row 3 is the highest one used, hence at least four rows. With fewer, or with no such page in
    // the window, nothing is pictured and the result is false.
    if (auto* page = scenes.mainWindow().findChild<ProxyGroupListView*>(); page != nullptr && page->model().rows().size() >= 4) {
        // The file name goes with the row number and not with the group's kind, so a store in
        // another order would put another group's sheet under the name.
        for (auto [row, name] : {std::pair{std::size_t{1}, "sheet-policy-group-select"}, std::pair{std::size_t{3}, "sheet-policy-group-balance"}}) {
            if (ProxyGroupFormView* sheet = page->presentEditSheet(page->model().rows()[row].group)) {
                settleScene();
                allSaved = saveScenePicture(*sheet, folder, name + suffix) && allSaved;
                sheet->close();
                settleScene();
            } else {
                allSaved = false;
            }
        }
        if (ProxyGroupMembersView* picker = page->presentMembers(page->model().rows()[0].group)) {
            settleScene();
            allSaved = saveScenePicture(*picker, folder, "sheet-policy-group-members" + suffix) && allSaved;
            picker->close();
            settleScene();
        } else {
            allSaved = false;
        }
        QPushButton* remove = nullptr;
        std::unique_ptr<QMessageBox> confirmation = page->makeDeleteConfirmation(page->model().rows()[0].group, &remove);
        // Shown with show() and not exec(), which would wait here for an answer. No button is
        // pressed, so the group is not deleted.
        confirmation->show();
        allSaved = saveScenePicture(*confirmation, folder, "alert-delete-policy-group" + suffix) && allSaved;
        confirmation->close();
    } else {
        allSaved = false;
    }
    return allSaved;
}

} // namespace muvelo
