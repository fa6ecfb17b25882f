#pragma once

// The Host Keys text of an SSH proxy as the user types it (one key per line, comments and blank lines
// allowed), read into pins, and the three ways a public key is shown: its type name, its key line and
// its fingerprint, the last as ssh-keygen -lf prints it.

#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/protocols/ssh/SSHPublicKey.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

namespace SSHHostKeyText {

using LineResult = std::variant<SSHHostKeyPin, SSHHostKeyPinProblem>;

// Longest Host Keys text read; a longer one is one malformed line, so a pasted file cannot make the
// form parse megabytes on every keystroke.
inline constexpr std::size_t maximumTextBytes = 1 << 20;

// One result per line that counts, in line order. Private-key text anywhere gives the single
// privateKeyGiven problem; blank lines and lines beginning with "#" do not count.
std::vector<LineResult> parseText(std::string_view text);
std::vector<SSHHostKeyPin> pins(std::string_view text);
bool hasMalformedHostKeys(std::string_view text);
// A key pin of the same blob, or a fingerprint pin of the blob's digest; the kind is not compared.
bool isPinned(const std::vector<SSHHostKeyPin>& pins, const SSHPublicKey& key);
// How a pin is stored: a key pin as its key line, a fingerprint pin as "SHA256:" and unpadded Base64.
std::string storedText(const SSHHostKeyPin& pin);

std::string typeName(const SSHPublicKey& key);
// The type name, one space and the padded Base64 of the blob; no comment.
std::string keyLine(const SSHPublicKey& key);
// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string fingerprintText(const SSHPublicKey& key);

} // namespace SSHHostKeyText

} // namespace muvelo
