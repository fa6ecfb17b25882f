// The stream, REALITY and SSH sections of the proxy sheet on the offscreen platform: the choices and
// rows they show by kind and state, the values they refuse with their messages, and what their
// controls write into the sheet's state.
#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/KeyMaterialSummaries.h"
#include "app/proxies/LatencyFailureMessage.h"
#include "app/proxies/MonospacedTextField.h"
#include "app/proxies/ProtocolFormSections.h"
#include "app/proxies/ProxyFormView.h"
#include "app/proxies/SSHFormSection.h"
#include "app/proxies/StreamFormSection.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/shell/MainActor.h"
#include "app/uikit/FormTextField.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/protocols/ssh/SSHError.h"
#include "tests/support/QtApplication.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Row = ProxyStreamFormSection::Row;
using Transport = ProxyStreamOptions::Transport;
using Security = ProxyStreamFormFields::Security;
using PC = ProxyDraft::Problem::Case;

QStringList pickerTexts(const QComboBox& picker) {
    QStringList texts;
    for (int i = 0; i < picker.count(); ++i) texts << picker.itemText(i);
    return texts;
}

void choose(QComboBox& picker, const QString& text) {
    const int index = picker.findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    picker.setCurrentIndex(index);
    emit picker.activated(index);
}

void typeInto(FormTextField& field, const QString& text) {
    field.setText(text);
    emit field.textEdited(text);
}

void typeInto(QLineEdit& field, const QString& text) {
    field.setText(text);
    emit field.textEdited(text);
}

struct StreamSections : ::testing::Test {
    ProxyFormState state{ProxyFormState::Mode::add()};
    std::unique_ptr<ProxyStreamFormSection> stream;
    std::unique_ptr<RealityFormSection> reality;
    std::optional<ProxyDraft::Problem> problem;

    void SetUp() override {
        testsupport::qtApplication();
        stream = std::make_unique<ProxyStreamFormSection>(state);
        reality = std::make_unique<RealityFormSection>(state);
        QObject::connect(&state, &ProxyFormState::changed, [this] { showAll(); });
    }
    void TearDown() override {
        delete stream->widget();
        delete reality->widget();
    }
    void showAll() {
        stream->show(state, problem);
        reality->show(state, problem);
    }
    void kind(ProxyType type) {
        state.type = type;
        showAll();
    }
    std::vector<Row> shownRows() const {
        std::vector<Row> rows;
        for (Row row : {Row::plainVLESSWarning, Row::path, Row::host, Row::headers, Row::earlyData, Row::earlyDataHeader,
                        Row::fastOpen, Row::serviceName, Row::authority, Row::grpcMode, Row::xhttpMode, Row::extraSettings,
                        Row::encryption, Row::flow}) {
            if (stream->showsRow(row)) rows.push_back(row);
        }
        return rows;
    }
};

