#include "shared/protocols/ssh/SSHIdentification.h"

#include <algorithm>

namespace muvelo {

namespace {

bool isCombiningMark(uint32_t scalar) {
    return (scalar >= 0x0300 && scalar <= 0x036F) || (scalar >= 0x1AB0 && scalar <= 0x1AFF) ||
           (scalar >= 0x1DC0 && scalar <= 0x1DFF) || (scalar >= 0x20D0 && scalar <= 0x20FF) ||
           (scalar >= 0xFE20 && scalar <= 0xFE2F) || scalar == 0x200D || (scalar >= 0xFE00 && scalar <= 0xFE0F);
}

bool startsWith(SSHByteView bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

std::string makeSSHIdentification(std::string_view softwareVersion) {
    std::string line = "SSH-2.0-Muvelo_";
    const SSHByteView bytes(reinterpret_cast<const uint8_t*>(softwareVersion.data()), softwareVersion.size());
    const std::string text = sshRepairedUTF8(bytes);
    bool previousIsCR = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            ++i;
            // CR LF is one character, as is a base with its combining marks.
            if (c == '\n' && previousIsCR) {
                previousIsCR = false;
                continue;
            }
            previousIsCR = c == '\r';
            const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D);
            line += (c == '-' || space) ? '_' : static_cast<char>(c);
            continue;
        }
        previousIsCR = false;
        const int count = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t scalar = c & (0x7F >> count);
        for (int k = 1; k < count; ++k) scalar = (scalar << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        i += count;
        if (isCombiningMark(scalar) && line.size() > 15) {
            line.back() = '_';
        } else {
            line += '_';
        }
    }
    return line;
}

std::optional<std::variant<SSHIdentificationLine, SSHError>> parseSSHIdentification(SSHByteView buffer) {
    std::size_t position = 0;
    int skipped = 0;
    for (;;) {
        const auto rest = buffer.subspan(position);
        const auto lf = std::find(rest.begin(), rest.end(), uint8_t('\n'));
        if (lf == rest.end()) {
            if (buffer.size() < sshMaximumBannerBytes + 1) return std::nullopt;
            return SSHError(SSHError::NotSSH{printableFirstLine(buffer)});
        }
        const std::size_t lfIndex = position + static_cast<std::size_t>(lf - rest.begin());
        auto line = buffer.subspan(position, lfIndex - position);
        if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
        if (startsWith(line, "SSH-")) {
            const std::size_t withEnd = lfIndex + 1 - position;
            if (withEnd > sshMaximumIdentificationBytes) return SSHError(SSHError::NotSSH{printableSSHText(line)});
            auto text = sshStrictUTF8(line);
            if (!text) return SSHError(SSHError::NotSSH{printableSSHText(line)});
            if (!text->starts_with("SSH-2.0-") && !text->starts_with("SSH-1.99-")) {
                return SSHError(SSHError::UnsupportedProtocolVersion{printableSSHText(line)});
            }
            return SSHIdentificationLine{std::move(*text), lfIndex + 1};
        }
        if (skipped >= sshMaximumBannerLines || lfIndex >= sshMaximumBannerBytes) {
            return SSHError(SSHError::NotSSH{printableFirstLine(buffer)});
        }
        ++skipped;
        position = lfIndex + 1;
    }
}

std::string printableSSHText(SSHByteView bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
        text += bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '?';
    }
    return text;
}

std::string printableFirstLine(SSHByteView bytes) {
    const auto end = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b == '\r' || b == '\n'; });
    return printableSSHText(bytes.first(static_cast<std::size_t>(end - bytes.begin())));
}

} // namespace muvelo
