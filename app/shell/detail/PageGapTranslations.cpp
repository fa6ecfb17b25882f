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
        // The system host's install from the window.
        {"The administrator's password was not given, so the system host was not installed.",
         "未提供管理员密码，因此未安装系统主机。"},
        {"The administrator's password was not given, so the system host was not removed.",
         "未提供管理员密码，因此未移除系统主机。"},
        {"The system host was not installed: the password was not accepted, or this user may not install it.",
         "未安装系统主机：密码未被接受，或此用户无权安装。"},
        {"The system host was not removed: the password was not accepted, or this user may not remove it.",
         "未移除系统主机：密码未被接受，或此用户无权移除。"},
        {"This computer does not run systemd, so the system host cannot run as a service. Run this as root instead: %1",
         "这台电脑未运行 systemd，因此系统主机无法作为服务运行。请改为以 root 身份运行：%1"},
        {"pkexec is not installed, so Muvelo cannot ask for the administrator's password. Run this as root instead: %1",
         "未安装 pkexec，因此 Muvelo 无法请求管理员密码。请改为以 root 身份运行：%1"},
        {"This copy of Muvelo has no MuveloHostSetup beside it to install the system host: install Muvelo again whole, then try again.",
         "此 Muvelo 副本旁没有用于安装系统主机的 MuveloHostSetup：请重新完整安装 Muvelo，然后重试。"},
        {"MuveloCore cannot be started: %1", "无法运行 MuveloCore：%1"},
        {"MuveloCore ended as it started; its log is %1", "MuveloCore 刚启动就退出了；它的日志在 %1"},
        {"MuveloCore ended as it started", "MuveloCore 刚启动就退出了"},
        {"MuveloCore did not come up", "MuveloCore 没有启动起来"},
    };
    return table;
}

} // namespace muvelo::detail
