/*
 * Turns the mixed arguments of a log call into one string. For each piece put first adds up
 * sizeOf, an estimate used to reserve memory once, then runs append in argument order, and finally
 * calls write. A new kind of piece therefore needs an overload of both functions. The remaining
 * helpers turn optional values, callables, errors and durations into pieces.
 */
#pragma once

// Text building shared by PubLog's .cpp files; not for other includers.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/logging/PubLog.h"

namespace muvelo::publog {

// bool and the character types are integral in C++ but are not numbers to a reader, so they are
// shut out here. std::uint8_t still counts as a number and prints as digits.
template <class T>
concept Number = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                 !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                 !std::same_as<T, wchar_t>;

// Integers joined by a separator: "1,2,3".
struct JoinedNumbers {
    // Both members are views: the array and the separator must outlive the put call.
    std::span<const std::int32_t> values;
    std::string_view separator;
};

// Texts joined by a separator.
struct JoinedTexts {
    std::span<const std::string> values;
    std::string_view separator;
};

inline std::size_t sizeOf(std::string_view s) noexcept { return s.size(); }
template <Number T>
constexpr std::size_t sizeOf(T) noexcept {
    // Enough for any 64-bit value: the smallest signed one takes 19 digits and a minus sign, the
    // largest unsigned one 20 digits.
    return 20;
}
// Constrained to exactly bool. A plain bool parameter would attract string literals, because
// pointer to bool is a better match than the conversion to string_view.
template <class T>
    requires std::same_as<T, bool>
constexpr std::size_t sizeOf(T) noexcept {
    return 5;
}
// 11 is the length of "-2147483648", the longest 32-bit value. Counting a separator for every
// value overshoots by one, which is harmless for a reservation.
inline std::size_t sizeOf(const JoinedNumbers& j) noexcept { return j.values.size() * (11 + j.separator.size()); }
inline std::size_t sizeOf(const JoinedTexts& j) noexcept {
    std::size_t n = 0;
    for (const auto& v : j.values) n += v.size() + j.separator.size();
    return n;
}

inline void append(std::string& out, std::string_view s) { out.append(s); }
template <Number T>
void append(std::string& out, T value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}
template <class T>
    requires std::same_as<T, bool>
void append(std::string& out, T flag) {
    out.append(flag ? "true" : "false");
}
inline void append(std::string& out, const JoinedNumbers& j) {
    for (std::size_t i = 0; i < j.values.size(); ++i) {
        // The separator goes before every value but the first, so an empty span writes nothing and
        // one value stands alone.
        if (i) out.append(j.separator);
        append(out, j.values[i]);
    }
}
inline void append(std::string& out, const JoinedTexts& j) {
    for (std::size_t i = 0; i < j.values.size(); ++i) {
        if (i) out.append(j.separator);
        out.append(j.values[i]);
    }
}

// An error as it is written: its description.
inline std::string_view describe(const std::exception& error) noexcept {
    const char* text = error.what();
    return text ? std::string_view(text) : std::string_view();
}

// Replaces a missing value only; a present but empty text is returned as it is. The result borrows
// from its arguments.
inline std::string_view orText(std::optional<std::string_view> value, std::string_view none) noexcept {
    return value ? *value : none;
}

// The callable's text, or `none` when no callable was given.
inline std::string textOr(const PubLog::Text& text, std::string_view none) {
    return text ? text() : std::string(none);
}

// Whole seconds, truncated toward zero; NaN is 0 and out-of-range values are clamped.
inline std::int64_t wholeSeconds(double seconds) noexcept {
    // NaN is the value that does not equal itself.
    if (!(seconds == seconds)) return 0;
    // The limits come before the cast because converting an out-of-range double is undefined.
    // 9.2e18 lies just below the 64-bit maximum, so 9.21e18 is already clamped.
    if (seconds >= 9.2e18) return INT64_MAX;
    if (seconds <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(seconds);
}

std::string_view originText(PubLog::ResolverOrigin origin) noexcept;
std::string_view modeWord(PubLog::Mode mode) noexcept;

} // namespace muvelo::publog

namespace muvelo {

// Does not test the level; callers do that with on(). Failures in building or writing are
// swallowed and the line is lost, but exceptions from evaluating the arguments arise before this
// try block and are not covered.
template <class... Pieces>
void PubLog::put(LogLevel level, const Pieces&... pieces) const noexcept {
    try {
        std::string text;
        text.reserve((publog::sizeOf(pieces) + ... + std::size_t{0}));
        (publog::append(text, pieces), ...);
        write(level, text);
    } catch (...) {
    }
}

} // namespace muvelo
