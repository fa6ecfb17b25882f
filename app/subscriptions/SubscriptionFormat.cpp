/*
 * Works out what kind of subscription list a body holds and hands its entries one at a time to a
 * sink. The bytes must be UTF-8; then a web page, JSON, a YAML list, share links and, one level
 * deep, Base64 around these are tried in a fixed order, and what fits none ends in a failure that
 * names the problem. An optional callback learns how many entries to expect before the first one
 * arrives. Entries may reach the sink before a failure is returned, so a caller has to drop what
 * it gathered when one comes back.
 */
#include "app/subscriptions/SubscriptionEntryReaders.h"
#include "app/subscriptions/SubscriptionFormatJSON.h"
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionLinkReaders.h"
#include "app/subscriptions/SubscriptionListEntries.h"
#include "app/subscriptions/SubscriptionShareLinks.h"
#include "platform/foundation/BoundedJSON.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace muvelo {

namespace {

using FormatFailure = SubscriptionFormat::Failure;

// A JSON body of 50,000 entries with nested options runs to about a million values; a body is at
// most 10 MiB, and this keeps the parsed tree within a bound whatever the body packs into it.
constexpr std::size_t formatJSONValueLimit = 1u << 21;

// Moves `at` past the character it returns. Malformed bytes give a negative value, which the
// character tests below answer with no. `at` must lie below the text's size, since U8_NEXT reads a
// byte before it looks at the end.
UChar32 nextScalar(std::string_view text, std::size_t& at) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    at = static_cast<std::size_t>(i);
    return c;
}

// The mirror of nextScalar: `end` moves back to the first byte of the character before it, and
// must be above zero.
UChar32 previousScalar(std::string_view text, std::size_t& end) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(end);
    UChar32 c;
    U8_PREV(bytes, 0, i, c);
    end = static_cast<std::size_t>(i);
    return c;
}

bool isFormatUTF8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (nextScalar(text, at) < 0) return false;
    }
    return true;
}

bool isWhiteOrBreak(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }
bool isSpaceOrTab(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }
// Each of these ends a line by itself, so CR LF is two breaks with an empty line between them,
// which eachNonEmptyLine skips.
bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
// What a regular expression's \S refuses: [\t\n\f\r\p{Z}].
bool isPatternSpace(UChar32 c) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
    const auto type = c >= 0 ? static_cast<UCharCategory>(u_charType(c)) : U_UNASSIGNED;
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The result is a view into `text`, so it lives no longer than the text does. A character is
// dropped whole, however many bytes it has, and a text of nothing but dropped characters gives an
// empty view.
template <class Predicate>
std::string_view trimmedBy(std::string_view text, Predicate drop) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!drop(nextScalar(text, next))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t before = end;
        if (!drop(previousScalar(text, before))) break;
        end = before;
    }
    return text.substr(start, end - start);
}

// Walks the lines without an index of them: a body of short lines would cost many times its size.
// `visit` returns false to stop; the answer is whether the walk ran to the end.
template <class Visit>
bool eachNonEmptyLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t here = at;
        // `here` is the first byte of the break and `at` the byte after it, so the visited line
        // leaves the break out: "a\n\nb" gives "a" and "b".
        if (isLineBreak(nextScalar(text, at))) {
            if (here > start && !visit(text.substr(start, here - start))) return false;
            start = at;
        }
    }
    // A last line without a break still gets its visit; after a closing break nothing is left and
    // the walk counts as complete.
    return start >= text.size() || visit(text.substr(start));
}

// An ICU pattern compiled once; none when it does not compile (it always does).
std::shared_ptr<const icu::RegexPattern> formatPattern(const char* source, std::uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::shared_ptr<const icu::RegexPattern> pattern(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), flags, where, status));
    if (U_FAILURE(status)) return nullptr;
    return pattern;
}

