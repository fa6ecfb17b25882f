/*
 * Implements the app's extension platform on top of the provider client, the notification center
 * and Qt. A configuration wraps one transparent proxy manager and copies its fields in on load and
 * out on save, while its session starts, stops and messages the tunnel through the same manager.
 * Completions from the client are posted to the main actor before the caller hears them; replies
 * to provider messages are the exception and arrive on whatever thread delivers them. Once the
 * system host is chosen, activation requests pass through a forwarding delegate that the platform
 * owns until the request is answered. Observers are returned as handles whose lifetime belongs to
 * the caller.
 */
#include "app/extension/LiveExtensionPlatform.h"

#include "app/extension/BundleVersion.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/net/PathMonitor.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/AppInstance.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QWindow>

#include <asio/post.hpp>

#include <any>
#include <utility>
#include <cerrno>
#include <limits>

namespace muvelo {

namespace pp = platform::provider;

namespace {

// Provider messages from this size on are written from a background thread.
constexpr std::size_t largeMessage = 64u << 10;

// Posting queues the work even when the caller is already on the main actor, so a completion sent
// through here does not run inside the call that posted it.
void onMainActor(std::function<void()> work) { asio::post(MainActor::current().executor(), std::move(work)); }

// Shares the manager with the configuration that contains it. The closures handed to background
// threads capture the manager and not this object, so they stay valid if the session goes away
// first.
class LiveSession final : public TunnelSession {
public:
    explicit LiveSession(std::shared_ptr<pp::TransparentProxyManager> manager) : manager_(std::move(manager)) {}

    VPNStatus status() const override { return manager_->connection().status(); }

    void startTunnel(std::optional<pp::PlistDictionary> options, PlatformCompletion completion) override {
        // The host's answer takes a moment: not on the main thread.
        auto held = std::make_shared<std::optional<pp::PlistDictionary>>(std::move(options));
        // The options sit behind a shared pointer so that copies of this closure refer to one
        // dictionary, the same one that is wiped below.
        platform::runtime::Executor::background().async([manager = manager_, held, completion] {
            std::optional<ProviderError> failure;
            try {
                manager->connection().startTunnel(std::move(*held));
            } catch (const ProviderError& e) {
                failure = e;
            } catch (const std::exception& e) {
                // Other standard exceptions are turned into a ProviderError with code 1, so the
                // completion hears the failure and nothing derived from std::exception leaves the
                // background task.
                failure = ProviderError(pp::errorDomain::muvelo, 1, e.what());
            }
            // Reached after success and after a caught failure alike, and before the completion is
            // posted. Without options there is nothing to wipe, and the test keeps the empty
            // optional from being dereferenced.
            if (*held) pp::wipe(**held);
            // An empty failure says only that startTunnel returned without throwing; how the
            // tunnel fares from then on is read from status() and its notifications.
            onMainActor([completion, failure] { completion(failure); });
        });
    }

    void stopTunnel(PlatformCompletion completion) override {
        manager_->connection().stopTunnel([completion](std::optional<ProviderError> error) {
            onMainActor([completion, error] { completion(error); });
        });
    }

    // The completion gets either a reply, which may be empty, with a null exception, or no reply
    // with the exception that sending threw. It may run on another thread, and for a small message
    // that fails to send it runs on the calling thread before this method returns.
    void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>, std::exception_ptr)> completion) override {
        // The reply comes straight from the client's reader thread: the caller's continuation takes it
        // from there to the main actor in one hop.
        auto send = [manager = manager_, completion](Bytes data) {
            try {
                // The infinite timeout means this layer sets no deadline for the reply; a caller
                // that wants one has to keep it itself.
                manager->connection().sendProviderMessage(
                    std::move(data), [completion](std::optional<Bytes> reply) { completion(std::move(reply), nullptr); },
                    pp::TunnelProviderSession::Seconds(std::numeric_limits<double>::infinity()),
                    pp::TunnelProviderSession::ReplyDelivery::anyThread);
            } catch (...) {
                completion(std::nullopt, std::current_exception());
            }
        };
        // A small message is written at once; a large one could fill the socket and hold the main
        // thread, so it goes from a background thread.
        if (message.size() < largeMessage) return send(std::move(message));
        // The limit is 65536 bytes: a message of 65535 is written inline, one of 65536 comes here.
        // A small message sent right after a large one can therefore be written before it. The
        // lambda is mutable so that the bytes can be moved out and not copied.
        platform::runtime::Executor::background().async([send, message = std::move(message)]() mutable { send(std::move(message)); });
    }

