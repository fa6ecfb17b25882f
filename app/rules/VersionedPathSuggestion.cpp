/*
 * Finds the version in a path and proposes a replacement that should outlast it. suggest expands
 * and resolves the path, tries the pnpm store layout first, and then tests the components from the
 * last one towards the root against a set of regular expressions. The patterns are compiled on
 * first use and shared by later calls. Each match writes its subject text into the shared pattern
 * object, so two matches on one pattern must not overlap.
 */
#include "app/rules/VersionedPathSuggestion.h"

#include "app/rules/RulePaths.h"
#include "platform/system/FileRead.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

namespace muvelo {

namespace {

// One pattern compiled once; a failed compile (which the fixed patterns never give) matches nothing.
class PathPattern {
public:
    explicit PathPattern(const char* pattern) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        // Dropping the pattern is what makes a failed compile match nothing: matcherFor returns
        // null without one, and both callers test for that.
        if (U_FAILURE(status)) pattern_.reset();
    }

    bool matchesWhole(const std::string& text) const {
        auto matcher = matcherFor(text);
        UErrorCode status = U_ZERO_ERROR;
        return matcher && matcher->matches(status) && U_SUCCESS(status);
    }

    // Capture group 1 of the first match.
    std::optional<std::string> firstGroup(const std::string& text) const {
        auto matcher = matcherFor(text);
        UErrorCode status = U_ZERO_ERROR;
        // A group can be read only after a successful find, so the three tests must stay in this
        // order.
        if (!matcher || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
        const icu::UnicodeString group = matcher->group(1, status);
        if (U_FAILURE(status)) return std::nullopt;
        std::string utf8;
        group.toUTF8String(utf8);
        return utf8;
    }

private:
    std::unique_ptr<icu::RegexMatcher> matcherFor(const std::string& text) const {
        if (!pattern_) return nullptr;
        // The text goes into a member because a local would be gone once the matcher is returned.
        // The next call overwrites it, so one matcher must be finished with before another is
        // requested.
        subject_ = icu::UnicodeString::fromUTF8(text);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(subject_, status));
        if (U_FAILURE(status)) return nullptr;
        return matcher;
    }

