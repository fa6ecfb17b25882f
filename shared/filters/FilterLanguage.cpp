/*
 * Turns the text of host and port lists into typed terms, and refuses a bad entry by throwing a
 * HostPortMatcherError whose message tells the user what to write instead. A list is first cut
 * into entries, a leading "-" sends an entry to the excluded side, and what is left goes to the
 * single-entry parsers. A host entry is normalised, then checked for wildcard and spacing
 * mistakes, and after that tried as range, network, address, plain name and suffix in a fixed
 * order. The address parsers report failure as an empty optional, so the entry parser can go on to
 * the next form. No state is kept between calls, and the first refused entry ends the whole list.
 */
#include "shared/filters/FilterLanguage.h"

#include "shared/filters/UnicodeText.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr std::string_view emDash = "\u2014";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The parts are views into `text`, so the caller must keep that text alive while using them. There
// is one more part than there are separators: "a..b" gives "a", "" and "b", and an empty text
// gives one empty part. Code that counts dots to recognise four octets depends on those empty
// parts being kept.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::string_view part : splitKeepingEmpty(text, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Words separated by white space, empty ones omitted.
std::vector<std::string> whitespaceWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    unicode::forEachCharacter(text, [&](std::string_view character, char32_t first) {
        if (unicode::isWhitespace(first)) {
            if (!current.empty()) words.push_back(std::move(current));
            // `current` may just have been moved from, which leaves its content unspecified, so it
            // is cleared before the next word is collected.
            current.clear();
        } else {
            current.append(character);
        }
    });
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool hasWhitespace(std::string_view text) {
    bool found = false;
    unicode::forEachCharacter(text, [&](std::string_view, char32_t first) { found = found || unicode::isWhitespace(first); });
    return found;
}

// True for an empty text as well, which is why parseHostTerm tests for an empty part before
// calling this.
bool isNumberCharacters(std::string_view text) {
    bool all = true;
    unicode::forEachCharacter(text, [&](std::string_view, char32_t first) { all = all && unicode::isNumber(first); });
    return all;
}

// Takes in vertical tab, form feed, next line and the Unicode line and paragraph separators
// besides LF and CR, so each of them ends a host entry in splitListEntries.
bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The narrowing cast relies on parseUnsigned keeping to the limit it is given. Port 0 gets through
// here; parsePortTerm refuses it, because it picks a different error for a lone 0 than for a 0 in
// a range.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    auto value = unicode::parseUnsigned(text, 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Builds the message for a refused host entry, with `token` shown as the user wrote it. The
// visitor needs an answer for every alternative, so Valid shares the Manual text, although
// parseHostTerm throws this error just for advice that is not Valid.
std::string rewriteText(const HostTokenRewrite& rewrite, const std::string& token) {
    struct Visitor {
        const std::string& token;
        std::string operator()(const HostTokenRewrite::Replace& r) const {
            return token + " is no longer supported " + std::string(emDash) + " write " + r._0;
        }
        std::string operator()(const HostTokenRewrite::Split& s) const {
            std::string text = token + " is several entries " + std::string(emDash) + " separate them with commas: ";
            for (std::size_t i = 0; i < s._0.size(); ++i) {
                if (i > 0) text += ", ";
                text += s._0[i];
            }
            return text;
        }
        std::string operator()(const HostTokenRewrite::Drop&) const {
            return token + " matches every host " + std::string(emDash) +
                   " remove it; an empty list already means any host";
        }
        std::string manual() const {
            return token + " is not supported " + std::string(emDash) +
                   " a wildcard may only be the leading label, as in *.example.com";
        }
        std::string operator()(const HostTokenRewrite::Manual&) const { return manual(); }
        std::string operator()(const HostTokenRewrite::Valid&) const { return manual(); }
    };
    return std::visit(Visitor{token}, rewrite.value);
}

std::uint32_t maskIPv4(std::uint32_t address, std::uint8_t bits) {
    if (bits == 0) return 0;
    if (bits >= 32) return address;
    return address & ~((std::uint32_t{1} << (32 - bits)) - 1);
}

} // namespace

// ---- Values ----

IPv6Value IPv6Value::masked(std::uint8_t bits) const {
    if (bits == 0) return {};
    if (bits <= 64) {
        std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : ~((std::uint64_t{1} << (64 - bits)) - 1);
        return {high & mask, 0};
    }
    if (bits < 128) {
        std::uint64_t mask = ~((std::uint64_t{1} << (128 - bits)) - 1);
        return {high, low & mask};
    }
    return *this;
}

