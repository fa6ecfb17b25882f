#pragma once

// What the crash reports carry of the app's state: the extension's state and the page of the main
// window, as custom values of the crash sink. At launch it hands the exception recorder its redaction,
// runs one scan of the extension crash harvester, and two seconds later attaches the sink to the
// recorder and to itself. Main actor.

#include "app/extension/ExtensionState.h"
#include "app/health/CrashReporterSink.h"
#include "app/health/ExtensionCrashHarvester.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/shell/MainActor.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class CrashContext {
public:
    // Builds the redaction of exception reasons over the proxies stored now (none without a store).
    class RedactionSource {
    public:
        virtual ~RedactionSource() = default;
        virtual std::shared_ptr<const ObjCExceptionRecorder::ReasonRedactor> currentRedactor() = 0;
    };
    // What the start is handed; every reference outlives the context.
    struct Services {
        ObjCExceptionRecorder* recorder = nullptr;
        ExtensionCrashHarvester* harvester = nullptr;
        std::shared_ptr<RedactionSource> redaction;
        std::shared_ptr<CrashReporterSink> sink;
    };
    // How long after the start the sink is attached.
    static constexpr double sinkDelaySeconds = 2;

    // Once, when the app has finished launching; later calls do nothing.
    void start(Services services, const MainActor& actor);
    // The raw value of the page now shown ("Dashboard", "PolicyGroups", ...).
    void setPage(std::string page);
    // Each state the extension manager publishes; a repeat of the last one writes nothing.
    void extensionStateChanged(const ExtensionState& state);

    const std::optional<std::string>& page() const noexcept { return page_; }
    bool hasSink() const noexcept { return sink_ != nullptr; }

    // The name written for a state: its case name, without the message of error and needsUserAction.
    static std::string stateName(const ExtensionState& state);

private:
    void attachSink();
    void refreshRedaction();

    Services services_;
    bool started_ = false;
    // Expires with the context: the delayed attach of a context gone by then does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<CrashReporterSink> sink_;
    std::optional<std::string> page_;
    std::optional<ExtensionState> state_;
};

} // namespace muvelo
