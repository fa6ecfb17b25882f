#pragma once

// A path standardised by its text alone: repeated slashes and "." pieces dropped, ".." resolved against
// the piece before it (never above "/"), no trailing slash. Links stay as written.

#include <string>
#include <string_view>

namespace muvelo {

// How a path that does not begin with "/" is read.
enum class RelativePath {
    kept,     // it stays relative and keeps its leading ".." pieces: "../a/./b" is "../a/b", "a/.." is "."
    rooted,   // under a root of its own, where ".." stops, and given back relative: "../a" is "a", "a/.." is ""
    absolute, // as if it began with "/": "a/b" is "/a/b", "" is "/"
};

// An empty path stays empty, unless read as absolute.
std::string standardizedPath(std::string_view path, RelativePath relative = RelativePath::kept);

} // namespace muvelo
