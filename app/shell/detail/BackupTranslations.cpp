#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// Why a backup file cannot be imported.
const TranslationTable& backupChineseTexts() {
    static const TranslationTable table{
        {"This backup was made by a newer version of Muvelo. Update Muvelo, then import it again.",
         "此备份由更新版本的 Muvelo 创建。请更新 Muvelo 后再导入。"},
        {"This backup was made by a newer version of Muvelo (%1). Update Muvelo, then import it again.",
         "此备份由更新版本的 Muvelo（%1）创建。请更新 Muvelo 后再导入。"},
        {"Rule \u201c%1\u201d uses a mode this version of Muvelo does not know. Update Muvelo, then import it again.",
         "规则“%1”使用了此版本 Muvelo 无法识别的模式。请更新 Muvelo 后再导入。"},
        {"Configuration \u201c%1\u201d has a default mode this version of Muvelo does not know. Update Muvelo, then import it "
         "again.",
         "配置“%1”的默认模式是此版本 Muvelo 无法识别的。请更新 Muvelo 后再导入。"},
        {"This file is not an Muvelo backup, or it is damaged.", "此文件不是 Muvelo 备份，或已损坏。"},
        {"This file contains shared rules. Import it on the Rules page.", "此文件包含共享的规则。请在“规则”页面导入。"},
        {"This backup contains no configuration.", "此备份不包含任何配置。"},
        {"Some passwords and links on this computer are locked in the secret store: the copy saved first cannot hold them, "
         "and the import replaces them. Unlock the secret store first to keep them.",
         "此计算机上的部分密码和链接锁定在密钥存储中：事先保存的副本无法包含它们，而导入会替换它们。请先解锁密钥存储以保留它们。"},
        // Why an export was refused.
        {"Some passwords, keys or subscription links are locked in the secret store, so a backup would not hold them. "
         "Unlock the secret store, then export again.",
         "部分密码、密钥或订阅链接锁定在密钥存储中，备份将无法包含它们。请解锁密钥存储，然后再导出。"},
        {"This backup is damaged: \u201c%1\u201d has the same id as another entry, and importing it would lose one of "
         "them.",
         "此备份已损坏：“%1”与另一项的标识相同，导入会丢失其中一项。"},
        {"This backup is damaged: its record of sealed passwords and keys does not match them, so none of it is read. "
         "Import an older backup.",
         "此备份已损坏：其中加密的密码和密钥与其记录不符，因此不会读取任何内容。请导入较早的备份。"},
        {"This backup is damaged: the sealed passwords and keys of \u201c%1\u201d do not match its record of them, so none "
         "of it is read. Import an older backup.",
         "此备份已损坏：“%1”的加密密码和密钥与其记录不符，因此不会读取任何内容。请导入较早的备份。"},
        {"This backup is larger than Muvelo can read (%1 MB or %2 values).", "此备份超出了 Muvelo 能读取的大小（%1 MB 或 %2 个值）。"},
        // The import sheet.
        {"Import Backup", "导入备份"},
        {"Exported %1 by Muvelo %2", "由 Muvelo %2 于 %1 导出"},
        {"Active configuration", "当前配置"},
        {"These proxies had a password, and these subscriptions a link, which a backup does not carry. Enter them now, or later in "
         "Proxies and Subscriptions.",
         "这些代理曾有密码，这些订阅曾有链接，备份不会携带它们。请现在输入，或稍后在“代理”和“订阅”中输入。"},
        {"These proxies had a password, which a backup does not carry. Enter it now, or later in Proxies.",
         "这些代理曾有密码，备份不会携带它。请现在输入，或稍后在“代理”中输入。"},
        {"Everything set up on this computer \u2014 proxies, configurations and rules \u2014 will be replaced. A copy is saved "
         "first, so you can import it back.",
         "这台电脑上的全部设置——代理、配置和规则——都将被替换。会先保存一份副本，以便你导入回来。"},
        {"Configuration Imported", "配置已导入"},
        {"Active configuration: %1", "当前配置：%1"},
        {"Some proxies have no password yet. Add it in Proxies.", "部分代理还没有密码。请在“代理”中添加。"},
        {"Some subscriptions have no link yet. Add it in Subscriptions.", "部分订阅还没有链接。请在“订阅”中添加。"},
        {"This file was sealed with a key this computer does not have, so these secrets are not carried. Enter them now, or "
         "later in Proxies.",
         "此文件以这台电脑没有的密钥加密，因此不含这些机密信息。请现在输入，或稍后在“代理”中输入。"},
        {"Keys and certificates cannot be typed: choose their files again in Proxies after the import.",
         "密钥和证书无法输入：请在导入后于“代理”中重新选择它们的文件。"},
        {"Not carried", "未携带"},
        {"Some proxies still lack a secret the backup did not carry: %1. Add it in Proxies.",
         "部分代理仍缺少备份未携带的机密：%1。请在“代理”中添加。"},
        {"%1 entries were not imported because this version of Muvelo does not know their kind. Rules that use them block their "
         "traffic.",
         "%1 个条目未导入，因为此版本的 Muvelo 无法识别其类型。使用它们的规则会阻止其流量。"},
        {"Rules \u201c%1\u201d and \u201c%2\u201d are for the same app; only the first one on the Rules page applies. Delete the "
         "other one.",
         "规则“%1”和“%2”针对同一个应用；只有“规则”页面上靠前的那条生效。请删除另一条。"},
        {"The running proxy could not be updated. Restart it to use the imported configuration.",
         "无法更新正在运行的代理。请重新启动它以使用导入的配置。"},
        {"Show Previous Configuration in the File Manager", "在文件管理器中显示之前的配置"},
        {"Restore", "恢复"},
    };
    return table;
}

} // namespace muvelo::detail
