#include "platform/net/detail/SocketConnection.h"

#include <asio/bind_executor.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/net/ReadBuffers.h"
#include "platform/net/detail/FreshSocket.h"
#include "platform/net/detail/InterfaceTypes.h"
#include "platform/net/detail/NetworkWatcher.h"
#include "platform/net/detail/ServingMark.h"
#include "platform/net/detail/SocketInfo.h"
#include "platform/net/SocketSetup.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/EventLoop.h"
#include "platform/tls/TLSStatus.h"

namespace muvelo::platform::net {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kReadAhead = 256 * 1024;
// What a read buffer sized to what is waiting gets on top.
constexpr std::size_t kReadSlack = 4096;
// A connection whose last wake read no more than this less the slack reads into the stack, keeping
// only the bytes read: a flow's opening exchange and a quiet connection's few bytes take no pooled
// buffer, whose fill (for a new one) and round trip through the pool cost more than the read.
constexpr std::size_t kStackRead = 8192;
// Buffers one read of a plain stream fills at most.
constexpr std::size_t kScatterRead = kReadAhead / kReadChunk;
constexpr std::size_t kWriteBatch = 1024 * 1024;
constexpr auto kRetryDelay = std::chrono::seconds(1);
constexpr auto kAttemptStagger = std::chrono::milliseconds(250);

int32_t dnsCodeOf(const std::error_code& ec) {
    if (ec == asio::error::host_not_found) return dnscode::noSuchRecord;
    if (ec == asio::error::host_not_found_try_again) return dnscode::timeout;
    return dnscode::unknown;
}

// Alternates families, starting with the resolver's first.
std::vector<asio::ip::tcp::endpoint> interleaved(const std::vector<asio::ip::tcp::endpoint>& in) {
    if (in.empty()) return in;
    std::vector<asio::ip::tcp::endpoint> first, second;
    bool firstIsV6 = in.front().address().is_v6();
    for (const auto& e : in) (e.address().is_v6() == firstIsV6 ? first : second).push_back(e);
    std::vector<asio::ip::tcp::endpoint> out;
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < second.size()) out.push_back(second[i]);
    }
    return out;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss, socklen_t length) {
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return Endpoint::hostPort(host, ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        std::string text = host;
        char name[IF_NAMESIZE] = {0};
        if (in6->sin6_scope_id != 0 && if_indextoname(in6->sin6_scope_id, name)) text += std::string("%") + name;
        return Endpoint::hostPort(text, ntohs(in6->sin6_port));
    }
    if (ss.ss_family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
        std::size_t n = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        return Endpoint::unixPath(std::string(un->sun_path, strnlen(un->sun_path, n)));
    }
    return std::nullopt;
}

// The interface holding the local address.
std::optional<Interface> interfaceWithAddress(const sockaddr_storage& local) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<Interface> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != local.ss_family) continue;
        bool same = false;
        if (local.ss_family == AF_INET)
            same = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                               &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4) == 0;
        else if (local.ss_family == AF_INET6)
            same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                               &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, 16) == 0;
        if (same) found = Interface{i->ifa_name, if_nametoindex(i->ifa_name), interfaceTypeOf(i->ifa_name)};
    }
    freeifaddrs(list);
    return found;
}

// Read buffers of the event loop that runs the calling thread (a connection's work never leaves its
// loop). A buffer handed to a caller whole comes back when a send on the same loop has written it,
// so a relay cycles the same few buffers; pooled buffers keep their size, so taking one fills
// nothing.
class SocketReadBufferPool {
public:
    static Bytes take() { return take(kReadChunk); }
    // At least `size` bytes and at most kReadChunk (size <= kReadChunk), more than asked when the
    // buffer pooled is longer already: growing one that came back short fills its new bytes first,
    // which for a small read would cost more than the read. One that came back longer (a written
    // buffer of up to twice a chunk) is cut to a chunk, so that reads stay within their bounds.
    static Bytes take(std::size_t size) {
        auto& free = list();
        if (free.empty()) return Bytes(kReadChunk);
        Bytes b = std::move(free.back());
        free.pop_back();
        pooledInProcess().fetch_sub(1, std::memory_order_relaxed);
        if (b.size() < size) b.resize(std::min(size, kReadChunk));
        else if (b.size() > kReadChunk) b.resize(kReadChunk);
        return b;
    }
    // Exactly `size` bytes in the newest pooled buffer that holds them without growing, else in a new one.
    // A short write takes none: cut to its size, the buffer would come back short and cost the next
    // read a fill of nearly all of it.
    static Bytes takeRoomFor(std::size_t size) {
        if (size < kReadChunk / 2) return Bytes(size);
        auto& free = list();
        for (std::size_t i = free.size(); i-- > 0;) {
            if (free[i].capacity() < size) continue;
            Bytes b = std::move(free[i]);
            free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
            pooledInProcess().fetch_sub(1, std::memory_order_relaxed);
            b.resize(size);
            return b;
        }
        return Bytes(size);
    }
    // How long the buffer the next take hands out is already (kReadChunk when a new one is made).
    static std::size_t nextSize() {
        const auto& free = list();
        return free.empty() ? kReadChunk : std::min(free.back().size(), kReadChunk);
    }
    // Keeps the buffer when it is of read size and the pool has room; frees it otherwise.
    static void give(Bytes&& b) {
        auto& free = list();
        const bool poolable = b.capacity() >= kReadChunk && b.capacity() <= 2 * kReadChunk && free.size() < kPooled;
        if (poolable && pooledInProcess().fetch_add(1, std::memory_order_relaxed) < kPooledInProcess) {
            free.push_back(std::move(b));
            b = Bytes();
            return;
        }
        if (poolable) pooledInProcess().fetch_sub(1, std::memory_order_relaxed);
        Bytes().swap(b);
    }
    // Frees what the calling thread keeps.
    static void releaseAll() {
        auto& free = list();
        pooledInProcess().fetch_sub(free.size(), std::memory_order_relaxed);
        std::vector<Bytes>().swap(free);
    }

private:
    static constexpr std::size_t kPooled = 16;
    // All loops together: a pool per loop would keep a loop's worth on every processor, so a fresh
    // process's first flows and what stays once they end would grow with the number of processors.
    static constexpr std::size_t kPooledInProcess = 16;
    static std::atomic<std::size_t>& pooledInProcess() {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    struct FreeList {
        std::vector<Bytes> buffers;
        ~FreeList() { pooledInProcess().fetch_sub(buffers.size(), std::memory_order_relaxed); }
    };
    static std::vector<Bytes>& list() {
        thread_local FreeList free;
        return free.buffers;
    }
};

// The gather list of the write in progress as a buffer sequence: the write keeps a copy of the
// sequence it is given, and copying a view allocates nothing.
struct SocketGatherView {
    const asio::const_buffer* first;
    const asio::const_buffer* last;
    const asio::const_buffer* begin() const { return first; }
    const asio::const_buffer* end() const { return last; }
};

// How much each call of a stream write may hand the kernel: all that is left. asio's own conditions
// stop every call at 64 KiB, so a gathered batch would take one system call per 64 KiB.
struct SocketWriteWhole {
    std::size_t operator()(const std::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// What a loop's datagram connections read into and send from: recvmmsg and sendmmsg take a batch
// in one call. The read slots hold the largest datagram each; they are never filled in advance, so
// the pages a loop never reads into cost nothing. As many slots as a relay takes replies at once: a
// burst that fills the batch costs another read, which mostly finds the socket empty.
class SocketDatagramArea {
public:
    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kSlotSize = 65536;
    static constexpr std::size_t kSendBatch = 64;

    static SocketDatagramArea& ofThisThread() {
        thread_local std::unique_ptr<SocketDatagramArea> area;
        if (!area) area = std::make_unique<SocketDatagramArea>();
        return *area;
    }

    // Reads what the socket holds, up to kSlots datagrams; the count, or -1 with errno.
    int read(int fd) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            readVectors_[i] = {slots_.get() + i * kSlotSize, kSlotSize};
            readMessages_[i] = {};
            readMessages_[i].msg_hdr.msg_iov = &readVectors_[i];
            readMessages_[i].msg_hdr.msg_iovlen = 1;
        }
        return ::recvmmsg(fd, readMessages_.data(), kSlots, MSG_DONTWAIT, nullptr);
    }
    const uint8_t* slot(std::size_t i) const { return slots_.get() + i * kSlotSize; }
    std::size_t length(std::size_t i) const { return readMessages_[i].msg_len; }

