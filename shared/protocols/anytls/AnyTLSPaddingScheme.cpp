#include "shared/protocols/anytls/AnyTLSPaddingScheme.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureRandom.h"
#include "shared/protocols/anytls/AnyTLSFrames.h"
#include "shared/protocols/anytls/detail/AnyTLSText.h"

#include <algorithm>
#include <array>
#include <limits>

namespace muvelo {

namespace {

using anytls_detail::decimal;
using anytls_detail::pieces;
using anytls_detail::trimmed;

constexpr std::int64_t largestRange = 65535;
constexpr std::int64_t wasteHeader = static_cast<std::int64_t>(AnyTLSFraming::headerSize);

constexpr std::string_view defaultText =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// The most a scheme's rules can send as packets beyond the data: every range at its top, and a packet
// of only a waste frame is never shorter than its header.
std::int64_t mostPadding(const AnyTLSPaddingScheme::Rules& rules) {
    std::int64_t total = 0;
    for (const auto& [index, steps] : rules) {
        for (const auto& step : steps) {
            if (!step.check) total += std::max(step.hi, wasteHeader);
            if (total > AnyTLSPaddingScheme::maximumPaddingBytes) return total;
        }
    }
    return total;
}

void appendWaste(Bytes& packet, std::int64_t payloadLength) {
    const auto length = static_cast<std::size_t>(payloadLength);
    packet.push_back(static_cast<std::uint8_t>(AnyTLSCommand::waste));
    packet.insert(packet.end(), 4, 0);
    packet.push_back(static_cast<std::uint8_t>(length >> 8));
    packet.push_back(static_cast<std::uint8_t>(length));
    packet.insert(packet.end(), length, 0);
}

} // namespace

std::optional<std::vector<AnyTLSPaddingScheme::Step>> AnyTLSPaddingScheme::steps(std::string_view value) {
    std::vector<Step> out;
    for (const auto raw : pieces(value, ',')) {
        const auto piece = trimmed(raw);
        if (piece == "c") {
            out.push_back(Step::checkStep());
            continue;
        }
        const auto bounds = pieces(piece, '-', 1);
        if (bounds.empty()) return std::nullopt;
        const auto lo = decimal(bounds[0]);
        const auto hi = bounds.size() == 2 ? decimal(bounds[1]) : lo;
        if (!lo || !hi) return std::nullopt;
        if (*lo < 0 || *hi < *lo || *hi > largestRange) return std::nullopt;
        out.push_back(Step::size(*lo, *hi));
    }
    return out;
}

std::variant<AnyTLSPaddingScheme, AnyTLSPaddingScheme::Rejection> AnyTLSPaddingScheme::read(std::string_view text) {
    if (text.size() > maximumTextLength) return Rejection::tooLong;
    AnyTLSPaddingScheme scheme;
    std::optional<std::int64_t> stop;
    for (const auto line : anytls_detail::lines(text)) {
        const auto parts = pieces(line, '=', 1);
        if (parts.size() != 2) continue;
        const auto key = trimmed(parts[0]);
        const auto value = trimmed(parts[1]);
        if (key == "stop") {
            const auto number = decimal(value);
            if (!number || *number < 0) return Rejection::malformed;
            stop = number;
            continue;
        }
        const auto index = decimal(key);
        if (!index || *index < 0) continue;
        auto rule = steps(value);
        if (!rule) return Rejection::malformed;
        scheme.rules[*index] = std::move(*rule);
    }
    if (!stop) return Rejection::malformed;
    if (mostPadding(scheme.rules) > maximumPaddingBytes) return Rejection::tooMuchPadding;
    scheme.stop = *stop;
    scheme.text = std::string(text);
    return scheme;
}

std::optional<AnyTLSPaddingScheme> AnyTLSPaddingScheme::parse(std::string_view text) {
    auto result = read(text);
    if (auto* scheme = std::get_if<AnyTLSPaddingScheme>(&result)) return std::move(*scheme);
    return std::nullopt;
}

std::string_view AnyTLSPaddingScheme::rejectionText(Rejection rejection) {
    switch (rejection) {
    case Rejection::malformed:
        return "that does not read";
    case Rejection::tooLong:
        return "whose text is over 65,535 bytes";
    case Rejection::tooMuchPadding:
        return "that could pad a session with over 1,048,576 bytes";
    }
    return "that does not read";
}

const AnyTLSPaddingScheme& AnyTLSPaddingScheme::defaultScheme() {
    static const AnyTLSPaddingScheme scheme = *parse(defaultText);
    return scheme;
}

std::string AnyTLSPaddingScheme::digest(std::string_view text) {
    static constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const Bytes hash = platform::crypto::MD5::hash(
        platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string out;
    out.reserve(hash.size() * 2);
    for (const std::uint8_t byte : hash) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::int64_t AnyTLSPaddingScheme::secureDraw(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return lo;
    // Rejection sampling over 32 bits keeps the draw uniform; ranges never exceed 65,536 values.
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);
    for (;;) {
        std::array<std::uint8_t, 4> raw{};
        platform::crypto::SecureRandom::fill(raw);
        const std::uint64_t value = std::uint64_t{raw[0]} << 24 | std::uint64_t{raw[1]} << 16 |
                                    std::uint64_t{raw[2]} << 8 | raw[3];
        if (value < limit) return lo + static_cast<std::int64_t>(value % span);
    }
}

std::int64_t AnyTLSPaddingScheme::authenticationPadding(const Draw& draw) const {
    if (stop < 1) return 0;
    const auto rule = rules.find(0);
    if (rule == rules.end() || rule->second.empty() || rule->second.front().check) return 0;
    const Step& first = rule->second.front();
    return draw(first.lo, first.hi);
}

bool AnyTLSPaddingScheme::pads(std::int64_t writeIndex, std::int64_t stop, const Rules& rules) {
    return writeIndex >= 1 && writeIndex < stop && rules.count(writeIndex) != 0;
}

std::vector<Bytes> AnyTLSPaddingScheme::packets(std::span<const std::uint8_t> data, std::int64_t writeIndex,
                                                std::int64_t stop, const Rules& rules, const Draw& draw) {
    if (!pads(writeIndex, stop, rules)) return {Bytes(data.begin(), data.end())};
    const auto rule = rules.find(writeIndex);
    std::vector<Bytes> out;
    auto rest = data;
    for (const Step& step : rule->second) {
        if (step.check) {
            if (rest.empty()) break;
            continue;
        }
        const std::int64_t drawn = draw(step.lo, step.hi);
        const auto left = static_cast<std::int64_t>(rest.size());
        if (rest.empty()) {
            Bytes packet;
            appendWaste(packet, std::min(std::max<std::int64_t>(drawn - wasteHeader, 0), largestRange));
            out.push_back(std::move(packet));
        } else if (drawn < left) {
            const auto piece = static_cast<std::size_t>(drawn);
            out.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(piece));
            rest = rest.subspan(piece);
        } else {
            Bytes packet(rest.begin(), rest.end());
            if (drawn - left >= wasteHeader) {
                appendWaste(packet, std::min(drawn - left, largestRange + wasteHeader) - wasteHeader);
            }
            out.push_back(std::move(packet));
            rest = {};
        }
    }
    if (!rest.empty()) out.emplace_back(rest.begin(), rest.end());
    return out;
}

} // namespace muvelo