    std::unique_ptr<icu::RegexPattern> pattern_;
    // The matcher reads its subject in place; main actor only.
    mutable icu::UnicodeString subject_;
};

// Matches a component that is a version and nothing else: "1.2", "v20.11.0" or "3.4.1-beta.2". A
// lone "20" fails, since at least one dot is required.
const PathPattern& versionComponentPattern() {
    static const PathPattern p(R"(^v?\d+\.\d+(\.\d+)?(-[\w.+-]+)?$)");
    return p;
}
// Matches a date followed by a build word, such as "2024.05.17-ab12".
const PathPattern& datedBuildPattern() {
    static const PathPattern p(R"(^\d{4}\.\d{2}\.\d{2}-\w+$)");
    return p;
}
// Matches names such as "cpython-3.12.1-linux-x86_64-gnu", where the build target follows the
// version.
const PathPattern& cpythonBuildPattern() {
    static const PathPattern p(R"(^cpython-\d+\.\d+\.\d+-.+$)");
    return p;
}
// Finds a version at the end of a longer name. In "node-v20.11.0" the group holds "v20.11.0",
// without the separator before it.
const PathPattern& versionSuffixPattern() {
    static const PathPattern p(R"((?:^|[-_])(v?\d+\.\d+(?:\.\d+)?(?:-[\w.+-]+)?)$)");
    return p;
}
const PathPattern& pnpmEntryPattern() {
    static const PathPattern p(R"(^(?:@[^+@\/]+\+)?[^@\/]+@(\d[^_(\/]*))");
    return p;
}

// Case is ignored, so "Versions" counts as well as "versions".
bool isVersionManagerFolder(const std::string& name) {
    static const std::set<std::string> names{"versions", "releases", "builds", "dist", "node-versions"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return names.count(lower) > 0;
}

std::string canonicalOf(const std::string& expanded) { return platform::system::resolvedPathAsFarAsItExists(expanded); }

} // namespace

std::optional<std::string> VersionedPathSuggestion::versionSegmentOf(const std::string& component) {
    if (versionComponentPattern().matchesWhole(component)) return component;
    if (datedBuildPattern().matchesWhole(component)) return component;
    // Must come before the suffix pattern, which would also match such a name but return only the
    // part from "3.12.1" on, not the whole component.
    if (cpythonBuildPattern().matchesWhole(component)) return component;
    return versionSuffixPattern().firstGroup(component);
}

std::optional<std::string> VersionedPathSuggestion::pnpmEntryVersion(const std::string& entry) {
    return pnpmEntryPattern().firstGroup(entry);
}

std::optional<std::string> VersionedPathSuggestion::pnpmStablePath(const std::vector<std::string>& components, std::size_t pnpmAt) {
    std::vector<std::string> parts(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(pnpmAt));
    // A store that does not sit directly in a node_modules folder gets one beside it, so
    // "/p/.pnpm/..." leads to "/p/node_modules/...".
    if (parts.empty() || parts.back() != "node_modules") parts.emplace_back("node_modules");
    // Skips three components: ".pnpm", the versioned entry and the node_modules folder inside it.
    for (std::size_t i = pnpmAt + 3; i < components.size(); ++i) parts.push_back(components[i]);
    const std::string stable = rulepaths::join(parts, parts.size());
    const std::string pnpmFolder = rulepaths::join(components, pnpmAt + 1);
    if (!platform::system::pathExists(stable)) return std::nullopt;
    const std::string resolved = canonicalOf(rulepaths::expandTilde(stable, platform::system::homeFolder()));
    const std::string inside = pnpmFolder.back() == '/' ? pnpmFolder : pnpmFolder + "/";
    // The stable path is offered only if it resolves to itself or into this same store. A link
    // leading elsewhere belongs to another installation. The slash at the end of `inside` keeps a
    // sibling such as ".pnpm-old" from passing.
    if (resolved == stable || resolved == pnpmFolder || resolved.rfind(inside, 0) == 0) return stable;
    return std::nullopt;
}

std::optional<VersionedPathSuggestion> VersionedPathSuggestion::pnpmSuggestion(const std::string& canonicalPath,
                                                                               const std::vector<std::string>& components) {
    const auto pnpm = std::find(components.begin(), components.end(), ".pnpm");
    if (pnpm == components.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(pnpm - components.begin());
    // The entry, its node_modules folder and the package must all follow ".pnpm", so at + 3 has to
    // be a valid index; the accesses below rely on it.
    if (at + 3 >= components.size()) return std::nullopt;
    if (components[at + 2] != "node_modules") return std::nullopt;
    auto version = pnpmEntryVersion(components[at + 1]);
    if (!version) return std::nullopt;
    // The replacement starts empty and stays so when no stable path is found. The version is still
    // reported then, so callers must expect a suggestion without a replacement.
    VersionedPathSuggestion suggestion{canonicalPath, *version, std::nullopt};
    if (auto stable = pnpmStablePath(components, at)) suggestion.replacement = VersionedPathReplacement::stablePath(*stable);
    return suggestion;
}

std::optional<VersionedPathSuggestion> VersionedPathSuggestion::suggest(const std::string& path) {
    const std::string expanded = rulepaths::expandTilde(path, platform::system::homeFolder());
    const std::string canonical = canonicalOf(expanded);
    if (canonical != expanded) return std::nullopt;
    const std::vector<std::string> parts = rulepaths::components(canonical);
    // The store layout goes first, because the general search would otherwise settle on a
    // versioned folder deeper inside the package. A result from here is final even without a
    // replacement.
    if (auto pnpm = pnpmSuggestion(canonical, parts)) return pnpm;
    // Runs from the last component down to index 1 and never tests index 0, so the version nearest
    // the file wins. Empty or single-component paths skip the loop.
    for (std::size_t i = parts.size(); i-- > 1;) {
        auto version = versionSegmentOf(parts[i]);
        if (!version) continue;
        std::string directory = rulepaths::join(parts, i);
        // Climbs past folders that merely collect versions: "/opt/tool/versions/1.2.3/bin/x" first
        // gives "/opt/tool/versions" and then "/opt/tool".
        while (directory != "/" && !directory.empty() && isVersionManagerFolder(rulepaths::lastComponent(directory))) {
            directory = rulepaths::parent(directory);
        }
        return VersionedPathSuggestion{canonical, *version, VersionedPathReplacement::directory(directory)};
    }
    return std::nullopt;
}

} // namespace muvelo