    // Sends the first `count` datagrams (count <= kSendBatch); how many went, or -1 with errno.
    template <class Datagram>
    int send(int fd, std::size_t count, Datagram&& datagram) {
        for (std::size_t i = 0; i < count; ++i) {
            const Bytes& bytes = datagram(i);
            sendVectors_[i] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
            sendMessages_[i] = {};
            sendMessages_[i].msg_hdr.msg_iov = &sendVectors_[i];
            sendMessages_[i].msg_hdr.msg_iovlen = 1;
        }
        return ::sendmmsg(fd, sendMessages_.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

private:
    std::unique_ptr<uint8_t[]> slots_{new uint8_t[kSlots * kSlotSize]};
    std::array<iovec, kSlots> readVectors_{};
    std::array<mmsghdr, kSlots> readMessages_{};
    std::array<iovec, kSendBatch> sendVectors_{};
    std::array<mmsghdr, kSendBatch> sendMessages_{};
};

// Below this a receive gets a copy and the read buffer stays with the connection, unless the buffer
// holds no more room than its bytes (one read through the stack).
constexpr std::size_t kHandOverMinimum = 4096;

// How many privacy contexts of otherwise plain parameters are shared at most: the relays' few
// contexts repeat for every UDP peer and association; others beyond it are the connection's own.
constexpr std::size_t kSharedContexts = 128;

// Parameters that differ only in their flags are made once and shared by every connection that
// uses them (most do), and so are those that add only a privacy context (every UDP relay's
// connections: a few contexts taken in turn); others are the connection's own.
std::shared_ptr<const Parameters> socketSharedParameters(Parameters&& parameters) {
    const bool plain = !parameters.tlsOptions && !parameters.requiredInterface && !parameters.requiredLocalEndpoint &&
                       parameters.applicationProtocols.empty();
    if (!plain) return std::make_shared<const Parameters>(std::move(parameters));
    const unsigned bits = (parameters.transport == TransportProtocol::udp ? 1 : 0) | (parameters.noDelay ? 2 : 0) |
                          (parameters.fragmentationAllowed ? 4 : 0) | (parameters.preferNoProxies ? 8 : 0) |
                          (parameters.allowLocalEndpointReuse ? 16 : 0);
    if (parameters.privacyContext) {
        static auto* const lock = new std::mutex();
        static auto* const contexts = new std::map<std::pair<unsigned, std::string>, std::shared_ptr<const Parameters>>();
        std::lock_guard guard(*lock);
        auto key = std::make_pair(bits, *parameters.privacyContext);
        if (auto it = contexts->find(key); it != contexts->end()) return it->second;
        auto made = std::make_shared<const Parameters>(std::move(parameters));
        if (contexts->size() < kSharedContexts) contexts->emplace(std::move(key), made);
        return made;
    }
    static const auto shared = [] {
        std::array<std::shared_ptr<const Parameters>, 32> made;
        for (unsigned bits = 0; bits < made.size(); ++bits) {
            Parameters p;
            p.transport = bits & 1 ? TransportProtocol::udp : TransportProtocol::tcp;
            p.noDelay = bits & 2;
            p.fragmentationAllowed = bits & 4;
            p.preferNoProxies = bits & 8;
            p.allowLocalEndpointReuse = bits & 16;
            made[bits] = std::make_shared<const Parameters>(std::move(p));
        }
        return made;
    }();
    return shared[bits];
}

// The loop's shared queue; over a loop's own executor it is a strand of that executor's type.
runtime::SerialQueue socketStrandOn(const asio::io_context::executor_type& loop) {
    runtime::SerialQueue strand = loopQueue(asio::any_io_executor(loop));
    if (strand.executor().target_type() != typeid(asio::strand<asio::io_context::executor_type>))
        strand = runtime::SerialQueue("com.ravik.Muvelo.connection", asio::any_io_executor(loop));
    return strand;
}

// Whether it reads the kernel's figures is its type, not a field: every metered flow keeps one.
template <bool transport>
class Report final : public PendingDataTransferReport {
public:
    Report(std::weak_ptr<SocketConnection> c, SocketConnection::Counters base)
        : connection_(std::move(c)), base_(base) {}
    void collect(runtime::SerialQueue queue, std::function<void(DataTransferReport)> completion) override {
        auto now = base_;
        if (auto c = connection_.lock()) now = c->counters(transport);
        DataTransferReport r;
        r.applicationBytesSent = now.sent - base_.sent;
        r.applicationBytesReceived = now.received - base_.received;
        r.transportBytesSent = now.transport >= base_.transport ? now.transport - base_.transport : 0;
        r.transportBytesRetransmitted =
            now.retransmitted >= base_.retransmitted ? now.retransmitted - base_.retransmitted : 0;
        base_ = now;
        queue.async([completion = std::move(completion), r] {
            if (completion) completion(r);
        });
    }

private:
    std::weak_ptr<SocketConnection> connection_;
    SocketConnection::Counters base_;
};

}  // namespace

// Every loop runs an io_context; anything else is given the next loop.
LoopExecutor loopExecutorOf(const asio::any_io_executor& executor) {
    // target<T>() does not check the type: compare target_type() first.
    if (executor.target_type() == typeid(LoopExecutor)) return *executor.target<LoopExecutor>();
    if (executor.target_type() == typeid(asio::strand<LoopExecutor>))
        return executor.target<asio::strand<LoopExecutor>>()->get_inner_executor();
    return loopExecutorOf(runtime::EventLoop::next());
}

void SocketInbound::appendCopy(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (!chunks_.empty()) {
        Bytes& last = chunks_.back();
        // Within a read buffer's length, though a pooled buffer may hold more: what a receive is handed
        // whole stays within the bound a read has.
        if (last.size() + n <= std::min(last.capacity(), kReadChunk)) {
            last.insert(last.end(), bytes, bytes + n);
            size_ += static_cast<uint32_t>(n);
            return;
        }
    }
    chunks_.emplace_back(bytes, bytes + n);
    size_ += static_cast<uint32_t>(n);
}

void SocketInbound::append(Bytes&& chunk, std::size_t n, bool coalesce) {
    if (n > 0 && !chunks_.empty()) {
        Bytes& last = chunks_.back();
        if (last.size() + n <= std::min(last.capacity(), kReadChunk) && (coalesce || n < kHandOverMinimum)) {
            last.insert(last.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            size_ += static_cast<uint32_t>(n);
            n = 0;
        }
    }
    if (n == 0) return SocketReadBufferPool::give(std::move(chunk));
    chunk.resize(n);
    chunks_.push_back(std::move(chunk));
    size_ += static_cast<uint32_t>(n);
}

Bytes SocketInbound::take(std::size_t atLeast, std::size_t atMost) {
    Bytes& first = chunks_.front();
    std::size_t inFirst = first.size() - offset_;
    if (offset_ == 0 && inFirst >= atLeast && inFirst <= atMost &&
        (inFirst >= kHandOverMinimum || first.capacity() < kHandOverMinimum)) {
        // Handed over as it was read.
        Bytes whole = std::move(first);
        chunks_.pop_front();
        size_ -= static_cast<uint32_t>(whole.size());
        return whole;
    }
    Bytes out;
    out.reserve(atMost);
    std::size_t drained = 0;
    while (out.size() < atMost) {
        Bytes& chunk = chunks_[drained];
        std::size_t from = drained == 0 ? offset_ : 0;
        std::size_t n = std::min(chunk.size() - from, atMost - out.size());
        out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(from),
                   chunk.begin() + static_cast<std::ptrdiff_t>(from + n));
        if (from + n < chunk.size()) {
            offset_ = static_cast<uint32_t>(from + n);
            break;
        }
        offset_ = 0;
        ++drained;
    }
    for (std::size_t i = 0; i < drained; ++i) {
        SocketReadBufferPool::give(std::move(chunks_.front()));
        chunks_.pop_front();
    }
    size_ -= static_cast<uint32_t>(out.size());
    return out;
}

Bytes SocketInbound::takeAll() {
    if (size_ == 0) return Bytes();
    return take(size_, size_);
}

struct SocketConnection::Attempt {
    explicit Attempt(const LoopExecutor& io) : socket(io) {}
    Stream socket;
    bool done = false;
    bool reset = false;  // made, then reset by the server before its outcome was read
};

std::size_t readBufferSize() { return kReadChunk; }
Bytes takeReadBuffer() { return SocketReadBufferPool::take(); }
Bytes takeReadBuffer(std::size_t atLeast) { return SocketReadBufferPool::take(std::min(atLeast, kReadChunk)); }
Bytes takeWriteBuffer(std::size_t size) { return SocketReadBufferPool::takeRoomFor(size); }
void releasePooledReadBuffers(std::function<void()> then) {
    const auto loops = runtime::EventLoop::each();
    auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
    auto done = std::make_shared<std::function<void()>>(std::move(then));
    for (const auto& loop : loops)
        asio::post(loop, [left, done] {
            SocketReadBufferPool::releaseAll();
            if (left->fetch_sub(1) == 1 && *done) (*done)();
        });
}

void giveReadBuffer(Bytes&& buffer) {
    // A thread of no loop keeps none: its pool would never be drawn from.
    if (runtime::EventLoop::current()) SocketReadBufferPool::give(std::move(buffer));
    else Bytes().swap(buffer);
}

namespace {
// Writes of the sends queued during a connection's step on its strand, made once the outermost such
// step on this thread has returned rather than posted: a post goes round the loop, which first polls
// its epoll (a call) and then runs the write as a handler of its own. The sends a step makes still go
// out in one write. A write asked for while these are made is posted, so that a chain of sends, each
// made as the last completes, does not hold the loop.
struct SocketStepWrite {
    std::shared_ptr<void> owner;
    const void* strand;
    bool (*onItsStrand)(const void* strand);
    void (*write)(void* owner, bool now);
};
struct SocketStepWrites {
    int depth = 0;
    bool writing = false;
    std::vector<SocketStepWrite> due;
};
thread_local SocketStepWrites tSocketStepWrites;

template <class Strand, class Handler>
struct StrandStep {
    const Strand* strand;  // the connection's, kept alive by the handler's hold on the connection
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        auto& writes = tSocketStepWrites;
        ++writes.depth;
        struct Leave {
            SocketStepWrites& writes;
            ~Leave() {
                if (--writes.depth > 0 || writes.due.empty()) return;
                writes.writing = true;
                std::vector<SocketStepWrite> due;
                due.swap(writes.due);
                // Each on its own strand, which a step that ran nested in this one may have left.
                for (auto& w : due) w.write(w.owner.get(), w.onItsStrand(w.strand));
                writes.writing = false;
                due.clear();
                if (writes.due.capacity() == 0) writes.due.swap(due);
            }
        } leave{writes};
        runtime::runResumingStep(*strand, [&] { handler(std::forward<Args>(args)...); });
    }
};
}  // namespace

template <class Handler>
auto SocketConnection::onStrand(Handler handler) {
    return asio::bind_executor(ioStrand_, StrandStep<LoopStrand, Handler>{&ioStrand_, std::move(handler)});
}

template <class Handler>
void SocketConnection::postOnStrand(Handler handler) {
    asio::post(ioStrand_, StrandStep<LoopStrand, Handler>{&ioStrand_, std::move(handler)});
}

SocketConnection::SocketConnection(Endpoint endpoint, Parameters parameters)
    : SocketConnection(std::move(endpoint), std::move(parameters), runtime::EventLoop::currentOrNext()) {}

SocketConnection::SocketConnection(Endpoint endpoint, Parameters parameters, const asio::any_io_executor& loop)
    : endpoint_(std::move(endpoint)),
      parameters_(socketSharedParameters(std::move(parameters))),
      handlers_(socketStrandOn(loopExecutorOf(loop))),
      ioStrand_(*strand().executor().target<LoopStrand>()) {
    // Every delivery is made from an item of the strand (send, receive and the rest submit theirs).
    handlers_.deliverDirectOnOwnQueue();
    if (isDatagram()) rare().datagramIO = std::make_unique<DatagramIO>();
}

namespace {

// The protocol of a stream socket's descriptor, for re-making it on another loop.
asio::generic::stream_protocol streamProtocolOf(int fd) {
    int family = AF_INET, protocol = 0;
    socklen_t length = sizeof family;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
    length = sizeof protocol;
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length);
    return asio::generic::stream_protocol(family, protocol);
}

}  // namespace

SocketConnection::SocketConnection(StreamSocket socket, Endpoint remote, Parameters parameters,
                                   std::optional<asio::any_io_executor> loop)
    : SocketConnection(std::move(remote), std::move(parameters), loop ? *loop : runtime::EventLoop::currentOrNext()) {
    fd_ = socket.native_handle();
    // Re-made on our loop: a socket's reactor is the one of the executor it was made with.
    socket_.emplace<Stream>(this->loop(), streamProtocolOf(fd_), socket.release());
}

SocketConnection::SocketConnection(LoopStreamSocket socket, Endpoint remote, Parameters parameters,
                                   std::optional<asio::any_io_executor> loop)
    : SocketConnection(std::move(remote), std::move(parameters), loop ? *loop : runtime::EventLoop::currentOrNext()) {
    fd_ = socket.native_handle();
    if (&socket.get_executor().context() == &this->loop().context()) {
        socket_.emplace<Stream>(std::move(socket));
        return;
    }
    socket_.emplace<Stream>(this->loop(), streamProtocolOf(fd_), socket.release());
}

SocketConnection::SocketConnection(int connectedFD, int family, int protocol, Endpoint remote, Parameters parameters,
                                   std::optional<asio::any_io_executor> loop)
    : SocketConnection(std::move(remote), std::move(parameters), loop ? *loop : runtime::EventLoop::currentOrNext()) {
    fd_ = connectedFD;
    socket_.emplace<Stream>(this->loop(), asio::generic::stream_protocol(family, protocol), connectedFD);
}

SocketConnection::~SocketConnection() {
    std::error_code ec;
    if (auto* s = stream()) s->close(ec);
    if (auto* d = datagram()) d->close(ec);
    // Dropped without a cancel: the watcher would keep our listener for the life of the process.
    if (pathToken_) NetworkWatcher::shared().unsubscribe(pathToken_);
    delete rare_.load(std::memory_order_acquire);
}

std::mutex& SocketConnection::lock() const {
    return connectionLock(this);
}

SocketConnection::TLSWire& SocketConnection::tlsWire() {
    if (!tlsWire_) tlsWire_ = std::make_unique<TLSWire>();
    return *tlsWire_;
}

