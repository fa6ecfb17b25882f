// A proxy made in the proxy sheet's own widgets reaches a running MuveloCore and carries a program's
// fetch: a SOCKS5 proxy to dante on 127.0.0.1 typed into the sheet and saved into a store, its stored
// record handed to MuveloCore in the start's configuration with a rule for curl, and curl's request
// answered through dante.
#include "app/configuration/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ExtensionWiring.h"
#include "app/proxyeditor/MonospacedTextField.h"
#include "app/proxyeditor/ProtocolFormSections.h"
#include "app/proxyeditor/ProxyFormView.h"
#include "app/proxyeditor/SSHFormSection.h"
#include "app/proxyeditor/StreamFormSection.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/uikit/Cards.h"
#include "app/uikit/FormTextField.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Executor.h"
#include "platform/provider/Frames.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"
#include "tests/support/CurlRouting.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/HTTP2ProxyPeer.h"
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
    // The order matters: the socket is bound and listening before the constructor returns, so a
    // client can connect at once, and the thread starts last because it reads `fd_` through
    // `this`.
    explicit SheetFlowWebPeer(in_addr address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr = address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 4);
        // `where` was bound with port 0, which lets the kernel pick a free port; `getsockname`
        // writes the chosen one back into the same struct, in network byte order.
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] {
            // Only one connection is accepted. The thread waits here until curl connects or the
            // destructor shuts the socket down.
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is the normal way out when no client ever came, for example when an
            // earlier assertion ended the test.
            if (client < 0) return;
            char buffer[4096];
            (void)!::read(client, buffer, sizeof buffer);
            // The body is "via sheet" plus CR and LF, 9 + 2 = 11 bytes, which is what
            // Content-Length announces. Changing the text means changing that number and the
            // expected output in `carryCurlThroughASheetProxy`.
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nvia sheet\r\n";
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        });
    }
    // The shutdown comes first because on Linux it wakes a thread blocked in accept, while closing
    // the descriptor alone would leave it waiting and the join would hang.
    ~SheetFlowWebPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // A `std::thread` destroyed while still joinable ends the whole process, and the thread
        // also uses this object's members, so it must finish before they go.
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The sheet's store in memory; its saves are kept, its activity and pushes are the test's to drop.
class SheetFlowServices final : public ProxyFormServices, public EditingEnvironment, public ProxyEditingService::Dependencies {
public:
    // Each instance has a store of its own, so a flow starts with no proxies and the check for
    // exactly one saved record holds. Profiles fetched from the context depend on this container
    // staying alive.
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());

    // The sheet writes to the same context that the tests read with `fetchAll`, so a saved change
    // is visible to them without another fetch path.
    platform::store::ModelContext& context() override { return container->mainContext(); }
    // One object plays all three roles, so the sheet's form services, editing environment and
    // editing dependencies all end up in this class.
    ProxyEditingService::Dependencies& editing() override { return *this; }
    // Reports no failure without opening a connection, so a save is not held up here. The TLS
    // settings of a proxy are put to use later, when curl's request goes through it.
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return std::nullopt;
    }
    // Lets a save go ahead without asking about host keys; the SSH flow fetches and trusts its key
    // explicitly through the section's own button.
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return ProxyFormHostKeyCheck::proceed();
    }
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // The returned task does nothing and finishes as soon as it is run. No push is needed because
    // the proxy reaches MuveloCore in its starting configuration, after the sheet has closed.
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
    EditingEnvironment& environment() override { return *this; }
    // Writes through the profile itself, the counterpart of `readStoredPassword`, so a password
    // typed into the sheet is kept with the record being saved.
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override { profile.setPassword(password); }
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword(); }
    std::string entrySummary(const ProxyDraft& draft) override { return draft.name; }
    // The state before the edit is ignored; the summary is just the new name, which is enough
    // since activity entries are dropped.
    std::string changeSummary(const ProxyDraft&, const ProxyDraft& after) override { return after.name; }
};

