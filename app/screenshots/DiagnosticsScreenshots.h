#pragma once

#include <QDir>
#include <QString>

#include <asio/any_io_executor.hpp>

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The diagnostics section of the settings alone (no capture, and one recording), and the collect, saved
// and not-collected alerts, in the current language, each "<what><suffix>.png" in `folder`, over a
// collector of their own whose log stream records nothing.
bool saveDiagnosticsScreenshots(const QDir& folder, const QString& suffix, asio::any_io_executor mainExecutor,
                                platform::runtime::Clock& clock);

} // namespace muvelo