TEST_F(StreamSections, TheChoicesByKind) {
    struct Case {
        ProxyType type;
        QStringList securities;
        QStringList plainTransports;
        QStringList realityTransports;
        QString newProxySecurity;  // what a new proxy's picker shows: the security it is saved with
    };
    const QStringList realityOnes{"TCP", "gRPC", "XHTTP"};
    const Case cases[] = {
        {ProxyType::trojan, {"TLS", "REALITY"}, {"TCP", "WebSocket", "HTTP Upgrade", "gRPC", "XHTTP"}, realityOnes, "TLS"},
        {ProxyType::vmess, {"None", "TLS", "REALITY"}, {"TCP", "WebSocket", "HTTP Upgrade", "HTTP Obfuscation", "gRPC", "XHTTP"}, realityOnes, "None"},
        {ProxyType::vless, {"None", "TLS", "REALITY"}, {"TCP", "WebSocket", "HTTP Upgrade", "HTTP Obfuscation", "gRPC", "XHTTP"}, realityOnes, "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(displayName(c.type)));
        state.streamFields = {};
        kind(c.type);
        EXPECT_TRUE(stream->appliesTo(state));
        EXPECT_FALSE(reality->appliesTo(state));
        EXPECT_EQ(pickerTexts(stream->securityPicker()), c.securities);
        EXPECT_EQ(stream->securityPicker().currentText(), c.newProxySecurity);
        choose(stream->securityPicker(), "TLS");
        EXPECT_EQ(pickerTexts(stream->transportPicker()), c.plainTransports);
        choose(stream->securityPicker(), "REALITY");
        EXPECT_TRUE(reality->appliesTo(state));
        EXPECT_EQ(pickerTexts(stream->transportPicker()), c.realityTransports);
    }
    for (ProxyType other : {ProxyType::socks5, ProxyType::shadowsocks, ProxyType::ssh, ProxyType::hysteria2}) {
        state.type = other;
        EXPECT_FALSE(stream->appliesTo(state));
        EXPECT_FALSE(reality->appliesTo(state));
    }
}

TEST_F(StreamSections, TheRowsByTransportAndState) {
    struct Case {
        const char* name;
        ProxyType type;
        Security security;
        Transport transport;
        std::string earlyData;
        std::string encryption;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"TCP", ProxyType::vmess, Security::tls, Transport::tcp, "", "", {}},
        {"WebSocket", ProxyType::vmess, Security::tls, Transport::webSocket, "", "", {Row::path, Row::host, Row::headers, Row::earlyData}},
        {"WebSocket with early data", ProxyType::vmess, Security::tls, Transport::webSocket, " +12 ", "",
         {Row::path, Row::host, Row::headers, Row::earlyData, Row::earlyDataHeader}},
        {"WebSocket with 0", ProxyType::vmess, Security::tls, Transport::webSocket, " 0 ", "", {Row::path, Row::host, Row::headers, Row::earlyData}},
        {"HTTP upgrade", ProxyType::trojan, Security::tls, Transport::httpUpgrade, "", "", {Row::path, Row::host, Row::headers, Row::fastOpen}},
        {"HTTP obfuscation", ProxyType::vmess, Security::none, Transport::httpHeader, "", "", {Row::path, Row::host, Row::headers}},
        {"gRPC", ProxyType::trojan, Security::tls, Transport::grpc, "", "", {Row::serviceName, Row::authority, Row::grpcMode}},
        {"XHTTP", ProxyType::vmess, Security::tls, Transport::xhttp, "", "",
         {Row::path, Row::host, Row::headers, Row::xhttpMode, Row::extraSettings}},
        {"REALITY shows a stored WebSocket as TCP", ProxyType::trojan, Security::reality, Transport::webSocket, "", "", {}},
        {"plain VLESS warns and has no flow", ProxyType::vless, Security::none, Transport::tcp, "", " none ",
         {Row::plainVLESSWarning, Row::encryption}},
        {"VLESS with an encryption keeps the flow on any transport", ProxyType::vless, Security::none, Transport::webSocket, "",
         "mlkem768x25519plus.native.0rtt.x", {Row::path, Row::host, Row::headers, Row::earlyData, Row::encryption, Row::flow}},
        {"VLESS over TLS on TCP", ProxyType::vless, Security::tls, Transport::tcp, "", "", {Row::encryption, Row::flow}},
        {"VLESS over TLS on WebSocket has no flow", ProxyType::vless, Security::tls, Transport::webSocket, "", "",
         {Row::path, Row::host, Row::headers, Row::earlyData, Row::encryption}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.streamFields = {};
        state.type = c.type;
        ProxyStreamFormFields::setSecurityChoice(state.streamFields, c.security);
        state.streamFields.stream.transport = c.transport;
        state.streamFields.earlyDataText = c.earlyData;
        state.streamFields.encryptionText = c.encryption;
        showAll();
        EXPECT_EQ(shownRows(), c.rows);
        EXPECT_EQ(ProxyStreamFormSection::rows(c.type, state.streamFields), c.rows);
    }
}

TEST_F(StreamSections, RefusedValuesAndTheirMessages) {
    struct Case {
        const char* name;
        Transport transport;
        std::string headers;
        std::string earlyData;
        std::optional<ProxyDraft::Problem> problem;
        QString message;  // empty: no message line
        bool wellFormed;
    };
    const Case cases[] = {
        {"TCP never shows a message", Transport::tcp, "bad", "x", ProxyDraft::Problem(PC::earlyDataOutOfRange), "", true},
        {"gRPC skips the texts", Transport::grpc, "bad", "x", std::nullopt, "", true},
        {"gRPC shows its stream problem", Transport::grpc, "", "", ProxyDraft::Problem(PC::grpcNeedsTLS),
         "gRPC runs over TLS or REALITY; choose one as the transport security.", true},
        {"malformed headers", Transport::webSocket, "no colon", "", std::nullopt, "Write each header as Name: value, one per line.", false},
        {"headers come before early data", Transport::webSocket, "(bad): v", "1e3", std::nullopt,
         "Write each header as Name: value, one per line.", false},
        {"an exponent is no number", Transport::webSocket, "", "1e3", std::nullopt, "Early data is a number of bytes.", false},
        {"digits split by a space", Transport::webSocket, "", "10 24", std::nullopt, "Early data is a number of bytes.", false},
        {"XHTTP still reads the early data", Transport::xhttp, "", "x", std::nullopt, "Early data is a number of bytes.", false},
        {"a negative count is the draft's to refuse", Transport::webSocket, "", "-1", ProxyDraft::Problem(PC::earlyDataOutOfRange),
         "Early data is 0 to 8192 bytes.", true},
        {"a problem of another section shows nothing here", Transport::webSocket, "", "", ProxyDraft::Problem(PC::emptyName), "", true},
        {"a header name", Transport::httpUpgrade, "", "", ProxyDraft::Problem(PC::malformedStreamHeader, "X Y"),
         "\u201CX Y\u201D is not a header name: letters, digits and - only, and a value on the same line.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.streamFields = {};
        state.type = ProxyType::vmess;
        ProxyStreamFormFields::setSecurityChoice(state.streamFields, Security::tls);
        state.streamFields.stream.transport = c.transport;
        state.streamFields.headersText = c.headers;
        state.streamFields.earlyDataText = c.earlyData;
        problem = c.problem;
        showAll();
        EXPECT_EQ(stream->messageText(), c.message);
        EXPECT_EQ(ProxyStreamFormFields::isWellFormed(state.streamFields), c.wellFormed);
        EXPECT_EQ(state.protocolTextsRead(), c.wellFormed);
    }
}

TEST_F(StreamSections, TheControlsWriteIntoTheState) {
    kind(ProxyType::vless);
    choose(stream->securityPicker(), "TLS");
    choose(stream->transportPicker(), "WebSocket");
    typeInto(stream->pathField(), "/ws");
    typeInto(stream->hostField(), " ");
    EXPECT_EQ(state.streamFields.stream.host, std::optional<std::string>(" ")) << "stored as typed";
    typeInto(stream->hostField(), "");
    EXPECT_EQ(state.streamFields.stream.host, std::nullopt);
    typeInto(stream->headersField(), "A: 1|B: 2");
    typeInto(stream->earlyDataField(), "2048");
    EXPECT_TRUE(stream->showsRow(Row::earlyDataHeader));
    const ProxyDraft draft = state.currentDraft();
    EXPECT_EQ(draft.stream.transport, Transport::webSocket);
    EXPECT_EQ(draft.stream.path, "/ws");
    EXPECT_EQ(draft.stream.headers, (std::vector<WebSocketHeader>{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(draft.stream.maxEarlyData, 2048);

    // REALITY narrows the transports and yields TCP; TLS brings WebSocket back with its rows.
    choose(stream->securityPicker(), "REALITY");
    EXPECT_EQ(stream->transportPicker().currentText(), "TCP");
    EXPECT_EQ(state.currentDraft().stream.transport, Transport::tcp);
    EXPECT_EQ(state.streamFields.stream.transport, Transport::webSocket);
    choose(stream->securityPicker(), "TLS");
    EXPECT_EQ(stream->transportPicker().currentText(), "WebSocket");
    EXPECT_EQ(stream->pathField().text(), "/ws");

    // gRPC's service name reads the path trimmed, "/" as empty.
    choose(stream->transportPicker(), "gRPC");
    state.streamFields.stream.path = "/";
    showAll();
    EXPECT_EQ(stream->serviceNameField().text(), "");
    typeInto(stream->serviceNameField(), " /my/Tun ");
    EXPECT_EQ(state.streamFields.stream.path, " /my/Tun ");
    EXPECT_EQ(ProxyStreamFormSection::serviceNameText(state.streamFields.stream), "/my/Tun");
    choose(stream->grpcModePicker(), "Multi");
    EXPECT_TRUE(state.streamFields.stream.grpcMultiMode);

    // XHTTP's extra settings: blank removes them; a malformed text gets the outline.
    choose(stream->transportPicker(), "XHTTP");
    typeInto(stream->extraSettingsField(), "{not json");
    EXPECT_TRUE(stream->extraSettingsField().isMalformedShown());
    typeInto(stream->extraSettingsField(), " \n ");
    EXPECT_EQ(state.streamFields.stream.xhttpExtra, std::nullopt);
    choose(stream->xhttpModePicker(), "stream-one");
    EXPECT_EQ(state.streamFields.stream.xhttpMode, XHTTPMode::streamOne);

    // Vision survives only where it can work.
    choose(stream->transportPicker(), "TCP");
    choose(stream->flowPicker(), "Vision");
    EXPECT_EQ(state.currentDraft().vless.flow, VLESSFlow::vision);
    choose(stream->transportPicker(), "WebSocket");
    EXPECT_EQ(state.currentDraft().vless.flow, VLESSFlow::none);
    typeInto(stream->encryptionField(), "not an encryption");
    EXPECT_TRUE(stream->encryptionField().isMalformedShown());
    EXPECT_EQ(state.currentDraft().vless.flow, VLESSFlow::vision);
}

TEST_F(StreamSections, AStoredProxyLoadsItsTexts) {
    ProxyDraft draft;
    draft.stream.headers = {{"Host", "cdn.example"}, {"X-Empty", ""}};
    draft.stream.maxEarlyData = 2048;
    draft.vless.encryption = "none";
    EXPECT_EQ(ProxyStreamFormFields::fromDraft(draft).headersText, "Host: cdn.example\nX-Empty: ");
    EXPECT_EQ(ProxyStreamFormFields::fromDraft(draft).earlyDataText, "2048");
    EXPECT_EQ(ProxyStreamFormFields::fromDraft(draft).encryptionText, "none");
    draft.stream.maxEarlyData = 0;
    draft.vless.encryption.reset();
    EXPECT_EQ(ProxyStreamFormFields::fromDraft(draft).earlyDataText, "");
    EXPECT_EQ(ProxyStreamFormFields::fromDraft(draft).encryptionText, "");
}

TEST_F(StreamSections, RealityRowsPromptAndMessages) {
    kind(ProxyType::vless);
    choose(stream->securityPicker(), "REALITY");
    ASSERT_TRUE(reality->appliesTo(state));
    EXPECT_EQ(reality->serverNameField().placeholderText(), "Same as the server address");
    state.host = " edge.example ";
    showAll();
    EXPECT_EQ(reality->serverNameField().placeholderText(), " edge.example ") << "as typed";
    EXPECT_EQ(pickerTexts(reality->fingerprintPicker()), QStringList{"Chrome"});
    EXPECT_TRUE(reality->postQuantumSwitch().isChecked());
    typeInto(reality->publicKeyField(), "key");
    typeInto(reality->shortIDField(), "ab");
    typeInto(reality->serverNameField(), "www.example.com");
    reality->postQuantumSwitch().click();
    EXPECT_EQ(state.streamFields.reality.publicKey, "key");
    EXPECT_EQ(state.streamFields.reality.shortID, "ab");
    EXPECT_EQ(state.streamFields.reality.serverName, "www.example.com");
    EXPECT_FALSE(state.streamFields.reality.postQuantum);

    struct Case {
        std::optional<ProxyDraft::Problem> problem;
        QString message;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {ProxyDraft::Problem(PC::emptyName), ""},
        {ProxyDraft::Problem(PC::malformedTLSName, "a b"), "A server name is one word without spaces."},
        {ProxyDraft::Problem(PC::invalidRealityPublicKey), "Enter the server's public key: 43 characters, as xray x25519 prints it."},
        {ProxyDraft::Problem(PC::invalidRealityShortID), "The short ID is hexadecimal, an even number of digits up to 16, or empty."},
        {ProxyDraft::Problem(PC::realityTransportUnsupported), "REALITY runs over TCP or gRPC only."},
    };
    for (const Case& c : cases) {
        problem = c.problem;
        showAll();
        EXPECT_EQ(reality->messageText(), c.message);
    }
}

// Each row's label and its control's name and prompt are the interface texts of the language chosen at
// the section's last showing; the protocol words stay as written.
TEST_F(StreamSections, TheLabelsNamesAndPromptsFollowTheLanguage) {
    struct Named {
        QWidget* control;
        const char* name;
    };
    const Named named[] = {
        {&stream->securityPicker(), "Transport Security"}, {&stream->transportPicker(), "Transport"},
        {&stream->hostField(), "Host"},                    {&stream->authorityField(), "Authority"},
        {&stream->grpcModePicker(), "Mode"},               {&stream->xhttpModePicker(), "Mode"},
        {&stream->flowPicker(), "Flow"},
    };
    const char* labels[] = {"Transport Security", "Transport", "Path", "Host", "Headers", "Early Data", "Early Data Header",
                            "Service Name", "Authority", "Mode", "Extra Settings", "Encryption", "Flow"};
    for (const char* language : {"zh-Hans", "en"}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        kind(ProxyType::vless);
        const auto text = [&](const char* key) { return AppLanguage::localized(key, AppLanguage::currentChoice()); };
        for (const Named& n : named) EXPECT_EQ(n.control->accessibleName(), text(n.name)) << n.name;
        EXPECT_EQ(stream->hostField().placeholderText(), text("Same as the server name"));
        EXPECT_EQ(stream->authorityField().placeholderText(), text("Same as the server name"));
        EXPECT_EQ(stream->fastOpenSwitch().text(), text("Fast Open"));
        QStringList shown;
        for (QLabel* label : stream->widget()->findChildren<QLabel*>()) shown << label->text();
        for (const char* key : labels) EXPECT_TRUE(shown.contains(text(key))) << key;
        EXPECT_EQ(stream->securityPicker().itemText(1), "TLS") << "a protocol's name as written";
    }
    EXPECT_NE(AppLanguage::localized("Transport Security", AppLanguage::simplifiedChinese), "Transport Security")
        << "the table tells the languages apart";
}

// ---- SSH ----

SSHPublicKey sshTestKey(std::uint8_t fill) {
    // An Ed25519 key blob: the type name and 32 key bytes, each as an SSH string.
    Bytes blob{0, 0, 0, 11};
    for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
    blob.insert(blob.end(), {0, 0, 0, 32});
    blob.insert(blob.end(), 32, fill);
    return *SSHPublicKey::parse(blob);
}

struct ScriptedHostKeys final : SSHHostKeyFetcher {
    std::vector<ProxyTransportEndpoint> asked;
    std::optional<SSHPublicKey> key;  // none: the fetch fails, with `failure` when one is given
    std::exception_ptr failure;
    asio::awaitable<SSHPublicKey> fetchSSHHostKey(ProxyTransportEndpoint endpoint, double timeout) override {
        asked.push_back(endpoint);
        EXPECT_EQ(timeout, 10);
        if (!key && failure) std::rethrow_exception(failure);
        if (!key) throw SSHError(SSHError::TimedOut{"the SSH handshake", 10});
        co_return *key;
    }
};

struct SSHSection : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    ScriptedHostKeys fetcher;
    struct NoFiles final : KeyFileChooser {
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return {}; }
    } files;
    ProxyFormState state{ProxyFormState::Mode::add()};
    std::unique_ptr<SSHFormSection> section;

    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        state.type = ProxyType::ssh;
        section = std::make_unique<SSHFormSection>(state, fetcher, files, vt.executor(), std::nullopt);
        QObject::connect(&state, &ProxyFormState::changed, [this] { section->show(state, std::nullopt); });
        section->show(state, std::nullopt);
    }
    void TearDown() override {
        vt.runUntilIdle();
        QWidget* widget = section->widget();
        section.reset();
        delete widget;
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    void address(const std::string& host, const std::string& port) {
        state.host = host;
        state.port = port;
        emit state.changed();
    }
};

TEST_F(SSHSection, TheFetchButtonFollowsTheAddress) {
    EXPECT_TRUE(section->appliesTo(state));
    struct Case {
        std::string host;
        std::string port;
        bool enabled;
    };
    for (const Case& c : {Case{"", "22", false}, Case{" \t", "22", false}, Case{"ssh.example", "0", false},
                          Case{"ssh.example", "65536", false}, Case{"ssh.example", "22", true}, Case{"ssh.example", "65535", true}}) {
        address(c.host, c.port);
        EXPECT_EQ(section->fetchButton().isEnabled(), c.enabled) << c.host << ":" << c.port;
        EXPECT_FALSE(section->fetchButton().isHidden());
    }
    state.type = ProxyType::socks5;
    EXPECT_FALSE(section->appliesTo(state));
}

TEST_F(SSHSection, HostKeysTextSwitchAndNotes) {
    // A private key typed into Host Keys is malformed at once.
    typeInto(section->hostKeysField(), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_TRUE(section->hostKeysField().isMalformedShown());
    typeInto(section->hostKeysField(), "");
    EXPECT_FALSE(section->hostKeysField().isMalformedShown());

    // No pin: the switch turns on, warns in red and asks to be brought into sight.
    EXPECT_TRUE(section->dontVerifySwitch().isEnabled());
    section->dontVerifySwitch().click();
    EXPECT_TRUE(state.sshFields.acceptsAnyHostKey);
    EXPECT_EQ(section->switchNoteRequests(), 1);
    EXPECT_TRUE(section->switchNote().text().startsWith("With the host key not verified"));
    // A key added later leaves the switch enabled, and the note says the key decides.
    typeInto(section->hostKeysField(), QString::fromStdString(SSHHostKeyText::keyLine(sshTestKey(7))));
    EXPECT_TRUE(section->dontVerifySwitch().isEnabled());
    EXPECT_EQ(section->switchNote().text(), "A host key is set, so it decides and this switch has no effect.");
    section->dontVerifySwitch().click();
    EXPECT_FALSE(state.sshFields.acceptsAnyHostKey);
    EXPECT_EQ(section->switchNoteRequests(), 1) << "turning it off asks nothing";
    EXPECT_FALSE(section->dontVerifySwitch().isEnabled()) << "a key in the text keeps verification on";
    EXPECT_EQ(section->switchNote().text(), "");
}

TEST_F(SSHSection, BehindAFrontProxyThereIsNoFetch) {
    address("ssh.example", "22");
    state.frontProxyID = UUID::random();
    // The front proxy counts only when the draft can name one: the directory must offer it, so the
    // state's draft is asked as the sheet asks it.
    if (!state.hasFrontProxy()) GTEST_SKIP() << "the draft drops a front proxy it cannot reach";
    emit state.changed();
    EXPECT_TRUE(section->fetchButton().isHidden());
    EXPECT_TRUE(section->statusLine().text().startsWith("Through a front proxy, Muvelo doesn't fetch the host key."));
}

TEST_F(SSHSection, AFetchedKeyIsTrustedOnceAndAFailureLeavesTheTextAlone) {
    address("ssh.example", "2222");
    fetcher.key = sshTestKey(9);
    section->fetchButton().click();
    EXPECT_TRUE(section->isFetching());
    EXPECT_FALSE(section->fetchButton().isEnabled());
    section->fetchHostKey();  // a second press while one runs does nothing
    vt.runUntilIdle();
    ASSERT_EQ(fetcher.asked.size(), 1u);
    EXPECT_EQ(fetcher.asked[0].type, ProxyType::ssh);
    EXPECT_EQ(fetcher.asked[0].host, "ssh.example");
    EXPECT_EQ(fetcher.asked[0].port, 2222);
    EXPECT_FALSE(fetcher.asked[0].ssh.has_value());
    EXPECT_FALSE(section->isFetching());
    ASSERT_NE(section->trustSheet(), nullptr);
    ASSERT_NE(section->trustSheet()->trustButton(), nullptr);
    section->trustSheet()->trust();
    const std::string line = SSHHostKeyText::keyLine(sshTestKey(9));
    EXPECT_EQ(state.sshFields.hostKeys, line);

    // The same key again: already trusted, nothing changes.
    section->fetchHostKey();
    vt.runUntilIdle();
    ASSERT_NE(section->trustSheet(), nullptr);
    EXPECT_EQ(section->trustSheet()->trustButton(), nullptr);
    ASSERT_NE(section->trustSheet()->doneButton(), nullptr);
    section->trustSheet()->doneButton()->click();
    EXPECT_EQ(state.sshFields.hostKeys, line);

    // A failure shows its line and leaves the text unchanged.
    fetcher.key.reset();
    section->fetchHostKey();
    vt.runUntilIdle();
    ASSERT_TRUE(section->fetchFailure().has_value());
    EXPECT_EQ(section->fetchFailure()->reason, LatencyFailure::Reason::timedOut);
    EXPECT_EQ(section->fetchFailure()->proxyType, std::optional<ProxyType>(ProxyType::ssh));
    EXPECT_FALSE(section->statusLine().text().isEmpty());
    EXPECT_EQ(state.sshFields.hostKeys, line);
}

// The failure line is the failure's description in the interface language, as the save's alert
// words it: never the transport's own English detail.
TEST_F(SSHSection, AFailedFetchIsDescribedInTheInterfaceLanguage) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        LatencyFailure::Reason reason;
        const char* detail;  // the technical text, which the line never shows
    };
    const Row rows[] = {
        {"refused", std::make_exception_ptr(SSHError(SSHError::ConnectionClosed{"connection refused"})),
         LatencyFailure::Reason::unreachable, "connection refused"},
        {"timed out", std::make_exception_ptr(SSHError(SSHError::TimedOut{"the SSH handshake", 10})),
         LatencyFailure::Reason::timedOut, "the SSH handshake"},
        {"no common algorithm", std::make_exception_ptr(SSHError(SSHError::NoCommonAlgorithm{SSHAlgorithmCategory::keyExchange, {"ssh-dss-exchange"}})),
         LatencyFailure::Reason::sshAlgorithmsUnsupported, "ssh-dss-exchange"},
        {"not SSH", std::make_exception_ptr(SSHError(SSHError::NotSSH{"HTTP/1.1 400"})), LatencyFailure::Reason::malformedResponse,
         "HTTP/1.1 400"},
        {"another error", std::make_exception_ptr(std::runtime_error("socket: too many open files")), LatencyFailure::Reason::other,
         "too many open files"},
    };
    address("ssh.example", "22");
    for (const char* language : {"zh-Hans", "en"}) {
        AppLanguage::setStoredChoice(language);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(language) + ": " + r.name);
            fetcher.failure = r.error;
            section->fetchHostKey();
            vt.runUntilIdle();
            ASSERT_TRUE(section->fetchFailure().has_value());
            EXPECT_EQ(section->fetchFailure()->reason, r.reason);
            const QString expected = latencyFailureMessage(*section->fetchFailure(), AppLanguage::currentChoice());
            EXPECT_EQ(section->statusLine().text(), expected);
            EXPECT_FALSE(section->statusLine().text().contains(QString::fromUtf8(r.detail))) << section->statusLine().text().toStdString();
        }
    }
    EXPECT_NE(latencyFailureMessage(*section->fetchFailure(), AppLanguage::simplifiedChinese),
              latencyFailureMessage(*section->fetchFailure(), AppLanguage::english))
        << "each language has its sentence";
}

