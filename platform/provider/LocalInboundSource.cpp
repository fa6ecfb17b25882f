#include "platform/provider/LocalInboundSource.h"

#include "platform/log/Logger.h"
#include "platform/provider/FilterQueueGate.h"
#include "platform/provider/LocalInboundAssociation.h"
#include "platform/provider/LocalInboundHandshake.h"
#include "platform/provider/SocketAttribution.h"
#include "platform/provider/SocketFlowIO.h"
#include "platform/provider/detail/HandedBackRelay.h"
#include "platform/runtime/Executor.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace muvelo::platform::provider {

namespace {

using InboundStrand = asio::strand<asio::any_io_executor>;

sockaddr_storage inboundAddress(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (peer) ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    else ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

} // namespace

// What a client refused while no provider runs reads, and what the log says.
constexpr const char* inboundNotRunningText = "Muvelo's proxy is not running";

struct LocalInboundSource::Impl : std::enable_shared_from_this<LocalInboundSource::Impl> {
    explicit Impl(LocalInboundOptions o)
        : options(std::move(o)), gate(FilterQueueGateOptions{options.filter, options.filterDeadline}) {}

    LocalInboundOptions options;
    FilterQueueGate gate;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::vector<HostEndpoint> endpoints;
    std::atomic<std::size_t> pendingHandshakes{0};
    log::Logger logger{"com.ravik.Muvelo.MuveloCore", "local-inbound"};
    // Requests refused while no provider runs are logged one line per burst: a line at most every
    // ten seconds, counting those refused since the one before.
    std::mutex notRunningMutex;
    std::optional<std::chrono::steady_clock::time_point> notRunningLine;
    std::size_t notRunningUnlogged = 0;

    void accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

    std::shared_ptr<TransparentProxyProviderBase> runningProvider() const {
        return options.provider ? options.provider() : nullptr;
    }

    void noteNotRunning(const HostEndpoint& destination) {
        constexpr auto burst = std::chrono::seconds(10);
        std::size_t before = 0;
        {
            std::lock_guard lock(notRunningMutex);
            const auto now = std::chrono::steady_clock::now();
            if (notRunningLine && now - *notRunningLine < burst) {
                ++notRunningUnlogged;
                return;
            }
            notRunningLine = now;
            before = std::exchange(notRunningUnlogged, 0);
        }
        logger.log(log::Level::error, std::string(inboundNotRunningText) + " (its tunnel is not started): refused a request for " +
                                          destination.hostname + ":" + destination.port +
                                          (before ? " (" + std::to_string(before) + " more refused since the last such line)"
                                                  : std::string()));
    }

    // Whether the content filter drops a request of `who` for `destination`.
    bool filterDrops(int protocol, const SocketAttribution& who, const HostEndpoint& destination) {
        FilterSocketFlow flow;
        flow.socketProtocol = protocol;
        flow.sourceAppAuditToken = who.metaData.sourceAppAuditToken;
        flow.sourceProcessAuditToken = who.metaData.sourceAppAuditToken;
        if (who.metaData.filterFlowIdentifier) flow.identifier = *who.metaData.filterFlowIdentifier;
        flow.remoteEndpoint = destination;
        if (!gate.drops(flow)) return false;
        logger.log(log::Level::info, "a request for " + destination.hostname + ":" + destination.port +
                                         " was dropped by the content filter");
        return true;
    }
};

namespace {

class InboundFilterSettingsSink final : public FilterSettingsSink {
public:
    explicit InboundFilterSettingsSink(std::weak_ptr<LocalInboundSource::Impl> source) : source_(std::move(source)) {}

    void apply(const std::optional<FilterSettings>& settings, ErrorCompletion done) override {
        auto source = source_.lock();
        if (!source) return done(filterError(FilterErrorCode::configurationInternalError));
        source->gate.setSettings(settings);
        done(std::nullopt);
    }

private:
    std::weak_ptr<LocalInboundSource::Impl> source_;
};

class InboundSession : public std::enable_shared_from_this<InboundSession> {
public:
    InboundSession(std::shared_ptr<LocalInboundSource::Impl> source, asio::ip::tcp::socket socket, InboundStrand strand)
        : source_(std::move(source)), strand_(std::move(strand)), client_(std::move(socket)), timer_(strand_),
          upstream_(strand_), resolver_(strand_) {}

    ~InboundSession() {
        if (counted_) --source_->pendingHandshakes;
    }

    void start() {
        counted_ = true;
        timer_.expires_after(source_->options.handshakeDeadline);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec) return;
            asio::error_code ignored;
            self->client_.close(ignored);
            self->upstream_.close(ignored);
        });
        readMore();
    }

