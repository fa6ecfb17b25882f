/*
 * Fills an in-memory store with subscriptions in different states through the real editing
 * service, then draws the list, the form, the node sheet, an alert and a popover over it. One
 * services object acts as editing environment, secret store and updater at once, and its time is
 * moved by hand. Order matters: the store's content and the running update are set before a page
 * is made, rows for one picture are removed after its page is gone, and the directory source is
 * detached once no page is left. A last picture uses a store in a file, which can be closed and
 * opened again without its key.
 */
#include "app/screenshots/SubscriptionPageScreenshots.h"

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/screenshots/PictureSettling.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/subscriptions/SubscriptionEditingService.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/subscriptions/SubscriptionSheetViews.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/traffic/TrafficThroughput.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/store/ValueSealer.h"

#include <QApplication>
#include <QFrame>
#include <QTableWidget>
#include <QToolButton>
#include <QMessageBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>

namespace muvelo {

namespace {

// Nothing leaves the pictures' store: no push, no fetch, no secret item.
class PictureSubscriptionServices final : public EditingEnvironment, public SubscriptionSecretStore, public SubscriptionUpdates {
public:
    // Lives as long as this object, so the records and the context taken from it must not be used
    // afterwards.
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // Time stands still between assignments: what is written gets this date, and now() gives the
    // same one until the run sets another. It has to be set before the first subscription is
    // created.
    Date at;
    // The subscription whose update is running.
    std::optional<UUID> updating;

    // The one call here that does its work: edits must reach the store, since the views read from
    // there.
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // Callers get a real task, one that finishes without doing anything. The lambda captures
        // nothing, so its coroutine does not depend on the lambda staying alive.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return at; }
    void activeConfigurationEdited() override {}
    std::optional<SubscriptionSecrets> read(const UUID&) override { return std::nullopt; }
    void remove(const UUID&) override {}
    void updateAll(platform::store::ModelContext&) override {}
    void updateAfter(std::optional<PushTask>, const UUID&, platform::store::ModelContext&) override {}
    // An empty `updating` equals no id, so nothing counts as running until one is set.
    bool isUpdating(const UUID& id) const override { return updating == id; }
    // Observers are not kept, so a change of `updating` is announced to nobody: it has to be set
    // before the page that shows it is made.
    void addObserver(SubscriptionUpdater::Observer&) override {}
    void removeObserver(SubscriptionUpdater::Observer&) override {}
};

// A month of traffic through the first subscription's nodes.
class PictureMonthTotals final : public TrafficThroughput::Totals {
public:
    std::unordered_map<UUID, TrafficCounts> answer;
    // The interval is ignored: whatever span is asked for, the same totals come back.
    asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(DateInterval) override { co_return answer; }
};

// Two ports, both connected.
class PictureInterfaceChoices final : public OutboundInterfaceChoiceSource {
public:
    std::vector<OutboundInterfaceChoice> choices(const std::optional<OutboundInterface>& current) override {
        return OutboundInterfaceChoices::makeChoices({{"enp3s0", "Ethernet"}, {"wlp2s0", "Wi-Fi"}}, {"enp3s0", "wlp2s0"}, current);
    }
};

// The same two names that PictureInterfaceChoices offers. "wlp2s0" is also the interface set on
// the first subscription, which therefore counts as connected.
class PictureConnectedNames final : public ConnectedInterfaceNames {
public:
    std::set<std::string> read() override { return {"enp3s0", "wlp2s0"}; }
};

// The pictures' latencies are stored by hand; nothing is measured.
class NoLatencyProbe final : public ProxyLatencyTester::Probe {
public:
    // A result with neither a latency nor a failure, should a view ask for a measurement; the
    // figures shown are set on the tester directly.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = entry;
        co_return result;
    }
};

// One object fills both roles, which is why the list views are given it twice, once by reference
// and once by pointer.
class NoSheets final : public SubscriptionSheets, public SubscriptionGroupCreation {
public:
    void openForm(const std::optional<UUID>&, QWidget*) override {}
    void openNodes(const UUID&, QWidget*) override {}
    void openCreateGroup(const UUID&, QWidget*) override {}
};

// `unchecked` has an effect on trojan nodes alone, as the others get no TLS options here. UDP is
// stated for every type but socks5, so "US 01" is the one node of the first list without it.
SubscriptionNode pictureNode(const std::string& name, ProxyType type, const std::string& host, std::int64_t port, bool unchecked) {
    SubscriptionNode node;
    node.name = name;
    node.type = type;
    node.host = host;
    node.port = port;
    node.statedUDP = type != ProxyType::socks5;
    if (type == ProxyType::trojan) {
        ProxyTLSOptions tls;
        tls.skipsCertificateVerification = unchecked;
        node.tls = tls;
    }
    if (type == ProxyType::shadowsocks) node.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
    return node;
}

// `order` is used twice: as the place in the list and as the number in the link's host. The
// updates applied later repeat that link, so the two must be changed together.
SubscriptionProfile pictureSubscription(PictureSubscriptionServices& services, const std::string& name, std::int64_t order) {
    platform::store::ModelContext& context = services.container->mainContext();
    SubscriptionDraft draft;
    draft.name = name;
    SubscriptionProfile profile = SubscriptionEditingService::create(draft, "https://" + std::to_string(order) + ".example/list", context,
                                                                     services.at);
    // Set after creation and saved again, so the rows keep the order given here whatever place
    // creation chose.
    profile.record().setValue("sortOrder", order);
    context.save();
    return profile;
}

// Handling one event can post another, such as a layout that asks for a repaint, so one pass may
// not be enough. It does not wait for timers, unlike the timed settling of the settings pictures.
void settlePictures() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Hides the widget afterwards, so a second picture of the same form shows it anew.
bool savePicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    settlePictures();
    const bool saved = saveSettledPicture(widget, folder, name);
    widget.hide();
    return saved;
}

