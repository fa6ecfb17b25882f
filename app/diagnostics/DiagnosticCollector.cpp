/*
 * Drives one capture from recording to a zipped report. startCapture starts the recording process,
 * the look-back query and a timer; stopAndCollect or the timer's stopWhenDue then enters collect,
 * which stops the process, reads its file, asks the providers for their sections and writes the
 * archive. The phase in state_ guards these entries, so a capture is collected once. finish
 * publishes the outcome, and reset or shutdown drops the tasks.
 */
#include "app/diagnostics/DiagnosticCollector.h"

#include "app/diagnostics/DiagnosticArchive.h"
#include "app/diagnostics/DiagnosticReport.h"
#include "app/diagnostics/LogCapture.h"
#include "app/diagnostics/LookBackQuery.h"
#include "app/shell/AppLog.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/UTF8Text.h"

#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/PrivateFolders.h"

#include <cmath>

namespace muvelo {

namespace {

// The part of a capture file that goes into a report; ten minutes of debug lines stay far below.
constexpr std::size_t captureReadLimit = 64u << 20;

std::string collectorFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string upperCased(std::string text) {
    for (char& ch : text)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

} // namespace

// Handles of the two tasks a capture spawns. An empty one means there is nothing left to cancel:
// it was never started, was cancelled, or its stop or collection has taken it over.
struct DiagnosticCollector::Tasks {
    std::optional<platform::runtime::Task<void>> autoStop;
    std::optional<platform::runtime::Task<std::optional<std::string>>> lookBack;
};

// self_ lets the timer hold a weak reference to the collector; the destructor's reset makes that
// reference expire.
DiagnosticCollector::DiagnosticCollector(Collaborators collaborators, QObject* parent)
    : QObject(parent), c_(std::move(collaborators)), tasks_(std::make_unique<Tasks>()), self_(std::make_shared<DiagnosticCollector*>(this)) {}

DiagnosticCollector::~DiagnosticCollector() {
    cancelTasks();
    self_.reset();
}

void DiagnosticCollector::setState(DiagnosticState state) {
    // Setting an equal state emits no signal, so resetting an idle collector is silent.
    if (state == state_) return;
    state_ = std::move(state);
    emit stateChanged();
}

void DiagnosticCollector::cancelTasks() {
    if (tasks_->autoStop) tasks_->autoStop->cancel();
    if (tasks_->lookBack) tasks_->lookBack->cancel();
    tasks_->autoStop.reset();
    tasks_->lookBack.reset();
}

// The path is forgotten whether or not the removal succeeds, and a call without a file does
// nothing.
void DiagnosticCollector::removeCaptureFile() noexcept {
    if (captureFile_) platform::system::removeItem(*captureFile_);
    captureFile_.reset();
}

void DiagnosticCollector::startCapture(bool presentsOutcome) {
    // A start during a capture or its collection is ignored without an error. A done or failed
    // outcome does not block it and is replaced.
    if (state_.phase == DiagnosticState::Phase::capturing || state_.phase == DiagnosticState::Phase::collecting) return;
    presentsOutcome_ = presentsOutcome;
    // A file left by an earlier capture (one that was reset while recording) goes first.
    if (!c_.process->isRunning()) removeCaptureFile();
    // The folder may have gone since launch (the runtime folder is cleaned while the app runs on):
    // made again, owner-only, or the start fails below as the file cannot be made.
    (void)platform::system::privateFolderAt(c_.privateFolder);
    // One moment serves the file name, the state's start time and the look-back query, so all
    // three agree.
    const Date now = c_.clock->wallNow();
    const std::string path = c_.privateFolder + "/muvelo-diag-" +
                             std::to_string(static_cast<long long>(std::floor(now.timeIntervalSince1970()))) + "-" +
                             upperCased(UUID::random().uuidString()) + ".log";
    try {
        c_.process->start(path);
    } catch (const std::exception& error) {
        // The failure is both published and thrown, the state first, so a caller may drop the
        // exception and still find the reason in the state.
        setState(DiagnosticState::failed(error.what()));
        if (presentsOutcome_ && c_.presenter) c_.presenter->presentOutcome(*this);
        throw;
    }
    // Set only once the process has started, so a failed start leaves no path to read.
    captureFile_ = path;
    setState(DiagnosticState::capturing(now));

    DiagnosticProviders* providers = c_.providers;
    // Runs alongside the recording, and collect picks up the result. It captures the providers
    // pointer and the time rather than the collector, so the providers must outlive the task.
    tasks_->lookBack = platform::runtime::Task<std::optional<std::string>>::spawn(
        c_.mainExecutor, [providers, now]() -> asio::awaitable<std::optional<std::string>> {
            co_return co_await providers->lookBack(now);
        });
    std::weak_ptr<DiagnosticCollector*> weak = self_;
    platform::runtime::Clock* clock = c_.clock;
    tasks_->autoStop = platform::runtime::Task<void>::spawn(c_.mainExecutor, [weak, clock]() -> asio::awaitable<void> {
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(
            platform::runtime::Seconds(diagnosticAutoStopSeconds), platform::runtime::ClockKind::continuous, *clock);
        if (!slept) co_return;
        // A cancel can arrive after the sleep has run its full time but before this point; the
        // sleep's result would not show it.
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        const auto self = weak.lock();
        if (!self) co_return;
        co_await (*self)->stopWhenDue();
    });
    AppLog::healthcheck().info("Diagnostic capture started \u2192 " + collectorFileName(path));
}

std::optional<std::string> DiagnosticCollector::readCaptureFile() const {
    if (!captureFile_) return std::nullopt;
    auto read = platform::system::readFile(*captureFile_, captureReadLimit);
    if (!read) return std::nullopt;
    std::string& bytes = *read.value;
    // A file cut at the limit ends at its last whole line.
    if (bytes.size() >= captureReadLimit) {
        const std::size_t line = bytes.rfind('\n');
        // Without a newline in the part read, nothing is kept, as its one line may be cut.
        // "a\nb\nc" becomes "a\nb\n".
        bytes.resize(line == std::string::npos ? 0 : line + 1);
    }
    return decodeUTF8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void DiagnosticCollector::finish(DiagnosticState outcome) {
    // The state goes first, because the presenter reads the outcome from the collector.
    setState(std::move(outcome));
    if (presentsOutcome_ && c_.presenter) c_.presenter->presentOutcome(*this);
}

asio::awaitable<void> DiagnosticCollector::stopAndCollect() {
    // collect() sets the collecting phase before it first suspends, so a manual stop and the timer
    // cannot both get past this check for the same capture.
    if (state_.phase != DiagnosticState::Phase::capturing) co_return;
    if (tasks_->autoStop) tasks_->autoStop->cancel();
    tasks_->autoStop.reset();
    co_await collect();
}

asio::awaitable<void> DiagnosticCollector::stopWhenDue() {
    if (state_.phase != DiagnosticState::Phase::capturing) co_return;
    // This runs inside the automatic stop's own task: let go of its handle without cancelling it.
    tasks_->autoStop.reset();
    co_await collect();
}

asio::awaitable<void> DiagnosticCollector::collect() {
    // Taken before the next line replaces the state, which carries no start time from then on.
    const Date start = state_.startedAt;
    setState(DiagnosticState{DiagnosticState::Phase::collecting, {}, {}, {}, {}});

    co_await c_.process->stop();
    const std::optional<std::string> live = readCaptureFile();
    // Whatever happens next, the unredacted capture does not stay on disk.
    removeCaptureFile();
    if (!live) {
        // No report will come of this capture, so the look-back result is no longer wanted.
        if (tasks_->lookBack) tasks_->lookBack->cancel();
        tasks_->lookBack.reset();
        finish(DiagnosticState::failed("Could not read the captured log file."));
        co_return;
    }

    std::optional<std::string> lookBack;
    if (tasks_->lookBack) {
        const auto task = *tasks_->lookBack;
        // The local copy keeps the task for the wait below; with the member empty, cancelTasks no
        // longer reaches it.
        tasks_->lookBack.reset();
        try {
            lookBack = co_await task.value();
        } catch (const std::exception&) {
            // A failed look-back query costs the report that part only; the collection goes on.
            lookBack.reset();
        }
    }

    DiagnosticProviders& providers = *c_.providers;
    const ActivityLookBackSection activity = providers.activity(start.addingTimeInterval(-diagnosticActivityWindowSeconds));
    // The rules are built after the recording has stopped, from the inputs the providers give at
    // that point.
    const std::vector<RedactionRule> rules = proxyRedactionRules(providers.proxyInputs());
    std::vector<std::string> sections;
    // The order here is the order in the report, and each awaited section is finished before the
    // next begins.
    sections.push_back(providers.snapshot());
    sections.push_back(providers.storage());
    sections.push_back(co_await providers.environment());
    sections.push_back(co_await providers.networkSoftware());
    sections.push_back(co_await providers.proxyProbe());
    sections.push_back(co_await providers.crashReports());
    std::string block;
    for (const std::string& section : sections) {
        if (section.empty()) continue;
        // The newline goes only between sections that have text: "A", "" and "B" give "A\nB".
        if (!block.empty()) block.push_back('\n');
        block += section;
    }

    const Date capturedAt = c_.clock->wallNow();
    DiagnosticReportInputs inputs;
    inputs.liveCapture = *live;
    inputs.rules = rules;
    inputs.meta = {capturedAt, capturedAt.timeIntervalSince(start), c_.appVersion, c_.osVersion};
    inputs.sections = std::move(block);
    inputs.activityWindow = activity.span;
    inputs.activity = activity.text;
    inputs.lookBackWindow = lookBackWindowSeconds;
    inputs.lookBack = std::move(lookBack);
    // The file logs reach back as far as the activity section does: with a span of 600 seconds and
    // a start at 10:20:00, lines from 10:10:00 up to the time of the report are asked for.
    inputs.coreLog = providers.coreLog(start.addingTimeInterval(-activity.span), capturedAt);
    inputs.appLogInJournal = providers.appLogsToJournal();
    if (!inputs.appLogInJournal) inputs.appLog = providers.appLog(start.addingTimeInterval(-activity.span), capturedAt);

    std::string report;
    try {
        report = makeReport(inputs);
    } catch (const DiagnosticReportError&) {
        finish(DiagnosticState::failed("No logs captured \u2014 start capture first, then reproduce."));
        co_return;
    }
    const std::string name = reportFileName(capturedAt);
    std::string archive;
    try {
        archive = writeDiagnosticArchive(report, name, providers.outputDirectory());
    } catch (const std::exception&) {
        // The private folder is the second choice when the output directory cannot take the
        // archive. If both fail, the user is told the second error.
        try {
            archive = writeDiagnosticArchive(report, name, c_.privateFolder);
        } catch (const std::exception& second) {
            // diagnosticFailureText recognises this prefix to translate it apart from the system's
            // words; change both together.
            finish(DiagnosticState::failed(std::string("Could not save diagnostics: ") + second.what()));
            co_return;
        }
    }
    AppLog::healthcheck().info("Diagnostic report written \u2192 " + collectorFileName(archive));
    finish(DiagnosticState::done(archive, emptyReportSections(inputs)));
}

// The process is not stopped here. While it runs its file is left alone, and a later startCapture
// or shutdown removes it.
void DiagnosticCollector::reset() {
    cancelTasks();
    if (!c_.process->isRunning()) removeCaptureFile();
    setState(DiagnosticState{});
}

// Unlike reset, this ends a running process before its file is removed, and it leaves the state as
// it is, so no signal is emitted.
void DiagnosticCollector::shutdown() {
    cancelTasks();
    if (c_.process->isRunning()) c_.process->terminate();
    removeCaptureFile();
}

} // namespace muvelo
