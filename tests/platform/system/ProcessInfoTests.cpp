/*
 * Checks what the process and socket tables report about real processes and sockets against facts
 * taken straight from system calls such as getpid, fstat and getsockname. A forked shell with a
 * fixed command line, environment, directory and listening socket stands for a foreign process,
 * while other tests open loopback sockets in the test process itself. The inode joins the two
 * sides: a descriptor entry carries it and a socket table is searched by it. Each test sets up its
 * processes and sockets first and reads the tables afterwards, since a table read earlier would
 * not hold a socket opened later.
 */
#include "platform/system/AuditToken.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/SocketTable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/Eventually.h"

namespace muvelo::platform::system {
namespace {

const ProcessTable& proc = ProcessTable::system();

// Splits the argument area the way the system's parser reads it: argc, the exec path, then the
// NUL-terminated strings that follow the padding.
struct ParsedArea {
    // Held in the first four bytes of the area, in the machine's own byte order.
    std::int32_t argc = 0;
    std::string exec;
    // Counted from the first byte of the area, so the four bytes of argc are included.
    std::size_t stringsStart = 0;
    // Arguments and environment follow each other with no mark between them; the first argc
    // entries are the arguments.
    std::vector<std::string> strings;
};

// The area must hold at least four bytes, because the count is copied before the size is looked
// at. With a 13-character path, the path ends at offset 17, three NULs of padding follow and the
// strings start at 20.
ParsedArea parse(const Bytes& area) {
    ParsedArea parsed;
    std::memcpy(&parsed.argc, area.data(), 4);
    std::size_t at = 4;
    while (at < area.size() && area[at] != 0) parsed.exec.push_back(static_cast<char>(area[at++]));
    while (at < area.size() && area[at] == 0) ++at;
    // The loop above skips the whole run of NULs, so an empty first argument would be lost in the
    // padding. The child's first argument is "sh", which keeps this start unambiguous.
    parsed.stringsStart = at;
    std::string current;
    for (; at < area.size(); ++at) {
        if (area[at] == 0) {
            // A NUL closes a string even when nothing was gathered, so two in a row give an empty
            // entry. Text without a closing NUL at the end is not added.
            parsed.strings.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(area[at]));
        }
    }
    return parsed;
}

// A shell waiting in sleep with known arguments, environment and directory, holding a listening
// TCP socket it inherited across exec.
class SleepingChild {
public:
    // Waits for the child to become the shell before returning, so that a test can read its
    // entries straight away. The checks are EXPECT because gtest's fatal ASSERT cannot be used in
    // a constructor.
    SleepingChild() {
        // Opened without SOCK_CLOEXEC, because the descriptor has to survive the child's execve.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks a free one; getsockname below tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);

        directory = std::filesystem::temp_directory_path() / ("muvelo-cwd-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        // Made before the fork, so the child allocates no memory between fork and exec.
        const std::string dir = directory.string();
        pid = ::fork();
        if (pid == 0) {
            // Its own group, away from the test's output, so the whole group goes at the end.
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // _exit leaves without running the test program's exit handlers or flushing its copied
            // output buffers a second time.
            if (::chdir(dir.c_str()) != 0) ::_exit(120);
            // Five arguments, which is the argc the wait below looks for. After the command string
            // the shell takes the empty one as $0 and "two words" as $1, so neither changes what
            // it runs.
            char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 30"),
                            const_cast<char*>(""), const_cast<char*>("two words"), nullptr};
            char* envp[] = {const_cast<char*>("MUVELO_PROBE=1"), const_cast<char*>("LANG=C"), nullptr};
            ::execve("/bin/sh", argv, envp);
            ::_exit(121);
        }
        ::close(listener_);
        // Until exec is done the child's /proc entries still describe the test program, and the new
        // program's argument area is set up only after its executable link changes.
        testsupport::eventually([&] {
            auto exe = proc.executablePath(pid);
            auto area = proc.argumentArea(pid);
            // Before exec the link still names the test binary, whose name ends in "_tests". The
            // size check comes before parse, which needs four bytes to copy the count.
            return exe && !exe.value->ends_with("_tests") && area && area.value->size() > 4 &&
                   parse(*area.value).argc == 5;
        });
    }
    ~SleepingChild() {
        // With pid still -1 after a failed fork, the kill would go to process 1 and the waitpid
        // would take any child of the test program. The negated pid addresses the whole group,
        // which takes in a sleep the shell started as its own child.
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // The overload with an error code keeps remove_all from throwing a filesystem error out of
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    pid_t pid = -1;
    std::uint16_t port = 0;
    std::filesystem::path directory;

private:
    // The parent closes its copy right after the fork, so a search for the socket's holder does
    // not come upon the test process.
    int listener_ = -1;
};

TEST(ProcessInfo, ReadsAChildsPathArgumentsDirectoryAndParent) {
    SleepingChild child;
    // /bin/sh is often a symbolic link, while the kernel's executable link names the file it leads
    // to, so the expected path is resolved first.
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath("/bin/sh", resolved), nullptr);

