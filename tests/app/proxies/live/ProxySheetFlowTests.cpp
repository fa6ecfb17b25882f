// A proxy made in the add sheet's own widgets reaches a running MuveloCore and carries a program's
// fetch, for each kind Debian's servers speak: the kind picked, the server on 127.0.0.1 and its
// credentials and protocol settings typed in, the proxy saved into a store, its stored record handed to
// MuveloCore in the start's configuration with a rule for curl, and curl's request answered through
// that server.
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ExtensionWiring.h"
#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProtocolFormSections.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/SSHFormSection.h"
#include "app/proxies/StreamFormSection.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/Cards.h"
#include "app/uikit/FormTextField.h"
#include "platform/provider/Frames.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/CurlRouting.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"
#include "tests/support/SSHServer.h"
#include "tests/support/V2RayServer.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::provider;
using platform::runtime::Task;

// Answers one plain HTTP request on the given address.
class SheetFlowWebPeer {
public:
    // The bind leaves the port at 0, so the kernel picks a free one, which getsockname reads back
    // for port(). The thread starts after listen, so a connection made before accept4 runs waits
    // in the backlog.
    explicit SheetFlowWebPeer(in_addr address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr = address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 4);
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char buffer[4096];
            (void)!::read(client, buffer, sizeof buffer);
            // Content-Length counts the body exactly: "via sheet" is 9 bytes and the line end 2,
            // which makes 11. The body must stay equal to the text carryCurlThroughASheetProxy
            // compares.
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nvia sheet\r\n";
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        });
    }
    // Shutting the listening socket down makes a blocked accept4 return on Linux, so the join also
    // ends when a failed run sent no request.
    ~SheetFlowWebPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // The thread works through this object's address, so a peer stays where it was made. The
    // std::thread member rules out copying it.
    std::thread thread_;
};

// The sheet's store in memory; its saves are kept, its activity and pushes are the test's to drop.
class SheetFlowServices final : public ProxyFormServices, public EditingEnvironment, public ProxyEditingService::Dependencies {
public:
    // One container serves the sheet and the test: what the sheet saves through context() is what
    // ProxyServerProfile::fetchAll reads back from that same context.
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());

    platform::store::ModelContext& context() override { return container->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    // Reports no failure for whatever draft it is given, so a save in the sheet does not hang on a
    // TLS probe here. TLS is put to the proof later, when MuveloCore connects with the pinned
    // certificate.
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return std::nullopt;
    }
    // Lets each save go on. The SSH row gets its host key through the form section's own fetch
    // button and trust sheet, not through this answer.
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return ProxyFormHostKeyCheck::proceed();
    }
    // The test's rows keep their passwords in the records.
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override { return {}; }
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // The caller gets a real task, but its coroutine ends at once and pushes nothing. MuveloCore
    // learns of the proxy later, from the configuration it is started with.
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
    EditingEnvironment& environment() override { return *this; }
    // The password goes into the profile record itself, which is why readStoredPassword and the
    // makeDTO({}) calls find it with an empty keychain reader.
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override { profile.setPassword(password); }
    // Nothing to delete: the passwords live in the records and no second place holds them.
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
    std::string entrySummary(const ProxyDraft& draft) override { return draft.name; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft& after) override { return after.name; }
};

