#pragma once

// The parts of one app that open connections under their own path: for an app bundle its helper apps,
// XPC services, extensions, framework XPC services and loose executables; for a program installed in a
// folder of its own (/opt/<app>, /usr/lib/<app>, a Flatpak's files/) the other programs in that folder.
// Only reads: whatever cannot be read is left out, nothing fails. Links are never followed into
// folders, and the walk is bounded in depth and in entries.

#include "app/rules/SignatureExtractor.h"
#include "shared/model/AppType.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo {

class ComponentScanner {
public:
    enum class ComponentType { mainApp = 1, helperApp = 2, xpcService = 3, appExtension = 4, frameworkXPC = 5, machOExecutable = 6 };
    static constexpr std::array<ComponentType, 6> allComponentTypes{
        ComponentType::mainApp, ComponentType::helperApp, ComponentType::xpcService,
        ComponentType::appExtension, ComponentType::frameworkXPC, ComponentType::machOExecutable};
    static std::optional<ComponentType> componentType(int rawValue);
    // The kind of rule a component becomes: framework XPC services are XPC services, loose executables
    // command-line tools.
    static AppType ruleType(ComponentType type);

    struct ScannedComponent {
        std::string id;
        std::string bundleID;
        std::string name;
        std::string path;
        ComponentType type = ComponentType::machOExecutable;
        std::optional<std::string> signatureIdentifier;
        friend bool operator==(const ScannedComponent&, const ScannedComponent&) = default;
    };

    struct ScanResult {
        std::string appBundlePath;
        std::optional<ScannedComponent> mainApp;
        std::vector<ScannedComponent> components;
        // mainApp, then every component that is not the main app.
        std::vector<ScannedComponent> allComponents() const;
    };

    static constexpr std::array<std::string_view, 7> bundleExtensions{"app", "framework", "xpc", "appex", "bundle", "plugin", "kext"};
    static constexpr std::array<std::string_view, 5> libraryExtensions{"dylib", "so", "a", "node", "o"};

    struct Bounds {
        std::size_t maximumDepth = 24;      // folders below the walk's root
        std::size_t maximumEntries = 50000; // names looked at in one executable search
    };

    // `background`: the concurrent executor the scans walk on, off the caller's.
    ComponentScanner(const SignatureExtractor& signatures, asio::any_io_executor background);
    ComponentScanner(const SignatureExtractor& signatures, asio::any_io_executor background, Bounds bounds);

    // The walk as one work item on the background executor, the caller resumed on its own executor
    // with the result. The scanner must outlive the wait.
    asio::awaitable<ScanResult> scan(std::string appPath) const;
    // The walk of one app: an `.app` folder as a bundle, a desktop entry as the program it starts,
    // anything else as an installed program.
    ScanResult walk(const std::string& appPath) const;
    ScanResult walkDesktopEntry(const std::string& entryPath) const;
    ScanResult walkBundle(const std::string& bundlePath) const;
    // `appName`: the name the app goes by (its desktop entry's), which its own folder may carry.
    ScanResult walkInstalledProgram(const std::string& executablePath, std::string_view appName = {}) const;

    // The folder a program is installed in with its parts, or none for a program in a folder shared by
    // many (/usr/bin, a downloads folder, ~/.local/bin and the like) or outside any known layout. Outside
    // the installers' layouts a folder is the program's own when it is one app's by its layout (an
    // AppImage's mount, ~/.local/share/<app>) or named after the program or `appName`.
    static std::optional<std::string> installFolderOf(const std::string& executablePath, std::string_view appName = {});
    // The same, only for the layouts installers write (a Flatpak's files, /opt/<app>, /usr/lib/<app>):
    // a program picked by its own file elsewhere may share its folder with unrelated programs (a
    // downloads folder, a folder of tools), which must not become its parts.
    static std::optional<std::string> systemInstallFolderOf(const std::string& executablePath);
    // Whether an app rule's path names something whose parts a scan can find: an `.app` bundle or a
    // desktop entry. Only the text is looked at.
    static bool scansForComponents(const std::optional<std::string>& appPath);
    // Whether a rule of `type` for `appPath` has parts a scan can find: an app as above, or a program
    // in an installed folder of its own (systemInstallFolderOf), whose other programs run under their own paths. Only
    // the text is looked at.
    static bool findsComponents(AppType type, const std::optional<std::string>& appPath);
    // The program a desktop entry starts, links resolved; none when the entry cannot be read or names
    // no program that exists.
    static std::optional<std::string> desktopEntryProgram(const std::string& entryPath);
    // The Exec value of a desktop entry's [Desktop Entry] group, as written; none when it has none.
    static std::optional<std::string> desktopEntryExec(const std::string& entryPath);

    // What a `flatpak run` command line starts: the app id and the program its --command= names.
    struct FlatpakRun {
        std::string appID;
        std::optional<std::string> command;
        friend bool operator==(const FlatpakRun&, const FlatpakRun&) = default;
    };
    static std::optional<FlatpakRun> flatpakRunOf(std::string_view exec);
    // A Flatpak app's folder in one of the installations: its programs are under current/active/files,
    // the main one the command names, or `program` when the app was chosen by one of its programs.
    ScanResult walkFlatpak(const std::string& appFolder, const std::string& appID, std::optional<std::string> command,
                           const std::string& appPath, const std::optional<std::string>& program = std::nullopt) const;

private:
    struct Seen {
        std::set<std::string> paths;
        std::set<std::string> identifiers;
    };
    std::optional<ScannedComponent> readBundle(const std::string& url, ComponentType type, bool allowFlatLayout) const;
    std::vector<ScannedComponent> scanBundles(const std::string& folder, std::string_view extension, ComponentType type) const;
    // `ownIdentifiers` false: the files share their folder's identifier (a Flatpak's app id), which
    // names none of them.
    std::vector<ScannedComponent> scanExecutables(const std::string& root, Seen seen, bool ownIdentifiers = true) const;
    // The Flatpak app whose folder `path` is, or lies under (<installation>/app/<app id>): its id, its
    // folder and whether the path is the folder itself.
    struct FlatpakAt {
        std::string id;
        std::string folder;
        bool isFolder = true;
    };
    std::optional<FlatpakAt> flatpakAppAt(const std::string& path) const;
    std::optional<std::string> flatpakAppFolder(const std::string& appID) const;
    static void addIfNew(ScannedComponent candidate, std::vector<ScannedComponent>& out, Seen& seen);

    const SignatureExtractor& signatures_;
    asio::any_io_executor background_;
    Bounds bounds_;
};

} // namespace muvelo
