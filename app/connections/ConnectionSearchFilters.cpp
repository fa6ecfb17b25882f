/*
 * Commits, removes and sorts the terms of the search; commit and remove change the list in place,
 * while partitioned copies it and leaves it as it is.
 */
#include "app/connections/ConnectionSearchFilters.h"

#include <QString>

namespace muvelo {

bool ConnectionSearchFilters::commit(const std::string& text) {
    // Unicode whitespace and newlines, as the field's users type them.
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (trimmed.isEmpty()) return false;
    terms.push_back(ConnectionSearchTerm{nextKind, trimmed.toStdString()});
    return true;
}

ConnectionSearchFilters::Partition ConnectionSearchFilters::partitioned() const {
    Partition partition{terms, {}, {}};
    // Term order is kept within each list: contains a, excludes b, contains c gives includes a, c
    // and excludes b.
    for (const ConnectionSearchTerm& term : terms) {
        (term.kind == ConnectionSearchTerm::Kind::contains ? partition.includes : partition.excludes).push_back(term.value);
    }
    return partition;
}

void ConnectionSearchFilters::remove(int index) {
    if (index < 0 || index >= static_cast<int>(terms.size())) return;
    terms.erase(terms.begin() + index);
}

} // namespace muvelo