// Both ends of a range belong to it, so 8000-8100 contains 8000 and 8100.
bool PortTerm::contains(std::uint16_t port) const {
    if (const auto* single = std::get_if<Single>(&value)) return port == single->_0;
    const auto& range = std::get<Range>(value);
    return port >= range._0 && port <= range._1;
}

// The base class is initialised before `value_`, so the message is built from the parameter while
// it is still intact, and the move comes afterwards. For the same reason describe is static and
// takes the case as an argument: `value_` does not exist yet when it runs.
HostPortMatcherError::HostPortMatcherError(Case value) : Error(describe(value)), value_(std::move(value)) {}

HostTerm HostTerm::exact(std::string name) {
    return {Exact{std::move(name)}};
}

// Expects the leading dot to be there already and neither adds nor checks it; parseHostTerm passes
// ".example.com" for "*.example.com".
HostTerm HostTerm::suffix(std::string dottedDomain) {
    return {Suffix{std::move(dottedDomain)}};
}

HostTerm HostTerm::ipLiteral(std::uint32_t address) {
    return {IPLiteral{address}};
}

// Stores the bounds as given. parseHostTerm refuses a reversed pair before it calls this.
HostTerm HostTerm::ipRange(std::uint32_t low, std::uint32_t high) {
    return {IPRange{low, high}};
}

// Does not mask `network`. Bits beyond the prefix are already cleared by parseIPv4Network, and a
// term built elsewhere must bring a masked value to compare equal to a parsed one.
HostTerm HostTerm::ipv4Prefix(std::uint32_t network, std::uint8_t bits) {
    return {IPv4Prefix{network, bits}};
}

HostTerm HostTerm::ipv6Literal(IPv6Value address) {
    return {IPv6Literal{address}};
}

HostTerm HostTerm::ipv6Prefix(IPv6Value network, std::uint8_t bits) {
    return {IPv6Prefix{network, bits}};
}

PortTerm PortTerm::single(std::uint16_t port) {
    return {Single{port}};
}

PortTerm PortTerm::range(std::uint16_t low, std::uint16_t high) {
    return {Range{low, high}};
}

HostTokenRewrite HostTokenRewrite::replace(std::string text) {
    return {Replace{std::move(text)}};
}

HostTokenRewrite HostTokenRewrite::split(std::vector<std::string> pieces) {
    return {Split{std::move(pieces)}};
}

HostTokenRewrite HostTokenRewrite::valid() {
    return {Valid{}};
}

HostTokenRewrite HostTokenRewrite::drop() {
    return {Drop{}};
}

HostTokenRewrite HostTokenRewrite::manual() {
    return {Manual{}};
}

HostPortMatcherError HostPortMatcherError::invalidHostToken(std::string token) {
    return HostPortMatcherError(InvalidHostToken{std::move(token)});
}

HostPortMatcherError HostPortMatcherError::invalidPortToken(std::string token) {
    return HostPortMatcherError(InvalidPortToken{std::move(token)});
}

HostPortMatcherError HostPortMatcherError::portOutOfRange(std::string token) {
    return HostPortMatcherError(PortOutOfRange{std::move(token)});
}

HostPortMatcherError HostPortMatcherError::portRangeReversed(std::string token) {
    return HostPortMatcherError(PortRangeReversed{std::move(token)});
}

HostPortMatcherError HostPortMatcherError::unsupportedHostToken(std::string token, HostTokenRewrite rewrite) {
    return HostPortMatcherError(UnsupportedHostToken{std::move(token), std::move(rewrite)});
}

HostPortMatcherError HostPortMatcherError::exclusionNotSupportedHere(std::string token) {
    return HostPortMatcherError(ExclusionNotSupportedHere{std::move(token)});
}

HostPortMatcherError HostPortMatcherError::emptyToken() {
    return HostPortMatcherError(EmptyToken{});
}

// Comparing the cases is enough, because the message is derived from the case alone.
bool operator==(const HostPortMatcherError& a, const HostPortMatcherError& b) {
    return a.value_ == b.value_;
}

