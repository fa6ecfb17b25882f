// The Proxies page joined to the proxy sheet, with the sheet's real checks before a save: Add and a
// row's Edit open the sheet, a saved proxy becomes a row, the TLS preflight against openssl s_server
// with a self-signed certificate holds the save until "Save Anyway", and an SSH proxy against sshd is
// asked about, pinned and saved through the trust sheet.
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SSHHostKeyText.h"
#include "app/launch/ProxyPageWiring.h"
#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProxyFormChecks.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/ProxyListView.h"
#include "app/proxies/SSHHostKeyTrustSheet.h"
#include "app/proxies/editing/LiveTLSPreflightChecks.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCError.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/QtApplication.h"
#include "tests/support/SSHServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPKI.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// The sheet's join measures nothing.
class NothingMeasured final : public ProxyLatencyTester::Probe {
public:
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

using platform::store::ModelContext;
using std::chrono::seconds;

// No extension runs: a check behind a front proxy could not run (none of these proxies has one).
struct NoExtension final : ExtensionProxyTests {
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest) override {
        throw IPCError(IPCError::Case::extensionNotRunning);
        // Never reached, but a co_return is what makes this function a coroutine: the error is
        // then raised where the result is awaited, not at the call.
        co_return ProxyTestOutcome{};
    }
};

// Throws instead of ignoring the call, so a delete that is reached by mistake does not pass
// unnoticed.
struct NoDeletion final : ProxyDeletion {
    void remove(const ProxyPageEntry&, ModelContext&) override { throw std::logic_error("no delete here"); }
};

// The fixture plays three roles at once: the presenter gets it as the form's services, editing()
// hands it on as the editing dependencies, and environment() as the editing environment. All of
// them, and the page itself, work on the one in-memory container, so what the sheet saves is what
// the page lists. Members are built in the order they are declared and destroyed in reverse, so
// each must stay below the ones it is built from.
struct JoinedProxyPage : ::testing::Test, ProxyFormServices, EditingEnvironment, ProxyEditingService::Dependencies {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    testsupport::TempDir dir;
    // Left empty until SetUp, as is the latency tester, which is built from these defaults; page()
    // dereferences the tester and so works only after SetUp.
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    NoDeletion deletion;
    std::unique_ptr<ProxyLatencyTester> latency;
    ProxyHealthMonitor health;
    NoExtension extension;
    // The real checks form a chain: these feed the preflight, the fetcher feeds the host key
    // check, and both end in `checks`, to which the form services forward.
    LiveTLSPreflightChecks preflightChecks{extension, std::make_shared<TLSClientIdentityCache>()};
    TLSPreflight preflight{preflightChecks};
    LiveSSHHostKeyFetcher fetcher;
    SaveHostKeyCheck hostKeys{fetcher};
    ProxyFormChecks checks{preflight, hostKeys};
    SSHHostKeyTrustSheet trust;
    // Takes the fixture while it is still being built; its base classes are complete by then, and
    // the checks and the trust sheet are declared above.
    ProxyFormPresenter presenter{*this, platform::runtime::Executor::shared().executor(), nullptr, &trust};
    std::unique_ptr<ProxyEditorSheets> sheets = presentedProxyEditorSheets(presenter);

