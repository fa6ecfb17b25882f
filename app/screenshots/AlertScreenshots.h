#pragma once

#include "app/shell/AppLanguage.h"

#include <QString>

class QDir;

namespace muvelo {

// The alerts and notices that stand apart from a page, in `language`: the store's recovery questions, the
// restored rules' notice, the prompts of a bug report, a log and a crash, the launch's refusals and the
// quit question, a change not saved on a full disk, a damaged backup, the proxy sheet's questions before
// a save and the proxy start notice; each "<what><suffix>.png" in `folder`.
bool saveAlertScreenshots(const QDir& folder, const QString& suffix, AppLanguage::Case language);

} // namespace muvelo