std::string HostPortMatcherError::describe(const Case& value) {
    struct Visitor {
        std::string operator()(const InvalidHostToken& e) const { return "invalid host token: " + e._0; }
        std::string operator()(const InvalidPortToken& e) const { return "invalid port token: " + e._0; }
        std::string operator()(const PortOutOfRange& e) const { return "port out of range: " + e._0; }
        std::string operator()(const PortRangeReversed& e) const { return "port range reversed: " + e._0; }
        std::string operator()(const UnsupportedHostToken& e) const { return rewriteText(e.rewrite, e.token); }
        std::string operator()(const ExclusionNotSupportedHere& e) const {
            return e._0 + ": - exclusion is only available in a rule's Target Hosts and Target Ports";
        }
        std::string operator()(const EmptyToken&) const { return "empty token"; }
    };
    return std::visit(Visitor{}, value);
}

// ---- Texts and lists ----

std::string normalizeHostText(std::string_view text) {
    std::string lower = unicode::lowercased(text);
    std::string_view view = unicode::trimmingWhitespaceAndNewlines(lower);
    if (view.size() > 1 && view.front() == '[' && view.back() == ']') view = view.substr(1, view.size() - 2);
    if (!view.empty() && view.back() == '.') view.remove_suffix(1);
    return std::string(view);
}

std::vector<std::string> splitListEntries(std::string_view text) {
    std::vector<std::string> entries;
    auto take = [&](std::string_view piece) {
        std::string_view trimmed = unicode::trimmingWhitespaceAndNewlines(piece);
        if (!trimmed.empty()) entries.emplace_back(trimmed);
    };
    std::size_t pieceStart = 0;
    // `offset` is a byte position summed from character lengths, so it matches `text` as long as
    // forEachCharacter hands over every byte in order. A CR LF pair gives the same entries whether
    // it arrives as one character or two, because an empty piece between them is dropped.
    std::size_t offset = 0;
    unicode::forEachCharacter(text, [&](std::string_view character, char32_t first) {
        std::size_t length = character.size();
        bool cut = character == "," || character == ";" || isLineBreak(first);
        if (cut) {
            take(text.substr(pieceStart, offset - pieceStart));
            pieceStart = offset + length;
        }
        offset += length;
    });
    // The last entry has no separator after it, so it is taken here.
    if (pieceStart <= text.size()) take(text.substr(pieceStart));
    return entries;
}

std::vector<std::string> splitPortListEntries(std::optional<std::string_view> text) {
    std::vector<std::string> entries;
    if (!text || unicode::trimmingWhitespaceAndNewlines(*text).empty()) return entries;
    std::size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes the final entry; the
    // size test must stand first, since it keeps the index from being read there. Going byte by
    // byte is enough because UTF-8 does not use the bytes of "," or ";" inside a longer character.
    for (std::size_t i = 0; i <= text->size(); ++i) {
        if (i == text->size() || (*text)[i] == ',' || (*text)[i] == ';') {
            std::string_view trimmed = unicode::trimmingWhitespaceAndNewlines(text->substr(start, i - start));
            if (!trimmed.empty()) entries.emplace_back(trimmed);
            start = i + 1;
        }
    }
    return entries;
}

// ---- Advice ----

std::optional<HostTokenRewrite> HostTokenRewrite::rewriteIPv4Wildcard(std::string_view token) {
    auto parts = splitKeepingEmpty(token, '.');
    if (parts.size() != 4) return std::nullopt;
    int wildcards = 0;
    std::string network;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint64_t octet = 0;
        if (parts[i] == "*") {
            ++wildcards;
        } else {
            if (wildcards > 0 || parts[i].empty()) return std::nullopt;
            auto value = unicode::parseUnsigned(parts[i], 0xFF);
            if (!value) return std::nullopt;
            octet = *value;
        }
        if (i > 0) network += '.';
        network += std::to_string(octet);
    }
    if (wildcards == 0) return std::nullopt;
    if (wildcards == 4) return drop();
    return replace(network + "/" + std::to_string(32 - 8 * wildcards));
}

