/*
 * Gives the Chinese for the subscriptions page, covering rows, update states, filters, the form
 * and the list of nodes. A text is looked up by its complete English form and then has its %1, %2
 * and %3 filled in. English needs separate sentences for one node and for several, so many counts
 * appear as a pair of entries, and the caller's choice of sentence also decides which values it
 * must supply. The map itself is constant and shared between calls.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The texts of the subscriptions page, its rows, the add and edit form and the nodes sheet.
const TranslationTable& subscriptionPageChineseTexts() {
    static const TranslationTable table{
        {"No policy group uses it", "没有策略组使用"},
        // A group's choice of a node its subscription no longer offers.
        {"Missing member", "缺失的成员"},
        {"Locked in the secret store", "在密钥存储中锁定"},
        {"The subscription's link and its nodes' passwords are kept under a key the secret store does not give now. Unlock "
         "the secret store, then try again.",
         "订阅的链接和节点的密码保存在一个密钥之下，而密钥存储目前不提供该密钥。请解锁密钥存储，然后重试。"},
        {"Try Again", "重试"},
        {"Updated %1", "%1更新"},
        {"Every node's connections leave through this interface.", "每个节点的连接都经由此接口发出。"},
        {"This computer this month: %1", "这台电脑本月：%1"},
        {"What this computer sent and received through the subscription's nodes this month. The provider's figure is "
         "higher: it counts every device and the proxies' encryption and protocol overhead, and its month may start on "
         "another day.",
         "这台电脑本月经由此订阅的节点发送和接收的流量。服务商统计的数字会更高：它计入每一台设备以及代理的加密和协议开销，"
         "而且它的月份可能从另一天开始。"},
        {"Updating\u2026", "正在更新\u2026"},
        {"Not updated yet", "尚未更新"},
        {"%1 nodes skipped", "跳过了 %1 个节点"},
        {"1 node skipped", "跳过了 1 个节点"},
        {"%1 nodes", "%1 个节点"},
        {"1 node", "1 个节点"},
        {"Are you sure you want to delete \"%1\"? This action cannot be undone.", "确定要删除\u201C%1\u201D吗？此操作无法撤销。"},
        {"Show the nodes", "显示节点"},
        {"Update", "更新"},
        {"Edit", "编辑"},
        {"Delete", "删除"},
        {"Delete Subscription", "删除订阅"},
        {"Cancel", "取消"},
        {"Cannot Delete Subscription", "无法删除订阅"},
        {"OK", "好"},
        {"Update All Subscriptions", "更新全部订阅"},
        {"Add Subscription", "添加订阅"},
        {"Edit Subscription", "编辑订阅"},
        {"No Subscriptions", "没有订阅"},
        {"A subscription brings a provider's nodes for policy groups to choose from.", "订阅带来服务商的节点，供策略组选用。"},
        {"Name", "名称"},
        {"Nodes", "节点"},
        {"Status", "状态"},
        {"Actions", "操作"},
        {"%1 nodes left out by the filters, %2 past the limit of %3.", "筛选排除了 %1 个节点，%2 个超出了 %3 个的上限。"},
        {"1 node left out by the filters, %1 past the limit of %2.", "筛选排除了 1 个节点，%1 个超出了 %2 个的上限。"},
        {"%1 more nodes were not kept: a subscription keeps %2, those its filters keep first.",
         "另有 %1 个节点未保留：一个订阅最多保留 %2 个，先保留筛选通过的节点。"},
        {"1 more node was not kept: a subscription keeps %1, those its filters keep first.",
         "另有 1 个节点未保留：一个订阅最多保留 %1 个，先保留筛选通过的节点。"},
        {"%1 more skipped nodes are not listed.", "另有 %1 个跳过的节点未列出。"},
        {"1 more skipped node is not listed.", "另有 1 个跳过的节点未列出。"},
        {"Certificate not checked", "未校验证书"},
        {"This node does not check its server's certificate: anyone on the way can pose as the server and read or change its "
         "traffic. Use it only if your provider says why.",
         "此节点不校验服务器证书：途中的任何人都可以冒充服务器，读取或篡改其流量。只有在服务商说明原因时才使用。"},
        {"Subscription Link", "订阅链接"},
        {"Update Automatically", "自动更新"},
        {"Keep Nodes Matching", "保留匹配的节点"},
        {"Leave Out Nodes Matching", "排除匹配的节点"},
        {"Name Prefix", "名称前缀"},
        {"As Each Node Says", "按各节点设置"},
        {"On for All Nodes", "全部节点开启"},
        {"Off for All Nodes", "全部节点关闭"},
        {"Only nodes whose name matches this regular expression are used, such as HK|JP. Empty keeps every node.",
         "只使用名称匹配此正则表达式的节点，例如 HK|JP。留空则保留全部节点。"},
        {"Nodes whose name matches this regular expression are not used, such as Expire|Traffic.",
         "不使用名称匹配此正则表达式的节点，例如 Expire|Traffic。"},
        {"Put before every node's name, to tell two providers' nodes of the same name apart.",
         "加在每个节点名称前，用来区分两家服务商的同名节点。"},
        {"Providers choose the format of the list by it. Leave it empty unless your provider asks for another.",
         "服务商据此选择列表格式。除非服务商要求其他值，否则请留空。"},
        {"Save", "保存"},
        {"A subscription named \"%1\" already exists. Choose another name.", "已有名为\u201C%1\u201D的订阅。请换一个名称。"},
        {"Search", "搜索"},
        {"Type", "类型"},
        {"Server", "服务器"},
        {"Certificate", "证书"},
        {"Healthy", "状况良好"},
        {"Not delivering well", "传输不佳"},
        {"Skipped", "已跳过"},
        {"Reason", "原因"},
        {"Done", "完成"},
        {"\u201CAs Each Node Says\u201D follows the subscription: a YAML list says it for each node, and a node from a share link "
         "carries UDP. Games, calls and QUIC need UDP.",
         "\u201C按各节点设置\u201D跟随订阅：YAML 列表为每个节点写明，分享链接的节点带有 UDP。游戏、通话和 QUIC 需要 UDP。"},
        {"Used %1", "已用 %1"},
        {"Used %1 of %2", "已用 %1，共 %2"},
        {"Expires %1", "%1到期"},
    };
    // Copying entries from this table into another map copies only pointers and lengths. The
    // copies stay valid, since they point at literals and not into this map. Inserting into a map
    // that already has a key, such as "Cancel" or "Save", leaves the value found there, so the
    // order of filling decides which translation wins.
    return table;
}

} // namespace muvelo::detail
