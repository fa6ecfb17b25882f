// The byte-level matcher behind LogRedactor: memmem over UTF-8 bytes, word boundaries decided on at
// most two scalars each side of a match, and the credential forms a plain user name or password
// must stand in before it is taken.
#include "app/diagnostics/Redaction.h"

#include "shared/filters/UnicodeText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace muvelo {

namespace {

using Bytes = std::string_view;

constexpr std::array<std::string_view, 4> redactionPasswordKeywords{"password", "passwd", "pass", "pwd"};
constexpr std::array<std::string_view, 2> redactionUsernameKeywords{"username", "user"};
constexpr std::string_view redactionValueTerminators = " \t\r\n;,&\"')]}>.:";
constexpr std::string_view redactionUserInfoStops = " \t\r\n/\"<>[]?#";
constexpr std::string_view redactionOptionalWrapper = "Optional(";
constexpr std::size_t redactionAtSignWindow = 256;

bool redactionIsQuote(char c) { return c == '"' || c == '\''; }
bool redactionIsBlank(char c) { return c == ' ' || c == '\t'; }
bool redactionIn(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Unicode letters, marks and numbers, as the platform's alphanumerics set holds them.
bool redactionIsAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool redactionIsWordScalar(char32_t c, bool colonIsPart) {
    return c == U'_' || redactionIsAlphanumeric(c) || (colonIsPart && c == U':');
}

bool redactionIsJoiner(char32_t c) { return c == U'.' || c == U'-'; }

// The scalar that ends at `end` (moving `end` to its first byte); U+FFFD for a broken sequence.
char32_t redactionScalarBefore(Bytes text, std::size_t& end) {
    std::size_t start = end - 1;
    std::size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    std::size_t at = start;
    const char32_t c = unicode::nextScalar(text, at);
    if (at != end) {
        // The bytes before `end` are not one whole scalar: count the last byte alone.
        end -= 1;
        return U'\uFFFD';
    }
    end = start;
    return c;
}

struct NeedleMatcher {
    const RedactionRule* rule = nullptr;
    Bytes needle;
    bool colonIsPart = false;
    bool checksStart = false;
    bool checksEnd = false;
    bool needsCredentialForm = false;
};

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
    if (quoted) return e < text.size() && text[e] == q;
    return e == text.size() || redactionIn(redactionValueTerminators, text[e]);
}

bool redactionHasAtSignAhead(Bytes text, std::size_t p) {
    const std::size_t end = std::min(text.size(), p + redactionAtSignWindow);
    for (std::size_t i = p; i < end; ++i) {
        if (text[i] == '@') return true;
        if (redactionIn(redactionUserInfoStops, text[i])) return false;
    }
    return false;
}

bool redactionAccepts(const NeedleMatcher& m, Bytes text, std::size_t s, std::size_t e) {
    if (m.checksStart && s > 0 && !redactionStartBoundaryHolds(text, s, m.colonIsPart)) return false;
    if (m.checksEnd && e < text.size() && !redactionEndBoundaryHolds(text, e, m.colonIsPart)) return false;
    if (!m.needsCredentialForm) return true;
    if (m.rule->field == RedactionRule::Field::username) {
        if (redactionIsKeyedValue(text, s, e, redactionUsernameKeywords)) return true;
        if (e >= text.size()) return false;
        if (text[e] == ':' && redactionHasAtSignAhead(text, e + 1)) return true;
        return text[e] == '@' && s >= 2 && text.substr(s - 2, 2) == "//";
    }
    if (redactionIsKeyedValue(text, s, e, redactionPasswordKeywords)) return true;
    return s > 0 && text[s - 1] == ':' && e < text.size() && text[e] == '@';
}

struct RedactionPiece {
    std::size_t low = 0;
    std::size_t high = 0;
    const std::string* placeholder = nullptr; // set for a replaced piece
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
        if (c == U'\uFFFD' && bytes.substr(i, 3) != "\xEF\xBF\xBD") {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(i, at - i));
        }
        i = at;
    }
}

} // namespace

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
    std::vector<std::size_t> lengths(rules.size(), 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].needle.empty()) continue;
        order.push_back(i);
        lengths[i] = redactionCharacterCount(rules[i].needle);
    }
    if (order.empty()) return std::string(text);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });

    std::vector<RedactionPiece> pieces{{0, text.size(), nullptr}};
    std::vector<RedactionPiece> next;
    std::vector<std::pair<std::size_t, std::size_t>> taken;
    for (std::size_t index : order) {
        const NeedleMatcher m = redactionMatcher(rules[index]);
        // One search over the whole text per rule, each hit placed in the piece it starts in: the same
        // matches as a search of each kept piece, without a search call for every piece.
        taken.clear();
        std::size_t piece = 0;
        std::size_t p = 0;
        while (text.size() - p >= m.needle.size()) {
            const void* found = memmem(text.data() + p, text.size() - p, m.needle.data(), m.needle.size());
            if (!found) break;
            const auto s = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            const std::size_t e = s + m.needle.size();
            while (pieces[piece].high <= s) ++piece;
            const RedactionPiece& holder = pieces[piece];
            if (holder.placeholder) {
                // Nothing starts inside replaced text.
                p = holder.high;
                continue;
            }
            if (e > holder.high || !redactionAccepts(m, text, s, e)) {
                p = s + 1;
                continue;
            }
            taken.emplace_back(s, e);
            p = e;
        }
        if (taken.empty()) continue;
        next.clear();
        next.reserve(pieces.size() + 2 * taken.size());
        std::size_t t = 0;
        for (const RedactionPiece& current : pieces) {
            if (current.placeholder || t == taken.size() || taken[t].first >= current.high) {
                next.push_back(current);
                continue;
            }
            std::size_t kept = current.low;
            for (; t < taken.size() && taken[t].second <= current.high; ++t) {
                if (taken[t].first > kept) next.push_back({kept, taken[t].first, nullptr});
                next.push_back({taken[t].first, taken[t].second, &m.rule->placeholder});
                kept = taken[t].second;
            }
            if (current.high > kept) next.push_back({kept, current.high, nullptr});
        }
        pieces.swap(next);
    }

    std::string out;
    out.reserve(text.size());
    for (const RedactionPiece& piece : pieces) {
        if (piece.placeholder) {
            out.append(*piece.placeholder);
        } else {
            redactionAppendWellFormed(out, text.substr(piece.low, piece.high - piece.low));
        }
    }
    return out;
}

} // namespace muvelo