// Starts MuveloCore over a private runtime folder, has `makeProxy` save one proxy through the sheet's
// widgets into `services`, runs MuveloCore with that stored proxy and a rule for curl, and checks that
// curl's request is answered through it.
void carryCurlThroughASheetProxy(const testsupport::LiveFetchPeers& fetchPeers,
                                 const std::function<void(SheetFlowServices&)>& makeProxy) {
    // The app's folders under a fresh root, MuveloCore's local proxy on a port of its own; whatever
    // happens below, the MuveloCore this test started does not outlive it.
    const testsupport::LiveCoreStart liveCore("muvelo-sheet-flow");
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    const fs::path& root = liveCore.root;
    const std::uint16_t localPort = liveCore.localPort;
    const std::string& socket = liveCore.socket;

    SheetFlowServices services;
    makeProxy(services);
    // An ASSERT that fails inside makeProxy returns from that callable alone. This check carries
    // the failure on, so MuveloCore is not started with a missing or half-filled proxy.
    if (::testing::Test::HasFatalFailure()) return;
    const auto saved = ProxyServerProfile::fetchAll(services.context());
    ASSERT_EQ(saved.size(), 1u);
    // The DTO is built from the stored record, not from the form's state, so a setting lost while
    // saving is also missing from what MuveloCore receives.
    const ProxyProfileDTO proxy = saved.front().makeDTO({});

    // MuveloCore runs with the stored proxy and a rule for curl; everything else is blocked.
    const std::string& curl = fetchPeers.curl;
    // The rule ties the curl binary at this path to the saved proxy's id. Its own id is the key
    // under which the match count is looked up after the fetch.
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    RoutingConfiguration routing = testsupport::curlOnlyRouting(proxy, rule);

    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    // Waits for a state while the event loop keeps turning, since the manager's work and the
    // coroutines spawned on the main actor's executor need this thread to run them.
    auto until = [&](ExtensionState state) {
        return testsupport::eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    // The install is asked for once the manager knows its state or its first check is over, so the
    // request does not overtake that check.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    manager.requests().requestInstall();
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    // The outer optional tells whether the coroutine is done, the inner one is what run()
    // returned. A run that returns an empty optional still fills the outer one, so the wait ends.
    // The slot is shared because the wait can give up after 90 seconds and leave this function
    // while the coroutine still has to write into it.
    auto run = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [run, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *run = co_await start.run();
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return run->has_value(); }, std::chrono::seconds(90)));
    // The state decides, not the returned text. That text is printed on failure, as the likeliest
    // reason the start did not reach running.
    ASSERT_EQ(manager.state(), ExtensionState::running) << run->value().value_or("");

    // Made once MuveloCore is running, because this server answers a single connection and
    // anything that reached it earlier would use that answer up.
    SheetFlowWebPeer web(fetchPeers.address);
    // With --socks5-hostname curl sends the host name unresolved to MuveloCore's local port, so
    // the name is looked up beyond curl. The options -sS hide the progress meter but keep error
    // messages, and --max-time bounds a tunnel that hangs.
    const auto got = testsupport::runCommand({curl, "-sS", "--max-time", "60", "--socks5-hostname",
                                              "127.0.0.1:" + std::to_string(localPort),
                                              "http://" + fetchPeers.hostName + ":" + std::to_string(web.port()) + "/"},
                                             true);
    EXPECT_EQ(got.output, "via sheet\r\n");
    // Shared with the coroutine for the same reason as the start's result: the wait below may end
    // before the answer comes.
    auto stats = std::make_shared<std::optional<StatsPayload>>();
    IPCClient& ipc = manager.ipc();
    Task<void>::spawn(MainActor::current().executor(), [stats, &ipc]() -> asio::awaitable<void> { *stats = co_await ipc.getStats(); });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stats->has_value(); }, std::chrono::seconds(60)));
    // The right body alone would also come back over a direct connection. The match count shows
    // that the request was routed by the rule that names the sheet's proxy.
    EXPECT_GE((*stats)->ruleMatchCounts[rule.id.uuidString()], 1) << "curl's rule to the sheet's proxy matched";

    // Stopped first and uninstalled second, with a wait for the state in between, so that each
    // request meets the state it starts from.
    manager.startStop().stop(false);
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    ASSERT_TRUE(until(ExtensionState::notInstalled)) << manager.state().description();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !testsupport::coreHostPid(socket); })) << "MuveloCore is gone";
    // Comes last, after the wait for MuveloCore's process to go, because the socket and the app's
    // folders lie under this root.
    fs::remove_all(root);
}


