#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The rule editor's pictures in the current language: adding a rule (empty, and with a program chosen),
// and editing a stored one, each "<what><suffix>.png" in `folder`, over a store of their own in memory.
bool saveRuleSheetScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