// Starts MuveloCore over a private runtime folder, has `makeProxy` save one proxy through the sheet's
// widgets into `services`, runs MuveloCore with that stored proxy and a rule for curl, and checks that
// curl's request is answered through it.
void carryCurlThroughASheetProxy(const std::function<void(SheetFlowServices&)>& makeProxy) {
    // Callers must already have checked that this holds a value and skipped the test otherwise: it
    // is dereferenced below without another check.
    const auto loopbackName = testsupport::loopbackHostName();
    // The app's folders under a fresh root, MuveloCore's local proxy on a port of its own; whatever
    // happens below, the MuveloCore this test started does not outlive it.
    const testsupport::LiveCoreStart liveCore("muvelo-sheet-flow");
    // These are references into `liveCore`, which therefore has to stay in scope until the end of
    // the function.
    const fs::path& root = liveCore.root;
    const std::uint16_t localPort = liveCore.localPort;
    const std::string& socket = liveCore.socket;

    // Declared here and not in the tests, so the store outlives the sheet that `makeProxy` builds
    // and can be read after that sheet is gone.
    SheetFlowServices services;
    // The whole sheet flow runs before the manager is touched, so the proxy comes from the store
    // alone and not from a change to a running MuveloCore.
    makeProxy(services);
    // An ASSERT inside `makeProxy` only leaves that lambda. Without this check the function would
    // carry on and start MuveloCore with a half-made proxy. EXPECT failures do not stop it here.
    if (::testing::Test::HasFatalFailure()) return;
    const auto saved = ProxyServerProfile::fetchAll(services.context());
    // Exactly one record is required: none would make `front()` invalid, and two would mean that
    // an edit added a proxy instead of changing the stored one.
    ASSERT_EQ(saved.size(), 1u);
    const ProxyProfileDTO proxy = saved.front().makeDTO();

    // MuveloCore runs with the stored proxy and a rule for curl; everything else is blocked.
    std::string found = testsupport::runCommand({"/bin/sh", "-c", "command -v curl"}).output;
    // The shell's output ends in a newline, so "/usr/bin/curl\n" becomes "/usr/bin/curl". With no
    // newline `find` gives `npos` and the text is kept whole.
    found = found.substr(0, found.find('\n'));
    // Links are resolved once, and the same path goes into the rule and into the command run
    // below, so both name the same file. `canonical` throws if the path does not exist.
    const std::string curl = fs::canonical(found).string();
    // The rule points at the proxy by its stored id, and its own id is used again at the end to
    // look up how often it matched.
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    RoutingConfiguration routing = testsupport::curlOnlyRouting(proxy, rule);

    ExtensionManager& manager = testsupport::managerStartingWith(routing);
    // Waits up to 90 seconds for a state and gives false on timeout. Events are processed
    // meanwhile, since the work being waited for is spawned on the main actor's executor and would
    // not advance during a plain sleep.
    auto until = [&](ExtensionState state) {
        return testsupport::eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    // The first state check has to settle before an install is requested. Either condition ends
    // the wait: the state is known, or the check is no longer pending.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    manager.requests().requestInstall();
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    // The two optionals mean different things: the outer one is filled when the start has
    // finished, the inner one holds the text that `run()` returned, if any. Shared ownership keeps
    // the slot valid if an assertion leaves this function while the task is still running.
    auto run = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [run]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(ExtensionManager::shared(), MainActor::current().clock())};
        *run = co_await start.run();
    });
    // Only shows that the start attempt has ended; whether it succeeded is decided by the state
    // check that follows.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return run->has_value(); }, std::chrono::seconds(90)));
    // The text returned by the start, if there was one, is printed on failure so that the cause
    // shows in the test output.
    ASSERT_EQ(manager.state(), ExtensionState::running) << run->value().value_or("");

    // Listens on the address this machine's own name resolves to, so the host name in curl's URL
    // leads to this peer once it is resolved.
    SheetFlowWebPeer web(loopbackName->second);
    // With `--socks5-hostname` curl does not resolve the name itself but hands it to MuveloCore's
    // local proxy. `-sS` hides the progress meter but keeps error messages, and the time limit
    // stops a stuck proxy from hanging the test.
    const auto got = testsupport::runCommand({curl, "-sS", "--max-time", "60", "--socks5-hostname",
                                              "127.0.0.1:" + std::to_string(localPort),
                                              "http://" + loopbackName->first + ":" + std::to_string(web.port()) + "/"},
                                             true);
    EXPECT_EQ(got.output, "via sheet\r\n");
    // The answer alone does not tell which rule carried the request, so the match counts are asked
    // for as well.
    auto stats = std::make_shared<std::optional<StatsPayload>>();
    IPCClient& ipc = manager.ipc();
    // The result slot is captured by value so it outlives an early return here; `ipc` is a
    // reference into the manager.
    Task<void>::spawn(MainActor::current().executor(), [stats, &ipc]() -> asio::awaitable<void> { *stats = co_await ipc.getStats(); });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stats->has_value(); }, std::chrono::seconds(60)));
    // Asks for at least one match instead of exactly one, so the check does not depend on how many
    // times a single fetch is counted.
    EXPECT_GE((*stats)->ruleMatchCounts[rule.id.uuidString()], 1) << "curl's rule to the sheet's proxy matched";

    // The way down mirrors the way up: running to installed, then installed to not installed. Each
    // step waits for its state before the next request is made.
    manager.startStop().stop(false);
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    ASSERT_TRUE(until(ExtensionState::notInstalled)) << manager.state().description();
    // The reported state and the end of the process are separate things, so the process behind
    // this socket is waited for too before its folders are removed.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !testsupport::coreHostPid(socket); })) << "MuveloCore is gone";
    fs::remove_all(root);
}


