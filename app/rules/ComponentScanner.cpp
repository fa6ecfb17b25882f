#include "app/rules/ComponentScanner.h"

#include "app/rules/RulePaths.h"
#include "platform/foundation/StandardizedPath.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Bundle.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileRead.h"
#include "platform/system/PropertyList.h"

#include <algorithm>

namespace muvelo {
namespace {

using platform::system::EntryType;

bool componentsHasExtension(const auto& set, const std::string& lowered) {
    return !lowered.empty() && std::find(set.begin(), set.end(), lowered) != set.end();
}

// Whether `path` lies inside a nested bundle below `root`.
bool componentsIsInsideBundle(const std::string& path, const std::string& root) {
    if (!path.starts_with(root)) return false;
    std::string_view rest = std::string_view(path).substr(root.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty()) continue;
        if (componentsHasExtension(ComponentScanner::bundleExtensions, rulepaths::lowered(rulepaths::extension(piece)))) {
            return true;
        }
    }
    return false;
}

// The first value of `key` (written with its "=") in `group` of a key file: a desktop entry or a
// Flatpak's metadata, a few kilobytes each; anything larger is no such file.
std::optional<std::string> componentsKeyOfGroup(const std::string& path, std::string_view group, std::string_view key) {
    const auto text = platform::system::readFile(path, 64u << 10);
    if (!text.value) return std::nullopt;
    bool inGroup = false;
    std::string_view rest(*text.value);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("[")) {
            inGroup = line == group;
            continue;
        }
        if (inGroup && line.starts_with(key)) return std::string(line.substr(key.size()));
    }
    return std::nullopt;
}

// Where installers put an app's folder of its own.
constexpr std::array<std::string_view, 3> componentsInstallRoots{"/opt/", "/usr/lib/", "/usr/local/lib/"};

// Folders whose programs belong to many apps: a program there has no parts of its own.
constexpr std::array<std::string_view, 8> componentsSharedProgramFolders{
    "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/usr/libexec"};

