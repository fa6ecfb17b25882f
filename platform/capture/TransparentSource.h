#pragma once

#include "platform/system/ProcessInfo.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/TransparentProxyProvider.h"
#include "platform/capture/TransparentRules.h"
#include "platform/system/CodeIdentity.h"

#include <chrono>
#include <functional>
#include <memory>

namespace muvelo::platform::capture {

struct TransparentSourceOptions {
    TransparentCaptureConfig capture;
    // The provider of the running tunnel, or null: every flow is handed back.
    std::function<std::shared_ptr<provider::TransparentProxyProviderBase>()> provider;
    // The running content filter, or null: its flows are allowed. It is asked about the first packet
    // of each new outbound connection while filter settings are applied, before the provider.
    std::function<std::shared_ptr<provider::FilterDataProviderBase>()> filter;
    // How long a first packet waits for the content filter's answer; later, the flow is allowed.
    std::chrono::milliseconds filterDeadline{1000};
    // Signing identifiers of the apps; null = none known.
    std::shared_ptr<const system::IdentitySource> identity;
    // How long a taken flow's operations wait for its diverted connection.
    std::chrono::milliseconds attachDeadline{5000};
    // How much of /proc the decision on a first packet may read looking for the app's process (the packet waits).
    system::SocketOwnerCache::EntryBudget attributionBudget;
    // How long a flow whose socket is there but whose program was not found waits for it, its
    // packets held in the kernel while the queue goes on with other flows; then it is decided
    // without its owner.
    std::chrono::milliseconds ownerDeadline{300};
};

// Captures the outbound connections of this host (or network namespace): the first packet of each
// claimed new connection waits in a packet queue while the provider's entry decides; a taken
// connection is diverted by TPROXY to this source's listener and its accepted socket becomes the app
// flow, a handed-back one leaves unmarked. The content filter decides on the same queue, first. A UDP flow is the app's socket: its datagrams to any
// destination are diverted to this source's datagram listener while the flow lives, and its later
// new destinations are answered from the first decision. Needs CAP_NET_ADMIN and CAP_NET_RAW.
class TransparentSource {
public:
    explicit TransparentSource(TransparentSourceOptions options);
    ~TransparentSource();
    TransparentSource(const TransparentSource&) = delete;
    TransparentSource& operator=(const TransparentSource&) = delete;

    // Opens the listeners and queues and installs the rules (nothing is claimed until tunnel
    // settings arrive). Throws ProviderError, leaving no rules, when it cannot.
    void start();
    // Removes the rules and closes the listeners and queues; flows already handed out live on.
    void stop();

    // Where the tunnel's network settings go (ExtensionHost::setNetworkSettingsSink).
    std::shared_ptr<provider::NetworkSettingsSink> networkSettingsSink();
    // Where the content filter's settings go (ExtensionHost::setFilterSettingsSink): while some are
    // applied, every new outbound connection is queued for the filter, and a flow it drops is refused
    // (TCP reset, ICMP administratively prohibited) before the provider sees it.
    std::shared_ptr<provider::FilterSettingsSink> filterSettingsSink();
    // While MuveloFilter holds the kill switch's apps on a queue of its own, this source's content
    // filter is asked about nothing, so that one verdict decides; when the link to it ends, the
    // applied filter settings are in force here again.
    void setFilterDelegated(bool delegated);
    bool usesXtablesQueue() const;
    // How the claim chain matches destinations, once started.
    NftablesSetLayout setLayout() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::capture