// The sheet's protocol sections; no host key is fetched in these flows.
struct ProtocolFormSectionsForFlow {
    // Stands in where the sections require a fetcher. An unexpected fetch fails with an exception
    // instead of reaching for the network.
    struct NoHostKeys final : SSHHostKeyFetcher {
        asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint, double) override {
            throw std::runtime_error("no host key in this flow");
            // Never reached, but the `co_return` is what makes this function a coroutine. Without
            // it the exception would be thrown at the call instead of when the result is awaited.
            co_return SSHPublicKey{};
        }
    } hostKeys;
    // Must stay below `hostKeys`: members are initialised in declaration order, and `sections` is
    // given a reference to it. For the same reason users of this struct declare it before the
    // sheet, which gets a pointer to `sections`.
    ProtocolFormSections sections{hostKeys, KeyFileChooser::openPanel(), MainActor::current().executor(), std::nullopt};
};

// Save pressed in `sheet`; the one proxy of the store afterwards.
std::optional<ProxyProfileDTO> sheetFlowSave(ProxyFormView& sheet, SheetFlowServices& services) {
    // EXPECT with an explicit return is used because gtest's ASSERT macros only work in functions
    // that return void. An empty result therefore means that a failure has already been recorded.
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    if (!sheet.saveButton().isEnabled()) return std::nullopt;
    QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
    // The click only starts the save; the sheet is accepted later, while events are processed, so
    // the store must not be read before this wait.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.result() == QDialog::Accepted; },
                                                        std::chrono::seconds(30)));
    const auto saved = ProxyServerProfile::fetchAll(services.context());
    EXPECT_EQ(saved.size(), 1u);
    // For an edited stub this also shows that the save changed the existing record, since a second
    // one would make the count 2.
    if (saved.size() != 1) return std::nullopt;
    return saved.front().makeDTO();
}

// The kind picker is left untouched, so this flow also covers what the add sheet makes by default.
// A missing tool skips the test, while a dante that is installed but does not come up fails it and
// prints its output.
TEST(ProxySheetFlow, ASOCKS5ProxySavedInTheSheetCarriesCurlThroughDante) {
    if (!testsupport::loopbackHostName()) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    // Declared before the server so that it is destroyed after it; the server's output file lies
    // in this folder.
    transporttest::TempDir danteDir;
    transporttest::DanteServer dante(danteDir, false);
    if (!dante.process) GTEST_SKIP() << "dante is not installed (scripts/setup installs it)";
    ASSERT_TRUE(dante.running) << transporttest::readFile(danteDir.file("danted.out"));
    // The lambda is called before this function returns, so capturing `dante` by reference is
    // fine.
    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        // The proxy, typed into the sheet's widgets and saved.
        ProxyFormView sheet(ProxyFormState::Mode::add(), services, ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()));
        sheet.show();
        QTest::keyClicks(&sheet.nameField(), "Dante");
        QTest::keyClicks(&sheet.hostField(), "127.0.0.1");
        // The port is chosen at run time, so the server has to be up before the sheet can be
        // filled in.
        QTest::keyClicks(&sheet.portField(), QString::number(dante.port));
        ASSERT_TRUE(sheet.saveButton().isEnabled());
        QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.result() == QDialog::Accepted; },
                                                            std::chrono::seconds(30)));
        const auto saved = ProxyServerProfile::fetchAll(services.context());
        ASSERT_EQ(saved.size(), 1u);
        // No kind was picked in the sheet, so this is the add form's own default.
        EXPECT_EQ(saved.front().type(), ProxyType::socks5);
    });
}