    auto path = proc.executablePath(child.pid);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path.value, resolved);

    // The size is asked for separately and has to agree with the bytes really delivered, padding
    // included.
    auto size = proc.argumentAreaSize(child.pid);
    auto area = proc.argumentArea(child.pid);
    ASSERT_TRUE(size);
    ASSERT_TRUE(area);
    EXPECT_EQ(*size.value, area.value->size());
    const ParsedArea parsed = parse(*area.value);
    EXPECT_EQ(parsed.argc, 5);
    EXPECT_EQ(parsed.exec, resolved);
    // Padding brings the strings to a multiple of eight counted from the end of argc: the
    // 13-character path of the example above fills 16 bytes with its NULs, and 20 - 4 = 16.
    EXPECT_EQ((parsed.stringsStart - 4) % 8, 0u);
    // The empty argument ends in a NUL right after the previous one; it still counts.
    const Bytes& bytes = *area.value;
    // Taken up to the very end of the area, so surplus bytes after the environment would fail the
    // comparison too.
    const std::string tail(bytes.begin() + static_cast<long>(parsed.stringsStart), bytes.end());
    // The length is given because the text holds NULs, at which a plain C string would stop. It
    // adds up as 3 + 3 + 9 + 1 + 10 + 15 + 7 = 48, each string counted with its NUL; the literal's
    // own closing NUL is left out.
    const std::string expected("sh\0" "-c\0" "sleep 30\0" "\0" "two words\0" "MUVELO_PROBE=1\0" "LANG=C\0", 48);
    EXPECT_EQ(tail, expected);

    EXPECT_EQ(proc.currentDirectory(child.pid), child.directory.string());
    EXPECT_EQ(proc.parent(child.pid), ::getpid());
    EXPECT_FALSE(proc.parent(1)); // init's parent is 0
}

// Goes from the child's descriptors to the socket table by inode, then repeats the look-up from
// the /proc/net files, and at last goes the other way, from the inode back to the process.
TEST(ProcessInfo, FindsAChildsListeningSocketThroughItsDescriptorsAndTheSocketTable) {
    SleepingChild child;
    auto descriptors = proc.descriptors(child.pid);
    ASSERT_TRUE(descriptors);
    const SocketTable sockets = SocketTable::read();
    const SocketInfo* listening = nullptr;
    for (const auto& entry : *descriptors) {
        if (entry.type != DescriptorEntry::typeSocket) continue;
        const SocketInfo* info = sockets.find(entry.socketInode);
        // The port alone would not do: a connection accepted from a listener has the same local
        // port, so the listen state is asked for as well.
        if (info != nullptr && info->kind == SocketInfo::kindTCP && info->tcpState == SocketInfo::listen &&
            info->localPortHostOrder() == child.port) {
            listening = info;
        }
    }
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listening->protocol, IPPROTO_TCP);
    EXPECT_EQ(listening->family, AF_INET);
    EXPECT_EQ(listening->addressFlags, SocketInfo::usesIPv4);
    EXPECT_EQ(listening->state, 0);
    EXPECT_EQ(listening->localAddress[15], 1); // 127.0.0.1, IPv4-mapped
    EXPECT_EQ(listening->localAddress[10], 0xff);
    // Not compared with the second reading below, since the /proc/net files carry no socket
    // cookie.
    EXPECT_NE(listening->cookie, 0u);

    // The same socket through the /proc/net files.
    const SocketTable fallback = SocketTable::readProcNet();
    const SocketInfo* again = fallback.find(listening->inode);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->tcpState, SocketInfo::listen);
    EXPECT_EQ(again->localPort, listening->localPort);
    EXPECT_EQ(again->localAddress, listening->localAddress);

    const auto owner = proc.socketOwner(listening->inode);
    EXPECT_EQ(owner.owner, child.pid);
    // Shows that the search was not cut off by its time budget, which the budget test below
    // provokes with a limit of zero.
    EXPECT_TRUE(owner.complete);
}

