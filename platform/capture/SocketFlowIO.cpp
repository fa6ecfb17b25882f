#include "platform/capture/SocketFlowIO.h"

#include "platform/net/Connection.h"
#include "platform/net/LoopSocket.h"
#include "platform/net/ReadBuffers.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/socks5/SOCKS5Wire.h"

#include <asio/bind_executor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <iterator>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::platform::capture {

namespace {

// The POSIX code of a close error, when it is one.
std::optional<int> socketFlowPosixCode(const std::optional<provider::ProviderError>& error) {
    if (!error || error->domain() != provider::errorDomain::posix) return std::nullopt;
    return static_cast<int>(error->code());
}

struct SocketFlowPendingWrite {
    Bytes data;
    provider::ErrorCompletion done;
    // Written so far (a short write leaves the rest where it is).
    std::size_t offset = 0;
};

// The writes waiting to go out, first to last. It takes no memory until the first write, and keeps
// its room afterwards, so that a flow that writes chunk after chunk allocates no queue per chunk.
class SocketFlowWrites {
public:
    bool empty() const noexcept { return head_ == items_.size(); }
    SocketFlowPendingWrite& front() { return items_[head_]; }

    void push(SocketFlowPendingWrite write) {
        // Drops the written ones once they are half the room: a queue that never runs empty stays bounded.
        if (head_ > 0 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(write));
    }

    void pop() {
        items_[head_] = {};
        if (++head_ == items_.size()) clear();
    }

    // Takes the writes from the `skip`-th on, in order; the first `skip` stay.
    std::vector<SocketFlowPendingWrite> takeAfter(std::size_t skip) {
        std::vector<SocketFlowPendingWrite> taken;
        const std::size_t from = std::min(head_ + skip, items_.size());
        taken.assign(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(items_.end()));
        items_.resize(from);
        if (empty()) clear();
        return taken;
    }

private:
    void clear() {
        items_.clear();
        head_ = 0;
    }

    std::vector<SocketFlowPendingWrite> items_;
    std::size_t head_ = 0;
};

// A move of a socket flow to another loop, under the flow's executor lock.
struct SocketFlowMove {
    // Asked for and not made yet (the flow was not quiet).
    std::optional<asio::any_io_executor> wanted;
    // Draining the old place: new work waits in `held`, behind the `stale` items that reached the
    // old place first.
    bool moving = false;
    std::vector<std::function<void()>> held;
    std::size_t stale = 0;
};

class SocketTCPFlowIO final : public provider::TCPFlowIO, public std::enable_shared_from_this<SocketTCPFlowIO> {
public:
    // The socket stays registered as it is: the flow's work runs on a strand over its own loop.
    SocketTCPFlowIO(net::LoopStreamSocket socket, InboundReply reply, Bytes firstBytes,
                    std::optional<InboundRequestBody> requestBody, std::optional<net::Endpoint> peer)
        : strand_(asio::make_strand(socket.get_executor())),
          executor_(strand_),
          loop_(socket.get_executor()),
          onEventLoop_(runtime::EventLoop::loopOf(asio::any_io_executor(socket.get_executor())).has_value()),
          reply_(reply),
          first_(std::move(firstBytes)),
          body_(std::move(requestBody)),
          peer_(std::move(peer)) {
        socket_.emplace(std::move(socket));
        asio::error_code ec;
        // Reads are tried before waiting and never block.
        if (socket_->is_open() && !socket_->non_blocking()) socket_->non_blocking(true, ec);
        if (ec || !socket_->is_open()) {
            socket_->close(ec);
            closed_ = true;
        }
    }

