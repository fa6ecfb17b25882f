#pragma once

// The connections page's fixed texts in the interface language, its named colours, and the short
// titles of failure reasons.

#include "shared/model/ConnectionLogDTO.h"

#include <QColor>
#include <QString>

#include <string_view>

namespace muvelo {

QString connectionsText(std::string_view key);

// The standard named colours the page uses.
namespace connectioncolors {
inline QColor blue() { return QColor(0, 122, 255); }
inline QColor orange() { return QColor(255, 149, 0); }
inline QColor green() { return QColor(52, 199, 89); }
inline QColor red() { return QColor(255, 59, 48); }
inline QColor purple() { return QColor(175, 82, 222); }
inline QColor teal() { return QColor(48, 176, 199); }
inline QColor gray() { return QColor(142, 142, 147); }
inline QColor yellow() { return QColor(204, 163, 0); }
} // namespace connectioncolors

// "Timed out", "Auth failed", ... (an English key).
std::string_view failureShortLabelKey(ConnectionLogDTO::FailureReason reason);

} // namespace muvelo
