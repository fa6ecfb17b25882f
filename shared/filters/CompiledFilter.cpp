#include "shared/filters/CompiledFilter.h"

#include "shared/filters/UnicodeText.h"

namespace muvelo {

namespace {

bool isASCIITrimmed(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string_view stripBracketsAndDot(std::string_view view) {
    if (view.size() > 1 && view.front() == '[' && view.back() == ']') view = view.substr(1, view.size() - 2);
    if (!view.empty() && view.back() == '.') view.remove_suffix(1);
    return view;
}

bool nameMatchesSuffix(std::string_view name, std::string_view dottedDomain) {
    if (name == dottedDomain.substr(1)) return true;
    return name.size() > dottedDomain.size() && name.substr(name.size() - dottedDomain.size()) == dottedDomain;
}

} // namespace

std::string_view normalizeHostTextInto(std::string_view text, std::string& storage) {
    bool ascii = true;
    bool upper = false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (!ascii) {
        storage = normalizeHostText(text);
        return storage;
    }
    std::string_view view = text;
    while (!view.empty() && isASCIITrimmed(view.front())) view.remove_prefix(1);
    while (!view.empty() && isASCIITrimmed(view.back())) view.remove_suffix(1);
    if (upper) {
        storage.assign(view);
        for (char& c : storage)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        view = storage;
    }
    return stripBracketsAndDot(view);
}

const CompiledFilter& CompiledFilter::empty() {
    static const CompiledFilter filter;
    return filter;
}

CompiledFilter::Candidates::Candidates(std::string_view host, std::span<const std::string> furtherNames) {
    primary_ = normalizeHostTextInto(host, primaryStorage_);
    primaryIPv4 = parseIPv4Address(primary_);
    // Only a text with a colon can be an IPv6 literal; names skip the parse and its copy.
    if (!primaryIPv4 && primary_.find(':') != std::string_view::npos) primaryIPv6 = parseIPv6Address(primary_);
    furtherCount_ = furtherNames.size();
    if (furtherCount_ > heldInline) spilled_.reserve(furtherCount_ - heldInline);
    std::string scratch;
    for (std::size_t i = 0; i < furtherCount_; ++i) {
        scratch.clear();
        std::string_view normalized = normalizeHostTextInto(furtherNames[i], scratch);
        const char* begin = scratch.data();
        if (!scratch.empty() && normalized.data() >= begin && normalized.data() <= begin + scratch.size()) {
            auto offset = static_cast<std::size_t>(normalized.data() - begin);
            std::size_t length = normalized.size();
            if (storage_.capacity() == 0) storage_.reserve(furtherCount_);
            storage_.push_back(std::move(scratch));
            normalized = std::string_view(storage_.back()).substr(offset, length);
            scratch = std::string();
        }
        if (i < heldInline) {
            inline_[i] = normalized;
        } else {
            spilled_.push_back(normalized);
        }
    }
}

CompiledFilter::HostHit CompiledFilter::matchHostTerms(const std::vector<HostTerm>& terms, const Candidates& candidates) {
    for (const auto& term : terms) {
        if (const auto* exact = std::get_if<HostTerm::Exact>(&term.value)) {
            for (std::size_t i = 0; i < candidates.count(); ++i)
                if (candidates.name(i) == exact->_0) return {true, i};
        } else if (const auto* suffix = std::get_if<HostTerm::Suffix>(&term.value)) {
            for (std::size_t i = 0; i < candidates.count(); ++i)
                if (nameMatchesSuffix(candidates.name(i), suffix->_0)) return {true, i};
        } else if (const auto* literal = std::get_if<HostTerm::IPLiteral>(&term.value)) {
            if (candidates.primaryIPv4 == literal->_0) return {true, 0};
        } else if (const auto* range = std::get_if<HostTerm::IPRange>(&term.value)) {
            if (candidates.primaryIPv4 && *candidates.primaryIPv4 >= range->low && *candidates.primaryIPv4 <= range->high)
                return {true, 0};
        } else if (const auto* prefix = std::get_if<HostTerm::IPv4Prefix>(&term.value)) {
            if (candidates.primaryIPv4) {
                std::uint32_t mask = prefix->bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix->bits);
                if ((*candidates.primaryIPv4 & mask) == (prefix->network & mask)) return {true, 0};
            }
        } else if (const auto* literal6 = std::get_if<HostTerm::IPv6Literal>(&term.value)) {
            if (candidates.primaryIPv6 == literal6->_0) return {true, 0};
        } else if (const auto* prefix6 = std::get_if<HostTerm::IPv6Prefix>(&term.value)) {
            if (candidates.primaryIPv6 && candidates.primaryIPv6->masked(prefix6->bits) == prefix6->network)
                return {true, 0};
        }
    }
    return {};
}

std::optional<CompiledFilter::Match> CompiledFilter::matches(std::string_view host, std::uint16_t port,
                                                             std::span<const std::string> furtherNames) const {
    std::optional<std::size_t> through = test(host, port, furtherNames);
    if (!through) return std::nullopt;
    if (*through == 0) return Match{};
    std::string storage;
    return Match{std::string(normalizeHostTextInto(furtherNames[*through - 1], storage))};
}

std::optional<std::size_t> CompiledFilter::test(std::string_view host, std::uint16_t port,
                                                std::span<const std::string> furtherNames) const {
    if (isEmpty()) return 0;
    for (const auto& term : excludedPortTerms)
        if (term.contains(port)) return std::nullopt;
    std::optional<Candidates> candidates;
    if (!hostTerms.empty() || !excludedHostTerms.empty()) {
        candidates.emplace(host, furtherNames);
        if (matchHostTerms(excludedHostTerms, *candidates).hit) return std::nullopt;
    }
    if (!portTerms.empty()) {
        bool inside = false;
        for (const auto& term : portTerms) inside = inside || term.contains(port);
        if (!inside) return std::nullopt;
    }
    if (hostTerms.empty()) return 0;
    HostHit hit = matchHostTerms(hostTerms, *candidates);
    if (!hit.hit) return std::nullopt;
    return hit.index;
}

} // namespace muvelo
