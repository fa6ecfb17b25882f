#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The first-run wizard's own texts: the step labels, the navigation row and the model's failures.
const TranslationTable& onboardingChineseTexts() {
    static const TranslationTable table{
        {"Welcome", "欢迎"},
        {"Extension", "扩展"},
        {"Proxy", "代理"},
        {"Global", "全局"},
        {"Rule", "规则"},
        {"Start", "启动"},
        {"Alerts", "提醒"},
        {"Done", "完成"},
        {"Back", "返回"},
        {"Skip", "跳过"},
        {"Continue", "继续"},
        {"Recommended", "推荐"},
        {"Please fill in all required fields with valid values", "请填写所有必填项并确保其有效"},
        {"Please fill in all required fields", "请填写所有必填项"},
        {"No active configuration found", "未找到活动配置"},
        {"No proxy configured", "尚未配置代理"},
        {"Path does not exist", "路径不存在"},
        {"Unsupported file type", "不支持的文件类型"},
        {"This is a library, not a program — it never runs as its own process", "这是一个库，而非程序——它从不作为独立进程运行"},
    };
    return table;
}

} // namespace muvelo::detail
