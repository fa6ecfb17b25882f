/*
 * Turns typed rule text such as "org.sample.*" into a stored prefix and chooses the identifier
 * that is compared with such prefixes. Parsing trims the text, checks the wildcard, then checks
 * each label, and throws a ParseError at the first failure. The two identifier functions keep no
 * state and report an unusable identifier as nullopt.
 */
#include "shared/model/BundleIDPrefix.h"

#include <algorithm>

namespace muvelo {

namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return. Bytes of
// multi-byte characters fall outside it, whether char is signed or not.
bool isPrefixBlank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Also trims the non-ASCII white space and line breaks a pasted text may carry.
std::string_view trimPrefixText(std::string_view text) {
    // Each entry is several bytes long in UTF-8, so it is compared as a whole sequence and not
    // byte by byte.
    static constexpr std::string_view wide[] = {"\u00a0", "\u0085", "\u1680", "\u2000", "\u2001", "\u2002",
                                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                "\u3000"};
    bool changed = true;
    // Blanks of both sorts can be mixed, so passes repeat until one removes nothing. With a space
    // and U+00A0 before "x" and a space after it, the first pass removes both leading blanks, the
    // second the trailing one, and the third ends the loop.
    while (changed && !text.empty()) {
        changed = false;
        if (isPrefixBlank(text.front())) {
            text.remove_prefix(1);
            changed = true;
        } else if (isPrefixBlank(text.back())) {
            text.remove_suffix(1);
            changed = true;
        }
        for (std::string_view w : wide) {
            if (text.substr(0, w.size()) == w) {
                text.remove_prefix(w.size());
                changed = true;
            }
            if (text.size() >= w.size() && text.substr(text.size() - w.size()) == w) {
                text.remove_suffix(w.size());
                changed = true;
            }
        }
    }
    // The result is a view into the caller's text, so it must not outlive that text.
    return text;
}

std::string prefixErrorCaseName(const BundleIDPrefix::ParseError::Case& value) {
    if (const auto* label = std::get_if<BundleIDPrefix::ParseError::InvalidLabel>(&value))
        return "invalidLabel(" + label->_0 + ")";
    if (std::holds_alternative<BundleIDPrefix::ParseError::MatchesEverything>(value)) return "matchesEverything";
    return "wildcardNotLast";
}

} // namespace

// The base class is initialised before the member, so the name is taken from value before value is
// moved away.
BundleIDPrefix::ParseError::ParseError(Case value) : Error(prefixErrorCaseName(value)), value_(std::move(value)) {}

// Explicit ranges keep the answer independent of the locale and accept any char value, including
// negative ones.
bool BundleIDPrefix::isAllowedLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

BundleIDPrefix BundleIDPrefix::parse(std::string_view text) {
    std::string_view trimmed = trimPrefixText(text);
    // This test comes first because "*" is shorter than two characters and would otherwise be
    // reported as WildcardNotLast.
    if (trimmed == "*") throw ParseError(ParseError::MatchesEverything{});
    // The length test guards the subtraction, which would wrap around for shorter text.
    if (trimmed.size() < 2 || trimmed.substr(trimmed.size() - 2) != ".*") throw ParseError(ParseError::WildcardNotLast{});
    // The ending already accounts for one "*", so a second one, as in "org.*.*", stands too early.
    if (std::count(trimmed.begin(), trimmed.end(), '*') != 1) throw ParseError(ParseError::WildcardNotLast{});
    std::string_view body = trimmed.substr(0, trimmed.size() - 2);
    std::size_t start = 0;
    while (true) {
        std::size_t dot = body.find('.', start);
        std::string_view label = body.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label fails here too: ".*" leaves an empty body, and "org..*" leaves "org.",
        // whose last label is empty. Both give InvalidLabel with empty text.
        if (label.empty() || !std::all_of(label.begin(), label.end(), isAllowedLabelCharacter))
            throw ParseError(ParseError::InvalidLabel{std::string(label)});
        // The exit comes after the check so that the last label is tested as well.
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Only the "*" is cut off. The 12 characters of "org.sample.*" become the 11 of "org.sample.",
    // and the final dot keeps "org.samples.x" from matching.
    return BundleIDPrefix{std::string(trimmed.substr(0, trimmed.size() - 1))};
}

std::optional<std::string_view> BundleIDPrefix::matchKey(std::optional<std::string_view> bundleID, bool insideXPCService,
                                                         std::optional<std::string_view> hostBundleID) {
    // Once the host is chosen there is no way back to the flow's own identifier: an empty host
    // gives nullopt even if bundleID is usable.
    std::optional<std::string_view> candidate = (insideXPCService && hostBundleID) ? hostBundleID : bundleID;
    if (!candidate || candidate->empty()) return std::nullopt;
    if (candidate->find(':') != std::string_view::npos || candidate->find('*') != std::string_view::npos)
        return std::nullopt;
    return candidate;
}

std::optional<std::string> BundleIDPrefix::candidateIdentifier(std::optional<std::string> own,
                                                               std::optional<std::string> enclosingApp, bool suppressed) {
    // The order of the tests is the order of precedence: suppression beats both identifiers, and
    // the enclosing app beats the process's own.
    if (suppressed) return std::nullopt;
    if (enclosingApp) return enclosingApp;
    if (own && !own->empty()) return own;
    return std::nullopt;
}

} // namespace muvelo