// A VMess proxy over WebSocket: the stored kind's sheet, its address, user ID, transport and path
// typed into the sheet's widgets and the stream section's, to Debian's v2ray.
TEST(ProxySheetFlow, AVMessProxyOverWebSocketEditedInTheSheetCarriesCurlThroughV2Ray) {
    if (!testsupport::loopbackHostName()) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    // The same ID goes into the server's client list and into the sheet; a mismatch would make
    // v2ray turn curl's connection away.
    const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
    transporttest::TempDir rayDir;
    // The raw strings are cut around the ID: the first ends just after the opening quote of its
    // value and the next begins with the closing quote. The WebSocket path set for the server must
    // equal the one typed into the sheet.
    transporttest::V2RayServer v2ray(rayDir, "vmess", R"({"clients":[{"id":")" + id + R"(","alterId":0}]})",
                                     R"({"network":"ws","wsSettings":{"path":"/ray"}})");
    if (!v2ray.process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(v2ray.running);
    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        // The add sheet offers SOCKS5, HTTP and HTTPS; a stored VMess record opens its own kind.
        ProxyServerProfile::Values values;
        values.name = "VMess";
        values.type = ProxyType::vmess;
        values.host = "192.0.2.1";
        values.port = 1;
        // The record is inserted and saved first because edit mode works on an existing entry.
        const ProxyServerProfile bare = ProxyServerProfile::insert(services.context(), values);
        services.context().save();
        // Declared before the sheet, which keeps a pointer to the sections, so that they are
        // destroyed after it.
        ProtocolFormSectionsForFlow sections;
        ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(bare)), services, ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()),
                            &sections.sections);
        sheet.show();
        // The fields open with the stored values, so they have to be emptied first: typing 1080
        // behind the stored port 1 would give 11080.
        const auto retype = [](QLineEdit& field, const QString& text) {
            field.selectAll();
            QTest::keyClick(&field, Qt::Key_Backspace);
            QTest::keyClicks(&field, text);
        };
        retype(sheet.hostField(), "127.0.0.1");
        retype(sheet.portField(), QString::number(v2ray.port));
        // For VMess the user ID is entered in the sheet's password field.
        retype(sheet.passwordField(), QString::fromStdString(id));
        // Relies on the stream section being the first one for this kind; with another section in
        // front the cast gives null and the next line stops the flow.
        auto* stream = dynamic_cast<ProxyStreamFormSection*>(sheet.sections().front().get());
        ASSERT_NE(stream, nullptr);
        QComboBox& transport = stream->transportPicker();
        // `findText` gives -1 when no entry has this text, so a renamed entry is caught before it
        // is used as an index.
        const int webSocket = transport.findText("WebSocket");
        ASSERT_GE(webSocket, 0);
        transport.setCurrentIndex(webSocket);
        // Qt emits `activated` only when a user picks an entry, not from `setCurrentIndex`. It is
        // emitted by hand so that slots connected to it run as they would for a real choice.
        emit transport.activated(webSocket);
        retype(stream->pathField(), "/ray");
        // On failure this prints 1 if validating the draft returned a value and 0 if not, which
        // helps tell a draft problem from a button that was not refreshed.
        ASSERT_TRUE(sheet.saveButton().isEnabled()) << sheet.state().currentDraft().validate().has_value();
        QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.result() == QDialog::Accepted; },
                                                            std::chrono::seconds(30)));
        const auto saved = ProxyServerProfile::fetchAll(services.context());
        ASSERT_EQ(saved.size(), 1u);
        const ProxyProfileDTO proxy = saved.front().makeDTO();
        EXPECT_EQ(proxy.type, ProxyType::vmess);
        EXPECT_EQ(proxy.port, v2ray.port);
        // Checked with ASSERT because the two lines after it dereference the optional.
        ASSERT_TRUE(proxy.stream.has_value());
        EXPECT_EQ(proxy.stream->transport, ProxyStreamOptions::Transport::webSocket);
        EXPECT_EQ(proxy.stream->path, "/ray");
    });
}

// An SSH proxy: the stored kind's sheet, its address and login typed in, the server's host key fetched
// by the SSH section from Debian's sshd and trusted in the trust sheet, then saved.
TEST(ProxySheetFlow, AnSSHProxyWithAFetchedAndTrustedHostKeyCarriesCurlThroughSSHD) {
    if (!testsupport::loopbackHostName()) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    // An empty string means that a login can be tested here; otherwise the text is the reason
    // shown for skipping.
    if (const std::string why = transporttest::SSHServer::loginUnavailable(); !why.empty()) GTEST_SKIP() << why;
    transporttest::TempDir sshDir;
    const transporttest::SSHServer::Login login{"muvelo-sheet", "sheet-password-1"};
    // curl's connection travels as a forwarded TCP connection inside the SSH session, so the
    // server is told explicitly to allow forwarding. The login given here is the one typed into
    // the sheet.
    transporttest::SSHServer sshd(sshDir, {"AllowTcpForwarding yes"}, login);
    if (!sshd.process) GTEST_SKIP() << "sshd is not installed (scripts/setup installs it): " << sshd.log();
    ASSERT_TRUE(sshd.running) << sshd.log();
    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        ProxyServerProfile::Values values;
        values.name = "SSH";
        values.type = ProxyType::ssh;
        values.host = "192.0.2.1";
        values.port = 1;
        const ProxyServerProfile bare = ProxyServerProfile::insert(services.context(), values);
        services.context().save();
        // This flow needs a fetcher that really contacts the server, unlike
        // `ProtocolFormSectionsForFlow`. It is declared before `sections`, which takes it by
        // reference.
        LiveSSHHostKeyFetcher fetcher;
        ProtocolFormSections sections{fetcher, KeyFileChooser::openPanel(), MainActor::current().executor(), std::nullopt};
        ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(bare)), services, ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()),
                            &sections);
        sheet.show();
        const auto retype = [](QLineEdit& field, const QString& text) {
            field.selectAll();
            QTest::keyClick(&field, Qt::Key_Backspace);
            QTest::keyClicks(&field, text);
        };
        retype(sheet.hostField(), "127.0.0.1");
        retype(sheet.portField(), QString::number(sshd.port));
        retype(sheet.usernameField(), QString::fromStdString(login.user));
        retype(sheet.passwordField(), QString::fromStdString(login.password));
        SSHFormSection* ssh = nullptr;
        // Looks through all sections instead of taking the first, so this flow does not depend on
        // where the SSH section stands.
        for (const auto& section : sheet.sections()) {
            if (auto* found = dynamic_cast<SSHFormSection*>(section.get())) ssh = found;
        }
        ASSERT_NE(ssh, nullptr);
        ASSERT_TRUE(ssh->fetchButton().isEnabled());
        // The address is typed before this click because the key is fetched from the server named
        // in the sheet.
        QTest::mouseClick(&ssh->fetchButton(), Qt::LeftButton);
        // Either outcome ends the wait, so a refused fetch is reported at once instead of after 30
        // seconds. The next line tells the two apart and prints the section's status text.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return ssh->trustSheet() != nullptr || ssh->fetchFailure(); },
                                                            std::chrono::seconds(30)));
        ASSERT_NE(ssh->trustSheet(), nullptr) << ssh->statusLine().text().toStdString();
        ASSERT_NE(ssh->trustSheet()->trustButton(), nullptr);
        QTest::mouseClick(ssh->trustSheet()->trustButton(), Qt::LeftButton);
        // Trusting must put exactly one pin into the form's state, and it must be there as soon as
        // the click returns, since nothing is waited for here.
        ASSERT_EQ(sheet.state().sshFields.pins().size(), 1u);
        ASSERT_TRUE(sheet.saveButton().isEnabled()) << sheet.state().currentDraft().validate().has_value();
        QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.result() == QDialog::Accepted; },
                                                            std::chrono::seconds(30)));
        const auto saved = ProxyServerProfile::fetchAll(services.context());
        ASSERT_EQ(saved.size(), 1u);
        const ProxyProfileDTO proxy = saved.front().makeDTO();
        EXPECT_EQ(proxy.type, ProxyType::ssh);
        ASSERT_TRUE(proxy.ssh.has_value());
        // The pin was only in the form's state before; this shows that the save carried it into
        // the stored record that MuveloCore is given.
        EXPECT_EQ(proxy.ssh->hostKeys.size(), 1u);
    });
}

