// The byte-level matcher behind LogRedactor: one pass over the UTF-8 bytes for all needles, word
// boundaries decided on at most two scalars each side of a match, and the credential forms a plain
// user name or password must stand in before it is taken.
#include "app/diagnostics/Redaction.h"

#include "shared/filters/UnicodeText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace muvelo {

namespace {

using Bytes = std::string_view;

// Both keyword lists must stay in lower case, because redactionIsKeyedValue folds the text's bytes
// but not the keyword's.
constexpr std::array<std::string_view, 4> redactionPasswordKeywords{"password", "passwd", "pass", "pwd"};
constexpr std::array<std::string_view, 2> redactionUsernameKeywords{"username", "user"};
// Bytes that may directly follow an unquoted value. Anything else means the value runs on and the
// needle is only its beginning.
constexpr std::string_view redactionValueTerminators = " \t\r\n;,&\"')]}>.:";
constexpr std::string_view redactionUserInfoStops = " \t\r\n/\"<>[]?#";
constexpr std::string_view redactionOptionalWrapper = "Optional(";
// Bounds the look-ahead for "@" in bytes, so a long unbroken run of text does not make each
// candidate scan to its end.
constexpr std::size_t redactionAtSignWindow = 256;

bool redactionIsQuote(char c) { return c == '"' || c == '\''; }
bool redactionIsBlank(char c) { return c == ' ' || c == '\t'; }
bool redactionIn(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Unicode letters, marks and numbers, as the platform's alphanumerics set holds them.
bool redactionIsAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// With `colonIsPart` an IPv6 host does not match inside a longer address: fe80::1 is refused in
// fe80::1:2 because the colon after it counts as part of the word.
bool redactionIsWordScalar(char32_t c, bool colonIsPart) {
    return c == U'_' || redactionIsAlphanumeric(c) || (colonIsPart && c == U':');
}

bool redactionIsJoiner(char32_t c) { return c == U'.' || c == U'-'; }

// The scalar that ends at `end` (moving `end` to its first byte); U+FFFD for a broken sequence.
char32_t redactionScalarBefore(Bytes text, std::size_t& end) {
    // `end` must be above zero. A UTF-8 scalar has at most three continuation bytes, so three
    // steps back are enough to reach its lead byte; decoding forward then checks the guess.
    std::size_t start = end - 1;
    std::size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    std::size_t at = start;
    const char32_t c = unicode::nextScalar(text, at);
    // For "a" followed by a stray 0x80 the walk back lands on "a", and decoding it stops one byte
    // short of `end`, so "a" must not be reported as the scalar ending there.
    if (at != end) {
        // The bytes before `end` are not one whole scalar: count the last byte alone.
        end -= 1;
        return U'\uFFFD';
    }
    end = start;
    return c;
}

// A rule with its checks worked out once, so they are not repeated for each hit. `rule` and
// `needle` point into the caller's rules, which must outlive the matcher and stay unmoved.
struct NeedleMatcher {
    const RedactionRule* rule = nullptr;
    Bytes needle;
    bool colonIsPart = false;
    // A boundary is asked for only on a side where the needle itself has a word scalar. A password
    // starting with "#" may therefore directly follow a letter.
    bool checksStart = false;
    bool checksEnd = false;
    bool needsCredentialForm = false;
};

// Separates values that hardly occur by chance from ordinary words. "hunter22" has eight
// characters, letters and digits, and passes; "password" has no non-letter and "12345678" no
// letter, so both need a credential form.
bool redactionIsDistinctive(std::string_view value) {
    std::size_t characters = 0;
    bool letter = false;
    bool other = false;
    unicode::forEachCharacter(value, [&](std::string_view, char32_t first) {
        ++characters;
        if (unicode::isLetter(first)) {
            letter = true;
        } else {
            other = true;
        }
    });
    return characters >= 8 && letter && other;
}

std::size_t redactionCharacterCount(std::string_view text) {
    std::size_t count = 0;
    unicode::forEachCharacter(text, [&](std::string_view, char32_t) { ++count; });
    return count;
}

// The needle must not be empty, since its first and last scalars are both read; redact drops empty
// ones beforehand.
NeedleMatcher redactionMatcher(const RedactionRule& rule) {
    NeedleMatcher m;
    m.rule = &rule;
    m.needle = rule.needle;
    m.colonIsPart = rule.field == RedactionRule::Field::host && rule.hostHasColon;
    std::size_t at = 0;
    m.checksStart = redactionIsWordScalar(unicode::nextScalar(m.needle, at), m.colonIsPart);
    std::size_t end = m.needle.size();
    m.checksEnd = redactionIsWordScalar(redactionScalarBefore(m.needle, end), m.colonIsPart);
    m.needsCredentialForm = rule.field != RedactionRule::Field::host && !redactionIsDistinctive(rule.needle);
    return m;
}

// Needs `s` above zero. For the host example.com, "api.example.com" is refused because a word
// scalar stands behind the dot, while "(example.com" and a text starting with ".example.com" are
// accepted.
bool redactionStartBoundaryHolds(Bytes text, std::size_t s, bool colonIsPart) {
    std::size_t at = s;
    const char32_t before = redactionScalarBefore(text, at);
    if (redactionIsWordScalar(before, colonIsPart)) return false;
    if (redactionIsJoiner(before) && at > 0) {
        if (redactionIsWordScalar(redactionScalarBefore(text, at), colonIsPart)) return false;
    }
    return true;
}

bool redactionEndBoundaryHolds(Bytes text, std::size_t e, bool colonIsPart) {
    std::size_t at = e;
    const char32_t after = unicode::nextScalar(text, at);
    if (redactionIsWordScalar(after, colonIsPart)) return false;
    if (redactionIsJoiner(after) && at < text.size()) {
        if (redactionIsWordScalar(unicode::nextScalar(text, at), colonIsPart)) return false;
    }
    return true;
}

bool redactionAsciiLetterOrDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads backwards from the value: an opening quote, an Optional( wrapper, blanks, the separator,
// blanks, the key's closing quote, then the keyword. This accepts password=abc, "user": "bob" and
// password: Optional("abc"). The byte after the value is checked last.
template <std::size_t N>
bool redactionIsKeyedValue(Bytes text, std::size_t s, std::size_t e, const std::array<std::string_view, N>& keywords) {
    if (s < 1) return false;
    const char q = text[s - 1];
    const bool quoted = redactionIsQuote(q);
    std::size_t before = s;
    if (quoted) {
        before = s - 1;
        if (q == '"' && before >= redactionOptionalWrapper.size() &&
            text.substr(before - redactionOptionalWrapper.size(), redactionOptionalWrapper.size()) ==
                redactionOptionalWrapper) {
            before -= redactionOptionalWrapper.size();
        }
        if (before == 0) return false;
    }
    std::size_t i = before;
    while (i > 0 && redactionIsBlank(text[i - 1])) --i;
    if (i == 0) return false;
    const char separator = text[i - 1];
    // A colon counts as separator only before a quoted value: user: "bob" is accepted, user: bob
    // is not.
    if (separator != '=' && !(quoted && separator == ':')) return false;
    std::size_t j = i - 1;
    while (j > 0 && redactionIsBlank(text[j - 1])) --j;
    if (j == 0) return false;
    const std::size_t keyEnd = redactionIsQuote(text[j - 1]) ? j - 1 : j;
    bool keyed = false;
    for (std::string_view keyword : keywords) {
        if (keyEnd < keyword.size()) continue;
        const std::size_t keyStart = keyEnd - keyword.size();
        bool same = true;
        for (std::size_t k = 0; k < keyword.size() && same; ++k) {
            auto c = static_cast<unsigned char>(text[keyStart + k]);
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            same = c == static_cast<unsigned char>(keyword[k]);
        }
        if (!same) continue;
        // The keyword must begin the key or one of its parts. "db_password" passes by the
        // underscore and "proxyPassword" by the step from lower to upper case, while "compass" is
        // refused because "m" runs straight into "pass".
        bool startsKey = keyStart == 0;
        if (!startsKey) {
            const auto prior = static_cast<unsigned char>(text[keyStart - 1]);
            const auto first = static_cast<unsigned char>(text[keyStart]);
            startsKey = (prior < 0x80 && !redactionAsciiLetterOrDigit(prior)) ||
                        (((prior >= 'a' && prior <= 'z') || (prior >= '0' && prior <= '9')) && first >= 'A' &&
                         first <= 'Z');
        }
        if (startsKey) {
            keyed = true;
            break;
        }
    }
    if (!keyed) return false;
    // A quoted value must be closed at once by the same quote, otherwise the needle is only the
    // start of a longer value.
    if (quoted) return e < text.size() && text[e] == q;
    return e == text.size() || redactionIn(redactionValueTerminators, text[e]);
}

// Tells whether a colon after a user name can belong to user:password@host: an "@" must come
// before a byte that ends the user information.
bool redactionHasAtSignAhead(Bytes text, std::size_t p) {
    const std::size_t end = std::min(text.size(), p + redactionAtSignWindow);
    for (std::size_t i = p; i < end; ++i) {
        if (text[i] == '@') return true;
        if (redactionIn(redactionUserInfoStops, text[i])) return false;
    }
    return false;
}

// The boundary tests are skipped at the edges of the text, where nothing can adjoin the match;
// this also keeps their preconditions. The credential form is asked only of needles that are not
// distinctive.
bool redactionAccepts(const NeedleMatcher& m, Bytes text, std::size_t s, std::size_t e) {
    if (m.checksStart && s > 0 && !redactionStartBoundaryHolds(text, s, m.colonIsPart)) return false;
    if (m.checksEnd && e < text.size() && !redactionEndBoundaryHolds(text, e, m.colonIsPart)) return false;
    if (!m.needsCredentialForm) return true;
    if (m.rule->field == RedactionRule::Field::username) {
        if (redactionIsKeyedValue(text, s, e, redactionUsernameKeywords)) return true;
        if (e >= text.size()) return false;
        // Two URL forms are taken: bob:secret@host, with or without a scheme, and //bob@host,
        // where the slashes are required. A plain bob@host is not enough.
        if (text[e] == ':' && redactionHasAtSignAhead(text, e + 1)) return true;
        return text[e] == '@' && s >= 2 && text.substr(s - 2, 2) == "//";
    }
    if (redactionIsKeyedValue(text, s, e, redactionPasswordKeywords)) return true;
    // In a URL a password stands exactly between ":" and "@", so both neighbours are required.
    return s > 0 && text[s - 1] == ':' && e < text.size() && text[e] == '@';
}

// Every needle in one trie of its bytes, walked from each position of the text, so the text is read
// once however many needles there are. A position where no needle of four bytes or more can start (by
// a hash of its next four bytes) and no shorter one either (by its first byte) costs one look-up.
class RedactionNeedleIndex {
public:
    // Builds the trie in three steps: nodes and loose edges, then the edges sorted into one array,
    // then the needle ends sorted by node. Needles must not be empty, and a rank is a needle's
    // position in `matchers`.
    explicit RedactionNeedleIndex(const std::vector<NeedleMatcher>& matchers) : startBits_(startBitCount / 64, 0) {
        std::vector<std::uint32_t> sorted(matchers.size());
        std::iota(sorted.begin(), sorted.end(), 0u);
        std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) { return matchers[a].needle < matchers[b].needle; });
        // Inserted in sorted order, a needle shares the nodes of its common prefix with the one before
        // it, and no node's children need a search while the trie is built.
        struct NewEdge {
            std::uint32_t parent;
            unsigned char byte;
            std::uint32_t child;
        };
        std::vector<NewEdge> newEdges;
        std::vector<std::uint32_t> path{0}; // path[d]: the node after d bytes of the needle before
        Bytes previous;
        nodes_.emplace_back();
        for (const std::uint32_t rank : sorted) {
            const Bytes needle = matchers[rank].needle;
            std::size_t common = 0;
            while (common < previous.size() && common < needle.size() && previous[common] == needle[common]) ++common;
            // Keeps the nodes of the shared prefix only. After "abc", the needle "abd" keeps the
            // root, "a" and "ab" and adds a single node for "d".
            path.resize(common + 1);
            for (std::size_t d = common; d < needle.size(); ++d) {
                const auto child = static_cast<std::uint32_t>(nodes_.size());
                nodes_.emplace_back();
                newEdges.push_back({path[d], static_cast<unsigned char>(needle[d]), child});
                path.push_back(child);
            }
            // Equal needles end at the same node under different ranks, and each of them is
            // reported.
            ends_.emplace_back(path[needle.size()], rank);
            previous = needle;
            // A needle of four bytes or more is announced by a hash of its first four. A shorter
            // one cannot fill that hash, so its first byte switches the filter off for positions
            // starting with that byte.
            if (needle.size() >= 4) {
                const std::uint32_t bit = startHash(needle.data());
                startBits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
            } else {
                shortStarts_[static_cast<unsigned char>(needle[0])] = true;
            }
        }
        // Sorting by parent and then byte puts a node's children side by side in byte order, which
        // child() needs for its binary search.
        std::sort(newEdges.begin(), newEdges.end(), [](const NewEdge& a, const NewEdge& b) {
            return a.parent != b.parent ? a.parent < b.parent : a.byte < b.byte;
        });
        edges_.reserve(newEdges.size());
        for (const NewEdge& edge : newEdges) {
            Node& parent = nodes_[edge.parent];
            // An empty range means this is the parent's first edge, so the range starts here; the
            // edges that follow only move its end.
            if (parent.edgesBegin == parent.edgesEnd) parent.edgesBegin = static_cast<std::uint32_t>(edges_.size());
            edges_.push_back({edge.byte, edge.child});
            parent.edgesEnd = static_cast<std::uint32_t>(edges_.size());
            if (edge.parent == 0) rootChildren_[edge.byte] = edge.child;
        }
        std::sort(ends_.begin(), ends_.end());
        for (std::uint32_t i = 0; i < ends_.size(); ++i) {
            Node& node = nodes_[ends_[i].first];
            if (node.endsBegin == node.endsEnd) node.endsBegin = i;
            node.endsEnd = i + 1;
        }
    }

    // Calls `found(rank, start)` for every occurrence of every needle, by start, overlapping ones too.
    template <class Found>
    void forEachOccurrence(Bytes text, Found&& found) const {
        const std::size_t size = text.size();
        const char* data = text.data();
        for (std::size_t start = 0; start < size; ++start) {
            const auto first = static_cast<unsigned char>(data[start]);
            // Fewer than four remaining bytes cannot be hashed, so those positions go straight to
            // the trie. The filter may let a position through for nothing through a hash
            // collision, but it does not drop a real start.
            if (size - start >= 4 && !shortStarts_[first]) {
                const std::uint32_t bit = startHash(data + start);
                if ((startBits_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) continue;
            }
            std::uint32_t node = rootChildren_[first];
            std::size_t at = start + 1;
            while (node != 0) {
                const Node& current = nodes_[node];
                // Ends are reported along the way, so with the needles "ab" and "abcd" the text
                // "abcd" gives both at the same start.
                for (std::uint32_t e = current.endsBegin; e < current.endsEnd; ++e) found(ends_[e].second, start);
                if (at == size) break;
                node = child(current, static_cast<unsigned char>(data[at++]));
            }
        }
    }

private:
    // 2^18 bits take 32 KiB. The shift in startHash keeps 18 bits to match, so the two must change
    // together.
    static constexpr std::uint32_t startBitCount = 1u << 18;

    struct Node {
        std::uint32_t edgesBegin = 0;
        std::uint32_t edgesEnd = 0;
        std::uint32_t endsBegin = 0;
        std::uint32_t endsEnd = 0;
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t child;
    };

    // Copying the bytes avoids an unaligned read. The value depends on the machine's byte order,
    // which does no harm because building and searching use this same function.
    static std::uint32_t startHash(const char* bytes) {
        std::uint32_t word;
        std::memcpy(&word, bytes, sizeof word);
        return (word * 0x9E3779B1u) >> (32 - 18);
    }

    // Node 0 is the root, and no edge leads back to it, so 0 can stand for "no such child" and end
    // the walk.
    std::uint32_t child(const Node& node, unsigned char byte) const {
        const Edge* begin = edges_.data() + node.edgesBegin;
        const Edge* end = edges_.data() + node.edgesEnd;
        const Edge* edge = std::lower_bound(begin, end, byte, [](const Edge& e, unsigned char b) { return e.byte < b; });
        return edge != end && edge->byte == byte ? edge->child : 0;
    }

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends_; // (node, rank)
    std::array<std::uint32_t, 256> rootChildren_{};
    std::array<bool, 256> shortStarts_{};
    std::vector<std::uint64_t> startBits_;
};

// Appends `bytes` with every ill-formed sequence written as U+FFFD.
void redactionAppendWellFormed(std::string& out, Bytes bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t run = i;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i >= bytes.size()) break;
        std::size_t at = i;
        const char32_t c = unicode::nextScalar(bytes, at);
        // A decoded U+FFFD is either a real one in the input, copied below as it is, or the sign
        // of a broken sequence, whose raw bytes must not reach the output.
        if (c == U'\uFFFD' && bytes.substr(i, 3) != "\xEF\xBF\xBD") {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(i, at - i));
        }
        i = at;
    }
}

} // namespace

