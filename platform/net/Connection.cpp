#include "platform/net/Connection.h"

#include <asio/generic/stream_protocol.hpp>
#include <sys/socket.h>

#include "platform/net/detail/SocketConnection.h"
#include "platform/net/detail/SocketSetup.h"

namespace muvelo::platform::net {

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

std::shared_ptr<Connection> makeFramedStack(std::shared_ptr<Connection> lower);

std::shared_ptr<Connection> Connection::make(Endpoint endpoint, Parameters parameters) {
    auto connection = std::make_shared<SocketConnection>(std::move(endpoint), std::move(parameters));
    return makeFramedStack(connection);
}

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> makeLocalPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    auto make = [](int fd) -> std::shared_ptr<Connection> {
        applyBypassMark(fd);
        SocketConnection::StreamSocket socket(ioExecutor(), asio::generic::stream_protocol(AF_UNIX, 0), fd);
        return std::make_shared<SocketConnection>(std::move(socket), Endpoint::unixPath(""), Parameters::tcp());
    };
    return {make(fds[0]), make(fds[1])};
}

}  // namespace muvelo::platform::net
