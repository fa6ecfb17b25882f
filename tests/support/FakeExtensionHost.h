/*
 * Simulates the platform behind the extension manager, with saved tunnels, extension records and
 * scripted failures that a test sets directly. A configuration keeps its own editable fields and
 * copies them to the host's tunnel on a save, while its session looks the tunnel up by id for each
 * operation. Starts and stops schedule lists of status steps, and each step updates the tunnel and
 * then queues its observers. Replies go through one scheduling helper, so nothing answered that
 * way arrives until virtual time advances. Scheduled work and the configurations refer back to the
 * host, which must therefore outlive them.
 */
#pragma once

// Header-only; include as "tests/support/FakeExtensionHost.h". MuveloCore's host as the extension
// manager meets it, in virtual time: saved configurations, the
// tunnel's status sequences (a start 2 then 3, or 2 then 1 with a last-disconnect error; a stop 5 then
// 1; a provider death 1; a shutdown 5 then 1; a removed configuration 0), the system's records of the
// extension, its requests and the provider messages. Every answer comes later, on the virtual-time
// executor, as the live platform's do.

#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionRecords.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/IPCMessage.h"

#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::testsupport {

namespace pp = platform::provider;
using platform::runtime::Seconds;

// The one version fills both the bundle version and the short version.
inline ExtensionSystemRecord enabledRecord(const std::string& version) { return {version, version, true, false, false, std::nullopt}; }
// Root's host installed for this user that does not answer, as the platform reports it.
inline ExtensionSystemRecord downRecord(const std::string& version, pp::SystemHostDown::Kind kind, std::string reason,
                                        bool restartsItself = false) {
    // All three state flags are false; the reason it is unusable is carried by the last field
    // alone.
    return {version, version, false, false, false, pp::SystemHostDown{kind, std::move(reason), restartsItself}};
}

// Public fields script the behaviour or record what happened, so a test can change an answer
// between two calls. No locking is done: the driving test and the executor's work are expected to
// take turns.
class FakeHost final : public ExtensionPlatform {
public:
    // A saved configuration together with its live state. Being in `tunnels` is what makes it
    // saved; a configuration not found there reads as invalid.
    struct Tunnel {
        UUID id;
        std::optional<pp::TunnelProviderProtocol> protocol;
        std::string description;
        bool isEnabled = false;
        bool isOnDemandEnabled = false;
        std::optional<pp::PlistValue::Array> onDemandRules;
        VPNStatus status = VPNStatus::disconnected;
        std::optional<ProviderError> lastError;
    };
    // One status the host announces `after` the previous one (or the request).
    struct Step {
        // Relative to the step before it, not to the request.
        double after;
        VPNStatus status;
        std::optional<ProviderError> lastError = std::nullopt;
    };

    explicit FakeHost(platform::runtime::testing::VirtualTimeExecutor& vt) : vt_(&vt) {}

    // ---- What the host is and how it answers ----
    std::vector<Tunnel> tunnels;
    // None: properties requests are never answered.
    std::optional<std::vector<ExtensionSystemRecord>> records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
    // An activation handled by default records this version, not the one on disk.
    std::string appVersion = "1.0";
    std::optional<std::string> appVersionOnDisk = std::string("1.0");
    // When false, loads, saves and removals are held for good, and a held save or removal changes
    // nothing.
    bool answersPreferences = true;
    std::optional<ProviderError> loadAllFailure;
    // A failing save still counts in `saves`, but the stored tunnel keeps its old fields.
    std::optional<ProviderError> saveFailure;
    // Comes before the checks of the tunnel itself, and a refused start is not counted in
    // `starts`.
    std::optional<ProviderError> startRefusal;
    std::optional<ProviderError> stopRefusal;
    // With stopRefusal: the tunnel stops first, and the refusal comes after it (a host gone before it answered).
    bool stopsBeforeRefusing = false;
    // When false, a stop is counted but changes no status, and this wins over stopRefusal.
    bool answersStop = true;
    // Steps add up: connecting is announced at 0.1 s and connected at 0.5 s. A test replaces the
    // list to script a failing start.
    std::vector<Step> startSequence{{0.1, VPNStatus::connecting}, {0.4, VPNStatus::connected}};
    std::vector<Step> stopSequence{{0.1, VPNStatus::disconnecting}, {0.2, VPNStatus::disconnected}};
    // Activation and deactivation; the default finishes them, the activation with this copy's version.
    std::function<void(const std::shared_ptr<pp::SystemExtensionRequest>&)> onRequest;
    // The reply to a provider message (the message's success reply, empty, by default); none gives none.
    std::function<std::optional<Bytes>(const IPCMessage&)> answer;
    // When false, messages are still recorded in `messages`, but their completions are held.
    bool answersMessages = true;
    double messageDelay = 0.01;
    // Tells new observers the present state; setNetwork changes it and also notifies those already
    // registered.
    bool networkSatisfied = true;