// A subscription whose link is sealed under a key the secret store does not give now: written under the
// key, then drawn from a store opened without it.
bool saveLockedSubscriptionPicture(const QDir& folder, const QString& suffix, PictureSubscriptionServices& services,
                                   platform::defaults::UserDefaults& defaults) {
    // A file, because the store has to be opened twice and an in-memory one would not outlast its
    // first container.
    QTemporaryDir scratch;
    const std::string path = scratch.filePath("locked.store").toStdString();
    // The sealer may be asked long after this call, so the key is captured by value. An empty key
    // is how the store is opened locked.
    const auto sealedFile = [&](std::optional<Bytes> key) {
        platform::store::ModelConfiguration configuration = platform::store::ModelConfiguration::file(path);
        configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>([key] { return key; });
        return configuration;
    };
    {
        // The block ends this container before the second one opens the same file.
        ModelContainer writing(ConfigurationMigrationPlan::plan(), sealedFile(Bytes(32, 7)));
        SubscriptionDraft draft;
        draft.name = "Provider";
        SubscriptionEditingService::create(draft, "https://0.example/list", writing.mainContext(), services.at);
        // Must come before the block ends: the second container sees only what has been written to
        // the file.
        writing.mainContext().save();
    }
    // Same file, no key: the record can be read but its sealed link cannot.
    auto locked = std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), sealedFile(std::nullopt));
    OutboundDirectorySource outbounds;
    outbounds.attach(locked);
    NoSheets sheets;
    bool saved = false;
    {
        SubscriptionListView page(std::make_unique<SubscriptionListModel>(locked, outbounds, services, services, services, defaults),
                                  sheets, &sheets);
        page.model().columns().setWidth(420, "status");
        page.resize(1100, 260);
        page.show();
        settlePictures();
        saved = savePicture(page, folder, "page-subscriptions-locked" + suffix);
    }
    // After the page's block, so that no page is left using the source when the store is taken
    // from it.
    outbounds.detach();
    return saved;
}

} // namespace

