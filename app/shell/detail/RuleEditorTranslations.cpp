/*
 * Supplies Chinese for the rule editor's labels, path checks, overlap warnings and desktop entry
 * explanations. The whole English sentence is the key, so a lookup succeeds only when the text
 * asked for equals it character for character. Numbers and names are not part of the keys: they
 * stand as %1 and %2, so the lookup has to come before the values are put in. The table is built
 * when the function is first called and does not change afterwards.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The rule editor sheet's own texts.
const TranslationTable& ruleEditorChineseTexts() {
    static const TranslationTable table{
        {"Add Rule", "添加规则"},
        {"Edit Rule", "编辑规则"},
        {"Drop an app, tool, script, folder, or symlink here", "将应用、工具、脚本、文件夹或符号链接拖放到此处"},
        {"Alias", "别名"},
        {"Optional, for easier identification", "可选，便于识别"},
        {"Path", "路径"},
        {"N/A", "无"},
        {"Select file", "选择文件"},
        {"Resolving\u2026", "正在解析\u2026"},
        {"Resolved", "已解析"},
        {"A path, or a Bundle ID prefix for every app under it \u2014 for example com.example.*",
         "一个路径，或用于其下所有应用的 Bundle ID 前缀 \u2014 例如 com.example.*"},
        {"A lone * matches every app \u2014 set the configuration's default for that", "单独的 * 会匹配所有应用 \u2014 请改为设置配置的默认出口"},
        {"The * goes at the very end, after a dot \u2014 for example com.example.*", "* 必须位于末尾且紧跟在点号之后 \u2014 例如 com.example.*"},
        {"Bundle ID prefix format is invalid \u2014 for example com.example.*", "Bundle ID 前缀格式无效 \u2014 例如 com.example.*"},
        {"Path does not exist", "路径不存在"},
        {"Unsupported file type", "不支持的文件类型"},
        {"This is a library, not a program \u2014 it never runs as its own process", "这是一个库而不是程序 \u2014 它从不作为独立进程运行"},
        {"Version %1 is part of this path, so the rule stops matching after an upgrade.", "版本 %1 是此路径的一部分，因此升级后规则将不再匹配。"},
        {"Use instead:", "改用："},
        {"Use This Path", "使用此路径"},
        {"Use Directory", "使用目录"},
        {"Action", "动作"},
        {"Traffic fully bypasses Muvelo \u2014 no logs or statistics.", "流量将完全绕过 Muvelo \u2014 没有日志或统计。"},
        {"Proxy Server", "代理服务器"},
        {"Apply to spawned processes", "应用于衍生进程"},
        {"Advanced Options", "高级选项"},
        {"Target Hosts", "目标主机"},
        {"Target Ports", "目标端口"},
        {"Any", "任意"},
        {"Example: ", "示例："},
        {"Traffic from this app that does not match the filter above will follow the Configuration default. Make sure that "
         "suits your setup.",
         "此应用中不匹配上述过滤条件的流量将遵循配置的默认出口。请确认这符合你的设置。"},
        {"Hostname matching needs plaintext DNS.", "主机名匹配需要明文 DNS。"},
        {"If the app, browser, or system uses encrypted DNS (DoH/DoT), these rules can only match by IP and port.",
         "如果应用、浏览器或系统使用加密 DNS（DoH/DoT），这些规则只能按 IP 和端口匹配。"},
        {"Add to Configurations", "添加到配置"},
        {"Child Components", "子组件"},
        {"%1 Child Components", "%1 个子组件"},
        {"Helper App", "辅助应用"},
        {"XPC Service", "XPC 服务"},
        {"Framework XPC", "框架 XPC"},
        {"Executable", "可执行文件"},
        {"Main App", "主应用"},
        {"Scanning\u2026", "正在扫描\u2026"},
        {"Create Rule", "创建规则"},
        {"Create %1 Rules", "创建 %1 条规则"},
        {"Path overlaps with \"%1\" \u2014 higher-priority rule wins", "路径与 \"%1\" 重叠 \u2014 优先级较高的规则生效"},
        {"Path overlaps with %1 rules: %2", "路径与 %1 条规则重叠：%2"},
        {"Muvelo can't tell this app's traffic by its desktop entry", "Muvelo 无法凭此桌面条目识别该应用的流量"},
        {"\u201C%1\u201D comes first for this app's program: it decides the traffic, not this rule",
         "\u201C%1\u201D 先匹配此应用的程序：由它决定流量，而不是此规则"},
        {"This rule comes first for the program of \u201C%1\u201D: it decides that app's traffic",
         "此规则先匹配\u201C%1\u201D的程序：由它决定该应用的流量"},
        {"This desktop entry starts %1, which runs many programs, so Muvelo can't tell this app's traffic by the entry. Choose "
         "the script it runs instead.",
         "此桌面条目启动的是 %1，它会运行许多程序，因此 Muvelo 无法凭此条目识别该应用的流量。请改为选择它运行的脚本。"},
        {"This desktop entry starts %1, which runs many programs, so Muvelo can't tell this app's traffic by the entry. Choose "
         "the script or the program file the app runs instead.",
         "此桌面条目启动的是 %1，它会运行许多程序，因此 Muvelo 无法凭此条目识别该应用的流量。请改为选择该应用运行的脚本或程序文件。"},
        {"Muvelo knows the program this entry starts as %1, not by this entry, so a rule for the entry never applies. Choose "
         "the program itself instead.",
         "Muvelo 将此条目启动的程序识别为 %1，而不是此条目，因此针对此条目的规则永远不会生效。请改为选择程序本身。"},
        {"This desktop entry is not among the desktop's applications, so Muvelo can't tell its program by it. Choose the "
         "program itself instead.",
         "此桌面条目不在桌面的应用程序之列，因此 Muvelo 无法凭它识别其程序。请改为选择程序本身。"},
        {"The program this desktop entry starts, %1, is not installed, so no traffic is told by the entry.",
         "此桌面条目启动的程序 %1 未安装，因此不会有流量凭此条目识别。"},
        {"Use the Script", "改用脚本"},
        {"Use the Program", "改用程序"},
    };
    // The map holds views, not strings, and allocates no copy of the text. That works because
    // string literals last for the whole run. An entry made from a temporary std::string would
    // leave a view of freed memory once the static table outlived it, so keep both sides of an
    // entry literal.
    return table;
}

} // namespace muvelo::detail
