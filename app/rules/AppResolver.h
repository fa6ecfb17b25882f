#pragma once

// Turns what a user points a rule at (a chosen, dropped or typed path) into the identity a rule stores,
// and a stored identifier back into a name, a path and a kind for the views that show it. Every kind of
// target has its own identifier form: an app's identifier (a desktop entry's file id, a Flatpak or Snap
// app id, a bundle's identifier), a tool's signing identifier or "cli:<path>", "<interpreter>:<path>"
// for a script, "pkg:<name>" for a Node package, "dir:<folder>" for any other folder. Signing
// identifiers of tools are looked up once per path for the life of the resolver; stored identifiers are
// resolved once and kept. Main actor only.

#include "app/rules/SignatureExtractor.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/LogThrottle.h"

#include <QIcon>

#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace muvelo {

struct ResolvedApp {
    enum class Type { app, xpc, appex, cli, script, package, directory, unknown };

    UUID id = UUID::random(); // fresh for every resolution; list identity only
    std::string bundleID;
    std::string name;
    std::string path; // empty for an identifier that names nothing on disk
    QIcon icon;       // null for every kind but an app
    Type type = Type::unknown;

    // "Application", "XPC Service", "App Extension", "CLI Tool", "Script", "Package", "Directory",
    // "Unknown".
    static std::string_view rawValue(Type type);
    static std::optional<Type> typeFromRawValue(std::string_view text);

    friend bool operator==(const ResolvedApp& a, const ResolvedApp& b) {
        return a.id == b.id && a.bundleID == b.bundleID && a.name == b.name && a.path == b.path &&
               a.icon.cacheKey() == b.icon.cacheKey() && a.type == b.type;
    }
};

// Why a path gives no target: nothing is there, a bundle-named path is no bundle, or the file is a
// program file that never runs as a process of its own (a shared library).
class ResolveFailure : public Error {
public:
    enum class Case { notFound, unsupportedType, notAProcess };
    explicit ResolveFailure(Case failureCase);
    Case failureCase() const noexcept { return case_; }

private:
    Case case_;
};

// Who signed a tool, by its path, asked without blocking the resolver. The answers are the signature
// extractor's (our own installed programs, Flatpak and Snap apps; anything else is unsigned).
class ToolIdentitySource {
public:
    struct Answer {
        // The lookup could not be made (the file is gone or unreadable): reported, once a minute a path.
        bool failed = false;
        std::optional<std::string> identifier;
    };
    virtual ~ToolIdentitySource() = default;
    virtual asio::awaitable<Answer> signingIdentifier(std::string path) = 0;
    // The answers of `extractor`.
    static std::unique_ptr<ToolIdentitySource> over(SignatureExtractor extractor);
    // Over the extractor of this system's own programs and sandboxed-app folders.
    static std::unique_ptr<ToolIdentitySource> live();
};

// Where the app with a stored identifier is installed: a desktop entry, a Flatpak or Snap app.
class InstalledAppLocator {
public:
    virtual ~InstalledAppLocator() = default;
    virtual std::optional<std::string> applicationPath(const std::string& identifier) = 0;
    // The desktop's application folders ($XDG_DATA_HOME and $XDG_DATA_DIRS) and the system's Flatpak and
    // Snap installations.
    static std::unique_ptr<InstalledAppLocator> live();
};

class AppResolver {
public:
    struct CommandLineTool {
        std::string path;
    };
    using PathResolution = std::variant<ResolvedApp, CommandLineTool>;

    // `clock` times the failure reports' once-a-minute window.
    AppResolver(ToolIdentitySource& identities, InstalledAppLocator& locator, platform::runtime::Clock& clock);

    // A chosen, dropped or typed path. Throws ResolveFailure.
    asio::awaitable<ResolvedApp> resolvePath(std::string path);
    // The synchronous part: everything but a tool's signing identifier. Throws ResolveFailure.
    PathResolution classifyPath(const std::string& path);
    ResolvedApp resolveDirectory(const std::string& path);
    ResolvedApp resolveCommandLineTool(const std::string& path, const std::optional<std::string>& signingIdentifier);
    // A stored identifier, resolved once and kept (an absent result too).
    std::optional<ResolvedApp> resolveCached(const std::string& identifier);
    std::optional<ResolvedApp> resolve(const std::string& identifier);
    // One lookup per path for the life of the resolver; concurrent callers share it.
    asio::awaitable<std::optional<std::string>> lookUpSigningIdentifier(std::string path);

    // The icon an app at `path` shows: a desktop entry's (or a Flatpak's exported entry's) Icon=, by
    // its file or through the icon theme, else the file's own icon; null when there is none.
    static QIcon appIcon(const std::string& path);
    // The folders whose changes can change that icon: a desktop entry's own (entries are replaced, not
    // rewritten) and that of an image it names by path, a Flatpak's current install, else the path's
    // own folder.
    static std::vector<std::string> appIconSources(const std::string& path);
    // Icons named in the icon theme are looked up again on their next use: the toolkit otherwise keeps
    // what it found under a name for the whole run.
    static void reloadThemeIcons();

private:
    std::optional<ResolvedApp> installedApp(const std::string& expanded, const std::string& extension);

    ToolIdentitySource& identities_;
    InstalledAppLocator& locator_;
    LogThrottle failureThrottle_;
    std::unordered_map<std::string, std::optional<ResolvedApp>> cache_;
    std::unordered_map<std::string, platform::runtime::Task<std::optional<std::string>>> lookups_;
};

} // namespace muvelo
