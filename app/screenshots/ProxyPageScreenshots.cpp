/*
 * Draws the proxies page over two stores and saves its states as pictures. The locked run writes
 * three proxies to a scratch file with a key, opens that file again without one and draws a page
 * of its own over it, with a probe, a deletion and sheets that do nothing. The other run seeds the
 * app's own store with twenty records, takes the live page through its dialogs, readings,
 * popovers, reordering, search and Add sheet, then removes the records and sets the directory it
 * was given.
 */
#include "app/screenshots/ProxyPageScreenshots.h"

#include "app/entities/DirectEntryProfile.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/proxies/ProxyListModel.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/ProxyListView.h"
#include "app/proxies/ProxyPageEntry.h"
#include "app/screenshots/PictureSettling.h"
#include "app/store/ConfigurationSchema.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/LatencyFailure.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/uikit/Alert.h"
#include "app/uikit/ListColumnViews.h"
#include "app/window/AppNavigation.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ValueSealer.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTemporaryDir>

namespace muvelo {

namespace {

// Nothing is measured, deleted or edited in the pictures.
class LockedPictureProbe final : public ProxyLatencyTester::Probe {
public:
    // Completes at once with only the entry's id filled in: no latency and no failure is set, and
    // nothing is sent.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = entry;
        co_return result;
    }
};

class LockedPictureDeletion final : public ProxyDeletion {
public:
    void remove(const ProxyPageEntry&, platform::store::ModelContext&) override {}
};

class LockedPictureSheets final : public ProxyEditorSheets {
public:
    void openForAdd(QWidget*) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};

// Several rounds, because handling one event can post another, as a resize posts a layout.
void settleLockedPicture() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Shows the page only when it is hidden, and leaves it shown, so the caller can resize it and save
// it again before hiding it itself.
bool saveLockedPicture(QWidget& widget, const QDir& folder, const QString& name) {
    if (!widget.isVisible()) widget.show();
    settleLockedPicture();
    return saveSettledPicture(widget, folder, name);
}

// Needs a context whose store was opened with its key, since the point of these rows is to be read
// back later without it.
void writeLockedPictureProxies(platform::store::ModelContext& context) {
    struct Row {
        const char* name;
        ProxyType type;
        const char* host;
        std::int64_t port;
        // Stored property names with their values, set on the object after the insert. Hong Kong
        // gets five of them this way, Office none.
        std::vector<std::pair<const char*, platform::store::Value>> values;
    };
    const std::vector<Row> rows = {
        {"Tokyo", ProxyType::trojan, "tokyo.example.net", 443, {{"password", std::string("sealed")}}},
        {"Hong Kong", ProxyType::shadowsocks, "hk.example.net", 8388,
         {{"shadowsocksMethod", std::string("aes-256-gcm")}, {"shadowTLSVersion", std::int64_t{3}},
          {"shadowTLSServerName", std::string("cdn.example.org")}, {"shadowTLSPassword", std::string("sealed")},
          {"password", std::string("sealed")}}},
        {"Office", ProxyType::socks5, "10.0.0.8", 1080, {}},
    };
    std::int64_t order = 0;
    for (const Row& row : rows) {
        ProxyServerProfile::Values values;
        values.name = row.name;
        values.type = row.type;
        values.host = row.host;
        values.port = row.port;
        ProxyServerProfile proxy = ProxyServerProfile::insert(context, values);
        proxy.object()->setValue("sortOrder", order++);
        for (const auto& [property, value] : row.values) proxy.object()->setValue(property, value);
    }
    context.save();
}

// Twenty proxies of the kinds people mix, with a few direct entries, interfaces, front proxies and
// credentials, in the order they were added.
std::vector<ProxyPageEntry> seedSampleProxies(platform::store::ModelContext& context) {
    struct Sample {
        const char* name;
        ProxyType type;
        const char* host;
        std::int64_t port;
        // Adds a user name to the record; no password is stored for any sample.
        bool withUser;
    };
    const std::vector<Sample> samples{
        {"Tokyo", ProxyType::vless, "tokyo.example.net", 443, false},
        {"Frankfurt", ProxyType::trojan, "fra.example.net", 443, false},
        {"Home SOCKS", ProxyType::socks5, "192.168.1.10", 1080, true},
        {"Office HTTP", ProxyType::http, "proxy.office.example", 3128, true},
        {"Secure Web", ProxyType::https, "secure.example.org", 443, true},
        {"Singapore", ProxyType::shadowsocks, "sg.example.net", 8388, false},
        {"Seoul", ProxyType::vmess, "seoul.example.net", 443, false},
        {"Los Angeles", ProxyType::hysteria2, "la.example.net", 443, false},
        {"London", ProxyType::tuic, "lon.example.net", 443, false},
        {"Paris", ProxyType::anytls, "par.example.net", 443, false},
        {"Zürich", ProxyType::h2Connect, "zrh.example.net", 443, true},
        {"Oslo", ProxyType::trustTunnel, "osl.example.net", 443, true},
        {"Madrid", ProxyType::masque, "mad.example.net", 443, false},
        {"Jump Host", ProxyType::ssh, "jump.example.org", 22, true},
        {"Legacy TLS", ProxyType::socks5TLS, "legacy.example.org", 1443, true},
        {"Tokyo 2", ProxyType::vless, "tokyo2.example.net", 443, false},
        {"Taipei", ProxyType::trojan, "tpe.example.net", 443, false},
    };
    // Callers rely on the order of this list: Tokyo comes first and Frankfurt, which goes through
    // it, second.
    std::vector<ProxyPageEntry> made;
    std::int64_t order = 0;
    for (const Sample& sample : samples) {
        ProxyServerProfile::Values values;
        values.name = sample.name;
        values.type = sample.type;
        values.host = sample.host;
        values.port = sample.port;
        if (sample.withUser) values.username = "user";
        values.sortOrder = order++;
        // Read after the increment above, so it holds for every fourth sample: Office HTTP is
        // inserted with sort order 3, order is then 4, and 4 % 4 is 0. Los Angeles, Oslo and Tokyo
        // 2 follow at 7, 11 and 15.
        values.canReachPrivateNetwork = order % 4 == 0;
        made.push_back(ProxyPageEntry::server(ProxyServerProfile::insert(context, values)));
    }
    // A proxy behind another, and one bound to an interface that is not there.
    if (auto* front = std::get_if<ProxyServerProfile>(&made[1].record)) front->setFrontProxyID(made[0].id());
    // Index 5 is Singapore. Moving rows in the sample table changes which proxies get the front
    // proxy and the interface.
    if (auto* bound = std::get_if<ProxyServerProfile>(&made[5].record)) bound->setOutboundInterface(OutboundInterface{"wlan9", "Wi-Fi", false});
    // The numbering runs on from the seventeen servers, so these three get sort orders 17 to 19
    // and the list ends with them.
    for (const char* name : {"Wired LAN", "Wi-Fi Direct", "Phone Tether"}) {
        DirectEntryProfile::Values values;
        values.name = name;
        values.sortOrder = order++;
        made.push_back(ProxyPageEntry::direct(DirectEntryProfile::insert(context, values)));
    }
    context.save();
    return made;
}

// The answer the proxies page gives when the user confirms deleting the first of `seeded`, the front proxy
// of the second: the refusal, not a delete.
bool saveRefusedProxyDelete(ProxyListView& page, const std::vector<ProxyPageEntry>& seeded, const QDir& folder, const QString& suffix) {
    // The refusal needs both records: the one to delete and the one that goes through it.
    if (seeded.size() < 2) return false;
    page.requestDelete(seeded.front());
    settleScene();
    // A QPointer turns null if the box is destroyed once it is answered, so the comparisons below
    // never use a dangling address.
    QPointer<QMessageBox> question = page.openAlert();
    auto* asked = dynamic_cast<AppAlert*>(question.data());
    if (asked == nullptr) return false;
    for (QPushButton* button : asked->specButtons()) {
        // The button is found by its role, not its text, because the pictures are taken in more
        // than one language.
        if (asked->buttonRole(button) == QMessageBox::DestructiveRole) button->click();
    }
    // The refusal is a second box that may open some time after the click, so an open alert counts
    // only when it is not the question. The wait ends after 10 seconds either way, which is why
    // the same test is made again below before the picture is saved.
    waitForScene([&] { return page.openAlert() != nullptr && page.openAlert() != question; }, 10'000);
    QMessageBox* refusal = page.openAlert();
    if (refusal == nullptr || refusal == question) return false;
    const bool saved = saveScenePicture(*refusal, folder, "alert-cannot-delete-proxy" + suffix);
    refusal->close();
    return saved;
}

} // namespace

bool saveLockedProxyPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock) {
    // Declared before everything that uses its files, so it is destroyed last: the directory is
    // deleted only after the containers and the defaults are gone.
    QTemporaryDir scratch;
    const std::string path = scratch.filePath("locked.store").toStdString();
    // Both containers take the same path from here and differ only in the key. The sealer keeps
    // its own copy of it, and an empty optional stands for a keyring that gives none.
    const auto sealedFile = [&](std::optional<Bytes> key) {
        platform::store::ModelConfiguration configuration = platform::store::ModelConfiguration::file(path);
        configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>([key] { return key; });
        return configuration;
    };
    {
        // The inner block closes this container before the file is opened again, so the page can
        // only show what was read back from disk and not objects still held in memory from the
        // writing.
        ModelContainer writing(ConfigurationMigrationPlan::plan(), sealedFile(Bytes(32, 7)));
        writeLockedPictureProxies(writing.mainContext());
    }
    // Drawn from the store opened again without its key, as after a login whose keyring stays locked.
    auto locked = std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), sealedFile(std::nullopt));
    platform::defaults::UserDefaults defaults(scratch.filePath("defaults.json").toStdString());
    ProxyLatencyTester latency(std::make_shared<LockedPictureProbe>(), defaults, clock);
    ProxyHealthMonitor health;
    LockedPictureDeletion deletion;
    LockedPictureSheets sheets;
    OutboundDirectorySource outbounds;
    // Attached before the page's model is made, since the model is built over this source.
    outbounds.attach(locked);
    bool allSaved = true;
    {
        // The page has a block of its own so that it and its model are gone before the outbounds
        // are detached and before the deletion, sheets, latency and defaults they were given are
        // destroyed.
        ProxyListView page(std::make_unique<ProxyListModel>(locked, outbounds, deletion, latency, health, defaults), sheets);
        page.resize(1100, 320);
        page.show();
        settleLockedPicture();
        // The save stands left of the && so that it runs even when an earlier picture failed. With
        // the operands swapped, one failure would skip every later picture.
        allSaved = saveLockedPicture(page, folder, "page-proxies-locked" + suffix) && allSaved;
        // As wide as a default window's page, where the Auth column does not fit: the name cell's lock stays.
        page.resize(760, 320);
        settleLockedPicture();
        allSaved = saveLockedPicture(page, folder, "page-proxies-locked-default-width" + suffix) && allSaved;
        page.hide();
    }
    outbounds.detach();
    return allSaved;
}

