/*
 * Holds the Chinese for texts of the app's shell: quitting, the extension's states, alerts that
 * stop a launch, the new features sheet and the loss of the configuration folder. It has the same
 * form as the page tables, one constant map from exact English to Chinese behind a function. A
 * caller passes the English text as key, takes the view it finds and fills in any placeholder
 * afterwards.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The caller gets a reference to the function's own static map, so nothing has to be freed and no
// later call replaces its contents. Views taken from it can be kept without keeping the map,
// because they point at literals.
const TranslationTable& simplifiedChineseTexts() {
    // The \n in the Discovery Mode and Traffic Statistics texts is part of the key, so a text with
    // a space there is not found. The apostrophes in "What's New" and "Don't show this again" are
    // the straight kind. In the question on replacing the extension, %1 is the installed version
    // and %2 the older one carried by the app; swapping them in the Chinese would reverse its
    // meaning. The Discovery Mode text tells the user to click 添加规则, so it has to change together
    // with "Add Rule" in the rule tables.
    static const TranslationTable table{
        // The shell: windows, menus, quitting.
        {"Open Muvelo", "打开 Muvelo"},
        {"Quit Muvelo", "退出 Muvelo"},
        {"The app's pages are not built yet.", "应用的页面尚未构建。"},
        {"Configuration store", "配置存储"},
        {"Opened", "已打开"},
        {"In memory: changes this session will not be saved", "在内存中：本次会话的更改不会保存"},
        {"Replaced", "已替换"},
        {"Language", "语言"},
        {"Keep Muvelo proxy running?", "保持 Muvelo 代理运行？"},
        {"The system extension is routing traffic for configured apps. Quitting Muvelo does not stop the proxy by "
         "default.",
         "系统扩展正在为已配置的应用路由流量。默认情况下，退出 Muvelo 不会停止代理。"},
        {"Keep Proxy Running", "保持代理运行"},
        {"Stop Proxy & Quit", "停止代理并退出"},
        {"Cancel", "取消"},
        // The extension manager's states and questions.
        {"Not Installed", "未安装"},
        {"Pending Approval", "等待批准"},
        {"Installed", "已安装"},
        {"Turned Off", "已关闭"},
        {"Starting\u2026", "正在启动\u2026"},
        {"Running", "运行中"},
        {"Stopping\u2026", "正在停止\u2026"},
        {"Error", "错误"},
        {"Approve in the desktop's settings", "在桌面设置中批准"},
        {"Restart required", "需要重新启动"},
        {"Authorization required", "需要授权"},
        {"Replace the newer system extension?", "替换较新的系统扩展？"},
        {"MuveloCore %1 is installed; this copy of Muvelo carries the older %2.",
         "已安装 MuveloCore %1；此 Muvelo 副本带有较旧的 %2。"},
        {"Keep the Newer One", "保留较新的版本"},
        {"Replace", "替换"},
        {"Connections opened before the proxy starts are not subject to the rules", "代理启动前打开的连接不受规则约束"},
        {"Reopen the apps you have set rules for, so that all of their connections follow the rules.",
         "请重新打开已设置规则的应用，使其所有连接都遵循规则。"},
        {"Don't show this again", "不再显示"},
        {"OK", "好"},
        // Launch-blocked alerts.
        {"Configuration Saved by a Newer Version", "配置由较新版本保存"},
        {"Your proxies, rules and configurations were saved by a newer version of Muvelo, which this one cannot "
         "read. Nothing was changed; install the latest version of Muvelo to keep using them.",
         "你的代理、规则和配置由较新版本的 Muvelo 保存，当前版本无法读取。未做任何更改；请安装最新版本的 Muvelo "
         "以继续使用它们。"},
        {"Configuration Could Not Be Upgraded", "无法升级配置"},
        {"Muvelo could not move your configuration to its new format. Nothing was changed, and Muvelo will try "
         "again the next time it opens.",
         "Muvelo 无法将你的配置迁移到新格式。未做任何更改，Muvelo 会在下次打开时重试。"},
        {"Run Muvelo from Its Install Location", "从安装位置运行 Muvelo"},
        {"To ensure the network extension works correctly, Muvelo must run from its install location.",
         "为确保网络扩展正常工作，Muvelo 必须从其安装位置运行。"},
        {"Please install Muvelo and start it from there.", "请安装 Muvelo 并从那里启动它。"},
        {"Show in File Manager", "在文件管理器中显示"},
        // What's New.
        {"More Features", "更多功能"},
        {"What's New", "新功能"},
        {"Continue", "继续"},
        {"Discovery Mode", "发现模式"},
        {"Finds command-line tools, helpers and daemons.\nTurn it on, run the program, then click Add Rule on its row.",
         "查找命令行工具、辅助程序和守护进程。\n打开它，运行程序，然后在其所在行点按“添加规则”。"},
        {"Try It on the Connections Page", "在连接页面试用"},
        {"Kill Switch", "断网保护"},
        {"Blocks network access for apps whose rule has Kill Switch on when the Muvelo proxy is not running or the "
         "proxy server connection fails. It can be turned on rule by rule and stays in effect after you quit Muvelo "
         "or restart your computer.",
         "当 Muvelo 代理未运行或代理服务器连接失败时，阻止规则中开启了断网保护的应用访问网络。它可以按规则逐条开启，"
         "退出 Muvelo 或重启电脑后仍然有效。"},
        {"Open the Rules Page", "打开规则页面"},
        {"Traffic Statistics", "流量统计"},
        {"See what each rule, proxy, app and host sent and received, by the hour or by the day, and the speed of the "
         "last minute.\nOnly connections Muvelo handles are counted.",
         "按小时或按天查看每条规则、每个代理、应用和主机发送与接收的流量，以及最近一分钟的速度。\n只统计由 Muvelo "
         "处理的连接。"},
        {"Open the Traffic Page", "打开流量页面"},
        {"Front Proxy", "前置代理"},
        {"Use a proxy to connect to another proxy.", "通过一个代理连接到另一个代理。"},
        {"Open the Proxies Page", "打开代理页面"},
        // The store-gone alert.
        {"The folder that stores the configuration was moved or deleted", "存储配置的文件夹已被移动或删除"},
        {"Reopen", "重新打开"},
    };
    // Callers cannot add to the table through this reference, so a new text has to go into the
    // braces above. Repeating a key there still compiles, but the map keeps just one of the
    // entries, so search for the English text before adding it.
    return table;
}

} // namespace muvelo::detail