    // ---- What happened ----
    int starts = 0;
    // Counts each stop asked for through a session, including refused and unanswered ones, but not
    // the stop a switched-off save causes.
    int stops = 0;
    int saves = 0;
    // Raised by the default handling alone; an activation passed to onRequest is not counted here.
    int activations = 0;
    int requestsSubmitted = 0;
    // One entry for each accepted start, an empty dictionary when it came without options.
    std::vector<pp::PlistDictionary> startOptions;
    std::vector<IPCMessage> messages;
    // Keeps the requests alive, so a test can finish or fail one later.
    std::vector<std::shared_ptr<pp::SystemExtensionRequest>> requests;

    // ---- Driving ----
    Tunnel* tunnel(const UUID& id) {
        // The pointer goes into the vector, so adding or removing a tunnel may invalidate it.
        // Delayed work keeps the id and looks the tunnel up again.
        for (auto& t : tunnels)
            if (t.id == id) return &t;
        return nullptr;
    }
    // Throws std::out_of_range when nothing is saved.
    Tunnel& only() { return tunnels.at(0); }
    // A saved, enabled configuration that holds `startupConfig`.
    Tunnel& saveTunnel(VPNStatus status = VPNStatus::disconnected, bool enabled = true) {
        // Goes straight into the host's store: `saves` is not raised and no observer is told. The
        // returned reference lasts until a tunnel is added or removed.
        Tunnel t;
        t.id = UUID::random();
        pp::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = extensionBundleIdentifier;
        protocol.serverAddress = "Muvelo";
        t.protocol = protocol;
        t.description = "Muvelo Transparent Proxy";
        t.isEnabled = enabled;
        t.status = status;
        tunnels.push_back(t);
        return tunnels.back();
    }
    // Announces a status of the tunnel now.
    void announce(const UUID& id, VPNStatus status, std::optional<ProviderError> lastError = std::nullopt) {
        // A missing tunnel is no error: its observers are still called and then read an invalid
        // status. An earlier lastError stays unless a new one is given.
        if (Tunnel* t = tunnel(id)) {
            t->status = status;
            if (lastError) t->lastError = lastError;
        }
        // Observers are matched by id, so every configuration object for the same tunnel hears of
        // it. The queued callback reads the status when it runs, not the one announced here.
        for (auto& observer : observers_) {
            if (observer.id != id) continue;
            if (auto changed = observer.changed.lock()) later(0, [changed] { (*changed)(); });
        }
    }
    void run(const UUID& id, const std::vector<Step>& steps) {
        double at = 0;
        for (const Step& step : steps) {
            // Delays accumulate: steps of 0.1 and 0.2 fire at 0.1 s and 0.3 s. A later run does
            // not cancel steps already scheduled, so overlapping sequences interleave by time.
            at += step.after;
            later(at, [this, id, step] { announce(id, step.status, step.lastError); });
        }
    }
    void setNetwork(bool satisfied) {
        networkSatisfied = satisfied;
        for (auto& handler : pathHandlers_)
            if (auto h = handler.lock()) later(0, [h, satisfied] { (*h)(satisfied); });
    }
    void becomeActive() {
        for (auto& handler : activeHandlers_)
            if (auto h = handler.lock()) later(0, [h] { (*h)(); });
    }
    // Answers a request of the app's the way the platform does, later.
    void finish(const std::shared_ptr<pp::SystemExtensionRequest>& request, pp::RequestResult result) {
        // The delegate is looked up when the answer is due; one released in the meantime is not
        // called.
        later(0.05, [request, result] {
            if (auto d = request->delegate.lock()) d->requestDidFinish(*request, result);
        });
    }
    void fail(const std::shared_ptr<pp::SystemExtensionRequest>& request, ProviderError error) {
        later(0.05, [request, error] {
            if (auto d = request->delegate.lock()) d->requestDidFail(*request, error);
        });
    }

