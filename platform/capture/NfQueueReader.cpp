/*
 * Takes packets from a consecutive range of netfilter queues, asks the decide callback about each
 * one and sends the verdict back to the kernel. Each queue has its own netlink socket and reader
 * thread, so a slow decision holds up only the packets of its own queue. start() configures every
 * socket before the first thread runs. A reader then passes each message through queuePacket,
 * which either answers at once or, for a later verdict, leaves the packet with the kernel until
 * answer() brings its ticket back. The lock and the start number keep late answers away from
 * closed or reopened sockets.
 */
#include "platform/capture/NfQueueReader.h"

#include "platform/foundation/ThreadSignalStack.h"
#include "platform/log/Logger.h"
#include "platform/provider/ProviderError.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::capture {

namespace {

const log::Logger& queueLogger() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "capture");
    return logger;
}

// Bytes of each packet copied to this process; a 1500-byte packet arrives as its first 128. That
// holds an IPv6 header (40) with the longest TCP header (60), but only the beginning of any
// payload.
constexpr std::uint32_t queueCopySize = 128;

struct QueueSocket {
    std::uint16_t number = 0;
    // Whether the kernel takes conntrack attributes (it needs ctnetlink for them).
    bool conntrack = true;
    // Owned here as a raw pointer and closed only in closeAll(), after the thread that reads it
    // has been joined.
    mnl_socket* socket = nullptr;
    std::uint32_t portID = 0;
    std::thread thread;
    // When the packet now being decided arrived (steady clock ticks; 0: none), and how many verdicts
    // were sent.
    std::atomic<std::int64_t> busySince{0};
    std::atomic<std::uint64_t> handled{0};
};

bool queueSend(QueueSocket& q, nlmsghdr* message) {
    return mnl_socket_sendto(q.socket, message, message->nlmsg_len) >= 0;
}

// Sends a configuration message and waits for its acknowledgement.
bool queueConfigure(QueueSocket& q, const std::function<void(nlmsghdr*)>& fill) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, q.number);
    // Without this flag the kernel replies only to a failure, and the receive below would block
    // after a success.
    message->nlmsg_flags |= NLM_F_ACK;
    fill(message);
    if (!queueSend(q, message)) return false;
    const ssize_t n = mnl_socket_recvfrom(q.socket, buffer.data(), buffer.size());
    if (n < 0) return false;
    // An acknowledgement gives 0 or more; a refusal gives -1 with the kernel's error in errno,
    // which start() reads to choose its fallback or its message.
    return mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, q.portID, nullptr, nullptr) >= 0;
}

// Sends the verdict of packet `id` with the marks it sets; `buffer` holds the message.
void queueSendVerdict(QueueSocket& q, std::vector<char>& buffer, std::uint32_t id, const QueueVerdict& verdict) {
    nlmsghdr* reply = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_VERDICT, q.number);
    // Whatever is neither repeat nor drop becomes accept, so both callers filter out later
    // beforehand. NF_REPEAT sends the packet through the same hook again, where the mark set here
    // can tell the rules that it was already decided.
    const int kind = verdict.kind == QueueVerdict::repeat ? NF_REPEAT
                     : verdict.kind == QueueVerdict::drop ? NF_DROP
                                                          : NF_ACCEPT;
    nfq_nlmsg_verdict_put(reply, static_cast<int>(id), kind);
    if (verdict.mark) nfq_nlmsg_verdict_put_mark(reply, *verdict.mark);
    if (verdict.conntrackMark && q.conntrack) {
        nlattr* nest = mnl_attr_nest_start(reply, NFQA_CT);
        // The conntrack mark is written as a raw attribute, so it is put in network order here;
        // the packet mark's helper above converts by itself.
        mnl_attr_put_u32(reply, CTA_MARK, htonl(*verdict.conntrackMark));
        mnl_attr_nest_end(reply, nest);
    }
    if (!queueSend(q, reply))
        queueLogger().log(log::Level::error, "a queue verdict could not be sent: " + std::string(std::strerror(errno)));
}

struct QueueCallbackContext {
    QueueSocket* queue;
    const NfQueueReader::Decide* decide;
    std::vector<char>* verdictBuffer;
    std::uint64_t start;
};

