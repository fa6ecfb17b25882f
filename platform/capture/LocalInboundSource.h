#pragma once

#include "platform/capture/CoreSettings.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/TransparentProxyProvider.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/ProcessInfo.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::platform::capture {

struct LocalInboundOptions {
    // Loopback addresses to listen on; one that cannot be bound (no IPv6) is skipped.
    std::vector<std::string> addresses{"127.0.0.1", "::1"};
    // 0 = a free port chosen by the system (the same one on every address when it can be).
    std::uint16_t port = defaultLocalProxyPort;
    // The provider of the running tunnel, or null: requests are then refused, saying why.
    std::function<std::shared_ptr<provider::TransparentProxyProviderBase>()> provider;
    // The running content filter, or null: asked about each request before the provider, as the
    // settings applied through filterSettingsSink() say; a request it drops is refused.
    std::function<std::shared_ptr<provider::FilterDataProviderBase>()> filter;
    // How long a request waits for the content filter's answer; later, it is allowed.
    std::chrono::milliseconds filterDeadline{1000};
    // Signing identifiers of the connecting apps; null = none known.
    std::shared_ptr<const system::IdentitySource> identity;
    // The request must arrive whole within this time of the connection...
    std::chrono::milliseconds handshakeDeadline{10000};
    // ...and its first bytes within this time: a client that sends nothing holds its place briefly.
    std::chrono::milliseconds firstBytesDeadline{2000};
    // A handed-back connection must reach its destination within this time.
    std::chrono::milliseconds connectDeadline{15000};
    // How much of /proc the search for a connection's owning process may read (the request waits meanwhile).
    system::SocketOwnerCache::EntryBudget attributionBudget;
    // How much the searches for one user's programs that find none may read together: a search's
    // budget at once, refilled at this many entries a second. A search that finds its program costs
    // nothing from it. While it is spent a search reads only where programs were found before (no
    // walk of /proc), so connections whose program no search finds (held by no process, or by one
    // out of sight) cost the proxy no more than this, however fast they come.
    std::size_t attributionEntriesPerUserPerSecond = 1u << 15;
    // Users whose programs may use the proxy (it asks no credentials); empty: the user this process
    // runs as.
    std::vector<std::uint32_t> servedUsers;
    // Connections still making their request, in all and of one program or one user: one over a
    // bound is turned away with the failure reply, so a slow or silent flood keeps nobody else out.
    // A program's bound is above a busy program's burst: 32 connections opened at once by one
    // client, while the proxy was loaded, had some of them turned away at 16.
    std::size_t maximumPendingHandshakes = 256;
    std::size_t maximumPendingPerProcess = 64;
    std::size_t maximumPendingPerUser = 128;
    // Connections being turned away at once, and how long each may take to state its request (and
    // so learn the refusal in its own protocol); one more takes the oldest place of the program
    // holding the most, whose connection is answered there and then.
    std::size_t maximumTurnedAway = 64;
    std::chrono::milliseconds turnAwayDeadline{1000};
    // The mark of the source's own outgoing sockets, so that the transparent rules skip them (set only
    // where the process may).
    std::uint32_t bypassMark = 0x4d430001;
};

// A loopback SOCKS5 and HTTP proxy listener: each accepted request becomes an app flow, attributed to
// the connecting process through its socket, and is offered to the provider. A handed-back request
// is connected directly by the source itself. The reply is withheld until the provider readies or
// closes the flow. While no provider runs, or when the content filter drops it, a request is refused
// (fail closed), never carried past the rules.
class LocalInboundSource {
public:
    explicit LocalInboundSource(LocalInboundOptions options);
    ~LocalInboundSource();
    LocalInboundSource(const LocalInboundSource&) = delete;
    LocalInboundSource& operator=(const LocalInboundSource&) = delete;

    // Binds and starts accepting. Throws ProviderError when no address could be bound.
    void start();
    // Stops accepting; flows already handed out live on.
    void stop();
    // Where clients connect ("127.0.0.1", "24180").
    std::vector<provider::HostEndpoint> listenEndpoints() const;
    // Where the content filter's settings go (ExtensionHost::setFilterSettingsSink): while some are
    // applied, the filter is asked about each request.
    std::shared_ptr<provider::FilterSettingsSink> filterSettingsSink();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::capture