// Save pressed in `sheet`; the one proxy of the store afterwards.
std::optional<ProxyProfileDTO> sheetFlowSave(ProxyFormView& sheet, SheetFlowServices& services) {
    // EXPECT with a return of its own stands in for ASSERT here, because gtest's ASSERT macros
    // return without a value and so do not compile in a function that returns one.
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    if (!sheet.saveButton().isEnabled()) return std::nullopt;
    QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
    // Saving finishes some time after the click, so the dialog's Accepted result is what shows
    // that the record has been written and may be read.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.result() == QDialog::Accepted; },
                                                        std::chrono::seconds(30)));
    const auto saved = ProxyServerProfile::fetchAll(services.context());
    EXPECT_EQ(saved.size(), 1u);
    if (saved.size() != 1) return std::nullopt;
    return saved.front().makeDTO({});
}

// Clears `field` and types `text` into it, as a user does.
void sheetFlowRetype(QLineEdit& field, const QString& text) {
    // A field may open with a value already in it, and keyClicks alone would add to that text.
    // Selecting everything and pressing Backspace empties it through the same key events a user
    // causes.
    field.selectAll();
    QTest::keyClick(&field, Qt::Key_Backspace);
    QTest::keyClicks(&field, text);
}

// The sheet's certificate pin, opening the TLS rows first, with the server name the certificate names.
void sheetFlowPinCertificate(ProxyFormView& sheet, const Bytes& certificateDER) {
    // Clicked when the rows are closed, so that rows already open are left as they are.
    if (!sheet.tlsHeader().isExpanded()) sheet.tlsHeader().click();
    QTest::keyClicks(&sheet.tlsServerNameField(), "proxy.test");
    MonospacedTextField* pin = nullptr;
    for (auto* field : sheet.findChildren<MonospacedTextField*>())
        if (field->accessibleName() == "Certificate SHA-256") pin = field;
    ASSERT_NE(pin, nullptr);
    // The pin is computed by the app's own fingerprint function from the DER bytes the server's
    // PKI holds, so it has the form that the app compares with.
    QTest::keyClicks(pin, QString::fromStdString(TLSPeerVerification::certificateFingerprint(certificateDER)));
}

// The first widget of type T among the sheet's children whose `text` (the shown or accessible name) is `name`.
template <class T>
T* sheetFlowChild(ProxyFormView& sheet, const QString& name, QString (T::*text)() const) {
    // The getter is a parameter, so one search serves a check box found by its text and a combo
    // box found by its accessible name. Callers spell T out: &QCheckBox::text points to a member
    // of a base class, and it converts to T's type when T is given. Without a match the result is
    // null, which callers assert on.
    for (auto* child : sheet.findChildren<T*>())
        if ((child->*text)() == name) return child;
    return nullptr;
}

// Picks the entry with exactly this text; findText gives -1 when there is none. Qt sends activated
// for a user's choice and not for setCurrentIndex, so it is emitted by hand to reach handlers that
// listen for the user.
void sheetFlowChoose(QComboBox& picker, const QString& shown) {
    const int index = picker.findText(shown);
    ASSERT_GE(index, 0) << shown.toStdString();
    picker.setCurrentIndex(index);
    emit picker.activated(index);
}

// A Debian server a row's proxy reaches on 127.0.0.1, kept running for the row; a row's start skips
// (GTEST_SKIP) when the server is not installed.
struct SheetFlowPeer {
    // Rows hold their peer through a pointer to this base, so the virtual destructor is what lets
    // the derived peer stop its server and remove its folder.
    virtual ~SheetFlowPeer() = default;
    // Where the sheet's proxy connects, which is the front server when two are chained: stunnel's
    // port, for example, and not that of tinyproxy behind it.
    std::uint16_t port = 0;
    // Points into the derived peer's own PKI, so it is valid as long as the peer lives. Null means
    // that there is nothing to pin, which is how fillHTTPLogin tells the HTTP row from the HTTPS
    // row.
    const Bytes* certificate = nullptr;  // the server's own certificate, pinned in the sheet
};

