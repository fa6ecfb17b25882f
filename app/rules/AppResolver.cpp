/*
 * Turns a file path or a stored identifier into a description of an app, tool, script, package or
 * folder, and finds icons for paths. A path is classified by its extension, its place in a sandbox
 * install and the file itself; what is left over as a tool goes on to an awaited signature lookup,
 * shared per path through a map of tasks. An identifier is matched against its known forms in
 * turn, and an installed app found that way goes through the same path classification. The path
 * route throws its failures, while the identifier route turns them into an empty result, which the
 * cached variant remembers too.
 */
#include "app/rules/AppResolver.h"

#include "app/rules/DesktopEntryReach.h"
#include "app/rules/RulePaths.h"
#include "app/rules/SharedBinaryIdentifier.h"
#include "app/rules/SignatureExtractor.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/foundation/BoundedJSON.h"
#include "platform/system/Bundle.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/InstalledProgram.h"
#include "platform/system/PropertyList.h"
#include "shared/runtime/InterpreterNames.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QPixmap>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace muvelo {

namespace sys = platform::system;

namespace {

// Outside files read whole: a package manifest, a desktop entry, a bundle's information.
constexpr std::size_t manifestLimit = 1u << 20;

std::string lowered(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char gives for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string expanded(const std::string& path) { return rulepaths::expandTilde(path, sys::homeFolder()); }

QIcon workspaceIcon(const std::string& path) {
    QFileIconProvider provider;
    return provider.icon(QFileInfo(QString::fromStdString(path)));
}

// Expects the extension in lower case and without its dot. The name is normalised before it is
// returned, as it becomes the front part of a script's identifier.
std::optional<std::string> interpreterForExtension(const std::string& extension) {
    static const std::array<std::pair<const char*, const char*>, 8> table{{{"py", "python3"},
                                                                           {"js", "node"},
                                                                           {"mjs", "node"},
                                                                           {"cjs", "node"},
                                                                           {"ts", "ts-node"},
                                                                           {"rb", "ruby"},
                                                                           {"pl", "perl"},
                                                                           {"php", "php"}}};
    for (const auto& [ext, interpreter] : table)
        if (extension == ext) return normalizedInterpreterName(interpreter);
    return std::nullopt;
}

// The values of one group of a desktop entry ("Name", "Exec"), the first of each key.
std::map<std::string, std::string> desktopEntryGroup(const std::string& text) {
    std::map<std::string, std::string> values;
    bool inGroup = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then moves past the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Without this a file with CRLF line ends would never match the group header below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Another header switches reading off again, so the Name and Exec of a group like
            // [Desktop Action new-window] do not mix with the entry's own.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Spaces around the equals sign are dropped: "Name = Files" gives "Name" and "Files". A
        // translated "Name[de]" stays a key of its own.
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // emplace leaves an existing key alone, so a repeated key does not replace the earlier
        // value.
        values.emplace(std::move(key), std::move(value));
    }
    return values;
}

// An icon image a desktop entry names by its path: a regular file of at most this size.
constexpr std::size_t iconFileLimit = 4u << 20;

// Empty when the file cannot be read or lacks the header text. The header is searched for anywhere
// in the text, so the map may still come back without a given key, and callers check each one.
std::optional<std::map<std::string, std::string>> readDesktopEntry(const std::string& path) {
    auto text = sys::readFile(path, manifestLimit);
    if (!text.value || text.value->find("[Desktop Entry]") == std::string::npos) return std::nullopt;
    return desktopEntryGroup(*text.value);
}

// The app id of a path inside a Flatpak installation (".../flatpak/app/<id>/...") or a Snap
// ("/snap/<name>/..." gives "io.snapcraft.<name>"), with the folder of that app.
struct SandboxedApp {
    std::string identifier;
    std::string folder;
};

// For "/var/lib/flatpak/app/org.gnome.Maps/current" the identifier is "org.gnome.Maps" and the
// folder ends with it. The Flatpak pair is matched at any depth, which covers installs under a
// home folder, while a Snap has to start at the root.
std::optional<SandboxedApp> sandboxedAppOf(const std::string& path) {
    const auto parts = rulepaths::components(path);
    // Written as i + 2 < size because size - 2 would wrap round for a path of fewer than two
    // parts.
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        // The dot is required because Flatpak app ids are dotted names; another folder below "app"
        // is not taken for an app.
        if (parts[i] == "flatpak" && parts[i + 1] == "app" && parts[i + 2].find('.') != std::string::npos)
            return SandboxedApp{parts[i + 2], rulepaths::join(parts, i + 3)};
    }
    // /snap/bin holds launchers, not an app: without the exception every path there would read as
    // "io.snapcraft.bin".
    if (parts.size() >= 3 && parts[0] == "/" && parts[1] == "snap" && parts[2] != "bin")
        return SandboxedApp{"io.snapcraft." + parts[2], rulepaths::join(parts, 3)};
    return std::nullopt;
}

