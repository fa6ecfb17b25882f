/*
 * Gives tests a blocking HTTP/2 peer, an endpoint that records what a stream delivers, and helpers
 * for errors and futures. Bytes from the socket take one of two paths: raw reads drain
 * pendingRaw_, while frame reads go through reader_. A test that begins with raw reads must call
 * switchToFrames before asking for frames, or bytes already taken from the socket stay behind in
 * pendingRaw_. Waits for client bytes and for futures are bounded by testsupport::eventuallyLimit
 * and end in an exception, so a silent client fails the test instead of hanging it.
 */
#pragma once

// A scripted HTTP/2 server on the other end of a loopback TCP pair: the test reads the client's frames
// and writes the server's, byte for byte; the client is an HTTP2Session over the platform connection.

#include "platform/net/Connection.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HTTP2Frame.h"
#include "shared/protocols/http2/HTTP2Session.h"

#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo::http2test {

using Fields = std::vector<HTTP2HeaderField>;

// Owns the descriptor it is given and closes it on destruction, hence no copying: a second owner
// would close the same number again.
class ScriptedServer {
public:
    explicit ScriptedServer(int fd) : fd_(fd) {}
    ~ScriptedServer() { ::close(fd_); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int fd() const { return fd_; }

    // The next frame from the client; none when the client closed its side first.
    std::optional<HTTP2Frame> next() {
        // Buffered frames are handed out before the socket is touched, so one read that carried
        // three frames serves three calls. A frame split over several reads keeps the loop filling
        // until it is whole.
        for (;;) {
            if (auto frame = reader_.nextFrame()) return frame;
            if (!fill()) return std::nullopt;
        }
    }
    HTTP2Frame frame() {
        auto frame = next();
        if (!frame) throw std::runtime_error("the client closed the connection");
        return *frame;
    }
    // Skips WINDOW_UPDATE frames, which the client sends whenever it has consumed enough.
    HTTP2Frame frameSkippingWindowUpdates() {
        for (;;) {
            HTTP2Frame next = frame();
            if (next.type != HTTP2Frame::windowUpdateType) return next;
            windowUpdates.push_back(next);
        }
    }
    // Returns exactly count bytes. A read may bring more than was asked for, and the surplus waits
    // in pendingRaw_ for the next call: with 24 wanted and 40 read, 16 remain.
    Bytes raw(std::size_t count) {
        Bytes out;
        while (out.size() < count) {
            if (pendingRaw_.empty() && !fillRaw()) throw std::runtime_error("the client closed the connection");
            const std::size_t take = std::min(count - out.size(), pendingRaw_.size());
            out.insert(out.end(), pendingRaw_.begin(), pendingRaw_.begin() + static_cast<std::ptrdiff_t>(take));
            pendingRaw_.erase(pendingRaw_.begin(), pendingRaw_.begin() + static_cast<std::ptrdiff_t>(take));
        }
        return out;
    }
    // After raw reads: what is left goes to the frame reader.
    void switchToFrames() {
        reader_.append(pendingRaw_);
        pendingRaw_.clear();
    }

    void send(const HTTP2Frame& frame) { sendBytes(HTTP2Frame::encoded(frame)); }
    void sendBytes(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // A send may take only part of the buffer, so the loop resumes at sent. MSG_NOSIGNAL
            // turns a write to a closed peer into an error return rather than a SIGPIPE that would
            // kill the test process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    void sendHeaders(uint32_t stream, const Fields& fields, bool endStream) {
        for (const auto& frame : HTTP2Frame::headerBlockFrames(stream, encodeHeaderBlock(fields), endStream, 16384))
            send(frame);
    }
    // HPACK decoding is stateful: decoder_ carries its dynamic table from one block to the next,
    // so pass the client's header blocks here once each and in arrival order. The payload is
    // decoded as a complete block; CONTINUATION frames are not joined.
    Fields decode(const HTTP2Frame& headers) {
        Bytes block = headers.payload;
        return decoder_.decode(block);
    }

    // Filled only by frameSkippingWindowUpdates, in arrival order; next and frame return such
    // frames to the caller instead.
    std::vector<HTTP2Frame> windowUpdates;

private:
    // True means at least one byte was appended, false means end of stream or a read error, and a
    // timeout throws. The deadline starts afresh on each call.
    bool readInto(Bytes& into) {
        const auto giveUp = std::chrono::steady_clock::now() + testsupport::eventuallyLimit;
        while (std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd_, POLLIN, 0};
            // Polling in slices of 100 ms lets the loop recheck its deadline; an interrupted poll
            // is simply retried.
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buffer[65536];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            into.insert(into.end(), buffer, buffer + n);
            return true;
        }
        throw std::runtime_error("the client sent nothing in time");
    }
    bool fill() {
        Bytes chunk;
        if (!readInto(chunk)) return false;
        reader_.append(chunk);
        return true;
    }
    bool fillRaw() { return readInto(pendingRaw_); }

    int fd_;
    HTTP2FrameReader reader_{16777215};
    HPACKDecoder decoder_{1 << 20};
    Bytes pendingRaw_;
};

// Collects what a stream delivers; each delivery is consumed at once unless `holding` is set.
class CollectingEndpoint : public HTTP2StreamEndpoint {
public:
    void deliver(Bytes bytes, std::function<void()> completion) override {
        std::lock_guard guard(lock);
        received.insert(received.end(), bytes.begin(), bytes.end());
        ++deliveries;
        if (holding) {
            held.push_back(std::move(completion));
        } else {
            // Runs with lock held, and std::mutex is not recursive, so a completion must not call
            // back into this endpoint's locking methods on the same thread.
            completion();
        }
    }
    void finish() override {
        std::lock_guard guard(lock);
        finished = true;
        // Records how many bytes had arrived by the finish, so a test can tell whether data was
        // delivered after it.
        finishedAfter = received.size();
    }
    void abort(std::exception_ptr error) override {
        std::lock_guard guard(lock);
        aborted = error;
    }
    std::size_t size() {
        std::lock_guard guard(lock);
        return received.size();
    }
    bool hasFinished() {
        std::lock_guard guard(lock);
        return finished;
    }
    bool wasAborted() {
        std::lock_guard guard(lock);
        return aborted != nullptr;
    }

    std::mutex lock;
    Bytes received;
    std::size_t deliveries = 0;
    bool finished = false;
    std::size_t finishedAfter = 0;
    std::exception_ptr aborted;
    bool holding = false;
    // Completions kept back while holding is set. Nothing here runs them; the test has to.
    std::vector<std::function<void()>> held;
};

// Rethrowing is the way to reach the message inside an exception_ptr. Something not derived from
// std::exception passes through to the caller.
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return "(none)";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Consumes the future when it is ready: get rethrows a stored exception and leaves the future
// invalid, so call this once per result. After a timeout the future is still valid.
template <class T>
T waitFor(std::future<T>& future) {
    if (future.wait_for(testsupport::eventuallyLimit) != std::future_status::ready)
        throw std::runtime_error("nothing came in time");
    return future.get();
}

} // namespace muvelo::http2test
