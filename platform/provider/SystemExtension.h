#pragma once

#include "platform/provider/HostPaths.h"
#include "platform/provider/ProviderError.h"
#include "platform/provider/SystemHostUnit.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::provider {

// What the system records about an installed extension. On Linux an extension is "installed and
// enabled" while its host answers on the control socket; approval is never awaited.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
    // The system host installed for this user while it does not answer (not enabled then): why, as
    // systemd tells. None for a host that answers.
    std::optional<SystemHostDown> down;

    friend bool operator==(const ExtensionProperties&, const ExtensionProperties&) = default;
};

// What the app writes on the link to the MuveloCore it started (its --app-link) when it is to go on
// running after the app ends.
inline constexpr char appLinkKeepWord = 'k';

enum class ReplacementAction { cancel = 0, replace = 1 };
enum class RequestResult { completed = 0, willCompleteAfterReboot = 1 };

// Errors of the requests, in OSSystemExtensionErrorDomain.
enum class SystemExtensionErrorCode : std::int64_t {
    unknown = 1,
    extensionNotFound = 4,
    // MuveloCore ended before it served, for a reason of its own (its words are the description).
    validationFailed = 9,
    // This computer cannot take the system host as asked (no systemd, no pkexec): the words say what
    // to run instead.
    forbiddenBySystemPolicy = 10,
    requestCanceled = 11,
    requestSuperseded = 12,
    authorizationRequired = 13,
};
ProviderError systemExtensionError(SystemExtensionErrorCode code, std::string description);

class SystemExtensionRequest;

// Answers to a request, called on the main queue.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    virtual ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
                                                          const ExtensionProperties& existing,
                                                          const ExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
    virtual void requestDidFinish(const SystemExtensionRequest& request, RequestResult result) = 0;
    virtual void requestDidFail(const SystemExtensionRequest& request, const ProviderError& error) = 0;
    // Properties requests only.
    virtual void requestFoundProperties(const SystemExtensionRequest& request,
                                        const std::vector<ExtensionProperties>& properties);
};

class SystemExtensionRequest {
public:
    enum class Kind { activation, deactivation, properties };

    static std::shared_ptr<SystemExtensionRequest> activationRequest(std::string identifier);
    static std::shared_ptr<SystemExtensionRequest> deactivationRequest(std::string identifier);
    static std::shared_ptr<SystemExtensionRequest> propertiesRequest(std::string identifier);

    Kind kind() const noexcept { return kind_; }
    const std::string& identifier() const noexcept { return identifier_; }
    // Held weakly, as the platform does: the caller keeps its delegate alive.
    std::weak_ptr<SystemExtensionRequestDelegate> delegate;

private:
    SystemExtensionRequest(Kind kind, std::string identifier) : kind_(kind), identifier_(std::move(identifier)) {}
    Kind kind_;
    std::string identifier_;
};

// How activation brings the host up: a user service where one is installed, else MuveloCore as a
// child of the app (detached into its own session). The child gets its arguments and only a short
// list of the app's environment (paths, locale, log settings): never anything secret.
struct SystemExtensionConfiguration {
    std::string coreExecutable;
    std::vector<std::string> coreArguments;
    std::string userServiceName = "muvelo-core.service";
    // This app's copy of the extension.
    std::string bundledVersion;
    std::string bundledShortVersion;
    std::chrono::duration<double> startTimeLimit = std::chrono::seconds(10);
    // Where a MuveloCore the app starts logs (it is given --log-file= too); empty: its output is
    // discarded. A start that ends early is told in the words it left there.
    std::string coreLogFile;
    // The system host (system mode) is installed and removed by this copy's MuveloHostSetup, run as
    // root through pkexec; its answer is awaited for at most `hostSetupTimeLimit` (a person types a
    // password meanwhile).
    std::string hostSetupExecutable;
    std::string pkexecExecutable = "/usr/bin/pkexec";
    std::chrono::duration<double> hostSetupTimeLimit = std::chrono::minutes(10);
};

// Why this computer cannot install the system host from the app, with the command to run as root
// instead; none when it can (systemd runs, pkexec and this copy's MuveloHostSetup are there).
std::optional<std::string> systemHostInstallObstacle(const SystemExtensionConfiguration& configuration, bool serviceManagerRuns);

// What an announcement names of the extension it is about.
struct ExtensionInfo {
    std::string bundleIdentifier;
    std::string bundleShortVersion;
    std::string bundleVersion;
    friend bool operator==(const ExtensionInfo&, const ExtensionInfo&) = default;
};

// Hears that the system's records of an extension are about to change. Called on whatever thread
// reads the host's connection, never promised to be the main queue.
class SystemExtensionsWorkspaceObserver {
public:
    virtual ~SystemExtensionsWorkspaceObserver() = default;
    virtual void systemExtensionWillBecomeEnabled(const ExtensionInfo& info) = 0;
    virtual void systemExtensionWillBecomeDisabled(const ExtensionInfo& info) = 0;
    virtual void systemExtensionWillBecomeInactive(const ExtensionInfo& info) = 0;
};

// The announcements of extension changes: the host's records.changed events, heard while the app's
// connection to the host lasts (the host says "inactive" before it goes).
class SystemExtensionsWorkspace {
public:
    static SystemExtensionsWorkspace& shared();

    // Held weakly. None when it was added; this platform refuses no observer.
    std::optional<ProviderError> addObserver(std::weak_ptr<SystemExtensionsWorkspaceObserver> observer);
    // Tells every observer still alive of `change` ("enabled", "disabled" or "inactive"; any other word
    // is dropped).
    void announce(const std::string& change, const ExtensionInfo& info);

private:
    SystemExtensionsWorkspace() = default;
    std::mutex mutex_;
    std::vector<std::weak_ptr<SystemExtensionsWorkspaceObserver>> observers_;
};

class SystemExtensionManager {
public:
    static SystemExtensionManager& shared();

    void configure(SystemExtensionConfiguration configuration);
    // Whether the host the requests go to is root's system host or the user's own.
    HostMode hostMode();
    // Works the request off the caller's thread; the delegate hears the outcome on the main queue.
    void submitRequest(std::shared_ptr<SystemExtensionRequest> request);
    // Ends MuveloCore where the app brought it up as the user's own process (this copy's program, in
    // user mode, no user service): true on the main queue once it is gone; false when the host is of
    // another kind (left running), none answers, or it did not end within the start's time limit.
    void endAppStartedHost(std::function<void(bool)> completion);
    // The same for the user's host at `socket` (the one the app left for the system host).
    void endAppStartedHostAt(const std::string& socket, std::function<void(bool)> completion);
    // The MuveloCore the app brought up as its own child goes on running once the app has ended (the
    // user chose to keep the proxy running); without this it ends with the app, however the app ends.
    // False when the app started none (a user service's, one found running, root's).
    bool keepAppStartedHost();
    // Ends, with SIGKILL, a MuveloCore the app brought up as the user's own process that answers
    // nothing on its control socket (frozen: a SIGTERM would wait as long as it does). It stays
    // activated, so the next request brings it up again. True on the main queue once it is gone;
    // false when it answers after all, is not the app's to end, or did not end in time.
    void endUnresponsiveHost(std::function<void(bool)> completion);

private:
    SystemExtensionManager() = default;
};

} // namespace muvelo::platform::provider
