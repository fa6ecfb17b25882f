/*
 * A harness makes a loopback socket pair, gives one end to the scripted peer and the other to the
 * session's connection, and runs connection and session on one serial queue. The handshake comes
 * first: it reads the client's opening as raw bytes, then moves the peer over to reading frames.
 * Session callbacks hand their results to the test through promises, and the log and the
 * collecting endpoint use locks for the same crossing. Waits are bounded by `eventuallyLimit`, so
 * a silent client ends in an exception and not in a hang.
 */
#pragma once

// A scripted HTTP/2 server on the other end of a loopback TCP pair: the test reads the client's frames
// and writes the server's, byte for byte; the client is an HTTP2Session over the platform connection.

#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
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

// Input is held in two places: `pendingRaw_` for raw() and `reader_` for frames. Bytes pass from
// the first to the second in switchToFrames() and never back. There is no lock, so the reading
// belongs on one thread.
class ScriptedServer {
public:
    // Takes ownership of `fd`, which the destructor closes.
    explicit ScriptedServer(int fd) : fd_(fd) {}
    ~ScriptedServer() { ::close(fd_); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int fd() const { return fd_; }

    // The next frame from the client; none when the client closed its side first.
    std::optional<HTTP2Frame> next() {
        // One read may bring part of a frame or several, so buffered frames are handed out first
        // and the socket is read again just when no whole frame is left.
        for (;;) {
            if (auto frame = reader_.nextFrame()) return frame;
            if (!fill()) return std::nullopt;
        }
    }
    // For tests that expect a frame: a closed connection throws here, where next() returns none.
    HTTP2Frame frame() {
        auto frame = next();
        if (!frame) throw std::runtime_error("the client closed the connection");
        return *frame;
    }
    // Skips WINDOW_UPDATE frames, which the client sends whenever it has consumed enough.
    HTTP2Frame frameSkippingWindowUpdates() {
        // The skipped frames are kept in `windowUpdates`, so a test can still check the credit the
        // client gave.
        for (;;) {
            HTTP2Frame next = frame();
            if (next.type != HTTP2Frame::windowUpdateType) return next;
            windowUpdates.push_back(next);
        }
    }
    // Returns exactly `count` bytes. If 64 are asked for and one read brings 100, the other 36
    // stay in `pendingRaw_` for the next raw() or for switchToFrames().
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
        // Has to run before the first frame is read: next() does not look at `pendingRaw_`, so
        // bytes left there would be missing and the frame reader would start in the wrong place.
        reader_.append(pendingRaw_);
        pendingRaw_.clear();
    }

    void send(const HTTP2Frame& frame) { sendBytes(HTTP2Frame::encoded(frame)); }
    void sendBytes(const Bytes& bytes) {
        std::size_t sent = 0;
        // The kernel may take just part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed
        // client an error return, and so an exception, where SIGPIPE would end the whole test
        // process.
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    void sendHeaders(uint32_t stream, const Fields& fields, bool endStream) {
        // A header block too long for 16384-byte frames goes out as several. They are sent back to
        // back because HTTP/2 lets no other frame come between the pieces of a block.
        for (const auto& frame : HTTP2Frame::headerBlockFrames(stream, encodeHeaderBlock(fields), endStream, 16384))
            send(frame);
    }
    // HPACK keeps a table that grows from block to block, so header blocks have to be decoded once
    // each and in the order they came. The payload is taken as the whole block.
    Fields decode(const HTTP2Frame& headers) {
        Bytes block = headers.payload;
        return decoder_.decode(block);
    }

    std::vector<HTTP2Frame> windowUpdates;

private:
    // Appends what one read brings. False means the client closed or the read failed; silence up
    // to the limit throws. The poll waits 100 ms at a time so that the deadline is looked at in
    // between.
    bool readInto(Bytes& into) {
        const auto giveUp = std::chrono::steady_clock::now() + testsupport::eventuallyLimit;
        while (std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd_, POLLIN, 0};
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
    // With `holding` set, the completion waits in `held` until the test runs it, and until then
    // the delivery is not reported as consumed. Otherwise it runs under `lock`, so it must not
    // call back into this endpoint.
    void deliver(Bytes bytes, std::function<void()> completion) override {
        std::lock_guard guard(lock);
        received.insert(received.end(), bytes.begin(), bytes.end());
        ++deliveries;
        if (holding) {
            held.push_back(std::move(completion));
        } else {
            completion();
        }
    }
    void finish() override {
        std::lock_guard guard(lock);
        finished = true;
        // Keeps the byte count at the moment of the end, so a test can tell whether data came
        // after it.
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
    std::vector<std::function<void()>> held;
};

// An exception_ptr can't be read directly, so the error is thrown again to reach its text.
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) return "(none)";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The result is moved out of the future, so each future can be waited for once.
template <class T>
T waitFor(std::future<T>& future) {
    if (future.wait_for(testsupport::eventuallyLimit) != std::future_status::ready)
        throw std::runtime_error("nothing came in time");
    return future.get();
}

using Settings = std::vector<std::pair<uint16_t, uint32_t>>;

inline const Fields request = {
    {":method", "GET"}, {":scheme", "https"}, {":authority", "origin.test:443"}, {":path", "/"}};

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return lines;
    }
};

