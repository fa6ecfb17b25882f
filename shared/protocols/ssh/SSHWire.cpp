#include "shared/protocols/ssh/SSHWire.h"

namespace muvelo {

namespace {

// Length of the valid UTF-8 sequence at bytes[i], or the length of its maximal invalid prefix
// (at least 1) negated.
int utf8SequenceAt(SSHByteView bytes, std::size_t i) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) return 1;
    int length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    int taken = 1;
    for (; taken < length; ++taken) {
        if (i + taken >= bytes.size()) return -taken;
        const uint8_t b = bytes[i + taken];
        const uint8_t lo = taken == 1 ? low : 0x80, hi = taken == 1 ? high : 0xBF;
        if (b < lo || b > hi) return -taken;
    }
    return length;
}

} // namespace

std::optional<std::string> sshStrictUTF8(SSHByteView bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = utf8SequenceAt(bytes, i);
        if (n < 0) return std::nullopt;
        i += n;
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string sshRepairedUTF8(SSHByteView bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = utf8SequenceAt(bytes, i);
        if (n > 0) {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        } else {
            text += "\xEF\xBF\xBD";
            i += -n;
        }
    }
    return text;
}

std::optional<uint8_t> SSHWireReader::readByte() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[position_++];
}

std::optional<bool> SSHWireReader::readBoolean() {
    auto byte = readByte();
    if (!byte) return std::nullopt;
    return *byte != 0;
}

std::optional<uint32_t> SSHWireReader::readUInt32() {
    if (remaining() < 4) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[position_ + i];
    position_ += 4;
    return value;
}

std::optional<SSHByteView> SSHWireReader::readBytes(std::size_t count) {
    if (remaining() < count) return std::nullopt;
    auto view = bytes_.subspan(position_, count);
    position_ += count;
    return view;
}

std::optional<SSHByteView> SSHWireReader::readString() {
    const auto start = position_;
    auto length = readUInt32();
    if (!length) return std::nullopt;
    auto bytes = readBytes(*length);
    if (!bytes) position_ = start;
    return bytes;
}

std::optional<std::string> SSHWireReader::readStrictText() {
    const auto start = position_;
    auto bytes = readString();
    if (!bytes) return std::nullopt;
    auto text = sshStrictUTF8(*bytes);
    if (!text) position_ = start;
    return text;
}

std::optional<std::string> SSHWireReader::readRepairedText() {
    auto bytes = readString();
    if (!bytes) return std::nullopt;
    return sshRepairedUTF8(*bytes);
}

std::optional<std::vector<std::string>> SSHWireReader::readNameList() {
    auto text = readStrictText();
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    if (text->empty()) return names;
    std::size_t from = 0;
    for (;;) {
        const auto comma = text->find(',', from);
        names.push_back(text->substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return names;
        from = comma + 1;
    }
}

std::optional<Bytes> SSHWireReader::readMPInt() {
    const auto start = position_;
    auto bytes = readString();
    if (!bytes) return std::nullopt;
    if (!bytes->empty() && ((*bytes)[0] & 0x80)) {
        position_ = start;
        return std::nullopt;
    }
    std::size_t skip = 0;
    while (skip < bytes->size() && (*bytes)[skip] == 0) ++skip;
    return Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(skip), bytes->end());
}

SSHByteView SSHWireReader::readRest() {
    auto rest = bytes_.subspan(position_);
    position_ = bytes_.size();
    return rest;
}

void sshAppendByte(Bytes& out, uint8_t value) { out.push_back(value); }
void sshAppendBoolean(Bytes& out, bool value) { out.push_back(value ? 1 : 0); }

void sshAppendUInt32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void sshAppendString(Bytes& out, SSHByteView value) {
    sshAppendUInt32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

void sshAppendString(Bytes& out, std::string_view value) {
    sshAppendString(out, SSHByteView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

void sshAppendNameList(Bytes& out, const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    sshAppendString(out, joined);
}

void sshAppendMPInt(Bytes& out, SSHByteView magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    const auto digits = magnitude.subspan(skip);
    const bool pad = !digits.empty() && (digits[0] & 0x80);
    sshAppendUInt32(out, static_cast<uint32_t>(digits.size() + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), digits.begin(), digits.end());
}

} // namespace muvelo
