#pragma once

// The one diagnostics capture the app runs at a time: the live journal recorded from the start until
// the user stops it or ten minutes have passed, then every provider's section gathered one after the
// other, the redacted report built and zipped into the output folder. Main thread only.
//
// The capture file lives in a private folder (0700), is made exclusively with mode 0600 and is
// removed on every way out of a collection, and at shutdown: it holds the unredacted log.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/diagnostics/DiagnosticProviders.h"
#include "platform/foundation/Date.h"
#endif

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::runtime {
class Clock;
}
class LogStreamProcessing;

struct DiagnosticState {
    enum class Phase { idle, capturing, collecting, done, failed };
    Phase phase = Phase::idle;
    Date startedAt{};        // capturing
    std::string archivePath; // done
    std::string message;     // failed
    // done: the report's blocks that had nothing to show, by their titles.
    std::vector<std::string> emptySections;

    static DiagnosticState capturing(Date start) { return {Phase::capturing, start, {}, {}, {}}; }
    static DiagnosticState done(std::string path, std::vector<std::string> empty = {}) {
        return {Phase::done, {}, std::move(path), {}, std::move(empty)};
    }
    static DiagnosticState failed(std::string text) { return {Phase::failed, {}, {}, std::move(text), {}}; }
    friend bool operator==(const DiagnosticState&, const DiagnosticState&) = default;
};

class DiagnosticCollector;

// Shows a collection's outcome (the saved or not-collected alert), later on the main thread.
class DiagnosticOutcomePresenting {
public:
    virtual ~DiagnosticOutcomePresenting() = default;
    virtual void presentOutcome(DiagnosticCollector& collector) = 0;
};

inline constexpr double diagnosticAutoStopSeconds = 600;
inline constexpr double diagnosticActivityWindowSeconds = 1800;

class DiagnosticCollector final : public QObject {
    Q_OBJECT

public:
    struct Collaborators {
        asio::any_io_executor mainExecutor;
        platform::runtime::Clock* clock = nullptr;
        LogStreamProcessing* process = nullptr;
        DiagnosticProviders* providers = nullptr;
        DiagnosticOutcomePresenting* presenter = nullptr; // may be none
        // Holds the capture file, and the archive when the output folder cannot take it.
        std::string privateFolder;
        std::string appVersion;
        std::string osVersion;
    };

    explicit DiagnosticCollector(Collaborators collaborators, QObject* parent = nullptr);
    ~DiagnosticCollector() override;

    const DiagnosticState& state() const noexcept { return state_; }
    bool presentsOutcome() const noexcept { return presentsOutcome_; }
    const std::optional<std::string>& captureFile() const noexcept { return captureFile_; }

    // Starts a capture; ignored while one is recorded or collected. Throws the log stream's error
    // after recording it as the failed state (and presenting it when asked to).
    void startCapture(bool presentsOutcome);
    // Stops the capture and writes the report; nothing unless capturing. Never throws.
    asio::awaitable<void> stopAndCollect();
    // Back to idle after an outcome was shown: cancels the pending stop and the look-back.
    void reset();
    // At the app's end: ends the recording without waiting and removes the capture file.
    void shutdown();

signals:
    void stateChanged();

private:
    asio::awaitable<void> stopWhenDue();
    asio::awaitable<void> collect();
    void setState(DiagnosticState state);
    void removeCaptureFile() noexcept;
    void finish(DiagnosticState outcome);
    std::optional<std::string> readCaptureFile() const;
    void cancelTasks();

    Collaborators c_;
    DiagnosticState state_;
    bool presentsOutcome_ = true;
    std::optional<std::string> captureFile_;
    // The pending automatic stop and the running look-back query.
    struct Tasks;
    std::unique_ptr<Tasks> tasks_;
    // Held weakly by the automatic stop: gone once the collector is.
    std::shared_ptr<DiagnosticCollector*> self_;
};

} // namespace muvelo