SocketConnection::Rare& SocketConnection::rare() {
    Rare* made = rare_.load(std::memory_order_acquire);
    if (made) return *made;
    auto fresh = std::make_unique<Rare>();
    if (rare_.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *made;
}

// ---- public surface: every call hops onto the strand ----

void SocketConnection::setStateUpdateHandler(StateHandler handler) {
    handlers_.setStateHandler(std::move(handler));
}
template <class Handler>
void SocketConnection::setPathWatchHandler(Handler Rare::*slot, Handler handler) {
    if (!handler && !rareIfMade()) return;  // nothing to clear
    const bool setting = static_cast<bool>(handler);
    auto& r = rare();
    {
        std::lock_guard guard(lock());
        std::swap(r.*slot, handler);  // the old one ends after the lock is let go
    }
    if (setting) watchPathForHandlers();
}
void SocketConnection::setViabilityUpdateHandler(std::function<void(bool)> handler) {
    setPathWatchHandler(&Rare::viabilityHandler, std::move(handler));
}
void SocketConnection::setBetterPathUpdateHandler(std::function<void(bool)> handler) {
    setPathWatchHandler(&Rare::betterPathHandler, std::move(handler));
}
void SocketConnection::setPathUpdateHandler(std::function<void(ConnectionPath)> handler) {
    setPathWatchHandler(&Rare::pathHandler, std::move(handler));
}

void SocketConnection::start(runtime::SerialQueue queue) {
    if (!handlers_.start(std::move(queue))) return;
    postOnStrand([self = self()] { self->begin(); });
}

ConnectionState SocketConnection::state() const {
    return handlers_.state();
}

void SocketConnection::send(std::optional<Bytes> content, ContentContext context, bool isComplete,
                            SendCompletion completion) {
    SendOp op;
    op.hasContent = content.has_value();
    if (content) op.content = std::move(*content);
    op.completion = std::move(completion);
    op.context = context;
    op.isComplete = isComplete;
    if (isDatagram()) return postDatagramSend(std::move(op));
    if (ioStrand_.running_in_this_thread() && phase_ == Phase::ready &&
        sendsPosted_.load(std::memory_order_acquire) == 0) {
        // Made on our strand (a relay's completion): queued at once, and written once this turn is
        // over, together with the other sends it makes (one write, no hand-off each).
        bytesSent_ += op.content.size();
        sends_.push_back(std::move(op));
        if (!writing_ && !std::exchange(writeSoon_, true)) {
            auto& writes = tSocketStepWrites;
            if (writes.depth > 0 && !writes.writing) {
                writes.due.push_back(SocketStepWrite{
                    self(), &ioStrand_,
                    [](const void* strand) { return static_cast<const LoopStrand*>(strand)->running_in_this_thread(); },
                    [](void* owner, bool now) {
                        auto* c = static_cast<SocketConnection*>(owner);
                        if (!now) return c->postOnStrand([self = c->self()] {
                            self->writeSoon_ = false;
                            self->maybeWrite();
                        });
                        c->writeSoon_ = false;
                        c->maybeWrite();
                    }});
                return;
            }
            postOnStrand([self = self()] {
                self->writeSoon_ = false;
                self->maybeWrite();
            });
        }
        return;
    }
    sendsPosted_.fetch_add(1, std::memory_order_acq_rel);
    postOnStrand([self = self(), op = std::move(op)]() mutable {
        self->sendsPosted_.fetch_sub(1, std::memory_order_acq_rel);
        if (self->phase_ == Phase::cancelled) return self->completeSend(std::move(op.completion), NWError::posix(ECANCELED));
        if (self->phase_ == Phase::failed) return self->completeSend(std::move(op.completion), self->terminalError_);
        // A stream's bytes count as handed over once queued, so that a report tells bytes still
        // queued here or in the kernel from bytes on the wire.
        self->bytesSent_ += op.content.size();
        self->sends_.push_back(std::move(op));
        self->maybeWrite();
    });
}

void SocketConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    if (isDatagram()) {
        postOnStrand([self = self(), op = DatagramReceive{0, maximum, std::move(completion), {}}]() mutable {
            if (self->phase_ == Phase::cancelled || self->phase_ == Phase::failed) {
                const NWError error = self->phase_ == Phase::failed ? self->terminalError_.value_or(NWError::posix(ECANCELED))
                                                                    : NWError::posix(ECANCELED);
                return self->handlers_.failReceive(std::move(op.one), error);
            }
            self->rare().datagramIO->receives.push_back(std::move(op));
            self->serveDatagramReceives();
            self->readDatagrams();
        });
        return;
    }
    if (ioStrand_.running_in_this_thread() && serving_ && receivesPosted_.load(std::memory_order_acquire) == 0) {
        // Asked again from the completion being handed out: the hand-out goes on to it, so a relay
        // takes every chunk read so far in one turn (and sends them in one write).
        receives_.push_back(ReceiveOp{minimum, maximum, std::move(completion)});
        return;
    }
    if (ioStrand_.running_in_this_thread() && phase_ == Phase::ready && receivesPosted_.load(std::memory_order_acquire) == 0 &&
        receives_.empty() && !splicing() && !endOfStream_ && !mayHaveData_ && inbound_.size() < std::max<std::size_t>(minimum, 1)) {
        // Asked on our strand while nothing read can serve it: it only waits for the socket, so it is
        // queued here without a hand-off (nothing can complete inside this call).
        receives_.push_back(ReceiveOp{minimum, maximum, std::move(completion)});
        maybeRead();
        return;
    }
    receivesPosted_.fetch_add(1, std::memory_order_acq_rel);
    postOnStrand([self = self(), op = ReceiveOp{minimum, maximum, std::move(completion)}]() mutable {
        self->receivesPosted_.fetch_sub(1, std::memory_order_acq_rel);
        if (self->phase_ == Phase::cancelled)
            return self->handlers_.failReceive(std::move(op.completion), NWError::posix(ECANCELED));
        if (self->phase_ == Phase::failed)
            return self->handlers_.failReceive(std::move(op.completion), self->terminalError_.value_or(NWError::posix(ECANCELED)));
        self->receives_.push_back(std::move(op));
        self->serveReceives();
        self->maybeRead();
    });
}

void SocketConnection::receiveDatagrams(std::size_t maximumCount, std::size_t maximumSize,
                                        DatagramsCompletion completion) {
    if (!isDatagram()) return Connection::receiveDatagrams(maximumCount, maximumSize, std::move(completion));
    DatagramReceive op{std::max<std::size_t>(maximumCount, 1), maximumSize, {}, std::move(completion)};
    if (ioStrand_.running_in_this_thread() && phase_ == Phase::ready && !reading_ && !splicing()) {
        // Asked again from a completion on our strand while the socket is known empty: the receive
        // only waits for the next arrival, so it is queued here, without a hand-off (nothing can
        // complete inside this call).
        auto& io = *rare().datagramIO;
        if (io.drained && io.arrived.empty() && io.receives.empty()) {
            io.receives.push_back(std::move(op));
            readDatagrams();
            return;
        }
    }
    postOnStrand([self = self(), op = std::move(op)]() mutable {
        if (self->phase_ == Phase::cancelled || self->phase_ == Phase::failed) {
            const NWError error = self->phase_ == Phase::failed ? self->terminalError_.value_or(NWError::posix(ECANCELED))
                                                                : NWError::posix(ECANCELED);
            return self->deliver([many = std::move(op.many), error] { many({}, error); });
        }
        self->rare().datagramIO->receives.push_back(std::move(op));
        self->serveDatagramReceives();
        self->readDatagrams();
    });
}

void SocketConnection::cancel() {
    if (isDatagram()) {
        auto& io = *rare().datagramIO;
        std::lock_guard guard(io.postLock());
        io.cancelling = true;
    }
    postOnStrand([self = self()] { self->doCancel(false); });
}

void SocketConnection::forceCancel() {
    if (isDatagram()) {
        auto& io = *rare().datagramIO;
        std::lock_guard guard(io.postLock());
        io.cancelling = true;
    }
    postOnStrand([self = self()] { self->doCancel(true); });
}

// ---- establishment ----

void SocketConnection::begin() {
    if (phase_ != Phase::idle) return;
    // Path changes matter while the peer is being reached and, once ready, only to a path handler.
    if (stream()) {
        if (wantsPathReports()) watchPath();
        return becomeReady();
    }
    // Without handlers of its own, a connection being reached needs the path only once it waits:
    // a change then may have fixed what it waits for. Watching from the start cost every connection
    // three hand-overs to and from the watcher.
    if (endpoint_.asHostPort() && wantsPathReports()) watchPath();
    phase_ = Phase::resolving;
    emit(ConnectionState::preparing());
    resolve();
}

void SocketConnection::resolve() {
    phase_ = Phase::resolving;
    if (const auto* path = endpoint_.asUnixPath()) {
        Stream socket(loop());
        asio::local::stream_protocol::endpoint local(path->path);
        asio::generic::stream_protocol::endpoint target(local);
        std::error_code ec;
        detail::openCloseOnExec(socket, target.protocol(), ec);
        if (!ec) applyBypassMark(socket.native_handle());
        if (!ec) socket.connect(target, ec);
        if (ec) return enterWaiting(NWError::posix(errnoOf(ec)));
        phase_ = Phase::connecting;
        return connected(std::move(socket));
    }
    const auto& hp = *endpoint_.asHostPort();
    std::error_code ec;
    auto address = asio::ip::make_address(hp.host, ec);
    if (!ec) {
        std::vector<asio::ip::tcp::endpoint> one{{address, hp.port}};
        return isDatagram() ? connectDatagram(one) : connectTo(one);
    }
    establishing().resolver.async_resolve(
        hp.host, std::to_string(hp.port), asio::ip::resolver_base::numeric_service,
        onStrand([self = self()](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
            if (self->phase_ != Phase::resolving) return;
            if (ec) return self->enterWaiting(NWError::dns(dnsCodeOf(ec)));
            std::vector<asio::ip::tcp::endpoint> addresses;
            for (const auto& r : results) addresses.push_back(r.endpoint());
            if (addresses.empty()) return self->enterWaiting(NWError::dns(dnscode::noSuchRecord));
            self->isDatagram() ? self->connectDatagram(addresses) : self->connectTo(interleaved(addresses));
        }));
}

SocketConnection::Establishment& SocketConnection::establishing() {
    if (!establishment_) establishment_ = std::make_unique<Establishment>(loop());
    return *establishment_;
}

void SocketConnection::endEstablishment() {
    if (!establishment_) return;
    auto& e = *establishment_;
    e.resolver.cancel();
    e.retryTimer.cancel();
    e.staggerTimer.cancel();
    std::error_code ignored;
    for (auto& a : e.attempts) a->socket.close(ignored);
    establishment_.reset();
}

void SocketConnection::connectTo(std::vector<asio::ip::tcp::endpoint> addresses) {
    phase_ = Phase::connecting;
    auto& e = establishing();
    e.addresses = std::move(addresses);
    e.nextAddress = 0;
    e.attempts.clear();
    e.firstAttemptError.reset();
    launchAttempt();
}

