/*
 * Builds connections from endpoints, socket pairs and sockets that are already connected, and
 * supplies datagram batches on top of the single send and receive. Sockets end up in a
 * SocketConnection, which runs on the given queue's executor when there is one; only make() passes
 * it through makeFramedStack. The adopt functions take over the socket they are given and return
 * null when they refuse it, so callers must check the result and not use the socket again.
 */
#include "platform/net/Connection.h"
#include "platform/net/LoopSocket.h"

#include <asio/generic/stream_protocol.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/net/Splice.h"
#include "platform/net/detail/FreshSocket.h"
#include "platform/net/detail/SocketConnection.h"
#include "platform/net/SocketSetup.h"

namespace muvelo::platform::net {

// Only waiting and failed show their error: a posix code appears by its symbol when it has one,
// any other as its number, so code 7 of another domain in a failed state gives "failed(7)".
std::string stateName(const ConnectionState& state) {
    auto withError = [&](const char* name) {
        std::string text = name;
        if (state.error) {
            auto symbol = state.error->domain == NWError::Domain::posix ? posixErrorName(state.error->code) : std::string_view();
            text += "(" + (symbol.empty() ? std::to_string(state.error->code) : std::string(symbol)) + ")";
        }
        return text;
    };
    switch (state.kind) {
        case ConnectionState::Kind::setup: return "setup";
        case ConnectionState::Kind::preparing: return "preparing";
        case ConnectionState::Kind::waiting: return withError("waiting");
        case ConnectionState::Kind::ready: return "ready";
        case ConnectionState::Kind::failed: return withError("failed");
        case ConnectionState::Kind::cancelled: return "cancelled";
    }
    return "unknown";
}

// Ignores the requested count and makes one receive, so a completion without an error always holds
// exactly one datagram and the caller must ask again for more.
void Connection::receiveDatagrams(std::size_t, std::size_t maximumSize, DatagramsCompletion completion) {
    receive(1, maximumSize,
            [completion = std::move(completion)](std::optional<Bytes> data, std::optional<ContentContext>, bool,
                                                 std::optional<NWError> error) {
                if (error) return completion({}, error);
                std::vector<Bytes> one;
                // Neither data nor an error counts as an empty datagram, not as an empty batch.
                one.push_back(data ? std::move(*data) : Bytes());
                completion(std::move(one), std::nullopt);
            });
}

// Sends every datagram on its own and completes once, after the last has finished. A failure does
// not stop the others: for 100, 200 and 300 bytes where the second fails, the result has sent 2,
// sentBytes 400 and one failure with index 1.
void Connection::sendDatagrams(std::vector<Bytes> datagrams, DatagramBatchCompletion completion) {
    if (datagrams.empty()) {
        // Nothing to send: the completion still comes in order with the sends around it.
        send(std::nullopt, ContentContext::defaultMessage, true,
             [completion = std::move(completion)](std::optional<NWError>) {
                 if (completion) completion({});
             });
        return;
    }
    // The sends of an arbitrary connection may complete in any order: each holds the record.
    struct Record {
        std::mutex lock;
        DatagramBatchResult result;
        std::size_t left = 0;
        DatagramBatchCompletion completion;
    };
    auto record = std::make_shared<Record>();
    // Set to the full count before the first send: a send that completes at once would otherwise
    // bring it to zero while others are still to be started.
    record->left = datagrams.size();
    record->completion = std::move(completion);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // Read now, because the datagram is moved into the send and its size is needed when that
        // completes.
        const std::size_t bytes = datagrams[i].size();
        send(std::move(datagrams[i]), ContentContext::defaultMessage, true, [record, i, bytes](std::optional<NWError> error) {
            DatagramBatchResult done;
            {
                std::lock_guard guard(record->lock);
                if (error) {
                    record->result.failures.emplace_back(i, *error);
                } else {
                    ++record->result.sent;
                    record->result.sentBytes += bytes;
                }
                // Just the send that brings the count to zero goes on. It moves the result out so
                // that the caller's completion runs without the lock.
                if (--record->left != 0) return;
                done = std::move(record->result);
            }
            // Failures were added in order of completion; sorting puts them back in the order of
            // the datagrams.
            std::sort(done.failures.begin(), done.failures.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            if (record->completion) record->completion(std::move(done));
        });
    }
}

std::shared_ptr<Connection> makeFramedStack(std::shared_ptr<Connection> lower);

std::shared_ptr<Connection> Connection::make(Endpoint endpoint, Parameters parameters, const std::optional<runtime::SerialQueue>& loopOf) {
    auto connection = loopOf ? std::make_shared<SocketConnection>(std::move(endpoint), std::move(parameters), loopOf->executor())
                             : std::make_shared<SocketConnection>(std::move(endpoint), std::move(parameters));
    return makeFramedStack(connection);
}

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> makeLocalPair() {
    int fds[2];
    // On failure both pointers of the pair are null. SOCK_CLOEXEC keeps the two ends out of
    // programs the process starts with exec.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    auto make = [](int fd) -> std::shared_ptr<Connection> {
        applyBypassMark(fd);
        SocketConnection::StreamSocket socket(ioExecutor(), asio::generic::stream_protocol(AF_UNIX, 0), fd);
        return std::make_shared<SocketConnection>(std::move(socket), Endpoint::unixPath(""), Parameters::tcp());
    };
    return {make(fds[0]), make(fds[1])};
}