// The shadowsocks-libev server runs obfs-server as its plugin, and the sheet must be given the
// same cipher, password and disguise. The disguise is checked on the stored record.
TEST(ProxySheetFlow, AShadowsocksProxyWithSimpleObfsSavedInTheSheetCarriesCurl) {
    const auto loopbackName = testsupport::loopbackHostName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    const std::string ssServer = transporttest::executablePath({"ss-server"});
    const std::string obfsServer = transporttest::executablePath({"obfs-server"});
    if (ssServer.empty() || obfsServer.empty()) GTEST_SKIP() << "shadowsocks-libev or simple-obfs is not installed";
    transporttest::TempDir dir;
    // The port is picked before the server starts because the same number goes on its command line
    // and later into the sheet.
    const std::uint16_t port = transporttest::freeTCPPort();
    // The password after `-k`, the cipher after `-m` and the obfs mode each have a counterpart
    // among the sheet's inputs below; change them together.
    transporttest::ServerProcess server({ssServer, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "Pw-obfs-4711",
                                         "-m", "aes-256-gcm", "-t", "60", "--plugin", obfsServer, "--plugin-opts",
                                         "obfs=tls"},
                                        dir.file("ss-server.out"));
    // The process is started by the line above but may need a moment before it accepts
    // connections. Its output is shown if it never does.
    ASSERT_TRUE(server.waitUntilListening(port)) << transporttest::readFile(dir.file("ss-server.out"));

    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        ProxyServerProfile::Values values;
        values.name = "Obfs";
        values.type = ProxyType::shadowsocks;
        values.host = "192.0.2.1";
        values.port = 1;
        const ProxyServerProfile stub = ProxyServerProfile::insert(services.context(), values);
        services.context().save();
        ProtocolFormSectionsForFlow flowSections;
        ProtocolFormSections& sections = flowSections.sections;
        ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(stub)), services,
                            ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()), &sections);
        sheet.show();
        // `clear()` empties the field directly, without key events; what follows is typed as in
        // the other flows.
        sheet.hostField().clear();
        QTest::keyClicks(&sheet.hostField(), "127.0.0.1");
        sheet.portField().clear();
        QTest::keyClicks(&sheet.portField(), QString::number(port));
        // The entry's text is the same cipher name that was given to ss-server.
        const int cipher = sheet.cipherPicker().findText("aes-256-gcm");
        EXPECT_GE(cipher, 0);
        sheet.cipherPicker().setCurrentIndex(cipher);
        emit sheet.cipherPicker().activated(cipher);
        // Nothing is cleared first, because the stub was stored without a password.
        QTest::keyClicks(&sheet.passwordField(), "Pw-obfs-4711");
        QCheckBox* obfs = nullptr;
        // The box is found by its visible label; changing that label in the form breaks this
        // search, and the check below reports it.
        for (auto* box : sheet.findChildren<QCheckBox*>())
            if (box->text() == "Use simple-obfs") obfs = box;
        EXPECT_NE(obfs, nullptr);
        if (!obfs) return;
        // The box is ticked before the Mode picker is looked up, so the search also works if the
        // picker appears only with the option turned on.
        obfs->click();
        QComboBox* mode = nullptr;
        for (auto* box : sheet.findChildren<QComboBox*>())
            if (box->accessibleName() == "Mode") mode = box;
        EXPECT_NE(mode, nullptr);
        if (!mode) return;
        // The mode has to be TLS to match the `obfs=tls` option of the server's plugin.
        const int tls = mode->findText("TLS");
        mode->setCurrentIndex(tls);
        emit mode->activated(tls);
        auto proxy = sheetFlowSave(sheet, services);
        if (!proxy) return;
        EXPECT_EQ(proxy->type, ProxyType::shadowsocks);
        // obfs-server also passes plain Shadowsocks through, so the fetch alone does not show the disguise.
        EXPECT_TRUE(proxy->shadowsocks && proxy->shadowsocks->obfs &&
                    proxy->shadowsocks->obfs->mode == SimpleObfsOptions::Mode::tls);
    });
}

