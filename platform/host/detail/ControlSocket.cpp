#include "platform/host/detail/ControlSocket.h"

#include "platform/log/Logger.h"
#include "platform/provider/Frames.h"
#include "platform/provider/Secure.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/system/ResourceUsage.h"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace muvelo::platform::host::detail {

namespace {

using UnixSocket = asio::local::stream_protocol::socket;

const log::Logger& controlSocketLog() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "ipc");
    return logger;
}

// Replies queued beyond this make the connection stop reading until the peer takes them.
constexpr std::size_t controlQueuedBytesLimit = provider::wire::maximumFrame;

// Reads, deadlines and the connection's end run on its strand. The write side is shared with the
// threads that send: a reply with nothing queued ahead of it is written at once by the thread that made
// it (the socket is non-blocking), so a reply costs no hand-over to the strand, no write operation and
// no write deadline; only what the socket does not take at once is queued and written from the strand.
class StrandConnection final : public ControlConnection, public std::enable_shared_from_this<StrandConnection> {
public:
    StrandConnection(asio::strand<asio::any_io_executor> strand, std::chrono::milliseconds deadline, FrameHandler onFrame,
                     EndHandler onEnd)
        : strand_(std::move(strand)),
          socket_(strand_),
          readTimer_(strand_),
          writeTimer_(strand_),
          deadline_(deadline),
          onFrame_(std::move(onFrame)),
          onEnd_(std::move(onEnd)) {}

    ~StrandConnection() override {
        for (auto& frame : outgoing_) provider::wire::secureZero(frame);
    }

    void begin(int fd) {
        socket_.assign(asio::local::stream_protocol(), fd);
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->armReadDeadline();
            self->readMore();
        });
    }

    void send(std::string text, bool completesReply) override {
        if (text.size() > provider::wire::maximumFrame) return dropOverLimit(text);
        std::string frame = provider::wire::framed(text);
        provider::wire::secureZero(text);
        sendFrame(std::move(frame), completesReply);
    }

    void sendFrame(std::string frame, bool completesReply) override {
        if (frame.size() < 4 || frame.size() - 4 > provider::wire::maximumFrame) return dropOverLimit(frame);
        After after = After::nothing;
        {
            std::lock_guard guard(writeLock_);
            if (completesReply && repliesDue_ > 0) --repliesDue_;
            after = pushLocked(std::move(frame));
            // The last reply due after the peer's half-close: the strand ends the connection.
            if (after == After::nothing && completesReply && readEndedForWrites_) after = After::finishCheck;
        }
        follow(after);
    }

    void expectReply() override {
        std::lock_guard guard(writeLock_);
        ++repliesDue_;
    }

    void finish() override {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->endReading();
            self->finishing_ = true;
            self->armReadDeadline();
            asio::error_code ignored;
            self->socket_.shutdown(UnixSocket::shutdown_receive, ignored);
            self->finishIfDone();
        });
    }

    void close() override {
        asio::dispatch(strand_, [self = shared_from_this()] { self->closeNow(); });
    }

