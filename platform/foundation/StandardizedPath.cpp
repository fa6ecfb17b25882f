/*
 * Standardises a path in one pass over its text, without asking the file system. Both other
 * readings reuse keptRelative by putting a "/" in front.
 */
#include "platform/foundation/StandardizedPath.h"

#include <vector>

namespace muvelo {

namespace {

std::string keptRelative(std::string_view path) {
    if (path.empty()) return std::string();
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> pieces;
    std::size_t leadingUps = 0;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." with nothing left to cancel counts only in a relative path: "a/../../b"
            // becomes "../b", while "/../b" becomes "/b".
            if (!pieces.empty()) pieces.pop_back();
            else if (!absolute) ++leadingUps;
            continue;
        }
        pieces.push_back(piece);
    }
    std::string out;
    if (absolute) out = "/";
    for (std::size_t i = 0; i < leadingUps; ++i) out += i == 0 ? ".." : "/..";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += pieces[i];
    }
    if (out.empty()) out = ".";
    return out;
}

} // namespace

std::string standardizedPath(std::string_view path, RelativePath relative) {
    if (relative == RelativePath::kept || path.starts_with('/')) return keptRelative(path);
    // The added slash is what stops ".." at the root. Taking it off again turns "/" into "", so a
    // rooted path can come back empty.
    const std::string underRoot = keptRelative("/" + std::string(path));
    return relative == RelativePath::absolute ? underRoot : underRoot.substr(1);
}

} // namespace muvelo
