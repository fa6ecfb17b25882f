#pragma once

// Where the app's probes go while it takes pictures: a listener on this machine's loopback that takes
// each connection and closes it, in place of the public hosts the data-plane heartbeat probes by
// default. A picture needs nothing from elsewhere, and the run of pictures is checked to send nothing
// off the machine.

#include "app/launch/HeartbeatWiring.h"
#include "platform/net/Listener.h"
#include "platform/runtime/SerialQueue.h"

#include <cstdint>
#include <memory>

namespace muvelo {

class PictureProbeFixture {
public:
    // Listening once made, or within a few seconds; a listener that cannot start leaves the targets on
    // loopback all the same, where a probe is refused.
    PictureProbeFixture();
    ~PictureProbeFixture();
    PictureProbeFixture(const PictureProbeFixture&) = delete;
    PictureProbeFixture& operator=(const PictureProbeFixture&) = delete;

    DataPlaneHeartbeatTargets targets() const;

private:
    platform::runtime::SerialQueue queue_;
    std::shared_ptr<platform::net::Listener> listener_;
    std::uint16_t port_ = 0;
};

} // namespace muvelo