    // ---- ExtensionPlatform ----
    void loadAllConfigurations(std::function<void(Configurations, std::optional<ProviderError>)> completion) override {
        if (!answersPreferences) return hold(std::move(completion));
        // Failure and tunnels are read when the answer is due, so changes made in between are
        // seen. Each load builds new configuration objects, filled from the store.
        later(0.01, [this, completion] {
            if (loadAllFailure) return completion({}, loadAllFailure);
            Configurations loaded;
            for (const Tunnel& t : tunnels) loaded.push_back(configurationOf(t.id, true));
            completion(std::move(loaded), std::nullopt);
        });
    }
    // Gets a fresh id but no stored tunnel until its first save.
    std::shared_ptr<TunnelConfiguration> makeConfiguration() override { return configurationOf(UUID::random(), false); }
    void submitRequest(std::shared_ptr<pp::SystemExtensionRequest> request) override {
        ++requestsSubmitted;
        requests.push_back(request);
        if (request->kind() == pp::SystemExtensionRequest::Kind::properties) {
            if (!records) return;
            // The records are copied at submission; changing them before the answer arrives does
            // not alter this reply.
            std::vector<pp::ExtensionProperties> found;
            for (const auto& r : *records) {
                found.push_back({extensionBundleIdentifier, r.bundleVersion, r.bundleShortVersion, r.isEnabled,
                                 r.isAwaitingUserApproval, r.isUninstalling, r.down});
            }
            later(0.05, [request, found] {
                if (auto d = request->delegate.lock()) d->requestFoundProperties(*request, found);
            });
            return;
        }
        // Takes over completely: the records stay as they are, and the request ends only if the
        // test calls finish() or fail().
        if (onRequest) return onRequest(request);
        if (request->kind() == pp::SystemExtensionRequest::Kind::activation) {
            ++activations;
            // Changed at once, ahead of the completion 0.05 s later, so a properties request made
            // in between already sees the new record.
            records = std::vector<ExtensionSystemRecord>{enabledRecord(appVersion)};
        } else {
            // An empty list, not nullopt: the next properties request is answered with no
            // extensions instead of going unanswered.
            records = std::vector<ExtensionSystemRecord>{};
        }
        finish(request, pp::RequestResult::completed);
    }
    // The returned pointer is the one lasting strong reference to the handler; once the caller
    // drops it, notifications stop.
    PlatformObservation monitorNetworkPath(std::function<void(bool)> handler) override {
        auto held = std::make_shared<std::function<void(bool)>>(std::move(handler));
        pathHandlers_.push_back(held);
        const bool satisfied = networkSatisfied;
        // The first report carries the state at registration and comes later, not from inside this
        // call. Holding the handler weakly skips it if the observation is gone by then.
        later(0, [weak = std::weak_ptr<std::function<void(bool)>>(held), satisfied] {
            if (auto h = weak.lock()) (*h)(satisfied);
        });
        return held;
    }
    // Unlike the network watch, this gives no first call; the handler waits for becomeActive().
    PlatformObservation observeApplicationActive(std::function<void()> handler) override {
        auto held = std::make_shared<std::function<void()>>(std::move(handler));
        activeHandlers_.push_back(held);
        return held;
    }
    std::optional<ProviderError> addWorkspaceObserver(std::shared_ptr<pp::SystemExtensionsWorkspaceObserver> observer) override {
        // A refused observer is not registered, so later announcements pass it by.
        if (workspaceRefusal) return workspaceRefusal;
        workspaceObservers_.push_back(observer);
        return std::nullopt;
    }
    // The system announces a change of an extension's records to every observer still registered, at
    // once (on the announcing thread, as the platform may).
    void announceExtension(const std::string& change, const pp::ExtensionInfo& info) {
        // Any change other than "enabled" or "disabled" is reported as becoming inactive.
        for (auto& held : workspaceObservers_) {
            auto observer = held.lock();
            if (!observer) continue;
            if (change == "enabled") observer->systemExtensionWillBecomeEnabled(info);
            else if (change == "disabled") observer->systemExtensionWillBecomeDisabled(info);
            else observer->systemExtensionWillBecomeInactive(info);
        }
    }
    // Set: the system refuses the workspace watch with it.
    std::optional<ProviderError> workspaceRefusal;
    std::optional<std::string> appVersionLabel() override { return appVersion; }
    std::optional<std::string> appVersionLabelOnDisk() override { return appVersionOnDisk; }
    void activateApplication() override { ++applicationActivations; }
    void openNetworkSettings() override { openedPanes.push_back("network"); }
    void openExtensionApprovalSettings() override { openedPanes.push_back("approval"); }

