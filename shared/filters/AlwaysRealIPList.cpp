#include "shared/filters/AlwaysRealIPList.h"

#include "shared/filters/FilterLanguage.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace muvelo {

namespace {
std::string alwaysRealDescription(AlwaysRealIPError::Kind kind, const std::string& entry) {
    std::string quoted = "\"" + entry + "\"";
    switch (kind) {
    case AlwaysRealIPError::Kind::notADomain:
        return quoted + " is an address — this list takes domain names only, such as " +
               std::string(AlwaysRealIPError::exampleEntry);
    case AlwaysRealIPError::Kind::matchAllNotAllowed:
        return quoted + " would exempt every domain, which is the global switch this list must not become — name the "
                        "domains you need";
    case AlwaysRealIPError::Kind::subdomainsNeedStar: {
        std::size_t start = entry.find_first_not_of("*+.");
        std::string base = start == std::string::npos ? std::string() : entry.substr(start);
        return quoted + " — write *." + base + " to cover " + base + " and its subdomains";
    }
    case AlwaysRealIPError::Kind::onlyLeadingLabelWildcard:
        return quoted + " — a wildcard here can only be the whole first label, as in " +
               std::string(AlwaysRealIPError::exampleEntry);
    }
    return quoted;
}

// Letters and numbers in the Unicode sense, ".", "-" and "*".
bool alwaysRealSuffixCharactersAllowed(std::string_view entry) {
    std::int32_t i = 0, length = static_cast<std::int32_t>(entry.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(entry.data()), i, length, c);
        if (c < 0) return false;
        if (c == '.' || c == '-' || c == '*') continue;
        if (!u_isalpha(c) && !(u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                               u_charType(c) == U_OTHER_NUMBER))
            return false;
    }
    return true;
}
} // namespace

AlwaysRealIPError::AlwaysRealIPError(Kind kind, std::string entry)
    : Error(alwaysRealDescription(kind, entry)), kind_(kind), entry_(std::move(entry)) {}

std::optional<CompiledFilter> compileAlwaysRealIPList(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    if (text->find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return std::nullopt;
    CompiledFilter filter;
    for (const std::string& entry : splitListEntries(*text)) {
        using Kind = AlwaysRealIPError::Kind;
        if (entry.starts_with(".") || entry.starts_with("+.") ||
            (entry.starts_with("*") && entry != "*" && !entry.starts_with("*.")))
            throw AlwaysRealIPError(Kind::subdomainsNeedStar, entry);
        std::vector<HostTerm> terms;
        try {
            terms = parseHostTermList(entry);
        } catch (const HostPortMatcherError& error) {
            if (const auto* unsupported = std::get_if<HostPortMatcherError::UnsupportedHostToken>(&error.value())) {
                const auto& rewrite = unsupported->rewrite.value;
                if (std::holds_alternative<HostTokenRewrite::Replace>(rewrite)) throw AlwaysRealIPError(Kind::notADomain, entry);
                if (std::holds_alternative<HostTokenRewrite::Drop>(rewrite))
                    throw AlwaysRealIPError(Kind::matchAllNotAllowed, entry);
                if (std::holds_alternative<HostTokenRewrite::Valid>(rewrite) ||
                    std::holds_alternative<HostTokenRewrite::Manual>(rewrite))
                    throw AlwaysRealIPError(Kind::onlyLeadingLabelWildcard, entry);
            }
            throw;
        }
        if (terms.size() != 1) throw AlwaysRealIPError(Kind::matchAllNotAllowed, entry);
        const HostTerm& term = terms.front();
        if (std::holds_alternative<HostTerm::Exact>(term.value)) {
        } else if (std::holds_alternative<HostTerm::Suffix>(term.value)) {
            if (!alwaysRealSuffixCharactersAllowed(entry)) throw HostPortMatcherError::invalidHostToken(entry);
        } else {
            throw AlwaysRealIPError(Kind::notADomain, entry);
        }
        filter.hostTerms.push_back(term);
    }
    if (filter.hostTerms.empty()) return std::nullopt;
    return filter;
}

} // namespace muvelo
