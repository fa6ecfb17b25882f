/*
 * Holds the Chinese for the rules page, from column titles to the reports of changes that were not
 * saved. Callers share one read-only map, created at the first call. Some keys are whole sentences
 * with %1 and %2, others are fragments whose outer spaces count.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The rules page's own texts.
const TranslationTable& rulePageChineseTexts() {
    static const TranslationTable table{
        {"Enabled", "启用"},
        {"Application", "应用程序"},
        {"Action", "动作"},
        {"Last Match", "最近匹配"},
        {"Child Rules", "子规则"},
        {"Configuration Error", "配置错误"},
        {" \u00b7 Active", " \u00b7 使用中"},
        {" \u00b7 Inactive", " \u00b7 未使用"},
        {"Import", "导入"},
        {"Export", "导出"},
        {"Packages", "软件包"},
        {"Import rules from a JSON file", "从 JSON 文件导入规则"},
        {"Export rules to a JSON file", "将规则导出到 JSON 文件"},
        {"Browse installed packages (Node, Python)", "浏览已安装的软件包（Node、Python）"},
        {"Add Rule", "添加规则"},
        {"Search Rules", "搜索规则"},
        {"No Rules Configured", "尚未配置规则"},
        {"Add rules to control how apps connect through proxies", "添加规则以控制应用如何通过代理连接"},
        {"Delete Rule", "删除规则"},
        {"Copy Rule to Configurations", "将规则复制到配置"},
        {"Copy", "复制"},
        // The row's buttons, as screen readers say them and their tool tips show them.
        {"Manage child components", "管理子组件"},
        {"Copy to another configuration", "复制到其他配置"},
        {"Path overlap", "路径重叠"},
        {"Already exists", "已存在"},
        {"Failed to copy rule: ", "复制规则失败："},
        // A change the store did not save.
        {"Change Not Saved", "更改未保存"},
        {"The new order of the rules was not saved: %1", "规则的新顺序未保存：%1"},
        {"\u201c%1\u201d was not turned on: %2", "\u201c%1\u201d未能启用：%2"},
        {"\u201c%1\u201d was not turned off: %2", "\u201c%1\u201d未能停用：%2"},
        {"The kill switch of \u201c%1\u201d was not saved: %2", "\u201c%1\u201d的断网保护未保存：%2"},
        {"\u201c%1\u201d was not deleted: %2", "\u201c%1\u201d未能删除：%2"},
        {"Are you sure you want to delete the rule for \"%1\"? This action cannot be undone.",
         "确定要删除\u201C%1\u201D的规则吗？此操作无法撤销。"},
        {"Are you sure you want to delete the rule for \"%1\" and its %2 child rule(s)? This action cannot be undone.",
         "确定要删除\u201C%1\u201D的规则及其 %2 条子规则吗？此操作无法撤销。"},
        {"Once enabled, this app is blocked from accessing the network when the Muvelo proxy is not running or the proxy "
         "server connection fails. Kill Switch is enforced by the system content filter and remains active after you quit "
         "Muvelo or restart this computer. Connections to loopback addresses (127.0.0.1, ::1) are not subject to Kill Switch.",
         "启用后，当 Muvelo 代理未运行或与代理服务器的连接失败时，此应用将无法访问网络。断网保护由系统内容过滤器执行，"
         "在退出 Muvelo 或重启这台电脑后仍然有效。到回环地址（127.0.0.1、::1）的连接不受断网保护限制。"},
        {"Never applies", "永远不会生效"},
    };
    // The reference is const, so operator[] does not compile on it. find() gives end() for a text
    // without an entry, while at() throws std::out_of_range.
    return table;
}

} // namespace muvelo::detail