// The words of a file's name, lowered: split at anything but letters and digits, where letters meet
// digits and where a capital starts a word ("VSCode-linux-x64": vs, code, linux, x, 64).
std::vector<std::string> componentsNameWords(std::string_view name) {
    const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!isLower(c) && !isUpper(c) && !isDigit(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        if (!word.empty()) {
            const char before = name[i - 1];
            const bool nextLower = i + 1 < name.size() && isLower(name[i + 1]);
            const bool startsWord = (isDigit(c) != isDigit(before)) || (isUpper(c) && isLower(before)) ||
                                    (isUpper(c) && isUpper(before) && nextLower);
            if (startsWord) {
                words.push_back(std::move(word));
                word.clear();
            }
        }
        word.push_back(isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Whether a folder's name carries `name` as whole words ("Editor-1.2" for "editor"): a folder named
// after its program or app is that app's own, where a folder of downloads or tools is nobody's.
bool componentsFolderNamedAfter(std::string_view folderName, std::string_view name) {
    const auto folderWords = componentsNameWords(folderName);
    const auto nameWords = componentsNameWords(name);
    if (nameWords.empty() || nameWords.size() > folderWords.size()) return false;
    std::size_t letters = 0;
    for (const auto& word : nameWords) letters += word.size();
    if (letters < 2) return false;
    return std::search(folderWords.begin(), folderWords.end(), nameWords.begin(), nameWords.end()) != folderWords.end();
}

// The folder of one app that `path` lies in by a layout made for one app each: an AppImage's mount
// (<tmp>/.mount_<name><random>) or an app's data folder (~/.local/share/<app>), whose programs are that
// app's wherever they sit below it.
std::optional<std::string> componentsPerAppFolderOf(const std::string& path) {
    const auto parts = rulepaths::components(path);
    // The last piece is the program itself, never the folder.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].starts_with(".mount_") && parts[i].size() > 7) return rulepaths::join(parts, i + 1);
        // The trash holds whatever was thrown away, a folder of many apps' files.
        if (i >= 2 && parts[i - 2] == ".local" && parts[i - 1] == "share" && parts[i] != "Trash") {
            return rulepaths::join(parts, i + 1);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ComponentScanner::ComponentType> ComponentScanner::componentType(int rawValue) {
    if (rawValue < 1 || rawValue > 6) return std::nullopt;
    return static_cast<ComponentType>(rawValue);
}

AppType ComponentScanner::ruleType(ComponentType type) {
    switch (type) {
    case ComponentType::mainApp: return AppType::app;
    case ComponentType::helperApp: return AppType::helperApp;
    case ComponentType::xpcService: return AppType::xpcService;
    case ComponentType::appExtension: return AppType::appExtension;
    case ComponentType::frameworkXPC: return AppType::xpcService;
    case ComponentType::machOExecutable: return AppType::cli;
    }
    return AppType::cli;
}

std::vector<ComponentScanner::ScannedComponent> ComponentScanner::ScanResult::allComponents() const {
    if (!mainApp) return components;
    std::vector<ScannedComponent> all{*mainApp};
    for (const auto& c : components) {
        if (c.type != ComponentType::mainApp) all.push_back(c);
    }
    return all;
}

ComponentScanner::ComponentScanner(const SignatureExtractor& signatures, asio::any_io_executor background)
    : ComponentScanner(signatures, std::move(background), Bounds{}) {}

ComponentScanner::ComponentScanner(const SignatureExtractor& signatures, asio::any_io_executor background, Bounds bounds)
    : signatures_(signatures), background_(std::move(background)), bounds_(bounds) {}

asio::awaitable<ComponentScanner::ScanResult> ComponentScanner::scan(std::string appPath) const {
    const ComponentScanner* scanner = this;
    auto walkThere = [scanner, path = std::move(appPath)]() -> asio::awaitable<ScanResult> { co_return scanner->walk(path); };
    // A strand of its own: one work item per scan, several scans side by side.
    auto there = platform::runtime::makeStrand(background_);
    co_return co_await platform::runtime::runOn(std::move(there), walkThere);
}

ComponentScanner::ScanResult ComponentScanner::walk(const std::string& appPath) const {
    // Before the extension: an app id's last piece can read as one ("org.example.desktop").
    if (const auto app = flatpakAppAt(appPath)) {
        if (app->isFolder) return walkFlatpak(app->folder, app->id, std::nullopt, appPath);
        return walkFlatpak(app->folder, app->id, std::nullopt, appPath, standardizedPath(appPath));
    }
    const std::string extension = rulepaths::extension(appPath);
    if (extension == "app") return walkBundle(appPath);
    if (extension == "desktop") return walkDesktopEntry(appPath);
    return walkInstalledProgram(appPath);
}

bool ComponentScanner::scansForComponents(const std::optional<std::string>& appPath) {
    if (!appPath) return false;
    // A Flatpak app's own folder (<installation>/flatpak/app/<app id>) or a program in it.
    const auto parts = rulepaths::components(*appPath);
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i] == "flatpak" && parts[i + 1] == "app" && parts[i + 2].find('.') != std::string::npos) return true;
    }
    // A bare suffix names nothing.
    return (appPath->size() > 4 && appPath->ends_with(".app")) || (appPath->size() > 8 && appPath->ends_with(".desktop"));
}

bool ComponentScanner::findsComponents(AppType type, const std::optional<std::string>& appPath) {
    switch (type) {
    case AppType::app: return scansForComponents(appPath);
    case AppType::cli: return appPath && systemInstallFolderOf(*appPath).has_value();
    case AppType::helperApp:
    case AppType::xpcService:
    case AppType::appExtension:
    case AppType::script:
    case AppType::package:
    case AppType::directory:
    case AppType::bundlePrefix:
    case AppType::unknown: return false;
    }
    return false;
}

std::optional<std::string> ComponentScanner::desktopEntryExec(const std::string& entryPath) {
    return componentsKeyOfGroup(entryPath, "[Desktop Entry]", "Exec=");
}

std::optional<std::string> ComponentScanner::desktopEntryProgram(const std::string& entryPath) {
    const auto exec = desktopEntryExec(entryPath);
    if (!exec) return std::nullopt;
    const auto program = platform::system::DesktopEntryIndex::execProgram(*exec);
    if (!program || program->empty()) return std::nullopt;
    std::optional<std::string> found;
    if (program->front() == '/') {
        found = *program;
    } else if (program->find('/') == std::string::npos) {
        for (const std::string& folder : platform::system::DesktopEntryIndex::standardOptions().searchPath) {
            const std::string candidate = rulepaths::joined(folder, *program);
            if (platform::system::isExecutable(candidate)) {
                found = candidate;
                break;
            }
        }
    }
    if (!found || !platform::system::pathExists(*found)) return std::nullopt;
    // A launcher link in a shared folder leads to the program's own install folder.
    return platform::system::resolvedPathAsFarAsItExists(*found);
}

ComponentScanner::ScanResult ComponentScanner::walkDesktopEntry(const std::string& entryPath) const {
    // A Flatpak's entry starts `flatpak run`, a program shared by every Flatpak: its parts are the app's.
    if (const auto exec = componentsKeyOfGroup(entryPath, "[Desktop Entry]", "Exec=")) {
        if (const auto run = flatpakRunOf(*exec)) {
            if (const auto folder = flatpakAppFolder(run->appID)) return walkFlatpak(*folder, run->appID, run->command, entryPath);
        }
    }
    const auto program = desktopEntryProgram(entryPath);
    if (!program) {
        ScanResult empty;
        empty.appBundlePath = entryPath;
        return empty;
    }
    const auto name = componentsKeyOfGroup(entryPath, "[Desktop Entry]", "Name=");
    ScanResult result = walkInstalledProgram(*program, name.value_or(std::string()));
    result.appBundlePath = entryPath;
    return result;
}

std::optional<ComponentScanner::ScannedComponent> ComponentScanner::readBundle(const std::string& url, ComponentType type,
                                                                                 bool allowFlatLayout) const {
    std::string plist = rulepaths::joined(url, "Contents/Info.plist");
    if (allowFlatLayout && !platform::system::pathExists(plist)) plist = rulepaths::joined(url, "Info.plist");
    const auto strings = platform::system::PropertyList::readFile(plist);
    if (!strings) return std::nullopt;
    const auto identifier = strings->find("CFBundleIdentifier");
    if (identifier == strings->end()) return std::nullopt;
    std::string name;
    if (auto it = strings->find("CFBundleName"); it != strings->end()) name = it->second;
    else if (auto display = strings->find("CFBundleDisplayName"); display != strings->end()) name = display->second;
    else name = rulepaths::stem(url);
    return ScannedComponent{identifier->second, identifier->second, name, url, type, signatures_.signingIdentifierIfAny(url)};
}

std::vector<ComponentScanner::ScannedComponent> ComponentScanner::scanBundles(const std::string& folder, std::string_view extension,
                                                                                ComponentType type) const {
    std::vector<ScannedComponent> found;
    if (!platform::system::pathExists(folder)) return found;
    const auto names = platform::system::listFolder(folder, bounds_.maximumEntries);
    if (!names) return found;
    for (const auto& name : *names.value) {
        if (rulepaths::extension(name) != extension) continue;
        if (auto component = readBundle(rulepaths::joined(folder, name), type, true)) found.push_back(std::move(*component));
    }
    return found;
}

void ComponentScanner::addIfNew(ScannedComponent candidate, std::vector<ScannedComponent>& out, Seen& seen) {
    if (seen.paths.contains(candidate.path)) return;
    if (candidate.signatureIdentifier && seen.identifiers.contains(*candidate.signatureIdentifier)) return;
    seen.paths.insert(candidate.path);
    if (candidate.signatureIdentifier) seen.identifiers.insert(*candidate.signatureIdentifier);
    if (candidate.type != ComponentType::machOExecutable) seen.identifiers.insert(candidate.bundleID);
    out.push_back(std::move(candidate));
}

std::vector<ComponentScanner::ScannedComponent> ComponentScanner::scanExecutables(const std::string& root, Seen seen,
                                                                                   bool ownIdentifiers) const {
    std::vector<ScannedComponent> found;
    if (platform::system::entryTypeNotFollowingLinks(root) != EntryType::folder) return found;
    // Depth first in listing order, as a recursive enumeration gives it: a folder's entries come
    // right after the folder. Links are never descended into, so no loop can form.
    struct Pending {
        std::string path;
        std::size_t depth;
    };
    std::vector<Pending> stack{{root, 0}};
    std::size_t looked = 0;
    while (!stack.empty()) {
        const Pending folder = std::move(stack.back());
        stack.pop_back();
        const auto names = platform::system::listFolder(folder.path, bounds_.maximumEntries);
        if (!names) continue;
        std::vector<Pending> below;
        for (const auto& name : *names.value) {
            if (++looked > bounds_.maximumEntries) return found;
            if (name.starts_with(".")) continue;
            const std::string path = rulepaths::joined(folder.path, name);
            const std::string ext = rulepaths::lowered(rulepaths::extension(name));
            if (componentsHasExtension(bundleExtensions, ext)) continue;
            const EntryType type = platform::system::entryTypeNotFollowingLinks(path);
            if (type == EntryType::folder) {
                if (folder.depth + 1 <= bounds_.maximumDepth) below.push_back({path, folder.depth + 1});
                continue;
            }
            if (type != EntryType::regular) continue;
            if (seen.paths.contains(path)) continue;
            if (componentsIsInsideBundle(path, root)) continue;
            if (componentsHasExtension(libraryExtensions, ext)) continue;
            if (!platform::system::isExecutable(path)) continue;
            if (!SignatureExtractor::isExecutable(SignatureExtractor::machOKind(path))) continue;
            const auto identifier = ownIdentifiers ? signatures_.signingIdentifierIfAny(path) : std::nullopt;
            if (identifier && seen.identifiers.contains(*identifier)) continue;
            found.push_back({path, identifier.value_or(name), name, path, ComponentType::machOExecutable, identifier});
            seen.paths.insert(path);
            if (identifier) seen.identifiers.insert(*identifier);
        }
        // Folders met in this listing are walked before what was pending, in their listing order.
        for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(std::move(*it));
    }
    return found;
}

ComponentScanner::ScanResult ComponentScanner::walkBundle(const std::string& bundlePath) const {
    ScanResult result;
    result.appBundlePath = bundlePath;
    const std::string contents = rulepaths::joined(bundlePath, "Contents");
    Seen seen;
    result.mainApp = readBundle(bundlePath, ComponentType::mainApp, false);
    if (result.mainApp) addIfNew(*result.mainApp, result.components, seen);
    const auto offer = [&](std::vector<ScannedComponent> candidates) {
        for (auto& c : candidates) addIfNew(std::move(c), result.components, seen);
    };
    offer(scanBundles(rulepaths::joined(contents, "Frameworks"), "app", ComponentType::helperApp));
    offer(scanBundles(rulepaths::joined(contents, "XPCServices"), "xpc", ComponentType::xpcService));
    offer(scanBundles(rulepaths::joined(contents, "PlugIns"), "appex", ComponentType::appExtension));
    for (const char* base : {"Frameworks", "SharedFrameworks"}) {
        const std::string baseFolder = rulepaths::joined(contents, base);
        if (!platform::system::pathExists(baseFolder)) continue;
        const auto names = platform::system::listFolder(baseFolder, bounds_.maximumEntries);
        if (!names) continue;
        for (const auto& name : *names.value) {
            if (rulepaths::extension(name) != "framework") continue;
            const std::string framework = rulepaths::joined(baseFolder, name);
            for (const char* sub : {"XPCServices", "Versions/A/XPCServices", "Versions/Current/XPCServices"}) {
                offer(scanBundles(rulepaths::joined(framework, sub), "xpc", ComponentType::frameworkXPC));
            }
        }
    }
    for (auto& c : scanExecutables(contents, seen)) result.components.push_back(std::move(c));
    return result;
}

ComponentScanner::ScanResult ComponentScanner::walkInstalledProgram(const std::string& executablePath, std::string_view appName) const {
    ScanResult result;
    result.appBundlePath = executablePath;
    if (platform::system::entryTypeNotFollowingLinks(executablePath) != EntryType::regular) return result;
    if (!SignatureExtractor::isExecutable(SignatureExtractor::machOKind(executablePath))) return result;
    const std::string name = rulepaths::lastComponent(executablePath);
    const auto identifier = signatures_.signingIdentifierIfAny(executablePath);
    result.mainApp = ScannedComponent{identifier.value_or(name), identifier.value_or(name), name, executablePath,
                                      ComponentType::mainApp, identifier};
    Seen seen;
    addIfNew(*result.mainApp, result.components, seen);
    const auto folder = installFolderOf(executablePath, appName);
    if (!folder) return result;
    for (auto& c : scanExecutables(*folder, seen)) result.components.push_back(std::move(c));
    return result;
}

std::optional<ComponentScanner::FlatpakRun> ComponentScanner::flatpakRunOf(std::string_view exec) {
    // Flatpak writes its entries' command lines itself, as plain words.
    std::vector<std::string_view> words;
    while (!exec.empty() && words.size() < 32) {
        const auto start = exec.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        exec.remove_prefix(start);
        const auto end = exec.find_first_of(" \t");
        words.push_back(exec.substr(0, end));
        exec = end == std::string_view::npos ? std::string_view() : exec.substr(end);
    }
    if (words.size() < 3 || rulepaths::lastComponent(words[0]) != "flatpak" || words[1] != "run") return std::nullopt;
    FlatpakRun run;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word.starts_with("--command=")) {
            run.command = std::string(word.substr(10));
        } else if (!word.starts_with("-")) {
            // The app id: dotted, and never a path.
            if (word.find('.') == std::string_view::npos || word.find('/') != std::string_view::npos) return std::nullopt;
            run.appID = std::string(word);
            return run;
        }
    }
    return std::nullopt;
}

