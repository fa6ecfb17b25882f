#pragma once

// A tool installed under a folder named after its version stops matching a rule on its exact path after
// an upgrade. This finds the version in a chosen path and proposes what survives upgrades: the stable
// path a package store keeps pointing at the current version, or the folder above all versions.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct VersionedPathReplacement {
    enum class Kind { directory, stablePath };
    Kind kind = Kind::directory;
    std::string path;
    static VersionedPathReplacement directory(std::string path) { return {Kind::directory, std::move(path)}; }
    static VersionedPathReplacement stablePath(std::string path) { return {Kind::stablePath, std::move(path)}; }
    friend bool operator==(const VersionedPathReplacement&, const VersionedPathReplacement&) = default;
};

struct VersionedPathSuggestion {
    std::string canonicalPath; // tilde-expanded, free of symbolic links
    std::string versionSegment;
    std::optional<VersionedPathReplacement> replacement;

    // None for a path chosen through a symbolic link, and for one without a version in it.
    static std::optional<VersionedPathSuggestion> suggest(const std::string& path);
    // The version one path component holds, if any.
    static std::optional<std::string> versionSegmentOf(const std::string& component);

    // The pnpm store layout (".pnpm/<name>@<version>/node_modules/<package>/...").
    static std::optional<VersionedPathSuggestion> pnpmSuggestion(const std::string& canonicalPath,
                                                                 const std::vector<std::string>& components);
    static std::optional<std::string> pnpmEntryVersion(const std::string& entry);
    static std::optional<std::string> pnpmStablePath(const std::vector<std::string>& components, std::size_t pnpmAt);

    friend bool operator==(const VersionedPathSuggestion&, const VersionedPathSuggestion&) = default;
};

} // namespace muvelo
