#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The child-rules window's, the child-rule form's and the rule file sheets' own texts.
const TranslationTable& childRuleChineseTexts() {
    static const TranslationTable table{
        {"%1 child rules", "%1 条子规则"},
        {"Child rules were created when the parent rule was added", "子规则在添加父规则时创建"},
        {"Children Inherit Parent Settings", "子项继承父规则设置"},
        {"Children Inherit Parent Settings of \u201c%1\u201d was not saved: %2", "\u201c%1\u201d的子项继承父规则设置未保存：%2"},
        {"All child components follow parent's proxy mode automatically", "所有子组件自动遵循父规则的代理模式"},
        {"Child components can have independent proxy configurations", "子组件可以有独立的代理配置"},
        {"Children Inherit", "子项继承"},
        {"No Child Rules", "没有子规则"},
        {"All child processes of %1 will use %2 mode, even without explicit child rules.",
         "即使没有明确的子规则，%1 的所有子进程也将使用%2模式。"},
        {"All child processes of %1 will use the default mode (%2).", "%1 的所有子进程将使用默认模式（%2）。"},
        {"Child rules are created when adding the parent rule.", "子规则在添加父规则时创建。"},
        {"Re-scan Child Components", "重新扫描子组件"},
        {"Enable Inheritance?", "启用继承？"},
        {"This will sync all child rules to match the parent's settings (%1). Existing child rule configurations will be overwritten.",
         "这会让所有子规则与父规则的设置（%1）保持一致。现有的子规则配置将被覆盖。"},
        {"Enable", "启用"},
        {"Delete Child Rule", "删除子规则"},
        {"Are you sure you want to delete the rule for %1?", "确定要删除 %1 的规则吗？"},
        {"Proxy via %1", "经由 %1 代理"},
        {"Reveal in File Manager", "在文件管理器中显示"},
        {"Inherits: %1", "继承：%1"},
        {"\u2192 %1", "\u2192 %1"},
        {"Edit Child Rule", "编辑子规则"},
        {"Select a proxy\u2026", "选择代理\u2026"},
        {"Component Info", "组件信息"},
        {"Bundle ID", "标识符"},
        {"Proxy Settings", "代理设置"},
        {"No proxy servers configured", "尚未配置代理服务器"},
        {"Failed to save child rule: ", "保存子规则失败："},
        {"Export Rules", "导出规则"},
        {"Select the rule groups to export. Children are included automatically.", "选择要导出的规则组。子规则会自动包含在内。"},
        {"Select All", "全选"},
        {"Deselect All", "取消全选"},
        {"%1 selected", "已选 %1 项"},
        {"Export\u2026", "导出\u2026"},
        {"Export Failed", "导出失败"},
        {"Import Rules", "导入规则"},
        {"Select a rule file to import, or paste JSON below.", "选择要导入的规则文件，或在下方粘贴 JSON。"},
        {"Paste JSON here\u2026", "在此粘贴 JSON\u2026"},
        {"Open File\u2026", "打开文件\u2026"},
        {"Parse", "解析"},
        {"Bind to proxy:", "绑定到代理："},
        {"All rules already exist.", "所有规则都已存在。"},
        {"Back", "返回"},
        {"Import %1 Rules", "导入 %1 条规则"},
        {"To Import (%1)", "待导入（%1）"},
        {"Already Exist \u2014 Skipped (%1)", "已存在 \u2014 已跳过（%1）"},
        {"Import Failed", "导入失败"},
    };
    return table;
}

} // namespace muvelo::detail
