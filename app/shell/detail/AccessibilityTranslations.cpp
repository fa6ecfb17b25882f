#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// Names and descriptions screen readers say for icon-only buttons and fields whose label sits apart.
const TranslationTable& accessibilityChineseTexts() {
    static const TranslationTable table{
        {"Shows an explanation of this setting.", "显示此设置的说明。"},
        {"Update All", "全部更新"},
        {"Traffic by rule, app and outbound", "按规则、应用和出站统计的流量"},
        {"Opens the page that lists them.", "打开列出它们的页面。"},
        {"Rule Text", "规则文本"},
        {"Preview", "预览"},
        {"Scripts", "脚本"},
        {"Nodes", "节点"},
        {"Skipped Nodes", "已跳过的节点"},
        {"Downloads every subscription again.", "重新下载所有订阅。"},
        {"Add Subscription", "添加订阅"},
        {"Adds a subscription from its URL.", "通过网址添加订阅。"},
        {"Dismiss", "关闭"},
        {"Hides this notice.", "隐藏此通知。"},
        {"Shows or hides the rows under this one.", "显示或隐藏此行下的行。"},
        {"Close", "关闭"},
        {"Opens its page.", "打开其页面。"},
        {"Opens the form that adds a rule for a Wi-Fi network.", "打开为 Wi-Fi 网络添加规则的表单。"},
        {"Clears the chosen program.", "清除所选的程序。"},
        {"Closes the child rules.", "关闭子规则列表。"},
        {"Edits this child rule.", "编辑此子规则。"},
        {"Deletes this child rule.", "删除此子规则。"},
        {"Opens the folder that holds this program.", "打开存放此程序的文件夹。"},
        {"Alt+Up and Alt+Down move the selected row.", "Alt+上箭头和 Alt+下箭头移动所选的行。"},
        {"Moved to %1 of %2", "已移到第 %1 位，共 %2 位"},
    };
    return table;
}

} // namespace muvelo::detail