std::optional<ComponentScanner::FlatpakAt> ComponentScanner::flatpakAppAt(const std::string& path) const {
    const std::string standard = standardizedPath(path);
    for (const std::string& root : signatures_.identities().flatpakRoots) {
        if (root.empty()) continue;
        const std::string apps = rulepaths::joined(standardizedPath(root), "app") + "/";
        if (!standard.starts_with(apps)) continue;
        const auto slash = standard.find('/', apps.size());
        const std::string id = standard.substr(apps.size(), slash == std::string::npos ? std::string::npos : slash - apps.size());
        if (id.empty() || id.find('.') == std::string::npos) continue;
        return FlatpakAt{id, apps + id, slash == std::string::npos};
    }
    return std::nullopt;
}

std::optional<std::string> ComponentScanner::flatpakAppFolder(const std::string& appID) const {
    if (appID.find('/') != std::string::npos || appID.find('.') == std::string::npos || appID.starts_with(".")) return std::nullopt;
    for (const std::string& root : signatures_.identities().flatpakRoots) {
        if (root.empty()) continue;
        const std::string folder = rulepaths::joined(rulepaths::joined(root, "app"), appID);
        if (platform::system::isFolder(folder)) return folder;
    }
    return std::nullopt;
}

ComponentScanner::ScanResult ComponentScanner::walkFlatpak(const std::string& appFolder, const std::string& appID,
                                                           std::optional<std::string> command, const std::string& appPath,
                                                           const std::optional<std::string>& chosen) const {
    ScanResult result;
    result.appBundlePath = appPath;
    // The deployed version through its links, so that the paths hold across the app's updates; a
    // chosen program's own files folder, so that it is not met again by another path.
    const std::string active = rulepaths::joined(appFolder, "current/active");
    std::string files = rulepaths::joined(active, "files");
    std::string program;
    if (chosen) {
        program = *chosen;
        if (auto folder = installFolderOf(*chosen)) files = *folder;
    } else {
        if (!command) command = componentsKeyOfGroup(rulepaths::joined(active, "metadata"), "[Application]", "command=");
        // The sandbox sees the files at /app; a bare name is looked up in its bin folder.
        if (command && command->starts_with("/app/")) program = rulepaths::joined(files, command->substr(5));
        else if (command && !command->empty() && command->find('/') == std::string::npos) program = rulepaths::joined(files, "bin/" + *command);
    }
    Seen seen;
    if (!program.empty() && platform::system::entryTypeNotFollowingLinks(program) == EntryType::regular &&
        SignatureExtractor::isExecutable(SignatureExtractor::machOKind(program))) {
        result.mainApp = ScannedComponent{appID, appID, rulepaths::lastComponent(program), program, ComponentType::mainApp, appID};
        addIfNew(*result.mainApp, result.components, seen);
    }
    // Every file of the app carries its app id; each program is named by its own file instead.
    for (auto& c : scanExecutables(files, seen, false)) result.components.push_back(std::move(c));
    return result;
}

