/*
 * Saves the diagnostics section of the settings before and during a capture, then three alerts
 * that are built and pictured without being asked. The collector is a real one over a log stream
 * that only remembers whether it runs, and its folder is a temporary one. The capture is ended
 * before that folder goes away.
 */
#include "app/screenshots/DiagnosticsScreenshots.h"
#include "app/screenshots/PictureSettling.h"

#include "app/diagnostics/DiagnosticAlerts.h"
#include "app/diagnostics/DiagnosticsSettingsSection.h"
#include "app/diagnostics/LogCapture.h"

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>

namespace muvelo {

namespace {

// A log stream for a picture: it records nothing and makes no file.
class PictureLogStream final : public LogStreamProcessing {
public:
    // The collector sees a stream that starts at once and never fails. After stop() the flag drops
    // only when the coroutine is awaited, after terminate() immediately.
    bool isRunning() override { return running_; }
    void start(const std::string&) override { running_ = true; }
    asio::awaitable<void> stop() override {
        running_ = false;
        co_return;
    }
    void terminate() override { running_ = false; }

private:
    bool running_ = false;
};

// Empty answers are enough, because the pictures start a capture but never collect one. The output
// folder is a path that is not meant to exist.
class PictureProviders final : public DiagnosticProviders {
public:
    std::vector<ProxyRedactionInput> proxyInputs() override { return {}; }
    std::string snapshot() override { return ""; }
    std::string storage() override { return ""; }
    asio::awaitable<std::string> environment() override { co_return ""; }
    asio::awaitable<std::string> networkSoftware() override { co_return ""; }
    asio::awaitable<std::string> proxyProbe() override { co_return ""; }
    asio::awaitable<std::string> crashReports() override { co_return ""; }
    ActivityLookBackSection activity(Date) override { return {}; }
    asio::awaitable<std::optional<std::string>> lookBack(Date) override { co_return std::nullopt; }
    std::string outputDirectory() override { return "/nonexistent"; }
};

// Answers at once without showing the alert, so no question can block the run.
class PictureAnswers final : public PromptAnswers {
public:
    int answer(PromptAlert&) override { return -1; }
    void openPage(const QUrl&) override {}
};

} // namespace

bool saveDiagnosticsScreenshots(const QDir& folder, const QString& suffix, asio::any_io_executor mainExecutor,
                                platform::runtime::Clock& clock) {
    PictureLogStream stream;
    PictureProviders providers;
    PictureAnswers answers;
    // Starting the capture makes its private folder: a scratch one, so a walk of the scenes leaves nothing behind.
    QTemporaryDir scratch;
    // Without a scratch folder there is nowhere to capture into, so no picture is taken at all.
    if (!scratch.isValid()) return false;
    // Holds pointers to the clock, the stream and the providers, and uses the scratch path. These
    // are declared earlier and so outlive it.
    DiagnosticCollector collector(
        {mainExecutor, &clock, &stream, &providers, nullptr, scratch.path().toStdString(), "2.4 (118)", "6.1.0"});
    bool allSaved = true;
    {
        DiagnosticsSettingsSection section(collector, clock, answers, mainExecutor);
        // The height is taken before the capture starts and is not set again for the second
        // picture.
        section.resize(560, section.sizeHint().height());
        allSaved = saveShownPicture(section, folder, "settings-diagnostics" + suffix) && allSaved;
        // The section stays the same object, so the second picture shows it following the
        // collector's change of state.
        collector.startCapture(false);
        allSaved = saveShownPicture(section, folder, "settings-diagnostics-capturing" + suffix) && allSaved;
        // Ends the capture while the section and the scratch folder still exist; QTemporaryDir
        // deletes its folder when this function returns.
        collector.shutdown();
        collector.reset();
    }
    std::vector<std::pair<QString, PromptAlert>> alerts;
    alerts.emplace_back("alert-collect-diagnostics", collectAlert(nullptr));
    alerts.emplace_back("alert-diagnostics-saved",
                        savedAlert("/home/user/Downloads/Muvelo-diagnostics-20250131-140509.zip", nullptr));
    alerts.emplace_back("alert-diagnostics-not-collected",
                        notCollectedAlert("No logs captured \u2014 start capture first, then reproduce.", nullptr));
    // Each alert's box is shown and saved but not executed, so nobody has to answer it. The save
    // comes first in the expression so that one failure does not skip the rest.
    for (auto& [name, alert] : alerts) allSaved = saveShownPicture(*alert.box, folder, name + suffix) && allSaved;
    return allSaved;
}

} // namespace muvelo