// Expects text that normalizeHostText has already lower-cased and trimmed. Valid means no advice
// applies, not that the entry will parse; parseHostTerm still has to accept it.
HostTokenRewrite HostTokenRewrite::classify(std::string_view token) {
    auto words = whitespaceWords(unicode::lowercased(token));
    // Several words become Split advice when each of them is valid by itself, as in "a.com b.com".
    // If one is not, as in "a.com *", the answer is Valid and parseHostTerm then refuses the whole
    // entry for its white space. The words hold no white space, so the recursion goes one level
    // deep.
    if (words.size() >= 2) {
        for (const auto& word : words)
            if (!classify(word).isValid()) return valid();
        return split(std::move(words));
    }
    if (token == "*" || token == "0.0.0.0/0" || token == "::/0") return drop();
    auto hasWildcard = [](std::string_view text) { return contains(text, "*") || contains(text, "?"); };
    // ".example.com" and "+.example.com" both lead to "*.example.com". With nothing after the
    // marker, or another wildcard in the rest, there is no single replacement to offer.
    if (startsWith(token, ".") || startsWith(token, "+.")) {
        std::string_view rest = token.substr(startsWith(token, ".") ? 1 : 2);
        if (!rest.empty() && !hasWildcard(rest)) return replace("*." + std::string(rest));
        return manual();
    }
    if (!hasWildcard(token)) return valid();
    // A star joined to the name, as in "*example.com", gets "*.example.com". The rest must contain
    // a dot, so "*foo" falls through to the manual advice.
    if (startsWith(token, "*") && !startsWith(token, "*.")) {
        std::string_view rest = token.substr(1);
        if (!rest.empty() && !hasWildcard(rest) && contains(rest, ".")) return replace("*." + std::string(rest));
    }
    // This is the one wildcard form the language accepts. A second star is passed on to the IPv4
    // patterns, which is how "*.*.*.*" reaches the drop advice.
    if (startsWith(token, "*.") && !contains(token.substr(2), "*") && !contains(token, "?")) return valid();
    if (auto rewrite = rewriteIPv4Wildcard(token)) return *rewrite;
    return manual();
}

// ---- Addresses ----

std::optional<std::uint32_t> parseIPv4Address(std::string_view text) {
    // Walks the four dot-separated parts in place: this runs for every destination of a filter.
    std::uint32_t address = 0;
    std::size_t start = 0;
    for (int index = 0; index < 4; ++index) {
        std::size_t dot = text.find('.', start);
        // The fourth part must be the last and the first three must not be, so this one test
        // refuses both "1.2.3" and "1.2.3.4.5".
        if ((index == 3) != (dot == std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // After the fourth part `dot` is npos and the sum wraps to 0, which has no effect because
        // the loop ends there.
        start = dot + 1;
        if (part.empty() || part.size() > 3) return std::nullopt;
        auto value = unicode::parseUnsigned(part, 0xFFFFFFFF);
        if (!value || *value >= 256) return std::nullopt;
        address = (address << 8) | static_cast<std::uint32_t>(*value);
    }
    return address;
}

std::optional<std::pair<std::uint32_t, std::uint8_t>> parseIPv4Network(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parseIPv4Address(text.substr(0, slash));
    auto bits = unicode::parseUnsigned(text.substr(slash + 1), 0xFF);
    if (!address || !bits || *bits > 32) return std::nullopt;
    auto b = static_cast<std::uint8_t>(*bits);
    return std::make_pair(maskIPv4(*address, b), b);
}

std::optional<IPv6Value> parseIPv6Address(std::string_view input) {
    std::string lower = unicode::lowercased(input);
    std::string_view text = lower;
    if (startsWith(text, "[") && endsWith(text, "]") && text.size() >= 2) text = text.substr(1, text.size() - 2);
    if (text.empty() || contains(text, "%")) return std::nullopt;

    std::size_t doubleColons = 0;
    for (std::size_t at = text.find("::"); at != std::string_view::npos; at = text.find("::", at + 2)) ++doubleColons;
    if (doubleColons >= 2) return std::nullopt;

    std::string_view head = text;
    std::optional<std::uint32_t> embedded;
    std::size_t lastColon = text.rfind(':');
    if (lastColon != std::string_view::npos && contains(text.substr(lastColon + 1), ".")) {
        embedded = parseIPv4Address(text.substr(lastColon + 1));
        if (embedded) {
            bool doubled = lastColon > 0 && text[lastColon - 1] == ':';
            head = text.substr(0, doubled ? lastColon + 1 : lastColon);
        }
    }

    std::vector<std::string_view> groups;
    std::size_t tail = embedded ? 2 : 0;
    std::size_t gap = head.find("::");
    if (gap == std::string_view::npos) {
        groups = splitDroppingEmpty(head, ':');
        if (groups.size() + tail != 8) return std::nullopt;
    } else {
        auto before = splitDroppingEmpty(head.substr(0, gap), ':');
        auto after = splitDroppingEmpty(head.substr(gap + 2), ':');
        // Must come before the subtraction below, which is unsigned and would wrap to a huge count
        // of zero groups. Together with the exact count in the other branch it also keeps the
        // index into `words` below 8.
        if (before.size() + after.size() + tail > 8) return std::nullopt;
        groups = before;
        groups.insert(groups.end(), 8 - tail - before.size() - after.size(), std::string_view("0"));
        groups.insert(groups.end(), after.begin(), after.end());
    }

    std::uint16_t words[8] = {};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].empty() || groups[i].size() > 4) return std::nullopt;
        auto value = unicode::parseUnsigned(groups[i], 0xFFFF, 16);
        if (!value) return std::nullopt;
        words[i] = static_cast<std::uint16_t>(*value);
    }
    // `groups` holds six entries in this case, so words 6 and 7 are still free for the two halves
    // of the IPv4 address.
    if (embedded) {
        words[6] = static_cast<std::uint16_t>(*embedded >> 16);
        words[7] = static_cast<std::uint16_t>(*embedded & 0xFFFF);
    }
    IPv6Value value;
    for (int i = 0; i < 4; ++i) value.high = (value.high << 16) | words[i];
    for (int i = 4; i < 8; ++i) value.low = (value.low << 16) | words[i];
    return value;
}