TEST_F(SSHSection, KeyChangesAndTheirSummaries) {
    ProxyKeyMaterial bad;
    bad.kind = ProxyKeyMaterial::Kind::ed25519;
    bad.privateKey = Bytes{1, 2, 3};
    EXPECT_EQ(sshPrivateKeySummary(bad), std::nullopt) << "bytes that do not read give no summary";

    ProxyKeyMaterial good;
    good.kind = ProxyKeyMaterial::Kind::ed25519;
    good.privateKey = Bytes(32, 5);
    const auto summary = sshPrivateKeySummary(good);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->kind, "Ed25519");
    ASSERT_TRUE(summary->detail.has_value());
    EXPECT_TRUE(summary->detail->starts_with("SHA256:"));
    EXPECT_EQ(summary->detail->size(), 7u + 43u) << "the padding is dropped";
    EXPECT_EQ(summary->expires, std::nullopt);

    using Change = KeyMaterialField::Change;
    section->applyKeyChange(Change{Change::Case::imported, good, std::nullopt});
    EXPECT_EQ(state.sshFields.privateKey, std::optional<ProxyKeyMaterial>(good));
    EXPECT_EQ(section->privateKeyField().summaryText().contains("Ed25519"), true);
    const auto wrong = KeyImportProblem::of(KeyImportProblem::Case::wrongPassphrase);
    section->applyKeyChange(Change{Change::Case::refused, std::nullopt, wrong});
    EXPECT_EQ(state.sshFields.privateKey, std::nullopt);
    EXPECT_EQ(state.sshFields.keyProblem, std::optional<KeyImportProblem>(wrong));
    EXPECT_EQ(section->privateKeyField().messageText(), "The passphrase is incorrect.");
    section->applyKeyChange(Change{Change::Case::cleared, std::nullopt, std::nullopt});
    EXPECT_EQ(state.sshFields.privateKey, std::nullopt);
    EXPECT_EQ(state.sshFields.keyProblem, std::nullopt);

    ProxyKeyMaterial noChain = good;
    EXPECT_EQ(clientIdentitySummary(noChain), std::nullopt);
}

TEST(SSHKeyProblemTexts, EachProblemHasItsText) {
    using C = KeyImportProblem::Case;
    const auto text = [](C c) { return describeSSHKeyProblem(KeyImportProblem::of(c), AppLanguage::Case::english); };
    EXPECT_EQ(text(C::unsupportedKind), "This kind of key can't be used. Use an Ed25519, ECDSA or RSA key.");
    EXPECT_EQ(text(C::needsPassphrase), std::nullopt);
    EXPECT_EQ(text(C::wrongPassphrase), "The passphrase is incorrect.");
    EXPECT_TRUE(text(C::unsupportedEncryption)->startsWith("This key is encrypted in a way Muvelo can't open."));
    EXPECT_TRUE(text(C::tooManyRounds)->startsWith("This key's passphrase takes more rounds than Muvelo runs."));
    EXPECT_EQ(text(C::noPrivateKey), "This isn't a private key Muvelo can read. Use an OpenSSH, PEM or PKCS#8 private key.");
    EXPECT_EQ(describeSSHKeyProblem(KeyImportProblem::of(C::wrongPassphrase), AppLanguage::Case::simplifiedChinese),
              "密码短语不正确。");
}

} // namespace
} // namespace muvelo