// Works on the running app's store and window, so each step undoes what it set up before the next
// picture. With no model container it saves nothing and returns true.
bool saveProxyPageScreenshots(AppScenes& scenes, AppNavigation& navigation, const OutboundDirectory& sample, const QDir& folder,
                              const QString& suffix) {
    bool allSaved = true;
    // The proxies page over twenty stored proxies and direct entries of mixed kinds, and its
    // delete confirmation; the records go again after the shots.
    if (std::shared_ptr<ModelContainer> store = scenes.configuration().switches().modelContainer()) {
        const std::vector<ProxyPageEntry> seeded = seedSampleProxies(store->mainContext());
        // Comes after the seeding and before the page is selected, so that the outbound directory
        // already holds the new records when the page is drawn.
        scenes.configuration().outbounds().reload();
        navigation.setSelectedItem(NavigationItem::proxies);
        settleScene();
        allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-proxies-list" + suffix) && allSaved;
        // Looked up only after the navigation above. No page, or a page with an empty list, counts
        // as a failed run.
        if (auto* page = scenes.mainWindow().findChild<ProxyListView*>(); page && !page->model().entries().empty()) {
            page->requestDelete(page->model().entries().front());
            settleScene();
            if (QMessageBox* box = page->openAlert()) {
                allSaved = saveScenePicture(*box, folder, "alert-delete-proxy" + suffix) && allSaved;
                // Closed without pressing the delete button: the record is still needed for the
                // refusal that follows and for the rows after it.
                box->close();
            }
            // Deleting a proxy another one goes through is refused, and says why.
            allSaved = saveRefusedProxyDelete(*page, seeded, folder, suffix) && allSaved;
            // Latency cells in every state: one and two figures, slow, stale, each kind of failure.
            const auto& listed = page->model().entries();
            const auto failed = [](LatencyFailure::Reason reason, std::optional<std::string> detail) {
                LatencyFailure failure;
                failure.reason = reason;
                failure.technicalDetail = std::move(detail);
                return failure;
            };
            // Result i goes to listed row i. Row 0 has one figure, row 1 two (85 and 214), row 2 a
            // high one, row 3 a network generation of its own, and rows 4 to 6 a failure each. Row
            // 7 keeps a result with neither a latency nor a failure.
            std::vector<ProxyLatencyTester::LatencyResult> results(8);
            results[0].latency = 120;
            results[1].latency = 85;
            results[1].latencyWithHandshake = 214;
            results[2].latency = 420;
            results[3].latency = 50;
            results[3].networkGeneration = 1;
            // The only failure with a technical detail, and one with markup characters in it, so
            // the pictures show how such text is drawn. The selected row and the first detail
            // popover below both use index 4 for this reason.
            results[4].failure = failed(LatencyFailure::Reason::proxyRejected, "HTTP 403 <b>Forbidden</b>");
            results[5].failure = failed(LatencyFailure::Reason::timedOut, std::nullopt);
            results[6].failure = failed(LatencyFailure::Reason::authenticationRejected, std::nullopt);
            // Bounded by both lengths, so a shorter list simply gets fewer readings.
            for (std::size_t i = 0; i < results.size() && i < listed.size(); ++i) {
                results[i].proxyID = listed[i].id();
                page->model().latency().setResult(results[i]);
            }
            settleScene();
            allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-proxies-latency" + suffix) && allSaved;
            // A selected row with a failed reading: its badge, reading and marks on the selection.
            if (listed.size() > 4) {
                page->table().selectRow(4);
                settleScene();
                allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-proxies-selected" + suffix) && allSaved;
                // Cleared so that the highlight is not in the pictures of the window that follow.
                page->table().clearSelection();
            }
            if (listed.size() > 4) {
                // A null return skips the picture and leaves the result as it was, unlike a
                // missing Add sheet, which makes the run fail.
                if (QFrame* detail = page->openLatencyDetail(listed[4].id())) {
                    settleScene();
                    allSaved = saveScenePicture(*detail, folder, "popover-latency-detail" + suffix) && allSaved;
                    detail->close();
                }
            }
            if (listed.size() > 1) {
                // Row 1 is the one with both a latency and a latency with handshake, so this
                // popover has two figures to show.
                if (QFrame* detail = page->openLatencyDetail(listed[1].id())) {
                    settleScene();
                    allSaved = saveScenePicture(*detail, folder, "popover-latency-figures" + suffix) && allSaved;
                    detail->close();
                }
            }
            // Only after both popovers, which are opened for rows that still have their readings;
            // the later pictures are then free of them.
            page->model().latency().clearResults();
            // Reordering: each row's grip.
            page->reorderToggle().click();
            settleScene();
            allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-proxies-reorder" + suffix) && allSaved;
            // The second click leaves reordering again before the next pictures.
            page->reorderToggle().click();
            if (QFrame* popover = page->openTestURLPopover()) {
                settleScene();
                allSaved = saveScenePicture(*popover, folder, "popover-test-url" + suffix) && allSaved;
                popover->close();
            }
            page->model().setSearchText("tok");
            settleScene();
            allSaved = saveScenePicture(scenes.mainWindow(), folder, "page-proxies-search" + suffix) && allSaved;
            page->model().setSearchText("");
            // The page's Add opens the sheet over it.
            page->addButton().click();
            settleScene();
            if (auto* sheet = page->findChild<ProxyFormView*>()) {
                allSaved = saveScenePicture(*sheet, folder, "sheet-proxy-add-from-page" + suffix) && allSaved;
                // Rejected rather than accepted, so no proxy is added that the clean-up below
                // would not know of. The events are then handled so that the sheet's closing is
                // done before the records go.
                sheet->reject();
                settleScene();
            } else {
                allSaved = false;
            }
        } else {
            allSaved = false;
        }
        // Stands outside the page's branch, so the records are removed even when the page was not
        // found. All removals go into one save.
        for (const ProxyPageEntry& entry : seeded) store->mainContext().remove(entry.object());
        store->mainContext().save();
        // Last, because the directory was reloaded from the store while the seeded records were in
        // it and would otherwise still list them.
        scenes.configuration().outbounds().setDirectory(sample);
    }
    return allSaved;
}

} // namespace muvelo
