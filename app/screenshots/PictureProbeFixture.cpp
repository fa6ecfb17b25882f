/*
 * Gives the probes a loopback address to reach during the pictures. The constructor starts a TCP
 * listener on a port the system picks and waits for its first state after setup; targets() then
 * hands out that port for the burst probe and the bare loopback address for the pings.
 */
#include "app/screenshots/PictureProbeFixture.h"

#include "app/shell/AppLog.h"

#include <chrono>
#include <future>
#include <mutex>

namespace muvelo {

namespace net = platform::net;

PictureProbeFixture::PictureProbeFixture() : queue_("com.ravik.Muvelo.picture-probes") {
    net::Parameters parameters = net::Parameters::tcp();
    parameters.requiredLocalEndpoint = net::Endpoint::hostPort("127.0.0.1", 0);
    listener_ = net::Listener::make(parameters, 0);
    if (!listener_) {
        AppLog::general().warning("Pictures: no loopback listener for the probes; they are refused on loopback");
        return;
    }
    // Shared with the state handler, which may still run after the wait below has given up and the
    // constructor has returned.
    auto settled = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    listener_->setNewConnectionHandler([](std::shared_ptr<net::Connection> connection) { connection->cancel(); });
    listener_->setStateUpdateHandler([settled, once](net::ListenerState state) {
        if (state.kind == net::ListenerState::Kind::setup) return;
        // Later state changes come here too, and setting a promise a second time throws.
        std::call_once(*once, [&] { settled->set_value(); });
    });
    std::future<void> ready = settled->get_future();
    listener_->start(queue_);
    // The listener's own loop makes it ready; this thread only waits, with a deadline.
    if (ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready) port_ = listener_->port().value_or(0);
    if (port_ == 0) AppLog::general().warning("Pictures: the probes' loopback listener did not start; they are refused on loopback");
}

PictureProbeFixture::~PictureProbeFixture() {
    // Null when no listener could be made.
    if (listener_) listener_->cancel();
}

DataPlaneHeartbeatTargets PictureProbeFixture::targets() const {
    DataPlaneHeartbeatTargets targets;
    // Port 9 (discard) where no listener started: nothing answers it on loopback.
    targets.burst = {ProbeTarget{"127.0.0.1", port_ != 0 ? port_ : std::uint16_t{9}, "local"}};
    targets.pings = {"127.0.0.1"};
    return targets;
}

} // namespace muvelo