    int applicationActivations = 0;
    std::vector<std::string> openedPanes;

    // ---- The app's connection to the host ----
    // The host is root's: the app neither brings it up nor stops it.
    bool rootsHost = false;
    int connectionWatches = 0;
    PlatformObservation observeHostConnectionLost(std::function<void()> handler) override {
        auto held = std::make_shared<std::function<void()>>(std::move(handler));
        lostHandlers_.push_back(held);
        return held;
    }
    PlatformObservation observeHostBroughtBack(std::function<void()> handler) override {
        auto held = std::make_shared<std::function<void()>>(std::move(handler));
        broughtBackHandlers_.push_back(held);
        return held;
    }
    void watchHostConnection() override { ++connectionWatches; }
    bool hostIsRoots() override { return rootsHost; }
    // The connection to the host ends now, as a host that dies ends it: told before its tunnels drop.
    void hangUp() {
        for (auto& weak : std::vector<std::weak_ptr<std::function<void()>>>(lostHandlers_.begin(), lostHandlers_.end()))
            if (auto h = weak.lock()) (*h)();
    }
    // A host that was gone was brought up again for a request.
    void broughtBack() {
        for (auto& weak : std::vector<std::weak_ptr<std::function<void()>>>(broughtBackHandlers_.begin(), broughtBackHandlers_.end()))
            if (auto h = weak.lock()) (*h)();
    }

    // A completion the host never calls stays alive, as an unanswered request's does.
    template <class Completion>
    void hold(Completion completion) {
        // The shared pointer to void still destroys the completion as its real type, so
        // completions of different signatures share one list until the host is destroyed.
        unanswered_.push_back(std::make_shared<Completion>(std::move(completion)));
    }

    // A delay of 0 still queues the work, so callers finish before their callbacks run. Work
    // cannot be withdrawn, so what it captures has to stay valid until it has run.
    void later(double after, std::function<void()> work) {
        auto& clock = vt_->clock();
        clock.schedule(platform::runtime::ClockKind::uptime,
                       clock.deadlineAfter(platform::runtime::ClockKind::uptime, Seconds(after)), vt_->executor(),
                       std::move(work));
    }

private:
    // hangUp() and broughtBack() call these handlers directly and walk a copy of the list, because
    // a handler that registers another would invalidate an iteration over the original.
    std::vector<std::weak_ptr<std::function<void()>>> lostHandlers_;
    std::vector<std::weak_ptr<std::function<void()>>> broughtBackHandlers_;
    class Session;
    class Configuration;
    std::shared_ptr<TunnelConfiguration> configurationOf(UUID id, bool saved);