private:
    // The host answers an over-limit reply with an error frame; one that still comes ends the
    // connection, later on the strand: the sender may hold a lock the connection's end takes.
    void dropOverLimit(std::string& text) {
        controlSocketLog().log(log::Level::error, "Control socket: a reply over the frame limit was dropped; closing");
        provider::wire::secureZero(text);
        asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
    }

    // What the strand still has to do after a frame was handed to the write side.
    enum class After { nothing, startWriting, finishCheck, close };

    void guarded(const char* what, const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            controlSocketLog().log(log::Level::error, std::string("Control socket: ") + what + " failed: " + e.what());
            closeNow();
        }
    }

    // A close is posted, never run in the sender's stack: the sender may hold a lock that the
    // connection's end takes.
    void follow(After after) {
        if (after == After::nothing) return;
        const auto run = [self = shared_from_this(), after] {
            if (after == After::startWriting) self->writeNext();
            else if (after == After::close) self->closeNow();
            else self->finishIfDone();
        };
        if (after == After::close || after == After::finishCheck) asio::post(strand_, run);
        else asio::dispatch(strand_, run);
    }

    void readMore() {
        if (closed_ || readEnded_ || reading_ || paused_) return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                                    self->guarded("a read", [&] { self->received(error, size); });
                                });
    }

    void endReading() {
        readEnded_ = true;
        std::lock_guard guard(writeLock_);
        readEndedForWrites_ = true;
    }

    void received(const asio::error_code& error, std::size_t size) {
        reading_ = false;
        if (closed_) return;
        if (error) {
            if (error == asio::error::eof) {
                // The peer half-closed: what it asked for is still answered.
                endReading();
                if (!finishing_) cancelReadDeadline();
                finishIfDone();
            } else {
                closeNow();
            }
            return;
        }
        std::string_view data(buffer_.data(), size);
        std::string frame;
        std::size_t largest = 0;
        while (!data.empty() && !closed_ && !readEnded_) {
            const auto status = assembler_.consume(data, frame);
            if (status == provider::wire::FrameAssembler::Status::tooLarge) {
                controlSocketLog().log(log::Level::error, "Control socket: a frame over " +
                                                              std::to_string(provider::wire::maximumFrame) + " bytes; closing");
                send(R"({"id":null,"ok":false,"error":{"domain":"NEVPNErrorDomain","code":3,"text":"The frame is larger than )" +
                         std::to_string(provider::wire::maximumFrame) + R"( bytes"}})",
                     false);
                endReading();
                finishing_ = true;
                break;
            }
            if (status == provider::wire::FrameAssembler::Status::frame) {
                firstFrameCame_ = true;
                auto self = shared_from_this();
                // A copy: the handler may close the connection, which lets go of onFrame_.
                const auto handler = onFrame_;
                largest = std::max(largest, frame.size());
                handler(self, frame);
                provider::wire::secureZero(frame);
            }
        }
        explicit_bzero(buffer_.data(), size);
        if (largest >= provider::wire::largeFrame) {
            // The frame's buffers and its decoded value are gone by now.
            std::string().swap(frame);
            system::releaseFreedMemory();
        }
        if (closed_) return;
        if (readEnded_) {
            armReadDeadline();
            finishIfDone();
            return;
        }
        if (assembler_.inProgress() || !firstFrameCame_) {
            if (!readDeadlineArmed_) armReadDeadline();
        } else {
            cancelReadDeadline();
        }
        {
            std::lock_guard guard(writeLock_);
            if (queuedBytes_ > controlQueuedBytesLimit) paused_ = true;
        }
        readMore();
    }

    void armReadDeadline() {
        readDeadlineArmed_ = true;
        const auto generation = ++readTimerGeneration_;
        readTimer_.expires_after(deadline_);
        readTimer_.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
            if (error || generation != self->readTimerGeneration_ || self->closed_) return;
            controlSocketLog().log(log::Level::error, self->readEnded_
                                                          ? "Control socket: replies not taken in time; closing"
                                                          : "Control socket: a request did not come in time; closing");
            self->closeNow();
        });
    }

    void cancelReadDeadline() {
        if (!readDeadlineArmed_) return;
        readDeadlineArmed_ = false;
        ++readTimerGeneration_;
        readTimer_.cancel();
    }

    // Under writeLock_. With nothing queued or being written the frame goes out at once, as far as
    // the socket takes it; the rest (or, behind others, all of it) waits for the strand's writes.
    After pushLocked(std::string frame) {
        if (writesClosed_) {
            provider::wire::secureZero(frame);
            return After::nothing;
        }
        if (!writing_ && outgoing_.empty()) {
            std::size_t sent = 0;
            if (!writeAtOnce(frame, sent)) {
                provider::wire::secureZero(frame);
                return After::close;
            }
            if (sent == frame.size()) {
                provider::wire::secureZero(frame);
                return After::nothing;
            }
            if (sent > 0) {
                std::string rest = frame.substr(sent);
                provider::wire::secureZero(frame);
                frame.swap(rest);
            }
        }
        outgoing_.push_back(std::move(frame));
        queuedBytes_ += outgoing_.back().size();
        if (writing_) return After::nothing;
        writing_ = true;
        return After::startWriting;
    }

    // Under writeLock_: a non-blocking send of what the socket takes now (`sent`); false when the
    // socket failed.
    bool writeAtOnce(const std::string& frame, std::size_t& sent) {
        while (sent < frame.size()) {
            const ssize_t n =
                ::send(socket_.native_handle(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        return true;
    }

    // On the strand, while writing_: writes the queue's first frame within the deadline.
    void writeNext() {
        asio::const_buffer next;
        {
            std::lock_guard guard(writeLock_);
            if (outgoing_.empty() || writesClosed_) {
                writing_ = false;
                return;
            }
            // A deque keeps its elements in place while others are appended.
            next = asio::buffer(outgoing_.front());
        }
        const auto generation = ++writeTimerGeneration_;
        writeTimer_.expires_after(deadline_);
        writeTimer_.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
            if (error || generation != self->writeTimerGeneration_ || self->closed_) return;
            controlSocketLog().log(log::Level::error, "Control socket: the peer does not take its replies; closing");
            self->closeNow();
        });
        asio::async_write(socket_, next, [self = shared_from_this()](const asio::error_code& error, std::size_t) {
            self->guarded("a write", [&] { self->written(error); });
        });
    }

    void written(const asio::error_code& error) {
        ++writeTimerGeneration_;
        writeTimer_.cancel();
        bool more = false;
        bool resume = false;
        {
            std::lock_guard guard(writeLock_);
            if (!outgoing_.empty()) {
                queuedBytes_ -= outgoing_.front().size();
                provider::wire::secureZero(outgoing_.front());
                outgoing_.pop_front();
            }
            more = !error && !closed_ && !outgoing_.empty();
            if (!more) writing_ = false;
            resume = paused_ && queuedBytes_ <= controlQueuedBytesLimit;
        }
        if (closed_) return;
        if (error) {
            closeNow();
            return;
        }
        if (more) {
            writeNext();
            return;
        }
        if (resume) {
            paused_ = false;
            readMore();
        }
        finishIfDone();
    }

    void finishIfDone() {
        if (closed_ || !readEnded_) return;
        {
            std::lock_guard guard(writeLock_);
            if (writing_ || !outgoing_.empty() || repliesDue_ > 0) return;
        }
        closeNow();
    }

    void closeNow() {
        if (closed_) return;
        closed_ = true;
        {
            // No sender is inside a write while the descriptor goes.
            std::lock_guard guard(writeLock_);
            writesClosed_ = true;
            asio::error_code ignored;
            socket_.shutdown(UnixSocket::shutdown_both, ignored);
            socket_.close(ignored);
            // Frames still queued are let go only when the write that holds the first one has ended.
            if (!writing_) {
                for (auto& frame : outgoing_) provider::wire::secureZero(frame);
                outgoing_.clear();
                queuedBytes_ = 0;
            }
        }
        ++readTimerGeneration_;
        ++writeTimerGeneration_;
        readTimer_.cancel();
        writeTimer_.cancel();
        if (auto onEnd = std::move(onEnd_)) onEnd(this);
        onFrame_ = nullptr;
    }

    asio::strand<asio::any_io_executor> strand_;
    UnixSocket socket_;
    asio::steady_timer readTimer_;
    asio::steady_timer writeTimer_;
    const std::chrono::milliseconds deadline_;
    FrameHandler onFrame_;
    EndHandler onEnd_;

    // On the strand only.
    std::array<char, 16384> buffer_{};
    provider::wire::FrameAssembler assembler_;
    bool reading_ = false;
    bool paused_ = false;
    bool readEnded_ = false;
    bool finishing_ = false;
    bool closed_ = false;
    bool firstFrameCame_ = false;
    bool readDeadlineArmed_ = false;
    std::uint64_t readTimerGeneration_ = 0;
    std::uint64_t writeTimerGeneration_ = 0;

    // The write side, under writeLock_ (the socket's descriptor too: it is closed under it).
    std::mutex writeLock_;
    std::deque<std::string> outgoing_;
    std::size_t queuedBytes_ = 0;
    int repliesDue_ = 0;
    bool writing_ = false;
    bool writesClosed_ = false;
    bool readEndedForWrites_ = false;
};

