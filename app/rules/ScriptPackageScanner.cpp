/*
 * Walks the configured folders and builds one flat list of scripts, first from the manifests of
 * Node packages, then from Python programs and runnable Python packages. Each helper answers a
 * missing or unreadable folder or file with an empty result, so one bad entry never stops the
 * scan. scanAll() joins and sorts both lists, and groupIntoPackages() later folds such a list into
 * packages by packageDir, the field that ties scripts together. The folder list is the only state
 * of a scanner and is not changed by scanning.
 */
#include "app/rules/ScriptPackageScanner.h"

#include "app/rules/RulePaths.h"
#include "app/shell/AppLog.h"
#include "app/shell/AppLogMessages.h"
#include "platform/foundation/BoundedJSON.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/system/FileRead.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <map>

namespace muvelo {
namespace {

// A manifest is a small object: a few levels suffice, and a deeper one is no manifest.
constexpr std::size_t scriptsManifestDepth = 32;

// A folder that cannot be listed counts as empty, which is why callers need not check that it
// exists.
std::vector<std::string> scriptsList(const std::string& folder) {
    auto names = platform::system::listFolder(folder, ScriptPackageScanner::maximumEntriesPerFolder);
    return names ? std::move(*names.value) : std::vector<std::string>{};
}

ScannedScript scriptsNode(std::string name, const std::string& packageFolder, const std::string& relative,
                          const std::string& packageName, const std::string& description, const std::string& version) {
    ScannedScript s;
    s.id = UUID::random();
    s.name = std::move(name);
    s.description = description;
    // The identifier below is built from this standardized path, not from the manifest's spelling,
    // so path and identifier agree.
    s.scriptPath = standardizedPath(rulepaths::joined(packageFolder, relative));
    s.runtime = "node";
    s.runtimeLabel = "Node";
    s.effectiveIdentifier = "node:" + s.scriptPath;
    s.packageDir = packageFolder;
    s.packageName = packageName;
    s.version = version;
    return s;
}

ScannedScript scriptsPython(const std::string& name, const std::string& path, const std::string& packageName,
                            const std::string& packageDir, const std::string& version) {
    ScannedScript s;
    s.id = UUID::random();
    s.name = name;
    s.scriptPath = path;
    s.runtime = "python3";
    s.runtimeLabel = "Python";
    s.effectiveIdentifier = "python3:" + path;
    s.packageDir = packageDir;
    s.packageName = packageName;
    s.version = version;
    return s;
}

// A program whose first 128 bytes are whole UTF-8, start with "#!" and name python anywhere.
bool scriptsIsPythonProgram(const std::string& path) {
    if (!platform::system::isExecutable(path)) return false;
    // A folder's execute bit means that it may be entered, so the test above alone does not rule
    // folders out.
    if (platform::system::isFolderNotLink(path)) return false;
    const auto head = platform::system::readFileRange(path, 0, ScriptPackageScanner::headBytes);
    if (!head) return false;
    const std::string& bytes = *head.value;
    if (!ScriptPackageScanner::isValidUTF8(bytes)) return false;
    return bytes.starts_with("#!") && bytes.find("python") != std::string::npos;
}

void scriptsFromProgramFolder(const std::string& folder, std::vector<ScannedScript>& out) {
    for (const auto& name : scriptsList(folder)) {
        const std::string path = rulepaths::joined(folder, name);
        // The program's own path serves as its package folder, so groupIntoPackages() gives each
        // program a package of its own. No version is known here.
        if (scriptsIsPythonProgram(path)) out.push_back(scriptsPython(name, path, name, path, ""));
    }
}

// Packages in a site-packages folder that run as a module: <package>/__main__.py, with the version of
// its <package>-<version>.dist-info when one is there.
void scriptsFromSitePackages(const std::string& folder, std::vector<ScannedScript>& out) {
    const auto names = scriptsList(folder);
    // Filled in a first pass over all names, since a package folder may be listed before its
    // dist-info folder. "Foo_Bar-1.2.dist-info" loses its 10-character ending, splits at the first
    // dash and is stored as "foo_bar" with "1.2".
    std::map<std::string, std::string> versions;
    for (const auto& name : names) {
        if (!name.ends_with(".dist-info")) continue;
        const std::string stem = name.substr(0, name.size() - 10);
        const auto dash = stem.find('-');
        if (dash == std::string::npos) continue;
        std::string project = rulepaths::lowered(stem.substr(0, dash));
        std::replace(project.begin(), project.end(), '-', '_');
        versions[project] = stem.substr(dash + 1);
    }
    for (const auto& name : names) {
        // A name with a dot is not taken as a package; this passes over hidden entries, the
        // dist-info folders and single-file modules such as "six.py".
        if (name.starts_with(".") || name.find('.') != std::string::npos) continue;
        const std::string packageDir = rulepaths::joined(folder, name);
        if (!platform::system::isFolderNotLink(packageDir)) continue;
        const std::string main = rulepaths::joined(packageDir, "__main__.py");
        // The file must be a regular one itself; a link named __main__.py does not count.
        if (platform::system::entryTypeNotFollowingLinks(main) != platform::system::EntryType::regular) continue;
        std::string key = rulepaths::lowered(name);
        // Found only when the folder bears the project's name, apart from case. The folder "yaml"
        // of the project "PyYAML" looks up "yaml", finds no "pyyaml" and gets an empty version.
        const auto version = versions.find(key);
        out.push_back(scriptsPython(name, main, name, packageDir, version == versions.end() ? "" : version->second));
    }
}

QCollator scriptsCollator() {
    QLocale locale;
    // The C locale has no language's ordering to offer, so English stands in for it.
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English);
    QCollator c{locale};
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
}

} // namespace

