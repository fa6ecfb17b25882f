/*
 * Turns the app's tunnel operations into JSON requests to the host through one shared client, and
 * brings the answers back as completions, on the main queue unless a caller asks otherwise. A
 * manager holds the editable configuration and owns a session, which starts, stops and messages
 * the tunnel under the same identifier. Sessions are registered by that identifier, so a status
 * event from the host becomes one notification for each session of the configuration. The socket
 * path has to be chosen before the first request.
 */
#include "platform/provider/TunnelManager.h"

#include "platform/provider/ConfigurationJSON.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/provider/PlistJSON.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace muvelo::platform::provider {

using nlohmann::json;
using detail::HostClient;

namespace {

// Bounds how long startTunnel blocks its caller. It covers the host's answer to the request, not
// the time the tunnel takes to connect.
constexpr auto startAnswerLimit = std::chrono::seconds(5);

// Live sessions by configuration, for the status notifications.
struct Sessions {
    std::mutex mutex;
    // The pointers are not owned; a manager's destructor takes its own out. It is a set because
    // loading the same configuration twice gives two managers, and so two sessions, for one UUID.
    std::map<UUID, std::set<const TunnelProviderSession*>> byConfiguration;
};

Sessions& sessions() {
    static Sessions* registry = new Sessions();
    return *registry;
}

} // namespace

// Installs the host client's event handlers once.
HostClient& detail::managerClient() {
    static std::once_flag once;
    // client() goes through here, so the handlers are in place before a request made through it
    // can cause an event.
    std::call_once(once, [] {
        HostClient::shared().setStatusHandler([](const UUID& id, VPNStatus) {
            std::vector<const TunnelProviderSession*> affected;
            {
                // The lock covers only the copy: an observer that creates or drops a manager while
                // being notified takes this mutex too.
                std::lock_guard lock(sessions().mutex);
                const auto it = sessions().byConfiguration.find(id);
                if (it != sessions().byConfiguration.end()) affected.assign(it->second.begin(), it->second.end());
            }
            for (const auto* session : affected) {
                runtime::NotificationCenter::defaultCenter().post({vpnStatusDidChangeNotification, session});
            }
        });
        HostClient::shared().setConnectionLostHandler(
            [] { runtime::NotificationCenter::defaultCenter().post({hostConnectionLostNotification, {}}); });
        HostClient::shared().setConfigurationHandler([](const std::string& kind) {
            // Only "filter" is told apart; any other kind is announced as a change of the tunnel
            // configurations.
            runtime::NotificationCenter::defaultCenter().post(
                {kind == "filter" ? "NEFilterConfigurationDidChangeNotification" : vpnConfigurationChangeNotification, {}});
        });
    });
    return HostClient::shared();
}

namespace {

HostClient& client() { return detail::managerClient(); }

void onMain(std::function<void()> work) { runtime::MainQueue::async(std::move(work)); }

// Runs the time limits of provider messages and endpoint fetches. A limit is not cancelled when
// the reply wins; it fires later, finds the answered flag set and does nothing.
runtime::SerialQueue& timerQueue() {
    static runtime::SerialQueue* queue = new runtime::SerialQueue("com.ravik.Muvelo.provider-message-limits");
    return *queue;
}

} // namespace

// A bad entry is skipped without failing the rest, and a reply without a "localProxy" array gives
// an empty list. For example, host "localhost" with port "1080" is kept, while the same port sent
// as the number 1080 is dropped, as is the six-digit "108000".
std::vector<HostEndpoint> localProxyEndpointsOf(const json& reply) {
    // A host lists a few listeners; anything beyond these bounds is not a listener of ours.
    constexpr std::size_t mostEndpoints = 8;
    constexpr std::size_t longestHost = 64;
    std::vector<HostEndpoint> endpoints;
    const auto it = reply.find("localProxy");
    if (it == reply.end() || !it->is_array()) return endpoints;
    for (const json& entry : *it) {
        // The bound counts accepted entries, not array items: of 11 entries with 3 malformed, all
        // 8 good ones are taken.
        if (endpoints.size() == mostEndpoints) break;
        if (!entry.is_object()) continue;
        const auto host = entry.find("host");
        const auto port = entry.find("port");
        if (host == entry.end() || port == entry.end() || !host->is_string() || !port->is_string()) continue;
        const std::string& hostname = host->get_ref<const std::string&>();
        const std::string& number = port->get_ref<const std::string&>();
        // Digits only, so a sign or a space, as in "+80" or " 80", rules the entry out. The port
        // stays text in the endpoint.
        const bool digits = !number.empty() && number.size() <= 5 &&
                            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (hostname.empty() || hostname.size() > longestHost || !digits) continue;
        endpoints.push_back({hostname, number});
    }
    return endpoints;
}

