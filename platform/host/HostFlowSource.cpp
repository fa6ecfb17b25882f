/*
 * Connects one flow source, the local proxy or transparent capture, to a running host. The kind
 * given at construction decides which of the two pointers is set; the other stays null for the
 * object's life, and the methods branch on that. The source reaches the host through callbacks
 * that capture it by reference, so the host must outlive this object. start() runs the source
 * first and then hands the host what the source offers, while stop() ends the source and, for the
 * local proxy, withdraws the published endpoints.
 */
#include "platform/host/HostFlowSource.h"

#include "platform/provider/SystemProxySettings.h"

namespace muvelo::platform::host {

std::optional<FlowSourceKind> flowSourceKindNamed(std::string_view name) {
    if (name == "local") return FlowSourceKind::local;
    if (name == "transparent") return FlowSourceKind::transparent;
    return std::nullopt;
}

HostFlowSource::HostFlowSource(ExtensionHost& host, FlowSourceKind kind, capture::LocalInboundOptions local,
                               capture::TransparentSourceOptions transparent)
    : host_(host), kind_(kind) {
    // Asked anew on every call, so a change of tunnel status takes effect without rebuilding the
    // source. A null result means no provider takes the flow.
    auto provider = [&host]() -> std::shared_ptr<provider::TransparentProxyProviderBase> {
        const provider::VPNStatus status = host.status();
        if (status != provider::VPNStatus::connecting && status != provider::VPNStatus::connected) return nullptr;
        return host.transparentProxyProvider();
    };
    auto filter = [&host] { return host.filterDataProvider(); };
    if (kind == FlowSourceKind::local) {
        local.provider = provider;
        local.filter = filter;
        local_ = std::make_unique<capture::LocalInboundSource>(std::move(local));
    } else {
        transparent.provider = provider;
        transparent.filter = filter;
        transparent_ = std::make_unique<capture::TransparentSource>(std::move(transparent));
    }
}

// An explicit stop() is followed by this second one, which still uses host_.
HostFlowSource::~HostFlowSource() { stop(); }

void HostFlowSource::start() {
    if (local_) {
        local_->start();
        // Published only after start() has returned: if it throws, no endpoint has been announced.
        setLocalInboundEndpoints(local_->listenEndpoints());
        host_.setLocalProxyEndpoints(local_->listenEndpoints());
        host_.setFilterSettingsSink(local_->filterSettingsSink());
        return;
    }
    transparent_->start();
    host_.setNetworkSettingsSink(transparent_->networkSettingsSink());
    host_.setFilterSettingsSink(transparent_->filterSettingsSink());
}

void HostFlowSource::stop() {
    if (local_) {
        local_->stop();
        provider::setLocalInboundEndpoints({});
        host_.setLocalProxyEndpoints({});
    }
    if (transparent_) transparent_->stop();
}

void HostFlowSource::setFilterDelegated(bool delegated) {
    if (transparent_) transparent_->setFilterDelegated(delegated);
}

std::string HostFlowSource::description() const {
    if (local_) {
        std::string text = "local proxy (SOCKS5 and HTTP) on";
        for (const provider::HostEndpoint& endpoint : local_->listenEndpoints()) {
            // A colon marks an IPv6 address, which needs brackets to keep its port apart: "::1"
            // with port "1080" becomes "[::1]:1080".
            const bool v6 = endpoint.hostname.find(':') != std::string::npos;
            text += " " + (v6 ? "[" + endpoint.hostname + "]" : endpoint.hostname) + ":" + endpoint.port;
        }
        return text;
    }
    return std::string("transparent capture") +
           (transparent_->usesXtablesQueue() ? " (queue step as an xtables rule)" : "");
}

} // namespace muvelo::platform::host
