#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The dashboard's own texts.
const TranslationTable& dashboardChineseTexts() {
    static const TranslationTable table{
        {"Error", "错误"},
        {"Action Required", "需要操作"},
        {"Setup Required", "需要设置"},
        {"Approval Required", "需要批准"},
        {"Ready to Start", "准备启动"},
        {"System Extension Turned Off", "系统扩展已关闭"},
        {"Proxy Active", "代理已启用"},
        {"Muvelo Proxy Not Running \u00b7 Content Filter Enabled", "Muvelo 代理未运行 \u00b7 内容过滤器已启用"},
        {"The content filter blocks network access for apps with this feature enabled.",
         "内容过滤器会阻止启用此功能的应用访问网络。"},
        {"Muvelo needs to be reopened before starting.", "启动前需要重新打开 Muvelo。"},
        {"Running on an outdated extension. Update recommended.", "正在使用过时的扩展运行。建议更新。"},
        {"System extension update is required before starting.", "启动前需要更新系统扩展。"},
        {"System extension is required to enable network control.", "需要系统扩展才能启用网络控制。"},
        {"Turn it back on in the desktop's settings", "请在桌面设置中重新启用"},
        {"Ready to start. Press Start to begin proxying traffic.", "准备就绪。按“启动”开始代理流量。"},
        {"Traffic from configured apps is routed through proxies.", "已配置应用的流量正通过代理路由。"},
        {"Install", "安装"},
        {"Open Desktop Settings", "打开桌面设置"},
        {"Start", "启动"},
        {"Stop", "停止"},
        {"Reopen", "重新打开"},
        {"Update", "更新"},
        {"Muvelo Has Been Updated", "Muvelo 已更新"},
        {"Reopen Muvelo to use the new version.", "重新打开 Muvelo 以使用新版本。"},
        {"Extension Update Available", "扩展有可用更新"},
        {"Changes take effect once the extension is updated.", "扩展更新后更改才会生效。"},
        {"%1 rules have configuration errors", "%1 条规则存在配置错误"},
        {"View Rules", "查看规则"},
        {"Configuration", "配置"},
        {"None", "无"},
        {"Direct", "直连"},
        {"Block", "拦截"},
        {"Not found", "未找到"},
        {"Change\u2026", "更改\u2026"},
        {"Default: %1", "默认：%1"},
        {"Live", "实时"},
        {"Uptime", "运行时间"},
        {"Connections", "连接"},
        {"Apps", "应用"},
        {"Traffic Processing Stalled", "流量处理已停滞"},
        {"Auto-recovery keeps failing. Next attempt around %1. Stop and start protection to retry now.",
         "自动恢复持续失败。下一次尝试大约在 %1。停止并重新启动保护可立即重试。"},
        {"Network Problem", "网络问题"},
        {"Proxy traffic is failing. Check this computer's network; if the network is working, try restarting the proxy.",
         "代理流量失败。请检查这台电脑的网络；如果网络正常，请尝试重新启动代理。"},
        {"The proxy could not start: the saved proxies and rules could not be read.", "代理无法启动：无法读取已保存的代理和规则。"},
    };
    return table;
}

} // namespace muvelo::detail
