#pragma once

// What keeps secrets out of the activity log and the app log when a text comes from outside the app's
// own fixed messages (an extension's answer, an error's description): a link's user part and the value
// of a password-like key are replaced. The app's fixed messages never carry a secret (AppLogMessages.h);
// this is for the texts they insert.

#include <string>
#include <string_view>

namespace muvelo {

// The placeholder a removed secret leaves.
inline constexpr std::string_view removedSecret = "<redacted>";

// `text` with, in order of appearance:
// - the user part of every link (`scheme://user:password@host` and `scheme://token@host`, as share links
//   carry a password or key there) replaced by the placeholder;
// - the value of every key named password, passwd, secret, token, psk, private_key or privateKey
//   (any case) written `key=value`, `"key": "value"` or `key:value` replaced by the placeholder; a
//   quoted value keeps its quotes. A key followed by a colon and a space is prose ("Failed to read
//   password: -25308") and is left alone unless the key is quoted.
// Linear in the text's length.
std::string withoutSecrets(std::string_view text);

} // namespace muvelo
