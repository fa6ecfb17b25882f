/*
 * Raises the log levels of the app and of the host together and puts them back; before_ holds the
 * app's earlier levels and doubles as the sign that a raise is in force.
 */
#include "app/diagnostics/CaptureLogLevels.h"

#include "app/shell/AppLog.h"
#include "platform/provider/HostDiagnostics.h"

namespace muvelo {

LiveCaptureLogLevels::~LiveCaptureLogLevels() {
    if (before_) platform::log::applyLevels(*before_);
}

void LiveCaptureLogLevels::raise() {
    // A second raise must not save the debug levels as the earlier ones.
    if (!before_) {
        before_ = platform::log::currentLevels();
        platform::log::LevelConfig debug;
        debug.everything = platform::log::Level::debug;
        debug.showPrivate = before_->showPrivate;
        platform::log::applyLevels(debug);
    }
    platform::provider::raiseHostLogLevels(captureLogLevelSpan, [](bool taken) {
        if (!taken) AppLog::healthcheck().info("MuveloCore's log levels were not raised for the capture");
    });
}

void LiveCaptureLogLevels::restore() {
    if (!before_) return;
    platform::log::applyLevels(*before_);
    // Emptied so that the destructor does not apply the old levels again.
    before_.reset();
    platform::provider::restoreHostLogLevels([](bool) {});
}

} // namespace muvelo