    void SetUp() override {
        MainActorExecutor::install(&testsupport::qtApplication());
        AppLanguage::setStoredChoice("en");
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        latency = std::make_unique<ProxyLatencyTester>(std::make_shared<NothingMeasured>(), *defaults);
    }
    void TearDown() override {
        // Detached while the container is still alive, and before the actor is replaced.
        outbounds.detach();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // ---- ProxyFormServices ----
    ModelContext& context() override { return container->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        // Forwards to the real check. An empty result means that there is no failure to ask the
        // user about, and a filled one leads to the alert of the self-signed test.
        std::optional<TLSPreflightFailure> failure = co_await checks.tlsPreflight(std::move(draft), std::move(edited));
        co_return failure;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        ProxyFormHostKeyCheck check = co_await checks.hostKeyCheck(std::move(draft), std::move(edited));
        co_return check;
    }
    // The test's rows keep their passwords in the records.
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override { return {}; }
    // The directory the page lists from, as the app hands the sheet its own.
    const OutboundDirectory* outboundDirectory() override { return outbounds.isAttached() ? &outbounds.directory() : nullptr; }
    // ---- EditingEnvironment: saves through the context, pushes nothing ----
    void save(ModelContext& c) override { c.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, ModelContext&) override {
        // The caller is owed a task, so it gets one that finishes without doing anything.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
    // ---- Dependencies: the password kept in the stored proxy ----
    EditingEnvironment& environment() override { return *this; }
    // The profile is const, yet this changes the stored proxy: the object is a handle to its
    // record and does not hold the values itself.
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override { profile.setPassword(password); }
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
    std::string entrySummary(const ProxyDraft& draft) override { return draft.name; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft& after) override { return after.name; }

    // Saves at once, so the row exists before the page is built. The returned handle can be edited
    // further, but such changes need a save of their own.
    ProxyServerProfile stored(const std::string& name, ProxyType type, std::int64_t port) {
        ProxyServerProfile::Values values;
        values.name = name;
        values.type = type;
        values.host = "127.0.0.1";
        values.port = port;
        auto proxy = ProxyServerProfile::insert(context(), values);
        context().save();
        return proxy;
    }
    std::unique_ptr<ProxyListView> page() {
        context().save();
        // The order matters: pending edits are saved first, then the directory is attached to the
        // container, and only then is the model built that lists from it.
        outbounds.attach(container);
        auto view = std::make_unique<ProxyListView>(
            std::make_unique<ProxyListModel>(container, outbounds, deletion, *latency, health, *defaults), *sheets);
        view->resize(1200, 600);
        view->show();
        return view;
    }
    static ProxyFormView* openSheet(ProxyListView& view) {
        // The sheet is looked for among the view's descendants, and the last one found is taken.
        // Null means that no sheet was opened, which the tests assert against.
        const auto sheets = view.findChildren<ProxyFormView*>();
        return sheets.isEmpty() ? nullptr : sheets.back();
    }
    // The Edit button of the page's first row.
    static void clickEdit(ProxyListView& view) {
        // The click goes to the viewport because visualRect answers in viewport coordinates. The
        // row has to be there already, since the position is worked out from its last cell.
        QTableView& table = view.table();
        const QRect cell = table.visualRect(table.model()->index(0, table.model()->columnCount() - 1));
        // The offsets add up to 65 pixels left of the cell's right edge: for a right edge at 1190
        // the click lands at 1125, halfway down the row. They follow the layout of the buttons in
        // that cell and have to change with it.
        QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, QPoint(cell.right() - 16 - 50 - 45 + 11 + 34 + 1, cell.center().y()));
    }
    static void type(QLineEdit& field, const QString& text) {
        // Clears what the field already holds, such as a prefilled port, since the keys would
        // otherwise add to it. Real key events are used because QLineEdit emits textEdited for
        // typing but not for setText.
        field.selectAll();
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTest::keyClicks(&field, text);
    }
    static std::vector<std::string> rows(ProxyListView& view) {
        std::vector<std::string> names;
        // Reads the entries after the page's filter and in its order, so comparing the whole list
        // also rules out extra rows.
        for (const auto& entry : view.model().filteredEntries()) names.push_back(entry.name());
        return names;
    }
    // A null sheet has already been deleted after closing and counts as saved; one that still
    // exists must have been accepted. As null proves little by itself, the tests also look at the
    // rows or the stored proxy.
    static bool closedSaved(ProxyFormView* sheet) { return sheet == nullptr || sheet->result() == QDialog::Accepted; }
};

TEST_F(JoinedProxyPage, AddOpensTheSheetAndASavedSOCKS5ProxyBecomesARow) {
    auto view = page();
    view->addButton().click();
    // A QPointer turns null if the sheet is deleted when it closes, so the waits below can go on
    // testing it.
    QPointer<ProxyFormView> sheet = openSheet(*view);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->title().text(), "Add Proxy");
    type(sheet->nameField(), "Dante");
    type(sheet->hostField(), "127.0.0.1");
    type(sheet->portField(), "1080");
    ASSERT_TRUE(sheet->saveButton().isEnabled());
    QTest::mouseClick(&sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !sheet || !sheet->isVisible(); }, seconds(30)));
    // A separate wait from the sheet's closing, so the row may turn up later than that.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return rows(*view) == std::vector<std::string>{"Dante"}; }, seconds(30)));
    const auto saved = ProxyServerProfile::fetchAll(context());
    ASSERT_EQ(saved.size(), 1u);
    // The test never picked a type, so this also checks that a new proxy starts out as SOCKS5.
    EXPECT_EQ(saved.front().type(), ProxyType::socks5);
    EXPECT_EQ(saved.front().port(), 1080);
}

TEST_F(JoinedProxyPage, EditOfARowOpensTheSheetWithThatEntry) {
    stored("Office", ProxyType::http, 3128);
    auto view = page();
    // Makes sure the row is there before a click is aimed at its position.
    ASSERT_EQ(rows(*view), std::vector<std::string>{"Office"});
    clickEdit(*view);
    ProxyFormView* sheet = openSheet(*view);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title().text(), "Edit Proxy");
    EXPECT_EQ(sheet->nameField().text(), "Office");
    EXPECT_EQ(sheet->portField().text(), "3128");
    EXPECT_EQ(sheet->model().state().type, ProxyType::http);
    sheet->reject();
}

