#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The rule editor's pictures in the current language: adding a rule (empty, and with a program chosen),
// and editing a stored one, each "<what><suffix>.png" in `folder`, over a store of their own in memory.
// They tell the time by `clock`.
bool saveRuleSheetScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

// The script and package browser over a few installed scripts, in the current language, once its scan
// has ended: "sheet-script-browser<suffix>.png" in `folder`.
bool saveScriptBrowserScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
