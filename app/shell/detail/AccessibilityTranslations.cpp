#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// Names and descriptions screen readers say for icon-only buttons and fields whose label sits apart.
const TranslationTable& accessibilityChineseTexts() {
    static const TranslationTable table{
        {"Shows or hides the list of pages.", "显示或隐藏页面列表。"},
    };
    return table;
}

} // namespace muvelo::detail
