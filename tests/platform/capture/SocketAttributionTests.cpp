#include "platform/capture/SocketAttribution.h"

#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace muvelo::platform::capture {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A forked client connected from 127.0.0.1:`localPort` (0: any) to the listener on `serverPort`,
// holding its connection until told to end.
class ConnectedChild {
public:
    ConnectedChild(std::uint16_t serverPort, std::uint16_t localPort) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(end_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(end_[1]);
            ::close(ready[0]);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            const sockaddr_in local = loopback(localPort), server = loopback(serverPort);
            const char connected = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                                   ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
            if (::write(ready[1], &connected, 1) != 1 || !connected) ::_exit(1);
            char ignored;
            (void)!::read(end_[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(end_[0]);
        ::close(ready[1]);
        char connected = 0;
        connected_ = ::read(ready[0], &connected, 1) == 1 && connected;
        ::close(ready[0]);
    }
    ~ConnectedChild() { end(); }

    // Ends the process and waits for it.
    void end() {
        if (pid_ <= 0) return;
        ::close(end_[1]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    bool connected() const { return connected_; }

private:
    pid_t pid_ = -1;
    int end_[2] = {-1, -1};
    bool connected_ = false;
};

// The accepted end of the next connection, with both its ends.
struct Accepted {
    int fd = -1;
    sockaddr_storage client{}, server{};
};

Accepted acceptOne(int listener) {
    Accepted accepted;
    accepted.fd = ::accept(listener, nullptr, nullptr);
    socklen_t length = sizeof accepted.server;
    ::getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&accepted.server), &length);
    length = sizeof accepted.client;
    ::getpeername(accepted.fd, reinterpret_cast<sockaddr*>(&accepted.client), &length);
    return accepted;
}

// The client's program, as the local proxy asks for it.
SocketAttribution attribute(const Accepted& accepted, AttributionCaches& owners) {
    return attributeSocket(IPPROTO_TCP, accepted.client, accepted.server, nullptr, owners);
}

// Closes with a reset, so that neither end keeps the pair of addresses in TIME-WAIT.
void resetAndClose(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

TEST(SocketAttribution, AClientsConnectionIsItsOwnAndAReusedPortNamesTheProcessThatReusedIt) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t serverPort = ntohs(address.sin_port);
    AttributionCaches owners;

    ConnectedChild first(serverPort, 0);
    ASSERT_TRUE(first.connected());
    const Accepted firstConnection = acceptOne(listener);
    const SocketAttribution firstWho = attribute(firstConnection, owners);
    EXPECT_EQ(firstWho.processID, first.pid());
    EXPECT_EQ(firstWho.uid, ::getuid());
    EXPECT_TRUE(firstWho.metaData.sourceAppAuditToken.has_value());
    EXPECT_EQ(attribute(firstConnection, owners).processID, first.pid()) << "asked again: the same process";

    // The client goes, and a new one connects from its port to the same server: the same four
    // addresses, another socket and another process.
    const std::uint16_t clientPort = portOf(firstConnection.client);
    resetAndClose(firstConnection.fd);
    first.end();
    ConnectedChild second(serverPort, clientPort);
    ASSERT_TRUE(second.connected());
    const Accepted secondConnection = acceptOne(listener);
    ASSERT_EQ(portOf(secondConnection.client), clientPort);
    EXPECT_EQ(attribute(secondConnection, owners).processID, second.pid());

    // Once it too is gone, its socket has no program, though one was known for it.
    const auto socket = findAppSocket(IPPROTO_TCP, secondConnection.client, secondConnection.server);
    ASSERT_TRUE(socket);
    resetAndClose(secondConnection.fd);
    second.end();
    EXPECT_FALSE(attributeFoundSocket(socket, secondConnection.client, nullptr, owners).processID);
    ::close(listener);
}

// The search for a client's program reads /proc only while the program may still hold its socket: a
// client that closes at once (as a hostile loop of connections does) costs no reading of any
// process's descriptors, a socket that no process holds costs no more than the search's budget, and a
// live client is still found beside them.
TEST(SocketAttribution, TheSearchForAClientThatClosesAtOnceReadsNoProcess) {
    const auto [listener, serverPort] = testsupport::listeningLoopbackSocket(8);
    ASSERT_GE(listener, 0);
    enum class Client { closedAtOnce, heldByNoProcess, liveChild };
    struct Row {
        const char* name;
        Client client;
        std::size_t budget;
    };
    const Row rows[] = {{"closed by its program before the search", Client::closedAtOnce, 1u << 18},
                        {"held by no process (in flight between two)", Client::heldByNoProcess, 64},
                        {"open in a live process", Client::liveChild, 1u << 18}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<ConnectedChild> child;
        std::pair<int, int> inFlight{-1, -1};
        if (row.client == Client::liveChild) {
            child.emplace(serverPort, 0);
            ASSERT_TRUE(child->connected());
        }
        const int own = row.client == Client::liveChild ? -1 : testsupport::connectedToLoopback(serverPort);
        const Accepted accepted = acceptOne(listener);
        if (row.client == Client::closedAtOnce) ::close(own);
        if (row.client == Client::heldByNoProcess) inFlight = testsupport::putInFlight(own);
        // The client's close has reached the accepted end: its socket is the kernel's alone now.
        if (row.client == Client::closedAtOnce) {
            char byte = 0;
            EXPECT_EQ(::recv(accepted.fd, &byte, 1, 0), 0);
        }
        AttributionCaches owners;
        const SocketAttribution who =
            attributeSocket(IPPROTO_TCP, accepted.client, accepted.server, nullptr, owners, {row.budget});
        if (row.client == Client::liveChild) {
            EXPECT_EQ(who.processID, child->pid());
        } else {
            EXPECT_FALSE(who.processID);
            EXPECT_EQ(who.uid, ::getuid()) << "the socket itself is found";
        }
        if (row.client == Client::closedAtOnce) {
            EXPECT_EQ(who.ownerSearch.foldersRead, 0u);
            EXPECT_EQ(who.ownerSearch.linksRead, 0u);
            EXPECT_EQ(who.ownerSearch.guessesRead, 0u);
        }
        // A process's folder at most beyond the budget: it is checked between processes.
        if (row.client == Client::heldByNoProcess) { EXPECT_LE(who.ownerSearch.entriesRead, row.budget + 4096); }
        resetAndClose(accepted.fd);
        if (inFlight.first >= 0) {
            ::close(inFlight.first);
            ::close(inFlight.second);
        }
    }
    ::close(listener);
}

} // namespace
} // namespace muvelo::platform::capture
