#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

const TranslationTable& simplifiedChineseTexts() {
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
        // The UI kit.
        {"Help", "帮助"},
        {"Drag to reorder", "拖动以重新排序"},
        {"Columns", "列"},
        {"Restore Defaults", "恢复默认"},
        {"Reorder", "重新排序"},
        {"Show password", "显示密码"},
        {"Hide password", "隐藏密码"},
        {"Expanded", "已展开"},
        {"Collapsed", "已折叠"},
        {"Search Logs", "搜索日志"},
        {"Search Proxies", "搜索代理"},
        // The main window: its pages, the sidebar and the toolbar.
        {"Dashboard", "仪表盘"},
        {"Connections", "连接"},
        {"Traffic", "流量"},
        {"Proxies", "代理"},
        {"Subscriptions", "订阅"},
        {"Policy Groups", "策略组"},
        {"Configurations", "配置集"},
        {"Automation", "自动化"},
        {"Rules", "规则"},
        {"Activity", "活动"},
        {"Settings", "设置"},
        {"Configuration", "配置"},
        {"Monitoring", "监控"},
        {"Feedback", "反馈"},
        {"Toggle Sidebar", "切换边栏"},
        // Notices: their actions and texts.
        {"Restart Proxy", "重启代理"},
        {"Start Proxy", "启动代理"},
        {"Muvelo proxy stopped", "Muvelo 代理已停止"},
        {"Muvelo could not start the proxy automatically. Click Restart Proxy to try again.",
         "Muvelo 无法自动启动代理。点按“重启代理”重试。"},
        {"Automatic recovery has failed repeatedly. Click Restart Proxy to try again.",
         "自动恢复多次失败。点按“重启代理”重试。"},
        {"Proxy recovered automatically", "代理已自动恢复"},
        {"Your rules are in effect again.", "你的规则已重新生效。"},
        {"Muvelo traffic processing has stalled", "Muvelo 流量处理已停滞"},
        {"Automatic recovery has failed repeatedly. Muvelo keeps retrying in the background — if this persists, "
         "restart the proxy or your computer.",
         "自动恢复多次失败。Muvelo 会在后台继续重试——如果问题持续，请重启代理或电脑。"},
        {"Network Problem", "网络问题"},
        {"Proxy traffic is failing. Check this computer's network; if the network is working, try restarting the "
         "proxy.",
         "代理流量出现故障。请检查这台电脑的网络；如果网络正常，请尝试重启代理。"},
        {"Muvelo proxy did not start", "Muvelo 代理未能启动"},
        {"Muvelo system extension turned off", "Muvelo 系统扩展已关闭"},
        {"The extension was switched off in the desktop's settings. Turn it back on to resume proxying.",
         "该扩展已在桌面设置中关闭。重新打开它以恢复代理。"},
        {"Muvelo system extension removed", "Muvelo 系统扩展已移除"},
        {"The extension was removed from this computer. Reinstall it from Muvelo to resume proxying.",
         "该扩展已从这台电脑移除。请从 Muvelo 重新安装以恢复代理。"},
        {"Muvelo system extension needs approval", "Muvelo 系统扩展需要批准"},
        {"The extension is waiting for approval in the desktop's settings. Approve it to start the proxy.",
         "该扩展正在桌面设置中等待批准。批准后即可启动代理。"},
        {"Muvelo extension update required", "需要更新 Muvelo 扩展"},
        {"Open the app to approve the pending update.", "打开应用以批准待处理的更新。"},
        {"Muvelo configuration could not be loaded", "无法载入 Muvelo 配置"},
        {"Open Muvelo to see what to do. The proxy will not start automatically until then.",
         "打开 Muvelo 查看如何处理。在此之前代理不会自动启动。"},
        {"Muvelo %1 is available", "Muvelo %1 现已推出"},
        {"Click to see what's new and install it.", "点按以查看新内容并安装。"},
        {"Muvelo Proxy Not Running", "Muvelo 代理未运行"},
        {"Kill Switch is blocking network access for %1.", "断网保护正在阻止 %1 访问网络。"},
        {"Kill Switch is blocking network access for %1 and other apps.", "断网保护正在阻止 %1 和其他应用访问网络。"},
        {"Kill Switch Not in Effect", "断网保护未生效"},
        {"Enable the system content filter to use Kill Switch.", "启用系统内容过滤器以使用断网保护。"},
        {"%1 is not carrying traffic", "%1 未在传输流量"},
        {"%1 of the last %2 connections were accepted and then closed without returning any data. The upstream node "
         "may be down.",
         "最近 %2 个连接中有 %1 个被接受后未返回任何数据即被关闭。上游节点可能已宕机。"},
        {"%1 switched to %2", "%1 已切换到 %2"},
        {"\u201c%1\u201d did not pass the latest test.", "“%1”未通过最近一次测试。"},
        {"\u201c%1\u201d was faster in the latest test.", "“%1”在最近一次测试中更快。"},
        {"The proxy could not start.", "代理无法启动。"},
        // The store-gone alert.
        {"The folder that stores the configuration was moved or deleted", "存储配置的文件夹已被移动或删除"},
        {"Reopen", "重新打开"},
    };
    return table;
}

} // namespace muvelo::detail
