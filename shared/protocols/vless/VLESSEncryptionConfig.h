#pragma once

// The VLESS encryption setting of a proxy (the `encryption` text of its VLESS options), parsed.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct VLESSEncryptionConfig {
    // How key shares and record heads are disguised: "native", "xorpub", "random".
    enum class Mode { native, xorpub, random };

    // Entries alternate: lengths in bytes at even positions, gaps in milliseconds at odd ones.
    struct PaddingRange {
        int64_t probability = 0;
        int64_t from = 0;
        int64_t to = 0;
        friend bool operator==(const PaddingRange&, const PaddingRange&) = default;
    };

    // The public key of a relay or of the server.
    struct ServerKey {
        enum class Kind { x25519, mlkem768 };  // 32 and 1184 bytes
        Kind kind = Kind::x25519;
        Bytes bytes;
        friend bool operator==(const ServerKey&, const ServerKey&) = default;
    };

    // Why a text is refused. The text form is the case name, with its text quoted in parentheses.
    struct Problem {
        enum class Kind { mode, roundTrips, key, padding, notThisScheme, noKey };
        Kind kind = Kind::notThisScheme;
        std::string text;  // empty for notThisScheme and noKey

        std::string description() const;
        friend bool operator==(const Problem&, const Problem&) = default;
    };

    Mode mode = Mode::native;
    bool zeroRTT = false;
    std::vector<PaddingRange> padding;  // empty: the default padding
    std::vector<ServerKey> keys;        // at least one, in the order given

    static const std::vector<PaddingRange>& defaultPadding();

    // True for a text that is empty or exactly "none" once blanks and line breaks are trimmed.
    static bool isNone(std::string_view text);
    // "mlkem768x25519plus.<mode>.<1rtt|0rtt>[.<padding range>...].<key>[.<key>...]"
    static std::variant<VLESSEncryptionConfig, Problem> parse(std::string_view text);

    // The entries at even (lengths) and odd (gaps) positions; those of the default padding when empty.
    static std::vector<PaddingRange> lengthRanges(const std::vector<PaddingRange>& padding);
    static std::vector<PaddingRange> gapRanges(const std::vector<PaddingRange>& padding);

    friend bool operator==(const VLESSEncryptionConfig&, const VLESSEncryptionConfig&) = default;
};

std::string_view rawValue(VLESSEncryptionConfig::Mode value);

} // namespace muvelo
