#include "extension/dns/DirectDNSResolver.h"

#include "extension/dns/DNSMessageBookkeeping.h"
#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSResponseParser.h"
#include "extension/dns/InterfaceDNSServers.h"
#include "extension/connector/ProxyConnector.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"
#include "shared/runtime/ConnectionReadiness.h"

#include <atomic>
#include <random>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

std::uint16_t directDNSRandomID() {
    static std::mutex mutex;
    static std::random_device device;
    std::uniform_int_distribution<int> pick(1, 65535);
    std::lock_guard lock(mutex);
    return static_cast<std::uint16_t>(pick(device));
}

// One attempt: the A record of a reply to our own query, or none (logged).
enum class DirectDNSAttempt { answered, failed, notEncodable };

asio::awaitable<std::pair<DirectDNSAttempt, std::string>> directDNSAttempt(const std::string& name,
                                                                           const std::string& server, std::uint16_t port,
                                                                           std::optional<net::Interface> interface,
                                                                           const std::string& resolverText,
                                                                           const DirectDNSResolver::Environment& env) {
    std::uint16_t id = env.transactionID();
    auto query = DNSQueryResponder::aQuery(name, id);
    if (!query) {
        PubLog::flow().warning("[DirectDNS] " + name + " is not encodable as a DNS name");
        co_return std::make_pair(DirectDNSAttempt::notEncodable, std::string());
    }
    Bytes reply;
    std::exception_ptr failure;
    try {
        reply = co_await env.exchange(std::move(*query), server, port, std::move(interface));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            PubLog::flow().debugDirectDNSFailed(resolverText, name, error);
        }
        co_return std::make_pair(DirectDNSAttempt::failed, std::string());
    }
    auto replyID = dnsMessageID(reply);
    if (!replyID || *replyID != id) {
        PubLog::flow().debugDirectDNSForeignTransactionID(resolverText, name);
        co_return std::make_pair(DirectDNSAttempt::failed, std::string());
    }
    for (const auto& record : DNSResponseParser::parse(reply)) {
        if (record.source != AttributionSource::dnsA) continue;
        if (!parseDottedIPv4(record.ip)) break;
        co_return std::make_pair(DirectDNSAttempt::answered, record.ip);
    }
    PubLog::flow().debugDirectDNSNoARecord(resolverText, name);
    co_return std::make_pair(DirectDNSAttempt::failed, std::string());
}

} // namespace

std::string_view DirectDNSResolver::originText(Resolution::Origin origin) {
    return publog::originText(origin);
}

const DirectDNSResolver::Environment& DirectDNSResolver::Environment::live() {
    static const Environment* environment = [] {
        // The fake addresses and observed resolvers are the caller's (over()).
        auto* e = new Environment();
        e->interfaceServers = [reader = InterfaceDNSServers::systemReader()](const std::string& interfaceName) {
            std::vector<InterfaceDNSServers::Service> services;
            {
                std::lock_guard guard(InterfaceDNSServers::lock());
                services = InterfaceDNSServers::readServices(reader);
            }
            return InterfaceDNSServers::servers(interfaceName, services);
        };
        e->transactionID = &directDNSRandomID;
        e->exchange = [](Bytes q, std::string server, std::uint16_t port,
                         std::optional<net::Interface> interface) -> asio::awaitable<Bytes> {
            co_return co_await DirectDNSResolver::query(std::move(q), std::move(server), port, std::move(interface));
        };
        return e;
    }();
    return *environment;
}