    // Holds the callback weakly: the observation returned to the caller decides how long it is
    // notified.
    struct Observer {
        UUID id;
        std::weak_ptr<std::function<void()>> changed;
    };
    platform::runtime::testing::VirtualTimeExecutor* vt_;
    std::vector<Observer> observers_;
    std::vector<std::shared_ptr<void>> unanswered_;
    std::vector<std::weak_ptr<std::function<void(bool)>>> pathHandlers_;
    std::vector<std::weak_ptr<std::function<void()>>> activeHandlers_;
    std::vector<std::weak_ptr<pp::SystemExtensionsWorkspaceObserver>> workspaceObservers_;

    friend class Session;
    friend class Configuration;
};

// Keeps an id instead of a tunnel pointer, since the tunnel may be saved, moved within the vector
// or removed during the session's life.
class FakeHost::Session final : public TunnelSession {
public:
    Session(FakeHost& host, UUID id, const bool& saved) : host_(host), id_(id), saved_(saved) {}

    VPNStatus status() const override {
        // Read from the host on each call, so a removed or not yet saved configuration gives
        // invalid without any announcement.
        if (const Tunnel* t = host_.tunnel(id_)) return t->status;
        return VPNStatus::invalid;
    }
    void startTunnel(std::optional<pp::PlistDictionary> options, PlatformCompletion completion) override {
        Tunnel* t = host_.tunnel(id_);
        std::optional<ProviderError> refusal = host_.startRefusal;
        // The order matters: a missing tunnel sets the refusal here, which keeps the next check
        // from dereferencing null. That check looks at the saved flag, so enabling a configuration
        // without saving it still gets the start refused.
        if (!refusal && !t) refusal = pp::vpnError(pp::VPNErrorCode::configurationInvalid);
        if (!refusal && !t->isEnabled) refusal = pp::vpnError(pp::VPNErrorCode::configurationDisabled);
        if (refusal) {
            host_.later(0.01, [completion, refusal] { completion(refusal); });
            return;
        }
        ++host_.starts;
        host_.startOptions.push_back(options.value_or(pp::PlistDictionary{}));
        // Clears the previous run's error, so a later fetch does not blame this run for it.
        t->lastError.reset();
        // Success here means the start was accepted; with the default sequence, connected follows
        // at 0.5 s.
        host_.later(0.01, [completion] { completion(std::nullopt); });
        host_.run(id_, host_.startSequence);
    }
    void stopTunnel(PlatformCompletion completion) override {
        ++host_.stops;
        if (!host_.answersStop) return host_.hold(std::move(completion));
        if (host_.stopRefusal) {
            const bool stopping = host_.stopsBeforeRefusing && (status() == VPNStatus::connected || status() == VPNStatus::connecting);
            if (stopping) host_.run(id_, host_.stopSequence);
            // With the default sequence the tunnel is down at 0.1 + 0.2 = 0.3 s, before the
            // refusal at 0.5 s. A longer stopSequence would end after the refusal.
            host_.later(stopping ? 0.5 : 0.01, [completion, refusal = host_.stopRefusal] { completion(refusal); });
            return;
        }
        host_.later(0.01, [completion] { completion(std::nullopt); });
        // A tunnel that is not connected or connecting still gets a successful answer, but no
        // status steps.
        const VPNStatus now = status();
        if (now == VPNStatus::connected || now == VPNStatus::connecting) host_.run(id_, host_.stopSequence);
    }
    void sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>, std::exception_ptr)> completion) override {
        const IPCMessage request = IPCMessage::decode(message);
        host_.messages.push_back(request);
        if (!host_.answersMessages) return host_.hold(std::move(completion));
        std::optional<Bytes> reply;
        // The status at sending decides, not the one when the reply arrives. Unless connected, the
        // message is recorded but `answer` is not asked, and the completion gets no reply and no
        // exception.
        if (status() == VPNStatus::connected) {
            if (host_.answer) {
                reply = host_.answer(request);
            } else if (auto type = successReplyType(request.type)) {
                reply = IPCMessage::make(*type).encoded();
            }
        }
        host_.later(host_.messageDelay, [completion, reply] { completion(reply, nullptr); });
    }
    void fetchLastDisconnectError(std::function<void(std::optional<ProviderError>)> completion) override {
        const Tunnel* t = host_.tunnel(id_);
        // Copied now, so a start that clears the error before the answer is due does not change
        // it.
        std::optional<ProviderError> last = t ? t->lastError : std::nullopt;
        host_.later(0.01, [completion, last] { completion(last); });
    }