ScriptPackageScanner::Folders ScriptPackageScanner::Folders::standard(const std::string& home) {
    Folders f;
    f.nodeGlobal = {"/usr/lib/node_modules", "/usr/local/lib/node_modules"};
    f.scriptFolders = {"/usr/local/bin"};
    f.sitePackages = {"/usr/lib/python3/dist-packages", "/usr/local/lib/python3/dist-packages"};
    // Without a home these paths would start at the root, as in "/.local/bin", so they are left
    // out.
    if (!home.empty()) {
        f.nodeGlobal.push_back(home + "/.npm-global/lib/node_modules");
        f.nodeGlobal.push_back(home + "/.nvm/versions/node");
        f.nodeGlobal.push_back(home + "/.local/share/fnm/node-versions");
        f.scriptFolders.push_back(home + "/.local/bin");
        f.venvFolders.push_back(home + "/.local/share/pipx/venvs");
        f.pythonLibParents.push_back(home + "/.local/lib");
    }
    return f;
}

ScriptPackageScanner::ScriptPackageScanner(Folders folders) : folders_(std::move(folders)) {}

// Decodes one character at a time: the lead byte tells how many bytes follow, each of these adds
// six bits, and the finished code point is checked for its range. E2 82 AC starts with 2, grows to
// 0x82 and ends as 0x20AC, which is accepted. Empty input is valid.
bool ScriptPackageScanner::isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        // C0 and C1 fall through to the rejection, as they could only begin overlong forms of
        // ASCII, and so do stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
        else return false;
        // Checked before the bytes are read. With E2 82 at the very end, i + 2 equals the size and
        // the cut sequence is refused.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The first two tests refuse overlong forms: E0 80 80 decodes to 0, below 0x800. The last
        // one refuses F4 90 80 80, which decodes to 0x110000. Two-byte forms need no test, since
        // their lead starts at C2.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        // Surrogates fit the three-byte pattern, so they need their own test: ED A0 80 decodes to
        // 0xD800.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += extra + 1;
    }
    return true;
}

bool ScriptPackageScanner::nameOrdersBefore(const std::string& a, const std::string& b) {
    // Kept per thread, so that threads never share a collator and a sort does not build one for
    // each comparison. It holds the locale found at the thread's first use; a later change of the
    // default locale does not reach it.
    thread_local QCollator collator = scriptsCollator();
    return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
}