// A desktop entry's Icon=: an image file by its absolute path, else a name looked up in the icon theme.
QIcon desktopEntryIcon(const std::map<std::string, std::string>& entry) {
    // A missing or empty key, an unreadable file and undecodable image data all give a null icon,
    // which callers can test to try another source.
    const auto found = entry.find("Icon");
    if (found == entry.end() || found->second.empty()) return {};
    const std::string& icon = found->second;
    if (icon.front() != '/') return QIcon::fromTheme(QString::fromStdString(icon));
    // Read here rather than by name: a named pipe or a device would hold the window up.
    const auto bytes = sys::readRegularFile(icon, iconFileLimit);
    QPixmap image;
    if (!bytes.value || !image.loadFromData(reinterpret_cast<const uchar*>(bytes.value->data()), uint(bytes.value->size()))) return {};
    return QIcon(image);
}

// "org.gnome.Maps" gives "Maps"; a text without a dot comes back whole.
std::string lastDottedLabel(const std::string& identifier) {
    const auto dot = identifier.find_last_of('.');
    return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

// The extractor knows who signed a file; this only carries its answer to the resolver. A path that
// names nothing or cannot be read is a failed lookup, an unsigned file an absent identifier.
class ExtractorToolIdentities final : public ToolIdentitySource {
public:
    explicit ExtractorToolIdentities(SignatureExtractor extractor) : extractor_(std::move(extractor)) {}
    asio::awaitable<Answer> signingIdentifier(std::string path) override {
        // Links resolved first, so that a link into a Flatpak or Snap install reads as that app.
        auto result = extractor_.signingIdentifier(sys::resolvedPathAsFarAsItExists(path));
        if (auto* identifier = std::get_if<std::string>(&result)) co_return Answer{false, std::move(*identifier)};
        const auto& error = std::get<SignatureExtractor::ExtractionError>(result);
        // The flag decides whether the lookup logs: an unsigned file passes quietly, and the tool
        // then gets an identifier made from its path.
        co_return Answer{error.kind != SignatureExtractor::ExtractionError::Kind::notSigned, std::nullopt};
    }

private:
    SignatureExtractor extractor_;
};

class LiveAppLocator final : public InstalledAppLocator {
public:
    // Desktop entries are tried before Flatpak folders, and the first match wins, so the order of
    // the folders decides between two installs of one app.
    std::optional<std::string> applicationPath(const std::string& identifier) override {
        // The identifier is pasted into file names below; a slash would make it point outside the
        // folder being searched.
        if (identifier.empty() || identifier.find('/') != std::string::npos) return std::nullopt;
        for (const std::string& folder : sys::DesktopEntryIndex::standardOptions().applicationFolders) {
            const std::string entry = folder + "/" + identifier + ".desktop";
            if (sys::pathExists(entry)) return entry;
        }
        // The user's own Flatpak install comes before the system-wide one.
        for (const std::string& root : {sys::homeFolder() + "/.local/share/flatpak/app", std::string("/var/lib/flatpak/app")}) {
            const std::string app = root + "/" + identifier;
            if (sys::isFolder(app)) return app;
        }
        return std::nullopt;
    }
};

} // namespace

