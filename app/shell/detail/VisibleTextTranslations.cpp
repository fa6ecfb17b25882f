#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

const TranslationTable& visibleTextChineseTexts() {
    static const TranslationTable table{
        // The diagnostics collector's failures, as the alert shows them.
        {"No logs captured \u2014 start capture first, then reproduce.", "未捕获到日志——请先开始捕获，再重现问题。"},
        {"Could not read the captured log file.", "无法读取捕获的日志文件。"},
        {"Could not save diagnostics: %1", "无法保存诊断信息：%1"},
    };
    return table;
}

} // namespace muvelo::detail