class StrandListener final : public ControlListener, public std::enable_shared_from_this<StrandListener> {
public:
    StrandListener(asio::strand<asio::any_io_executor> strand, AcceptHandler onAccept)
        : strand_(std::move(strand)), acceptor_(strand_), backoff_(strand_), onAccept_(std::move(onAccept)) {}

    void begin(int fd) {
        acceptor_.assign(asio::local::stream_protocol(), fd);
        asio::dispatch(strand_, [self = shared_from_this()] { self->waitForClients(); });
    }

    void stop() override {
        auto self = shared_from_this();
        if (strand_.running_in_this_thread()) {
            closeNow();
            return;
        }
        std::promise<void> done;
        asio::post(strand_, [self, &done] {
            self->closeNow();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void closeNow() {
        stopped_ = true;
        asio::error_code ignored;
        acceptor_.close(ignored);
        backoff_.cancel();
        onAccept_ = nullptr;
    }

    void waitForClients() {
        if (stopped_) return;
        acceptor_.async_wait(asio::local::stream_protocol::acceptor::wait_read,
                             [self = shared_from_this()](const asio::error_code& error) {
                                 if (self->stopped_ || error == asio::error::operation_aborted) return;
                                 self->acceptAll();
                             });
    }

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                // Out of descriptors or memory: the client waits in the backlog until some are free.
                if (!short_) {
                    short_ = true;
                    controlSocketLog().log(log::Level::error, std::string("Control socket: cannot accept (") +
                                                                  std::strerror(error) + "); trying again until it can");
                }
                backoff_.expires_after(std::chrono::milliseconds(100));
                backoff_.async_wait([self = shared_from_this()](const asio::error_code& e) {
                    if (!e) self->waitForClients();
                });
                return;
            }
            if (short_) {
                short_ = false;
                controlSocketLog().log(log::Level::notice, "Control socket: accepting again");
            }
            try {
                onAccept_(fd);
            } catch (const std::exception& e) {
                controlSocketLog().log(log::Level::error, std::string("Control socket: a client could not be served: ") +
                                                              e.what());
            }
            if (stopped_) return;
        }
        waitForClients();
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer backoff_;
    AcceptHandler onAccept_;
    bool stopped_ = false;
    bool short_ = false;
};

// The control connections' loop: its one thread reads, answers what it can answer there and writes,
// and nothing it posts on the way wakes another thread of a pool to take over the epoll wait.
asio::any_io_executor controlLoop() {
    static const asio::any_io_executor loop = runtime::EventLoop::ofItsOwn("muvelo-control");
    return loop;
}

} // namespace

std::shared_ptr<ControlConnection> ControlConnection::start(int fd, std::chrono::milliseconds deadline,
                                                            FrameHandler onFrame, EndHandler onEnd) {
    std::shared_ptr<StrandConnection> connection;
    try {
        connection = std::make_shared<StrandConnection>(asio::make_strand(controlLoop()),
                                                        deadline, std::move(onFrame), std::move(onEnd));
        connection->begin(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return connection;
}

std::shared_ptr<ControlListener> ControlListener::start(int listeningFD, AcceptHandler onAccept) {
    controlLoop();  // with its descriptors now: made for the first client at the limit, it could serve none
    auto listener = std::make_shared<StrandListener>(asio::make_strand(runtime::Executor::shared().executor()),
                                                     std::move(onAccept));
    listener->begin(listeningFD);
    return listener;
}

} // namespace muvelo::platform::host::detail
