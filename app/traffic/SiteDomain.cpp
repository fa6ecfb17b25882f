/*
 * Reduces a host name to its registrable domain, with ICU for case and composition and libpsl for
 * the suffix rules. siteDomain drives the rest: it normalises the host, hands back IP literals and
 * names it can't split whole, asks the rules how many labels the public suffix takes and keeps one
 * label more. Copies of the rules share one read-only libpsl context; without a context the last
 * label alone counts as the suffix.
 */
#include "app/traffic/SiteDomain.h"

#include <libpsl.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace muvelo {

PublicSuffixRules PublicSuffixRules::load(const std::string& path) {
    PublicSuffixRules rules;
    if (psl_ctx_t* context = psl_load_file(path.c_str())) {
        // psl_free wants a non-const pointer, hence the cast; the context is freed when the last
        // copy of the rules goes.
        rules.context_ = std::shared_ptr<const psl_ctx_st>(context, [](const psl_ctx_st* held) {
            psl_free(const_cast<psl_ctx_t*>(held));
        });
    }
    return rules;
}

PublicSuffixRules PublicSuffixRules::none() { return {}; }

std::size_t PublicSuffixRules::suffixLabelCount(const std::string& host, std::size_t labelCount) const {
    if (!context_ || labelCount == 0) return 1;
    // The result points into `host` itself, so there is nothing to free and it is valid only as
    // long as `host`.
    const char* registrable = psl_registrable_domain(context_.get(), host.c_str());
    if (registrable == nullptr) {
        // The host is a public suffix itself, or an exception's own name was a single label.
        return psl_is_public_suffix(context_.get(), host.c_str()) ? labelCount : 0;
    }
    std::size_t registrableLabels = 1 + static_cast<std::size_t>(std::count(registrable, registrable + std::char_traits<char>::length(registrable), '.'));
    return registrableLabels - 1;
}

const std::set<std::string>& vendorSiteDomains() {
    static const std::set<std::string> none;
    return none;
}

std::string normalisedHost(std::string_view host) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())));
    // The root locale keeps the result the same in every user language; Turkish rules would lower
    // "I" to a dotless i.
    text.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(text, status);
        if (U_SUCCESS(status)) text = composed;
    }
    std::string out;
    text.toUTF8String(out);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool looksLikeIPAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

namespace {

// `count` must not exceed the number of labels, or the start index wraps below zero; siteDomain
// checks this before both calls.
std::string joinedLastLabels(const std::vector<std::string_view>& labels, std::size_t count) {
    std::string out;
    for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
        if (!out.empty()) out += '.';
        out += labels[i];
    }
    return out;
}

} // namespace

std::string siteDomain(std::string_view host, const PublicSuffixRules& rules) {
    std::string normal = normalisedHost(host);
    if (normal.empty() || looksLikeIPAddress(normal)) return normal;
    // The labels are views into `normal`, which must stay unchanged while they are in use.
    std::vector<std::string_view> labels;
    std::string_view rest = normal;
    while (true) {
        std::size_t dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (labels.size() < 2 || std::any_of(labels.begin(), labels.end(), [](std::string_view label) { return label.empty(); })) {
        return normal;
    }
    std::size_t suffix = rules.suffixLabelCount(normal, labels.size());
    if (suffix >= labels.size()) return normal;
    std::string site = joinedLastLabels(labels, suffix + 1);
    // For a listed "example.com", "a.b.example.com" would give "b.example.com", while
    // "example.com" itself has no further label and stays as it is.
    if (vendorSiteDomains().contains(site) && labels.size() > suffix + 1) return joinedLastLabels(labels, suffix + 2);
    return site;
}

} // namespace muvelo