void SocketConnection::launchAttempt() {
    auto& e = establishing();
    while (e.nextAddress < e.addresses.size()) {
        auto target = e.addresses[e.nextAddress++];
        auto attempt = std::make_shared<Attempt>(loop());
        asio::generic::stream_protocol::endpoint generic(target);
        std::error_code ec;
        // Non-blocking as it is made: the connect and the connection's reads find it set.
        detail::openNonBlockingCloseOnExec(attempt->socket, generic.protocol(), ec);
        int error = ec ? errnoOf(ec) : prepareSocket(attempt->socket.native_handle(), generic.protocol().family(), *parameters_);
        if (!error && parameters_->requiredLocalEndpoint) {
            if (const auto* local = parameters_->requiredLocalEndpoint->asHostPort()) {
                auto address = asio::ip::make_address(local->host, ec);
                if (!ec) attempt->socket.bind(asio::generic::stream_protocol::endpoint(asio::ip::tcp::endpoint(address, local->port)), ec);
                if (ec) error = ec == asio::error::invalid_argument ? EADDRNOTAVAIL : errnoOf(ec);
            }
        }
        if (error) {
            if (!e.firstAttemptError) e.firstAttemptError = NWError::posix(error);
            attempt->socket.close(ec);
            continue;
        }
        e.attempts.push_back(attempt);
        startConnect(attempt, generic);
        if (e.nextAddress < e.addresses.size()) {
            e.staggerTimer.expires_after(kAttemptStagger);
            e.staggerTimer.async_wait(onStrand([self = self()](std::error_code ec) {
                if (!ec && self->phase_ == Phase::connecting) self->launchAttempt();
            }));
        }
        return;
    }
    bool inFlight = std::any_of(e.attempts.begin(), e.attempts.end(), [](const auto& a) { return !a->done; });
    if (!inFlight) enterWaiting(e.firstAttemptError.value_or(NWError::posix(ECONNREFUSED)));
}

// The error a finished connect left on its socket, read once (SO_ERROR).
std::error_code SocketConnection::connectOutcome(Attempt& attempt) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(attempt.socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // A reset can only come once the handshake is done (a refusal is ECONNREFUSED): the server was
    // reached and hung up before we looked. Reading the error took it from the socket, so the
    // connection says it once it is ready.
    if (error == ECONNRESET || error == EPIPE) {
        attempt.reset = true;
        error = 0;
    }
    return error ? std::error_code(error, asio::error::get_system_category()) : std::error_code();
}

