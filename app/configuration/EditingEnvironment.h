#pragma once

// The small toolkit every editing service works through: where an edit came from, the environment it
// saves, records its activity, starts its push and reads the clock with, what a finished edit must
// resend to the extension, and the two failures the services share. All on the main actor.

#include "app/activity/ActivityLog.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Task.h"
#include "platform/store/ModelContext.h"

#include <map>
#include <optional>
#include <string>

namespace muvelo {

enum class ChangeOrigin { window, onboarding, menuBar, commandLine, automatic };

// The details with the origin's phrase after them (", " between): "via Onboarding", "via Menu Bar",
// "via CLI", "automatically"; the phrase alone for absent or empty details; unchanged for the window.
std::optional<std::string> activityDetailsWithOrigin(std::optional<std::string> details, ChangeOrigin origin);

// The final save of an edit failed; the context was rolled back.
class EditingSaveFailure : public Error {
public:
    explicit EditingSaveFailure(std::string reason) : Error(reason), reason(std::move(reason)) {}
    std::string reason;
    friend bool operator==(const EditingSaveFailure& a, const EditingSaveFailure& b) { return a.reason == b.reason; }
};

// An object that already has a name an edit asked for; the name as stored.
struct ExistingObject {
    UUID id;
    std::string name;
    friend bool operator==(const ExistingObject&, const ExistingObject&) = default;
};

// What a finished edit must resend to the extension. Every kind waits its turn behind the pushes and
// switches asked for before it, so the extension receives them in that order.
struct ExtensionPush {
    enum class Kind {
        proxy,        // this proxy was created or changed
        proxyRemoved, // this proxy is gone
        defaultRule,  // this configuration's default target (and the shared settings) changed
        activation,   // this configuration is to become the active one
        none,
        routing,      // the whole active configuration
        rules,        // the whole active configuration, after an edit of its rules
    };
    Kind kind = Kind::none;
    std::optional<UUID> id;

    static ExtensionPush proxy(UUID id) { return {Kind::proxy, id}; }
    static ExtensionPush proxyRemoved(UUID id) { return {Kind::proxyRemoved, id}; }
    static ExtensionPush defaultRule(UUID id) { return {Kind::defaultRule, id}; }
    static ExtensionPush activation(UUID id) { return {Kind::activation, id}; }
    static ExtensionPush none() { return {}; }
    static ExtensionPush routing() { return {Kind::routing, std::nullopt}; }
    static ExtensionPush rules() { return {Kind::rules, std::nullopt}; }

    friend bool operator==(const ExtensionPush&, const ExtensionPush&) = default;
};

// What an editing service needs of the app. The app's is `LiveEditingEnvironment`; tests give fakes.
class EditingEnvironment {
public:
    using PushTask = platform::runtime::Task<void>;

    virtual ~EditingEnvironment() = default;

    virtual void save(platform::store::ModelContext& context) = 0;
    virtual void recordActivity(ActivityLogCategory category, const std::string& title,
                                const std::optional<std::string>& details) = 0;
    // A new main-actor task that performs the push; its handle at once.
    virtual PushTask startPush(ExtensionPush push, platform::store::ModelContext& context) = 0;
    virtual Date now() = 0;
    // Keeps the published name and icon of the active configuration in step with an edit of it.
    virtual void activeConfigurationEdited() = 0;
};

// The app's version texts, read from its information (on this platform: the version the program was
// built as; no build number).
struct AppBundle {
    std::map<std::string, std::string> information;

    static AppBundle main();
    // "CFBundleShortVersionString" and "CFBundleVersion"; none when missing.
    static std::optional<std::string> shortVersion(const AppBundle& bundle);
    static std::optional<std::string> buildVersion(const AppBundle& bundle);
    // short (or "unknown") + " (" + build (or "0") + ")".
    static std::string versionLabel(const AppBundle& bundle);
};

} // namespace muvelo
