#pragma once

// Command-line programs written in Node or Python, as the script and package scanner finds them, and
// their grouping into packages.
// Least version: the scan of the Node package folders and Python script folders completes it
// (`ScriptPackageScanner::scanAll` behind `ScriptPackageSource`, ScriptPackageSource.h); until then a
// source is handed in.

#include "platform/foundation/UUID.h"

#include <string>
#include <vector>

namespace muvelo {

struct ScannedScript {
    UUID id = UUID::random();
    std::string name;
    std::string description;
    std::string scriptPath;
    std::string runtime;      // "node", "python3"
    std::string runtimeLabel; // "Node", "Python"
    std::string effectiveIdentifier;
    std::string packageDir;
    std::string packageName;
    std::string version;
    friend bool operator==(const ScannedScript&, const ScannedScript&) = default;
};

struct ScannedPackage {
    UUID id = UUID::random();
    std::string name;
    std::string description;
    std::string version;
    std::string packageDir;
    std::string runtimeLabel;
    std::vector<ScannedScript> scripts; // by name, as the desktop orders names
    friend bool operator==(const ScannedPackage&, const ScannedPackage&) = default;
};

struct ScriptPackageScanner {
    // One package per distinct package folder, its values from its first script, sorted by name
    // (letter case aside); its scripts sorted the same way.
    static std::vector<ScannedPackage> groupIntoPackages(const std::vector<ScannedScript>& scripts);
};

} // namespace muvelo