// The clock gives the starting time and also drives the throughput and latency objects. Returns
// false if a save failed, or if an alert, mark or popover did not appear.
bool saveSubscriptionPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    PictureSubscriptionServices services;
    services.at = clock.wallNow();
    platform::store::ModelContext& context = services.container->mainContext();
    // The same object twice, as environment and as secret store; the updates applied below go
    // through it.
    SubscriptionEditingService::Dependencies editing{services, services};
    SubscriptionProfile provider = pictureSubscription(services, "Provider", 0);
    SubscriptionImportResult list;
    list.nodes = {pictureNode("HK 01", ProxyType::shadowsocks, "hk1.provider.example", 8388, false),
                  pictureNode("HK 02", ProxyType::trojan, "hk2.provider.example", 443, false),
                  pictureNode("JP 01", ProxyType::trojan, "jp1.provider.example", 443, true),
                  pictureNode("US 01", ProxyType::socks5, "us1.provider.example", 1080, false),
                  pictureNode("V6 01", ProxyType::shadowsocks, "2001:db8::1", 28447, false),
                  // Left out by the exclude filter below: the sheet's count line says so.
                  pictureNode("Expire 2027-02-01", ProxyType::shadowsocks, "expire.provider.example", 8388, false)};
    // Secrets are filed under the node's name, so the names in one list must differ: two nodes of
    // the same name would share an entry.
    for (const auto& node : list.nodes) list.secrets[node.name] = "secret";
    // One skipped entry with a name and one without, each with a different reason, so that both
    // forms are drawn.
    list.skipped = {{std::string("SG 01"), std::string("wireguard"), {SubscriptionSkipReason::Kind::unsupportedType, "wireguard"}},
                    {std::nullopt, std::string("ss"), {SubscriptionSkipReason::Kind::invalid, "server"}}};
    list.skippedNotListed = 1;
    // The first three figures are 5, 15 and 100 times 1024 cubed. The date lies 20 × 86400 =
    // 1,728,000 seconds, or 20 days, after the fetch, so it keeps its distance whatever day the
    // run is made.
    SubscriptionUsage usage{5368709120, 16106127360, 107374182400, Date{services.at.timeIntervalSinceReferenceDate + 20 * 86400}};
    SubscriptionEditingService::apply(SubscriptionEditingService::Update::content("https://0.example/list", list, usage, std::nullopt),
                                      provider, context, ChangeOrigin::window, editing);
    provider.setOutboundInterface(OutboundInterface{"wlp2s0", "Wi-Fi", false});
    // A copy is changed and set back; without setSettings the filter would never reach the record.
    SubscriptionSettings providerSettings = provider.settings();
    providerSettings.excludeFilter = "Expire";
    provider.setSettings(providerSettings);
    context.save();
    SubscriptionProfile backup = pictureSubscription(services, "Backup", 1);
    // This one never had a list, so its row shows a failure with no earlier nodes behind it.
    SubscriptionEditingService::apply(
        SubscriptionEditingService::Update::failed("https://1.example/list", SubscriptionUpdateFailure::Reason::webPage, std::nullopt),
        backup, context, ChangeOrigin::window, editing);
    SubscriptionProfile spare = pictureSubscription(services, "Spare", 2);
    SubscriptionImportResult spareList;
    spareList.nodes = {pictureNode("DE 01", ProxyType::trojan, "de1.spare.example", 443, false)};
    spareList.secrets["DE 01"] = "secret";
    SubscriptionEditingService::apply(
        SubscriptionEditingService::Update::content("https://2.example/list", spareList, std::nullopt, std::nullopt), spare, context,
        ChangeOrigin::window, editing);
    // The rows are drawn 25 minutes after the fetch.
    services.at = Date{services.at.timeIntervalSinceReferenceDate + 25 * 60};
    PictureMonthTotals totals;
    // Keyed by subscription. "Backup" has no entry, so the rows cover both cases, with and without
    // traffic.
    totals.answer = {{provider.id(), TrafficCounts{734003200, 3328599654, 1200}}, {spare.id(), TrafficCounts{1048576, 524288, 7}}};
    TrafficThroughput throughput(totals, MainActor::current().executor(), clock);
    PictureInterfaceChoices interfaceChoices;
    // The pictures' column widths stay out of the user's defaults.
    QTemporaryDir scratch;
    platform::defaults::UserDefaults defaults(scratch.filePath("defaults.json").toStdString());
    PictureConnectedNames connectedNames;
    ProxyLatencyTester latency(std::make_shared<NoLatencyProbe>(), defaults, clock);
    // A negative figure stands for a measurement that failed.
    const std::int64_t figures[] = {48, 63, -1, 212};
    // Bounded by the pool as well as by the four figures, so a fifth member simply stays without a
    // latency. The first gets 48 and, with handshake, 96; the third gets -1 and so a time-out in
    // place of a latency.
    for (std::size_t i = 0; i < provider.pool().members.size() && i < 4; ++i) {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = provider.pool().members[i].id;
        if (figures[i] >= 0) {
            result.latency = figures[i];
            result.latencyWithHandshake = figures[i] * 2;
        } else {
            result.failure = LatencyFailure{LatencyFailure::Reason::timedOut};
        }
        latency.setResult(result);
    }

    // The first node delivers well, the third has too few flows to judge; the others have no reading.
    ProxyHealthMonitor health;
    // These indexes are not checked, unlike in the loop above: the first list must keep at least
    // three nodes in the pool.
    health.setHealth({{provider.pool().members[0].id, ProxyDeliveryHealth{120, 3, 0}},
                      {provider.pool().members[2].id, ProxyDeliveryHealth{12, 0, 0}}});
    // Marks "Spare" as updating for all the list pages below.
    services.updating = spare.id();

    OutboundDirectorySource outbounds;
    outbounds.attach(services.container);
    NoSheets sheets;
    bool allSaved = true;
    {
        SubscriptionListView page(std::make_unique<SubscriptionListModel>(services.container, outbounds, services, services, services,
                                                                          defaults,
                                                                          SubscriptionListModel::Live{&throughput, nullptr, &connectedNames}),
                                  sheets, &sheets);
        // Widened so that the status texts have room. The width belongs to `defaults`, which the
        // locked picture shares.
        page.model().columns().setWidth(420, "status");
        page.resize(1100, 420);
        page.show();
        settlePictures();
        allSaved = savePicture(page, folder, "page-subscriptions-rows" + suffix) && allSaved;
        // The delete confirmation, closed unanswered: nothing is deleted.
        page.requestDelete(provider.id());
        if (QMessageBox* box = page.openAlert()) {
            allSaved = savePicture(*box, folder, "alert-delete-subscription" + suffix) && allSaved;
            // Closed while the page that opened it still exists.
            box->close();
        } else {
            // An alert that did not open is a missing picture, so the run reports failure.
            allSaved = false;
        }
    }
    // The failures at the status column's own width: each mark whole, the status line cut first; and the
    // time-out's popover names the wait that ran out, here the whole fetch's minute.
    SubscriptionProfile slow = pictureSubscription(services, "Slow", 3);
    SubscriptionEditingService::apply(
        SubscriptionEditingService::Update::failed("https://3.example/list", SubscriptionUpdateFailure::Reason::timedOut, "60"), slow,
        context, ChangeOrigin::window, editing);
    SubscriptionProfile emptied = pictureSubscription(services, "Emptied", 4);
    SubscriptionEditingService::apply(
        SubscriptionEditingService::Update::failed("https://4.example/list", SubscriptionUpdateFailure::Reason::empty, std::nullopt),
        emptied, context, ChangeOrigin::window, editing);
    // The saves' notices are handled before the page is made, which then draws its rows once.
    settlePictures();
    {
        // Column widths of its own, left at their standard ones: the other pictures keep theirs.
        QTemporaryDir ownScratch;
        // A fresh file, so the 420 set on the first page is not found here.
        platform::defaults::UserDefaults standardWidths(ownScratch.filePath("defaults.json").toStdString());
        SubscriptionListView page(std::make_unique<SubscriptionListModel>(services.container, outbounds, services, services, services,
                                                                          standardWidths,
                                                                          SubscriptionListModel::Live{&throughput, nullptr, &connectedNames}),
                                  sheets, &sheets);
        page.resize(1100, 420);
        page.show();
        settlePictures();
        allSaved = savePicture(page, folder, "page-subscriptions-default-width" + suffix) && allSaved;
        // Looked up by id because the model decides the order of the rows; -1 means not listed,
        // and then no cell is asked for.
        int slowRow = -1;
        for (std::size_t i = 0; i < page.model().rows().size(); ++i)
            if (page.model().rows()[i].id == slow.id()) slowRow = static_cast<int>(i);
        QWidget* cell = slowRow >= 0 ? page.table().cellWidget(slowRow, 2) : nullptr;
        // The mark and its popover are found by object name, so renaming them in the view makes
        // this picture fail. A missing row, cell or mark ends in the same else branch.
        auto* mark = cell ? cell->findChild<QToolButton*>("failure") : nullptr;
        if (mark) {
            mark->click();
            settlePictures();
            if (auto* popover = mark->findChild<QFrame*>("failurePopover")) {
                allSaved = savePicture(*popover, folder, "popover-subscription-timed-out" + suffix) && allSaved;
                popover->close();
            } else {
                allSaved = false;
            }
        } else {
            allSaved = false;
        }
    }
    // Gone again once their page is, so that no page over the store rebuilds for it.
    context.remove(slow.object());
    context.remove(emptied.object());
    // Saved so that the later pictures work on the three subscriptions that remain.
    context.save();
    {
        // No id makes this the form for a new subscription. It is filled in but never submitted,
        // so the store stays as it is.
        SubscriptionFormView form(std::make_unique<SubscriptionFormModel>(
            SubscriptionFormModel::Dependencies{context, services, services, services, interfaceChoices}, std::nullopt));
        form.nameField().setText("Provider 2");
        form.linkField().setText("https://provider.example/api/v1/client/subscribe?token=abc");
        allSaved = savePicture(form, folder, "sheet-subscription-add" + suffix) && allSaved;
        // The open parenthesis has no partner, so the filter is not a valid pattern. The link and
        // name stay filled in, which leaves the filter as the new problem in the second picture.
        form.includeField().setText("HK|(");
        allSaved = savePicture(form, folder, "sheet-subscription-problem" + suffix) && allSaved;
    }
    {
        // With an id the form loads the stored subscription, here the one whose interface was set
        // to "wlp2s0" above.
        SubscriptionFormView form(std::make_unique<SubscriptionFormModel>(
            SubscriptionFormModel::Dependencies{context, services, services, services, interfaceChoices}, provider.id()));
        allSaved = savePicture(form, folder, "sheet-subscription-edit-interface" + suffix) && allSaved;
    }
    {
        // Reads the latencies and health set by hand above, so both must be filled before this
        // sheet is made.
        SubscriptionNodesView nodes(std::make_unique<SubscriptionNodesModel>(context, provider.id(), latency, health));
        allSaved = savePicture(nodes, folder, "sheet-subscription-nodes" + suffix) && allSaved;
    }
    outbounds.detach();
    // Runs after the detach, with a directory source and a store of its own; the services and the
    // column widths are shared.
    allSaved = saveLockedSubscriptionPicture(folder, suffix, services, defaults) && allSaved;
    return allSaved;
}

} // namespace muvelo