void fetchLocalProxyEndpoints(std::function<void(std::vector<HostEndpoint>, std::optional<ProviderError>)> completion,
                              std::chrono::duration<double> timeLimit) {
    // The reply and the time limit race for the completion.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto finish = [completion, answered](std::vector<HostEndpoint> endpoints, std::optional<ProviderError> error) {
        // exchange returns the earlier value: the first to arrive reads false and goes on, the
        // other reads true and stops, so the completion runs once.
        if (answered->exchange(true)) return;
        onMain([completion, endpoints = std::move(endpoints), error] { completion(endpoints, error); });
    };
    client().request(
        {{"op", "hello"}},
        [finish](std::optional<ProviderError> error, const json& reply) {
            std::vector<HostEndpoint> endpoints;
            if (!error) endpoints = localProxyEndpointsOf(reply);
            finish(std::move(endpoints), std::move(error));
        },
        HostClient::WhenGone::leaveGone);
    // An infinite limit arms no timer, which leaves the completion to the request's own answer.
    if (std::isfinite(timeLimit.count())) {
        timerQueue().asyncAfter(timeLimit, [finish] {
            finish({}, ProviderError(errorDomain::posix, ETIMEDOUT, "MuveloCore does not answer on its control socket"));
        });
    }
}

// Asking through client() installs the connection-lost handler before the connection opens, so its
// end is announced.
bool watchHostConnection() { return client().connectIfAnswering(); }

// Both paths are set together, so that tunnel requests and system-extension requests go to the
// same host.
void connectToHost(HostMode mode) {
    HostClient::setSocketPath(HostPaths::forMode(mode).controlSocket);
    detail::setSystemExtensionSocket(HostPaths::forMode(mode).controlSocket, mode);
}

HostMode connectToServingHost(const std::string& systemSocket) {
    // Only a host that reports system mode is taken here; any other result falls through to the
    // user host.
    if (detail::hostModeAt(systemSocket) == HostMode::system) {
        // The socket that was just asked is used, not the path HostPaths gives for system mode, so
        // the two may differ.
        HostClient::setSocketPath(systemSocket);
        detail::setSystemExtensionSocket(systemSocket, HostMode::system);
        return HostMode::system;
    }
    connectToHost(HostMode::user);
    return HostMode::user;
}

// Session

TunnelProviderSession::TunnelProviderSession(UUID identifier, bool saved) : identifier_(identifier), saved_(saved) {}

// What the client last heard comes first. saved_ decides only while nothing is known for this
// identifier.
VPNStatus TunnelProviderSession::status() const {
    if (auto known = client().knownStatus(identifier_)) return *known;
    return saved_ ? VPNStatus::disconnected : VPNStatus::invalid;
}

void TunnelProviderSession::startTunnel(std::optional<PlistDictionary> options) {
    // The start's outcome comes with the status events, as the app expects: the host answers at once.
    json request = {{"op", "tunnel.start"}, {"configuration", identifier_.uuidString()}, {"awaitOutcome", false}};
    if (options) {
        // The conversion has to come first, since wipe works on the same dictionary the request is
        // built from.
        request["options"] = wire::dictionaryToJSON(*options);
        wipe(*options);
    }
    client().requestSync(std::move(request), startAnswerLimit);
}

void TunnelProviderSession::stopTunnel() {
    // A callable that does nothing is passed instead of an empty function, because the other
    // overload calls its completion without checking it.
    stopTunnel([](std::optional<ProviderError>) {});
}