TEST_F(JoinedProxyPage, ASelfSignedServerHoldsTheSaveUntilSaveAnyway) {
    namespace pki = test;
    pki::pkiDirectory();  // the test CA is the trust store, before any TLS object exists
    pki::OpenSSLServer selfSigned({"-cert", pki::pkiPath("self.pem"), "-key", pki::pkiPath("self.key")});
    auto view = page();
    view->addButton().click();
    QPointer<ProxyFormView> sheet = openSheet(*view);
    ASSERT_TRUE(sheet);
    // Emitted by hand because QComboBox sends activated only for a user's choice, not for
    // setCurrentIndex. If the entry were not found, findText would give -1 and the type check on
    // the next line would fail.
    emit sheet->typePicker().activated(sheet->typePicker().findText("HTTPS"));
    ASSERT_EQ(sheet->model().state().type, ProxyType::https);
    type(sheet->nameField(), "Secure");
    type(sheet->hostField(), "127.0.0.1");
    type(sheet->portField(), QString::number(selfSigned.port()));
    ASSERT_TRUE(sheet->saveButton().isEnabled());
    QTest::mouseClick(&sheet->saveButton(), Qt::LeftButton);
    // The TLS handshake runs while events are processed, so the alert appears some time after the
    // click.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet && sheet->alert(); }, seconds(30)));
    QMessageBox* alert = sheet->alert();
    EXPECT_EQ(alert->windowTitle(), "TLS Verification Failed");
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context()).empty()) << "nothing saved before the answer";
    QAbstractButton* saveAnyway = nullptr;
    // The button is found by its text, and a renamed one leaves the pointer null for the assertion
    // below.
    for (QAbstractButton* button : alert->buttons()) {
        if (button->text() == "Save Anyway") saveAnyway = button;
    }
    ASSERT_TRUE(saveAnyway);
    saveAnyway->click();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return rows(*view) == std::vector<std::string>{"Secure"}; }, seconds(30)));
    EXPECT_TRUE(closedSaved(sheet));
}

TEST_F(JoinedProxyPage, AnSSHProxyAgainstSSHDIsAskedAboutAndTrustingPinsAndSaves) {
    // Declared before the server so that the folder outlives it.
    transporttest::TempDir sshDir;
    transporttest::SSHServer server(sshDir, {});
    ASSERT_TRUE(server.running) << server.log();
    ProxyServerProfile proxy = stored("Shell", ProxyType::ssh, server.port);
    proxy.setUsername("me");
    proxy.setPassword("pw");
    // stored() has already saved the proxy without credentials, so the user name and password need
    // this second save.
    context().save();
    auto view = page();
    clickEdit(*view);
    QPointer<ProxyFormView> sheet = openSheet(*view);
    ASSERT_TRUE(sheet);
    // No field is touched: an unchanged proxy can be saved, and it is the host key not yet pinned
    // that brings up the question.
    ASSERT_TRUE(sheet->saveButton().isEnabled());
    QTest::mouseClick(&sheet->saveButton(), Qt::LeftButton);
    QPointer<SSHHostKeyConfirmation> confirmation;
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] {
            if (sheet) {
                // The confirmation is a child of the sheet that appears only once the server's key
                // has been fetched, so it is looked up again on each pass until it is visible.
                const auto asked = sheet->findChildren<SSHHostKeyConfirmation*>();
                if (!asked.isEmpty()) confirmation = asked.front();
            }
            return confirmation && confirmation->isVisible();
        },
        seconds(30)))
        << server.log();
    // Holds both when the proxy has no SSH options at all and when it has them with an empty key
    // list.
    EXPECT_FALSE(proxy.sshOptions() && !proxy.sshOptions()->hostKeys.empty()) << "nothing pinned before the answer";
    ASSERT_TRUE(confirmation->trustButton());
    confirmation->trustButton()->click();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return closedSaved(sheet); }, seconds(30)));
    ASSERT_TRUE(proxy.sshOptions());
    const std::string line = transporttest::SSHServer::hostKeys().publicLine("ed25519");
    // The pinned form leaves out the last field of the public line: "ssh-ed25519 KEY comment" is
    // cut at its last space to "ssh-ed25519 KEY". Comparing the whole list also shows that a
    // single key was pinned. `proxy` was obtained before the save and still shows the new key,
    // because it reads the stored record.
    EXPECT_EQ(proxy.sshOptions()->hostKeys, std::vector<std::string>{line.substr(0, line.rfind(' '))});
}

} // namespace
} // namespace muvelo