    void fetchLastDisconnectError(std::function<void(std::optional<ProviderError>)> completion) override {
        manager_->connection().fetchLastDisconnectError([completion](std::optional<ProviderError> error) {
            onMainActor([completion, error] { completion(error); });
        });
    }

    // Gives the address that status notifications carry as their sender; it is valid while the
    // manager lives.
    const pp::TunnelProviderSession* platformSession() const { return &manager_->connection(); }

private:
    std::shared_ptr<pp::TransparentProxyManager> manager_;
};

// The inherited fields are a working copy: changing them does not touch the manager until
// saveToPreferences(). Instances have to be made with make_shared, because loading depends on
// weak_from_this(); otherwise the weak pointer would be empty and a load would complete without
// refreshing the fields.
class LiveConfiguration final : public TunnelConfiguration, public std::enable_shared_from_this<LiveConfiguration> {
public:
    explicit LiveConfiguration(std::shared_ptr<pp::TransparentProxyManager> manager)
        : manager_(std::move(manager)), session_(manager_) {
        takeFields();
    }

    void loadFromPreferences(PlatformCompletion completion) override {
        // A pending load does not keep the configuration alive. If it is gone by the time the
        // answer comes, the completion is still called and only the copying is skipped.
        std::weak_ptr<LiveConfiguration> weak = weak_from_this();
        manager_->loadFromPreferences([weak, completion](std::optional<ProviderError> error) {
            onMainActor([weak, completion, error] {
                // The fields are refreshed before the completion, so the caller already reads the
                // loaded values there. After an error they keep what they held before.
                if (auto self = weak.lock(); self && !error) self->takeFields();
                completion(error);
            });
        });
    }

    void saveToPreferences(PlatformCompletion completion) override {
        // Has to come before the save, which writes the manager's values and not this object's. A
        // failed save does not undo the handover here.
        giveFields();
        manager_->saveToPreferences([completion](std::optional<ProviderError> error) {
            onMainActor([completion, error] { completion(error); });
        });
    }

    void removeFromPreferences(PlatformCompletion completion) override {
        manager_->removeFromPreferences([completion](std::optional<ProviderError> error) {
            onMainActor([completion, error] { completion(error); });
        });
    }

    TunnelSession& connection() override { return session_; }

    PlatformObservation observeStatus(std::function<void()> changed) override {
        // Used only to compare addresses in the handler and never dereferenced there.
        const pp::TunnelProviderSession* session = session_.platformSession();
        auto observation = std::make_shared<platform::runtime::NotificationCenter::Observation>(
            platform::runtime::NotificationCenter::defaultCenter().addObserver(
                pp::vpnStatusDidChangeNotification, MainActor::current().executor(),
                [session, changed](const platform::runtime::Notification& notification) {
                    // The notification is posted under one name for all sessions, so the sender
                    // decides whether it concerns this one. The cast matches the exact type, const
                    // included; an object of another type gives null and the notification is
                    // ignored.
                    const auto* sender = std::any_cast<const pp::TunnelProviderSession*>(&notification.object);
                    if (sender && *sender == session) changed();
                }));
        return observation;
    }

private:
    // Mirrors giveFields(): both must name the same fields. One missing here would show a stale
    // value after a load, one missing there would be lost on save.
    void takeFields() {
        protocolConfiguration = manager_->protocolConfiguration;
        localizedDescription = manager_->localizedDescription;
        isEnabled = manager_->isEnabled;
        isOnDemandEnabled = manager_->isOnDemandEnabled;
        onDemandRules = manager_->onDemandRules;
    }
    void giveFields() {
        manager_->protocolConfiguration = protocolConfiguration;
        manager_->localizedDescription = localizedDescription;
        manager_->isEnabled = isEnabled;
        manager_->isOnDemandEnabled = isOnDemandEnabled;
        manager_->onDemandRules = onDemandRules;
    }

    // Must stay declared before session_, which is initialized from it; in the other order the
    // session would copy a pointer not yet constructed.
    std::shared_ptr<pp::TransparentProxyManager> manager_;
    LiveSession session_;
};

} // namespace

