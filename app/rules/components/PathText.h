#pragma once

// Path texts as the rule code takes them apart: the extension as the desktop's file manager gives it
// ("X.app/" has "app", ".hidden" has none), the last component, and lexical standardisation that never
// touches the disk (symbolic links stay as written).

#include <string>
#include <string_view>

namespace muvelo::rulepaths {

// The last path component, trailing slashes ignored ("/a/b/" gives "b", "/" gives "/").
std::string lastComponent(std::string_view path);
// The extension of the last component, without its dot; empty when the name has none or starts with
// its only dot.
std::string extension(std::string_view path);
// The last component without its extension.
std::string nameWithoutExtension(std::string_view path);
// `folder` joined with `name` by exactly one "/".
std::string joined(std::string_view folder, std::string_view name);
// "." and ".." removed, repeated slashes joined, no trailing slash; ".." above the root stays at the root.
std::string standardized(std::string_view path);
std::string lowered(std::string_view text);

} // namespace muvelo::rulepaths