namespace {

// The family is kept beside the endpoint because adopting a raw descriptor needs it, and the
// endpoint is built from the address as text.
struct ConnectedTCPPeer {
    Endpoint remote;
    int family = AF_INET;
};

// The remote end of a connected TCP socket, or none when `fd` is not one.
std::optional<ConnectedTCPPeer> connectedTCPPeer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // getpeername fails for a socket that is not connected, the family check rules out Unix
    // sockets, and SO_TYPE rules out a connected UDP socket, which also has a peer.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        return std::nullopt;
    }
    asio::ip::tcp::endpoint remote;
    // Only IPv4 and IPv6 addresses get here, and both fit the asio endpoint; resize then records
    // which length is in use.
    std::memcpy(remote.data(), &peer, std::min<std::size_t>(length, remote.capacity()));
    remote.resize(length);
    return ConnectedTCPPeer{Endpoint::hostPort(remote.address().to_string(), remote.port()), peer.ss_family};
}

// An empty result leaves the choice of executor to SocketConnection.
std::optional<asio::any_io_executor> executorOf(const std::optional<runtime::SerialQueue>& loopOf) {
    if (!loopOf) return std::nullopt;
    return loopOf->executor();
}

}  // namespace

// The caller gives up the descriptor whatever the result: it is closed here when refused,
// otherwise handed to the connection, so closing it again could hit a reused number.
std::shared_ptr<Connection> adoptConnectedStream(int fd, const std::optional<runtime::SerialQueue>& loopOf) {
    auto peer = connectedTCPPeer(fd);
    if (!peer) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_shared<SocketConnection>(fd, peer->family, IPPROTO_TCP, std::move(peer->remote), Parameters::tcp(),
                                              executorOf(loopOf));
}

std::shared_ptr<Connection> adoptConnectedStream(LoopStreamSocket socket, const std::optional<runtime::SerialQueue>& loopOf) {
    // A closed socket is passed as -1, which connectedTCPPeer refuses before any system call.
    auto peer = connectedTCPPeer(socket.is_open() ? socket.native_handle() : -1);
    if (!peer) {
        // Closing with an error code keeps a failed close from throwing; the answer is null either
        // way.
        std::error_code ignored;
        socket.close(ignored);
        return nullptr;
    }
    return adoptConnectedStream(std::move(socket), std::move(peer->remote), loopOf);
}

std::shared_ptr<Connection> adoptConnectedStream(LoopStreamSocket socket, Endpoint remote,
                                                 const std::optional<runtime::SerialQueue>& loopOf) {
    // Only openness is checked here and the remote is taken as given, without asking the kernel,
    // so the caller must pass a connected TCP socket and its real peer.
    if (!socket.is_open()) return nullptr;
    return std::make_shared<SocketConnection>(std::move(socket), std::move(remote), Parameters::tcp(), executorOf(loopOf));
}

void noteAcceptedNonBlocking(LoopStreamSocket& socket) { detail::noteNonBlocking(socket); }

// The cast looks at the outermost object, so a wrapper that is not itself a SocketConnection gives
// false even when it has one underneath.
bool isSpliceable(const Connection& c) {
    const auto* socket = dynamic_cast<const SocketConnection*>(&c);
    return socket && socket->spliceableParameters();
}

}  // namespace muvelo::platform::net
