#include "app/subscriptions/SubscriptionImport.h"

#include "app/subscriptions/SubscriptionListEntries.h"
#include "app/subscriptions/SubscriptionYAML.h"

#include <unicode/utf8.h>

#include <charconv>
#include <set>

namespace muvelo {

namespace {

bool isUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string_view withoutLeadingSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    return text;
}

bool startsWithCaseless(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

} // namespace

std::string SubscriptionImport::candidateName(const std::optional<std::string>& name, std::string_view host, std::int64_t port) {
    if (name) {
        std::string_view trimmed = *name;
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    const bool bracketed = host.find(':') != std::string_view::npos;
    return (bracketed ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::variant<std::vector<SubscriptionImport::Entry>, SubscriptionFormat::Failure> SubscriptionImport::entries(const Bytes& body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!isUTF8(text)) return SubscriptionFormat::Failure::notText;
    const std::string_view start = withoutLeadingSpace(text);
    if (start.empty()) return SubscriptionFormat::Failure::empty;
    if (startsWithCaseless(start, "<!doctype html") || startsWithCaseless(start, "<html")) return SubscriptionFormat::Failure::webPage;
    auto items = SubscriptionYAML::items(text);
    if (!items) return SubscriptionFormat::Failure::unrecognized;
    if (items->size() > entryLimit) return SubscriptionFormat::Failure::tooManyNodes;
    std::vector<Entry> entries;
    entries.reserve(items->size());
    for (const auto& item : *items) {
        if (const auto* unreadable = std::get_if<SubscriptionYAML::Unreadable>(&item)) {
            entries.push_back(SubscriptionSkippedNode{unreadable->nameHint, std::nullopt, SubscriptionSkipReason{SubscriptionSkipReason::Kind::unreadable, unreadable->reason}});
        } else {
            entries.push_back(parseListEntry(std::get<SubscriptionYAMLValue>(item)));
        }
    }
    return entries;
}

SubscriptionImportResult SubscriptionImport::collect(std::vector<Entry> entries, const std::optional<SubscriptionNameFilter>& include,
                                                     const std::optional<SubscriptionNameFilter>& exclude) {
    SubscriptionImportResult result;
    std::vector<Candidate> candidates;
    std::set<std::string> names;
    for (Entry& entry : entries) {
        if (auto* skipped = std::get_if<SubscriptionSkippedNode>(&entry)) {
            result.skipped.push_back(std::move(*skipped));
            continue;
        }
        auto& candidate = std::get<Candidate>(entry);
        if (!names.insert(candidate.node.name).second) {
            result.skipped.push_back({candidate.node.name, std::string(rawValue(candidate.node.type)),
                                      SubscriptionSkipReason{SubscriptionSkipReason::Kind::duplicateName, ""}});
            continue;
        }
        candidates.push_back(std::move(candidate));
    }
    std::vector<bool> keep(candidates.size(), candidates.size() <= nodeLimit);
    if (candidates.size() > nodeLimit) {
        const auto passes = [&](const std::string& name) {
            if (include && !include->findsMatch(name)) return false;
            if (exclude && !exclude->isInvalid() && exclude->findsMatch(name)) return false;
            return true;
        };
        std::size_t kept = 0;
        for (std::size_t i = 0; i < candidates.size() && kept < nodeLimit; ++i) {
            if (passes(candidates[i].node.name)) keep[i] = true, ++kept;
        }
        for (std::size_t i = 0; i < candidates.size() && kept < nodeLimit; ++i) {
            if (!keep[i]) keep[i] = true, ++kept;
        }
        result.nodesNotKept = static_cast<std::int64_t>(candidates.size() - kept);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!keep[i]) continue;
        if (candidates[i].secret) result.secrets[candidates[i].node.name] = *candidates[i].secret;
        result.nodes.push_back(std::move(candidates[i].node));
    }
    return result;
}

} // namespace muvelo