// These credentials are used twice, in the server's configuration and in the sheet's fields.
// Sharing the constants keeps both sides equal.
constexpr const char* sheetFlowVMessID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* sheetFlowVLESSID = "5f0c8d7e-2a41-4b8e-9d63-1c2b3a4d5e6f";
constexpr const char* sheetFlowTrojanPassword = "Pw-4711-sheet-trojan";
constexpr const char* sheetFlowObfsPassword = "Pw-obfs-4711";
const transporttest::SSHServer::Login sheetFlowLogin{"muvelo-sheet", "sheet-password-1"};

struct DantePeer : SheetFlowPeer {
    // Declared before the server that uses it, here and in the peers below: members are destroyed
    // in reverse order, so the server goes before its folder does.
    transporttest::TempDir dir;
    transporttest::DanteServer dante{dir, false};
};

// tinyproxy asks for alice; with TLS, stunnel in front of it serves a certificate of the test's own.
struct TinyproxyPeer : SheetFlowPeer {
    transporttest::TempDir dir;
    transporttest::TinyproxyServer tinyproxy{dir};
    // Both stay null for the plain HTTP row; startTinyproxy makes them when TLS is asked for.
    std::unique_ptr<transporttest::InteropPKI> pki;
    std::unique_ptr<transporttest::StunnelServer> stunnel;
};

struct V2RayPeer : SheetFlowPeer {
    transporttest::TempDir dir;
    std::unique_ptr<transporttest::V2RayServer> v2ray;
};

struct TrojanPeer : SheetFlowPeer {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki{dir};
    std::unique_ptr<transporttest::TrojanServer> trojan;
};

struct ObfsPeer : SheetFlowPeer {
    transporttest::TempDir dir;
    std::unique_ptr<transporttest::ServerProcess> server;
};

// nghttpx in front of tinyproxy, which asks for alice.
struct NghttpxPeer : SheetFlowPeer {
    transporttest::NghttpxConnectProxy server{true};
};

struct SSHPeer : SheetFlowPeer {
    transporttest::TempDir dir;
    std::unique_ptr<transporttest::SSHServer> sshd;
};

// The start functions return void and hand the peer out by reference, because GTEST_SKIP and
// ASSERT leave a function without a value. The peer is moved to `out` as the last step, so after a
// skip or failure `out` is still null and the local peer cleans up its server.
void startDante(std::unique_ptr<SheetFlowPeer>& out) {
    auto peer = std::make_unique<DantePeer>();
    // A null process means that the program is missing, which skips the row. A process that is
    // there but not running is a failure, reported with the server's own output.
    if (!peer->dante.process) GTEST_SKIP() << "dante is not installed (scripts/setup installs it)";
    ASSERT_TRUE(peer->dante.running) << transporttest::readFile(peer->dir.file("danted.out"));
    peer->port = peer->dante.port;
    out = std::move(peer);
}

void startTinyproxy(std::unique_ptr<SheetFlowPeer>& out, bool tls) {
    auto peer = std::make_unique<TinyproxyPeer>();
    if (!peer->tinyproxy.process) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    ASSERT_TRUE(peer->tinyproxy.running) << transporttest::readFile(peer->dir.file("tinyproxy.out"));
    peer->port = peer->tinyproxy.port;
    if (tls) {
        // Made before stunnel, which is given the folder and not the certificate.
        peer->pki = std::make_unique<transporttest::InteropPKI>(peer->dir);
        ASSERT_TRUE(peer->pki->ok) << "openssl could not make the test certificate";
        peer->stunnel = std::make_unique<transporttest::StunnelServer>(peer->dir, peer->tinyproxy.port, false);
        if (!peer->stunnel->process) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
        ASSERT_TRUE(peer->stunnel->running) << transporttest::readFile(peer->dir.file("stunnel.conf.out"));
        // The sheet now connects to stunnel, which passes the decrypted stream to tinyproxy's
        // port.
        peer->port = peer->stunnel->port;
        // The later move of the unique_ptr leaves the peer itself where it is on the heap, so this
        // pointer into it stays good.
        peer->certificate = &peer->pki->serverDER;
    }
    out = std::move(peer);
}

