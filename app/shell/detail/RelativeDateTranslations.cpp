/*
 * Maps English phrases for past and future moments to Chinese through one constant table, built on
 * the first call and shared by later calls.
 */
#include "app/shell/detail/Translations.h"

namespace muvelo::detail {

// The words of a moment said relative to now.
const TranslationTable& relativeDateChineseTexts() {
    // Hours, minutes and seconds have a singular and a plural key, because the English text is the
    // key, yet both lead to the same Chinese: 1 gives 1小时前 and 3 gives 3小时前. Years, months, weeks
    // and days have no singular %1 key; "last week" or "tomorrow" stands for one.
    static const TranslationTable table{
        {"now", "现在"},
        {"last year", "去年"},
        {"%1 years ago", "%1年前"},
        {"next year", "明年"},
        {"in %1 years", "%1年后"},
        {"last month", "上个月"},
        {"%1 months ago", "%1个月前"},
        {"next month", "下个月"},
        {"in %1 months", "%1个月后"},
        {"last week", "上周"},
        {"%1 weeks ago", "%1周前"},
        {"next week", "下周"},
        {"in %1 weeks", "%1周后"},
        {"yesterday", "昨天"},
        {"%1 days ago", "%1天前"},
        {"tomorrow", "明天"},
        {"in %1 days", "%1天后"},
        {"%1 hour ago", "%1小时前"},
        {"%1 hours ago", "%1小时前"},
        {"in %1 hour", "%1小时后"},
        {"in %1 hours", "%1小时后"},
        {"%1 minute ago", "%1分钟前"},
        {"%1 minutes ago", "%1分钟前"},
        {"in %1 minute", "%1分钟后"},
        {"in %1 minutes", "%1分钟后"},
        {"%1 second ago", "%1秒钟前"},
        {"%1 seconds ago", "%1秒钟前"},
        {"in %1 second", "%1秒钟后"},
        {"in %1 seconds", "%1秒钟后"},
    };
    return table;
}

} // namespace muvelo::detail