std::optional<std::pair<IPv6Value, std::uint8_t>> parseIPv6Network(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parseIPv6Address(text.substr(0, slash));
    auto bits = unicode::parseUnsigned(text.substr(slash + 1), 0xFF);
    if (!address || !bits || *bits > 128) return std::nullopt;
    auto b = static_cast<std::uint8_t>(*bits);
    return std::make_pair(address->masked(b), b);
}

// ---- Entries ----

HostTerm parseHostTerm(std::string_view token) {
    const std::string written(token);
    std::string normalized = normalizeHostText(token);
    std::string_view e = normalized;
    if (e.empty()) throw HostPortMatcherError::emptyToken();
    // compileTargetHostFilter has removed one "-" before it calls this, so the error is met in
    // lists without exclusions and for a doubled "--a.com".
    if (startsWith(e, "-")) throw HostPortMatcherError::exclusionNotSupportedHere(written);

    HostTokenRewrite advice = HostTokenRewrite::classify(e);
    if (!advice.isValid()) throw HostPortMatcherError::unsupportedHostToken(written, std::move(advice));

    if (std::size_t dash = e.find('-'); dash != std::string_view::npos) {
        auto low = parseIPv4Address(e.substr(0, dash));
        auto high = parseIPv4Address(e.substr(dash + 1));
        if (low && high) {
            if (*high < *low) throw HostPortMatcherError::invalidHostToken(written);
            return HostTerm::ipRange(*low, *high);
        }
    }
    if (contains(e, "/")) {
        if (auto network = parseIPv4Network(e)) {
            if (network->second == 0) throw HostPortMatcherError::unsupportedHostToken(written, HostTokenRewrite::drop());
            return HostTerm::ipv4Prefix(network->first, network->second);
        }
        auto network = parseIPv6Network(e);
        if (!network) throw HostPortMatcherError::invalidHostToken(written);
        if (network->second == 0) throw HostPortMatcherError::unsupportedHostToken(written, HostTokenRewrite::drop());
        return HostTerm::ipv6Prefix(network->first, network->second);
    }
    if (auto address = parseIPv4Address(e)) return HostTerm::ipLiteral(*address);
    {
        auto parts = splitKeepingEmpty(e, '.');
        if (parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
                return !p.empty() && isNumberCharacters(p);
            }))
            throw HostPortMatcherError::invalidHostToken(written);
    }
    // A failed IPv6 parse does not throw here; for an entry without a leading "*." the character
    // test below refuses the colon.
    if (contains(e, ":")) {
        if (auto address = parseIPv6Address(e)) return HostTerm::ipv6Literal(*address);
    }
    if (!startsWith(e, "*.")) {
        bool allowed = true;
        unicode::forEachCharacter(e, [&](std::string_view character, char32_t first) {
            allowed = allowed && (character == "." || character == "-" || unicode::isLetter(first) ||
                                  unicode::isNumber(first));
        });
        if (!allowed) throw HostPortMatcherError::invalidHostToken(written);
        return HostTerm::exact(std::string(e));
    }
    // Size 2 is a bare "*.", which remains of "*.." once the trailing dot is removed. White space
    // can still occur here because classify calls mixed words such as "*.a.com *" valid. The term
    // keeps the dot, so "*.a.com" is stored as ".a.com".
    if (e.size() == 2 || hasWhitespace(e.substr(1))) throw HostPortMatcherError::invalidHostToken(written);
    return HostTerm::suffix(std::string(e.substr(1)));
}