// An input's number is its position in the list, so equal hosts at positions 1 and 3 get different
// placeholders. The order of rules matters only between needles of equal length, because redact
// sorts by length first.
std::vector<RedactionRule> proxyRedactionRules(const std::vector<ProxyRedactionInput>& inputs) {
    std::vector<RedactionRule> rules;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const ProxyRedactionInput& input = inputs[i];
        const std::string number = std::to_string(i + 1);
        const bool colon = input.host.find(':') != std::string::npos;
        rules.push_back({input.host + ":" + std::to_string(input.port), "<proxy-host-" + number + ">:<port>",
                         RedactionRule::Field::host, colon});
        rules.push_back({input.host, "<proxy-host-" + number + ">", RedactionRule::Field::host, colon});
        if (input.username && !input.username->empty()) {
            rules.push_back({*input.username, "<proxy-user-" + number + ">", RedactionRule::Field::username, false});
        }
        if (input.password && !input.password->empty()) {
            rules.push_back({*input.password, "<redacted>", RedactionRule::Field::password, false});
        }
    }
    return rules;
}

std::string LogRedactor::redact(std::string_view text, const std::vector<RedactionRule>& rules) {
    std::vector<std::size_t> order;
    // Indexed by rule, not by rank, and counted in characters, so a needle in a multi-byte script
    // does not rank as longer merely for its encoding.
    std::vector<std::size_t> lengths(rules.size(), 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].needle.empty()) continue;
        order.push_back(i);
        lengths[i] = redactionCharacterCount(rules[i].needle);
    }
    if (order.empty()) return std::string(text);
    // The sort is stable, so equal needles keep the order of the rules: a host shared by proxies 1
    // and 3 is written as <proxy-host-1>.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
    // A rule's rank is its turn: longest needle first.
    std::vector<NeedleMatcher> matchers;
    matchers.reserve(order.size());
    for (std::size_t index : order) matchers.push_back(redactionMatcher(rules[index]));

    // Whether a hit is accepted reads the input bytes alone, never what an earlier rule replaced, so
    // every accepted hit of every rule is found in one pass.
    struct Hit {
        std::uint32_t rank;
        std::size_t start;
    };
    std::vector<Hit> hits;
    // Counts are kept one slot up, so that the running sum turns them into start positions.
    std::vector<std::size_t> perRank(matchers.size() + 1, 0);
    RedactionNeedleIndex(matchers).forEachOccurrence(text, [&](std::uint32_t rank, std::size_t start) {
        if (!redactionAccepts(matchers[rank], text, start, start + matchers[rank].needle.size())) return;
        hits.push_back({rank, start});
        ++perRank[rank + 1];
    });
    // The hits rule by rule in their turn, each rule's by start: found by start, counted into place.
    std::partial_sum(perRank.begin(), perRank.end(), perRank.begin());
    std::vector<Hit> byTurn(hits.size());
    // perRank[r] is now the next free slot for rank r. Hits of ranks 1, 0, 1 give the sums 0, 1,
    // 3: rank 0 fills slot 0 and rank 1 slots 1 and 2.
    for (const Hit& hit : hits) byTurn[perRank[hit.rank]++] = hit;

    // A rule takes, left to right, each of its hits that no hit taken so far overlaps: the hits that
    // rule after rule, each searching only what the ones before it left, would take.
    std::vector<bool> claimed(text.size(), false);
    std::vector<Hit> taken;
    for (const Hit& hit : byTurn) {
        const std::size_t end = hit.start + matchers[hit.rank].needle.size();
        bool free = true;
        // The longer needle has claimed its bytes by now. Where a.example:443 was taken whole, the
        // hit for a.example alone finds them claimed and is dropped, so the port is replaced along
        // with the host.
        for (std::size_t i = hit.start; i < end && free; ++i) free = !claimed[i];
        if (!free) continue;
        for (std::size_t i = hit.start; i < end; ++i) claimed[i] = true;
        taken.push_back(hit);
    }
    // The hits were taken in rule order, but the copy below moves through the text once and needs
    // them by start. Taken hits do not overlap, so no two share a start.
    std::sort(taken.begin(), taken.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });

    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (const Hit& hit : taken) {
        // Only the text between hits is checked for broken UTF-8; placeholders go out as the rule
        // gives them.
        redactionAppendWellFormed(out, text.substr(kept, hit.start - kept));
        out.append(matchers[hit.rank].rule->placeholder);
        kept = hit.start + matchers[hit.rank].needle.size();
    }
    redactionAppendWellFormed(out, text.substr(kept));
    return out;
}

} // namespace muvelo
