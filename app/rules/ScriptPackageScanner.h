#pragma once

// Scripts that an interpreter runs, found where this system's runtimes keep them, as targets a rule can
// name: the executables that global Node packages declare, Python programs in the usual program
// folders (recognised by their first 128 bytes) and Python packages that can be run as modules. Only
// reads; nothing fails, whatever cannot be read is passed over.

#include "platform/foundation/UUID.h"

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ScannedScript {
    UUID id = UUID::random();
    std::string name;
    std::string description;
    std::string scriptPath;
    std::string runtime;      // "node" or "python3"
    std::string runtimeLabel; // "Node" or "Python"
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
    std::vector<ScannedScript> scripts; // by name, as the lists order names
    friend bool operator==(const ScannedPackage&, const ScannedPackage&) = default;
};

class ScriptPackageScanner {
public:
    struct Folders {
        // Folders of global node_modules; a folder of a Node version manager (its path holds ".nvm" or
        // "fnm") holds one version per entry, each with lib/node_modules.
        std::vector<std::string> nodeGlobal;
        // Folders of programs, looked at one level deep.
        std::vector<std::string> scriptFolders;
        // Folders whose entries are program folders (pipx's venvs: <venv>/bin).
        std::vector<std::string> venvFolders;
        // site-packages and dist-packages folders; a folder "lib/python3.*" pattern is given as its parent
        // with `pythonLibParents`.
        std::vector<std::string> sitePackages;
        // Folders holding python3.* folders, each with site-packages.
        std::vector<std::string> pythonLibParents;

        // Where Debian and the user's own installs put them, under `home`.
        static Folders standard(const std::string& home);
    };

    // Bounds on what one scan looks at.
    static constexpr std::size_t maximumEntriesPerFolder = 20000;
    static constexpr std::size_t maximumManifestBytes = 1u << 20;
    static constexpr std::size_t headBytes = 128;

    explicit ScriptPackageScanner(Folders folders);

    // Both scans, the summary logged, sorted by name (stable; equal names keep Node before Python).
    std::vector<ScannedScript> scanAll() const;
    std::vector<ScannedScript> scanNodePackages() const;
    std::vector<ScannedScript> scanPythonScripts() const;
    static std::vector<ScannedScript> scanNodeModulesFolder(const std::string& folder);
    static std::optional<std::vector<ScannedScript>> readPackage(const std::string& packageFolder);
    // One package per distinct package folder, its values from its first script, sorted by name; its
    // scripts sorted the same way.
    static std::vector<ScannedPackage> groupIntoPackages(const std::vector<ScannedScript>& scripts);

    // Whether `bytes` are whole UTF-8 (no cut or overlong sequence, no surrogate).
    static bool isValidUTF8(std::string_view bytes);
    // The ordering of names in the lists: localized, case-insensitive.
    static bool nameOrdersBefore(const std::string& a, const std::string& b);

private:
    Folders folders_;
};

} // namespace muvelo