asio::awaitable<Bytes> DirectDNSResolver::query(Bytes query, std::string server, std::uint16_t port,
                                                std::optional<net::Interface> interface, double timeout,
                                                rt::Clock& clock) {
    net::Parameters parameters = net::Parameters::udp();
    parameters.preferNoProxies = true;
    parameters.fragmentationAllowed = true;
    if (interface) parameters.requiredInterface = std::move(interface);
    else parameters.allowLocalEndpointReuse = true;
    auto connection = net::Connection::make(net::Endpoint::hostPort(std::move(server), port), std::move(parameters));
    rt::SerialQueue queue("com.ravik.Muvelo.direct-dns", rt::Executor::shared().executor(), clock);

    // One deadline for the whole exchange: readiness, send and the single reply.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    auto onDeadline = [connection, timedOut] {
        timedOut->store(true);
        connection->cancel();
    };
    rt::Timer deadline = rt::Timer::once(queue.executor(), rt::Seconds(timeout), std::move(onDeadline),
                                         rt::ClockKind::uptime, clock);
    rt::CancellationToken token = co_await rt::currentTask();
    auto registration = token.onCancel([connection] { connection->cancel(); });

    using Settlement = ConnectionReadiness::Settlement<net::NWError>;
    auto settle = [](const net::ConnectionState& state) -> std::optional<Settlement> {
        using K = net::ConnectionState::Kind;
        if (state.kind == K::ready) return Settlement::ready();
        if (state.kind == K::failed && state.error)
            return Settlement::failure(std::make_exception_ptr(net::NWErrorException(*state.error)));
        if (state.kind == K::cancelled) return Settlement::failure(std::make_exception_ptr(CancellationError()));
        if (state.kind == K::waiting && state.error) return Settlement::stillWaiting(*state.error);
        return std::nullopt;
    };
    std::function<std::exception_ptr(std::optional<net::NWError>)> readinessDeadline =
        [](std::optional<net::NWError>) { return std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout)); };
    std::function<std::exception_ptr()> readinessCancel = [] { return std::make_exception_ptr(CancellationError()); };

    Bytes reply;
    std::exception_ptr failure;
    try {
        co_await ConnectionReadiness::wait<net::NWError>(connection, queue, rt::Seconds(timeout),
                                                         std::move(readinessDeadline), std::move(readinessCancel),
                                                         std::move(settle));
        co_await net::sendContent(*connection, std::move(query));
        net::ReceivedContent received = co_await net::receiveContent(*connection, 1, 65535);
        reply = received.data.value_or(Bytes{});
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.cancel();
    connection->cancel();
    if (failure) {
        if (timedOut->load()) throw ProxyConnectorError(ProxyConnectorError::Case::timeout);
        std::rethrow_exception(failure);
    }
    co_return reply;
}

asio::awaitable<std::optional<DirectDNSResolver::Resolution>> DirectDNSResolver::resolveThroughInterface(
    std::string name, net::Interface interface, const Environment& env) {
    std::vector<std::string> servers = env.interfaceServers(interface.name);
    if (servers.empty()) {
        PubLog::flow().warning("[DirectDNS] " + interface.name + " has no DNS server — cannot resolve " + name +
                               " through it");
        co_return std::nullopt;
    }
    if (servers.size() > std::size_t(maxResolvers)) servers.resize(std::size_t(maxResolvers));
    for (const auto& server : servers) {
        const bool cancelled = co_await rt::isTaskCancelled();
        if (cancelled) co_return std::nullopt;
        std::string resolverText = server + ":53 via " + interface.name;
        auto [outcome, ip] = co_await directDNSAttempt(name, server, 53, interface, resolverText, env);
        if (outcome == DirectDNSAttempt::notEncodable) co_return std::nullopt;
        if (outcome == DirectDNSAttempt::answered) co_return Resolution{ip, resolverText, Resolution::Origin::interface};
    }
    co_return std::nullopt;
}

DirectDNSResolver::Environment DirectDNSResolver::Environment::over(FakeIPAllocator& allocator,
                                                                   ObservedResolvers& observed) {
    Environment environment = live();
    environment.allocator = &allocator;
    environment.observed = &observed;
    return environment;
}

asio::awaitable<std::optional<DirectDNSResolver::Resolution>> DirectDNSResolver::resolve(std::string name,
                                                                                         const Environment& env) {
    FakeIPAllocator& allocator = *env.allocator;
    ObservedResolvers& observed = *env.observed;
    std::optional<ObservedResolvers::Endpoint> asked = allocator.resolver(name);
    auto candidates = ObservedResolvers::candidates(asked, observed.snapshot(), maxResolvers);
    if (candidates.empty()) {
        PubLog::flow().debugDirectDNSNoResolverYet(name);
        co_return std::nullopt;
    }
    for (const auto& candidate : candidates) {
        const bool cancelled = co_await rt::isTaskCancelled();
        if (cancelled) co_return std::nullopt;
        std::string resolverText = candidate.host + ":" + std::to_string(candidate.port);
        auto [outcome, ip] = co_await directDNSAttempt(name, candidate.host, candidate.port, std::nullopt, resolverText, env);
        if (outcome == DirectDNSAttempt::notEncodable) co_return std::nullopt;
        if (outcome == DirectDNSAttempt::answered) {
            auto origin = asked && *asked == candidate ? Resolution::Origin::askedByApp : Resolution::Origin::observed;
            co_return Resolution{ip, resolverText, origin};
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> DirectDNSResolver::resolveFakeMappedForDirectUDP(std::string host,
                                                                                            std::string tag,
                                                                                            const Environment& env) {
    std::optional<Resolution> resolution = co_await resolve(host, env);
    if (!resolution) {
        PubLog::proxy().warning("[" + tag + "] Could not resolve fake-mapped " + host +
                                " for direct UDP — dropping the datagrams that waited for it so the app can fall back "
                                "to TCP");
        co_return std::nullopt;
    }
    PubLog::proxy().infoResolvedFakeMapped(tag, host, resolution->ipv4, resolution->resolver,
                                           resolution->origin);
    co_return resolution->ipv4;
}

} // namespace muvelo