// A missing pattern, a failed matcher or a passed time limit all read as no match. `subject` has
// to outlive the matcher, which refers to the string and does not copy it.
bool patternFinds(const std::shared_ptr<const icu::RegexPattern>& pattern, std::string_view text) {
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
    if (U_FAILURE(status)) return false;
    // Linear patterns, but a bound all the same.
    matcher->setTimeLimit(10'000, status);
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

// "(?m)^proxy-providers\\s*:" read in place: a pattern would first copy the whole body as UTF-16.
bool hasProxyProvidersKey(std::string_view text) {
    constexpr std::string_view key = "proxy-providers";
    bool lineStart = true;
    for (std::size_t at = 0; at < text.size();) {
        // The key counts only at the very start of a line, so an indented or quoted one is passed
        // over.
        if (lineStart && text.substr(at, key.size()) == key) {
            std::size_t after = at + key.size();
            while (after < text.size()) {
                std::size_t next = after;
                if (!isWhiteOrBreak(nextScalar(text, next))) break;
                after = next;
            }
            if (after < text.size() && text[after] == ':') return true;
        }
        lineStart = isLineBreak(nextScalar(text, at));
    }
    return false;
}

// Wants a name, "=", a listed type and a comma: "HK = trojan, host, 443" matches. "HK = ssh, host"
// does not, because "ss" must be followed by white space or the comma, and a line that opens with
// # has no name the pattern accepts. The pattern is compiled on the first call and kept.
bool isSurgeProxyLine(std::string_view line) {
    static const auto pattern = formatPattern(
        "^[^=,#]+=\\s*(ss|shadowsocks|vmess|vless|trojan|http|https|socks5|socks5-tls|snell|hysteria2|tuic|wireguard|anytls)\\s*,",
        UREGEX_CASE_INSENSITIVE);
    return patternFinds(pattern, line);
}

bool equalsIgnoringASCIICase(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[i]))) return false;
    }
    return true;
}

// "^[A-Za-z][A-Za-z0-9+.\-]*://\S" on a line trimmed of spaces and tabs.
bool startsWithLink(std::string_view line) {
    // The casts matter because isalpha is undefined for negative char values; the last test keeps
    // out letters that a locale adds above ASCII.
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line[0])) || static_cast<unsigned char>(line[0]) >= 0x80) return false;
    std::size_t i = 1;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '+' || line[i] == '.' || line[i] == '-')) ++i;
    if (line.substr(i, 3) != "://") return false;
    std::size_t at = i + 3;
    if (at >= line.size()) return false;
    const UChar32 c = nextScalar(line, at);
    return c >= 0 && !isPatternSpace(c);
}

SubscriptionSkippedNode formatSkipped(std::optional<std::string> name, std::string type, SubscriptionSkipReason::Kind kind, std::string text) {
    return SubscriptionSkippedNode{std::move(name), std::move(type), SubscriptionSkipReason{kind, std::move(text)}};
}

// Nothing when every server went to the sink.
std::optional<FormatFailure> sip008List(nlohmann::json& servers, const SubscriptionFormat::EntrySink& sink,
                                        const SubscriptionFormat::EntryCount& count) {
    // Checked before the first entry goes out, so a list that is too long sends nothing to the
    // sink.
    if (servers.size() > SubscriptionFormat::entryLimit) return FormatFailure{FormatFailure::Kind::tooManyNodes};
    if (count) count(servers.size());
    for (auto& server : servers) {
        sink(SubscriptionFormat::sip008Entry(SubscriptionFormat::yamlValue(server)));
        server = nullptr;  // the entry holds what it needs; the tree need not outlive it
    }
    return std::nullopt;
}

// What a reading into a sink decided: nothing when the body's entries all went to the sink.
using SinkRead = std::optional<FormatFailure>;

// Outer none: not JSON of a kind read here, and nothing went to the sink.
std::optional<SinkRead> readJSONInto(std::string_view text, const SubscriptionFormat::EntrySink& sink,
                                     const SubscriptionFormat::EntryCount& count) {
    using SubscriptionFormat::entryLimit;
    auto json = parseBoundedJSON(text, nullptr, maximumJSONDepth, formatJSONValueLimit);
    // The outer none lets detectTextInto try the same text as YAML, whose flow lists and mappings
    // also open with a bracket or a brace.
    if (!json) return std::nullopt;
    if (json->is_object()) {
        if (auto servers = json->find("servers"); servers != json->end() && servers->is_array()) return sip008List(*servers, sink, count);
        if (auto proxies = json->find("proxies"); proxies != json->end()) {
            // A `proxies` that is no array, null for one, reads as a list without entries. The
            // outer value is set, so no other format is tried.
            if (!proxies->is_array()) return SinkRead{};
            if (proxies->size() > entryLimit) return FormatFailure{FormatFailure::Kind::tooManyNodes};
            if (count) count(proxies->size());
            for (auto& proxy : *proxies) {
                sink(SubscriptionImport::parseListEntry(SubscriptionFormat::yamlValue(proxy)));
                proxy = nullptr;
            }
            return SinkRead{};
        }
        if (json->contains("outbounds")) return FormatFailure{FormatFailure::Kind::unsupportedFormat, "sing-box / Xray JSON"};
        return FormatFailure{FormatFailure::Kind::unrecognized};
    }
    if (json->is_array()) {
        for (const auto& element : *json) {
            // One object with this key makes the whole array a server list; the other elements go
            // along, and sip008Entry skips those without an address, port or method.
            if (element.is_object() && element.contains("server_port")) return sip008List(*json, sink, count);
        }
    }
    return std::nullopt;
}