// `protocol`, `settings` and `stream` become the server's side of the row. What the row's `fill`
// types must agree with them, down to the WebSocket path.
void startV2Ray(std::unique_ptr<SheetFlowPeer>& out, const std::string& protocol, const std::string& settings,
                const std::string& stream) {
    auto peer = std::make_unique<V2RayPeer>();
    peer->v2ray = std::make_unique<transporttest::V2RayServer>(peer->dir, protocol, settings, stream);
    if (!peer->v2ray->process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(peer->v2ray->running);
    peer->port = peer->v2ray->port;
    out = std::move(peer);
}

void startTrojan(std::unique_ptr<SheetFlowPeer>& out) {
    // Looked up before anything is built, so a machine without trojan skips the row instead of
    // failing the running check below.
    if (transporttest::executablePath({"trojan"}).empty()) GTEST_SKIP() << "trojan is not installed (scripts/setup installs it)";
    auto peer = std::make_unique<TrojanPeer>();
    ASSERT_TRUE(peer->pki.ok) << "openssl could not make the test certificate";
    // Strangers go on to a port nobody answers.
    peer->trojan = std::make_unique<transporttest::TrojanServer>(peer->dir, sheetFlowTrojanPassword, peer->dir.file("server.crt"),
                                                                peer->dir.file("server.key"), transporttest::freeTCPPort());
    ASSERT_TRUE(peer->trojan->running) << transporttest::readFile(peer->dir.file("trojan.out"));
    peer->port = peer->trojan->port;
    peer->certificate = &peer->pki.serverDER;
    out = std::move(peer);
}

void startShadowsocksObfs(std::unique_ptr<SheetFlowPeer>& out) {
    const std::string ssServer = transporttest::executablePath({"ss-server"});
    const std::string obfsServer = transporttest::executablePath({"obfs-server"});
    // Both programs are needed, since ss-server starts obfs-server itself as its plugin.
    if (ssServer.empty() || obfsServer.empty())
        GTEST_SKIP() << "shadowsocks-libev or simple-obfs is not installed (scripts/setup installs them)";
    auto peer = std::make_unique<ObfsPeer>();
    peer->port = transporttest::freeTCPPort();
    // The cipher, the password and obfs=tls must match what the Shadowsocks row chooses in the
    // sheet. The port was free when picked, and the wait below confirms that something listens on
    // it before the row goes on.
    peer->server = std::make_unique<transporttest::ServerProcess>(
        std::vector<std::string>{ssServer, "-s", "127.0.0.1", "-p", std::to_string(peer->port), "-k", sheetFlowObfsPassword, "-m",
                                 "aes-256-gcm", "-t", "60", "--plugin", obfsServer, "--plugin-opts", "obfs=tls"},
        peer->dir.file("ss-server.out"));
    ASSERT_TRUE(peer->server->waitUntilListening(peer->port)) << transporttest::readFile(peer->dir.file("ss-server.out"));
    out = std::move(peer);
}

void startNghttpx(std::unique_ptr<SheetFlowPeer>& out) {
    auto peer = std::make_unique<NghttpxPeer>();
    if (!peer->server.running) GTEST_SKIP() << peer->server.problem << " (scripts/setup installs nghttp2-proxy and tinyproxy)";
    peer->port = peer->server.port;
    peer->certificate = &peer->server.pki->serverDER;
    out = std::move(peer);
}

void startSSHD(std::unique_ptr<SheetFlowPeer>& out) {
    if (const std::string why = transporttest::SSHServer::loginUnavailable(); !why.empty()) GTEST_SKIP() << why;
    auto peer = std::make_unique<SSHPeer>();
    // Forwarding is switched on explicitly because a proxy over SSH carries its connections as
    // forwarded TCP channels. A login without it would succeed and then carry nothing.
    peer->sshd = std::make_unique<transporttest::SSHServer>(peer->dir, std::vector<std::string>{"AllowTcpForwarding yes"},
                                                            sheetFlowLogin);
    if (!peer->sshd->process) GTEST_SKIP() << "sshd is not installed (scripts/setup installs it): " << peer->sshd->log();
    ASSERT_TRUE(peer->sshd->running) << peer->sshd->log();
    peer->port = peer->sshd->port;
    out = std::move(peer);
}

// One kind: its server, what is typed into the add sheet after the kind, name, address and port, and
// what the stored proxy holds.
struct SheetFlowKind {
    // Serves as the proxy's name in the sheet and as the suffix of the test's name, so it must be
    // unique and free of punctuation.
    const char* name;
    // Matched exactly against the picker's entries, and compared after the save with displayName
    // of the stored type.
    const char* kind;  // as the type picker shows it
    // Plain function pointers, so the lambdas in the table can capture nothing. What they need
    // comes from the arguments or the constants above.
    void (*start)(std::unique_ptr<SheetFlowPeer>&);
    void (*fill)(ProxyFormView&, const SheetFlowPeer&);
    void (*check)(const ProxyProfileDTO&);
};

// Found by gtest through the row's namespace. Without it a failure would print the raw bytes of
// the struct, which are just pointers.
void PrintTo(const SheetFlowKind& row, std::ostream* out) { *out << row.name; }

void fillHTTPLogin(ProxyFormView& sheet, const SheetFlowPeer& peer) {
    QTest::keyClicks(&sheet.usernameField(), "alice");
    QTest::keyClicks(&sheet.passwordField(), "s3cret");
    if (peer.certificate) sheetFlowPinCertificate(sheet, *peer.certificate);
}

void checkAlice(const ProxyProfileDTO& proxy) { EXPECT_EQ(proxy.username, std::optional<std::string>("alice")); }

const SheetFlowKind sheetFlowKinds[] = {
    {"SOCKS5", "SOCKS5", startDante, [](ProxyFormView&, const SheetFlowPeer&) {}, [](const ProxyProfileDTO&) {}},
    {"HTTP", "HTTP", [](std::unique_ptr<SheetFlowPeer>& out) { startTinyproxy(out, false); }, fillHTTPLogin, checkAlice},
    {"HTTPS", "HTTPS", [](std::unique_ptr<SheetFlowPeer>& out) { startTinyproxy(out, true); }, fillHTTPLogin, checkAlice},
    {"ShadowsocksObfs", "Shadowsocks", startShadowsocksObfs,
     [](ProxyFormView& sheet, const SheetFlowPeer&) {
         // Must be the cipher ss-server was started with, as the two ends do not negotiate one.
         sheetFlowChoose(sheet.cipherPicker(), "aes-256-gcm");
         QTest::keyClicks(&sheet.passwordField(), sheetFlowObfsPassword);
         QCheckBox* obfs = sheetFlowChild<QCheckBox>(sheet, "Use simple-obfs", &QCheckBox::text);
         ASSERT_NE(obfs, nullptr);
         // Ticked before the mode is looked up and chosen, in the order a user would follow.
         obfs->click();
         QComboBox* mode = sheetFlowChild<QComboBox>(sheet, "Mode", &QComboBox::accessibleName);
         ASSERT_NE(mode, nullptr);
         sheetFlowChoose(*mode, "TLS");
     },
     [](const ProxyProfileDTO& proxy) {
         // obfs-server also passes plain Shadowsocks through, so the fetch alone does not show the disguise.
         EXPECT_TRUE(proxy.shadowsocks && proxy.shadowsocks->obfs && proxy.shadowsocks->obfs->mode == SimpleObfsOptions::Mode::tls);
     }},
    {"VMessWebSocket", "VMess",
     [](std::unique_ptr<SheetFlowPeer>& out) {
         // The pieces join into {"clients":[{"id":"...","alterId":0}]}, with the shared id between
         // the quotes. The /ray path in the stream settings is the one typed below.
         startV2Ray(out, "vmess", R"({"clients":[{"id":")" + std::string(sheetFlowVMessID) + R"(","alterId":0}]})",
                    R"({"network":"ws","wsSettings":{"path":"/ray"}})");
     },
     [](ProxyFormView& sheet, const SheetFlowPeer&) {
         QTest::keyClicks(&sheet.passwordField(), sheetFlowVMessID);
         ProxyStreamFormSection* stream = nullptr;
         // The sheet lists its sections by their base type, so the wanted one is found by a cast.
         // None found leaves the pointer null and the ASSERT ends the fill.
         for (const auto& section : sheet.sections())
             if (auto* found = dynamic_cast<ProxyStreamFormSection*>(section.get())) stream = found;
         ASSERT_NE(stream, nullptr);
         sheetFlowChoose(stream->transportPicker(), "WebSocket");
         sheetFlowRetype(stream->pathField(), "/ray");
     },
     [](const ProxyProfileDTO& proxy) {
         ASSERT_TRUE(proxy.stream.has_value());
         EXPECT_EQ(proxy.stream->transport, ProxyStreamOptions::Transport::webSocket);
         EXPECT_EQ(proxy.stream->path, "/ray");
     }},
    {"VLESS", "VLESS",
     [](std::unique_ptr<SheetFlowPeer>& out) {
         startV2Ray(out, "vless", R"({"clients":[{"id":")" + std::string(sheetFlowVLESSID) + R"("}],"decryption":"none"})", {});
     },
     [](ProxyFormView& sheet, const SheetFlowPeer&) { QTest::keyClicks(&sheet.passwordField(), sheetFlowVLESSID); },
     [](const ProxyProfileDTO&) {}},
    {"Trojan", "Trojan", startTrojan,
     [](ProxyFormView& sheet, const SheetFlowPeer& peer) {
         QTest::keyClicks(&sheet.passwordField(), sheetFlowTrojanPassword);
         // Dereferenced without a check, because startTrojan sets the certificate before it hands
         // the peer out.
         sheetFlowPinCertificate(sheet, *peer.certificate);
     },
     [](const ProxyProfileDTO& proxy) { EXPECT_EQ(proxy.tls.serverName, std::optional<std::string>("proxy.test")); }},
    // The host key fetched by the SSH section from sshd and trusted in the trust sheet.
    {"SSH", "SSH", startSSHD,
     [](ProxyFormView& sheet, const SheetFlowPeer&) {
         QTest::keyClicks(&sheet.usernameField(), QString::fromStdString(sheetFlowLogin.user));
         QTest::keyClicks(&sheet.passwordField(), QString::fromStdString(sheetFlowLogin.password));
         SSHFormSection* ssh = nullptr;
         for (const auto& section : sheet.sections())
             if (auto* found = dynamic_cast<SSHFormSection*>(section.get())) ssh = found;
         ASSERT_NE(ssh, nullptr);
         // Host and port are already typed when `fill` runs, so the section has a server to ask
         // for its key.
         ASSERT_TRUE(ssh->fetchButton().isEnabled());
         QTest::mouseClick(&ssh->fetchButton(), Qt::LeftButton);
         // Waits for either outcome, so a refused connection ends the wait at once and not after
         // 30 seconds. The next line then tells the two apart and prints the section's status.
         ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return ssh->trustSheet() != nullptr || ssh->fetchFailure(); },
                                                             std::chrono::seconds(30)));
         ASSERT_NE(ssh->trustSheet(), nullptr) << ssh->statusLine().text().toStdString();
         ASSERT_NE(ssh->trustSheet()->trustButton(), nullptr);
         QTest::mouseClick(ssh->trustSheet()->trustButton(), Qt::LeftButton);
         // Checked in the form before saving, which separates a trust click that had no effect
         // from a pin lost on the way to the store.
         ASSERT_EQ(sheet.model().state().sshFields.pins().size(), 1u);
     },
     [](const ProxyProfileDTO& proxy) {
         ASSERT_TRUE(proxy.ssh.has_value());
         EXPECT_EQ(proxy.ssh->hostKeys.size(), 1u);
     }},
    {"H2Connect", "H2-Connect", startNghttpx,
     [](ProxyFormView& sheet, const SheetFlowPeer& peer) {
         QTest::keyClicks(&sheet.usernameField(), "alice");
         QTest::keyClicks(&sheet.passwordField(), "s3cret");
         FormTextField* streams = sheetFlowChild<FormTextField>(sheet, "Max Streams", &FormTextField::accessibleName);
         ASSERT_NE(streams, nullptr);
         // The labelled field wraps its input widget, so the keys go to the inner line edit.
         auto* line = qobject_cast<QLineEdit*>(streams->entry());
         ASSERT_NE(line, nullptr);
         QTest::keyClicks(line, "4");
         // Shows that the typed number reached the form's state, since a fetch would succeed with
         // another stream limit too.
         EXPECT_EQ(sheet.model().state().http2MaxStreams, "4");
         sheetFlowPinCertificate(sheet, *peer.certificate);
     },
     checkAlice},
};