// The test process holds both ends of a TCP connection over IPv6 loopback and a UDP socket beside
// them. Its own descriptors give the inodes, and the exact look-up is then measured against the
// entry found in the full table.
TEST(ProcessInfo, ConnectedSocketsCarryStateAndForeignEnd) {
    const int server = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
    // Left at zero otherwise, which means the address :: and a port chosen by the kernel.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

    // Read after the sockets were opened, so that their descriptors are in the list.
    auto descriptors = proc.descriptors(::getpid());
    ASSERT_TRUE(descriptors);
    const SocketTable sockets = SocketTable::read();
    // Gives null both when the descriptor is not listed and when the table has no socket with its
    // inode; the tests assert on the pointer before using it.
    auto infoOf = [&](int fd) -> const SocketInfo* {
        for (const auto& e : *descriptors) {
            if (e.fd == fd) return sockets.find(e.socketInode);
        }
        return nullptr;
    };
    const SocketInfo* c = infoOf(client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, SocketInfo::stateConnected);
    EXPECT_EQ(c->tcpState, SocketInfo::established);
    EXPECT_EQ(c->addressFlags, SocketInfo::usesIPv6);
    // Both sides are in network byte order, so they are compared without conversion.
    EXPECT_EQ(c->foreignPort, address.sin6_port);
    EXPECT_EQ(c->foreignAddress[15], 1);
    const SocketInfo* u = infoOf(udp);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->kind, SocketInfo::kindInternet);
    EXPECT_EQ(u->protocol, IPPROTO_UDP);
    EXPECT_EQ(u->state, 0);
    // Bound to :: without IPV6_V6ONLY: taken to be used for IPv4 as well.
    EXPECT_EQ(u->addressFlags, SocketInfo::usesIPv4);

    // The client asked for by its exact ends: the same socket as in the dump; either end changed
    // names no socket.
    sockaddr_storage local{}, remote{};
    length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    // getsockname wrote the real address size back into length, so it is set to the full buffer
    // again before the next call.
    length = sizeof remote;
    ::getpeername(client, reinterpret_cast<sockaddr*>(&remote), &length);
    const auto exact = SocketTable::findTCP(local, remote);
    ASSERT_TRUE(exact);
    // Both ends of the connection live on this machine, so the inode shows that the client's
    // socket was returned and not the accepted one.
    EXPECT_EQ(exact->inode, c->inode);
    EXPECT_EQ(exact->cookie, c->cookie);
    EXPECT_EQ(exact->localPort, c->localPort);
    EXPECT_EQ(exact->tcpState, SocketInfo::established);
    sockaddr_storage wrongPort = remote;
    // Flips the lowest bit of the port, so the result differs whatever the port was: 40000 becomes
    // 40001 and 40001 becomes 40000.
    reinterpret_cast<sockaddr_in6&>(wrongPort).sin6_port ^= htons(1);
    EXPECT_FALSE(SocketTable::findTCP(local, wrongPort));
    // The server's accepted end is not the listener, though the kernel's look-up could fall back to it.
    sockaddr_storage listening{};
    std::memcpy(&listening, &address, sizeof address);
    sockaddr_storage stranger = remote;
    // The listener's address paired with a remote end that never connected: no connection has this
    // pair, so a listener matched by its local end alone must not be returned.
    reinterpret_cast<sockaddr_in6&>(stranger).sin6_port = htons(9);
    EXPECT_FALSE(SocketTable::findTCP(listening, stranger));
    sockaddr_storage otherFamily{};
    // One end is IPv6 and the other IPv4, a pair that no socket can have.
    otherFamily.ss_family = AF_INET;
    EXPECT_FALSE(SocketTable::findTCP(local, otherFamily));
    // Look-ups in a row on one thread each get their own answer, the misses' included.
    for (int round = 0; round < 3; ++round) {
        const auto again = SocketTable::findTCP(local, remote);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->inode, c->inode);
        EXPECT_FALSE(SocketTable::findTCP(local, wrongPort));
    }
    ::close(udp);
    ::close(client);
    ::close(server);
}

