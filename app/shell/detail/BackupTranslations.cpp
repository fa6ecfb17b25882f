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
    };
    return table;
}

} // namespace muvelo::detail