class ProxySheetFlow : public ::testing::TestWithParam<SheetFlowKind> {};

TEST_P(ProxySheetFlow, AProxyAddedInTheSheetCarriesCurlThroughItsServer) {
    const SheetFlowKind& row = GetParam();
    const testsupport::LiveFetchPeers fetchPeers(testsupport::LiveDante::none);
    if (fetchPeers.unavailable) GTEST_SKIP() << *fetchPeers.unavailable;
    // Declared outside the callback that fills the sheet, because the server must still be there
    // when curl's request comes through, long after the sheet has closed.
    std::unique_ptr<SheetFlowPeer> peer;
    row.start(peer);
    // A skip or failed ASSERT in `start` returns from that function alone, so the test body has to
    // look for both and stop here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(peer, nullptr);
    carryCurlThroughASheetProxy(fetchPeers, [&](SheetFlowServices& services) {
        LiveSSHHostKeyFetcher fetcher;
        ProtocolFormSections sections{fetcher, KeyFileChooser::openPanel(), MainActor::current().executor(), std::nullopt};
        // The sheet is declared after the sections and the fetcher it is built on, so it is
        // destroyed before them when the callback ends.
        ProxyFormView sheet(std::make_unique<ProxyFormModel>(ProxyFormState::Mode::add(), services,
                                                             platform::runtime::Executor::shared().executor()),
                            KeyFileChooser::openPanel(), &sections);
        sheet.show();
        sheetFlowChoose(sheet.typePicker(), row.kind);
        if (HasFatalFailure()) return;
        QTest::keyClicks(&sheet.nameField(), row.name);
        QTest::keyClicks(&sheet.hostField(), "127.0.0.1");
        QTest::keyClicks(&sheet.portField(), QString::number(peer->port));
        // Runs after the common fields, as the SSH row contacts the server from within its fill.
        row.fill(sheet, *peer);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sheet.saveButton().isEnabled()) << sheet.model().state().currentDraft().validate().has_value();
        auto proxy = sheetFlowSave(sheet, services);
        ASSERT_TRUE(proxy);
        EXPECT_EQ(displayName(proxy->type), row.kind);
        EXPECT_EQ(proxy->port, peer->port);
        // A fatal failure in here returns to carryCurlThroughASheetProxy, whose own check then
        // ends the run before MuveloCore is started.
        row.check(*proxy);
    });
}

// Uses `name` rather than `kind` because gtest allows letters, digits and underscores in these
// suffixes: the row shown as "H2-Connect" has to run as H2Connect.
INSTANTIATE_TEST_SUITE_P(Kinds, ProxySheetFlow, ::testing::ValuesIn(sheetFlowKinds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace muvelo