private:
    void readMore() {
        client_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const asio::error_code& ec,
                                                                                   std::size_t n) {
            if (ec) return self->end();
            self->step(self->handshake_.feed(self->buffer_.data(), n));
        });
    }

    void step(LocalInboundHandshake::Step step) {
        switch (step.kind) {
        case LocalInboundHandshake::Step::needMore: return readMore();
        case LocalInboundHandshake::Step::sendReply: return send(std::move(step.reply), [this] { readMore(); });
        case LocalInboundHandshake::Step::refuse:
            source_->logger.log(log::Level::info, "refused a local request: " + step.problem);
            return send(std::move(step.reply), [this] { end(); });
        case LocalInboundHandshake::Step::complete: {
            if (step.reply.empty()) return offer(std::move(step));
            // A client that sent its request without waiting still gets the answers before it (the
            // method selection) first.
            auto request = std::make_shared<LocalInboundHandshake::Step>(std::move(step));
            Bytes reply = std::exchange(request->reply, Bytes());
            return send(std::move(reply), [this, request] { offer(std::move(*request)); });
        }
        }
    }

    void send(Bytes bytes, std::function<void()> then) {
        auto data = std::make_shared<Bytes>(std::move(bytes));
        asio::async_write(client_, asio::buffer(*data), [self = shared_from_this(), data, then](
                                                            const asio::error_code& ec, std::size_t) {
            if (ec) return self->end();
            then();
        });
    }

    void end() {
        asio::error_code ignored;
        timer_.cancel();
        client_.close(ignored);
        upstream_.close(ignored);
    }

    void offer(LocalInboundHandshake::Step request) {
        const int fd = client_.native_handle();
        const sockaddr_storage appLocal = inboundAddress(fd, true);
        const sockaddr_storage appRemote = inboundAddress(fd, false);
        SocketAttribution who = attributeSocket(IPPROTO_TCP, appLocal, appRemote, source_->options.identity.get(),
                                                source_->options.attributionBudget);
        request_ = std::move(request);
        // Without a provider nothing decides the request's route: carried on, it would pass the
        // rules by (a blocked program would reach its destination).
        const auto provider = source_->runningProvider();
        if (!provider) {
            source_->noteNotRunning(request_.destination);
            return refuse(std::nullopt, FlowRefusal{false, inboundNotRunningText});
        }
        if (request_.udpAssociate) {
            timer_.cancel();
            InboundAssociationContext context;
            context.provider = source_->options.provider;
            context.filterDrops = [source = source_, who](const HostEndpoint& destination) {
                return source->filterDrops(IPPROTO_UDP, who, destination);
            };
            context.who = std::move(who);
            context.bypassMark = source_->options.bypassMark;
            return startInboundAssociation(std::move(client_), strand_, std::move(request_.destination),
                                           std::move(context));
        }
        // The content filter decides first, as it does for captured connections.
        if (source_->filterDrops(IPPROTO_TCP, who, request_.destination))
            return refuse(ProviderError::posix(ECONNREFUSED), FlowRefusal{true, "Muvelo's content filter dropped this connection"});
        const int flowFD = ::dup(fd);
        if (flowFD < 0) return end();
        auto flow = AppProxyTCPFlow::create(who.metaData, who.origin, request_.destination,
                                            makeSocketTCPFlowIO(flowFD, request_.inboundReply, request_.firstBytes));
        if (provider->handleNewFlow(flow)) {
            timer_.cancel();
            asio::error_code ignored;
            client_.close(ignored); // the flow holds its own descriptor
            return;
        }
        // Handed back: the source connects directly itself.
        resolver_.async_resolve(request_.destination.hostname, request_.destination.port,
                                [self = shared_from_this()](const asio::error_code& ec,
                                                            asio::ip::tcp::resolver::results_type results) {
                                    if (ec) return self->fail(EHOSTUNREACH);
                                    self->targets_.assign(results.begin(), results.end());
                                    self->timer_.expires_after(self->source_->options.connectDeadline);
                                    self->timer_.async_wait([self](const asio::error_code& timerError) {
                                        if (timerError) return;
                                        self->timedOut_ = true;
                                        asio::error_code ignored;
                                        self->upstream_.close(ignored);
                                    });
                                    self->connectNext(ECONNREFUSED);
                                });
    }

    void connectNext(int lastError) {
        if (timedOut_) return fail(ETIMEDOUT);
        if (next_ >= targets_.size()) return fail(lastError);
        const asio::ip::tcp::endpoint target = targets_[next_++].endpoint();
        asio::error_code ec;
        upstream_.close(ec);
        upstream_.open(target.protocol(), ec);
        if (ec) return connectNext(ec.value());
        const std::uint32_t mark = source_->options.bypassMark;
        // Without the privilege to mark, the source is not running beside transparent rules anyway.
        (void)::setsockopt(upstream_.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        upstream_.async_connect(target, [self = shared_from_this()](const asio::error_code& connectError) {
            if (connectError) return self->connectNext(connectError.value());
            self->connected();
        });
    }

    void connected() {
        timer_.cancel();
        if (timedOut_) return fail(ETIMEDOUT);
        Bytes reply = inboundSuccessReply(request_.inboundReply);
        auto first = std::make_shared<Bytes>(std::move(request_.firstBytes));
        send(std::move(reply), [this, first] {
            asio::async_write(upstream_, asio::buffer(*first), [self = shared_from_this(), first](
                                                                   const asio::error_code& ec, std::size_t) {
                if (ec) return self->end();
                asio::error_code clientError, upstreamError;
                const int client = self->client_.release(clientError);
                const int upstream = self->upstream_.release(upstreamError);
                if (clientError || upstreamError) {
                    if (!clientError) ::close(client);
                    if (!upstreamError) ::close(upstream);
                    return self->end();
                }
                detail::relayHandedBack(client, upstream);
            });
        });
    }

    void fail(int error) { refuse(ProviderError::posix(error), std::nullopt); }

    void refuse(const std::optional<ProviderError>& error, const std::optional<FlowRefusal>& refusal) {
        timer_.cancel();
        send(inboundFailureReply(request_.inboundReply, error, refusal), [this] { end(); });
    }

    std::shared_ptr<LocalInboundSource::Impl> source_;
    InboundStrand strand_;
    asio::ip::tcp::socket client_;
    asio::steady_timer timer_;
    asio::ip::tcp::socket upstream_;
    asio::ip::tcp::resolver resolver_;
    LocalInboundHandshake handshake_;
    LocalInboundHandshake::Step request_;
    std::vector<asio::ip::tcp::resolver::results_type::value_type> targets_;
    std::size_t next_ = 0;
    bool timedOut_ = false;
    bool counted_ = false;
    std::array<std::uint8_t, 4096> buffer_{};
};

} // namespace

