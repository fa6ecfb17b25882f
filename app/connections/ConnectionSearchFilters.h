#pragma once

// The token search of the connections page: ordered terms that require or exclude a text, and the
// kind the next committed term gets.

#include <string>
#include <vector>

namespace muvelo {

struct ConnectionSearchTerm {
    enum class Kind { contains, doesNotContain };
    Kind kind = Kind::contains;
    std::string value;
    friend bool operator==(const ConnectionSearchTerm&, const ConnectionSearchTerm&) = default;
};

struct ConnectionSearchFilters {
    std::vector<ConnectionSearchTerm> terms;
    ConnectionSearchTerm::Kind nextKind = ConnectionSearchTerm::Kind::contains;

    struct Partition {
        std::vector<ConnectionSearchTerm> terms;
        std::vector<std::string> includes;
        std::vector<std::string> excludes;
    };

    // Appends the trimmed text as a term of `nextKind`; false (and nothing added) when only blanks remain.
    bool commit(const std::string& text);
    Partition partitioned() const;
    // Out-of-range indexes change nothing.
    void remove(int index);
    void removeAll() { terms.clear(); }

    friend bool operator==(const ConnectionSearchFilters&, const ConnectionSearchFilters&) = default;
};

} // namespace muvelo