// Only the first dash separates the bounds, and white space around them is allowed, as in "8000 -
// 8100". The number test comes before the zero and order tests, since both need two parsed bounds.
// Equal bounds such as "80-80" form a range of one port.
PortTerm parsePortTerm(std::string_view token) {
    const std::string written(token);
    if (token.empty()) throw HostPortMatcherError::emptyToken();
    std::size_t dash = token.find('-');
    if (dash == std::string_view::npos) {
        auto port = parsePort(token);
        if (!port || *port == 0) throw HostPortMatcherError::invalidPortToken(written);
        return PortTerm::single(*port);
    }
    std::string_view first = unicode::trimmingWhitespaceAndNewlines(token.substr(0, dash));
    std::string_view second = unicode::trimmingWhitespaceAndNewlines(token.substr(dash + 1));
    auto low = first.empty() ? std::nullopt : parsePort(first);
    auto high = parsePort(second);
    if (!low || !high) throw HostPortMatcherError::invalidPortToken(written);
    if (*low == 0 || *high == 0) throw HostPortMatcherError::portOutOfRange(written);
    if (*low > *high) throw HostPortMatcherError::portRangeReversed(written);
    return PortTerm::range(*low, *high);
}

// A throw from any entry discards the terms collected so far, so a caller gets the whole list or
// none of it.
std::vector<HostTerm> parseHostTermList(std::optional<std::string_view> text) {
    std::vector<HostTerm> terms;
    if (!text || unicode::trimmingWhitespaceAndNewlines(*text).empty()) return terms;
    for (const auto& entry : splitListEntries(*text)) terms.push_back(parseHostTerm(entry));
    return terms;
}

// A list holding nothing but exclusions, such as "-a.com", leaves `hosts` empty, and
// CompiledFilter takes an empty included list as any host.
CompiledHostFilter compileTargetHostFilter(std::optional<std::string_view> text) {
    CompiledHostFilter filter;
    if (!text || unicode::trimmingWhitespaceAndNewlines(*text).empty()) return filter;
    for (const auto& raw : splitListEntries(*text)) {
        std::string_view entry = unicode::trimmingWhitespaceAndNewlines(raw);
        if (!startsWith(entry, "-")) {
            filter.hosts.push_back(parseHostTerm(entry));
            continue;
        }
        // parseHostTerm sees the entry without its "-", so its Split advice would tell the user to
        // write plain, included hosts. For "-a.com b.com" the pieces are therefore rewritten to
        // "-a.com" and "-b.com", and the token gets its dash back. Other errors are rethrown
        // unchanged and name the entry without the dash.
        try {
            filter.excludedHosts.push_back(parseHostTerm(entry.substr(1)));
        } catch (const HostPortMatcherError& error) {
            const auto* unsupported = std::get_if<HostPortMatcherError::UnsupportedHostToken>(&error.value());
            const auto* split = unsupported ? std::get_if<HostTokenRewrite::Split>(&unsupported->rewrite.value) : nullptr;
            if (!split) throw;
            std::vector<std::string> pieces;
            for (const auto& piece : split->_0) pieces.push_back("-" + piece);
            throw HostPortMatcherError::unsupportedHostToken(std::string(entry), HostTokenRewrite::split(std::move(pieces)));
        }
    }
    return filter;
}

CompiledPortFilter compileTargetPortFilter(std::optional<std::string_view> text) {
    CompiledPortFilter filter;
    for (const auto& raw : splitPortListEntries(text)) {
        std::string_view entry = unicode::trimmingWhitespaceAndNewlines(raw);
        // Only a dash in first place excludes; a later one belongs to a range. "-8000-8100"
        // therefore excludes the range 8000 to 8100, and "8000-8100" includes it.
        if (startsWith(entry, "-")) {
            filter.excludedPorts.push_back(parsePortTerm(entry.substr(1)));
        } else {
            filter.ports.push_back(parsePortTerm(entry));
        }
    }
    return filter;
}

} // namespace muvelo
