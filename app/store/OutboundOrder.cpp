#include "app/store/OutboundOrder.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <limits>

namespace muvelo {

int localizedStandardCompare(std::string_view a, std::string_view b) {
    // One collator per thread: making one costs far more than a comparison.
    thread_local QCollator collator = [] {
        // The "C" locale has no collation of its own: names then sort as in English.
        QLocale locale;
        if (locale.language() == QLocale::C) locale = QLocale(QLocale::English);
        QCollator c{locale};
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(QString::fromUtf8(a.data(), qsizetype(a.size())), QString::fromUtf8(b.data(), qsizetype(b.size())));
}

bool OutboundOrder::Key::precedes(const Key& other) const {
    const std::int64_t mine = sortOrder.value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t theirs = other.sortOrder.value_or(std::numeric_limits<std::int64_t>::max());
    if (mine != theirs) return mine < theirs;
    if (const int names = localizedStandardCompare(name, other.name); names != 0) return names < 0;
    return id.uuidString() < other.id.uuidString();
}

} // namespace muvelo
