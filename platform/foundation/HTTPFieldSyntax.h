#pragma once

// HTTP/1.1 field syntax, strictly, for every reader of a request head: each must take one the same way.

#include <string_view>

namespace muvelo {

// A token (method, field name, transfer coding): one or more tchar.
bool isHTTPToken(std::string_view text);

// A field line: a token name, the colon right after it, a value of visible characters, spaces, tabs
// and obs-text, with the spaces around it trimmed. False when malformed.
bool parseHTTPFieldLine(std::string_view line, std::string_view& name, std::string_view& value);

// What a field value, a chunk extension or a trailer may hold: no control characters but the tab.
inline bool isHTTPTextChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

} // namespace muvelo
