#include "platform/provider/SocketFlowIO.h"

#include "platform/net/Connection.h"
#include "platform/runtime/Executor.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>

namespace muvelo::platform::provider {

namespace {

constexpr std::size_t socketFlowReadSize = 64 * 1024;

// The POSIX code of a close error, when it is one.
std::optional<int> socketFlowPosixCode(const std::optional<ProviderError>& error) {
    if (!error || error->domain() != errorDomain::posix) return std::nullopt;
    return static_cast<int>(error->code());
}

class SocketTCPFlowIO final : public TCPFlowIO, public std::enable_shared_from_this<SocketTCPFlowIO> {
public:
    SocketTCPFlowIO(int fd, InboundReply reply, Bytes firstBytes)
        : strand_(asio::make_strand(runtime::Executor::shared().executor())),
          socket_(strand_),
          reply_(reply),
          first_(std::move(firstBytes)) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        asio::error_code ec;
        socket_.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            closed_ = true;
        }
    }

    void open(ErrorCompletion done) override {
        run([this, done = std::move(done)] {
            if (closed_ || released_) return done(flowError(FlowErrorCode::notConnected));
            if (opened_) return done(std::nullopt);
            int soError = 0;
            socklen_t length = sizeof soError;
            if (reply_ == InboundReply::none &&
                (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0)) {
                return done(flowError(FlowErrorCode::notConnected));
            }
            opened_ = true;
            Bytes reply = inboundSuccessReply(reply_);
            if (!reply.empty()) enqueue(std::move(reply), nullptr);
            done(std::nullopt);
        });
    }

    void read(ReadCompletion done) override {
        run([this, done = std::move(done)] {
            if (closed_ || readShut_) return done(std::nullopt, flowError(FlowErrorCode::notConnected));
            if (!first_.empty()) return done(std::exchange(first_, Bytes()), std::nullopt);
            reading_ = true;
            readWhenReadable(std::move(done));
        });
    }

    void write(Bytes data, ErrorCompletion done) override {
        run([this, data = std::move(data), done = std::move(done)]() mutable {
            if (closed_ || writeShut_) return done(flowError(FlowErrorCode::notConnected));
            enqueue(std::move(data), std::move(done));
        });
    }

    void takeConnection(ConnectionCompletion done) override {
        run([this, done = std::move(done)] {
            // Only a quiet, open socket with nothing of ours still to deliver changes hands.
            if (closed_ || released_ || !opened_ || readShut_ || writeShut_ || reading_ || writing_ ||
                !writes_.empty() || !first_.empty())
                return done(nullptr);
            asio::error_code ec;
            const int fd = socket_.release(ec);
            if (ec) return done(nullptr);
            closed_ = true;
            done(net::adoptConnectedStream(fd));
        });
    }

    void closeRead(const std::optional<ProviderError>& error) override {
        run([this, error] {
            if (readShut_) return;
            readShut_ = true;
            readError_ = error;
            if (!closed_ && opened_) {
                asio::error_code ec;
                socket_.shutdown(asio::socket_base::shutdown_receive, ec);
            }
            settle();
        });
    }

