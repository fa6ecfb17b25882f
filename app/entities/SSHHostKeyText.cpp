/*
 * Reads host key text into pins and turns keys and pins back into text. parseText splits the text
 * at line breaks and passes each line that counts to SSHHostKeyPin::parse; pins and
 * hasMalformedHostKeys both run it, one keeping the pins and the other looking for problems, so
 * each call parses the whole text again. The SSHFields methods apply this to the draft's hostKeys,
 * where pin adds a key line unless a pin already matches the key.
 */
#include "app/entities/SSHHostKeyText.h"

#include "app/entities/ProxyDraft.h"
#include "platform/foundation/Bytes.h"

#include <algorithm>

namespace muvelo::SSHHostKeyText {

namespace {

// The length of the line break at `at`, 0 when none starts there: LF, VT, FF, CR (CR LF as one),
// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR in UTF-8.
std::size_t hostKeyBreakAt(std::string_view text, std::size_t at) {
    // char may be signed, and a byte such as 0xC2 would then be negative and never equal the
    // constants below.
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
    if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
        const unsigned char last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

std::string_view hostKeyTrimmed(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// Base64 uses "=" for padding only, so erasing every one loses no data: a 32-byte digest encodes
// to 44 characters and keeps 43.
std::string unpaddedBase64(const uint8_t* data, std::size_t size) {
    std::string text = base64Encoded(data, size);
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

} // namespace

std::vector<LineResult> parseText(std::string_view text) {
    // Tested first, so text taken for a private key is not quoted by the Malformed problem below.
    if (looksLikePrivateKey(text)) return {SSHHostKeyPinProblem{SSHHostKeyPinProblem::PrivateKeyGiven{}}};
    // Past this limit text[64] surely exists. UTF-8 continuation bytes look like 10xxxxxx, so the
    // cut walks back to a lead byte: with a three-byte character at 62 to 64 it stops at 62 and
    // keeps 62 bytes.
    if (text.size() > maximumTextBytes) {
        // Its start, cut before a character rather than inside one.
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        return {SSHHostKeyPinProblem{SSHHostKeyPinProblem::Malformed{std::string(text.substr(0, cut)) + "\u2026"}}};
    }
    std::vector<LineResult> results;
    std::size_t start = 0;
    // Sees `start` by reference, so the loop must call it before moving `start` past the break.
    const auto take = [&](std::size_t end) {
        const std::string_view line = hostKeyTrimmed(text.substr(start, end - start));
        if (!line.empty() && line.front() != '#') results.push_back(SSHHostKeyPin::parse(line));
    };
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t length = hostKeyBreakAt(text, at)) {
            take(at);
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    // The last line may have no break after it; when the text ends in a break this line is empty
    // and is dropped.
    take(text.size());
    return results;
}

std::vector<SSHHostKeyPin> pins(std::string_view text) {
    std::vector<SSHHostKeyPin> out;
    for (auto& result : parseText(text)) {
        if (auto* pin = std::get_if<SSHHostKeyPin>(&result)) out.push_back(std::move(*pin));
    }
    return out;
}

bool hasMalformedHostKeys(std::string_view text) {
    const auto results = parseText(text);
    return std::any_of(results.begin(), results.end(),
                       [](const LineResult& r) { return std::holds_alternative<SSHHostKeyPinProblem>(r); });
}

bool isPinned(const std::vector<SSHHostKeyPin>& pins, const SSHPublicKey& key) {
    return std::any_of(pins.begin(), pins.end(), [&](const SSHHostKeyPin& pin) { return pin.matches(key.blob); });
}

std::string storedText(const SSHHostKeyPin& pin) {
    if (const auto* key = std::get_if<SSHPublicKey>(&pin.value)) return keyLine(*key);
    const auto& digest = std::get<SSHHostKeyPin::Fingerprint>(pin.value);
    return "SHA256:" + unpaddedBase64(digest.data(), digest.size());
}

std::string typeName(const SSHPublicKey& key) { return key.kind.typeName(); }

std::string keyLine(const SSHPublicKey& key) { return typeName(key) + " " + base64Encoded(key.blob); }

std::string fingerprintText(const SSHPublicKey& key) { return sshFingerprint(key.blob); }

} // namespace muvelo::SSHHostKeyText

// The SSH fields' own uses of the text, beside the reader they rest on.
namespace muvelo {

std::vector<SSHHostKeyPin> ProxyDraft::SSHFields::pins() const { return SSHHostKeyText::pins(hostKeys); }

bool ProxyDraft::SSHFields::hasMalformedHostKeys(std::string_view text) { return SSHHostKeyText::hasMalformedHostKeys(text); }

void ProxyDraft::SSHFields::pin(const SSHPublicKey& key) {
    // A fingerprint pin of the key counts too, so such a key is not added a second time as a key
    // line.
    if (SSHHostKeyText::isPinned(pins(), key)) return;
    std::string_view kept = hostKeys;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!kept.empty() && blank(kept.front())) kept.remove_prefix(1);
    while (!kept.empty() && blank(kept.back())) kept.remove_suffix(1);
    const std::string line = SSHHostKeyText::keyLine(key);
    // `kept` is a view into hostKeys, so the new text is built in full before the assignment
    // replaces what the view points at.
    hostKeys = kept.empty() ? line : std::string(kept) + "\n" + line;
}

} // namespace muvelo