// The reader stops one entry past what a list may hold.
static_assert(SubscriptionYAML::itemLimit == SubscriptionFormat::entryLimit);

SinkRead detectTextInto(std::string_view body, bool allowsBase64, const SubscriptionFormat::EntrySink& sink,
                        const SubscriptionFormat::EntryCount& count) {
    using SubscriptionFormat::entryLimit;
    const std::string_view text = trimmedBy(body, isWhiteOrBreak);
    if (text.empty()) return FormatFailure{FormatFailure::Kind::empty};
    if (text.front() == '<') return FormatFailure{FormatFailure::Kind::webPage};
    if (text.front() == '{' || text.front() == '[') {
        if (auto read = readJSONInto(text, sink, count)) return *read;
    }
    if (auto items = SubscriptionYAML::items(text)) {
        if (items->size() > entryLimit) return FormatFailure{FormatFailure::Kind::tooManyNodes};
        if (count) count(items->size());
        for (auto& item : *items) {
            if (const auto* unreadable = std::get_if<SubscriptionYAML::Unreadable>(&item)) {
                sink(SubscriptionSkippedNode{unreadable->nameHint, std::nullopt,
                                             SubscriptionSkipReason{SubscriptionSkipReason::Kind::unreadable, unreadable->reason}});
            } else {
                sink(SubscriptionImport::parseListEntry(std::get<SubscriptionYAMLValue>(item)));
            }
            item = SubscriptionYAMLValue::null();
        }
        return SinkRead{};
    }
    if (hasProxyProvidersKey(text)) return FormatFailure{FormatFailure::Kind::unsupportedFormat, "Clash proxy-providers"};
    // The visitor returns false at the first link, so an unfinished walk means one was found. A
    // single link among other lines is enough to read the body as links.
    const bool isLinkList = !eachNonEmptyLine(text, [](std::string_view line) { return !startsWithLink(trimmedBy(line, isSpaceOrTab)); });
    if (isLinkList) {
        if (count) {
            std::size_t lines = 0;
            // Counting ends at the limit, since more entries than that are not accepted anyway.
            eachNonEmptyLine(text, [&lines](std::string_view) { return ++lines < entryLimit; });
            count(lines);  // every line a link at most
        }
        std::size_t read = 0;
        bool tooMany = false;
        eachNonEmptyLine(text, [&](std::string_view line) {
            auto entry = SubscriptionImport::parseShareLink(line);
            if (!entry) return true;
            // Lines that parseShareLink gives nothing for are not counted. The test comes before
            // the sink call, so the sink gets at most entryLimit entries, and one more readable
            // link turns the whole reading into a failure.
            if (read >= entryLimit) {
                tooMany = true;
                return false;
            }
            ++read;
            sink(std::move(*entry));
            return true;
        });
        if (tooMany) return FormatFailure{FormatFailure::Kind::tooManyNodes};
        return SinkRead{};
    }
    const bool isSurge = !eachNonEmptyLine(text, [](std::string_view line) {
        const std::string_view trimmed = trimmedBy(line, isSpaceOrTab);
        return !(equalsIgnoringASCIICase(trimmed, "[Proxy]") || isSurgeProxyLine(trimmed));
    });
    if (isSurge) return FormatFailure{FormatFailure::Kind::unsupportedFormat, "Surge / Loon"};
    if (allowsBase64 && SubscriptionFormat::looksLikeBase64(text)) {
        // Passing false keeps the recursion to one level: Base64 inside Base64 ends as
        // unrecognized. The decoded bytes need their own UTF-8 check, because the one in detect
        // saw only the encoded text.
        if (auto decoded = SubscriptionFormat::decodeBase64(text); decoded && isFormatUTF8(*decoded)) return detectTextInto(*decoded, false, sink, count);
    }
    return FormatFailure{FormatFailure::Kind::unrecognized};
}

