#pragma once

// The frame the rule file sheets (export and import) open with: the sheet's title over a caption line
// at the leading edge, Cancel at the trailing edge, then the divider; the rest of the sheet goes into the
// frame's column below.

#include "app/uikit/SheetFrame.h"

class QDialog;

namespace muvelo {

// `title` and `detail` are translation keys; Cancel rejects the sheet.
SheetFrame ruleShareSheetFrame(QDialog& sheet, const char* title, const char* detail);

} // namespace muvelo