// An H2-Connect proxy stored without options, then given its server, credentials, HTTP/2 settings and
// TLS name and pin in the sheet's widgets, to nghttpx in front of tinyproxy (which asks for alice).
TEST(ProxySheetFlow, AnH2ConnectProxySavedInTheSheetCarriesCurlThroughNghttpx) {
    const auto loopbackName = testsupport::loopbackHostName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    transporttest::NghttpxConnectProxy server(true);
    // Whatever kept the servers from running skips the test here, with the reason given by the
    // helper.
    if (!server.running) GTEST_SKIP() << server.problem;

    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        ProxyServerProfile::Values values;
        values.name = "H2";
        values.type = ProxyType::h2Connect;
        values.host = "192.0.2.1";
        values.port = 1;
        const ProxyServerProfile stub = ProxyServerProfile::insert(services.context(), values);
        services.context().save();
        ProtocolFormSectionsForFlow flowSections;
        ProtocolFormSections& sections = flowSections.sections;
        ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(stub)), services,
                            ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()), &sections);
        sheet.show();
        sheet.hostField().clear();
        QTest::keyClicks(&sheet.hostField(), "127.0.0.1");
        sheet.portField().clear();
        QTest::keyClicks(&sheet.portField(), QString::number(server.port));
        QTest::keyClicks(&sheet.usernameField(), "alice");
        QTest::keyClicks(&sheet.passwordField(), "s3cret");
        for (auto* field : sheet.findChildren<FormTextField*>()) {
            if (field->accessibleName() == "Max Streams") {
                // If the field's entry is not a QLineEdit the cast gives null and nothing is
                // typed; the check on the form's state after the loop then fails.
                auto* line = qobject_cast<QLineEdit*>(field->entry());
                if (line) QTest::keyClicks(line, "4");
            }
        }
        // The form keeps the limit as text, so it is compared with "4" and not with a number.
        EXPECT_EQ(sheet.state().http2MaxStreams, "4");
        // The header is clicked only while the rows are closed, since a click on an open header
        // would close them again.
        if (!sheet.tlsHeader().isExpanded()) sheet.tlsHeader().click();
        QTest::keyClicks(&sheet.tlsServerNameField(), "proxy.test");
        MonospacedTextField* pin = nullptr;
        for (auto* field : sheet.findChildren<MonospacedTextField*>())
            if (field->accessibleName() == "Certificate SHA-256") pin = field;
        EXPECT_NE(pin, nullptr);
        if (!pin) return;
        // The fingerprint is computed with the application's own function from the server's DER
        // certificate, so the typed text has the form that the application itself produces.
        QTest::keyClicks(pin, QString::fromStdString(TLSPeerVerification::certificateFingerprint(server.pki->serverDER)));
        auto proxy = sheetFlowSave(sheet, services);
        if (!proxy) return;
        EXPECT_EQ(proxy->type, ProxyType::h2Connect);
        // The credentials must reach the record, since the tinyproxy behind nghttpx asks for them.
        EXPECT_EQ(proxy->username, std::optional<std::string>("alice"));
    });
}


// Clears `field` and types `text` into it, as a user does.
void sheetFlowRetype(QLineEdit& field, const QString& text) {
    // With everything selected one Backspace empties the field, and on an empty field both steps
    // do nothing, so this works for fields with and without a stored value.
    field.selectAll();
    QTest::keyClick(&field, Qt::Key_Backspace);
    QTest::keyClicks(&field, text);
}