void LocalInboundSource::Impl::accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    auto strand = asio::make_strand(runtime::Executor::shared().executor());
    acceptor->async_accept(strand, [self = shared_from_this(), acceptor, strand](const asio::error_code& ec,
                                                                                 asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
            if (++self->pendingHandshakes > self->options.maximumPendingHandshakes) {
                --self->pendingHandshakes;
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                auto session = std::make_shared<InboundSession>(self, std::move(socket), strand);
                asio::post(strand, [session] { session->start(); });
            }
        }
        self->accept(acceptor);
    });
}

LocalInboundSource::LocalInboundSource(LocalInboundOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

LocalInboundSource::~LocalInboundSource() { stop(); }

void LocalInboundSource::start() {
    std::lock_guard lock(impl_->mutex);
    std::uint16_t port = impl_->options.port;
    std::string problems;
    for (const std::string& text : impl_->options.addresses) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) {
            problems += " " + text + ": not an address;";
            continue;
        }
        // On a strand of its own: stop() closes it there, never beside a running accept.
        auto acceptor =
            std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(runtime::Executor::shared().executor()));
        const asio::ip::tcp::endpoint endpoint(address, port);
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            problems += " " + text + ": " + ec.message() + ";";
            continue;
        }
        port = acceptor->local_endpoint().port();
        impl_->endpoints.push_back({address.to_string(), std::to_string(port)});
        impl_->acceptors.push_back(acceptor);
    }
    if (impl_->acceptors.empty())
        throw ProviderError(errorDomain::muvelo, -4, "The local proxy listener could not be opened:" + problems);
    for (const auto& acceptor : impl_->acceptors) impl_->accept(acceptor);
}

void LocalInboundSource::stop() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& acceptor : impl_->acceptors) {
        asio::post(acceptor->get_executor(), [acceptor] {
            asio::error_code ignored;
            acceptor->close(ignored);
        });
    }
    impl_->acceptors.clear();
}

std::shared_ptr<FilterSettingsSink> LocalInboundSource::filterSettingsSink() {
    return std::make_shared<InboundFilterSettingsSink>(impl_);
}

std::vector<HostEndpoint> LocalInboundSource::listenEndpoints() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->endpoints;
}

} // namespace muvelo::platform::provider