// Runs on the queue's reader thread, once for each packet message in a received buffer. Returning
// MNL_CB_OK lets libmnl go on to the next message in the same buffer.
int queuePacket(const nlmsghdr* message, void* data) {
    auto& context = *static_cast<QueueCallbackContext*>(data);
    nlattr* attributes[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) return MNL_CB_OK;
    const auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
    const std::uint32_t id = ntohl(header->packet_id);
    QueuedPacket packet;
    packet.queue = context.queue->number;
    // The ticket is all that answer() needs once this message is gone: the queue, the packet's id,
    // and the start in which that id is valid.
    packet.ticket = {context.queue->number, id, context.start};
    if (attributes[NFQA_PAYLOAD]) {
        // Points into the reader's receive buffer, which the next receive overwrites, so a
        // decision put off must copy whatever bytes it still needs.
        packet.data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD]));
        packet.size = mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]);
    }
    if (attributes[NFQA_UID]) packet.uid = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
    if (attributes[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK]));
    packet.ticket.mark = packet.mark;
    QueueSocket& queue = *context.queue;
    // At least 1, because 0 means that no decision is under way.
    queue.busySince.store(std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
    QueueVerdict verdict;
    try {
        verdict = (*context.decide)(packet);
    } catch (const std::exception& e) {
        // An exception must not unwind through libmnl's C code. The verdict then keeps its default
        // value and is treated like any other.
        queueLogger().log(log::Level::error, std::string("queued packet decision failed: ") + e.what());
    }
    if (verdict.kind != QueueVerdict::later) queueSendVerdict(*context.queue, *context.verdictBuffer, id, verdict);
    // Cleared before the count moves. In the other order awaitDecisionsUnderWay() could read the
    // new count, still see the queue busy, and wait for a further packet that may never come.
    queue.busySince.store(0);
    // Counts finished decisions, those put off included, so a waiter is released when the callback
    // is done even if no verdict was sent.
    queue.handled.fetch_add(1);
    queue.handled.notify_all();
    return MNL_CB_OK;
}

} // namespace

struct NfQueueReader::Impl {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
    Decide decide;
    std::vector<std::unique_ptr<QueueSocket>> queues;
    int stopEvent = -1;
    // Held while a verdict put off is sent and while the queues close, so none goes to a socket
    // closed (or its descriptor's next holder); the start a verdict belongs to, 0 while stopped.
    std::mutex answering;
    // Numbers come from starts, which only grows. A ticket from start 1 answered during start 2
    // therefore doesn't match and is dropped, though the new queue may have a packet with the same
    // id.
    std::uint64_t start = 0;
    std::uint64_t starts = 0;

    void read(QueueSocket& q, std::uint64_t started) {
        // Room for the largest payload plus the message's attributes: with an 8192-byte
        // MNL_SOCKET_BUFFER_SIZE, 65535 + 4096 = 69631 bytes.
        std::vector<char> buffer(0xffff + (MNL_SOCKET_BUFFER_SIZE / 2));
        std::vector<char> verdictBuffer(MNL_SOCKET_BUFFER_SIZE);
        QueueCallbackContext context{&q, &decide, &verdictBuffer, started};
        pollfd fds[2] = {{mnl_socket_get_fd(q.socket), POLLIN, 0}, {stopEvent, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Checked before the socket, so stopping wins over packets still waiting. Nobody reads
            // the event, so it stays readable and one write wakes every reader.
            if (fds[1].revents) break;
            const ssize_t n = mnl_socket_recvfrom(q.socket, buffer.data(), buffer.size());
            if (n < 0) {
                // ENOBUFS means that messages were lost for want of buffer space; the socket
                // itself still works, so reading goes on.
                if (errno == ENOBUFS || errno == EINTR) continue;
                queueLogger().log(log::Level::error, "queue read failed: " + std::string(std::strerror(errno)));
                break;
            }
            mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), 0, q.portID, queuePacket, &context);
        }
    }

    // Also serves a start() that failed halfway and a reader that never started: threads not
    // running and sockets not opened are passed over. It joins the readers, so it must not be
    // called from the decide callback.
    void closeAll() {
        if (stopEvent >= 0) {
            const std::uint64_t one = 1;
            (void)::write(stopEvent, &one, sizeof one);
        }
        for (auto& q : queues)
            if (q->thread.joinable()) q->thread.join();
        // Taken only after the joins: a callback may be inside answer() waiting for this lock, and
        // joining its thread while holding it would never end.
        std::lock_guard lock(answering);
        start = 0;
        for (auto& q : queues)
            if (q->socket) mnl_socket_close(q->socket);
        queues.clear();
        if (stopEvent >= 0) ::close(stopEvent);
        stopEvent = -1;
    }
};

NfQueueReader::NfQueueReader(std::uint16_t firstQueue, std::uint16_t queueCount, Decide decide)
    : impl_(std::make_unique<Impl>()) {
    impl_->first = firstQueue;
    impl_->count = queueCount;
    impl_->decide = std::move(decide);
}

NfQueueReader::~NfQueueReader() { stop(); }