// Tries the most specific source first: a desktop entry's own icon, then a sandboxed app's
// exported entry, the theme icon under its id, and finally the generic file icon. A null icon
// means that none applied.
QIcon AppResolver::appIcon(const std::string& path) {
    if (path.empty()) return {};
    const std::string full = expanded(path);
    if (rulepaths::extension(full) == "desktop") {
        const auto text = sys::readRegularFile(full, manifestLimit);
        if (!text.value || text.value->find("[Desktop Entry]") == std::string::npos) return {};
        // A desktop entry ends here even when its icon is null; it does not fall back to the
        // generic file icon.
        return desktopEntryIcon(desktopEntryGroup(*text.value));
    }
    if (auto sandboxed = sandboxedAppOf(full)) {
        const std::string exported = sandboxed->folder + "/current/active/export/share/applications/" + sandboxed->identifier + ".desktop";
        if (const auto text = sys::readRegularFile(exported, manifestLimit); text.value) {
            if (QIcon icon = desktopEntryIcon(desktopEntryGroup(*text.value)); !icon.isNull()) return icon;
        }
        // A Flatpak exports its icons under its app id.
        if (QIcon icon = QIcon::fromTheme(QString::fromStdString(sandboxed->identifier)); !icon.isNull()) return icon;
    }
    // Checked only now, because a sandboxed app's icon can be found above even if the given path
    // itself is gone.
    if (!sys::pathExists(full)) return {};
    return workspaceIcon(full);
}