// The number fstat gives for a socket is the inode by which the socket tables know it. A failed
// fstat gives 0.
std::uint64_t socketInode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// In host byte order, for either family. If getsockname fails, the zeroed address falls into the
// IPv6 branch and the result is 0.
std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A listening socket on loopback of the family, on `port` (0: any).
int loopbackListener(int family, std::uint16_t port = 0) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed although connections in TIME-WAIT still hold the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    }
    // EXPECT and not ASSERT, as gtest's fatal checks need a function returning void. After a
    // failure the test is marked as failed and the descriptor is still returned.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// Sorted, so that results compare equal whatever order the table lists its sockets in. On the way
// it checks that the table holds nothing but listeners.
std::vector<std::uint64_t> listenerInodes(const SocketTable& table) {
    std::vector<std::uint64_t> inodes;
    for (const SocketInfo& info : table.sockets()) {
        EXPECT_EQ(info.tcpState, SocketInfo::listen);
        inodes.push_back(info.inode);
    }
    std::sort(inodes.begin(), inodes.end());
    return inodes;
}

// An IPv4 connection's ends as an IPv4-mapped IPv6 address says them, or as IPv4.
sockaddr_storage endsInForm(const sockaddr_storage& v4, bool mapped) {
    // The input has to be an AF_INET address, because the lines below read its port and address
    // through sockaddr_in.
    if (!mapped) return v4;
    sockaddr_storage out{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = reinterpret_cast<const sockaddr_in&>(v4).sin_port;
    v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(v6.sin6_addr.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(v4).sin_addr, 4);
    return out;
}

// The exact look-up finds a client connected to an IPv4 listener whether its socket is IPv4 or a
// dual-stack IPv6 one, asked with either form of its ends; once the client reset its connection the
// kernel's answer says it is gone (no dump is needed to tell). A UDP reading holds UDP sockets alone.
TEST(ProcessInfo, AnExactLookUpFindsEitherFamilysFormOfAConnectionAndTellsWhenItIsGone) {
    struct Row {
        const char* what;
        int clientFamily;
        bool askMapped;
    };
    // Two client families times two forms of the question, so the form asked with also differs
    // from the one the socket was made with.
    const Row rows[] = {{"IPv4 client, asked as IPv4", AF_INET, false},
                        {"IPv4 client, asked as mapped IPv6", AF_INET, true},
                        {"dual-stack client, asked as IPv4", AF_INET6, false},
                        {"dual-stack client, asked as mapped IPv6", AF_INET6, true}};
    const int listener = loopbackListener(AF_INET);
    sockaddr_storage server{};
    socklen_t length = sizeof server;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int client = ::socket(row.clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // An IPv6 socket cannot connect to an AF_INET address, so the dual-stack client gets the
        // listener's address in mapped form.
        const sockaddr_storage target = endsInForm(server, row.clientFamily == AF_INET6);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&target),
                            row.clientFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
                  0)
            << std::strerror(errno);
        const int accepted = ::accept(listener, nullptr, nullptr);
        // Asked of the accepted socket, because a dual-stack client's own getsockname would give
        // the mapped form and endsInForm wants IPv4.
        sockaddr_storage own{};
        length = sizeof own;
        ::getpeername(accepted, reinterpret_cast<sockaddr*>(&own), &length); // the client's end, as IPv4
        const auto local = endsInForm(own, row.askMapped), remote = endsInForm(server, row.askMapped);
        const auto found = SocketTable::lookUpTCP(local, remote);
        ASSERT_TRUE(found.socket);
        EXPECT_TRUE(found.answered);
        // The accepted socket has the same two ends the other way round; with the client's end as
        // local, the client's inode must come back.
        EXPECT_EQ(found.socket->inode, socketInode(client));
        // Lingering for zero seconds makes close send a reset, so the connection vanishes at once
        // without passing through TIME-WAIT, where a look-up might still find it.
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);
        const auto gone = SocketTable::lookUpTCP(local, remote);
        EXPECT_FALSE(gone.socket);
        // No socket together with an answer means the connection is gone; without the flag this
        // could not be told from a question that got no answer.
        EXPECT_TRUE(gone.answered);
        ::close(accepted);
    }
    ::close(listener);

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const SocketTable datagrams = SocketTable::readUDP();
    // Shows that the reading is not empty, without which the loop below would pass having checked
    // nothing.
    EXPECT_NE(datagrams.find(socketInode(udp)), nullptr);
    for (const SocketInfo& info : datagrams.sockets()) EXPECT_EQ(info.protocol, IPPROTO_UDP);
    ::close(udp);
}