// The connect of a non-blocking socket, waited for as the socket turns writable; its outcome is
// then read once (SO_ERROR). asio's connect asks the socket with a poll() before that read as well.
void SocketConnection::startConnect(const std::shared_ptr<Attempt>& attempt,
                                    const asio::generic::stream_protocol::endpoint& target) {
    const int result = ::connect(attempt->socket.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    // An interrupted connect goes on by itself, as one under way does.
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // A handshake with this machine is mostly over by the time connect returns: asked once at
        // once, its outcome needs no wait, whose arming costs a call of its own (the socket's epoll
        // entry then watches for room to write) and a turn of the loop.
        pollfd asked{attempt->socket.native_handle(), POLLOUT, 0};
        if (::poll(&asked, 1, 0) == 1 && (asked.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const std::error_code ec = (asked.revents & (POLLERR | POLLHUP)) ? connectOutcome(*attempt) : std::error_code();
            postOnStrand([self = self(), attempt, ec] { self->attemptFinished(attempt, ec); });
            return;
        }
        attempt->socket.async_wait(asio::socket_base::wait_write, onStrand([self = self(), attempt](std::error_code ec) {
            if (!ec) ec = connectOutcome(*attempt);
            self->attemptFinished(attempt, ec);
        }));
        return;
    }
    // Done at once, or refused at once: the outcome still comes in a later step, as a wait's would.
    std::error_code ec = result == 0 ? std::error_code() : std::error_code(errno, asio::error::get_system_category());
    postOnStrand([self = self(), attempt, ec] { self->attemptFinished(attempt, ec); });
}

void SocketConnection::attemptFinished(const std::shared_ptr<Attempt>& attempt, std::error_code ec) {
    attempt->done = true;
    std::error_code ignored;
    if (phase_ != Phase::connecting) {
        attempt->socket.close(ignored);
        return;
    }
    auto& e = establishing();
    if (!ec) {
        e.staggerTimer.cancel();
        for (auto& other : e.attempts)
            if (other != attempt) other->socket.close(ignored);
        e.attempts.clear();
        resetBeforeReady_ = attempt->reset;
        return connected(std::move(attempt->socket));
    }
    if (!e.firstAttemptError) e.firstAttemptError = NWError::posix(errnoOf(ec));
    attempt->socket.close(ignored);
    if (e.nextAddress < e.addresses.size()) {
        e.staggerTimer.cancel();
        return launchAttempt();
    }
    bool inFlight = std::any_of(e.attempts.begin(), e.attempts.end(), [](const auto& a) { return !a->done; });
    if (!inFlight) enterWaiting(*e.firstAttemptError);
}

void SocketConnection::connectDatagram(std::vector<asio::ip::tcp::endpoint> addresses) {
    phase_ = Phase::connecting;
    const auto& target = addresses.front();
    asio::generic::datagram_protocol::endpoint generic(asio::ip::udp::endpoint(target.address(), target.port()));
    Datagram socket(loop());
    std::error_code ec;
    detail::openNonBlockingCloseOnExec(socket, generic.protocol(), ec);
    int error = ec ? errnoOf(ec) : prepareSocket(socket.native_handle(), generic.protocol().family(), *parameters_);
    if (!error && parameters_->requiredLocalEndpoint) {
        if (const auto* local = parameters_->requiredLocalEndpoint->asHostPort()) {
            auto address = asio::ip::make_address(local->host, ec);
            if (!ec) socket.bind(asio::generic::datagram_protocol::endpoint(asio::ip::udp::endpoint(address, local->port)), ec);
            if (ec) error = errnoOf(ec);
        }
    }
    if (!error) {
        socket.connect(generic, ec);
        if (ec) error = errnoOf(ec);
    }
    if (error) {
        socket.close(ec);
        return enterWaiting(NWError::posix(error));
    }
    publishFd(socket.native_handle());
    socket_.emplace<Datagram>(std::move(socket));
    becomeReady();
}

void SocketConnection::enterWaiting(NWError error) {
    phase_ = Phase::waiting;
    if (!pathToken_ && endpoint_.asHostPort()) watchPath();
    emit(ConnectionState::waiting(error));
    auto& retryTimer = establishing().retryTimer;
    retryTimer.expires_after(kRetryDelay);
    retryTimer.async_wait(onStrand([self = self()](std::error_code ec) {
        if (ec || self->phase_ != Phase::waiting) return;
        self->emit(ConnectionState::preparing());
        self->resolve();
    }));
}

void SocketConnection::connected(Stream socket) {
    publishFd(socket.native_handle());
    socket_.emplace<Stream>(std::move(socket));
    if (!parameters_->tlsOptions) return becomeReady();
    // No handshake goes over a socket the server has already reset.
    if (std::exchange(resetBeforeReady_, false)) return fail(NWError::posix(ECONNRESET));
    phase_ = Phase::handshaking;
    std::string host = endpoint_.asHostPort() ? endpoint_.asHostPort()->host : std::string();
    uint16_t port = endpoint_.asHostPort() ? endpoint_.asHostPort()->port : 0;
    tls_ = tls::ClientSession::make(parameters_->tlsOptions, host, port, parameters_->privacyContext);
    if (!tls_) return fail(NWError::tls(tls::status::protocol));
    std::weak_ptr<SocketConnection> weak = self();
    tls_->setVerificationResumer([weak, strand = ioStrand_] {
        asio::post(strand, [weak] {
            if (auto s = weak.lock()) s->continueHandshake();
        });
    });
    continueHandshake();
}

void SocketConnection::continueHandshake() {
    if (phase_ != Phase::handshaking) return;
    auto progress = tls_->handshake();
    tls_->takeOutput(tlsWire().wire);
    switch (progress) {
        case tls::ClientSession::Progress::failed: {
            NWError error = NWError::tls(tls_->failureStatus());
            // Let our alert reach the peer before the socket closes.
            return writeWire([self = self(), error](std::error_code) {
                if (self->phase_ == Phase::handshaking) self->fail(error);
            });
        }
        case tls::ClientSession::Progress::done:
            return writeWire([self = self()](std::error_code ec) {
                if (self->phase_ != Phase::handshaking) return;
                if (ec) return self->fail(NWError::posix(errnoOf(ec)));
                self->becomeReady();
            });
        case tls::ClientSession::Progress::awaitingVerification:
            return writeWire(nullptr);
        case tls::ClientSession::Progress::needsInput:
            writeWire(nullptr);
            if (reading_) return;
            reading_ = true;
            tlsWire().readBuffer.resize(kReadChunk);
            stream()->async_read_some(asio::buffer(tlsWire().readBuffer), onStrand([self = self()](std::error_code ec, std::size_t n) {
                self->reading_ = false;
                if (self->phase_ != Phase::handshaking) return;
                if (ec == asio::error::eof) {
                    self->tls_->feedEndOfStream();
                } else if (ec) {
                    return self->fail(NWError::posix(errnoOf(ec)));
                } else {
                    self->tls_->feed(self->tlsWire().readBuffer.data(), n);
                }
                self->continueHandshake();
            }));
            return;
    }
}

void SocketConnection::becomeReady() {
    phase_ = Phase::ready;
    endEstablishment();
    if (pathToken_ && !wantsPathReports()) NetworkWatcher::shared().unsubscribe(std::exchange(pathToken_, 0));
    else if (!pathToken_ && wantsPathReports()) watchPath(); // handlers set while it was being reached
    if (auto* s = stream()) {
        // Reads happen once the socket is readable and must never wait inside the loop. A socket
        // taken over already set so is not asked again.
        std::error_code ignored;
        if (!s->non_blocking()) s->non_blocking(true, ignored);
        if (tlsWire_) std::vector<uint8_t>().swap(tlsWire_->readBuffer);
    }
    Rare* r = tls_ ? &rare() : nullptr;
    {
        std::lock_guard guard(lock());
        if (auto* s = stream()) fd_ = s->native_handle();
        if (r)
            r->tlsMetadata = std::make_unique<const TLSMetadata>(
                TLSMetadata{tls_->negotiatedProtocolVersion(), tls_->negotiatedApplicationProtocol()});
    }
    emit(ConnectionState::ready());
    if (std::exchange(resetBeforeReady_, false)) return fail(NWError::posix(ECONNRESET));
    if (tls_) {
        tls_->recycleOutput(Bytes());
        // Application data may have come with the peer's last handshake flight.
        if (!decryptInbound()) return;
    }
    maybeWrite();
    serveReceives();
    // Read at once rather than wait: the wait would re-arm the socket's epoll entry, which a read
    // that meets EAGAIN spares, and a peer that spoke first (a client's greeting) is served without
    // going through the loop.
    if (phase_ == Phase::ready && !reading_ && !splicing() && !isDatagram() && stream() && !endOfStream_ && !mayHaveData_ &&
        inbound_.size() < kReadAhead) {
        reading_ = true;
        return onReadable({});
    }
    maybeRead();
}

// ---- endings ----

void SocketConnection::fail(NWError error) {
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
    closeDirectSends();
    phase_ = Phase::failed;
    terminalError_ = error;
    if (pathToken_) NetworkWatcher::shared().unsubscribe(std::exchange(pathToken_, 0));
    endEstablishment();
    failAllPending(error);
    endSplices(error);
    closeSockets(false);
    emit(ConnectionState::failed(error));
}

void SocketConnection::doCancel(bool force) {
    if (phase_ == Phase::cancelled) return;
    closeDirectSends();
    // Batches that left before the cancel complete as sent, ahead of it.
    if (isDatagram()) takeHeldDatagramSends();
    bool wasReady = phase_ == Phase::ready;
    phase_ = Phase::cancelled;
    if (pathToken_) NetworkWatcher::shared().unsubscribe(std::exchange(pathToken_, 0));
    endEstablishment();
    failAllPending(NWError::posix(ECANCELED));
    endSplices(NWError::posix(ECANCELED));
    if (stream() && tls_ && wasReady && !force && !halfClosed_) {
        // Best effort: close_notify goes out only if the socket takes it at once.
        Bytes notify;
        tls_->close();
        tls_->takeOutput(notify);
        if (!notify.empty()) (void)::send(stream()->native_handle(), notify.data(), notify.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    closeSockets(force);
    emit(ConnectionState::cancelled());
}

void SocketConnection::closeSockets(bool abortive) {
    publishFd(-1);
    std::error_code ec;
    if (auto* s = stream()) {
        if (abortive && s->is_open()) {
            linger l{1, 0};
            setsockopt(s->native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        s->close(ec);
    }
    if (auto* d = datagram()) d->close(ec);
}

void SocketConnection::failAllPending(NWError error) {
    // A completion only ever queues more work on the strand: nothing it does reaches these lists now.
    while (!sends_.empty()) {
        auto completion = std::move(sends_.front().completion);
        sends_.pop_front();
        completeSend(std::move(completion), error);
    }
    while (!receives_.empty()) {
        auto completion = std::move(receives_.front().completion);
        receives_.pop_front();
        handlers_.failReceive(std::move(completion), error);
    }
    if (!isDatagram()) return;
    auto& receives = rare().datagramIO->receives;
    while (!receives.empty()) {
        DatagramReceive r = std::move(receives.front());
        receives.pop_front();
        if (r.many) deliver([many = std::move(r.many), error] { many({}, error); });
        else handlers_.failReceive(std::move(r.one), error);
    }
}

void SocketConnection::publishFd(int fd) {
    std::lock_guard guard(lock());
    fd_ = fd;
}

// ---- reading ----

namespace {
// The reactor's record of a stream socket, which a wait of the reactor's own is queued with.
using LoopStreamSocket = asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;
struct LoopStreamSocketAccess : LoopStreamSocket {
    static auto& implementation(LoopStreamSocket& socket) {
        return (socket.*(&LoopStreamSocketAccess::impl_)).get_implementation();
    }
};
}  // namespace

// A wait for a stream socket to turn readable, smaller than asio's own (which keeps a handler bound
// to the strand for each idle socket), and able to skip its re-arm. asio's wait re-arms the
// socket's epoll entry each time (an epoll_ctl): the loop's epoll watches the socket edge-triggered,
// so without it a report the reactor took before the wait began would be lost. After a read or
// splice of the same step of the strand that met EAGAIN none can have been: the loop's one thread
// takes no report in between, EAGAIN leaves neither bytes nor an end behind (a short read may leave
// an end, whose report was taken with the bytes'), and whatever arrives after it is a report still
// to come.
// A read's wait has no splice: only a splice's own wait (SpliceWaitOp) carries one, so that every
// idle socket's pending wait is a pointer smaller.
struct SocketConnection::ReadableWaitOp : asio::detail::reactor_op {
    explicit ReadableWaitOp(std::shared_ptr<SocketConnection> connection, func_type completion = &ReadableWaitOp::complete)
        : reactor_op(asio::error_code(), &ReadableWaitOp::perform, completion), connection(std::move(connection)) {}

    // Asked at once when queued after EAGAIN: not ready. From the reactor after a report (or an
    // error or hang-up of the socket): ready, and the read that follows finds what it is.
    static status perform(asio::detail::reactor_op* base) {
        return static_cast<ReadableWaitOp*>(base)->queuing ? not_done : done;
    }

    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
        std::unique_ptr<ReadableWaitOp> op(static_cast<ReadableWaitOp*>(base));
        if (!owner) return;  // the loop is going away with the wait pending
        auto connection = std::move(op->connection);
        const asio::error_code ec = op->ec_;
        op.reset();
        auto* c = connection.get();
        asio::dispatch(c->onStrand([connection = std::move(connection), ec] { connection->onReadable(ec); }));
    }

    std::shared_ptr<SocketConnection> connection;
    bool queuing = true;
};

struct SocketConnection::SpliceWaitOp final : ReadableWaitOp {
    SpliceWaitOp(std::shared_ptr<SocketConnection> connection, std::shared_ptr<Splice> splice)
        : ReadableWaitOp(std::move(connection), &SpliceWaitOp::complete), splice(std::move(splice)) {}

    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
        std::unique_ptr<SpliceWaitOp> op(static_cast<SpliceWaitOp*>(base));
        if (!owner) return;  // the loop is going away with the wait pending
        auto connection = std::move(op->connection);
        auto splice = std::move(op->splice);
        op.reset();
        auto* c = connection.get();
        asio::dispatch(asio::bind_executor(c->ioStrand_, [connection = std::move(connection), splice = std::move(splice)] {
            connection->spliceStep(splice);
        }));
    }

    std::shared_ptr<Splice> splice;
};

void SocketConnection::waitReadable(std::shared_ptr<Splice> splice, bool drained) {
    auto& socket = LoopStreamSocketAccess::implementation(*stream());
    auto& reactor = asio::use_service<asio::detail::reactor>(loop().context());
    ReadableWaitOp* op = splice ? new SpliceWaitOp(self(), std::move(splice)) : new ReadableWaitOp(self());
    // Not drained: queued as asio's own wait is, with the re-arm and without asking the op.
    reactor.start_op(asio::detail::reactor::read_op, socket.socket_, socket.reactor_data_, op, false, drained);
    // Queued; no completion runs before this step of the strand ends. From now on a report means ready.
    op->queuing = false;
}

void SocketConnection::maybeRead(bool drainedNow) {
    if (reading_ || phase_ != Phase::ready || splicing()) return;
    if (isDatagram()) return readDatagrams();
    auto* s = stream();
    if (!s || endOfStream_) return;
    // Read ahead up to a bound even with no receive waiting, so that the next receive is served at once.
    if (inbound_.size() >= kReadAhead) return;
    if (mayHaveData_) {
        // The last read stopped before the socket was drained: read again rather than wait, as the
        // loop's epoll reports only new arrivals; the rest stays in the kernel until a receive
        // waits for it. Outside a read (a receive just queued) that read is made at once, inside
        // one (it gave the loop's other work a turn) it comes back through the loop.
        if (receives_.empty()) return;
        reading_ = true;
        if (!insideRead_) return onReadable({});
        postOnStrand([self = self()] { self->onReadable({}); });
        return;
    }
    reading_ = true;
    // No buffer is held while the socket is quiet: one is taken only once there is something to read.
    waitReadable(nullptr, drainedNow);
}

// The size to read into: a whole chunk when the pooled buffer is that long already, else what the
// socket holds and some room, so that a read shorter than the buffer still tells that it drained it.
// After a read that drained the socket the next is mostly as much as the last wake brought (a flow's
// opening exchange, or a steady stream arriving a few segments at a time): the pooled buffer serves
// then, grown to that and the slack at most (filling that costs less than asking the socket), and
// the socket is asked only once a read has filled its buffer.
namespace {
template <class Socket>
std::size_t socketReadSize(Socket& socket, bool lastReadFilled, std::size_t lastDrainRead) {
    const std::size_t pooled = SocketReadBufferPool::nextSize();
    if (pooled >= kReadChunk) return kReadChunk;
    if (!lastReadFilled) return std::min(kReadChunk, std::max({pooled, kReadSlack, lastDrainRead + kReadSlack}));
    std::error_code ec;
    const std::size_t held = socket.available(ec);
    return ec ? kReadChunk : held + kReadSlack;
}
}  // namespace

void SocketConnection::onReadable(std::error_code ec) {
    reading_ = false;
    if (splicing()) {
        // A splice that began while this wait was under way waits on it rather than on one of its own;
        // while its buffered bytes are still going out, their completion steps it instead.
        auto splice = splice_;
        if (spliceSendsBuffered(splice)) return;
        return spliceStep(splice);
    }
    if (phase_ != Phase::ready) return;
    if (ec) return fail(NWError::posix(errnoOf(ec)));
    mayHaveData_ = false;
    insideRead_ = true;
    struct EndOfRead {
        bool& inside;
        ~EndOfRead() { inside = false; }
    } endOfRead{insideRead_};
    std::size_t readThisWake = 0;
    bool foundEmpty = false;  // a read met EAGAIN
    bool probedAfterShortRead = false;
    for (int round = 0;; ++round) {
        if (round == 4) {
            mayHaveData_ = true;  // give the loop's other work a turn
            break;
        }
        bool full = false;
        if (!tls_ && !lastReadFilled_ && lastDrainRead_ + kReadSlack <= kStackRead) {
            std::array<std::uint8_t, kStackRead> stack;
            const std::size_t n = stream()->read_some(asio::buffer(stack), ec);
            if (!ec) readThisWake += n;
            full = !ec && n == stack.size();
            lastReadFilled_ = full;
            if (!ec && n > 0) inbound_.appendCopy(stack.data(), n);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                foundEmpty = true;
                break;
            }
            if (ec && ec != asio::error::eof) return fail(NWError::posix(errnoOf(ec)));
            if (ec) endOfStream_ = true;
        } else if (!tls_) {
            // Plain bytes are read into several pooled buffers at once, as far as the read-ahead
            // bound allows: one call and one wake-up move a relay's batch, each buffer kept as read.
            const std::size_t room = inbound_.size() < kReadAhead ? kReadAhead - inbound_.size() : 0;
            std::size_t count = std::clamp<std::size_t>(room / kReadChunk, 1, kScatterRead);
            // Less waiting than one chunk holds: one buffer sized to it (see socketReadSize).
            const std::size_t first = socketReadSize(*stream(), lastReadFilled_, lastDrainRead_);
            if (first < kReadChunk) count = 1;
            std::array<Bytes, kScatterRead> chunks;
            std::array<asio::mutable_buffer, kScatterRead> buffers;
            std::size_t capacity = 0;
            for (std::size_t i = 0; i < count; ++i) {
                chunks[i] = i == 0 ? SocketReadBufferPool::take(first) : SocketReadBufferPool::take();
                buffers[i] = asio::buffer(chunks[i]);
                capacity += chunks[i].size();
            }
            std::size_t n = stream()->read_some(std::span(buffers.data(), count), ec);
            if (!ec) readThisWake += n;
            full = !ec && n == capacity;
            lastReadFilled_ = full;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t part = ec ? 0 : std::min(n, chunks[i].size());
                n -= part;
                if (part > 0) inbound_.append(std::move(chunks[i]), part, false);
                else SocketReadBufferPool::give(std::move(chunks[i]));
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                foundEmpty = true;
                break;
            }
            if (ec && ec != asio::error::eof) return fail(NWError::posix(errnoOf(ec)));
            if (ec) endOfStream_ = true;
        } else {
            Bytes chunk = SocketReadBufferPool::take(socketReadSize(*stream(), lastReadFilled_, lastDrainRead_));
            std::size_t n = stream()->read_some(asio::buffer(chunk), ec);
            if (!ec) readThisWake += n;
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                SocketReadBufferPool::give(std::move(chunk));
                foundEmpty = true;
                break;
            }
            if (ec && ec != asio::error::eof) {
                SocketReadBufferPool::give(std::move(chunk));
                return fail(NWError::posix(errnoOf(ec)));
            }
            full = !ec && n == chunk.size();
            lastReadFilled_ = full;
            if (ec) {
                tls_->feedEndOfStream();
                SocketReadBufferPool::give(std::move(chunk));
            } else {
                chunk.resize(n);
                SocketReadBufferPool::give(tls_->feed(std::move(chunk)));
            }
            if (!decryptInbound()) return;
        }
        serveReceives();
        if (phase_ != Phase::ready) return;
        // A short read drained the socket of bytes, yet an end that came with them may be left, which
        // no report would tell of: one more read finds it, or meets EAGAIN, after which the wait needs
        // no re-arm of the socket's epoll entry (a call each wait). Only one: should it find bytes
        // again, they came while these were handed on, and reading on would hand them on a little at
        // a time, each costing the handing on again; the wait re-arms then. A full read may have left
        // more: read on while a receive waits for it, else keep the rest in the kernel until one does
        // (bounded read-ahead).
        if (endOfStream_) break;
        if (!full) {
            if (probedAfterShortRead) break;
            probedAfterShortRead = true;
            continue;
        }
        if (receives_.empty() || inbound_.size() >= kReadAhead) {
            mayHaveData_ = true;
            break;
        }
    }
    if (!mayHaveData_ && readThisWake > 0) lastDrainRead_ = static_cast<uint32_t>(std::min(readThisWake, kReadChunk));
    // Drained: a TLS session holds no buffer while the socket is quiet.
    if (tls_ && !mayHaveData_) SocketReadBufferPool::give(tls_->releaseIdleBuffers());
    maybeRead(foundEmpty && !mayHaveData_);
}

