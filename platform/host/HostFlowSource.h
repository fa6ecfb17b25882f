#pragma once

#include "platform/host/ExtensionHost.h"
#include "platform/capture/LocalInboundSource.h"
#include "platform/capture/TransparentSource.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::host {

enum class FlowSourceKind { local, transparent };

// "local" or "transparent" (the values of MuveloCore's --source); none for anything else.
std::optional<FlowSourceKind> flowSourceKindNamed(std::string_view name);

// The real flow source of a running host: its flows go to the host's provider while the tunnel is
// connecting or connected; otherwise captured flows are handed back and local-proxy requests refused.
// The host's content filter decides first, for either source; the transparent source also receives
// the tunnel's network settings. Stop it before the host shuts down.
class HostFlowSource {
public:
    HostFlowSource(ExtensionHost& host, FlowSourceKind kind, capture::LocalInboundOptions local = {},
                   capture::TransparentSourceOptions transparent = {});
    ~HostFlowSource();
    HostFlowSource(const HostFlowSource&) = delete;
    HostFlowSource& operator=(const HostFlowSource&) = delete;

    // Throws ProviderError when the source cannot start (nothing of it is left then).
    void start();
    void stop();
    // What the source listens on or captures, for the host's ready line.
    std::string description() const;
    // Under transparent capture: whether MuveloFilter decides the content filter's flows (see
    // TransparentSource::setFilterDelegated). Nothing under the local source.
    void setFilterDelegated(bool delegated);

private:
    ExtensionHost& host_;
    FlowSourceKind kind_;
    std::unique_ptr<capture::LocalInboundSource> local_;
    std::unique_ptr<capture::TransparentSource> transparent_;
};

} // namespace muvelo::platform::host