// The sheet's certificate pin, opening the TLS rows first, with the server name the certificate names.
void sheetFlowPinCertificate(ProxyFormView& sheet, const Bytes& certificateDER) {
    // Expects an empty server name and pin, as nothing is cleared before typing. A failed ASSERT
    // leaves only this helper, so callers check `HasFatalFailure()` before they go on to save.
    if (!sheet.tlsHeader().isExpanded()) sheet.tlsHeader().click();
    QTest::keyClicks(&sheet.tlsServerNameField(), "proxy.test");
    MonospacedTextField* pin = nullptr;
    for (auto* field : sheet.findChildren<MonospacedTextField*>())
        if (field->accessibleName() == "Certificate SHA-256") pin = field;
    ASSERT_NE(pin, nullptr);
    QTest::keyClicks(pin, QString::fromStdString(TLSPeerVerification::certificateFingerprint(certificateDER)));
}

// A stored record of `type` with a placeholder address, opened in the sheet as the user edits it.
ProxyServerProfile sheetFlowStub(SheetFlowServices& services, ProxyType type, const std::string& name) {
    // The placeholder address leads to no real server, so a flow passes only if the sheet replaces
    // it. Callers still have to type host and port, and must use `sheetFlowRetype` or clear the
    // fields first.
    ProxyServerProfile::Values values;
    values.name = name;
    values.type = type;
    values.host = "192.0.2.1";
    values.port = 1;
    const ProxyServerProfile stub = ProxyServerProfile::insert(services.context(), values);
    // Saved at once, so the sheet opens on a record that is already in the store and its own save
    // has to update that one.
    services.context().save();
    return stub;
}

// HTTP and HTTPS come from the add sheet's kind picker, to tinyproxy (asking for alice) and to tinyproxy
// behind stunnel serving a certificate of the test's own, trusted through the sheet's pin.
struct SheetFlowHTTPCase {
    // Used both as the proxy's name in the sheet and as the suffix of the test's name, so it may
    // contain only letters and digits.
    const char* name;
    // Decides whether stunnel is put in front of tinyproxy and whether HTTPS is picked and a
    // certificate pinned.
    bool tls;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const SheetFlowHTTPCase& row, std::ostream* out) { *out << row.name; }

class ProxySheetFlowHTTP : public ::testing::TestWithParam<SheetFlowHTTPCase> {};

// Both rows use the same tinyproxy and the same credentials and differ only in the TLS layer in
// front, so a failure of the HTTPS row alone points to that layer.
TEST_P(ProxySheetFlowHTTP, AProxyAddedInTheSheetCarriesCurlThroughTinyproxy) {
    const SheetFlowHTTPCase& row = GetParam();
    if (!testsupport::loopbackHostName()) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    transporttest::TempDir dir;
    transporttest::TinyproxyServer tinyproxy(dir);
    if (!tinyproxy.process) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    ASSERT_TRUE(tinyproxy.running) << transporttest::readFile(dir.file("tinyproxy.out"));
    // Pointers, because only the TLS row makes these, yet they have to outlive the `if` block: the
    // server and its certificate are needed until curl has been answered.
    std::unique_ptr<transporttest::InteropPKI> pki;
    std::unique_ptr<transporttest::StunnelServer> stunnel;
    // The plain row types tinyproxy's own port into the sheet; the TLS row replaces it with
    // stunnel's, and stunnel passes the traffic on to tinyproxy.
    std::uint16_t port = tinyproxy.port;
    if (row.tls) {
        // Made before stunnel is started in the same folder, since stunnel needs a certificate to
        // serve.
        pki = std::make_unique<transporttest::InteropPKI>(dir);
        ASSERT_TRUE(pki->ok) << "openssl could not make the test certificate";
        stunnel = std::make_unique<transporttest::StunnelServer>(dir, tinyproxy.port, false);
        if (!stunnel->process) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
        ASSERT_TRUE(stunnel->running) << transporttest::readFile(dir.file("stunnel.conf.out"));
        port = stunnel->port;
    }
    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        ProxyFormView sheet(ProxyFormState::Mode::add(), services, ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()));
        sheet.show();
        // `findText` matches whole entries by default, so searching for "HTTP" does not stop at
        // "HTTPS".
        const int kind = sheet.typePicker().findText(row.tls ? "HTTPS" : "HTTP");
        ASSERT_GE(kind, 0);
        // The kind is picked before anything is typed, so the fields are filled in the form that
        // belongs to that kind.
        sheet.typePicker().setCurrentIndex(kind);
        emit sheet.typePicker().activated(kind);
        QTest::keyClicks(&sheet.nameField(), row.name);
        QTest::keyClicks(&sheet.hostField(), "127.0.0.1");
        QTest::keyClicks(&sheet.portField(), QString::number(port));
        QTest::keyClicks(&sheet.usernameField(), "alice");
        QTest::keyClicks(&sheet.passwordField(), "s3cret");
        // `pki` is null in the plain row, so it may be dereferenced only here, under the same
        // condition that created it.
        if (row.tls) sheetFlowPinCertificate(sheet, pki->serverDER);
        // Leaves the lambda when the pin field was not found; `carryCurlThroughASheetProxy` makes
        // the same check and stops as well.
        if (::testing::Test::HasFatalFailure()) return;
        auto proxy = sheetFlowSave(sheet, services);
        if (!proxy) return;
        EXPECT_EQ(proxy->type, row.tls ? ProxyType::https : ProxyType::http);
        EXPECT_EQ(proxy->username, std::optional<std::string>("alice"));
    });
}

