/*
 * Takes paths apart and puts them together purely as text: the file system is not asked, so ".."
 * is an ordinary piece. stem relies on extension and both on lastComponent, so the three agree on
 * what the last component is.
 */
#include "app/rules/RulePaths.h"

namespace muvelo::rulepaths {

namespace {

// The size check keeps the root: "/" stays "/", while "a//" becomes "a".
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

} // namespace

std::string lastComponent(std::string_view path) {
    path = withoutTrailingSlashes(path);
    if (path == "/") return "/";
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view path) {
    const std::string last = lastComponent(path);
    const auto dot = last.find_last_of('.');
    // ".profile" (dot at 0), "name." (nothing after the dot) and "name" all have no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

std::string stem(std::string_view path) {
    const std::string last = lastComponent(path);
    const std::string ext = extension(path);
    // "archive.tar.gz" has 14 characters and the extension "gz", so 14 - 2 - 1 = 11 are kept:
    // "archive.tar".
    return ext.empty() ? last : last.substr(0, last.size() - ext.size() - 1);
}

std::string parent(std::string_view path) {
    path = withoutTrailingSlashes(path);
    if (path == "/") return "/";
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    // A doubled separator leaves a slash after the cut: "/a//b" is cut to "/a/", then trimmed to
    // "/a".
    return std::string(withoutTrailingSlashes(path.substr(0, slash)));
}

std::string expandTilde(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    // substr(1) keeps the slash after the tilde; "~name" matches neither test and stays as it is.
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    return path;
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    std::size_t start = 0;
    // After a trailing slash, start equals the size; that last piece is empty, is skipped, and
    // ends the loop.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// count limits how many parts are used, and one beyond the end is harmless: {"/", "a", "b"} with 2
// gives "/a".
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (parts[i] == "/") {
            path = "/";
            continue;
        }
        if (!path.empty() && path.back() != '/') path += '/';
        path += parts[i];
    }
    return path;
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string out(folder);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // An empty folder also gets the slash, so "" and "a" give "/a".
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A to Z pass through, so UTF-8 sequences stay whole and the locale plays no
        // part.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace muvelo::rulepaths
