// The Proxies page's latency test with the tester's own measurement: a SOCKS5 proxy in the store,
// served by dante on 127.0.0.1 in front of a local web server, shows a time in its row.
#include "app/entities/ProxyServerProfile.h"
#include "app/launch/ProxyPageWiring.h"
#include "app/proxies/ProxyColumn.h"
#include "app/proxies/ProxyListView.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/MainQueue.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TempDir.h"

#include <QPushButton>
#include <QToolButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace muvelo {
namespace {

struct KeepNothing final : ProxyDeletion {
    void remove(const ProxyPageEntry&, platform::store::ModelContext&) override {}
};

// Answers every HEAD of a connection with 204 until the client closes.
void answerHeads(int fd) {
    std::string held;
    char c;
    // Reads one byte at a time, so the end of a head can only ever be the last four bytes held. A
    // closed connection gives 0 and an error gives -1, and both end the loop.
    while (::recv(fd, &c, 1, 0) == 1) {
        held.push_back(c);
        // The size is checked first because size() - 4 is unsigned and would wrap around for the
        // first three bytes.
        if (held.size() >= 4 && held.compare(held.size() - 4, 4, "\r\n\r\n") == 0) {
            // A 204 carries no body, so the blank line completes the reply and the client can send
            // its next request on the same connection.
            static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\n\r\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Without this a stray CRLF after a head would match the old terminator again and draw
            // a second reply.
            held.clear();
        }
    }
}

TEST(ProxyPageLatency, ASOCKS5ProxyThroughDanteShowsATime) {
    transporttest::TempDir peerDir;
    transporttest::DanteServer dante(peerDir, false);
    // No process means there is nothing to test against, so the test is skipped; a dante that was
    // started but is not running fails on the next line instead.
    if (!dante.process) GTEST_SKIP() << "dante is not installed";
    ASSERT_TRUE(dante.running);
    platform::net::test::TcpPeer web(answerHeads, 2);

    testsupport::qtApplication();
    // Installed before MainActor::current() is asked for its clock further down.
    MainActorExecutor::install(&testsupport::qtApplication());
    AppLanguage::setStoredChoice("en");
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ProxyServerProfile::Values values;
    values.name = "Dante";
    values.type = ProxyType::socks5;
    values.host = "127.0.0.1";
    values.port = dante.port;
    values.sortOrder = 0;
    const UUID id = values.id;
    ProxyServerProfile::insert(store->mainContext(), values);
    store->mainContext().save();

    StoredProxyLatencySubjects subjects(store);
    // Reports that it is not serving and throws if it is asked anyway, so a time in the row cannot
    // have come from this route.
    struct NoExtension final : FrontProxiedLatencyTests {
        bool isServing() override { return false; }
        asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest) override { throw std::logic_error("not serving"); }
    } noExtension;
    const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
    ProxyLatencyTester latency(std::make_shared<ExchangeLatencyProbe>(subjects, *dialer, noExtension,
                                                                      std::make_shared<VLESSEncryptionSessions>(), MainActor::current().clock()),
                               defaults);
    latency.setTestURL("http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204");
    OutboundDirectorySource outbounds;
    outbounds.attach(store);
    ProxyHealthMonitor health;
    KeepNothing deletion;
    struct NoSheets final : ProxyEditorSheets {
        void openForAdd(QWidget*) override {}
        void openForEdit(const UUID&, QWidget*) override {}
    } sheets;
    {
        ProxyListView view(std::make_unique<ProxyListModel>(store, outbounds, deletion, latency, health, defaults), sheets);
        view.resize(1200, 600);
        view.show();
        view.testAllButton().click();
        // Waits for both conditions, a result under this id and no test still under way, while the
        // event loop keeps running.
        ASSERT_TRUE(QTest::qWaitFor([&] { return latency.results().count(id) == 1 && latency.testingIDs().empty(); }, 30000));
        const auto& result = latency.results().at(id);
        EXPECT_FALSE(result.failure.has_value()) << (result.failure && result.failure->technicalDetail ? *result.failure->technicalDetail : "");
        ASSERT_TRUE(result.latency.has_value());
        const auto& specs = proxyColumnSpecs();
        // The column is looked up by its id and turned into an index, so the test does not depend
        // on the column order: a latency spec in fourth place gives index 3.
        const auto at = std::find_if(specs.begin(), specs.end(), [](const auto& spec) { return spec.id == rawValue(ProxyColumn::latency); });
        const std::string shown = view.table().model()->index(0, int(at - specs.begin())).data().toString().toStdString();
        // A measured latency of 12 has to read "12 ms" in the row.
        EXPECT_EQ(shown, std::to_string(*result.latency) + " ms");
    }
    outbounds.detach();
    // The actor is shared by the whole process, so the main queue's is put back for the tests that
    // run after this one.
    MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
}

} // namespace
} // namespace muvelo