// Gives one script for each executable the manifest declares, and nullopt whenever there is none
// to give: no readable package.json, one too large or not an object, or no usable "bin".
std::optional<std::vector<ScannedScript>> ScriptPackageScanner::readPackage(const std::string& packageFolder) {
    // Asking for one byte more than allowed lets the check below tell a manifest of exactly
    // 1048576 bytes, which is accepted, from a longer one.
    const auto text = platform::system::readFile(rulepaths::joined(packageFolder, "package.json"), maximumManifestBytes + 1);
    if (!text || text.value->size() > maximumManifestBytes) return std::nullopt;
    const auto manifest = parseBoundedJSON(*text.value, nullptr, scriptsManifestDepth);
    if (!manifest || !manifest->is_object() || !manifest->contains("bin")) return std::nullopt;
    const auto textOf = [&](const char* key) -> std::optional<std::string> {
        const auto it = manifest->find(key);
        if (it == manifest->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A missing name, or one that is not a string, falls back to the folder's last component.
    const std::string name = textOf("name").value_or(rulepaths::lastComponent(packageFolder));
    const std::string description = textOf("description").value_or("");
    const std::string version = textOf("version").value_or("");
    const auto& bin = (*manifest)["bin"];
    std::vector<ScannedScript> scripts;
    if (bin.is_string()) {
        // A plain string declares a single executable, which takes the package's name.
        scripts.push_back(scriptsNode(name, packageFolder, bin.get<std::string>(), name, description, version));
    } else if (bin.is_object()) {
        // One value that is not a string discards the whole object, not just its own entry. An
        // empty object passes this test but yields no scripts, so it ends in nullopt below.
        const bool allTexts = std::all_of(bin.begin(), bin.end(), [](const auto& v) { return v.is_string(); });
        if (allTexts) {
            for (auto it = bin.begin(); it != bin.end(); ++it) {
                scripts.push_back(scriptsNode(it.key(), packageFolder, it->template get<std::string>(), name, description, version));
            }
        }
    }
    if (scripts.empty()) return std::nullopt;
    return scripts;
}

std::vector<ScannedScript> ScriptPackageScanner::scanNodeModulesFolder(const std::string& folder) {
    std::vector<ScannedScript> out;
    const auto take = [&](const std::string& packageFolder) {
        if (auto scripts = readPackage(packageFolder)) {
            for (auto& s : *scripts) out.push_back(std::move(s));
        }
    };
    for (const auto& name : scriptsList(folder)) {
        const std::string entry = rulepaths::joined(folder, name);
        if (name.starts_with("@")) {
            // An entry starting with "@" is a scope, not a package; its packages lie one level
            // deeper, as in "@scope/tool".
            for (const auto& sub : scriptsList(entry)) take(rulepaths::joined(entry, sub));
        } else {
            take(entry);
        }
    }
    return out;
}

std::vector<ScannedScript> ScriptPackageScanner::scanNodePackages() const {
    std::vector<ScannedScript> out;
    const auto append = [&](std::vector<ScannedScript> scripts) {
        for (auto& s : scripts) out.push_back(std::move(s));
    };
    for (const auto& folder : folders_.nodeGlobal) {
        if (!platform::system::pathExists(folder)) continue;
        if (folder.find(".nvm") != std::string::npos || folder.find("fnm") != std::string::npos) {
            for (const auto& version : scriptsList(folder)) {
                // With the folder ".nvm/versions/node" and an entry "v1", this gives
                // ".nvm/versions/node/v1/lib/node_modules".
                const std::string modules = rulepaths::joined(folder, version) + "/lib/node_modules";
                if (platform::system::pathExists(modules)) append(scanNodeModulesFolder(modules));
            }
        } else {
            append(scanNodeModulesFolder(folder));
        }
    }
    AppLog::data().info("ScriptPackageScanner: scanned Node packages, found " + std::to_string(out.size()));
    return out;
}

std::vector<ScannedScript> ScriptPackageScanner::scanPythonScripts() const {
    std::vector<ScannedScript> out;
    for (const auto& folder : folders_.scriptFolders) scriptsFromProgramFolder(folder, out);
    for (const auto& venvs : folders_.venvFolders) {
        for (const auto& venv : scriptsList(venvs)) scriptsFromProgramFolder(rulepaths::joined(venvs, venv) + "/bin", out);
    }
    for (const auto& folder : folders_.sitePackages) scriptsFromSitePackages(folder, out);
    for (const auto& parent : folders_.pythonLibParents) {
        for (const auto& name : scriptsList(parent)) {
            if (name.starts_with("python3.")) scriptsFromSitePackages(rulepaths::joined(parent, name) + "/site-packages", out);
        }
    }
    AppLog::data().info("ScriptPackageScanner: scanned Python scripts, found " + std::to_string(out.size()));
    return out;
}

std::vector<ScannedScript> ScriptPackageScanner::scanAll() const {
    std::vector<ScannedScript> all = scanNodePackages();
    // Python scripts are appended after the Node ones, and the stable sort below relies on this to
    // keep Node first among equal names.
    for (auto& s : scanPythonScripts()) all.push_back(std::move(s));
    const auto node = std::count_if(all.begin(), all.end(), [](const auto& s) { return s.runtimeLabel == "Node"; });
    const auto python = std::count_if(all.begin(), all.end(), [](const auto& s) { return s.runtimeLabel == "Python"; });
    AppLogMessages::scriptsFound(static_cast<std::int64_t>(all.size()), node, python);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return nameOrdersBefore(a.name, b.name); });
    return all;
}

std::vector<ScannedPackage> ScriptPackageScanner::groupIntoPackages(const std::vector<ScannedScript>& scripts) {
    std::vector<ScannedPackage> packages;
    // Maps a package folder to an index in packages. An index stays right when the vector grows,
    // where a pointer or reference would not.
    std::map<std::string, std::size_t> byFolder;
    for (const auto& s : scripts) {
        // emplace leaves an existing entry alone, so a known folder gives back its first index.
        // Scripts of folders X, Y, X get 0, 1, 0, and X ends up with two scripts in one package.
        auto [it, added] = byFolder.emplace(s.packageDir, packages.size());
        if (added) {
            packages.push_back(ScannedPackage{UUID::random(), s.packageName, s.description, s.version, s.packageDir, s.runtimeLabel, {}});
        }
        packages[it->second].scripts.push_back(s);
    }
    for (auto& p : packages) {
        std::stable_sort(p.scripts.begin(), p.scripts.end(), [](const auto& a, const auto& b) { return nameOrdersBefore(a.name, b.name); });
    }
    // Sorting moves the packages and makes the indexes in byFolder stale, so it has to wait until
    // every script is placed.
    std::stable_sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return nameOrdersBefore(a.name, b.name); });
    return packages;
}

} // namespace muvelo