// The entries a sink reading hands over, collected.
template <class Reading>
SubscriptionFormat::Detection collectedEntries(Reading reading) {
    std::vector<SubscriptionEntry> entries;
    // On a failure the entries gathered so far are dropped with the vector.
    if (auto failure = reading([&entries](SubscriptionEntry entry) { entries.push_back(std::move(entry)); })) return *failure;
    return entries;
}

} // namespace

// Works down the tree by recursion. A number becomes its JSON text, so 443 and the string "443"
// end as the same scalar, as do true and "true".
SubscriptionYAMLValue SubscriptionFormat::yamlValue(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::object: {
        std::vector<SubscriptionYAMLEntry> entries;
        entries.reserve(json.size());
        for (const auto& [key, value] : json.items()) entries.push_back(SubscriptionYAMLEntry{key, yamlValue(value)});
        return SubscriptionYAMLValue::mapping(std::move(entries));
    }
    case nlohmann::json::value_t::array: {
        std::vector<SubscriptionYAMLValue> items;
        items.reserve(json.size());
        for (const auto& item : json) items.push_back(yamlValue(item));
        return SubscriptionYAMLValue::sequence(std::move(items));
    }
    case nlohmann::json::value_t::string: return SubscriptionYAMLValue::scalar(json.get<std::string>());
    case nlohmann::json::value_t::boolean: return SubscriptionYAMLValue::scalar(json.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return SubscriptionYAMLValue::scalar(json.dump());
    default: return SubscriptionYAMLValue::null();
    }
}

SubscriptionEntry SubscriptionFormat::sip008Entry(const SubscriptionYAMLValue& server) {
    using SubscriptionImport::entryText;
    const auto host = SubscriptionImport::entryServer(server);
    const auto port = SubscriptionImport::entryInteger("server-port", server);
    const auto method = entryText("method", server);
    const auto remarks = entryText("remarks", server);
    // A missing password does not skip the server here; it goes on as empty text.
    if (!host || !port || !method) {
        return formatSkipped(remarks, "ss", SubscriptionSkipReason::Kind::invalid, "a server without an address, port or method");
    }
    std::optional<std::string> plugin = entryText("plugin", server);
    if (plugin) {
        // Plugin and options become one text: "obfs-local" with "obfs=http" gives
        // "obfs-local;obfs=http". Options without a plugin are ignored.
        if (auto options = entryText("plugin-opts", server)) *plugin += ";" + *options;
    }
    return SubscriptionImport::shadowsocksCandidate(remarks, *host, *port, *method, entryText("password", server).value_or(""), plugin, true);
}

bool SubscriptionFormat::looksLikeBase64(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const UChar32 c = nextScalar(text, at);
        // Takes both the standard and the URL alphabet; white space is let through below, so
        // wrapped lines pass. The range test must come first, since isalnum is undefined for
        // values outside unsigned char. Passing says nothing about whether the text decodes.
        if (c >= 0 && c < 0x80 && (std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-')) continue;
        if (!isWhiteOrBreak(c)) return false;
    }
    return true;
}

std::optional<SubscriptionFormat::Detection> SubscriptionFormat::readJSON(std::string_view text) {
    std::vector<SubscriptionEntry> entries;
    auto read = readJSONInto(text, [&entries](SubscriptionEntry entry) { entries.push_back(std::move(entry)); }, {});
    if (!read) return std::nullopt;
    // The outer value was tested above; this tests the inner one, where a value is a failure and
    // none means the entries are complete.
    if (*read) return Detection{**read};
    return Detection{std::move(entries)};
}

SubscriptionFormat::Detection SubscriptionFormat::detectText(std::string_view text, bool allowsBase64) {
    return collectedEntries([&](const EntrySink& sink) { return detectTextInto(text, allowsBase64, sink, {}); });
}

std::optional<SubscriptionFormat::Failure> SubscriptionFormat::detect(const Bytes& body, const EntrySink& sink, const EntryCount& count) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!isFormatUTF8(text)) return Failure{Failure::Kind::notText};
    // The byte order mark is not white space, so trimming would leave it, and the tests on the
    // first character would then miss a "{" or "<" behind it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return detectTextInto(text, true, sink, count);
}

SubscriptionFormat::Detection SubscriptionFormat::detect(const Bytes& body) {
    return collectedEntries([&](const EntrySink& sink) { return detect(body, sink); });
}

} // namespace muvelo
