#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include "shared/options/OptionText.h"

#include <algorithm>

namespace muvelo {

using optiontext::Blanks;
using VLESSProblem = VLESSEncryptionConfig::Problem;
using PaddingRange = VLESSEncryptionConfig::PaddingRange;

namespace {

constexpr std::pair<VLESSEncryptionConfig::Mode, std::string_view> encryptionModeTexts[] = {
    {VLESSEncryptionConfig::Mode::native, "native"},
    {VLESSEncryptionConfig::Mode::xorpub, "xorpub"},
    {VLESSEncryptionConfig::Mode::random, "random"},
};

// Base64url without padding; none for any other character or an impossible length.
std::optional<Bytes> decodeEncryptionKey(std::string_view field) {
    std::string base64;
    for (const char c : field) {
        const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && c != '-' && c != '_') return std::nullopt;
        base64.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    if (base64.size() % 4 == 1) return std::nullopt;
    while (base64.size() % 4 != 0) base64.push_back('=');
    return base64Decoded(base64);
}

// The first `count` scalars of a text.
std::string encryptionPrefixScalars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    std::size_t seen = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
        ++end;
    }
    return std::string(text.substr(0, end));
}

std::optional<PaddingRange> parseEncryptionRange(std::string_view field) {
    const auto pieces = optiontext::split(field, "-", /*dropEmpty=*/false);
    if (pieces.size() != 3) return std::nullopt;
    int64_t values[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = optiontext::parseDecimal(pieces[i], /*allowMinus=*/false);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return PaddingRange{values[0], values[1], values[2]};
}

std::optional<std::string> encryptionPaddingLimitBroken(const std::vector<PaddingRange>& padding) {
    if (padding.empty()) return std::nullopt;
    const PaddingRange& first = padding.front();
    if (first.probability < 100 || first.from < 35 || first.to < 35) {
        return "the first length must always be sent and be at least 35 bytes";
    }
    int64_t sum = 0;
    for (std::size_t i = 0; i < padding.size(); i += 2) {
        const int64_t larger = std::max(padding[i].from, padding[i].to);
        if (__builtin_add_overflow(sum, larger, &sum) || sum > 65553) {
            return "the lengths add up to more than 65,553 bytes";
        }
    }
    return std::nullopt;
}

VLESSProblem encryptionProblem(VLESSProblem::Kind kind, std::string text = {}) {
    return VLESSProblem{kind, std::move(text)};
}

} // namespace

std::string_view rawValue(VLESSEncryptionConfig::Mode value) {
    for (const auto& [mode, text] : encryptionModeTexts) {
        if (mode == value) return text;
    }
    return {};
}

std::string VLESSProblem::description() const {
    switch (kind) {
    case Kind::notThisScheme:
        return "notThisScheme";
    case Kind::noKey:
        return "noKey";
    case Kind::mode:
        return "mode(" + optiontext::quotedDebugText(text) + ")";
    case Kind::roundTrips:
        return "roundTrips(" + optiontext::quotedDebugText(text) + ")";
    case Kind::key:
        return "key(" + optiontext::quotedDebugText(text) + ")";
    case Kind::padding:
        return "padding(" + optiontext::quotedDebugText(text) + ")";
    }
    return {};
}

const std::vector<PaddingRange>& VLESSEncryptionConfig::defaultPadding() {
    static const std::vector<PaddingRange> padding = {{100, 111, 1111}, {75, 0, 111}, {50, 0, 3333}};
    return padding;
}

bool VLESSEncryptionConfig::isNone(std::string_view text) {
    const auto trimmed = optiontext::trimmed(text, Blanks::whitespaceAndNewlines);
    return trimmed.empty() || trimmed == "none";
}

std::variant<VLESSEncryptionConfig, VLESSProblem> VLESSEncryptionConfig::parse(std::string_view text) {
    const auto fields = optiontext::split(optiontext::trimmed(text, Blanks::whitespaceAndNewlines), ".", false);
    if (fields.size() < 4 || fields[0] != "mlkem768x25519plus")
        return encryptionProblem(VLESSProblem::Kind::notThisScheme);

    VLESSEncryptionConfig config;
    bool modeFound = false;
    for (const auto& [mode, modeText] : encryptionModeTexts) {
        if (fields[1] == modeText) {
            config.mode = mode;
            modeFound = true;
        }
    }
    if (!modeFound) return encryptionProblem(VLESSProblem::Kind::mode, std::string(fields[1]));
    if (fields[2] == "1rtt") config.zeroRTT = false;
    else if (fields[2] == "0rtt") config.zeroRTT = true;
    else return encryptionProblem(VLESSProblem::Kind::roundTrips, std::string(fields[2]));

    for (std::size_t i = 3; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        if (optiontext::scalarCount(field) > 19) {
            const auto key = decodeEncryptionKey(field);
            if (!key) return encryptionProblem(VLESSProblem::Kind::key, encryptionPrefixScalars(field, 12));
            if (key->size() == 1184) {
                config.keys.push_back({ServerKey::Kind::mlkem768, *key});
            } else if (key->size() == 32) {
                config.keys.push_back({ServerKey::Kind::x25519, *key});
            } else {
                return encryptionProblem(VLESSProblem::Kind::key, std::to_string(key->size()) + " bytes");
            }
        } else if (!config.keys.empty()) {
            return encryptionProblem(VLESSProblem::Kind::padding, std::string(field) + " comes after a key");
        } else if (const auto range = parseEncryptionRange(field)) {
            config.padding.push_back(*range);
        } else {
            return encryptionProblem(VLESSProblem::Kind::padding, std::string(field));
        }
    }
    if (config.keys.empty()) return encryptionProblem(VLESSProblem::Kind::noKey);
    if (const auto broken = encryptionPaddingLimitBroken(config.padding))
        return encryptionProblem(VLESSProblem::Kind::padding, *broken);
    return config;
}

std::vector<PaddingRange> VLESSEncryptionConfig::lengthRanges(const std::vector<PaddingRange>& padding) {
    const auto& source = padding.empty() ? defaultPadding() : padding;
    std::vector<PaddingRange> lengths;
    for (std::size_t i = 0; i < source.size(); i += 2) lengths.push_back(source[i]);
    return lengths;
}

std::vector<PaddingRange> VLESSEncryptionConfig::gapRanges(const std::vector<PaddingRange>& padding) {
    const auto& source = padding.empty() ? defaultPadding() : padding;
    std::vector<PaddingRange> gaps;
    for (std::size_t i = 1; i < source.size(); i += 2) gaps.push_back(source[i]);
    return gaps;
}

} // namespace muvelo
