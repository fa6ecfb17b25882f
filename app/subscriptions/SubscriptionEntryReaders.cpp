/*
 * Reads single values out of one parsed list entry and turns their text into strings, numbers,
 * flags, lists or rates. Control runs through entryLookup(), the one place where a key is matched;
 * entryText() adds trimming on top of it, and the server, integer and flag readers build on
 * entryText(). The list and value readers go to entryLookup() directly because they also accept
 * sequences or mappings. Nothing is kept between calls, and unusable input comes back as an empty
 * result, not as an error.
 */
#include "app/subscriptions/SubscriptionEntryReaders.h"

#include "shared/options/OptionText.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>

namespace muvelo {

namespace entryreaders {
namespace {

// The cast matters where char is signed: there a byte such as 0xC3 is negative and would pass for
// ASCII.
bool isASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Entry keys compare lowercased with "_" as "-"; the wanted key is already in that form.
bool entryKeyMatches(std::string_view written, std::string_view wanted) {
    // ASCII keys are compared in place without building a string. Lowercasing keeps their length,
    // so a different size settles it at once. "Skip_Cert" matches "skip-cert"; a wanted key
    // holding "_" or a capital would match nothing, since the written side alone is folded.
    if (isASCII(written)) {
        if (written.size() != wanted.size()) return false;
        for (std::size_t i = 0; i < written.size(); ++i) {
            char c = written[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '_') c = '-';
            if (c != wanted[i]) return false;
        }
        return true;
    }
    // Folding can turn a non-ASCII key into an ASCII one: the Kelvin sign becomes "k". So such
    // keys are folded in full before comparing, not rejected.
    std::string folded = SubscriptionImport::lowercased(written);
    for (char& c : folded) {
        if (c == '_') c = '-';
    }
    return folded == wanted;
}

} // namespace
} // namespace entryreaders


std::string SubscriptionImport::lowercased(std::string_view text) {
    if (entryreaders::isASCII(text)) return optiontext::asciiLowercased(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would become a dotless "ı" and words would stop matching.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string_view SubscriptionImport::trimmedBlanks(std::string_view text) {
    return optiontext::trimmed(text, optiontext::Blanks::whitespace);
}

const SubscriptionYAMLValue* SubscriptionImport::entryLookup(std::string_view key, const SubscriptionYAMLValue& in) {
    if (in.kind() != SubscriptionYAMLValue::Kind::mapping) return nullptr;
    for (const auto& entry : in.entries()) {
        if (entryreaders::entryKeyMatches(entry.key, key)) return &entry.value;
    }
    return nullptr;
}

std::optional<std::string> SubscriptionImport::entryText(std::string_view key, const SubscriptionYAMLValue& in) {
    const auto* value = entryLookup(key, in);
    if (!value || value->kind() != SubscriptionYAMLValue::Kind::scalar) return std::nullopt;
    const auto trimmed = trimmedBlanks(value->text());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> SubscriptionImport::entryServer(const SubscriptionYAMLValue& in) {
    auto text = entryText("server", in);
    if (!text) return std::nullopt;
    // "[ab]" has size 4 and gives substr(1, 2), "ab". The size test keeps a lone "[" from counting
    // as both brackets, and "[]" leaves nothing, which the next check turns into none.
    if (text->size() >= 2 && text->front() == '[' && text->back() == ']') *text = text->substr(1, text->size() - 2);
    if (text->empty()) return std::nullopt;
    return text;
}

std::optional<std::int64_t> SubscriptionImport::entryInteger(std::string_view key, const SubscriptionYAMLValue& in) {
    const auto text = entryText(key, in);
    if (!text) return std::nullopt;
    return optiontext::parseDecimal(*text);
}

std::optional<bool> SubscriptionImport::entryFlag(std::string_view key, const SubscriptionYAMLValue& in) {
    const auto text = entryText(key, in);
    if (!text) return std::nullopt;
    const std::string lowered = lowercased(*text);
    if (lowered == "true" || lowered == "1") return true;
    if (lowered == "false" || lowered == "0") return false;
    // Other words, "yes" for instance, give none and not false, so the caller can still apply its
    // own default.
    return std::nullopt;
}

std::vector<std::string> SubscriptionImport::entryList(std::string_view key, const SubscriptionYAMLValue& in) {
    std::vector<std::string> out;
    const auto* value = entryLookup(key, in);
    if (!value) return out;
    const auto add = [&out](std::string_view piece) {
        const auto trimmed = trimmedBlanks(piece);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    };
    if (value->kind() == SubscriptionYAMLValue::Kind::scalar) {
        // Empty pieces may pass the split because add() drops them after trimming: "a, ,b" gives
        // "a" and "b".
        for (const auto piece : optiontext::split(value->text(), ",", /*dropEmpty=*/false)) add(piece);
    } else if (value->kind() == SubscriptionYAMLValue::Kind::sequence) {
        for (const auto& item : value->items()) {
            // A sequence item is not split at commas, so "a,b" stays one piece here; nested lists,
            // mappings and nulls are skipped.
            if (item.kind() == SubscriptionYAMLValue::Kind::scalar) add(item.text());
        }
    }
    return out;
}

std::optional<SubscriptionYAMLValue> SubscriptionImport::entryValue(std::string_view key, const SubscriptionYAMLValue& in) {
    const auto* value = entryLookup(key, in);
    if (!value) return std::nullopt;
    switch (value->kind()) {
    case SubscriptionYAMLValue::Kind::scalar:
        // A blank scalar reads as missing, while an empty sequence or mapping still counts as a
        // value.
        if (trimmedBlanks(value->text()).empty()) return std::nullopt;
        return *value;
    case SubscriptionYAMLValue::Kind::sequence:
    case SubscriptionYAMLValue::Kind::mapping:
        return *value;
    case SubscriptionYAMLValue::Kind::null:
        break;
    }
    return std::nullopt;
}

std::optional<std::int64_t> SubscriptionImport::bandwidthMbps(std::string_view text) {
    const std::string lowered = lowercased(trimmedBlanks(text));
    std::size_t end = 0;
    int dots = 0;
    bool digits = false;
    while (end < lowered.size() && ((lowered[end] >= '0' && lowered[end] <= '9') || lowered[end] == '.')) {
        if (lowered[end] == '.') ++dots;
        else digits = true;
        ++end;
    }
    // Refuses "." and "1.2.3", which the loop above lets through.
    if (!digits || dots > 1) return std::nullopt;
    double number = 0;
    // Not strtod: the app's locale must not change what a decimal point is.
    const auto read = std::from_chars(lowered.data(), lowered.data() + end, number);
    if (read.ec != std::errc() || read.ptr != lowered.data() + end) return std::nullopt;
    if (!(number > 0)) return std::nullopt;
    const std::string_view unit = trimmedBlanks(std::string_view(lowered).substr(end));
    double factor = 0;
    // "mb" and "mbps" mean the same here: no unit is read as bytes.
    if (unit.empty() || unit == "m" || unit == "mb" || unit == "mbps" || unit == "mbit" || unit == "mbit/s") factor = 1;
    else if (unit == "g" || unit == "gb" || unit == "gbps") factor = 1000;
    else if (unit == "t" || unit == "tb" || unit == "tbps") factor = 1000000;
    else if (unit == "k" || unit == "kb" || unit == "kbps") factor = 0.001;
    else return std::nullopt;
    // Halves round up, so "500 kbps" is 0.5 and becomes 1, while "400 kbps" becomes 0 and is
    // refused below.
    const double rounded = std::round(number * factor);
    // Beyond 64 bits reads as unreadable, like any other text that names no usable rate.
    if (!std::isfinite(rounded) || rounded <= 0 || rounded >= 9.2e18) return std::nullopt;
    // The cast is defined only for values the integer can hold; 9.2e18 lies just under 2^63, about
    // 9.22e18.
    return static_cast<std::int64_t>(rounded);
}

} // namespace muvelo