class Harness {
public:
    // The session's queue, and so its timers, run on `clock`.
    explicit Harness(HTTP2Session::Tuning tuning = {}, const std::function<void(int, int)>& tweak = {},
                     platform::runtime::Clock& clock = platform::runtime::Clock::system()) {
        auto [client, server] = testsupport::connectedLoopbackSockets();
        // `tweak` sees both sockets before either side has used them, so socket options it sets
        // hold from the first byte.
        if (tweak) tweak(client, server);
        peer = std::make_unique<ScriptedServer>(server);
        platform::runtime::SerialQueue queue(HTTP2Session::queueLabel, platform::runtime::Executor::shared().executor(),
                                             clock);
        connection = platform::net::adoptConnectedStream(client);
        connection->start(queue);
        // The log callback holds its own share of `log`, so a line written while the harness is
        // being torn down still has a place to go.
        session = HTTP2Session::make(connection, tuning,
                                     [log = log](std::string line) {
                                         std::lock_guard guard(log->lock);
                                         log->lines.push_back(std::move(line));
                                     },
                                     queue);
    }
    // Closes the session while the peer and its socket still exist; the members are destroyed
    // after this body.
    ~Harness() { session->close(); }

    // Takes the client's opening, answers with `settings` and waits until the client has them.
    void handshake(const Settings& settings = {}) {
        // Shared with the callback, so a late answer still has a promise to set after a timeout
        // has thrown out of this function.
        auto arrived = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = arrived->get_future();
        session->start([arrived](std::exception_ptr error) { arrived->set_value(error); });
        // The 24-byte client preface, a 9-byte frame header with 18 bytes of settings (three
        // entries of 6), and another header with a 4-byte payload: 64 bytes. A shorter opening
        // times out here, and the rest of a longer one would turn up where the settings ACK is
        // expected below.
        opening = peer->raw(24 + 9 + 18 + 9 + 4);
        peer->switchToFrames();
        peer->send(HTTP2Frame::settings(settings));
        EXPECT_EQ(peer->frame(), HTTP2Frame::settingsAck());
        EXPECT_EQ(waitFor(future), nullptr);
        peer->send(HTTP2Frame::settingsAck());
    }

    HTTP2Stream open(const Fields& fields = request, bool endStream = false) {
        EXPECT_TRUE(session->reserveStream());
        auto opened = std::make_shared<std::promise<std::optional<HTTP2Stream>>>();
        auto future = opened->get_future();
        session->openStream(fields, endStream, [opened](std::exception_ptr error, std::optional<HTTP2Stream> stream) {
            if (error) ADD_FAILURE() << errorText(error);
            opened->set_value(std::move(stream));
        });
        return *waitFor(future);
    }

    // The session's end reason, as every later request sees it.
    std::string endReason() {
        EXPECT_TRUE(testsupport::eventually([&] { return session->hasEnded(); }));
        auto failed = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = failed->get_future();
        // This request is made to be refused: the error it gets is the reason looked for.
        session->openStream(request, true, [failed](std::exception_ptr error, std::optional<HTTP2Stream>) {
            failed->set_value(error);
        });
        return errorText(waitFor(future));
    }

    // Returns without waiting, so a test can ask for the response first, then write it through
    // `peer`, then wait on the future.
    std::future<std::pair<std::exception_ptr, Fields>> response(uint32_t stream) {
        auto answer = std::make_shared<std::promise<std::pair<std::exception_ptr, Fields>>>();
        session->awaitResponse(stream, [answer](std::exception_ptr error, Fields fields) {
            answer->set_value({error, std::move(fields)});
        });
        return answer->get_future();
    }

    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    std::unique_ptr<ScriptedServer> peer;
    std::shared_ptr<platform::net::Connection> connection;
    std::shared_ptr<HTTP2Session> session;
    Bytes opening;
};


} // namespace muvelo::http2test
