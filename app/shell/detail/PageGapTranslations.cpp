#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The proxies, groups, rules and dashboard pages' later texts: button tips, explanations and the
// messages of a failed start.
const TranslationTable& pageGapChineseTexts() {
    static const TranslationTable table{
        {"Test latency", "测试延迟"},
        {"The proxy could not start: %1", "代理无法启动：%1"},
        {"The proxy did not respond within %1 seconds.", "代理在 %1 秒内没有响应。"},
        {"Try again in a moment.", "请稍后再试。"},
        {"Restart your computer to finish updating the system extension.", "请重新启动电脑以完成系统扩展的更新。"},
        {"Adding the proxy configuration was not allowed. Start the proxy again and click Allow in the system dialog.",
         "未允许添加代理配置。请再次启动代理，并在系统对话框中点击“允许”。"},
        {"Failed to start proxy: %1", "启动代理失败：%1"},
        {"MuveloCore could not start: %1", "MuveloCore 无法启动：%1"},
        {"MuveloCore cannot be started: %1", "无法运行 MuveloCore：%1"},
        {"MuveloCore ended as it started; its log is %1", "MuveloCore 刚启动就退出了；它的日志在 %1"},
        {"MuveloCore ended as it started", "MuveloCore 刚启动就退出了"},
        {"MuveloCore did not come up", "MuveloCore 没有启动起来"},
    };
    return table;
}

} // namespace muvelo::detail
