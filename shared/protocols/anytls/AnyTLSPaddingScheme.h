#pragma once

// An AnyTLS padding scheme: which of a session's first writes are cut into packets of drawn sizes and
// filled up with waste frames. The text ("stop=N" and "index=steps" lines) comes from the built-in
// default or from the server, and its MD5 is what the session's settings announce.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct AnyTLSPaddingScheme {
    struct Step {
        // A check ends the rule when the write has no bytes left; otherwise the next packet is lo...hi bytes.
        bool check = false;
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        static Step size(std::int64_t lo, std::int64_t hi) { return Step{false, lo, hi}; }
        static Step checkStep() { return Step{true, 0, 0}; }
        friend bool operator==(const Step&, const Step&) = default;
    };
    using Rules = std::map<std::int64_t, std::vector<Step>>;

    // A server's text is one frame's payload at most; and what a scheme can make a session send in
    // padding is bounded, so a server cannot have every later session upload megabytes of waste.
    static constexpr std::size_t maximumTextLength = 65535;
    static constexpr std::int64_t maximumPaddingBytes = 1048576;

    enum class Rejection { malformed, tooLong, tooMuchPadding };

    std::string text;
    std::int64_t stop = 0;
    Rules rules;

    friend bool operator==(const AnyTLSPaddingScheme&, const AnyTLSPaddingScheme&) = default;

    static std::variant<AnyTLSPaddingScheme, Rejection> read(std::string_view text);
    static std::optional<AnyTLSPaddingScheme> parse(std::string_view text);
    // None when a piece is not a check or a range within 0...65,535.
    static std::optional<std::vector<Step>> steps(std::string_view value);
    static const AnyTLSPaddingScheme& defaultScheme();
    // Completes "sent a padding scheme ...": "that does not read", ...
    static std::string_view rejectionText(Rejection rejection);

    // MD5 of the text as 32 lowercase hexadecimal digits.
    static std::string digest(std::string_view text);

    // A uniformly drawn integer in lo...hi; the product draws from the system's random source.
    using Draw = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;
    static std::int64_t secureDraw(std::int64_t lo, std::int64_t hi);

    // The length of the authentication message's padding: drawn from rule 0's first range, else 0.
    std::int64_t authenticationPadding(const Draw& draw = secureDraw) const;
    // Whether write number `writeIndex` is cut and padded at all; else it goes out as one packet.
    static bool pads(std::int64_t writeIndex, std::int64_t stop, const Rules& rules);
    // The packets, each one send, that write number `writeIndex` of the bytes `data` goes out as.
    static std::vector<Bytes> packets(std::span<const std::uint8_t> data, std::int64_t writeIndex, std::int64_t stop,
                                      const Rules& rules, const Draw& draw = secureDraw);
};

} // namespace muvelo
