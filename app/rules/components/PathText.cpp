/*
 * Takes path texts apart and puts them together purely as characters, without asking the disk. The
 * extension functions build on lastComponent and so share its treatment of trailing slashes.
 * Results are owned strings and may outlive the views passed in.
 */
#include "app/rules/components/PathText.h"

#include <vector>

namespace muvelo::rulepaths {

std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view path) {
    const std::string name = lastComponent(path);
    const auto dot = name.rfind('.');
    // A dot at either end of the name starts no extension: ".hidden", "name." and ".." give none,
    // while "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

std::string nameWithoutExtension(std::string_view path) {
    const std::string name = lastComponent(path);
    const std::string ext = extension(name);
    // The extra 1 removes the dot, so "a.tar.gz" gives "a.tar".
    return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string out(folder);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // The root keeps its own slash, so "/" and "x" give "/x" and not "//x". An empty folder also
    // gives "/x".
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string standardized(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> pieces;
    // Counts the ".." pieces of a relative path that have nothing left to cancel. For
    // "../a/../../b" it reaches 2 and the result is "../../b".
    std::size_t ups = 0;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // Cancels the piece before it if there is one. In an absolute path a surplus ".." is
            // simply dropped.
            if (!pieces.empty()) pieces.pop_back();
            else if (!absolute) ++ups;
            continue;
        }
        pieces.push_back(piece);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < ups; ++i) out += i == 0 ? ".." : "/..";
    for (const auto piece : pieces) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += piece;
    }
    // A relative path that cancels out completely, such as "a/..", becomes "." so that only empty
    // input gives an empty result.
    return out.empty() ? "." : out;
}

// Changes ASCII letters only. The bytes of other UTF-8 characters pass unchanged, and the locale
// has no influence.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace muvelo::rulepaths