    void open(provider::ErrorCompletion done) override {
        run([this, done = std::move(done)] {
            if (closed_ || released_) return done(flowError(provider::FlowErrorCode::notConnected));
            if (opened_) return done(std::nullopt);
            int soError = 0;
            socklen_t length = sizeof soError;
            if (reply_ == InboundReply::none &&
                (::getsockopt(socket_->native_handle(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0)) {
                return done(flowError(provider::FlowErrorCode::notConnected));
            }
            opened_ = true;
            done(std::nullopt);
        });
    }

    void upstreamReady() override {
        run([this] { becomeReady(); });
    }

    void explainRefusal(const provider::FlowRefusal& refusal) override {
        run([this, refusal] {
            if (!ready_) refusal_ = std::make_unique<provider::FlowRefusal>(refusal);
        });
    }

    // Fixed at construction: the reply kind never changes.
    bool appWaitsForAnswer() const override {
        return reply_ == InboundReply::socks5 || reply_ == InboundReply::httpConnect;
    }

    void read(provider::ReadCompletion done) override {
        run([this, done = std::move(done)] {
            if (closed_ || readShut_) return done(std::nullopt, flowError(provider::FlowErrorCode::notConnected));
            if (!first_.empty()) return done(std::exchange(first_, Bytes()), std::nullopt);
            reading_ = true;
            readNow(std::move(done));
        });
    }

    void write(Bytes data, provider::ErrorCompletion done) override {
        run([this, data = std::move(data), done = std::move(done)]() mutable {
            if (closed_ || writeShut_) return done(flowError(provider::FlowErrorCode::notConnected));
            becomeReady();
            enqueue(std::move(data), std::move(done));
        });
    }

    void takeConnection(provider::ConnectionCompletion done) override {
        run([this, done = std::move(done)] {
            // Only a quiet, open socket with nothing of ours still to deliver changes hands; the
            // bytes held for the provider go along with it, ahead of the socket's own. A reply still
            // going out is finished first.
            // A bounded request body is cut where it ends, which a relay of the bare socket would not do.
            if (closed_ || released_ || !opened_ || !ready_ || readShut_ || writeShut_ || reading_ || body_)
                return done({});
            if (writing_ || !writes_.empty()) {
                if (!repliedOnly_ || pendingTake_) return done({});
                pendingTake_ = std::move(done);
                return;
            }
            handOver(std::move(done));
        });
    }

    void moveTo(const runtime::SerialQueue& queue) override {
        {
            std::lock_guard lock(executorLock_);
            if (!move_) move_ = std::make_unique<SocketFlowMove>();
            move_->wanted = queue.executor();
            moveWanted_.store(true, std::memory_order_relaxed);
            boundTo_ = queue;
        }
        run([this] { moveWhenIdle(); });
    }

    void closeRead(const std::optional<provider::ProviderError>& error) override {
        run([this, error] {
            if (readShut_) return;
            readShut_ = true;
            if (error) readError_ = std::make_unique<provider::ProviderError>(*error);
            // A client still waiting for its reply keeps its receive side: what it sends meanwhile is
            // read away after the failure reply rather than answered by a reset at the close.
            if (!closed_ && opened_ && ready_) {
                asio::error_code ec;
                socket_->shutdown(asio::socket_base::shutdown_receive, ec);
            }
            settle();
        });
    }

    void closeWrite(const std::optional<provider::ProviderError>& error) override {
        run([this, error] {
            if (writeShut_) return;
            writeShut_ = true;
            if (error) writeError_ = std::make_unique<provider::ProviderError>(*error);
            if (closed_) return;
            if (!ready_ && reply_ != InboundReply::none) {
                // The client still waits for its reply: it learns the failure, then the connection ends.
                failPending();
                std::optional<provider::FlowRefusal> refusal;
                if (refusal_) refusal = *refusal_;
                enqueue(inboundFailureReply(reply_, error, refusal), nullptr);
                failureAnswered_ = true;
                pump();
                return;
            }
            if (error) return closeNow(true);
            settle();
        });
    }

    void release() override {
        run([this] {
            released_ = true;
            // A failure reply ends the connection cleanly whatever the close's error.
            if (failureAnswered_) return;
            // Bytes the provider already wrote before a clean close still reach the app.
            if (writeShut_ && !writeError_ && !readError_ && (writing_ || !writes_.empty())) {
                gracefulEnd_ = true;
                return;
            }
            closeNow(writeError_ || readError_);
        });
    }

private:
    // The client waiting for its reply gets the success reply, ahead of anything the provider writes.
    void becomeReady() {
        if (ready_) return;
        ready_ = true;
        refusal_.reset();
        Bytes reply = inboundSuccessReply(reply_);
        if (closed_ || writeShut_ || reply.empty()) return;
        repliedOnly_ = writes_.empty() && !writing_;
        enqueue(std::move(reply), nullptr);
    }

    void handOver(provider::ConnectionCompletion done) {
        // The socket object itself changes hands: on the relay's loop it stays registered as it is.
        net::LoopStreamSocket socket = std::move(*socket_);
        closed_ = true;
        // The connection joins the loop the flow was bound to: the relay over it is there.
        std::optional<runtime::SerialQueue> loop;
        {
            std::lock_guard lock(executorLock_);
            loop = boundTo_;
        }
        auto connection = peer_ ? net::adoptConnectedStream(std::move(socket), std::move(*peer_), loop)
                                : net::adoptConnectedStream(std::move(socket), loop);
        done({std::move(connection), std::exchange(first_, Bytes())});
    }

    // A hand-over that waited for the reply to go out: made now, or refused when the flow changed meanwhile.
    void takeWhenReplied() {
        if (!pendingTake_ || writing_ || !writes_.empty()) return;
        provider::ConnectionCompletion done = std::move(pendingTake_);
        pendingTake_ = nullptr;
        if (closed_ || released_ || readShut_ || writeShut_ || reading_) return done({});
        handOver(std::move(done));
    }

    // An idle flow holds no buffer: one is taken from the loop's pool only to read. A read is tried
    // before waiting: the last one may have left bytes that epoll does not report again, and a busy
    // flow's next chunk is usually there already.
    void readNow(provider::ReadCompletion done) {
        Bytes buffer = net::takeReadBuffer();
        asio::error_code ec;
        std::size_t n = socket_->read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            net::giveReadBuffer(std::move(buffer));
            return readWhenReadable(std::move(done));
        }
        bool badBody = false;
        if (!ec && body_) {
            // Past the body's end the client's bytes are dropped until its own end.
            n = body_->take(buffer.data(), n);
            badBody = body_->malformed();
            if (!badBody && n == 0) {
                net::giveReadBuffer(std::move(buffer));
                return readWhenReadable(std::move(done));
            }
        }
        readDone(std::move(done), std::move(buffer), n, ec, badBody);
    }

    void readWhenReadable(provider::ReadCompletion done) {
        auto waited = [self = shared_from_this(), done = std::move(done)](const asio::error_code& waited) mutable {
            if (waited == asio::error::operation_aborted || self->closed_) {
                self->reading_ = false;
                return done(std::nullopt, flowError(provider::FlowErrorCode::notConnected));
            }
            if (waited) return self->readDone(std::move(done), Bytes(), 0, waited, false);
            self->readNow(std::move(done));
        };
        // The socket completes on its loop; the flow's work stays on its strand.
        socket_->async_wait(asio::socket_base::wait_read, asio::bind_executor(executor_, std::move(waited)));
    }

    void readDone(provider::ReadCompletion done, Bytes buffer, std::size_t n, const asio::error_code& ec, bool badBody) {
        reading_ = false;
        // Before the completion: the next read then goes straight to where the flow moved.
        moveWhenIdle();
        if (ec || badBody) net::giveReadBuffer(std::move(buffer));
        if (ec == asio::error::eof) return done(Bytes(), std::nullopt);
        if (badBody) return done(std::nullopt, flowError(provider::FlowErrorCode::aborted));
        if (ec) return done(std::nullopt, socketFlowError(ec.value()));
        buffer.resize(n);
        done(std::move(buffer), std::nullopt);
    }

    asio::generic::stream_protocol streamProtocol() {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(socket_->native_handle(), reinterpret_cast<sockaddr*>(&local), &length);
        return asio::generic::stream_protocol(local.ss_family == AF_INET6 ? AF_INET6 : AF_INET, IPPROTO_TCP);
    }

    template <class F>
    void run(F work) {
        {
            std::lock_guard lock(executorLock_);
            if (!mayRunHere()) return postLocked(std::move(work));
            runningHere_ = true;
        }
        struct Ran {
            SocketTCPFlowIO& flow;
            ~Ran() {
                std::lock_guard lock(flow.executorLock_);
                flow.runningHere_ = false;
            }
        } ran{*this};
        work();
    }

    // Under executorLock_. A caller on the flow's own loop thread runs the work at once instead of a
    // turn later: that thread alone runs the flow's strand, so the work cannot overlap it, and with
    // nothing posted still on its way the order stays the callers'. Inside the strand's own work (or
    // a flow that moved or is moving) it is posted as ever; a move only asked for is made by the work.
    bool mayRunHere() const {
        // Moved at least once: the generation is bumped by each move, under this lock.
        const bool moved = generation_.load(std::memory_order_relaxed) != 0;
        return onEventLoop_ && !moved && !(move_ && move_->moving) && !runningHere_ && inFlight_ == 0 &&
               loop_.running_in_this_thread() && !strand_.running_in_this_thread();
    }

    // Under executorLock_. Work that reaches the place the flow has just left goes on to the new
    // one, ahead of the work submitted after the move, so that operations keep their order.
    template <class F>
    void postLocked(F work) {
        if (move_ && move_->moving) {
            move_->held.emplace_back(std::move(work));
            return;
        }
        const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
        ++inFlight_;
        asio::post(executor_, [self = shared_from_this(), generation, work = std::move(work)]() mutable {
            {
                std::lock_guard lock(self->executorLock_);
                --self->inFlight_;
            }
            // The generation only changes on the strand this runs on, so a plain read sees the move.
            if (generation != self->generation_.load(std::memory_order_acquire)) {
                std::lock_guard lock(self->executorLock_);
                // A move bumps the generation only while it drains, so its state is there.
                auto& move = *self->move_;
                move.held.insert(move.held.begin() + static_cast<std::ptrdiff_t>(move.stale++),
                                 std::function<void()>(std::move(work)));
                return;
            }
            work();
        });
    }

    // Moves the socket and the flow's work to the loop asked for, when it is open and quiet (an
    // asio socket changes loops only by its descriptor, with no operation pending on it).
    void moveWhenIdle() {
        if (!moveWanted_.load(std::memory_order_relaxed)) return;
        asio::any_io_executor target;
        {
            std::lock_guard lock(executorLock_);
            if (!move_ || !move_->wanted || move_->moving) return;
            if (closed_) {
                move_.reset();
                moveWanted_.store(false, std::memory_order_relaxed);
                return;
            }
            if (reading_ || writing_ || !writes_.empty() || draining_) return; // tried again once quiet
            target = std::move(*move_->wanted);
            move_->wanted.reset();
            moveWanted_.store(false, std::memory_order_relaxed);
        }
        asio::error_code ec;
        int fd = -1;
        // A socket already on the target's loop stays registered there: only the work moves.
        const net::LoopExecutor targetLoop = net::loopExecutorOf(target);
        if (&socket_->get_executor().context() != &targetLoop.context()) {
            const asio::generic::stream_protocol protocol = streamProtocol();
            fd = socket_->release(ec);
            if (ec) return;
            socket_.emplace(targetLoop);
            socket_->assign(protocol, fd, ec);
            if (!ec) socket_->non_blocking(true, ec);
        }
        if (ec) {
            if (socket_->is_open()) {
                asio::error_code ignored;
                socket_->close(ignored);
            } else {
                ::close(fd);
            }
            closed_ = true;
            failPending();
        }
        asio::any_io_executor left;
        {
            std::lock_guard lock(executorLock_);
            left = std::exchange(executor_, target);
            generation_.fetch_add(1, std::memory_order_release);
            move_->moving = true;
            move_->stale = 0;
        }
        // Runs after the work already on its way to the old place has been passed on.
        asio::post(left, [self = shared_from_this()] {
            std::lock_guard lock(self->executorLock_);
            auto held = std::exchange(self->move_->held, {});
            // Done with, unless another move was asked for meanwhile.
            if (self->move_->wanted) {
                self->move_->moving = false;
                self->move_->stale = 0;
            } else {
                self->move_.reset();
            }
            for (auto& work : held) self->postLocked(std::move(work));
        });
    }

    void enqueue(Bytes data, provider::ErrorCompletion done) {
        if (done) repliedOnly_ = false;
        writes_.push({std::move(data), std::move(done)});
        pump();
    }

    void pump() {
        if (writing_ || closed_) return;
        if (writes_.empty()) return settle();
        writing_ = true;
        auto& front = writes_.front();
        socket_->async_write_some(asio::buffer(front.data) + front.offset,
                                  asio::bind_executor(executor_, [self = shared_from_this()](const asio::error_code& ec,
                                                                                             std::size_t n) {
                                      self->written(ec, n);
                                  }));
    }

    void written(const asio::error_code& ec, std::size_t n) {
        writing_ = false;
        if (ec) {
            auto error = ec == asio::error::operation_aborted ? flowError(provider::FlowErrorCode::notConnected)
                                                              : socketFlowError(ec.value());
            failPending(error);
            if (!closed_) closeNow(false);
            return;
        }
        SocketFlowPendingWrite& front = writes_.front();
        front.offset += n;
        // After a short write the rest goes out from where it is.
        if (front.offset >= front.data.size()) {
            provider::ErrorCompletion done = std::move(front.done);
            // A chunk read by a connection of this loop goes back to its pool.
            net::giveReadBuffer(std::move(front.data));
            writes_.pop();
            if (done) done(std::nullopt);
        }
        pump();
        if (!writing_) {
            takeWhenReplied();
            moveWhenIdle();
        }
    }

    // Acts on the closes once every queued write has gone out.
    void settle() {
        if (closed_ || writing_ || !writes_.empty()) return;
        if (failureAnswered_) return endAfterFailureReply();
        if (gracefulEnd_) return closeNow(false);
        if (!writeShut_) return;
        if (readShut_ && (readError_ || writeError_)) return closeNow(true);
        if (readShut_ || released_) return closeNow(false);
        if (!finSent_) {
            finSent_ = true;
            asio::error_code ec;
            socket_->shutdown(asio::socket_base::shutdown_send, ec);
        }
    }

    // The failure reply is out: the client gets our end of the stream after it, and what it still
    // sends is read away until its own end, so that the close sends no reset over the reply. Bounded
    // in time and bytes: a client that keeps sending is closed on regardless.
    void endAfterFailureReply() {
        if (draining_) return;
        draining_ = true;
        finSent_ = true;
        asio::error_code ec;
        socket_->shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) return closeNow(false);
        drainTimer_.emplace(executor_);
        drainTimer_->expires_after(std::chrono::seconds(2));
        drainTimer_->async_wait([self = shared_from_this()](const asio::error_code& waited) {
            if (!waited) self->closeNow(false);
        });
        drainNow();
    }