std::optional<std::string> ComponentScanner::systemInstallFolderOf(const std::string& executablePath) {
    const std::string path = standardizedPath(executablePath);
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A Flatpak app's deployed files: .../app/<id>/<arch>/<branch>/<commit>/files/...
    if (const auto at = path.find("/files/"); at != std::string::npos && path.find("/app/") < at) {
        return path.substr(0, at + 6);
    }
    for (std::string_view prefix : componentsInstallRoots) {
        if (!path.starts_with(prefix)) continue;
        const auto slash = path.find('/', prefix.size());
        if (slash == std::string::npos) return std::nullopt; // directly in the shared folder: no folder of its own
        const std::string folder = path.substr(0, slash);
        // Folders of the system's libraries and script runtimes are shared, not one app's.
        const std::string piece = rulepaths::lastComponent(folder);
        if (piece.find("-linux-") != std::string::npos || piece.starts_with("python") || piece == "node_modules") {
            return std::nullopt;
        }
        return folder;
    }
    return std::nullopt;
}

std::optional<std::string> ComponentScanner::installFolderOf(const std::string& executablePath, std::string_view appName) {
    if (auto folder = systemInstallFolderOf(executablePath)) return folder;
    const std::string path = standardizedPath(executablePath);
    if (path.empty() || path.front() != '/') return std::nullopt;
    // Within the installers' layouts the answer above is final: their shared folders hold no one app's parts.
    for (std::string_view prefix : componentsInstallRoots) {
        if (path.starts_with(prefix)) return std::nullopt;
    }
    if (auto folder = componentsPerAppFolderOf(path)) return folder;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) return std::nullopt;
    if (std::find(componentsSharedProgramFolders.begin(), componentsSharedProgramFolders.end(), parent) !=
        componentsSharedProgramFolders.end()) {
        return std::nullopt;
    }
    // Elsewhere (a user's own folder of a downloaded app) the program's folder holds its parts only when
    // it is named after the program or its app: a plain bin folder, a folder of downloads or of tools
    // holds other people's programs, which must not be routed by this app's rule.
    const std::string folderName = rulepaths::lastComponent(parent);
    if (folderName == "bin") return std::nullopt;
    const std::string program = rulepaths::lastComponent(path);
    const std::string programStem = rulepaths::stem(program);
    for (std::string_view name : {std::string_view(program), std::string_view(programStem), appName}) {
        if (componentsFolderNamedAfter(folderName, name)) return parent;
    }
    return std::nullopt;
}

} // namespace muvelo