void TunnelProviderSession::stopTunnel(std::function<void(std::optional<ProviderError>)> completion) {
    client().request({{"op", "tunnel.stop"}, {"configuration", identifier_.uuidString()}},
                     [completion = std::move(completion)](std::optional<ProviderError> error, const json&) {
                         onMain([completion, error] { completion(error); });
                     });
}

void TunnelProviderSession::sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> responseHandler,
                                                Seconds timeLimit, ReplyDelivery delivery) {
    // The reply and the time limit race for the handler; one block holds both sides' share of it.
    struct Waiter {
        std::atomic<bool> answered{false};
        std::function<void(std::optional<Bytes>)> handler;
    };
    auto waiter = std::make_shared<Waiter>();
    waiter->handler = std::move(responseHandler);
    auto finish = [waiter, delivery](std::optional<Bytes> reply) {
        if (waiter->answered.exchange(true)) return;
        // With anyThread the handler runs on the thread that finishes the race, which is the timer
        // queue's when the time limit wins.
        if (delivery == ReplyDelivery::anyThread) {
            if (waiter->handler) waiter->handler(std::move(reply));
            return;
        }
        onMain([waiter, reply = std::move(reply)] {
            if (waiter->handler) waiter->handler(reply);
        });
    };
    const bool sent = client().trySendProviderMessage(
        identifier_, message, [finish](std::optional<ProviderError> error, const json& reply) {
            // Stays none on an error, or when "data" is missing or not a string, so the handler
            // sees the same result as for a passed time limit.
            std::optional<Bytes> data;
            if (!error) {
                const auto it = reply.find("data");
                if (it != reply.end() && it->is_string()) data = base64Decoded(it->get_ref<const std::string&>());
            }
            finish(std::move(data));
        });
    if (!sent) {
        // Marked answered before the throw, so the caller gets the exception alone and the handler
        // cannot run as well.
        waiter->answered.store(true);
        throw vpnError(VPNErrorCode::connectionFailed);
    }
    if (std::isfinite(timeLimit.count())) {
        timerQueue().asyncAfter(timeLimit, [finish] { finish(std::nullopt); });
    }
}

void TunnelProviderSession::fetchLastDisconnectError(std::function<void(std::optional<ProviderError>)> completion) {
    // The answer may come after this session is gone, so the callback holds a copy of the
    // identifier and not the session.
    const UUID id = identifier_;
    client().request({{"op", "tunnel.lastDisconnectError"}, {"configuration", id.uuidString()}},
                     [id, completion](std::optional<ProviderError> error, const json& reply) {
                         std::optional<ProviderError> last;
                         if (!error) {
                             last = wire::errorFromJSON(reply.value("error", json(nullptr)));
                         }
                         // When the host cannot be asked, or reports no error, the client's own
                         // record for this tunnel is used. The failure of the request itself is
                         // not passed on.
                         if (!last) last = client().localDisconnectError(id);
                         onMain([completion, last] { completion(last); });
                     });
}

// Manager

TransparentProxyManager::TransparentProxyManager(UUID identifier, bool saved)
    : identifier_(identifier), session_(new TunnelProviderSession(identifier, saved)) {
    // Registered under the lock during construction, so the session is found by status events
    // before the app first uses the manager.
    std::lock_guard lock(sessions().mutex);
    sessions().byConfiguration[identifier].insert(session_.get());
}

// The body runs before session_ is destroyed, so the pointer leaves the registry while it is still
// valid. An emptied set goes too, or the map would keep an entry for each configuration ever
// loaded.
TransparentProxyManager::~TransparentProxyManager() {
    std::lock_guard lock(sessions().mutex);
    auto it = sessions().byConfiguration.find(identifier_);
    if (it != sessions().byConfiguration.end()) {
        it->second.erase(session_.get());
        if (it->second.empty()) sessions().byConfiguration.erase(it);
    }
}

std::shared_ptr<TransparentProxyManager> TransparentProxyManager::create() {
    // The constructor is private, out of reach of make_shared. With saved false, status() gives
    // invalid until a save succeeds or the client hears of this identifier.
    return std::shared_ptr<TransparentProxyManager>(new TransparentProxyManager(UUID::random(), false));
}

