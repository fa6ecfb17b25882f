/*
 * Provides the Chinese for the settings page: its general, permissions and about tabs, and the
 * messages of removing the content filter and of uninstalling. One function owns the map and hands
 * out a reference to it, with no setup call needed first. Each entry pairs the exact English text
 * with its translation, so the English wording acts as an identifier: editing a sentence where it
 * is shown and not here leaves the new wording without an entry.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The first call pays for filling the map, and later calls only return it. If several threads
// arrive first together, the language lets one of them build it while the others wait. Some
// English texts also appear in other tables with another meaning: "Enabled" is the state 已启用 here
// but 启用 in rulePageChineseTexts(). A map taking entries from both can keep only one of the two,
// so which table is asked matters.
const TranslationTable& settingsPageChineseTexts() {
    // Keys differ by case and by closing characters: "Uninstall Completed" and "Uninstall
    // completed" are two entries, as are "Uninstall Failed" and "Uninstall failed: ". "Version "
    // keeps its closing space on both sides, so "Version" alone finds nothing. "System" is given
    // as 跟随系统, to follow the system, which fits a choice beside "Light" and "Dark" and not the
    // bare noun. The 60 in the sentence about the extension not answering is plain text and no
    // placeholder, so another number there needs both the key and the Chinese changed.
    static const TranslationTable table{
        // The page and the general tab.
        {"Settings", "设置"},
        {"General", "通用"},
        {"Permissions", "权限"},
        {"About", "关于"},
        {"Appearance", "外观"},
        {"System", "跟随系统"},
        {"Light", "浅色"},
        {"Dark", "深色"},
        {"Language", "语言"},
        {"Launch at Login", "登录时启动"},
        {"Start Proxy on Launch", "启动时开启代理"},
        {"Open Settings", "打开设置"},
        {"The system needs your approval in autostart before Muvelo can open at login.",
         "系统需要你先在自动启动中批准，Muvelo 才能在登录时打开。"},
        {"The system could not turn off Launch at Login. Try again, or remove Muvelo from autostart in the desktop's "
         "settings yourself.",
         "系统无法关闭登录时启动。请重试，或自行在桌面设置的自动启动中移除 Muvelo。"},
        {"The system could not turn on Launch at Login. Try again, or add Muvelo to autostart in the desktop's settings "
         "yourself.",
         "系统无法开启登录时启动。请重试，或自行在桌面设置的自动启动中添加 Muvelo。"},
        {"The system said: %1", "系统返回：%1"},
        {"Check Automatically", "自动检查"},
        {"Download Automatically", "自动下载"},
        {"Check Now", "立即检查"},
        {"Updates are managed by the system: Muvelo is updated through its package manager.",
         "更新由系统管理：Muvelo 通过软件包管理器更新。"},
        {"Visit Website", "访问网站"},
        {"Always Real IP", "始终使用真实 IP"},
        {"Instead of placeholder addresses, proxied apps get these domains' real IPs from your network's DNS. Use it for "
         "company intranet and VPN names.",
         "被代理的应用将从网络的 DNS 获取这些域名的真实 IP，而不是占位地址。适用于公司内网和 VPN 名称。"},
        {"Save", "保存"},
        {"Close Connections When Switching a Group", "切换策略组时关闭连接"},
        {"After you switch a policy group to another member, the connections going through it move to the new one at "
         "once: TCP connections are closed for apps to reconnect. A group that changes its member by its own tests keeps "
         "its connections.",
         "将策略组切换到另一个成员后，经过它的连接会立即转到新成员：TCP 连接会被关闭，由应用重新连接。因自身测试而更换成员的策略组会保留其连接。"},
        // The permissions tab.
        {"Network Extension", "网络扩展"},
        {"Content Filter", "内容过滤器"},
        {"Notifications", "通知"},
        {"Location", "位置"},
        {"Autostart", "自动启动"},
        {"Routes the connections of your apps. The proxy cannot start until the extension is enabled.",
         "负责转发应用的连接。扩展启用之前，代理无法启动。"},
        {"Supports Kill Switch.", "用于断网保护。"},
        {"Notifies you when a proxy stops working, the extension stops unexpectedly, or an update is available.",
         "在代理停止工作、扩展意外停止或有可用更新时通知你。"},
        {"Reading the Wi-Fi name needs location access on some systems. Muvelo uses it only to switch configurations by "
         "Wi-Fi and does not collect location data.",
         "在某些系统上读取 Wi-Fi 名称需要位置权限。Muvelo 仅用它按 Wi-Fi 切换配置，不会收集位置数据。"},
        {"Opens Muvelo when you log in.", "登录时打开 Muvelo。"},
        {"Error", "错误"},
        {"Pending Approval", "等待批准"},
        {"Not Installed", "未安装"},
        {"Turned Off", "已关闭"},
        {"Enabled", "已启用"},
        {"Not in Use", "未使用"},
        {"Kill Switch Not in Effect", "断网保护未生效"},
        {"Allowed", "已允许"},
        {"Not Asked Yet", "尚未请求"},
        {"Not Allowed", "未允许"},
        {"Go to Dashboard", "前往仪表盘"},
        {"Open System Settings", "打开系统设置"},
        {"Allow Notifications", "允许通知"},
        {"Allow Location Access", "允许访问位置"},
        {"Remove", "移除"},
        {"Install", "安装"},
        {"Re-enable", "重新启用"},
        {"Enable", "启用"},
        {"Remove Content Filter", "移除内容过滤器"},
        {"Removing it stops MuveloFilter and takes away what starts it when this computer starts, and may interrupt "
         "connections that are open on it. Apps with Kill Switch enabled can then access the network while the Muvelo "
         "proxy is not running; your rule settings will be kept.",
         "移除会停止 MuveloFilter 并去掉在这台电脑启动时启动它的设置，还可能会中断这台电脑上已打开的连接。之后在 Muvelo "
         "代理未运行时，启用了断网保护的应用也能访问网络；你的规则设置会保留。"},
        {"Removal Failed", "移除失败"},
        {"Cancel", "取消"},
        // The about tab, the notices and the uninstall.
        {"Version ", "版本 "},
        {"Send Feedback", "发送反馈"},
        {"Open GitHub", "打开 GitHub"},
        {"Third-Party Licenses", "第三方许可"},
        {"View", "查看"},
        {"Done", "完成"},
        {"Reinstall System Extension", "重新安装系统扩展"},
        {"If the system extension is in a broken state, try reinstalling it.", "如果系统扩展处于异常状态，请尝试重新安装。"},
        {"Reinstall", "重新安装"},
        {"Muvelo was updated on this computer. Reopen it to use the new version, then reinstall the system extension if "
         "it is still needed.",
         "Muvelo 已在这台电脑上更新。请重新打开它以使用新版本，如仍有需要，再重新安装系统扩展。"},
        {"Completely Uninstall Muvelo", "完全卸载 Muvelo"},
        {"Uninstall", "卸载"},
        {"Completely Uninstall Muvelo?", "要完全卸载 Muvelo 吗？"},
        {"This will remove the system extension, network configurations, and all app data from this computer. The Muvelo "
         "program or package must be removed manually.",
         "这将从这台电脑移除系统扩展、网络配置和所有应用数据。Muvelo 程序或软件包需要手动移除。"},
        {"Uninstall Completed", "卸载完成"},
        {"Please remove the Muvelo program or package yourself.", "请自行移除 Muvelo 程序或软件包。"},
        {"Quit", "退出"},
        {"Uninstall Failed", "卸载失败"},
        {"Uninstall failed: ", "卸载失败："},
        {"Preparing\u2026", "正在准备\u2026"},
        {"Stopping proxy service\u2026", "正在停止代理服务\u2026"},
        {"Removing VPN configuration\u2026", "正在移除 VPN 配置\u2026"},
        {"Uninstalling system extension\u2026", "正在卸载系统扩展\u2026"},
        {"Cleaning app data\u2026", "正在清理应用数据\u2026"},
        {"Uninstall completed", "卸载已完成"},
        {"The uninstall was cancelled", "卸载已取消"},
        {"The system extension did not answer within 60 seconds", "系统扩展在 60 秒内没有应答"},
    };
    // The entries are grouped by tab for the reader alone. An unordered_map does not keep that
    // order, so walking the returned table gives no usable sequence for building a page or a list.
    // Moving an entry to another group changes nothing for callers.
    return table;
}

} // namespace muvelo::detail
