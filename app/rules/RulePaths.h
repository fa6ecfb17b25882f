#pragma once

// Path texts as the rules read them: the last component and extension of a path whatever slashes end
// it ("X.app/" has the extension "app", ".hidden" none), the parent folder, and a leading tilde
// expanded to the home folder.

#include <string>
#include <string_view>
#include <vector>

namespace muvelo::rulepaths {

// The last component, trailing slashes ignored; "/" for the root.
std::string lastComponent(std::string_view path);
// The text after the last "." of the last component, when that dot is not its first character.
std::string extension(std::string_view path);
// The last component without its extension (and the dot).
std::string stem(std::string_view path);
// The path without its last component: "/" for a component right under the root, "" for a bare name.
std::string parent(std::string_view path);
// "~" and "~/..." with the home folder in front; any other text unchanged.
std::string expandTilde(const std::string& path, const std::string& home);
// "/" followed by the non-empty pieces of an absolute path; a relative path gives its pieces.
std::vector<std::string> components(std::string_view path);
// The path of components made by `components` (a first "/" stays the root).
std::string join(const std::vector<std::string>& parts, std::size_t count);
// `folder` joined with `name` by exactly one "/".
std::string joined(std::string_view folder, std::string_view name);
// ASCII letters in lower case.
std::string lowered(std::string_view text);

} // namespace muvelo::rulepaths
