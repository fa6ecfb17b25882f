#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The settings' backup row and its save panel.
const TranslationTable& backupSectionChineseTexts() {
    static const TranslationTable table{
        {"Configuration Backup", "配置备份"},
        {"A backup holds your proxies (including server addresses, user names and passwords), configurations, rules and "
         "app preferences. The passwords are in plain text: keep the file private.",
         "备份包含你的代理（包括服务器地址、用户名和密码）、配置、规则和应用偏好设置。密码以明文保存：请妥善保管此文件。"},
        {"Import\u2026", "导入\u2026"},
        {"Export Configuration", "导出配置"},
        {"The backup includes proxy servers, user names and passwords.", "备份包含代理服务器、用户名和密码。"},
        {"The file holds the passwords and subscription links in plain text: keep it safe.", "此文件以明文保存密码和订阅链接：请妥善保管。"},
    };
    return table;
}

} // namespace muvelo::detail