void LiveExtensionPlatform::configureHost(pp::SystemExtensionConfiguration configuration) {
    pp::SystemExtensionManager::shared().configure(std::move(configuration));
}

void LiveExtensionPlatform::endAppStartedHost(std::function<void(bool)> completion) {
    pp::SystemExtensionManager::shared().endAppStartedHost(
        [completion](bool ended) { onMainActor([completion, ended] { completion(ended); }); });
}

void LiveExtensionPlatform::endUnresponsiveHost(std::function<void(bool)> completion) {
    pp::SystemExtensionManager::shared().endUnresponsiveHost(
        [completion](bool ended) { onMainActor([completion, ended] { completion(ended); }); });
}

void LiveExtensionPlatform::fetchLocalProxy(std::function<void(LocalProxyAnswer)> completion) {
    pp::fetchLocalProxyEndpoints([completion](std::vector<pp::HostEndpoint> endpoints, std::optional<ProviderError> error) {
        LocalProxyAnswer answer;
        for (const pp::HostEndpoint& endpoint : endpoints) {
            const bool v6 = endpoint.hostname.find(':') != std::string::npos;
            answer.addresses.push_back((v6 ? "[" + endpoint.hostname + "]" : endpoint.hostname) + ":" + endpoint.port);
        }
        // Nothing to reach is nothing listening; one that takes the ask and says nothing is there but silent.
        if (error && error->is(pp::errorDomain::posix, ETIMEDOUT)) answer.unanswered = error->description();
        onMainActor([completion, answer] { completion(answer); });
    });
}

void LiveExtensionPlatform::fetchLocalProxyAddresses(std::function<void(std::vector<std::string>)> completion) {
    // Drops the reason for silence, so a caller here cannot tell a frozen host from one where
    // nothing listens; both give an empty list.
    fetchLocalProxy([completion](LocalProxyAnswer answer) { completion(std::move(answer.addresses)); });
}

void LiveExtensionPlatform::loadAllConfigurations(std::function<void(Configurations, std::optional<ProviderError>)> completion) {
    pp::TransparentProxyManager::loadAllFromPreferences(
        [completion](std::vector<std::shared_ptr<pp::TransparentProxyManager>> managers, std::optional<ProviderError> error) {
            Configurations loaded;
            // Each wrapper copies its manager's fields while being built, so the list is complete
            // before it reaches the main actor. An error is passed along with whatever was loaded.
            for (auto& manager : managers) loaded.push_back(std::make_shared<LiveConfiguration>(std::move(manager)));
            onMainActor([completion, loaded = std::move(loaded), error]() mutable { completion(std::move(loaded), error); });
        });
}

std::shared_ptr<TunnelConfiguration> LiveExtensionPlatform::makeConfiguration() {
    // Nothing is saved here; the caller fills in the fields and calls saveToPreferences().
    return std::make_shared<LiveConfiguration>(pp::TransparentProxyManager::create());
}

// Passes every answer on to the request's own delegate; a completed activation of the system host is
// told to the platform's handler after it.
class LiveExtensionPlatform::SystemHostDelegate final : public pp::SystemExtensionRequestDelegate {
public:
    SystemHostDelegate(LiveExtensionPlatform& platform, std::weak_ptr<pp::SystemExtensionRequestDelegate> inner)
        : platform_(platform), inner_(std::move(inner)) {}

