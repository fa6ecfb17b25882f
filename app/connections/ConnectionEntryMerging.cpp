// The page's entries: rows that pass the search terms, with each run of similar adjacent rows folded
// into one entry that shows the newest row and how many rows it stands for.
#include "app/connections/ConnectionsViewModel.h"

#include <QString>

#include <cmath>

namespace muvelo {

namespace {

// A case-insensitive substring test, so a term may match in the middle of a name.
bool occursIn(const std::string& text, const QString& term) { return QString::fromStdString(text).contains(term, Qt::CaseInsensitive); }

// The parts of a key, each but the last followed by "|".
std::string joinedKey(std::initializer_list<std::string_view> parts) {
    // Empty parts keep their separators, so parts a, empty and b give a||b and the positions stay
    // fixed.
    std::string key;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) key += '|';
        key += part;
        first = false;
    }
    return key;
}

// Tests for digits alone, without a range: 999 passes, an empty piece does not.
bool isDecimalPiece(std::string_view piece) {
    if (piece.empty()) return false;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

} // namespace

// One hit in any field is enough. For a row with a DNS lookup the looked-up name takes the place
// of the SNI hostname, which is then not searched even if the name misses.
bool ConnectionsViewModel::entryMatches(const ConnectionLogDTO& row, const ConnectionAppLabel& label, const QString& term) {
    if (occursIn(row.bundleID, term) || occursIn(row.destination, term)) return true;
    if (row.dnsLookup) {
        if (occursIn(row.dnsLookup->name, term)) return true;
    } else if (row.sniHostname && occursIn(*row.sniHostname, term)) {
        return true;
    }
    for (const std::string& name : label.searchableNames) {
        if (occursIn(name, term)) return true;
    }
    return false;
}

// Gives the first two pieces of a dotted IPv4 destination with a port: a.b.c.d:443 with numeric
// pieces yields a.b. Without a colon, with another number of pieces or with a piece that is not
// numeric, there is no block.
std::optional<std::string> ConnectionsViewModel::addressBlock(std::string_view destination) {
    const std::size_t colon = destination.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = destination.substr(0, colon);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        // Two dots in a row give an empty piece, which the digit test below rejects.
        pieces.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 4) return std::nullopt;
    for (std::string_view piece : pieces) {
        if (!isDecimalPiece(piece)) return std::nullopt;
    }
    return std::string(pieces[0]) + "." + std::string(pieces[1]);
}

std::string ConnectionsViewModel::directEntryKey(const ConnectionLogDTO& row) {
    if (!row.directEntryName) return {};
    // The separator stays when no interface is known, so an entry named home gives home@, distinct
    // from home@en0.
    return *row.directEntryName + "@" + row.outboundInterfaceName.value_or("");
}

// Rows with equal keys may be merged; no key means the row stands alone. The first part names the
// kind of key, and the order of the tests matters: a DNS row that also has a hostname is keyed as
// DNS.
std::optional<std::string> ConnectionsViewModel::mergeKey(const ConnectionLogDTO& row) {
    const std::string_view action = rawValue(row.action);
    const std::string proxy = row.proxyName.value_or("");
    if (row.dnsLookup || row.destination.ends_with(":53")) {
        // The views may point at temporaries because joinedKey copies them before the full
        // expression ends.
        return joinedKey({"dns", row.bundleID, row.destination, row.dnsLookup ? row.dnsLookup->name : "", action, proxy});
    }
    if (row.sniHostname && !row.sniHostname->empty()) {
        // The destination is left out, so connections to different addresses of one host can
        // merge.
        return joinedKey({"host", row.bundleID, row.protocolType, *row.sniHostname, action, proxy, directEntryKey(row)});
    }
    // Without a hostname, UDP alone is grouped by address block; other protocols stay separate.
    if (row.protocolType == "UDP") {
        if (const auto block = addressBlock(row.destination)) {
            return joinedKey({"ipblock", row.bundleID, row.protocolType, *block, action, proxy, directEntryKey(row)});
        }
    }
    return std::nullopt;
}

// Folds neighbours only, in one pass. The gap is measured from the previous row of the run, not
// from its first: with a window of 3, rows at 10, 8 and 6 form one entry of count 3, though its
// ends are 4 apart.
std::vector<ConnectionDisplayEntry> ConnectionsViewModel::mergeSimilar(const std::vector<LabelledRow>& pairs, double window) {
    std::vector<ConnectionDisplayEntry> entries;
    entries.reserve(pairs.size());
    struct Group {
        const LabelledRow* first;
        const ConnectionLogDTO* last;
        std::int64_t count;
        std::string key;
    };
    std::optional<Group> open;
    // Turns the open run into an entry showing its first row, with the last row's timestamp as the
    // far end. Does nothing when no run is open.
    const auto close = [&] {
        if (!open) return;
        entries.push_back(ConnectionDisplayEntry{open->first->row->id, *open->first->row, *open->first->label, open->count,
                                                 open->last->timestamp});
        open.reset();
    };
    for (const LabelledRow& pair : pairs) {
        std::optional<std::string> key = mergeKey(*pair.row);
        if (open && key && *key == open->key && *pair.label == *open->first->label) {
            const double gap = open->last->timestamp.timeIntervalSince(pair.row->timestamp);
            // A gap that is no number never joins.
            if (!std::isnan(gap) && gap <= window) {
                ++open->count;
                open->last = pair.row;
                continue;
            }
        }
        // The open run is written out before the new row is handled, which keeps the entries in
        // row order. A row without a key thus also separates similar rows on either side of it.
        close();
        if (!key) {
            entries.push_back(ConnectionDisplayEntry{pair.row->id, *pair.row, *pair.label, 1, pair.row->timestamp});
        } else {
            open = Group{&pair, pair.row, 1, std::move(*key)};
        }
    }
    // The last run has no following row to close it.
    close();
    return entries;
}

// Filters first and merges after, so similar rows become neighbours when the rows between them are
// filtered out. Each label belongs to the row at the same position, and the shorter list sets the
// end.
std::vector<ConnectionDisplayEntry> ConnectionsViewModel::buildEntries(const std::vector<ConnectionLogDTO>& rows,
                                                                       const std::vector<ConnectionAppLabel>& labels,
                                                                       const ConnectionSearchFilters::Partition& partition) {
    // Converted once here instead of once per row.
    std::vector<QString> includes, excludes;
    for (const std::string& value : partition.includes) includes.push_back(QString::fromStdString(value));
    for (const std::string& value : partition.excludes) excludes.push_back(QString::fromStdString(value));
    std::vector<LabelledRow> kept;
    kept.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size() && i < labels.size(); ++i) {
        const ConnectionLogDTO& row = rows[i];
        if (!partition.terms.empty()) {
            bool excluded = false;
            // Excludes are tested first and win over any include.
            for (const QString& value : excludes) {
                if (entryMatches(row, labels[i], value)) {
                    excluded = true;
                    break;
                }
            }
            if (excluded) continue;
            // With no includes, each row that was not excluded passes; otherwise one matching
            // include is enough.
            bool included = includes.empty();
            for (std::size_t j = 0; !included && j < includes.size(); ++j) included = entryMatches(row, labels[i], includes[j]);
            if (!included) continue;
        }
        // Holds pointers into rows and labels, which stay untouched until the merge below is done.
        kept.push_back(LabelledRow{&row, &labels[i]});
    }
    return mergeSimilar(kept, mergeWindow);
}

} // namespace muvelo
