#pragma once

// The app behind one logged connection, as the connections page names it: a script run by a shared
// interpreter, a command-line tool, a sub-process of an app, or an app known by its identifier; and
// where a rule's custom name takes the place of one of those names.

#include "app/rules/AppResolver.h"
#include "shared/model/AppType.h"
#include "shared/model/ConnectionLogDTO.h"
#include "platform/foundation/UUID.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace muvelo {

struct ConnectionAppLabel {
    struct Icon {
        struct File {
            std::string path;
            friend bool operator==(const File&, const File&) = default;
        };
        struct App {
            std::string bundleID;
            friend bool operator==(const App&, const App&) = default;
        };
        struct None {
            friend bool operator==(const None&, const None&) = default;
        };
        std::variant<None, File, App> value;

        static Icon file(std::string path) { return {File{std::move(path)}}; }
        static Icon app(std::string bundleID) { return {App{std::move(bundleID)}}; }
        static Icon none() { return {None{}}; }
        friend bool operator==(const Icon&, const Icon&) = default;
    };

    struct PathKind {
        enum class Case { subProcess, notInApp, mainExecutable };
        Case kind = Case::notInApp;
        std::string childName; // for subProcess
        friend bool operator==(const PathKind&, const PathKind&) = default;
    };

    // The naming facts of one configured rule.
    struct RuleNaming {
        std::string bundleID;
        std::string appName;
        std::optional<std::string> customName;
        AppType appType = AppType::app;
        friend bool operator==(const RuleNaming&, const RuleNaming&) = default;
        friend auto operator<=>(const RuleNaming&, const RuleNaming&) = default;
    };

    // What the label asks of the machine: app resolution and the bundle test of a path.
    class Sources {
    public:
        virtual ~Sources() = default;
        virtual std::optional<ResolvedApp> resolveApp(const std::string& identifier) = 0;
        virtual PathKind pathKind(const std::string& executablePath) = 0;
    };

    std::string name;
    std::optional<std::string> parentName;
    std::optional<std::string> replacedName;
    Icon icon;
    Icon parentIcon;
    bool isCLI = false;
    std::string fallbackSymbol;
    std::vector<std::string> searchableNames;

    friend bool operator==(const ConnectionAppLabel&, const ConnectionAppLabel&) = default;

    static ConnectionAppLabel make(const ConnectionLogDTO& log, const std::optional<RuleNaming>& rule, Sources& sources);
    static std::optional<std::string> displayName(const std::string& identifier, const std::optional<ResolvedApp>& resolved,
                                                  const std::optional<RuleNaming>& rule);
    // The main executable of the `*.app` folder at a path, when the folder opens as a bundle that names one.
    class BundleExecutables {
    public:
        virtual ~BundleExecutables() = default;
        virtual std::optional<std::string> mainExecutable(const std::string& bundlePath) = 0;
    };
    // The enclosing ".app" bundle's executable compared with the path, both lexically standardised.
    static PathKind pathKind(const std::string& executablePath, BundleExecutables& bundles);
};

// The standard sources: the resolver's cached answers and the bundle test over the machine's bundles.
class StandardConnectionAppSources final : public ConnectionAppLabel::Sources {
public:
    StandardConnectionAppSources(AppResolver& resolver, ConnectionAppLabel::BundleExecutables& bundles) : resolver_(resolver), bundles_(bundles) {}
    std::optional<ResolvedApp> resolveApp(const std::string& identifier) override { return resolver_.resolveCached(identifier); }
    ConnectionAppLabel::PathKind pathKind(const std::string& path) override { return ConnectionAppLabel::pathKind(path, bundles_); }

private:
    AppResolver& resolver_;
    ConnectionAppLabel::BundleExecutables& bundles_;
};

// Labels of a whole log list, kept between rebuilds for as long as their key keeps showing up.
class ConnectionAppLabeler {
public:
    struct Key {
        std::string bundleID;
        std::optional<std::string> parentBundleID;
        std::optional<std::string> appPath;
        std::optional<ConnectionAppLabel::RuleNaming> rule;
        friend bool operator==(const Key&, const Key&) = default;
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    explicit ConnectionAppLabeler(ConnectionAppLabel::Sources& sources) : sources_(&sources) {}

    std::vector<ConnectionAppLabel> labels(const std::vector<ConnectionLogDTO>& logs,
                                           const std::map<UUID, ConnectionAppLabel::RuleNaming>& rules);
    std::size_t cachedCount() const noexcept { return labels_.size(); }

private:
    ConnectionAppLabel::Sources* sources_;
    std::map<Key, ConnectionAppLabel> labels_;
};

} // namespace muvelo