    pp::ReplacementAction actionForReplacingExtension(const pp::SystemExtensionRequest& request, const pp::ExtensionProperties& existing,
                                                      const pp::ExtensionProperties& replacement) override {
        auto inner = inner_.lock();
        // If the request's own delegate is gone, nobody can decide on the replacement, so it is
        // cancelled.
        return inner ? inner->actionForReplacingExtension(request, existing, replacement) : pp::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const pp::SystemExtensionRequest& request) override {
        if (auto inner = inner_.lock()) inner->requestNeedsUserApproval(request);
    }
    void requestDidFinish(const pp::SystemExtensionRequest& request, pp::RequestResult result) override {
        // Removing this object from forwarding_ may drop its last other owner. The local pointer
        // keeps it alive until the method returns, since inner_ and platform_ are still used
        // below.
        auto keep = release();
        if (auto inner = inner_.lock()) inner->requestDidFinish(request, result);
        if (result == pp::RequestResult::completed && platform_.systemHostInstalled_) platform_.systemHostInstalled_();
    }
    void requestDidFail(const pp::SystemExtensionRequest& request, const ProviderError& error) override {
        // A failure ends the request as well, so the delegate leaves forwarding_ here too;
        // otherwise it would stay there as long as the platform does.
        auto keep = release();
        if (auto inner = inner_.lock()) inner->requestDidFail(request, error);
    }

private:
    // No longer held by the platform once answered: the caller keeps it for the rest of the call.
    std::shared_ptr<pp::SystemExtensionRequestDelegate> release() {
        std::shared_ptr<pp::SystemExtensionRequestDelegate> self;
        // The pointer is copied before its element is erased, so the count does not reach zero in
        // between. If this object is not in the list, the result is null.
        std::erase_if(platform_.forwarding_, [&](const auto& held) {
            if (held.get() != this) return false;
            self = held;
            return true;
        });
        return self;
    }

    // A plain reference is enough because the platform owns this delegate through forwarding_; the
    // platform has to outlive the requests it submits.
    LiveExtensionPlatform& platform_;
    std::weak_ptr<pp::SystemExtensionRequestDelegate> inner_;
};

void LiveExtensionPlatform::submitRequest(std::shared_ptr<pp::SystemExtensionRequest> request) {
    if (systemHost_ && request->kind() == pp::SystemExtensionRequest::Kind::activation) {
        // The original delegate is captured before it is overwritten two lines down.
        // Deactivations, and activations before the system host is chosen, keep their own
        // delegate.
        auto forward = std::make_shared<SystemHostDelegate>(*this, request->delegate);
        forwarding_.push_back(forward);
        request->delegate = forward;
    }
    pp::SystemExtensionManager::shared().submitRequest(std::move(request));
}

void LiveExtensionPlatform::setSystemHostInstalledHandler(std::function<void()> handler) { systemHostInstalled_ = std::move(handler); }

void LiveExtensionPlatform::chooseSystemHost() {
    // The choice is made once and not taken back. A repeated call changes nothing, so the
    // remembered socket of the user's host is not set again after it was consumed.
    if (systemHost_) return;
    systemHost_ = true;
    // Chosen at the launch, nothing else was driven; chosen later, this user's host is left behind.
    if (launched_) userHostSocket_ = pp::HostPaths::forMode(pp::HostMode::user).controlSocket;
    pp::connectToHost(pp::HostMode::system);
    AppLog::extension().notice("Requests go to the system host from now on");
}

void LiveExtensionPlatform::endUserHostLeftBehind(std::function<void(bool)> completion) {
    // With nothing left behind, the completion runs at once, inside this call; on the other path
    // it comes later through the main actor.
    if (userHostSocket_.empty()) return completion(true);
    // The exchange forgets the socket before the host has answered, so the host is asked only
    // once, and a later call reports true whatever this one's outcome.
    pp::SystemExtensionManager::shared().endAppStartedHostAt(
        std::exchange(userHostSocket_, std::string()), [completion](bool ended) { onMainActor([completion, ended] { completion(ended); }); });
}

PlatformObservation LiveExtensionPlatform::monitorNetworkPath(std::function<void(bool)> handler) {
    std::shared_ptr<platform::net::PathMonitor> monitor = platform::net::PathMonitor::make();
    const asio::any_io_executor main = MainActor::current().executor();
    monitor->setPathUpdateHandler([handler, main](platform::net::Path path) {
        const bool satisfied = path.status == platform::net::Path::Status::satisfied;
        asio::post(main, [handler, satisfied] { handler(satisfied); });
    });
    monitor->start(platform::runtime::SerialQueue("autostart.network"));
    // The deleter of a shared pointer runs even when the pointer is null, so dropping the last
    // copy cancels the monitor, which the deleter also keeps alive until then. The handle itself
    // tests as false, so it cannot be checked for success. A path change already posted can still
    // reach the handler after the cancel.
    return std::shared_ptr<void>(nullptr, [monitor](void*) { monitor->cancel(); });
}