void NfQueueReader::start() {
    // Makes a second start() a restart, with the old readers joined and their sockets closed
    // before the same queue numbers are bound again.
    stop();
    impl_->stopEvent = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->stopEvent < 0) throw provider::ProviderError::posix(errno);
    for (std::uint16_t i = 0; i < impl_->count; ++i) {
        auto q = std::make_unique<QueueSocket>();
        q->number = static_cast<std::uint16_t>(impl_->first + i);
        q->socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
        const bool bound = q->socket && mnl_socket_bind(q->socket, 0, MNL_SOCKET_AUTOPID) >= 0;
        if (bound) q->portID = mnl_socket_get_portid(q->socket);
        // Saved at once, since the calls that follow may change errno before the failure is
        // reported.
        const int error = errno;
        QueueSocket& queue = *q;
        // Stored before it is configured, so that closeAll() also closes this socket if a step
        // below fails.
        impl_->queues.push_back(std::move(q));
        auto parameters = [](std::uint32_t flags) {
            return [flags](nlmsghdr* m) {
                nfq_nlmsg_cfg_put_params(m, NFQNL_COPY_PACKET, queueCopySize);
                mnl_attr_put_u32(m, NFQA_CFG_FLAGS, htonl(flags));
                // The mask names the flags to change and equals the flags themselves, so those
                // given are switched on and others are left as they were.
                mnl_attr_put_u32(m, NFQA_CFG_MASK, htonl(flags));
            };
        };
        bool configured =
            bound &&
            queueConfigure(queue, [](nlmsghdr* m) { nfq_nlmsg_cfg_put_cmd(m, AF_INET, NFQNL_CFG_CMD_BIND); });
        if (configured && !queueConfigure(queue, parameters(NFQA_CFG_F_UID_GID | NFQA_CFG_F_CONNTRACK))) {
            // Without ctnetlink the rules set the conntrack marks from the packet marks instead.
            queue.conntrack = false;
            // Only EOPNOTSUPP leads to the second try without conntrack; another error ends the
            // start with its own reason.
            configured = errno == EOPNOTSUPP && queueConfigure(queue, parameters(NFQA_CFG_F_UID_GID));
        }
        if (!configured) {
            // Read before closeAll(), whose system calls could overwrite errno.
            const int why = bound ? errno : error;
            impl_->closeAll();
            throw tunnelProviderError(provider::TunnelProviderErrorCode::networkSettingsFailed,
                                      "packet queue " + std::to_string(impl_->first + i) +
                                          " could not be bound: " + std::strerror(why));
        }
        int on = 1;
        ::setsockopt(mnl_socket_get_fd(queue.socket), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    }
    std::uint64_t started = 0;
    {
        std::lock_guard lock(impl_->answering);
        // Set before a reader exists, so even the first packet's ticket can be answered from
        // another thread straight away.
        started = impl_->start = ++impl_->starts;
    }
    for (auto& q : impl_->queues) q->thread = std::thread([this, queue = q.get(), started] {
        giveThreadSignalStack();
        impl_->read(*queue, started);
    });
}

void NfQueueReader::stop() { impl_->closeAll(); }

// May be called from any thread. It builds the message in its own buffer because the reader may be
// using the other one, and does nothing for a stopped reader or a ticket of an earlier start.
void NfQueueReader::answer(const QueueTicket& ticket, const QueueVerdict& verdict) {
    if (verdict.kind == QueueVerdict::later) return;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    std::lock_guard lock(impl_->answering);
    if (impl_->start == 0 || ticket.start != impl_->start) return;
    for (auto& q : impl_->queues)
        if (q->number == ticket.queue && q->socket) return queueSendVerdict(*q, buffer, ticket.id, verdict);
}

// Gives the age of the oldest decision still running, or zero when all queues are idle. With
// queues busy since ticks 100 and 400, at tick 1000 the result is 900. It walks the queues without
// the lock, so start() and stop() must not run meanwhile.
std::chrono::steady_clock::duration NfQueueReader::longestDecisionUnderWay() const {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t longest = 0;
    for (const auto& q : impl_->queues)
        if (const std::int64_t since = q->busySince.load(); since != 0) longest = std::max(longest, now - since);
    return std::chrono::steady_clock::duration(longest);
}

// Waits, queue by queue, for the decisions running when each is looked at; packets that arrive
// later are not waited for. Called from the decide callback it would wait for itself.
void NfQueueReader::awaitDecisionsUnderWay() const {
    for (const auto& q : impl_->queues) {
        // The count first: a decision that ends between the two reads has already moved it on.
        const std::uint64_t handled = q->handled.load();
        if (q->busySince.load() != 0) q->handled.wait(handled);
    }
}

} // namespace muvelo::platform::capture