// Makes two tests whose names end in /HTTP and /HTTPS, taken from the row's name by the last
// argument. A further row needs a name that is not used yet.
INSTANTIATE_TEST_SUITE_P(Kinds, ProxySheetFlowHTTP,
                         ::testing::Values(SheetFlowHTTPCase{"HTTP", false}, SheetFlowHTTPCase{"HTTPS", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A VLESS proxy over plain TCP: the stored kind's sheet, its address and user ID typed in, to v2ray.
TEST(ProxySheetFlow, AVLESSProxyEditedInTheSheetCarriesCurlThroughV2Ray) {
    if (!testsupport::loopbackHostName()) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    const std::string id = "5f0c8d7e-2a41-4b8e-9d63-1c2b3a4d5e6f";
    transporttest::TempDir rayDir;
    // The ID is spliced in between two raw strings. v2ray requires the `decryption` setting for
    // VLESS, and "none" is its value for no extra layer.
    transporttest::V2RayServer v2ray(rayDir, "vless", R"({"clients":[{"id":")" + id + R"("}],"decryption":"none"})");
    if (!v2ray.process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(v2ray.running);
    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        // Only the address and ID are filled in afterwards; the stream settings stay as the stub
        // has them, which gives plain TCP.
        const ProxyServerProfile stub = sheetFlowStub(services, ProxyType::vless, "VLESS");
        ProtocolFormSectionsForFlow sections;
        ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(stub)), services, ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()),
                            &sections.sections);
        sheet.show();
        sheetFlowRetype(sheet.hostField(), "127.0.0.1");
        sheetFlowRetype(sheet.portField(), QString::number(v2ray.port));
        // As with VMess, the user ID goes into the password field.
        sheetFlowRetype(sheet.passwordField(), QString::fromStdString(id));
        auto proxy = sheetFlowSave(sheet, services);
        if (!proxy) return;
        EXPECT_EQ(proxy->type, ProxyType::vless);
        // The stub was stored with port 1, so this shows that the typed port replaced it.
        EXPECT_EQ(proxy->port, v2ray.port);
    });
}

// A Trojan proxy: the stored kind's sheet, its address and password typed in and the server's own
// certificate pinned in the TLS rows, to Debian's trojan.
TEST(ProxySheetFlow, ATrojanProxyWithAPinnedCertificateCarriesCurlThroughTrojan) {
    if (!testsupport::loopbackHostName()) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    // Checked before the certificate is made, so a machine without trojan skips without needing
    // openssl.
    if (transporttest::executablePath({"trojan"}).empty()) GTEST_SKIP() << "trojan is not installed";
    transporttest::TempDir dir;
    // Has to come before the server, which is given `server.crt` and `server.key` from this
    // folder.
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificate";
    const std::string password = "Pw-4711-sheet-trojan";
    // Strangers go on to a port nobody answers.
    transporttest::TrojanServer trojan(dir, password, dir.file("server.crt"), dir.file("server.key"),
                                       transporttest::freeTCPPort());
    // The program is known to be installed at this point, so a server that does not run is a
    // failure and not a reason to skip.
    ASSERT_TRUE(trojan.running) << transporttest::readFile(dir.file("trojan.out"));
    carryCurlThroughASheetProxy([&](SheetFlowServices& services) {
        const ProxyServerProfile stub = sheetFlowStub(services, ProxyType::trojan, "Trojan");
        ProtocolFormSectionsForFlow sections;
        ProxyFormView sheet(ProxyFormState::Mode::edit(ProxyPageEntry::server(stub)), services, ProxyFormView::KeyImport::live(platform::runtime::Executor::shared().executor()),
                            &sections.sections);
        sheet.show();
        sheetFlowRetype(sheet.hostField(), "127.0.0.1");
        sheetFlowRetype(sheet.portField(), QString::number(trojan.port));
        sheetFlowRetype(sheet.passwordField(), QString::fromStdString(password));
        // The certificate was made by the test and has no public issuer, so the pin is what lets
        // the connection to trojan be accepted.
        sheetFlowPinCertificate(sheet, pki.serverDER);
        if (::testing::Test::HasFatalFailure()) return;
        auto proxy = sheetFlowSave(sheet, services);
        if (!proxy) return;
        EXPECT_EQ(proxy->type, ProxyType::trojan);
        // Shows that the name typed into the TLS rows was stored with the record and did not stay
        // only in the form.
        EXPECT_EQ(proxy->tls.serverName, std::optional<std::string>("proxy.test"));
    });
}

} // namespace
} // namespace muvelo
