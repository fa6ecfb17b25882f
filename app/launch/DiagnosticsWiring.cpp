#include "app/launch/DiagnosticsWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/ProxyServerProfile.h"
#include "app/diagnostics/DiagnosticReport.h"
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

// Joins the section providers as they are built; until then their sections are empty.
class LiveDiagnostics::StandInProviders final : public DiagnosticProviders {
public:
    StandInProviders(ConfigurationSwitchService& switches, LookBackQuery& lookBack, std::string privateFolder)
        : switches_(switches), lookBack_(lookBack), privateFolder_(std::move(privateFolder)) {}

    std::vector<ProxyRedactionInput> proxyInputs() override {
        std::shared_ptr<ModelContainer> store = switches_.modelContainer();
        return storedProxyRedactionInputs(store ? &store->mainContext() : nullptr, [](const auto& proxy) {
            return ProxyServerProfile(std::const_pointer_cast<platform::store::ModelObject>(proxy.shared_from_this()))
                .readPassword();
        });
    }
    std::string snapshot() override { return ""; }
    std::string storage() override { return ""; }
    asio::awaitable<std::string> environment() override { co_return ""; }
    asio::awaitable<std::string> networkSoftware() override { co_return ""; }
    asio::awaitable<std::string> proxyProbe() override { co_return ""; }
    asio::awaitable<std::string> crashReports() override { co_return ""; }
    ActivityLookBackSection activity(Date) override { return {}; }
    asio::awaitable<std::optional<std::string>> lookBack(Date captureStart) override {
        co_return co_await lookBack_.lookBack(captureStart);
    }
    std::string outputDirectory() override { return platform::system::userDownloadsFolder().value_or(privateFolder_); }

private:
    ConfigurationSwitchService& switches_;
    LookBackQuery& lookBack_;
    std::string privateFolder_;
};

LiveDiagnostics::LiveDiagnostics(ConfigurationSwitchService& switches, asio::any_io_executor toolExecutor,
                                 MainActor actor)
    : process_(toolExecutor), lookBack_(toolExecutor), alerts_(livePromptAnswers()) {
    const std::string privateFolder = diagnosticsPrivateFolder();
    providers_ = std::make_unique<StandInProviders>(switches, lookBack_, privateFolder);
    collector_ = std::make_unique<DiagnosticCollector>(DiagnosticCollector::Collaborators{
        actor.executor(), &actor.clock(), &process_, providers_.get(), &alerts_, privateFolder, diagnosticsAppVersion(),
        osVersionText()});
}

LiveDiagnostics::~LiveDiagnostics() = default;

} // namespace muvelo