// Names the folders whose changes can alter what appIcon returns for this path, in the form
// AppIconWatch::follow takes. The path's own folder is included whether or not the path exists.
std::vector<std::string> AppResolver::appIconSources(const std::string& path) {
    if (path.empty()) return {};
    const std::string full = expanded(path);
    // "/usr/share/applications/a.desktop" gives "/usr/share/applications". A file directly under
    // the root gives "/", where cutting at the slash would leave an empty name.
    const auto folderOf = [](const std::string& file) {
        const auto slash = file.find_last_of('/');
        return slash == std::string::npos || slash == 0 ? std::string("/") : file.substr(0, slash);
    };
    std::vector<std::string> folders{folderOf(full)};
    if (rulepaths::extension(full) == "desktop") {
        if (const auto text = sys::readRegularFile(full, manifestLimit); text.value) {
            const auto entry = desktopEntryGroup(*text.value);
            if (const auto icon = entry.find("Icon"); icon != entry.end() && !icon->second.empty() && icon->second.front() == '/')
                folders.push_back(folderOf(icon->second));
        }
    } else if (auto sandboxed = sandboxedAppOf(full)) {
        // An update moves the install's "active" link; the watch follows "current" to where it lies.
        folders.push_back(sandboxed->folder + "/current");
    }
    // Sorted first because std::unique drops only neighbouring duplicates, which arise when an
    // entry and its icon lie in the same folder.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

// The paths stay the same; setting them is what makes Qt drop its loaded theme data and look icons
// up afresh.
void AppResolver::reloadThemeIcons() { QIcon::setThemeSearchPaths(QIcon::themeSearchPaths()); }

// These texts are also what typeFromRawValue matches, so changing one means that text stored
// earlier no longer parses. The final return covers a value outside the enumerators.
std::string_view ResolvedApp::rawValue(Type type) {
    switch (type) {
    case Type::app: return "Application";
    case Type::xpc: return "XPC Service";
    case Type::appex: return "App Extension";
    case Type::cli: return "CLI Tool";
    case Type::script: return "Script";
    case Type::package: return "Package";
    case Type::directory: return "Directory";
    case Type::unknown: return "Unknown";
    }
    return "Unknown";
}

// Compares exactly, case included: "Script" parses and "script" does not. The list is written by
// hand, so a new type must be added here as well as in rawValue.
std::optional<ResolvedApp::Type> ResolvedApp::typeFromRawValue(std::string_view text) {
    for (Type type : {Type::app, Type::xpc, Type::appex, Type::cli, Type::script, Type::package, Type::directory, Type::unknown})
        if (rawValue(type) == text) return type;
    return std::nullopt;
}

ResolveFailure::ResolveFailure(Case failureCase)
    : Error(failureCase == Case::notFound ? "notFound" : failureCase == Case::unsupportedType ? "unsupportedType" : "notAProcess"),
      case_(failureCase) {}

std::unique_ptr<ToolIdentitySource> ToolIdentitySource::over(SignatureExtractor extractor) {
    return std::make_unique<ExtractorToolIdentities>(std::move(extractor));
}
std::unique_ptr<ToolIdentitySource> ToolIdentitySource::live() { return over(SignatureExtractor(SignatureExtractor::Identities::ofThisSystem())); }
std::unique_ptr<InstalledAppLocator> InstalledAppLocator::live() { return std::make_unique<LiveAppLocator>(); }

// Both sources are held by reference and must outlive the resolver. The throttle spaces out
// failure logs by 60 seconds and is asked with the tool's path as its key.
AppResolver::AppResolver(ToolIdentitySource& identities, InstalledAppLocator& locator, platform::runtime::Clock& clock)
    : identities_(identities), locator_(locator), failureThrottle_(platform::runtime::Seconds(60), clock) {}

// Has three outcomes: an app, an empty result that tells classifyPath to go on with its other
// tests, or a ResolveFailure that ends the classification. The extension is expected in lower
// case.
std::optional<ResolvedApp> AppResolver::installedApp(const std::string& path, const std::string& extension) {
    if (extension == "desktop") {
        if (!sys::pathExists(path)) throw ResolveFailure(ResolveFailure::Case::notFound);
        auto entry = readDesktopEntry(path);
        // The file exists but is no readable desktop entry, which is reported differently from a
        // missing file.
        if (!entry) throw ResolveFailure(ResolveFailure::Case::unsupportedType);
        // A Flatpak's or Snap's entry names its app as MuveloCore knows it, by its sandbox: a Snap's
        // entry file is named otherwise.
        std::string fileID = rulepaths::stem(path);
        if (auto exec = entry->find("Exec"); exec != entry->end()) {
            if (auto sandbox = DesktopEntryReach::sandboxIDOf(exec->second)) fileID = std::move(*sandbox);
        }
        auto name = entry->find("Name");
        // An absent or empty Name falls back to the identifier, so the app is never shown without
        // a text.
        return ResolvedApp{UUID::random(), fileID, name != entry->end() && !name->second.empty() ? name->second : fileID, path,
                           workspaceIcon(path), ResolvedApp::Type::app};
    }
    auto sandboxed = sandboxedAppOf(path);
    if (!sandboxed) return std::nullopt;
    if (!sys::pathExists(path)) throw ResolveFailure(ResolveFailure::Case::notFound);
    // Stands in until the exported entry supplies a Name: "org.gnome.Maps" shows as "Maps".
    std::string name = lastDottedLabel(sandboxed->identifier);
    const std::string exported = sandboxed->folder + "/current/active/export/share/applications/" + sandboxed->identifier + ".desktop";
    if (auto entry = readDesktopEntry(exported)) {
        if (auto found = entry->find("Name"); found != entry->end() && !found->second.empty()) name = found->second;
    }
    // The identifier is the app's but the path stays the one given, so two files inside the same
    // install resolve to the same app.
    return ResolvedApp{UUID::random(), sandboxed->identifier, name, path, workspaceIcon(path), ResolvedApp::Type::app};
}

// The order of the tests decides the result. Returns a finished ResolvedApp, or a CommandLineTool
// whose identifier still needs the signature lookup, and throws ResolveFailure for what cannot be
// described.
AppResolver::PathResolution AppResolver::classifyPath(const std::string& path) {
    const std::string full = expanded(path);
    const std::string extension = lowered(rulepaths::extension(full));
    std::optional<ResolvedApp::Type> kind;
    if (extension == "app") kind = ResolvedApp::Type::app;
    else if (extension == "xpc") kind = ResolvedApp::Type::xpc;
    else if (extension == "appex") kind = ResolvedApp::Type::appex;
    if (!kind) {
        // Must come before the folder test: a Flatpak app's folder is a directory and would
        // otherwise resolve as a plain "dir:" entry.
        if (auto app = installedApp(full, extension)) return *app;
        const bool exists = sys::pathExists(full);
        // Ahead of the extension table, so a folder named "tools.py" is a directory and not a
        // script.
        if (exists && sys::isFolder(full)) return resolveDirectory(full);
        if (!exists) throw ResolveFailure(ResolveFailure::Case::notFound);
        if (auto interpreter = interpreterForExtension(extension)) {
            // For "/opt/job.rb" the identifier is the normalised name of ruby, a colon and the
            // full path, and the shown name is "job".
            return ResolvedApp{UUID::random(), *interpreter + ":" + full, rulepaths::stem(full), full, QIcon(), ResolvedApp::Type::script};
        }
        const auto machO = SignatureExtractor::machOKind(full);
        // Refused before the executable bit is asked about, since a file of this kind can carry
        // that bit without being a program.
        if (machO == SignatureExtractor::MachOKind::otherMachO) throw ResolveFailure(ResolveFailure::Case::notAProcess);
        if (SignatureExtractor::isExecutable(machO) || sys::isExecutable(full)) kind = ResolvedApp::Type::cli;
        else kind = ResolvedApp::Type::unknown;
    }
    // Needed for the bundle extensions, which skipped the block above and have not been checked
    // for existence yet.
    if (!sys::pathExists(full)) throw ResolveFailure(ResolveFailure::Case::notFound);
    const bool bundleKind = *kind == ResolvedApp::Type::app || *kind == ResolvedApp::Type::xpc || *kind == ResolvedApp::Type::appex;
    if (bundleKind && sys::isFolder(full)) {
        const auto bundle = sys::openAppBundle(full);
        // The bundle's own identifier wins, then CFBundleIdentifier from the property list, and
        // last the folder's name with its extension, such as "Notes.app".
        std::string identifier = bundle && bundle->identifier ? *bundle->identifier : rulepaths::lastComponent(full);
        std::optional<std::map<std::string, std::string>> information = sys::PropertyList::readFile(full + "/Contents/Info.plist");
        // Tried second, for a bundle that keeps its property list at the top instead of under
        // Contents.
        if (!information) information = sys::PropertyList::readFile(full + "/Info.plist");
        if (information && !(bundle && bundle->identifier)) {
            if (auto id = information->find("CFBundleIdentifier"); id != information->end() && !id->second.empty()) identifier = id->second;
        }
        std::string name = rulepaths::stem(full);
        if (information) {
            // CFBundleName is preferred over CFBundleDisplayName; with neither, the folder name
            // without its extension stays.
            if (auto n = information->find("CFBundleName"); n != information->end()) name = n->second;
            else if (auto d = information->find("CFBundleDisplayName"); d != information->end()) name = d->second;
        }
        return ResolvedApp{UUID::random(), identifier, name, full, workspaceIcon(full), *kind};
    }
    // A bundle extension on something that is not a folder: a plain file called "notes.app" is
    // rejected instead of being treated as a tool.
    if (bundleKind) throw ResolveFailure(ResolveFailure::Case::unsupportedType);
    // Executables and files of unknown kind both end here, so both go through the signature lookup
    // and come out as command-line tools.
    return CommandLineTool{full};
}

ResolvedApp AppResolver::resolveDirectory(const std::string& path) {
    // Links are resolved so that two routes to one folder give the same identifier.
    const std::string canonical = sys::resolvedPathAsFarAsItExists(expanded(path));
    auto manifest = sys::readFile(canonical + "/package.json", manifestLimit);
    if (manifest.value) {
        auto json = parseBoundedJSON(*manifest.value);
        if (json && json->is_object()) {
            auto name = json->find("name");
            if (name != json->end() && name->is_string()) {
                const std::string package = name->get<std::string>();
                // The identifier comes from the package name alone: copies of "left-pad" in two
                // folders both become "pkg:left-pad". A manifest that does not parse or has no
                // text as its name falls through to the directory result.
                return ResolvedApp{UUID::random(), "pkg:" + package, package, canonical, QIcon(), ResolvedApp::Type::package};
            }
        }
    }
    return ResolvedApp{UUID::random(), "dir:" + canonical, rulepaths::lastComponent(canonical), canonical, QIcon(), ResolvedApp::Type::directory};
}

ResolvedApp AppResolver::resolveCommandLineTool(const std::string& path, const std::optional<std::string>& signingIdentifier) {
    // "a.out" is the default output name of compilers and linkers, so unrelated tools would share
    // it as an identifier. Such a tool counts as unsigned, and "/opt/bin/foo" becomes
    // "cli:/opt/bin/foo".
    const bool signedTool = signingIdentifier && *signingIdentifier != "a.out";
    return ResolvedApp{UUID::random(), signedTool ? *signingIdentifier : "cli:" + path, rulepaths::lastComponent(path), path, QIcon(),
                       ResolvedApp::Type::cli};
}

// Takes the path by value because a coroutine's reference parameter could dangle once it suspends.
// Only a tool reaches the second await; a ResolveFailure from the classification passes on to the
// awaiting caller.
asio::awaitable<ResolvedApp> AppResolver::resolvePath(std::string path) {
    PathResolution resolution = classifyPath(path);
    if (auto* resolved = std::get_if<ResolvedApp>(&resolution)) co_return *resolved;
    const std::string tool = std::get<CommandLineTool>(resolution).path;
    const std::optional<std::string> identifier = co_await lookUpSigningIdentifier(tool);
    co_return resolveCommandLineTool(tool, identifier);
}

// The map keeps the task and not just its answer, so a second request for the same path joins a
// lookup still running, and a later one gets the finished result, a failed one included.
asio::awaitable<std::optional<std::string>> AppResolver::lookUpSigningIdentifier(std::string path) {
    auto found = lookups_.find(path);
    if (found == lookups_.end()) {
        // The task uses this resolver's members, so the resolver has to stay alive until it has
        // finished. Nothing suspends between the search and the insertion, so no second task for
        // the path can slip in there.
        auto task = platform::runtime::Task<std::optional<std::string>>::spawn(
            MainActor::current().executor(), [this, path]() -> asio::awaitable<std::optional<std::string>> {
                ToolIdentitySource::Answer answer = co_await identities_.signingIdentifier(path);
                if (answer.failed && failureThrottle_.shouldLog(path)) AppLog::data().errorEvent("app-resolver-codesign-failed", "path=" + path);
                co_return answer.identifier;
            });
        found = lookups_.emplace(path, std::move(task)).first;
    }
    // Copied out because the map may change while this coroutine is suspended, and the iterator is
    // not to be relied on after that.
    const auto task = found->second;
    co_return co_await task.value();
}

// Tries the forms from the most explicit to the vaguest: a "cli:" path, a script identifier, an
// installed app, then a placeholder. Does not throw ResolveFailure, and each call that builds a
// result gives it a new random UUID.
std::optional<ResolvedApp> AppResolver::resolve(const std::string& identifier) {
    if (identifier.rfind("cli:", 0) == 0) {
        const std::string rest = identifier.substr(4);
        // Accepts an absolute path or one under the home folder, such as "cli:~/bin/foo", without
        // checking that it exists. Something like "cli:foo" goes on to the tests below.
        if (rest.rfind("/", 0) == 0 || rest == "~" || rest.rfind("~/", 0) == 0)
            return ResolvedApp{UUID::random(), identifier, rulepaths::lastComponent(rest), rest, QIcon(), ResolvedApp::Type::cli};
    }
    if (auto script = SharedBinaryIdentifier::parse(identifier))
        return ResolvedApp{UUID::random(), identifier, script->friendlyName, script->scriptPath, QIcon(), ResolvedApp::Type::script};
    if (auto installed = locator_.applicationPath(identifier)) {
        try {
            auto resolution = classifyPath(*installed);
            if (auto* app = std::get_if<ResolvedApp>(&resolution)) return *app;
        } catch (const ResolveFailure&) {
        }
        // The locator found something, but it could not be described as an app. The result is
        // empty and not the placeholder, which is kept for identifiers with no install at all.
        return std::nullopt;
    }
    // Nothing installed matches: "org.example.Viewer" is still shown as "Viewer", with an empty
    // path and the unknown type.
    return ResolvedApp{UUID::random(), identifier, lastDottedLabel(identifier), "", QIcon(), ResolvedApp::Type::unknown};
}

std::optional<ResolvedApp> AppResolver::resolveCached(const std::string& identifier) {
    auto found = cache_.find(identifier);
    if (found != cache_.end()) return found->second;
    auto resolved = resolve(identifier);
    // Empty results are stored as well, so an identifier that failed once is not looked up again
    // while its entry remains. A cached app also keeps its UUID between calls.
    cache_.emplace(identifier, resolved);
    return resolved;
}

} // namespace muvelo
