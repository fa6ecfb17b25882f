/*
 * Translates the traffic page's periods, chart labels, breakdown headings and the notes on what is
 * counted. Its single map is made on first use and returned by reference. Fixed labels are looked
 * up as they stand, while the connection count is looked up as a format string before its number
 * is known.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The traffic page's own texts: its pickers, cards, charts and table.
const TranslationTable& trafficPageChineseTexts() {
    // "%llu connections" is a printf pattern, unlike the %1 of the other tables. Its Chinese must
    // keep exactly one %llu, matching an unsigned long long argument; for 12 it gives 12 个连接.
    // Looking up the finished text "12 connections" would miss. The note on Direct rules names
    // Target Hosts as 目标主机, the wording ruleEditorChineseTexts() uses for that field.
    static const TranslationTable table{
        {"Traffic", "流量"},
        {"Today", "今天"},
        {"Yesterday", "昨天"},
        {"Last 24 Hours", "过去 24 小时"},
        {"This Month", "本月"},
        {"Last Month", "上月"},
        {"Last 30 Days", "过去 30 天"},
        {"Period", "时段"},
        {"Configurations", "配置"},
        {"Active Configuration", "当前配置"},
        {"All Configurations", "全部配置"},
        {"Only connections Muvelo handles are counted.", "仅统计经 Muvelo 处理的连接。"},
        {"Traffic the system sends by itself, such as an app under a Direct rule without Target Hosts, does not pass "
         "through Muvelo. Encryption and protocol overhead of proxies are not included, so a provider's figures are higher.",
         "系统自行发出的流量（例如直连规则下未设置目标主机的应用）不经过 Muvelo。代理的加密和协议开销不计算在内，因此服务商统计的数值会更高。"},
        {"Clear", "清除"},
        {"Traffic Statistics Unavailable", "流量统计不可用"},
        {"Last 60 Seconds", "最近 60 秒"},
        {"Download", "下载"},
        {"Upload", "上传"},
        {"Bytes", "字节"},
        {"Speed", "速度"},
        {"Through Proxy", "经代理"},
        {"Direct", "直连"},
        {"Direct Fallback", "直连回退"},
        {"Blocked", "已拦截"},
        {"%llu connections", "%llu 个连接"},
        {"Breakdown", "分类"},
        {"Rules", "规则"},
        {"Proxies", "代理"},
        {"Apps", "应用"},
        {"Hosts", "主机"},
        {"Connections", "连接"},
        {"Not Counted", "不计入"},
        {"This rule's traffic is sent by this computer directly and does not pass through Muvelo.",
         "此规则的流量由这台电脑直接发出，不经过 Muvelo。"},
        {"Deleted", "已删除"},
        {"Default", "默认"},
        {"Discovery Mode", "发现模式"},
        {"Direct Entry", "直连出口"},
        {"Other", "其他"},
        {"Unknown", "未知"},
        {"Expand", "展开"},
        {"Collapse", "收起"},
        {"Clear Traffic Statistics?", "清除流量统计？"},
        {"Traffic Statistics Not Cleared", "流量统计未清除"},
        {"All traffic statistics on this computer are deleted. This cannot be undone.", "这台电脑上的所有流量统计都将被删除，且无法撤销。"},
        {"Cancel", "取消"},
    };
    // Each call returns the same object, so a caller may keep the reference instead of asking
    // again.
    return table;
}

} // namespace muvelo::detail