    void closeWrite(const std::optional<ProviderError>& error) override {
        run([this, error] {
            if (writeShut_) return;
            writeShut_ = true;
            writeError_ = error;
            if (closed_) return;
            if (!opened_ && reply_ != InboundReply::none) {
                // The client still waits for its reply: it learns the failure, then the connection ends.
                failPending();
                enqueue(inboundFailureReply(reply_, error), nullptr);
                gracefulEnd_ = true;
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
            // Bytes the provider already wrote before a clean close still reach the app.
            if (writeShut_ && !writeError_ && !readError_ && (writing_ || !writes_.empty())) {
                gracefulEnd_ = true;
                return;
            }
            closeNow(writeError_.has_value() || readError_.has_value());
        });
    }

private:
    struct PendingWrite {
        Bytes data;
        ErrorCompletion done;
    };

    // An idle flow holds no buffer: one is taken only once the socket has bytes (or its end).
    void readWhenReadable(ReadCompletion done) {
        socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), done = std::move(done)](
                                                             const asio::error_code& waited) mutable {
            if (waited == asio::error::operation_aborted || self->closed_) {
                self->reading_ = false;
                return done(std::nullopt, flowError(FlowErrorCode::notConnected));
            }
            Bytes buffer(socketFlowReadSize);
            asio::error_code ec = waited;
            std::size_t n = 0;
            if (!ec) {
                self->socket_.non_blocking(true, ec);
                if (!ec) n = self->socket_.read_some(asio::buffer(buffer), ec);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) return self->readWhenReadable(std::move(done));
            self->reading_ = false;
            if (ec == asio::error::eof) return done(Bytes(), std::nullopt);
            if (ec) return done(std::nullopt, socketFlowError(ec.value()));
            buffer.resize(n);
            done(std::move(buffer), std::nullopt);
        });
    }

    template <class F>
    void run(F work) {
        asio::post(strand_, [self = shared_from_this(), work = std::move(work)]() mutable { work(); });
    }

    void enqueue(Bytes data, ErrorCompletion done) {
        writes_.push_back({std::move(data), std::move(done)});
        pump();
    }

    void pump() {
        if (writing_ || closed_) return;
        if (writes_.empty()) return settle();
        writing_ = true;
        socket_.async_write_some(asio::buffer(writes_.front().data),
                                 [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                     self->written(ec, n);
                                 });
    }

    void written(const asio::error_code& ec, std::size_t n) {
        writing_ = false;
        if (ec) {
            auto error = ec == asio::error::operation_aborted ? flowError(FlowErrorCode::notConnected)
                                                              : socketFlowError(ec.value());
            failPending(error);
            if (!closed_) closeNow(false);
            return;
        }
        PendingWrite& front = writes_.front();
        if (n < front.data.size()) {
            front.data.erase(front.data.begin(), front.data.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            ErrorCompletion done = std::move(front.done);
            writes_.pop_front();
            if (done) done(std::nullopt);
        }
        pump();
    }

    // Acts on the closes once every queued write has gone out.
    void settle() {
        if (closed_ || writing_ || !writes_.empty()) return;
        if (gracefulEnd_) return closeNow(false);
        if (!writeShut_) return;
        if (readShut_ && (readError_ || writeError_)) return closeNow(true);
        if (readShut_ || released_) return closeNow(false);
        if (!finSent_) {
            finSent_ = true;
            asio::error_code ec;
            socket_.shutdown(asio::socket_base::shutdown_send, ec);
        }
    }

    void failPending(const ProviderError& error = flowError(FlowErrorCode::notConnected)) {
        std::deque<PendingWrite> pending;
        if (writing_ && !writes_.empty()) {
            // The write in progress completes through its own handler.
            pending.assign(std::make_move_iterator(writes_.begin() + 1), std::make_move_iterator(writes_.end()));
            writes_.resize(1);
        } else {
            pending.swap(writes_);
        }
        for (auto& write : pending)
            if (write.done) write.done(error);
    }

    void closeNow(bool reset) {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
        socket_.close(ec);
        failPending();
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::tcp::socket socket_;
    const InboundReply reply_;
    Bytes first_;
    std::deque<PendingWrite> writes_;
    std::optional<ProviderError> readError_, writeError_;
    bool opened_ = false, released_ = false, closed_ = false, writing_ = false, reading_ = false;
    bool readShut_ = false, writeShut_ = false, finSent_ = false, gracefulEnd_ = false;
};

std::uint8_t socks5ReplyCode(const std::optional<ProviderError>& error) {
    switch (socketFlowPosixCode(error).value_or(0)) {
    case ECONNREFUSED: return 0x05;
    case ENETUNREACH: return 0x03;
    case EHOSTUNREACH: return 0x04;
    case ETIMEDOUT: return 0x06;
    default: return 0x01;
    }
}

Bytes socketFlowText(const std::string& text) { return Bytes(text.begin(), text.end()); }

} // namespace

std::shared_ptr<TCPFlowIO> makeSocketTCPFlowIO(int fd, InboundReply reply, Bytes firstBytes) {
    return std::make_shared<SocketTCPFlowIO>(fd, reply, std::move(firstBytes));
}

Bytes inboundSuccessReply(InboundReply reply) {
    switch (reply) {
    case InboundReply::socks5: return Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    case InboundReply::httpConnect: return socketFlowText("HTTP/1.1 200 Connection established\r\n\r\n");
    case InboundReply::none:
    case InboundReply::httpForward: break;
    }
    return {};
}

Bytes inboundFailureReply(InboundReply reply, const std::optional<ProviderError>& error) {
    switch (reply) {
    case InboundReply::socks5: return Bytes{0x05, socks5ReplyCode(error), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    case InboundReply::httpConnect:
    case InboundReply::httpForward:
        if (socketFlowPosixCode(error) == ETIMEDOUT)
            return socketFlowText("HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return socketFlowText("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    case InboundReply::none: break;
    }
    return {};
}

ProviderError socketFlowError(int errnoValue) {
    switch (errnoValue) {
    case ECONNRESET:
    case EPIPE: return flowError(FlowErrorCode::peerReset);
    case ECONNABORTED: return flowError(FlowErrorCode::aborted);
    default: return flowError(FlowErrorCode::notConnected);
    }
}

} // namespace muvelo::platform::provider