private:
    FakeHost& host_;
    UUID id_;
    const bool& saved_;
};

// Edits to the inherited fields stay in this object until saveToPreferences; two objects with the
// same id can differ until one of them loads again.
class FakeHost::Configuration final : public TunnelConfiguration, public std::enable_shared_from_this<Configuration> {
public:
    // The session keeps a reference, so it is given the member; the parameter of similar name ends
    // with the constructor.
    Configuration(FakeHost& host, UUID id, bool saved) : host_(host), id_(id), saved_(saved), session_(host, id, saved_) {
        if (saved) takeFields();
    }

    void loadFromPreferences(PlatformCompletion completion) override {
        if (!host_.answersPreferences) return host_.hold(std::move(completion));
        host_.later(0.01, [weak = weak_from_this(), completion] {
            // The completion runs without error even when this object is gone or its tunnel was
            // removed; in the latter case the fields keep their values.
            if (auto self = weak.lock(); self && self->host_.tunnel(self->id_)) self->takeFields();
            completion(std::nullopt);
        });
    }
    void saveToPreferences(PlatformCompletion completion) override {
        if (!host_.answersPreferences) return host_.hold(std::move(completion));
        ++host_.saves;
        if (host_.saveFailure) {
            host_.later(0.01, [completion, failure = host_.saveFailure] { completion(failure); });
            return;
        }
        Tunnel* t = host_.tunnel(id_);
        // The first save creates the tunnel under this id, disconnected and disabled until the
        // fields are copied. The pointer is taken again because push_back may move the vector.
        if (!t) {
            host_.tunnels.push_back(Tunnel{id_});
            t = &host_.tunnels.back();
        }
        t->protocol = protocolConfiguration;
        t->description = localizedDescription;
        t->isOnDemandEnabled = isOnDemandEnabled;
        t->onDemandRules = onDemandRules;
        // Worked out before the next line overwrites the stored flag; afterwards the change could
        // no longer be seen.
        const bool switchedOff = t->isEnabled && !isEnabled;
        t->isEnabled = isEnabled;
        saved_ = true;
        // Saved switched off while it runs: the host stops the tunnel itself.
        if (switchedOff && (t->status == VPNStatus::connected || t->status == VPNStatus::connecting)) {
            host_.run(id_, host_.stopSequence);
        }
        host_.later(0.01, [completion] { completion(std::nullopt); });
    }
    void removeFromPreferences(PlatformCompletion completion) override {
        if (!host_.answersPreferences) return host_.hold(std::move(completion));
        // Status reads become invalid at once, but nothing is announced. Removing a configuration
        // that was not saved also succeeds.
        std::erase_if(host_.tunnels, [this](const Tunnel& t) { return t.id == id_; });
        saved_ = false;
        host_.later(0.01, [completion] { completion(std::nullopt); });
    }
    TunnelSession& connection() override { return session_; }
    PlatformObservation observeStatus(std::function<void()> changed) override {
        auto held = std::make_shared<std::function<void()>>(std::move(changed));
        host_.observers_.push_back({id_, held});
        return held;
    }

private:
    // Status and last error are left out; the session reads those from the host.
    void takeFields() {
        const Tunnel* t = host_.tunnel(id_);
        if (!t) return;
        protocolConfiguration = t->protocol;
        localizedDescription = t->description;
        isEnabled = t->isEnabled;
        isOnDemandEnabled = t->isOnDemandEnabled;
        onDemandRules = t->onDemandRules;
    }
    FakeHost& host_;
    UUID id_;
    bool saved_;
    Session session_;
};

// Defined down here because make_shared needs Configuration to be complete.
inline std::shared_ptr<TunnelConfiguration> FakeHost::configurationOf(UUID id, bool saved) {
    return std::make_shared<Configuration>(*this, id, saved);
}

} // namespace muvelo::testsupport