    void drainNow() {
        constexpr std::size_t drainLimit = 256 * 1024;
        std::array<char, 4096> scrap;
        while (!closed_) {
            asio::error_code ec;
            const std::size_t n = socket_->read_some(asio::buffer(scrap), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                socket_->async_wait(asio::socket_base::wait_read,
                                    asio::bind_executor(executor_, [self = shared_from_this()](const asio::error_code& waited) {
                                        if (self->closed_) return;
                                        if (waited) return self->closeNow(false);
                                        self->drainNow();
                                    }));
                return;
            }
            drained_ += n;
            if (ec || drained_ > drainLimit) return closeNow(false);
        }
    }

    void failPending(const provider::ProviderError& error = flowError(provider::FlowErrorCode::notConnected)) {
        // The write in progress completes through its own handler.
        auto pending = writes_.takeAfter(writing_ && !writes_.empty() ? 1 : 0);
        for (auto& write : pending)
            if (write.done) write.done(error);
    }

    void closeNow(bool reset) {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        if (reset) socket_->set_option(asio::socket_base::linger(true, 0), ec);
        socket_->close(ec);
        if (drainTimer_) drainTimer_->cancel();
        failPending();
        if (pendingTake_) std::exchange(pendingTake_, nullptr)({});
    }

    // Where the flow's work runs: a strand over its socket's loop, until moved. Over the loop's own
    // executor type, not a type-erased one: that strand fits asio's inline executor storage, so
    // posting through executor_ and binding handlers to it allocate nothing (a strand over an erased
    // executor took a block for each executor it derived).
    std::mutex executorLock_;
    const asio::strand<net::LoopExecutor> strand_;
    asio::any_io_executor executor_;
    // The loop the socket came on, and whether it is one of the event loops (one thread each).
    const net::LoopExecutor loop_;
    const bool onEventLoop_;
    // Under executorLock_: work posted and not yet run; work running at once on the loop's thread.
    std::size_t inFlight_ = 0;
    bool runningHere_ = false;
    // Bumped by each move: work posted before it runs at the new place instead.
    std::atomic<std::uint64_t> generation_{0};
    // A move asked for or under way; none for most of the flow's life.
    std::unique_ptr<SocketFlowMove> move_;
    std::atomic<bool> moveWanted_{false};
    // The queue a move was last asked for, under executorLock_: a socket handed over joins its loop.
    std::optional<runtime::SerialQueue> boundTo_;
    std::optional<net::LoopStreamSocket> socket_;
    const InboundReply reply_;
    Bytes first_;
    // A forwarded HTTP request: where its body ends in the socket's bytes.
    std::optional<InboundRequestBody> body_;
    std::optional<net::Endpoint> peer_;
    SocketFlowWrites writes_;
    // The errors of the provider's closes, made only for a close with an error.
    std::unique_ptr<provider::ProviderError> readError_, writeError_;
    // Why the provider refuses a flow it never readied; made only when it says.
    std::unique_ptr<provider::FlowRefusal> refusal_;
    // A hand-over waiting for the success reply to go out.
    provider::ConnectionCompletion pendingTake_;
    bool opened_ = false, released_ = false, closed_ = false, writing_ = false, reading_ = false;
    bool readShut_ = false, writeShut_ = false, finSent_ = false, gracefulEnd_ = false;
    // A failure reply was queued for a client still waiting; its connection then ends cleanly.
    bool failureAnswered_ = false, draining_ = false;
    std::size_t drained_ = 0;
    std::optional<asio::steady_timer> drainTimer_;
    // A flow with no reply to give is ready from the start.
    bool ready_ = reply_ == InboundReply::none;
    // Nothing but the success reply is queued.
    bool repliedOnly_ = false;
};

std::uint8_t socks5ReplyCode(const std::optional<provider::ProviderError>& error) {
    switch (socketFlowPosixCode(error).value_or(0)) {
    case ECONNREFUSED: return 0x05;
    case ENETUNREACH: return 0x03;
    case EHOSTUNREACH: return 0x04;
    case ETIMEDOUT: return 0x06;
    default: return 0x01;
    }
}

Bytes socketFlowText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The reason as a short plain-text body: at most 1 KiB, control characters shown as spaces.
std::string socketFlowReasonBody(std::string reason) {
    constexpr std::size_t limit = 1024;
    if (reason.size() > limit) reason.resize(limit);
    for (char& c : reason) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return reason.empty() ? reason : reason + "\n";
}

Bytes socketFlowHTTPFailure(const std::string& status, const std::string& reason) {
    const std::string body = socketFlowReasonBody(reason);
    return socketFlowText("HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

} // namespace

std::shared_ptr<provider::TCPFlowIO> makeSocketTCPFlowIO(int fd, InboundReply reply, Bytes firstBytes,
                                               std::optional<InboundRequestBody> requestBody) {
    const net::LoopExecutor loop =
        net::loopExecutorOf(runtime::EventLoop::current().value_or(runtime::Executor::shared().executor()));
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    net::LoopStreamSocket socket(loop);
    asio::error_code ec;
    socket.assign(asio::generic::stream_protocol(local.ss_family == AF_INET6 ? AF_INET6 : AF_INET, IPPROTO_TCP), fd, ec);
    if (ec) ::close(fd);
    return makeSocketTCPFlowIO(std::move(socket), reply, std::move(firstBytes), std::move(requestBody));
}

std::shared_ptr<provider::TCPFlowIO> makeSocketTCPFlowIO(net::LoopStreamSocket socket, InboundReply reply,
                                                         Bytes firstBytes, std::optional<InboundRequestBody> requestBody,
                                                         std::optional<net::Endpoint> peer) {
    return std::make_shared<SocketTCPFlowIO>(std::move(socket), reply, std::move(firstBytes), std::move(requestBody),
                                             std::move(peer));
}

Bytes inboundSuccessReply(InboundReply reply) {
    switch (reply) {
    case InboundReply::socks5: return socks5::encodeReply(socks5::reply::succeeded);
    case InboundReply::httpConnect: return socketFlowText("HTTP/1.1 200 Connection established\r\n\r\n");
    case InboundReply::none:
    case InboundReply::httpForward: break;
    }
    return {};
}

Bytes inboundFailureReply(InboundReply reply, const std::optional<provider::ProviderError>& error,
                          const std::optional<provider::FlowRefusal>& refusal) {
    const bool blocked = refusal && refusal->blocked;
    switch (reply) {
    case InboundReply::socks5: {
        // Reply 2: the connection is not allowed by the rule set.
        const std::uint8_t code = blocked ? 0x02 : socks5ReplyCode(error);
        return socks5::encodeReply(code);
    }
    case InboundReply::httpConnect:
    case InboundReply::httpForward: {
        std::string reason = refusal ? refusal->reason : std::string();
        if (reason.empty() && error) reason = error->description();
        if (blocked) return socketFlowHTTPFailure("403 Forbidden", reason);
        if (socketFlowPosixCode(error) == ETIMEDOUT) return socketFlowHTTPFailure("504 Gateway Timeout", reason);
        return socketFlowHTTPFailure("502 Bad Gateway", reason);
    }
    case InboundReply::none: break;
    }
    return {};
}

provider::ProviderError socketFlowError(int errnoValue) {
    switch (errnoValue) {
    case ECONNRESET:
    case EPIPE: return flowError(provider::FlowErrorCode::peerReset);
    case ECONNABORTED: return flowError(provider::FlowErrorCode::aborted);
    default: return flowError(provider::FlowErrorCode::notConnected);
    }
}

} // namespace muvelo::platform::capture