TEST(ProcessInfo, APortsListenersAreItsListeningSocketsAloneNotItsConnectionsOrTimeWait) {
    // One port with a listener of each family, an accepted connection and, once the listeners are
    // gone, a TIME-WAIT socket; a listener on another port beside it.
    const int v4 = loopbackListener(AF_INET);
    const std::uint16_t port = boundPort(v4);
    // The same port number in the other family; IPv4 and IPv6 loopback are different addresses, so
    // both listeners can stand side by side.
    const int v6 = loopbackListener(AF_INET6, port);
    const int other = loopbackListener(AF_INET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int accepted = ::accept4(v4, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    // The accepted socket is left out although its local port is the same, since it is connected
    // and not listening.
    std::vector<std::uint64_t> expected = {socketInode(v4), socketInode(v6)};
    std::sort(expected.begin(), expected.end());
    // Asked of the kernel, and read from the /proc/net files (another root than "/proc" takes that way).
    for (const std::string root : {"/proc", "/proc/."}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(listenerInodes(SocketTable::tcpListeners(port, root)), expected);
        EXPECT_EQ(listenerInodes(SocketTable::tcpListeners(boundPort(other), root)),
                  std::vector<std::uint64_t>{socketInode(other)});
    }

    ::close(v4);
    ::close(v6);
    // The accepted end closes first, so it is the one left in TIME-WAIT on the port.
    ::close(accepted);
    char byte;
    // A result of 0 means that the accepted end's FIN has arrived. Closing the client before that
    // could make it the first to close and leave TIME-WAIT on its own port.
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    // The state is reached only once the client's FIN has been handled, so each attempt reads a
    // fresh table.
    const bool timeWait = testsupport::eventually([&] {
        const SocketTable table = SocketTable::read();
        for (const SocketInfo& info : table.sockets())
            if (info.tcpState == SocketInfo::timeWait && info.localPortHostOrder() == port) return true;
        return false;
    });
    // Without this socket on the port, the empty results below would not show that TIME-WAIT is
    // passed over.
    ASSERT_TRUE(timeWait) << "the port holds a TIME-WAIT socket";
    EXPECT_TRUE(SocketTable::tcpListeners(port).sockets().empty());
    EXPECT_TRUE(SocketTable::tcpListeners(port, "/proc/.").sockets().empty());
    ::close(other);
}

// clone3 with a chosen pid, as a plain fork; -1 with errno when the kernel refuses.
pid_t forkWithPID(pid_t wanted) {
    // All else stays zero: with no flags and no stack given, the child runs on in a copy of the
    // parent's memory and gets 0 back, as from fork.
    clone_args args{};
    // Makes the child one that a plain waitpid can reap.
    args.exit_signal = SIGCHLD;
    // The kernel reads the pid through this pointer during the call. It refuses a number in use,
    // and choosing one takes a privilege.
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

// Follows one pid through three stages: alive, reaped, and given to a new process. The token has
// to tell the first holder of the pid from the second, which it does by the generation word.
TEST(ProcessInfo, AuditTokensOfLiveExitedAndReusedProcesses) {
    const pid_t first = ::fork();
    if (first == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(first, 0);
    const auto token = proc.auditToken(first);
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), auditToken::size);
    const auto stat = proc.stat(first);
    ASSERT_TRUE(stat);
    EXPECT_EQ(auditToken::word(*token, auditToken::processID), static_cast<std::uint32_t>(first));
    EXPECT_EQ(auditToken::word(*token, auditToken::effectiveUID), ::geteuid());
    EXPECT_EQ(auditToken::word(*token, auditToken::effectiveGID), ::getegid());
    EXPECT_EQ(auditToken::word(*token, auditToken::realUID), ::getuid());
    EXPECT_EQ(auditToken::word(*token, auditToken::sessionID), static_cast<std::uint32_t>(::getsid(first)));
    // The start time is cut to 32 bits to fit a word of the token, so the expected value is cut in
    // the same way.
    EXPECT_EQ(auditToken::word(*token, auditToken::generation), static_cast<std::uint32_t>(stat->startTime));
    EXPECT_FALSE(proc.isGone(first));
    EXPECT_FALSE(proc.isGone(first, &*token));

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // The waitpid above matters: a killed child that is not reaped remains as a zombie, keeping
    // its /proc entry and its pid taken.
    EXPECT_FALSE(proc.auditToken(first));
    EXPECT_TRUE(proc.isGone(first));
    EXPECT_TRUE(proc.isGone(first, &*token));
    auto path = proc.executablePath(first);
    EXPECT_FALSE(path);
    EXPECT_EQ(path.errnoValue, ESRCH);
    EXPECT_EQ(proc.argumentArea(first).errnoValue, ESRCH);
    EXPECT_EQ(proc.argumentAreaSize(first).errnoValue, ESRCH);

    // The start time counts clock ticks: let one pass so the reused pid cannot share it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Start times are usually counted in hundredths of a second, so the 30 ms slept above span
    // about three ticks.
    const pid_t second = forkWithPID(first);
    if (second == 0) {
        ::pause();
        ::_exit(0);
    }
    // Choosing a pid is commonly refused to an unprivileged user. The checks above have run by
    // then; what is skipped is the part about the reused pid.
    if (second < 0) {
        GTEST_SKIP() << "the kernel refused a chosen pid: " << std::strerror(errno);
    }
    ASSERT_EQ(second, first);
    // Read while the process lives, but asserted after it was killed and reaped, so a failure
    // leaves no paused process behind.
    const auto reused = proc.auditToken(second);
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    ASSERT_TRUE(reused);
    EXPECT_EQ(auditToken::word(*reused, auditToken::processID), auditToken::word(*token, auditToken::processID));
    // Same pid and same users, yet the tokens must differ as a whole.
    EXPECT_NE(*reused, *token);
    EXPECT_NE(auditToken::word(*reused, auditToken::generation), auditToken::word(*token, auditToken::generation));
}

// A search that runs out of time reports itself as incomplete, so an empty list or a missing owner
// is not mistaken for a full answer.
TEST(ProcessInfo, ListsProcessesWithinItsBudget) {
    const auto all = proc.processIDs();
    EXPECT_TRUE(all.complete);
    EXPECT_NE(std::find(all.processIDs.begin(), all.processIDs.end(), ::getpid()), all.processIDs.end());
    const auto none = proc.processIDs(ProcessTable::Seconds(0));
    EXPECT_FALSE(none.complete);
    EXPECT_TRUE(none.processIDs.empty());
    EXPECT_FALSE(proc.socketOwner(1, ProcessTable::Seconds(0)).complete);
}

} // namespace
} // namespace muvelo::platform::system