bool SocketConnection::decryptInbound() {
    for (;;) {
        // Records are decrypted straight into a pooled read buffer, kept whole unless the last
        // inbound buffer has room for what it got.
        // Plain bytes are fewer than the records they come in; a record completed from bytes the
        // session took in earlier fills this one and goes on in the next.
        Bytes plain = SocketReadBufferPool::take(tls_->bufferedInput() + kReadSlack);
        std::size_t produced = 0;
        auto r = tls_->read(plain.data(), plain.size(), produced);
        inbound_.append(std::move(plain), produced, true);
        if (r == tls::ClientSession::ReadResult::failed) {
            fail(NWError::tls(tls_->failureStatus()));
            return false;
        }
        if (r == tls::ClientSession::ReadResult::closed) endOfStream_ = true;
        if (r != tls::ClientSession::ReadResult::data) break;
    }
    if (tls_->takeOutput(tlsWire().wire)) writeWire(nullptr);
    return true;
}

void SocketConnection::serveReceives() {
    if (isDatagram()) return serveDatagramReceives();
    const detail::ServingMark serving(serving_);
    while (!receives_.empty()) {
        auto& r = receives_.front();
        std::size_t minimum = std::max<std::size_t>(r.minimum, 1);
        std::size_t maximum = std::max(r.maximum, minimum);
        std::size_t available = inbound_.size();
        if (available < minimum && !endOfStream_) break;
        std::optional<Bytes> data;
        if (available > 0) data.emplace(inbound_.take(std::min(minimum, available), std::min(available, maximum)));
        std::size_t n = data ? data->size() : 0;
        bool complete = endOfStream_ && inbound_.empty();
        bytesReceived_ += n;
        auto completion = std::move(r.completion);
        receives_.pop_front();
        completeReceive(std::move(completion), std::move(data),
                        complete ? ContentContext::finalMessage : ContentContext::defaultMessage, complete, std::nullopt);
    }
}

void SocketConnection::serveDatagramReceives() {
    auto& io = *rare().datagramIO;
    while (!io.receives.empty() && !io.arrived.empty()) {
        DatagramReceive r = std::move(io.receives.front());
        io.receives.pop_front();
        const std::size_t maximum = std::max<std::size_t>(r.maximum, 1);
        auto next = [&] {
            Bytes d = std::move(io.arrived.front());
            io.arrived.pop_front();
            if (d.size() > maximum) d.resize(maximum);
            bytesReceived_ += d.size();
            return d;
        };
        if (!r.many) {
            completeReceive(std::move(r.one), next(), ContentContext::defaultMessage, true, std::nullopt);
            continue;
        }
        std::vector<Bytes> batch;
        batch.reserve(std::min(r.count, io.arrived.size()));
        while (batch.size() < r.count && !io.arrived.empty()) batch.push_back(next());
        deliver([many = std::move(r.many), batch = std::move(batch)]() mutable { many(std::move(batch), std::nullopt); });
    }
}

// A read of every datagram the socket holds, made by the loop's reactor itself once the socket turns
// readable, instead of a wait (which asio arms with an epoll_ctl each time) and a read of ours after
// it. The next read is tried at once when it is queued, even after one that emptied the socket: the
// rest of a burst often arrives while its first part is handed on, and a read that finds it costs
// less than the loop's sleep and wake (telling the reactor the socket is empty would queue the next
// read with no system call, but the loop then sleeps more often than it saves).
struct SocketConnection::DatagramReadOp final : asio::detail::reactor_op {
    DatagramReadOp(std::shared_ptr<SocketConnection> connection, int fd)
        : reactor_op(asio::error_code(), &DatagramReadOp::perform, &DatagramReadOp::complete),
          connection(std::move(connection)), fd(fd) {}

    // On the loop's thread, whose datagram area it reads into: from the reactor, or at once when
    // the read is started (the strand runs on that loop).
    static status perform(asio::detail::reactor_op* base) {
        auto* op = static_cast<DatagramReadOp*>(base);
        SocketDatagramArea& area = SocketDatagramArea::ofThisThread();
        int got = -1;
        do {
            got = area.read(op->fd);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
            op->ec_ = asio::error_code(errno, asio::error::get_system_category());
            return done;
        }
        op->arrived.reserve(static_cast<std::size_t>(got));
        for (int i = 0; i < got; ++i) {
            const uint8_t* first = area.slot(static_cast<std::size_t>(i));
            op->arrived.emplace_back(first, first + area.length(static_cast<std::size_t>(i)));
        }
        // A full batch may have left more: the next read is made after the loop's other work.
        op->emptied = static_cast<std::size_t>(got) < SocketDatagramArea::kSlots;
        return done;
    }

    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
        std::unique_ptr<DatagramReadOp> op(static_cast<DatagramReadOp*>(base));
        if (!owner) return;  // the loop is going away with the read pending
        auto connection = std::move(op->connection);
        const auto& strand = connection->ioStrand_;
        asio::dispatch(strand, [connection = std::move(connection), ec = op->ec_, arrived = std::move(op->arrived),
                                emptied = op->emptied]() mutable {
            connection->datagramsArrived(ec, std::move(arrived), emptied);
        });
    }

    std::shared_ptr<SocketConnection> connection;
    int fd;
    std::vector<Bytes> arrived;
    bool emptied = false;
};

namespace {
// The reactor's record of a datagram socket, which a read of the reactor's own is queued with.
using LoopDatagramSocket = asio::basic_datagram_socket<asio::generic::datagram_protocol, asio::io_context::executor_type>;
struct LoopDatagramSocketAccess : LoopDatagramSocket {
    static auto& implementation(LoopDatagramSocket& socket) {
        return (socket.*(&LoopDatagramSocketAccess::impl_)).get_implementation();
    }
};
}  // namespace

void SocketConnection::readDatagrams() {
    auto& io = *rare().datagramIO;
    auto* d = datagram();
    if (reading_ || phase_ != Phase::ready || splicing() || io.receives.empty() || !io.arrived.empty() || !d ||
        !d->is_open())
        return;
    reading_ = true;
    io.readWaiting.store(true, std::memory_order_relaxed);
    auto& socket = LoopDatagramSocketAccess::implementation(*d);
    auto& reactor = asio::use_service<asio::detail::reactor>(loop().context());
    // Tried at once (nothing there: it waits for the loop's epoll to report an arrival).
    reactor.start_op(asio::detail::reactor::read_op, socket.socket_, socket.reactor_data_,
                     new DatagramReadOp(self(), socket.socket_), true, true);
}

void SocketConnection::datagramsArrived(std::error_code ec, std::vector<Bytes> arrived, bool emptied) {
    auto& io = *rare().datagramIO;
    reading_ = false;
    io.readWaiting.store(false, std::memory_order_relaxed);
    takeHeldDatagramSends();
    if (phase_ != Phase::ready) return;
    if (ec) {
        const int e = errnoOf(ec);
        if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN) {
            // The peer's answer is taken off the socket with the error: read on.
            datagramWaiting_ = true;
            emit(ConnectionState::waiting(NWError::posix(e)));
            io.drained = false;
            return readDatagrams();
        }
        return fail(NWError::posix(e));
    }
    // Neither a datagram nor an error: the reactor is going away and never read.
    if (arrived.empty()) return;
    if (datagramWaiting_) {
        datagramWaiting_ = false;
        emit(ConnectionState::ready());
    }
    for (auto& datagram : arrived) io.arrived.push_back(std::move(datagram));
    io.drained = emptied;
    serveDatagramReceives();
    if (phase_ != Phase::ready || io.receives.empty()) return;
    if (io.drained) return readDatagrams();
    // More may wait: read it after the loop's other work had a turn.
    reading_ = true;
    postOnStrand([self = self()] {
        self->reading_ = false;
        self->readDatagrams();
    });
}

// ---- writing ----

// Only a TLS stream writes through the wire queue: records of its session, each one buffer.
void SocketConnection::writeWire(std::function<void(std::error_code)> then) {
    auto& r = tlsWire();
    WireWrite write;
    write.bytes = std::move(r.wire);
    r.wire = Bytes();
    write.then = std::move(then);
    queueWire(std::move(write));
}

void SocketConnection::queueWire(WireWrite write) {
    // Every write to the stream goes through this one queue, so records never interleave; an
    // empty entry only orders its continuation.
    tlsWire().wireQueue.push_back(std::move(write));
    pumpWire();
}

void SocketConnection::pumpWire() {
    auto& queue = tlsWire().wireQueue;
    while (!wireBusy_ && !queue.empty()) {
        auto& front = queue.front();
        auto* s = stream();
        if (front.bytes.empty() || !s || !s->is_open()) {
            auto then = std::move(front.then);
            auto sends = front.sends;
            queue.pop_front();
            if (sends) sendsWritten(*sends, {});
            else if (then) then({});
            continue;
        }
        wireBusy_ = true;
        // The entry's bytes stay in the queue's front entry until the write completes.
        asio::async_write(*s, asio::buffer(front.bytes), SocketWriteWhole{},
                          onStrand([self = self()](std::error_code ec, std::size_t) {
                              self->wireBusy_ = false;
                              auto& queue = self->tlsWire().wireQueue;
                              if (queue.empty()) return;
                              auto done = std::move(queue.front());
                              queue.pop_front();
                              // The session reuses what it produced.
                              if (self->tls_) self->tls_->recycleOutput(std::move(done.bytes));
                              if (done.sends) self->sendsWritten(*done.sends, ec);
                              else if (done.then) done.then(ec);
                              self->pumpWire();
                          }));
        return;
    }
}

void SocketConnection::maybeWrite() {
    if (writing_ || phase_ != Phase::ready) return;
    if (sends_.empty()) {
        if (isDatagram()) openDirectSends();
        return;
    }
    auto& op = sends_.front();
    if (halfClosed_) {
        auto completion = std::move(op.completion);
        sends_.pop_front();
        completeSend(std::move(completion), NWError::posix(EPIPE));
        return maybeWrite();
    }
    if (isDatagram()) return writeDatagrams();
    writing_ = true;
    // Queued sends go out in one write; each completes, in order, once the write has finished.
    // Plain bytes are written from the buffers handed to send(), moved, never copied.
    const std::size_t queued = sends_.size();
    if (tls_) {
        std::size_t plain = 0;
        for (std::size_t i = 0; i < queued; ++i) {
            const auto& next = sends_[i];
            if (i > 0 && plain >= kWriteBatch) break;
            plain += next.content.size();
            if (next.context == ContentContext::finalMessage && next.isComplete) break;
        }
        tls_->reserveOutput(plain);
    }
    SendBatch batch;
    std::size_t size = 0;
    for (std::size_t i = 0; i < queued; ++i) {
        auto& next = sends_[i];
        if (batch.count > 0 && size >= kWriteBatch) break;
        if (!next.content.empty()) {
            size += next.content.size();
            if (tls_) {
                if (!tls_->write(next.content.data(), next.content.size())) {
                    writing_ = false;
                    return fail(NWError::tls(tls_->failureStatus()));
                }
            } else if (writeOne_.empty() && (!writeMany_ || writeMany_->buffers.empty())) {
                writeOne_ = std::exchange(next.content, Bytes());
            } else {
                if (!writeMany_) writeMany_ = std::make_unique<GatherWrite>();
                if (!writeOne_.empty()) writeMany_->buffers.push_back(std::exchange(writeOne_, Bytes()));
                writeMany_->buffers.push_back(std::exchange(next.content, Bytes()));
            }
        }
        ++batch.count;
        if (next.context == ContentContext::finalMessage && next.isComplete) {
            batch.closesWrite = true;
            break;
        }
    }
    if (!tls_) return writePlain(batch);
    auto& r = tlsWire();
    WireWrite write;
    tls_->takeOutput(r.wire);
    write.bytes = std::move(r.wire);
    r.wire = Bytes();
    write.sends = batch;
    queueWire(std::move(write));
}