namespace {

// Overwrites the editable members, unsaved edits included. The identifier and saved_ are left to
// the caller.
void adopt(TransparentProxyManager& manager, const SavedTunnelConfiguration& saved) {
    manager.protocolConfiguration = saved.protocolConfiguration;
    manager.localizedDescription = saved.localizedDescription;
    manager.isEnabled = saved.isEnabled;
    manager.isOnDemandEnabled = saved.isOnDemandEnabled;
    manager.onDemandRules = saved.onDemandRules;
}

std::vector<SavedTunnelConfiguration> tunnelsOf(const json& reply) {
    return wire::configurationsFromJSON(reply.value("configurations", json(nullptr))).tunnels;
}

} // namespace

// Only plain values cross to the main queue, and the managers are built there, where the app edits
// them. Each load makes new managers, even for configurations that already have one. On an error
// the list is empty and the error is handed on.
void TransparentProxyManager::loadAllFromPreferences(ManagersCompletion completion) {
    client().request({{"op", "config.load"}}, [completion](std::optional<ProviderError> error, const json& reply) {
        std::vector<SavedTunnelConfiguration> tunnels;
        if (!error) tunnels = tunnelsOf(reply);
        onMain([completion, error, tunnels] {
            std::vector<std::shared_ptr<TransparentProxyManager>> managers;
            for (const auto& t : tunnels) {
                auto manager = std::shared_ptr<TransparentProxyManager>(new TransparentProxyManager(t.identifier, true));
                adopt(*manager, t);
                managers.push_back(std::move(manager));
            }
            completion(std::move(managers), error);
        });
    });
}

// Refreshes this manager in place: it asks for all configurations and adopts the one with its
// identifier. When the reply does not list it, the members and saved_ stay as they are and the
// completion gets no error.
void TransparentProxyManager::loadFromPreferences(Completion completion) {
    // Keeps the manager alive until the answer has been handled. It must already be owned by a
    // shared_ptr, as those from create and loadAllFromPreferences are, or shared_from_this throws.
    auto self = shared_from_this();
    client().request({{"op", "config.load"}}, [self, completion](std::optional<ProviderError> error, const json& reply) {
        std::vector<SavedTunnelConfiguration> tunnels;
        if (!error) tunnels = tunnelsOf(reply);
        onMain([self, completion, error, tunnels] {
            for (const auto& t : tunnels) {
                if (t.identifier == self->identifier_) {
                    adopt(*self, t);
                    self->session_->saved_ = true;
                }
            }
            if (completion) completion(error);
        });
    });
}

void TransparentProxyManager::saveToPreferences(Completion completion) {
    // Refused before anything is sent, yet still answered through the main queue like the other
    // outcomes.
    if (!protocolConfiguration) {
        onMain([completion] {
            if (completion) completion(vpnError(VPNErrorCode::configurationInvalid));
        });
        return;
    }
    // The members are copied now, so edits made while the request is under way are not part of
    // this save.
    SavedTunnelConfiguration saved;
    saved.identifier = identifier_;
    saved.localizedDescription = localizedDescription;
    saved.isEnabled = isEnabled;
    saved.isOnDemandEnabled = isOnDemandEnabled;
    saved.onDemandRules = onDemandRules;
    saved.protocolConfiguration = protocolConfiguration;
    auto self = shared_from_this();
    client().request({{"op", "config.save"}, {"tunnel", wire::toJSON(saved)}},
                     [self, completion](std::optional<ProviderError> error, const json&) {
                         onMain([self, completion, error] {
                             // Set only once the host has taken the save; from then on status()
                             // falls back to disconnected instead of invalid.
                             if (!error) self->session_->saved_ = true;
                             if (completion) completion(error);
                         });
                     });
}

void TransparentProxyManager::removeFromPreferences(Completion completion) {
    auto self = shared_from_this();
    client().request({{"op", "config.remove"}, {"tunnel", identifier_.uuidString()}},
                     [self, completion](std::optional<ProviderError> error, const json&) {
                         onMain([self, completion, error] {
                             // The members are kept, so the same manager can be saved again under
                             // its old identifier. After a failed removal it still counts as
                             // saved.
                             if (!error) self->session_->saved_ = false;
                             if (completion) completion(error);
                         });
                     });
}

} // namespace muvelo::platform::provider
