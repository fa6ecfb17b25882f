#include "app/launch/DiagnosticsWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/diagnostics/CoreLogFile.h"
#include "app/diagnostics/DiagnosticReport.h"
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/launch/RedactionWiring.h"
#include "app/store/ModelContainer.h"
#include "platform/system/PrivateFolders.h"

#include <QCoreApplication>

namespace muvelo {

namespace {

std::string diagnosticsPrivateFolder() {
    if (auto folder = platform::system::privateTemporaryFolder()) return *folder;
    // Without one the capture cannot start: the log stream refuses a path in a folder that does not exist.
    return "/nonexistent/muvelo-private";
}

std::string diagnosticsAppVersion() {
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? std::string("unknown (0)") : version.toStdString() + " (0)";
}

} // namespace

// The look-back and the output folder of the capture, and the sections of the attached providers;
// until those are attached (the store is not open yet) the sections are empty and left out.
class LiveDiagnostics::StandInProviders final : public DiagnosticProviders {
public:
    StandInProviders(ConfigurationSwitchService& switches, KeychainService& keychain, LookBackQuery& lookBack,
                     std::string privateFolder, const DiagnosticsProvidersWiring& sections)
        : switches_(switches), keychain_(keychain), lookBack_(lookBack), privateFolder_(std::move(privateFolder)),
          sections_(sections) {}

    std::vector<ProxyRedactionInput> proxyInputs() override {
        if (sections_.providers) return sections_.providers->proxyInputs();
        return liveRedactionInputs(switches_, keychain_);
    }
    std::string snapshot() override { return sections_.providers ? sections_.providers->snapshot() : ""; }
    std::string storage() override { return sections_.providers ? sections_.providers->storage() : ""; }
    asio::awaitable<std::string> environment() override {
        if (!sections_.providers) co_return "";
        co_return co_await sections_.providers->environment();
    }
    asio::awaitable<std::string> networkSoftware() override {
        if (!sections_.providers) co_return "";
        co_return co_await sections_.providers->networkSoftware();
    }
    asio::awaitable<std::string> proxyProbe() override {
        if (!sections_.providers) co_return "";
        co_return co_await sections_.providers->proxyProbe();
    }
    asio::awaitable<std::string> crashReports() override {
        if (!sections_.providers) co_return "";
        co_return co_await sections_.providers->crashReports();
    }
    ActivityLookBackSection activity(Date from) override {
        return sections_.providers ? sections_.providers->activity(from) : ActivityLookBackSection{};
    }
    asio::awaitable<std::optional<std::string>> lookBack(Date captureStart) override {
        co_return co_await lookBack_.lookBack(captureStart);
    }
    std::optional<std::string> coreLog(Date from, Date to) override {
        return CoreLogFile(CoreLogFile::ofUserHost()).lines(from, to);
    }
    bool appLogsToJournal() override { return CoreLogFile::appLogsToJournal(); }
    std::optional<std::string> appLog(Date from, Date to) override { return CoreLogFile(CoreLogFile::ofApp()).lines(from, to); }
    std::string outputDirectory() override { return platform::system::userDownloadsFolder().value_or(privateFolder_); }

private:
    ConfigurationSwitchService& switches_;
    KeychainService& keychain_;
    LookBackQuery& lookBack_;
    std::string privateFolder_;
    const DiagnosticsProvidersWiring& sections_;
};

LiveDiagnostics::LiveDiagnostics(ConfigurationSwitchService& switches, KeychainService& keychain,
                                 asio::any_io_executor toolExecutor, MainActor actor)
    : process_(toolExecutor, logToolPath, logStreamArguments(),
               LogStreamProcess::Options{&levels_, &hostJournal_, &actor.clock(), true}),
      lookBack_(toolExecutor, "/usr/bin/journalctl", &hostJournal_), alerts_(livePromptAnswers()) {
    const std::string privateFolder = diagnosticsPrivateFolder();
    providers_ = std::make_unique<StandInProviders>(switches, keychain, lookBack_, privateFolder, sections_);
    collector_ = std::make_unique<DiagnosticCollector>(DiagnosticCollector::Collaborators{
        actor.executor(), &actor.clock(), &process_, providers_.get(), &alerts_, privateFolder, diagnosticsAppVersion(),
        osVersionText()});
}

LiveDiagnostics::~LiveDiagnostics() = default;

} // namespace muvelo