namespace {
constexpr std::size_t kPostedRoom = 8;
// The longest a written batch's completions wait for its strand's next turn.
constexpr auto kHeldFor = std::chrono::milliseconds(5);
}  // namespace

// A loop's connections holding written batches for their strand's next turn, and the one timer that
// hands them over when that turn is slow to come (a peer that does not answer). Armed from a
// caller's thread only while none is due, so a busy loop sees it fire once per kHeldFor at most.
class DatagramCompletionFlush final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit DatagramCompletionFlush(asio::io_context& loop) : service(loop), timer_(loop) {}

    static DatagramCompletionFlush& of(asio::io_context& loop) { return asio::use_service<DatagramCompletionFlush>(loop); }

    void add(std::shared_ptr<SocketConnection> connection) {
        std::lock_guard guard(mutex_);
        held_.push_back(std::move(connection));
        if (std::exchange(armed_, true)) return;
        timer_.expires_after(kHeldFor);
        timer_.async_wait([this](std::error_code) { due(); });
    }

private:
    void due() {
        std::vector<std::shared_ptr<SocketConnection>> held;
        {
            std::lock_guard guard(mutex_);
            held.swap(held_);
            armed_ = false;
        }
        for (auto& connection : held) {
            auto* c = connection.get();
            // Mostly a reply has come round and taken them already: no turn of the strand for that.
            // A batch held after this check was added to the list again, and its timer armed.
            if (!c->rare().datagramIO->held.load(std::memory_order_relaxed)) continue;
            asio::post(c->ioStrand_, [connection = std::move(connection)] { connection->takeHeldDatagramSends(); });
        }
    }
    void shutdown() override {
        std::lock_guard guard(mutex_);
        held_.clear();
    }

    std::mutex mutex_;
    asio::steady_timer timer_;  // under mutex_
    std::vector<std::shared_ptr<SocketConnection>> held_;
    bool armed_ = false;
};

void SocketConnection::postDatagramSend(SendOp op) {
    postDatagramSends(1, false, [&op](std::size_t) { return std::move(op); });
}

namespace {

// Writes sends[i].content for i in [first, end) to `fd` with as few sendmmsg calls as it takes, marking
// each written (0) or failed (its errno); stops at the first the socket has no room for, which stays
// unwritten (-1) with all after it. Whether all were tried.
template <class Ops>
bool writeDatagramsNow(int fd, Ops& sends, std::size_t first, std::size_t end) {
    constexpr std::size_t kChunk = 32;
    std::array<iovec, kChunk> vectors;
    std::array<mmsghdr, kChunk> messages;
    for (std::size_t next = first; next < end;) {
        const std::size_t count = std::min(kChunk, end - next);
        for (std::size_t i = 0; i < count; ++i) {
            const Bytes& bytes = sends[next + i].content;
            vectors[i] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) return false;
            // The first one failed; the ones after it are tried again.
            sends[next++].written = e;
            continue;
        }
        for (int i = 0; i < sent; ++i) sends[next++].written = 0;
    }
    return true;
}

// The bytes of the sends in [first, end) that were written, each one's buffer let go at once: a batch
// whose completions wait for the loop keeps none of its datagrams meanwhile.
template <class Ops>
std::size_t releaseWritten(Ops& sends, std::size_t first, std::size_t end) {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < end; ++i) {
        if (sends[i].written != 0) continue;
        bytes += sends[i].content.size();
        Bytes().swap(sends[i].content);
    }
    return bytes;
}

}  // namespace

template <class Make>
void SocketConnection::postDatagramSends(std::size_t count, bool fromElsewhere, Make&& make) {
    auto& io = *rare().datagramIO;
    bool queued = false, hold = false;
    {
        std::lock_guard guard(io.postLock());
        if (!io.cancelling) {
            // Room for a burst at once, made per burst: an idle connection keeps none.
            if (io.posted.capacity() < io.posted.size() + count)
                io.posted.reserve(std::max(kPostedRoom, io.posted.size() + count));
            const std::size_t first = io.posted.size();
            for (std::size_t i = 0; i < count; ++i) io.posted.push_back(make(i));
            // Written now, on the caller's thread, when the strand has nothing queued: the batch leaves
            // without a hand-off. Its completions still come from the strand, in order with the others.
            // The lock keeps the socket open meanwhile and the batches of several threads in one order.
            // Whatever is left for the strand to write puts later sends behind it.
            const bool written =
                fromElsewhere && io.directFd >= 0 && writeDatagramsNow(io.directFd, io.posted, first, io.posted.size());
            if (!written) io.directFd = -1;
            if (fromElsewhere) bytesSent_ += releaseWritten(io.posted, first, io.posted.size());
            queued = true;
            if (io.postScheduled) return;  // the hand-off under way takes them
            // All of it gone while a read waits on the socket: the completions wait for the strand's
            // next turn (a reply read) instead of waking its loop now, bounded by the flush timer.
            const bool allSent = written && std::all_of(io.posted.begin() + static_cast<std::ptrdiff_t>(first),
                                                        io.posted.end(), [](const SendOp& op) { return op.written == 0; });
            if (allSent && io.readWaiting.load(std::memory_order_relaxed)) {
                if (io.held.exchange(true, std::memory_order_relaxed)) return;  // the flush due takes them too
                hold = true;
            } else {
                io.postScheduled = true;
            }
        }
    }
    if (hold) {
        DatagramCompletionFlush::of(loop().context()).add(self());
        return;
    }
    if (queued) {
        postOnStrand([self = self()] { self->takePostedDatagramSends(); });
        return;
    }
    // After a cancel the sends go on their own, behind it, and end with ECANCELED.
    std::vector<SendOp> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ops.push_back(make(i));
    postOnStrand([self = self(), ops = std::move(ops)]() mutable {
        for (auto& op : ops) {
            if (self->phase_ == Phase::cancelled) self->completeSend(std::move(op.completion), NWError::posix(ECANCELED));
            else if (self->phase_ == Phase::failed) self->completeSend(std::move(op.completion), self->terminalError_);
            else self->sends_.push_back(std::move(op));
        }
        self->maybeWrite();
    });
}

namespace {

// The completions of a batch of datagram sends that complete in order, the last after all the others
// (the sends of a socket connection do): each records its datagram's outcome and the last hands the
// whole to the batch's completion. Only the last holds the record and frees it, run or not; the others
// reach it through a plain pointer, small enough to need no allocation each.
class OrderedDatagramBatch {
public:
    OrderedDatagramBatch(DatagramBatchCompletion completion, std::size_t count)
        : record_(std::make_shared<Record>()), count_(count) {
        record_->completion = std::move(completion);
    }

    SendCompletion step(std::size_t index, std::size_t bytes) {
        if (index + 1 < count_)
            return [record = record_.get(), bytes](std::optional<NWError> error) { record->note(error, bytes); };
        return [record = record_, bytes](std::optional<NWError> error) {
            record->note(error, bytes);
            if (record->completion) record->completion(std::move(record->result));
        };
    }

private:
    struct Record {
        DatagramBatchResult result;
        std::size_t next = 0;
        DatagramBatchCompletion completion;
        void note(const std::optional<NWError>& error, std::size_t bytes) {
            if (error) {
                result.failures.emplace_back(next, *error);
            } else {
                ++result.sent;
                result.sentBytes += bytes;
            }
            ++next;
        }
    };
    std::shared_ptr<Record> record_;
    std::size_t count_;
};

}  // namespace

void SocketConnection::sendDatagrams(std::vector<Bytes> datagrams, DatagramBatchCompletion completion) {
    if (!isDatagram() || datagrams.empty()) return Connection::sendDatagrams(std::move(datagrams), std::move(completion));
    OrderedDatagramBatch batch(std::move(completion), datagrams.size());
    postDatagramSends(datagrams.size(), !ioStrand_.running_in_this_thread(), [&](std::size_t i) {
        SendOp op;
        op.completion = batch.step(i, datagrams[i].size());
        op.content = std::move(datagrams[i]);
        op.hasContent = true;
        op.isComplete = true;
        return op;
    });
}

void SocketConnection::takePostedDatagramSends() {
    auto& io = *rare().datagramIO;
    std::vector<SendOp> taken;
    {
        std::lock_guard guard(io.postLock());
        taken.swap(io.posted);
        io.postScheduled = false;
        io.held.store(false, std::memory_order_relaxed);
    }
    for (auto& op : taken) {
        if (op.written > 0) {
            if (phase_ == Phase::ready) datagramSendFailed(op.written);
            completeSend(std::move(op.completion), NWError::posix(op.written));
        } else if (op.written == 0) {
            completeSend(std::move(op.completion), std::nullopt);  // counted when written
        } else if (phase_ == Phase::cancelled) {
            completeSend(std::move(op.completion), NWError::posix(ECANCELED));
        } else if (phase_ == Phase::failed) {
            completeSend(std::move(op.completion), terminalError_);
        } else {
            sends_.push_back(std::move(op));
        }
    }
    maybeWrite();
}

void SocketConnection::takeHeldDatagramSends() {
    if (rare().datagramIO->held.load(std::memory_order_relaxed)) takePostedDatagramSends();
}

void SocketConnection::openDirectSends() {
    auto* d = datagram();
    if (!d) return;
    auto& io = *rare().datagramIO;
    std::lock_guard guard(io.postLock());
    if (!io.cancelling && io.posted.empty()) io.directFd = d->native_handle();
}

void SocketConnection::closeDirectSends() {
    if (!isDatagram()) return;
    auto& io = *rare().datagramIO;
    std::lock_guard guard(io.postLock());
    io.directFd = -1;
}

void SocketConnection::datagramSendFailed(int error) {
    if (error == ECONNREFUSED || error == EHOSTUNREACH) {
        datagramWaiting_ = true;
        emit(ConnectionState::waiting(NWError::posix(error)));
    }
}