PlatformObservation LiveExtensionPlatform::observeApplicationActive(std::function<void()> handler) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return nullptr;
    // The handler hears changes into the active state only; an application that is already active
    // when this is called does not trigger it.
    QMetaObject::Connection connection =
        QObject::connect(application, &QGuiApplication::applicationStateChanged, application,
                         [handler](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) handler();
                         });
    // As with the network monitor, the null handle only carries its deleter. It therefore looks
    // the same as the nullptr returned above when no GUI application exists.
    return std::shared_ptr<void>(nullptr, [connection](void*) { QObject::disconnect(connection); });
}

std::optional<ProviderError> LiveExtensionPlatform::addWorkspaceObserver(
    std::shared_ptr<platform::provider::SystemExtensionsWorkspaceObserver> observer) {
    return platform::provider::SystemExtensionsWorkspace::shared().addObserver(observer);
}

// Fixed when the program was built, so it names the running copy even after the file on disk has
// been replaced.
std::optional<std::string> LiveExtensionPlatform::appVersionLabel() { return std::string(MUVELO_VERSION); }

LiveExtensionPlatform::LiveExtensionPlatform() = default;

// Defined here and not in the header, which only forward-declares ProgramVersionOnDisk; destroying
// the unique_ptr to it needs the complete type.
LiveExtensionPlatform::~LiveExtensionPlatform() = default;

std::optional<std::string> LiveExtensionPlatform::appVersionLabelOnDisk() {
    // Asked at every activation of the window: a package update's new program is read once, in the
    // background, never while the window waits.
    if (!programOnDisk_) {
        const std::string program = platform::system::ownExecutablePath();
        // Nothing is stored when the path is unknown, so the next call tries again.
        if (program.empty()) return std::nullopt;
        programOnDisk_ = std::make_unique<ProgramVersionOnDisk>(program, MUVELO_VERSION,
                                                                platform::runtime::SerialQueue("com.ravik.Muvelo.programOnDisk"));
    }
    return programOnDisk_->version();
}

// Brings forward the first visible top-level window and stops there. Hidden windows are not shown,
// so without a visible one nothing happens.
void LiveExtensionPlatform::activateApplication() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible()) {
            window->raise();
            window->requestActivate();
            return;
        }
    }
}

void LiveExtensionPlatform::openNetworkSettings() {
    const std::string file = pp::HostPaths::forMode(pp::HostMode::user).configurationFile;
    // Cuts the file name off: "/a/b/c.conf" gives "/a/b". A path without a slash stays whole,
    // because find_last_of then returns npos. The folder is the user mode's, also after the system
    // host was chosen.
    const std::string folder = file.substr(0, file.find_last_of('/'));
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
}

void LiveExtensionPlatform::openExtensionApprovalSettings() {
    AppLog::extension().info("MuveloCore needs no approval on this desktop: there is no settings page to open");
}

namespace {

// The center is given the main actor's executor to deliver on, so no further hop is needed. The
// notification's content is dropped; the handler learns only that it occurred.
PlatformObservation observeOnMainActor(const char* name, std::function<void()> handler) {
    return std::make_shared<platform::runtime::NotificationCenter::Observation>(
        platform::runtime::NotificationCenter::defaultCenter().addObserver(
            name, MainActor::current().executor(), [handler](const platform::runtime::Notification&) { handler(); }));
}

} // namespace

PlatformObservation LiveExtensionPlatform::observeHostConnectionLost(std::function<void()> handler) {
    return observeOnMainActor(pp::hostConnectionLostNotification, std::move(handler));
}

PlatformObservation LiveExtensionPlatform::observeHostBroughtBack(std::function<void()> handler) {
    return observeOnMainActor(pp::hostBroughtBackNotification, std::move(handler));
}

void LiveExtensionPlatform::watchHostConnection() {
    // The connect waits for the host's answer to its hello at most briefly; not on the main thread.
    platform::runtime::Executor::background().async([] { (void)pp::watchHostConnection(); });
}

// Asks the shared manager for its mode and does not read systemHost_, which records only a choice
// made through chooseSystemHost().
bool LiveExtensionPlatform::hostIsRoots() { return pp::SystemExtensionManager::shared().hostMode() == pp::HostMode::system; }

bool LiveExtensionPlatform::keepAppStartedHost() { return pp::SystemExtensionManager::shared().keepAppStartedHost(); }

} // namespace muvelo
