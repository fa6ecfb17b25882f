#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The proxies, groups, rules and dashboard pages' later texts: button tips, explanations and the
// messages of a failed start.
const TranslationTable& pageGapChineseTexts() {
    static const TranslationTable table{
        {"Test latency", "测试延迟"},
    };
    return table;
}

} // namespace muvelo::detail