void SocketConnection::writeDatagrams() {
    if (writing_ || phase_ != Phase::ready || !datagram()) return;
    SocketDatagramArea& area = SocketDatagramArea::ofThisThread();
    const int fd = datagram()->native_handle();
    for (int round = 0; !sends_.empty(); ++round) {
        if (round == 4) {
            // Give the loop's other work a turn.
            writing_ = true;
            postOnStrand([self = self()] {
                self->writing_ = false;
                self->maybeWrite();
            });
            return;
        }
        // A send without content sends nothing: it completes in order with the datagrams before it.
        while (!sends_.empty() && !sends_.front().hasContent) {
            auto completion = std::move(sends_.front().completion);
            sends_.pop_front();
            completeSend(std::move(completion), std::nullopt);
            if (phase_ != Phase::ready) return;
        }
        std::size_t count = 0;
        while (count < sends_.size() && count < SocketDatagramArea::kSendBatch && sends_[count].hasContent) ++count;
        if (count == 0) continue;
        const int sent = area.send(fd, count, [this](std::size_t i) -> const Bytes& { return sends_[i].content; });
        if (sent < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                writing_ = true;
                datagram()->async_wait(asio::socket_base::wait_write, onStrand([self = self()](std::error_code ec) {
                    self->writing_ = false;
                    if (self->phase_ != Phase::ready) return;
                    if (ec) return self->fail(NWError::posix(errnoOf(ec)));
                    self->maybeWrite();
                }));
                return;
            }
            // The first datagram failed; the ones after it are tried again.
            datagramSendFailed(e);
            auto completion = std::move(sends_.front().completion);
            sends_.pop_front();
            completeSend(std::move(completion), NWError::posix(e));
        } else {
            for (int i = 0; i < sent; ++i) {
                bytesSent_ += sends_.front().content.size();
                auto completion = std::move(sends_.front().completion);
                sends_.pop_front();
                completeSend(std::move(completion), std::nullopt);
            }
        }
        if (phase_ != Phase::ready) return;
    }
    openDirectSends();
}

namespace {
// Writes what the socket takes now from [first, last), consuming it: `first` moves past what went
// out whole and the buffer it stops at starts past what went of it. 0 once all of it went, else the
// errno that stopped it (EAGAIN: the socket is full; a short write counts so, as asking again at
// once would only find it full).
int writeNow(int fd, const asio::const_buffer*& first, const asio::const_buffer* last) {
    constexpr std::size_t kMostAtOnce = 64;  // well below the kernel's IOV_MAX
    std::array<iovec, kMostAtOnce> iov;
    while (first != last) {
        std::size_t n = 0, asked = 0;
        for (auto* b = first; b != last && n < iov.size(); ++b) {
            iov[n++] = iovec{const_cast<void*>(b->data()), b->size()};
            asked += b->size();
        }
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = n;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto left = static_cast<std::size_t>(sent);
        auto* b = const_cast<asio::const_buffer*>(first);
        while (b != last && left >= b->size()) {
            left -= b->size();
            ++b;
        }
        if (b != last && left > 0) *b += left;
        first = b;
        if (static_cast<std::size_t>(sent) < asked) return EAGAIN;
    }
    return 0;
}
}  // namespace

void SocketConnection::writePlain(SendBatch batch) {
    auto* s = stream();
    const bool many = writeMany_ && !writeMany_->buffers.empty();
    if ((!many && writeOne_.empty()) || !s || !s->is_open()) return plainWritten(batch, {});
    // Written here first: a write is made from a step of the strand, never from a caller's call, so
    // when the kernel takes it all the sends complete in this step. Left to asio, a write that went
    // out at once would still come back through the loop as a posted completion. Not while sends
    // complete from such a write: a completion that sends again then waits its turn, the stack stays
    // one write deep.
    asio::const_buffer one = asio::buffer(writeOne_);
    const asio::const_buffer* first = &one;
    const asio::const_buffer* last = &one + 1;
    if (many) {
        auto& gather = *writeMany_;
        for (const auto& b : gather.buffers) gather.list.emplace_back(b.data(), b.size());
        first = gather.list.data();
        last = first + gather.list.size();
    }
    if (!completingWrite_) {
        const int error = writeNow(s->native_handle(), first, last);
        if (first == last || (error != EAGAIN && error != EWOULDBLOCK)) {
            completingWrite_ = true;
            plainWritten(batch, error ? std::error_code(error, std::system_category()) : std::error_code());
            completingWrite_ = false;
            return;
        }
    }
    auto written = onStrand([self = self(), batch](std::error_code ec, std::size_t) {
        self->plainWritten(batch, ec);
    });
    // The rest, once the socket takes it (the one buffer needs no gather list: the write would keep
    // a copy of it).
    if (!many) {
        asio::async_write(*s, *first, SocketWriteWhole{}, std::move(written));
        return;
    }
    asio::async_write(*s, SocketGatherView{first, last}, SocketWriteWhole{}, std::move(written));
}

void SocketConnection::plainWritten(SendBatch batch, std::error_code ec) {
    // The buffers written go back to the pool of read buffers they may have come from.
    SocketReadBufferPool::give(std::move(writeOne_));
    writeOne_ = Bytes();
    if (writeMany_) {
        for (auto& b : writeMany_->buffers) SocketReadBufferPool::give(std::move(b));
        writeMany_->buffers.clear();
        writeMany_->list.clear();
    }
    sendsWritten(batch, ec);
}

void SocketConnection::sendsWritten(SendBatch batch, std::error_code ec) {
    writing_ = false;
    if (phase_ != Phase::ready) return;
    if (ec) return fail(NWError::posix(errnoOf(ec)));
    if (batch.closesWrite) halfClose();
    for (uint32_t i = 0; i < batch.count && !sends_.empty(); ++i) {
        auto completion = std::move(sends_.front().completion);
        sends_.pop_front();
        completeSend(std::move(completion), std::nullopt);
    }
    if (sends_.empty()) {
        // Idle: keep no spare.
        if (tls_) {
            tls_->recycleOutput(Bytes());
            SocketReadBufferPool::give(tls_->releaseIdleBuffers());
        }
        writeMany_.reset();
    }
    maybeWrite();
}

void SocketConnection::halfClose() {
    if (halfClosed_) return;
    halfClosed_ = true;
    auto shut = [self = self()](std::error_code) {
        auto* s = self->stream();
        if (self->phase_ != Phase::ready || !s) return;
        std::error_code ignored;
        s->shutdown(asio::socket_base::shutdown_send, ignored);
    };
    if (tls_) {
        tls_->close();
        tls_->takeOutput(tlsWire().wire);
        writing_ = true;
        return writeWire([self = self(), shut](std::error_code ec) {
            self->writing_ = false;
            shut(ec);
            self->maybeWrite();
        });
    }
    shut({});
}

// ---- path events ----

bool SocketConnection::wantsPathReports() const {
    Rare* r = rareIfMade();
    if (!r || !endpoint_.asHostPort()) return false;
    std::lock_guard guard(lock());
    return r->viabilityHandler || r->betterPathHandler || r->pathHandler;
}

void SocketConnection::watchPathForHandlers() {
    postOnStrand([self = self()] {
        if (self->phase_ == Phase::ready && !self->pathToken_ && self->wantsPathReports()) self->watchPath();
    });
}

void SocketConnection::watchPath() {
    std::weak_ptr<SocketConnection> weak = self();
    pathToken_ = NetworkWatcher::shared().subscribe(
        [weak](const Path& path, bool changed) {
            if (auto s = weak.lock()) asio::post(s->ioStrand_, [s, path, changed] { s->pathChanged(path, changed); });
        },
        static_cast<const Connection*>(this));
}

void SocketConnection::pathChanged(const Path& path, bool changed) {
    if (!pathSeen_) {
        pathSeen_ = true;  // the first report is the path as it was at start, not a change
        changed = false;
    }
    if (phase_ == Phase::waiting && changed && !datagramWaiting_) {
        // A route or address change may have fixed what kept us waiting: retry now.
        if (establishment_) establishment_->retryTimer.cancel();
        emit(ConnectionState::preparing());
        return resolve();
    }
    if (phase_ != Phase::ready) return;
    std::optional<std::string> first;
    if (!path.availableInterfaces.empty()) first = path.availableInterfaces.front().name;
    std::string_view kept(firstInterface_, strnlen(firstInterface_, sizeof firstInterface_));
    bool firstMoved = firstInterfaceKnown_ && (!first || std::string_view(*first).substr(0, sizeof firstInterface_ - 1) != kept);
    firstInterfaceKnown_ = first.has_value();
    std::memset(firstInterface_, 0, sizeof firstInterface_);
    if (first) first->copy(firstInterface_, sizeof firstInterface_ - 1);
    Rare* rare = rareIfMade();
    if (!rare) return;  // no handler was ever set
    std::function<void(bool)> viability, betterPath;
    std::function<void(ConnectionPath)> pathUpdate;
    {
        std::lock_guard guard(lock());
        viability = rare->viabilityHandler;
        betterPath = rare->betterPathHandler;
        pathUpdate = rare->pathHandler;
    }
    if (!viability && !betterPath && !pathUpdate) return;
    auto& lastViable = rare->viable;
    auto& lastEgress = rare->egressName;

    auto current = currentPath();
    std::optional<std::string> egress;
    if (current && !current->availableInterfaces.empty()) egress = current->availableInterfaces.front().name;
    bool viable = false;
    if (egress) {
        // Viable while the egress interface is up and (unless bound by name) still holds our address.
        auto known = interfaceNamed(*egress);
        viable = known.has_value();
        if (viable) {
            for (const auto& a : interfaceAddresses())
                if (a.name == *egress && !(a.flags & IFF_UP)) viable = false;
        }
    }
    if (viability && lastViable != viable && (lastViable.has_value() || !viable)) {
        deliver([viability, viable] { viability(viable); });
    }
    lastViable = viable;
    if (betterPath && firstMoved && first && egress && *first != *egress) deliver([betterPath] { betterPath(true); });
    if (pathUpdate && lastEgress && egress != lastEgress && current) deliver([pathUpdate, p = *current] { pathUpdate(p); });
    lastEgress = egress;
}

// ---- readings from any thread ----

std::optional<ConnectionPath> SocketConnection::currentPath() const {
    std::lock_guard guard(lock());
    if (fd_ < 0) return std::nullopt;
    ConnectionPath path;
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) path.localEndpoint = endpointOf(local, localLength);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0) path.remoteEndpoint = endpointOf(remote, remoteLength);
    if (parameters_->requiredInterface)
        path.availableInterfaces.push_back(*parameters_->requiredInterface);
    else if (auto i = interfaceWithAddress(local))
        path.availableInterfaces.push_back(*i);
    return path;
}

std::optional<TLSMetadata> SocketConnection::tlsMetadata() const {
    Rare* rare = rareIfMade();
    if (!rare) return std::nullopt;
    std::lock_guard guard(lock());
    if (!rare->tlsMetadata) return std::nullopt;
    return *rare->tlsMetadata;
}

std::optional<TCPMetadata> SocketConnection::tcpMetadata() const {
    if (isDatagram() || endpoint_.asUnixPath()) return std::nullopt;
    std::lock_guard guard(lock());
    if (fd_ < 0) return std::nullopt;
    auto q = sendQueue(fd_);
    if (!q) return std::nullopt;
    return TCPMetadata{q->first, q->second};
}

SocketConnection::Counters SocketConnection::counters(bool transport) const {
    Counters c;
    c.sent = bytesSent_.load();
    c.received = bytesReceived_.load();
    if (transport && !isDatagram() && !endpoint_.asUnixPath()) {
        std::lock_guard guard(lock());
        if (fd_ >= 0)
            if (auto t = transportBytes(fd_)) {
                c.transport = t->first;
                c.retransmitted = t->second;
            }
    }
    return c;
}

std::shared_ptr<PendingDataTransferReport> SocketConnection::startDataTransferReport() {
    return std::make_shared<Report<true>>(std::static_pointer_cast<SocketConnection>(shared_from_this()), counters());
}

std::shared_ptr<PendingDataTransferReport> SocketConnection::startApplicationBytesReport() {
    return std::make_shared<Report<false>>(std::static_pointer_cast<SocketConnection>(shared_from_this()), counters(false));
}

}  // namespace muvelo::platform::net
