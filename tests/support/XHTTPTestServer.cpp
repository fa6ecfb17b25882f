/*
 * Runs an in-process server for tests that takes XHTTP uploads and downloads, CONNECT tunnels and
 * gRPC calls over HTTP/1.1, HTTP/2 and HTTP/3. A TCP front gives a connection a Link, whose thread
 * feeds the bytes to H1Connection or H2Connection; a QUIC front feeds H3Front. These turn a
 * request head into a Request with a ByteQueue as its body and start a thread in Core::handle,
 * which picks a session and answers through a Response. The session's application thread moves
 * bytes from its upstream queue to its downstream queue. Core::stop sets stopping_, which the
 * waits poll, closes the links, joins the threads and destroys the QUIC servers last.
 */
#include "tests/support/XHTTPTestServer.h"

#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Frame.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/PKIServerContext.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::xhttptest {

// Bytes handed from one thread to another in order, then an end (or a failure). Waits give up when the
// server stops.
class ByteQueue {
public:
    explicit ByteQueue(const std::atomic<bool>& stopping) : stopping_(stopping) {}

    // Empty pieces are dropped so that a reader never gets one and next() returning none keeps its
    // single meaning. Bytes that arrive after the end are dropped too, so a late writer needs no
    // check of its own.
    void push(Bytes bytes) {
        if (bytes.empty()) return;
        std::lock_guard guard(lock_);
        if (ended_) return;
        items_.push_back(std::move(bytes));
        changed_.notify_all();
    }
    // The first end decides: a later call changes nothing. Callers rely on this when they call
    // end(true) to release a reader, since a body that ended normally before stays a normal end.
    void end(bool failed = false) {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
        failed_ = failed;
        // A failure throws away what was still queued, while a normal end leaves it, so that
        // next() hands out the remaining pieces before it reports the end.
        if (failed) items_.clear();
        changed_.notify_all();
    }
    // None at the end, at a failure or when the server stops.
    std::optional<Bytes> next() {
        // The wait runs in slices of 100 ms because stopping_ belongs to the server and nothing
        // notifies changed_ when it is set. A stopped server is thus noticed within about one
        // slice.
        std::unique_lock guard(lock_);
        while (items_.empty() && !ended_ && !stopping_) changed_.wait_for(guard, std::chrono::milliseconds(100));
        if (items_.empty()) return std::nullopt;
        Bytes bytes = std::move(items_.front());
        items_.pop_front();
        return bytes;
    }
    bool failed() {
        std::lock_guard guard(lock_);
        return failed_;
    }

private:
    // Refers to the server's flag, so the server has to outlive the queue's use. Core::stop joins
    // the threads that wait here before the server goes.
    const std::atomic<bool>& stopping_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Bytes> items_;
    bool ended_ = false;
    bool failed_ = false;
};

// One accepted connection, with TLS when given a context: one I/O thread reads (handing the bytes to the
// protocol on that thread) and writes what any thread queued.
class Link {
public:
    // Takes ownership of fd: the destructor closes it. It stays open until then even after run()
    // has ended, so a closeNow() from another thread cannot hit a descriptor number that has been
    // given out again.
    Link(int fd, SSL_CTX* context) : fd_(fd) {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The pipe lets other threads interrupt the poll in run(). Without it both ends stay -1,
        // which poll ignores, and queued bytes then wait for socket activity or the 100 ms
        // timeout.
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        if (context) {
            ssl_ = SSL_new(context);
            SSL_set_fd(ssl_, fd_);
            // The outbox can grow and move between two tries of SSL_write. Partial writes let
            // run() erase what has gone out, and the moving buffer mode accepts a retry from
            // another address, which OpenSSL would otherwise refuse.
            SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    }
    ~Link() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
        if (wake_[0] >= 0) ::close(wake_[0]);
        if (wake_[1] >= 0) ::close(wake_[1]);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The TLS handshake (blocking, bounded), then the loop until either side closes. False when the
    // handshake failed.
    bool handshake() {
        if (!ssl_) return true;
        // The limit of 30 seconds per socket call keeps a silent client from holding this thread,
        // and with it the join in Core::stop, for good. The socket is still blocking here; run()
        // switches it over afterwards.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (SSL_accept(ssl_) != 1) return false;
        const unsigned char* protocol = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl_, &protocol, &length);
        if (protocol) alpn.assign(reinterpret_cast<const char*>(protocol), length);
        return true;
    }

    // The calling thread becomes the connection's I/O thread until the link closes. SSL_read and
    // SSL_write are both called here alone, as one SSL object must not be used from two threads at
    // once; other threads just append to the outbox.
    void run(const std::function<void(std::span<const uint8_t>)>& onBytes, const std::atomic<bool>& stopping) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        uint8_t buffer[65536];
        while (!stopping && !closed_) {
            bool wantsWrite = false;
            {
                std::lock_guard guard(lock_);
                wantsWrite = !outbox_.empty();
                // This is how closeAfterWrites() takes effect: the loop goes on while bytes are
                // queued and ends at the first pass that finds none. write() refuses new bytes
                // once closing_ is set, so the outbox can then only shrink.
                if (!wantsWrite && closing_) break;
            }
            // POLLOUT is asked for just while something is queued; a writable socket would
            // otherwise make poll return at once and the loop spin. The timeout of 100 ms bounds
            // how long a change of stopping_ goes unseen.
            pollfd fds[2] = {{fd_, short(POLLIN | (wantsWrite ? POLLOUT : 0)), 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, 100);
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            // Reads until nothing is left, because poll sees the socket and not what OpenSSL
            // holds: decrypted bytes left in it would raise no further POLLIN. lock_ is free here,
            // so onBytes may call write() on this same link without a deadlock.
            for (;;) {
                const int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                                   : int(::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT));
                if (n > 0) {
                    onBytes(std::span<const uint8_t>(buffer, std::size_t(n)));
                    continue;
                }
                // An orderly close by the peer also ends up here: recv returns 0 and SSL_read
                // reports neither of the two retry errors.
                if (!wouldBlock(n)) closed_ = true;
                break;
            }
            if (closed_) break;
            std::lock_guard guard(lock_);
            while (!outbox_.empty()) {
                // The size is cut to 1 MiB so that it fits the int SSL_write takes. What does not
                // go out stays at the front of the outbox for the next pass.
                const int n = ssl_ ? SSL_write(ssl_, outbox_.data(), int(std::min<std::size_t>(outbox_.size(), 1 << 20)))
                                   : int(::send(fd_, outbox_.data(), outbox_.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
                if (n > 0) {
                    outbox_.erase(outbox_.begin(), outbox_.begin() + n);
                    continue;
                }
                if (!wouldBlock(n)) closed_ = true;
                break;
            }
        }
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

    void write(const Bytes& bytes) {
        {
            std::lock_guard guard(lock_);
            // Bytes for a link that is closing are dropped without an error. A handler learns that
            // its client has gone from Response::body or onGone, not from here.
            if (closing_ || closed_) return;
            outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
        }
        wake();
    }
    // What was queued goes out, then the connection closes.
    void closeAfterWrites() {
        {
            std::lock_guard guard(lock_);
            closing_ = true;
        }
        wake();
    }
    // At once, whatever is queued.
    void closeNow() {
        // The flag goes first so that run() leaves its loop when the shutdown wakes it. This also
        // works during the handshake, where the shutdown makes the blocking SSL_accept fail.
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        wake();
    }
    bool isClosed() const { return closed_; }

    std::string alpn;

private:
    // Has to be asked right after the failed call, since both errno and SSL_get_error describe the
    // last operation. Either TLS direction can need the other, as a read may have to write first,
    // so both wants count as a retry.
    bool wouldBlock(int n) {
        if (ssl_) {
            const int error = SSL_get_error(ssl_, n);
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    void wake() {
        const char byte = 0;
        // The result may be ignored: if the non-blocking pipe is full, it already holds bytes that
        // wake the poll.
        if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
    }

    int fd_;
    SSL* ssl_ = nullptr;
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    Bytes outbox_;
    bool closing_ = false;
    std::atomic<bool> closed_{false};
};

// The handler gets its own copy, but body is shared with the connection, which goes on filling it
// while the handler reads. Handling can therefore start as soon as the head is complete. A header
// name that occurs twice keeps its last value.
struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::shared_ptr<ByteQueue> body;
    int connection = 0;  // the number of the connection it came on, from 1
    bool http2 = false;
    bool http3 = false;
};

// The answer to one request, as its handler writes it.
class Response {
public:
    virtual ~Response() = default;
    // Has to come before body() and end(). With hasBody false the head itself says that nothing
    // follows: a zero length in HTTP/1.1, the end of the stream in HTTP/2 and HTTP/3.
    virtual void head(int status, bool hasBody) = 0;
    // False once the client has gone.
    virtual bool body(const Bytes& bytes) = 0;
    virtual void end() = 0;
    // HTTP/2 and HTTP/3: the stream is reset; HTTP/1.1: the connection closes.
    virtual void reset() = 0;
    virtual void closeConnection() = 0;
    // Called once when the client resets the stream or the connection goes.
    std::function<void()> onGone;
    // Fields the HTTP/2 head carries after the status.
    std::vector<std::pair<std::string, std::string>> headFields;
};

// Holds the shared state of the fronts. lock_ guards the lists, the sessions, the records, the
// connection count and the problem text; it is not recursive, so code that holds it must not call
// spawn(), session() or noteProblem().
class XHTTPTestServer::Core {
public:

    explicit Core(std::string path = "/xhttp", Behaviour behaviour = {},
                             Application application = Application::echo, std::string vlessUser = {})
        : path_(std::move(path)), behaviour_(behaviour), application_(application), vlessUser_(std::move(vlessUser)) {
        (void)test::pkiDirectory();
    }
    ~Core() { stop(); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // A listener of that kind, sharing the sessions; its port (UDP for HTTP/3).
    uint16_t addFront(Front front) {
        // The TCP fronts below bind to port 0 on the loopback address, and getsockname then tells
        // which port the system chose. Several fronts can run side by side and meet in the same
        // sessions_, so an upload and its download may use different protocols.
        if (front == Front::http3) return addHTTP3Front();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        std::shared_ptr<SSL_CTX> context;
        if (front != Front::http1) context = tlsContext(front == Front::http2TLS ? "h2" : "http/1.1");
        {
            std::lock_guard guard(lock_);
            listeners_.push_back(listener);
            contexts_.push_back(context);
        }
        // The lambda holds the context by shared_ptr while accept() works with the plain pointer.
        spawn([this, listener, context, front] { accept(listener, context.get(), front); });
        return ntohs(address.sin_port);
    }

    std::vector<RequestRecord> requests() {
        std::lock_guard guard(lock_);
        return records_;
    }
    int connections() {
        std::lock_guard guard(lock_);
        return connectionCount_;
    }
    // The first thing that went wrong on the server's side, or "(none)".
    std::string problem() {
        std::lock_guard guard(lock_);
        return problem_.empty() ? "(none)" : problem_;
    }

    // The first call does the work and a later one returns at once. It joins the server's threads,
    // so it must not be called from one of them.
    void stop() {
        if (stopping_.exchange(true)) return;
        {
            std::lock_guard guard(lock_);
            for (int listener : listeners_) {
                ::shutdown(listener, SHUT_RDWR);
                ::close(listener);
            }
            for (auto& weak : links_)
                if (auto link = weak.lock()) link->closeNow();
        }
        // The threads are joined with lock_ released, as they take it themselves on their way out.
        // spawn() and startApplication() test stopping_ under lock_, so no thread is added after
        // the flag is seen, and the loop ends at a pass that finds the list empty.
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard guard(lock_);
                threads = std::exchange(threads_, {});
            }
            if (threads.empty()) break;
            for (auto& thread : threads) thread.join();
        }
        // No handler writes any more: the QUIC servers go, their connections with them.
        std::vector<std::unique_ptr<test::QuicTestServer>> quic;
        {
            // The servers are moved out so that they are destroyed without lock_ held:
            // H3Front::number takes lock_ on the QUIC thread, which could otherwise block while
            // its server is being torn down.
            std::lock_guard guard(lock_);
            quic = std::exchange(quicServers_, {});
        }
        quic.clear();
    }

private:
    // One logical connection put together from several requests. upstream carries what the client
    // uploads, downstream what the application answers. early holds packets that came ahead of
    // their turn, and next is the sequence number upstream waits for.
    struct Session {
        explicit Session(const std::atomic<bool>& stopping) : upstream(stopping), downstream(stopping) {}
        ByteQueue upstream;
        ByteQueue downstream;
        std::mutex lock;
        std::map<int64_t, Bytes> early;
        int64_t next = 0;

        // Puts packets from parallel requests back in order. If 1 arrives before 0, it waits in
        // early; when 0 comes, both are pushed and next becomes 2. A repeat of a delivered number
        // is dropped. The lock is held over the pushes so that two handler threads cannot
        // interleave theirs.
        void packet(int64_t seq, Bytes bytes) {
            std::lock_guard guard(lock);
            if (seq < next) return;
            early[seq] = std::move(bytes);
            for (auto it = early.find(next); it != early.end(); it = early.find(next)) {
                upstream.push(std::move(it->second));
                early.erase(it);
                ++next;
            }
        }
    };

    // OpenSSL writes to the socket itself: a client that has gone must not raise SIGPIPE in the process.
    void spawn(std::function<void()> work) {
        std::lock_guard guard(lock_);
        // Tested under lock_, which stop() also takes to collect the threads. Work offered after
        // the stop is dropped without being run.
        if (stopping_) return;
        threads_.emplace_back([work = std::move(work)] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // The mask is set before the work starts, and threads started from it inherit it. The
            // application threads and the reader threads of tunnel() and gun() are therefore
            // covered too.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            work();
        });
    }
    void noteProblem(const std::string& text) {
        std::lock_guard guard(lock_);
        if (problem_.empty()) problem_ = text;
    }

    // The callback keeps the bare pointer and reads it at each handshake, so protocol has to
    // outlive the context. The string literals passed by addFront do.
    static std::shared_ptr<SSL_CTX> tlsContext(const char* protocol) {
        std::shared_ptr<SSL_CTX> context = test::pkiServerContext();
        SSL_CTX_set_alpn_select_cb(
            context.get(),
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
               void* wanted) {
                const std::string protocol = static_cast<const char*>(wanted);
                // The client's list is a row of names, each behind one length byte. For "h2" and
                // "http/1.1" the first length sits at 0 and the second at 3, which is i plus 1
                // plus 2.
                for (unsigned i = 0; i < inLength;) {
                    const unsigned length = in[i];
                    if (std::string(reinterpret_cast<const char*>(in + i + 1), length) == protocol) {
                        *out = in + i + 1;
                        *outLength = static_cast<unsigned char>(length);
                        return SSL_TLSEXT_ERR_OK;
                    }
                    i += 1 + length;
                }
                // Without a match the handshake goes on with no protocol agreed. The connection is
                // then still served as its front says, since serveConnection goes by the front and
                // not by the link's alpn.
                return SSL_TLSEXT_ERR_NOACK;
            },
            const_cast<char*>(protocol));
        return context;
    }

    void accept(int listener, SSL_CTX* context, Front front) {
        while (!stopping_) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // stop() shuts down and closes the listener, which makes accept4 fail and ends this
            // thread.
            if (fd < 0) return;
            int number = 0;
            {
                std::lock_guard guard(lock_);
                number = ++connectionCount_;
            }
            // The handshake runs on the connection's own thread, so a slow client does not keep
            // others from being accepted. The number was taken before that, hence connections()
            // also counts those whose handshake fails.
            spawn([this, fd, context, front, number] { serveConnection(fd, context, front, number); });
        }
    }

    void serveConnection(int fd, SSL_CTX* context, Front front, int number) {
        auto link = std::make_shared<Link>(fd, context);
        {
            std::lock_guard guard(lock_);
            // The link is listed before the handshake so that stop() can break it off there. The
            // list holds weak pointers, which let a finished connection close its socket while the
            // server still runs.
            links_.push_back(link);
        }
        if (!link->handshake()) return;
        if (front == Front::http2TLS) {
            auto h2 = std::make_shared<H2Connection>(*this, link, number);
            h2->run();
        } else {
            auto h1 = std::make_shared<H1Connection>(*this, link, number);
            h1->run();
        }
    }

    // ---- requests ----

    void record(const Request& request) {
        std::lock_guard guard(lock_);
        records_.push_back(
            {request.method, request.target, request.headers, request.connection, request.http2, request.http3});
    }

    // Creates the session at its first mention, whichever request that is, and starts its
    // application at once. A download may thus arrive before its upload or after it and finds the
    // same queues. Sessions stay in the map until the server goes.
    std::shared_ptr<Session> session(const std::string& id) {
        std::lock_guard guard(lock_);
        auto& session = sessions_[id];
        if (!session) {
            session = std::make_shared<Session>(stopping_);
            startApplication(session);
        }
        return session;
    }
    std::shared_ptr<Session> anonymousSession() {
        auto session = std::make_shared<Session>(stopping_);
        std::lock_guard guard(lock_);
        startApplication(session);
        return session;
    }
    // Under lock_.
    void startApplication(const std::shared_ptr<Session>& session) {
        if (stopping_) return;
        // The thread is added directly, as spawn() would lock lock_ a second time. It holds the
        // session by shared_ptr, which keeps an anonymous one alive after the request that made
        // it.
        threads_.emplace_back([this, session] {
            if (application_ == Application::echo) {
                while (auto bytes = session->upstream.next()) session->downstream.push(std::move(*bytes));
                // Reached once upstream has ended or failed or the server stops. A download then
                // sees an ordinary end, unless its own end or failure came first.
                session->downstream.end();
            } else {
                vless(*session);
            }
        });
    }

    // The path's pieces after the configured path: the session identifier and the sequence number.
    std::optional<std::vector<std::string>> pieces(const std::string& target) {
        // For the path "/xhttp" the target "/xhttp/abc/3?x=1" loses its query, then is cut from
        // position 6: the empty piece before the slash is skipped, and "abc" and "3" remain. The
        // bare path gives an empty list, another prefix gives none.
        const std::string path = target.substr(0, target.find('?'));
        if (path.rfind(path_, 0) != 0) return std::nullopt;
        std::vector<std::string> out;
        std::size_t start = path_.size();
        while (start < path.size()) {
            const std::size_t slash = path.find('/', start);
            const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (!piece.empty()) out.push_back(piece);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return out;
    }

    // Runs on a thread of its own and may block. The order of the tests matters: CONNECT and gRPC
    // calls are told apart before the path is split, since their targets need not start with the
    // configured path. After that the count of pieces decides: none is a tunnel, one a streamed
    // upload or a GET download, two a numbered packet.
    void handle(Request request, const std::shared_ptr<Response>& response) {
        // Recorded before the stall, so a test can see that a request arrived even if it gets no
        // answer.
        record(request);
        if (behaviour_.stall) {
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        if (request.method == "CONNECT") return tunnel(request, *response, anonymousSession());
        const auto type = request.headers.find("content-type");
        if (request.http2 && request.method == "POST" && type != request.headers.end() &&
            type->second.rfind("application/grpc", 0) == 0 && request.target.ends_with("/Tun"))
            return gun(request, *response, anonymousSession());
        const auto parts = pieces(request.target);
        if (!parts || parts->size() > 2) {
            response->head(404, false);
            response->end();
            return;
        }
        if (request.method == "GET" && parts->size() == 1) return download(*response, session(parts->front()));
        if (parts->empty()) return tunnel(request, *response, anonymousSession());
        if (parts->size() == 1) {
            // Stream-up: the body is the upload.
            auto target = session(parts->front());
            // The head goes out before the upload is read, so the client has its answer while it
            // is still sending.
            response->head(200, true);
            while (auto bytes = request.body->next()) target->upstream.push(std::move(*bytes));
            // An upload that broke off leaves upstream open, so the session can go on with another
            // request. A whole one ends it, and the application then finishes the download.
            if (!request.body->failed()) target->upstream.end();
            response->end();
            return;
        }
        Bytes packet;
        while (auto bytes = request.body->next()) packet.insert(packet.end(), bytes->begin(), bytes->end());
        const int64_t seq = std::stoll((*parts)[1]);
        // The packet is dropped before the session sees it, so the sequence keeps waiting at this
        // number and later packets stay in early.
        if (behaviour_.resetPost && *behaviour_.resetPost == seq) return response->reset();
        session(parts->front())->packet(seq, std::move(packet));
        // The configured status is sent after the packet has been taken in, so a status that means
        // an error still comes with delivered bytes.
        response->head(behaviour_.postStatus, false);
        response->end();
    }

    // Stream-one and CONNECT: the request's body is the upload, the response's the download.
    void tunnel(const Request& request, Response& response, std::shared_ptr<Session> target) {
        std::shared_ptr<ByteQueue> body = request.body;
        // Upload and download have to move at the same time: with an echo the client may wait for
        // answers before it sends more. The reader thread takes the upload and the calling thread
        // writes the download.
        std::thread reader([body, target] {
            while (auto bytes = body->next()) target->upstream.push(std::move(*bytes));
            target->upstream.end(body->failed());
        });
        download(response, target);
        // Once the download is over, the reader may still wait for a client that keeps its request
        // open. Ending the body releases it, as join() would otherwise wait with it. If the body
        // had already ended, this does nothing.
        body->end(true);
        reader.join();
    }

    // A gRPC "gun" call: every message of the request is a Hunk (field 1, its bytes) of the upload,
    // and every piece of the download goes back as one.
    static std::optional<Bytes> gunHunkData(const Bytes& message) {
        if (message.empty()) return Bytes{};
        if (message[0] != 0x0A) return std::nullopt;
        std::size_t at = 1, length = 0;
        // The length comes in groups of 7 bits, lowest first, with the top bit set while more
        // follow. AC 02 gives 0x2C plus 2 shifted by 7, so 44 + 256 = 300. The shift limit stops
        // after five bytes.
        for (int shift = 0; at < message.size() && shift < 35; shift += 7) {
            const uint8_t b = message[at++];
            length |= std::size_t(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        // Compared by subtraction because at is at most the size here, whereas adding a huge
        // length to at could wrap around. A message that is cut short yields none, and the caller
        // skips it.
        if (message.size() - at < length) return std::nullopt;
        return Bytes(message.begin() + long(at), message.begin() + long(at + length));
    }
    // The reverse of gunHunkData with the gRPC prefix in front: a zero flag for uncompressed and
    // the length in four bytes, highest first. For 300 bytes of data the length is written AC 02,
    // the hunk has 303 bytes and the prefix reads 00 00 00 01 2F.
    static Bytes gunMessage(const Bytes& data) {
        Bytes hunk{0x0A};
        for (std::size_t n = data.size();; n >>= 7) {
            if (n < 0x80) {
                hunk.push_back(uint8_t(n));
                break;
            }
            hunk.push_back(uint8_t((n & 0x7F) | 0x80));
        }
        hunk.insert(hunk.end(), data.begin(), data.end());
        Bytes framed{0, uint8_t(hunk.size() >> 24), uint8_t(hunk.size() >> 16), uint8_t(hunk.size() >> 8), uint8_t(hunk.size())};
        framed.insert(framed.end(), hunk.begin(), hunk.end());
        return framed;
    }
    void gun(const Request& request, Response& response, std::shared_ptr<Session> target) {
        std::shared_ptr<ByteQueue> body = request.body;
        std::thread reader([body, target] {
            Bytes held;
            while (auto bytes = body->next()) {
                held.insert(held.end(), bytes->begin(), bytes->end());
                // A piece of the body may hold part of a message or several of them. held keeps
                // the rest until the five prefix bytes and the whole message are there; the inner
                // loop then takes out as many as are complete.
                while (held.size() >= 5) {
                    const std::size_t length = (std::size_t(held[1]) << 24) | (std::size_t(held[2]) << 16) |
                                               (std::size_t(held[3]) << 8) | std::size_t(held[4]);
                    if (held.size() - 5 < length) break;
                    const Bytes message(held.begin() + 5, held.begin() + 5 + long(length));
                    held.erase(held.begin(), held.begin() + 5 + long(length));
                    if (auto data = gunHunkData(message); data && !data->empty()) target->upstream.push(std::move(*data));
                }
            }
            target->upstream.end(body->failed());
        });
        // Set before the head goes out, because the client can leave from then on. Ending both
        // queues wakes the loop below as well as the application.
        response.onGone = [target] {
            target->downstream.end(true);
            target->upstream.end(true);
        };
        response.headFields = {{"content-type", "application/grpc"}};
        response.head(200, true);
        while (auto bytes = target->downstream.next())
            if (!response.body(gunMessage(*bytes))) break;
        if (!target->downstream.failed()) response.end();
        body->end(true);
        reader.join();
    }

    void download(Response& response, const std::shared_ptr<Session>& target) {
        // Losing the download ends the whole session: the failed downstream releases the loop
        // below, and the failed upstream stops the application. Packet uploads do not end upstream
        // themselves, so for them this is what finishes the application before the server stops.
        response.onGone = [target] {
            target->downstream.end(true);
            target->upstream.end(true);
        };
        response.head(200, true);
        std::size_t sent = 0;
        while (auto bytes = target->downstream.next()) {
            // Cuts at the exact byte. With a limit of 1000 and 900 sent, a piece of 300 is
            // shortened to 100 before the connection closes. sent stays below the limit in this
            // loop, so the subtraction cannot wrap.
            if (behaviour_.closeDownloadAfter && sent + bytes->size() >= *behaviour_.closeDownloadAfter) {
                bytes->resize(*behaviour_.closeDownloadAfter - sent);
                response.body(*bytes);
                response.closeConnection();
                return;
            }
            sent += bytes->size();
            if (!response.body(*bytes)) return;
        }
        // A failed downstream means that the client has gone or the session was given up, so the
        // answer is left without a proper end.
        if (!target->downstream.failed()) response.end();
    }

    // ---- VLESS behind a session: the request header, a TCP connection to its destination, both ways ----

    void vless(Session& session) {
        Bytes in;
        auto need = [&](std::size_t count) {
            while (in.size() < count) {
                auto bytes = session.upstream.next();
                if (!bytes) return false;
                in.insert(in.end(), bytes->begin(), bytes->end());
            }
            return true;
        };
        // The fixed start is 18 bytes: the version, 16 bytes of user ID and the length of the
        // addons. The addons themselves are skipped; behind them come one byte of command, two of
        // port, highest first, and one of address type. 01 BB gives port 443.
        if (!need(18)) return session.downstream.end();
        const std::size_t addons = in[17];
        if (!need(18 + addons + 4)) return session.downstream.end();
        std::size_t at = 18 + addons;
        const uint8_t command = in[at];
        const uint16_t port = uint16_t(in[at + 1] << 8 | in[at + 2]);
        const uint8_t kind = in[at + 3];
        at += 4;
        std::string host;
        // need() comes before the reads it covers, and the && keeps that order, as in[at] must
        // exist before it is used as a length. An unknown type or a short address leaves host
        // empty, which the check below refuses.
        if (kind == 1 && need(at + 4)) {
            host = std::to_string(in[at]) + "." + std::to_string(in[at + 1]) + "." + std::to_string(in[at + 2]) + "." +
                   std::to_string(in[at + 3]);
            at += 4;
        } else if (kind == 2 && need(at + 1) && need(at + 1 + in[at])) {
            host.assign(in.begin() + long(at) + 1, in.begin() + long(at) + 1 + in[at]);
            at += 1 + in[at];
        }
        if (command != 1 || host.empty() || !userMatches(std::span<const uint8_t>(in.data() + 1, 16))) {
            noteProblem("a VLESS request the server does not take");
            return session.downstream.end();
        }
        in.erase(in.begin(), in.begin() + long(at));
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int destination = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
            ::connect(destination, found->ai_addr, found->ai_addrlen) != 0) {
            if (found) ::freeaddrinfo(found);
            ::close(destination);
            noteProblem("the destination " + host + ":" + std::to_string(port) + " did not connect");
            return session.downstream.end();
        }
        ::freeaddrinfo(found);
        // The reply head, version 0 and no addons, is pushed before the thread that reads the
        // destination starts, so it precedes the destination's bytes.
        session.downstream.push(Bytes{0, 0});
        std::thread back([&session, destination] {
            uint8_t buffer[65536];
            for (ssize_t n; (n = ::read(destination, buffer, sizeof buffer)) > 0;)
                session.downstream.push(Bytes(buffer, buffer + n));
            session.downstream.end();
        });
        auto sendAll = [destination](const Bytes& bytes) {
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t n = ::send(destination, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                // A destination that no longer takes bytes is not reported. The upload goes on
                // being drained, and the end of the session follows from the reading thread.
                if (n <= 0) return;
                sent += std::size_t(n);
            }
        };
        // The rest of the first pieces behind the header goes first, then what arrives later,
        // which keeps the upload in order.
        sendAll(in);
        while (auto bytes = session.upstream.next()) sendAll(*bytes);
        ::shutdown(destination, session.upstream.failed() ? SHUT_RDWR : SHUT_WR);
        // Joined before the close, so the reader is not left with a descriptor number that may be
        // reused, and because it refers to session and downstream. After a normal upload just the
        // writing side was shut, so the destination can still finish its answer; after a failed
        // one both sides were, which ends the read.
        back.join();
        ::close(destination);
    }

    bool userMatches(std::span<const uint8_t> id) {
        std::string hex;
        static constexpr char digits[] = "0123456789abcdef";
        // Writes the 16 bytes as UUID text, with hyphens before bytes 4, 6, 8 and 10, which gives
        // groups of 8, 4, 4, 4 and 12 digits. The configured user is put in lower case for the
        // comparison, so its own case does not matter.
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
            hex += digits[id[i] >> 4];
            hex += digits[id[i] & 15];
        }
        std::string user = vlessUser_;
        std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return hex == user;
    }

    // ---- HTTP/1.1 ----

    class H1Connection : public std::enable_shared_from_this<H1Connection> {
    public:
        H1Connection(Core& server, std::shared_ptr<Link> link, int number)
            : server_(server), link_(std::move(link)), number_(number) {}

        void run() {
            // The callback holds the connection by shared_ptr for as long as the loop runs.
            auto self = shared_from_this();
            link_->run([self](std::span<const uint8_t> bytes) { self->received(bytes); }, server_.stopping_);
            std::deque<std::shared_ptr<H1Response>> responses;
            {
                std::lock_guard guard(lock_);
                // Taking the list out also breaks a cycle, since the connection owns its responses
                // and they own it. gone() is called after the lock is released because it runs the
                // handler's callback.
                responses = std::exchange(responses_, {});
                gone_ = true;
            }
            // A request body still under way when the connection goes counts as failed, which
            // wakes the handler that reads it.
            if (body_) body_->end(true);
            for (auto& response : responses) response->gone();
        }

    private:
        class H1Response : public Response {
        public:
            H1Response(std::shared_ptr<H1Connection> connection, bool closes)
                : connection_(std::move(connection)), closes_(closes) {}
            void head(int status, bool hasBody) override {
                chunked_ = hasBody;
                const std::string text = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" +
                                         (hasBody ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 0\r\n") +
                                         (closes_ ? "Connection: close\r\n" : "") + "\r\n";
                connection_->write(this, Bytes(text.begin(), text.end()));
            }
            bool body(const Bytes& bytes) override {
                // An empty piece must not be written: a chunk of size zero is what ends a chunked
                // body.
                if (bytes.empty()) return !isGone();
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
                Bytes chunk(size, size + std::strlen(size));
                chunk.insert(chunk.end(), bytes.begin(), bytes.end());
                chunk.push_back('\r');
                chunk.push_back('\n');
                connection_->write(this, chunk);
                return !isGone();
            }
            void end() override {
                if (chunked_) connection_->write(this, Bytes{'0', '\r', '\n', '\r', '\n'});
                connection_->ended(this, closes_);
            }
            void reset() override { connection_->link_->closeNow(); }
            void closeConnection() override { connection_->link_->closeAfterWrites(); }
            void gone() {
                std::function<void()> handler;
                {
                    std::lock_guard guard(lock_);
                    if (gone_) return;
                    gone_ = true;
                    // Copied out under the lock and called without it, so the callback may take
                    // other locks. The flag makes it run once.
                    handler = onGone;
                }
                if (handler) handler();
            }
            bool isGone() {
                std::lock_guard guard(lock_);
                return gone_;
            }

            Bytes pending;
            bool finished = false;

        private:
            std::shared_ptr<H1Connection> connection_;
            bool closes_;
            bool chunked_ = false;
            std::mutex lock_;
            bool gone_ = false;
        };

        // Answers go out in the order of the requests; a later one waits in its own buffer.
        void write(H1Response* response, const Bytes& bytes) {
            // lock_ stays held while the bytes go to the link. Otherwise ended() could move the
            // turn to the next response in between, and bytes could go out in the wrong order.
            std::lock_guard guard(lock_);
            if (!responses_.empty() && responses_.front().get() == response) link_->write(bytes);
            else response->pending.insert(response->pending.end(), bytes.begin(), bytes.end());
        }
        void ended(H1Response* response, bool closes) {
            std::lock_guard guard(lock_);
            response->finished = true;
            // One end can release several answers. If the second request finished first, its bytes
            // wait in pending; when the first one ends, they are written, and the loop then
            // removes the second as well. A response at the front that is not finished writes
            // directly from then on.
            while (!responses_.empty() && responses_.front()->finished) {
                responses_.pop_front();
                if (!responses_.empty()) {
                    link_->write(responses_.front()->pending);
                    responses_.front()->pending.clear();
                }
            }
            if (closes) link_->closeAfterWrites();
        }

        // Runs on the link's thread, which alone uses the parser's fields, so they need no lock.
        // No body_ means that a head is awaited, a set remaining_ means a body of known length,
        // and otherwise the body is chunked. The loop goes on after a complete request, which
        // handles several requests sent back to back.
        void received(std::span<const uint8_t> bytes) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            for (;;) {
                if (!body_) {
                    static constexpr uint8_t end[] = {'\r', '\n', '\r', '\n'};
                    const auto found = std::search(buffer_.begin(), buffer_.end(), std::begin(end), std::end(end));
                    if (found == buffer_.end()) return;
                    const std::string head(buffer_.begin(), found);
                    buffer_.erase(buffer_.begin(), found + 4);
                    startRequest(head);
                    continue;
                }
                if (remaining_) {
                    if (buffer_.empty()) return;
                    const auto take = std::min<std::size_t>(*remaining_, buffer_.size());
                    body_->push(Bytes(buffer_.begin(), buffer_.begin() + long(take)));
                    buffer_.erase(buffer_.begin(), buffer_.begin() + long(take));
                    *remaining_ -= take;
                    if (*remaining_ == 0) finishBody();
                    continue;
                }
                // Chunked.
                if (chunkLeft_ > 0) {
                    if (buffer_.empty()) return;
                    const auto take = std::min<std::size_t>(chunkLeft_, buffer_.size());
                    body_->push(Bytes(buffer_.begin(), buffer_.begin() + long(take)));
                    buffer_.erase(buffer_.begin(), buffer_.begin() + long(take));
                    chunkLeft_ -= take;
                    continue;
                }
                // For "5", "hello", "0" and an empty line: "5" sets chunkLeft_ to 5, the data is
                // taken above, the empty line behind it clears afterChunk_, "0" sets
                // lastChunkSeen_ and the next empty line finishes the body.
                static constexpr uint8_t crlf[] = {'\r', '\n'};
                const auto found = std::search(buffer_.begin(), buffer_.end(), std::begin(crlf), std::end(crlf));
                if (found == buffer_.end()) return;
                const std::string line(buffer_.begin(), found);
                buffer_.erase(buffer_.begin(), found + 2);
                if (afterChunk_) {
                    afterChunk_ = false;  // the line break after a chunk's data
                    if (!line.empty()) server_.noteProblem("a chunk not followed by CR LF");
                    continue;
                }
                // Fields may follow the last chunk. They are skipped until the empty line that
                // closes the body.
                if (lastChunkSeen_) {
                    if (line.empty()) finishBody();
                    continue;
                }
                const std::size_t size = std::stoul(line, nullptr, 16);
                if (size == 0) lastChunkSeen_ = true;
                else {
                    chunkLeft_ = size;
                    afterChunk_ = true;
                }
            }
        }

        void startRequest(const std::string& head) {
            Request request;
            request.connection = number_;
            std::size_t lineEnd = head.find("\r\n");
            const std::string first = head.substr(0, lineEnd);
            const std::size_t space = first.find(' ');
            request.method = first.substr(0, space);
            // The target lies between the first and the last space. In "POST /xhttp/a/0 HTTP/1.1"
            // these are at 4 and 15, so 10 characters are taken from position 5.
            request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
            while (lineEnd != std::string::npos) {
                const std::size_t start = lineEnd + 2;
                lineEnd = head.find("\r\n", start);
                const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                // Names are put in lower case because HTTP/1.1 leaves their case open while the
                // lookups here and in handle() use lower case.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                std::size_t valueStart = colon + 1;
                while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
                request.headers[name] = line.substr(valueStart);
            }
            body_ = std::make_shared<ByteQueue>(server_.stopping_);
            request.body = body_;
            remaining_.reset();
            chunkLeft_ = 0;
            afterChunk_ = lastChunkSeen_ = false;
            closes_ = request.headers["connection"] == "close";
            // A given length wins over chunked encoding. With neither, the request has no body and
            // is finished at the end of this method.
            if (request.headers.count("content-length")) remaining_ = std::stoul(request.headers["content-length"]);
            else if (request.headers["transfer-encoding"].find("chunked") == std::string::npos) remaining_ = 0;
            auto response = std::make_shared<H1Response>(shared_from_this(), closes_);
            {
                std::lock_guard guard(lock_);
                // Queued before the handler starts: the order of the answers is thus that of the
                // requests, however the handler threads are scheduled.
                responses_.push_back(response);
            }
            Core& server = server_;
            server_.spawn([&server, request, response] { server.handle(request, response); });
            if (remaining_ && *remaining_ == 0) finishBody();
        }

        void finishBody() {
            body_->end();
            // Drops just this side's reference; the handler still has the queue and reads what is
            // left. An empty body_ tells received() to look for the next head.
            body_.reset();
            remaining_.reset();
        }

        Core& server_;
        std::shared_ptr<Link> link_;
        const int number_;
        Bytes buffer_;
        std::shared_ptr<ByteQueue> body_;
        std::optional<std::size_t> remaining_;
        std::size_t chunkLeft_ = 0;
        bool afterChunk_ = false;
        bool lastChunkSeen_ = false;
        bool closes_ = false;
        std::mutex lock_;
        std::deque<std::shared_ptr<H1Response>> responses_;
        bool gone_ = false;
    };

    // ---- HTTP/3 ----

    uint16_t addHTTP3Front() {
        test::QuicTestServerConfig config = test::http3ServerConfig(100);
        config.streamWindow = 1 << 20;
        config.connectionWindow = 8 << 20;
        // The front is made first because the server calls into it, and it gets the server's
        // address right after. Clients learn the port when this method returns, by which time
        // quic_ is set.
        auto front = std::make_unique<H3Front>(*this);
        auto quic = std::make_unique<test::QuicTestServer>(config, front.get());
        front->attach(*quic);
        const uint16_t port = quic->port();
        std::lock_guard guard(lock_);
        h3Fronts_.push_back(std::move(front));
        quicServers_.push_back(std::move(quic));
        return port;
    }

    // Requests on the QUIC server's thread, each handled on a thread of the XHTTP server's own; answers
    // go back to the QUIC server's thread as posted work.
    class H3Front final : public test::QuicTestApplication {
    public:
        explicit H3Front(Core& server) : server_(server) {}
        void attach(test::QuicTestServer& quic) { quic_ = &quic; }

        void streamData(test::QuicTestLink& link, int64_t id, const uint8_t* data, std::size_t size, bool fin) override {
            // The bytes count as consumed before the handler has read them. A slow handler
            // therefore does not hold back the client; its body queue grows instead.
            link.consumed(id, size);
            // The key pairs the connection's serial with the stream, since stream numbers repeat
            // from one connection to the next.
            H3Stream& stream = streams_[{link.serial(), id}];
            stream.frames.feed(
                data, size,
                [&](const Bytes& block) {
                    // Just the first header block of a stream starts a request. A later one holds
                    // trailers and is ignored.
                    if (!stream.response) begin(link, id, stream, block);
                },
                [&](const uint8_t* bytes, std::size_t count) {
                    if (stream.body) stream.body->push(Bytes(bytes, bytes + count));
                });
            if (fin && stream.body) stream.body->end();
        }
        void streamClosed(test::QuicTestLink& link, int64_t id) override {
            auto it = streams_.find({link.serial(), id});
            if (it == streams_.end()) return;
            gone(it->second);
            streams_.erase(it);
        }
        void datagram(test::QuicTestLink&, const uint8_t*, std::size_t) override {}
        void connectionClosed(test::QuicTestLink& link) override {
            for (auto it = streams_.begin(); it != streams_.end();) {
                if (it->first.first != link.serial()) {
                    ++it;
                    continue;
                }
                gone(it->second);
                it = streams_.erase(it);
            }
            numbers_.erase(link.serial());
        }

    private:
        // What the response and the QUIC thread share; the flags are read from the handler's thread.
        struct Shared {
            std::atomic<bool> gone{false};
            std::atomic<bool> ended{false};
        };

        class H3Response final : public Response {
        public:
            H3Response(test::QuicTestServer& quic, uint64_t serial, int64_t id, std::shared_ptr<Shared> shared)
                : quic_(quic), serial_(serial), id_(id), shared_(std::move(shared)) {}
            void head(int status, bool hasBody) override {
                if (!hasBody) shared_->ended = true;
                write(test::h3wire::statusHead(status), !hasBody);
            }
            bool body(const Bytes& bytes) override {
                // Larger pieces are split into frames of at most 65536 bytes: 150000 bytes become
                // two of that size and one of 18928. Nothing waits for the client here, as the
                // frames are posted to the QUIC thread.
                for (std::size_t at = 0; at < bytes.size(); at += 65536) {
                    const auto end = bytes.begin() + long(std::min(bytes.size(), at + 65536));
                    write(test::h3wire::frame(0x00, Bytes(bytes.begin() + long(at), end)), false);
                }
                return !shared_->gone;
            }
            void end() override {
                // Set before the end is posted, so that when the stream closes as a result,
                // H3Front::gone does not mistake it for a lost client.
                shared_->ended = true;
                write({}, true);
            }
            void reset() override {
                // Later writes of this response are dropped from here on. As the flag is already
                // set, the close that follows the reset does not call onGone.
                shared_->gone = true;
                const int64_t id = id_;
                quic_.postTo(serial_, [id](test::QuicTestLink& link) { link.resetStream(id, 0x10c); });
            }
            void closeConnection() override {
                quic_.postTo(serial_, [](test::QuicTestLink& link) { link.close(0x100); });
            }
            void gone() {
                if (shared_->gone.exchange(true)) return;
                if (onGone) onGone();
            }

        private:
            void write(Bytes bytes, bool fin) {
                if (shared_->gone) return;
                const int64_t id = id_;
                // Handlers run on other threads, so they leave the link to the QUIC thread. The
                // work names the connection by its serial instead of keeping a pointer to a link
                // that may be gone when it runs.
                quic_.postTo(serial_, [id, bytes = std::move(bytes), fin](test::QuicTestLink& link) mutable {
                    link.write(id, std::move(bytes), fin);
                });
            }

            test::QuicTestServer& quic_;
            const uint64_t serial_;
            const int64_t id_;
            const std::shared_ptr<Shared> shared_;
        };

        struct H3Stream {
            test::h3wire::FrameReader frames;
            std::shared_ptr<ByteQueue> body;
            std::shared_ptr<H3Response> response;
            std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        };

        void begin(test::QuicTestLink& link, int64_t id, H3Stream& stream, const Bytes& block) {
            const std::optional<test::h3wire::Fields> fields = test::h3wire::decodeHead(block);
            if (!fields) {
                server_.noteProblem("an HTTP/3 head that did not decode");
                link.resetStream(id, 0x10c);
                return;
            }
            Request request;
            request.connection = number(link.serial());
            request.http3 = true;
            for (const auto& [name, value] : *fields) {
                if (name == ":method") request.method = value;
                else if (name == ":path") request.target = value;
                else if (name == ":authority") request.headers["host"] = value;
                else if (!name.starts_with(":")) request.headers[name] = value;
            }
            stream.body = std::make_shared<ByteQueue>(server_.stopping_);
            request.body = stream.body;
            stream.response = std::make_shared<H3Response>(*quic_, link.serial(), id, stream.shared);
            Core& server = server_;
            server_.spawn([&server, request, response = stream.response] { server.handle(request, response); });
        }

        // A stream that closes before its answer ended was reset or lost with its connection.
        static void gone(H3Stream& stream) {
            if (stream.body) stream.body->end(true);
            if (stream.response && !stream.shared->ended) stream.response->gone();
        }

        int number(uint64_t serial) {
            auto& number = numbers_[serial];
            // A new map entry starts at 0, which marks a connection not yet numbered. A QUIC
            // connection is thus counted at its first decoded request, from the same counter as
            // the TCP ones.
            if (number == 0) {
                std::lock_guard guard(server_.lock_);
                number = ++server_.connectionCount_;
            }
            return number;
        }

        Core& server_;
        test::QuicTestServer* quic_ = nullptr;
        // On the QUIC server's thread only.
        std::map<std::pair<uint64_t, int64_t>, H3Stream> streams_;
        std::map<uint64_t, int> numbers_;
    };

    // ---- HTTP/2 ----

    class H2Connection : public std::enable_shared_from_this<H2Connection> {
    public:
        H2Connection(Core& server, std::shared_ptr<Link> link, int number)
            : server_(server), link_(std::move(link)), number_(number) {}

        void run() {
            // The server's settings have to be the first frame it sends, so they are queued before
            // the loop reads anything. They allow 16 MiB per stream, and the window update adds 1
            // GiB for the connection, so uploads are hardly slowed by flow control.
            Bytes opening = HTTP2Frame::encoded(HTTP2Frame::settings({{HTTP2PeerSettings::initialWindowSizeID, 1u << 24},
                                                                      {HTTP2PeerSettings::maxConcurrentStreamsID, 250}}));
            HTTP2Frame::appendEncoded(opening, HTTP2Frame::windowUpdate(0, 1u << 30));
            link_->write(opening);
            auto self = shared_from_this();
            link_->run([self](std::span<const uint8_t> bytes) { self->received(bytes); }, server_.stopping_);
            std::map<uint32_t, std::shared_ptr<H2Stream>> streams;
            {
                std::lock_guard guard(lock_);
                // Set with the streams taken out under the same lock; writers waiting for a window
                // wake and give up. The streams are told after the lock is released, since
                // H2Stream::gone takes it, and emptying the map breaks the cycle between
                // connection and streams.
                closed_ = true;
                streams = std::exchange(streams_, {});
                windows_.notify_all();
            }
            for (auto& [id, stream] : streams) stream->gone();
        }

    private:
        struct H2Stream : Response {
            H2Stream(std::shared_ptr<H2Connection> connection, uint32_t id, int64_t window)
                : connection_(std::move(connection)), id_(id), window_(window) {}

            void head(int status, bool hasBody) override {
                std::vector<HTTP2HeaderField> fields{{":status", std::to_string(status)}};
                for (const auto& [name, value] : headFields) fields.push_back({name, value});
                const Bytes block = encodeHeaderBlock(fields);
                // The frames of one header block are gathered and queued in a single write. HTTP/2
                // allows no other frame between them, and handlers of other streams write to the
                // same link.
                Bytes wire;
                for (const auto& frame : HTTP2Frame::headerBlockFrames(id_, block, !hasBody, 16384))
                    HTTP2Frame::appendEncoded(wire, frame);
                connection_->link_->write(wire);
            }
            bool body(const Bytes& bytes) override {
                std::size_t at = 0;
                while (at < bytes.size()) {
                    int64_t take = 0;
                    {
                        std::unique_lock guard(connection_->lock_);
                        // A window can be negative after the client has lowered its initial size,
                        // hence the test for <= 0. The wait is sliced because stopping_ changes
                        // without a notification.
                        while (!isGoneLocked() && (window_ <= 0 || connection_->sendWindow_ <= 0))
                            connection_->windows_.wait_for(guard, std::chrono::milliseconds(100));
                        if (isGoneLocked()) return false;
                        // The least of the rest, the frame size and both windows. 20000 bytes with
                        // both windows at 65535 go out as 16384 and 3616, which leaves 45535 in
                        // each. The amount is taken off under the lock, so parallel streams cannot
                        // spend the same credit twice.
                        take = std::min<int64_t>({int64_t(bytes.size() - at), 16384, window_, connection_->sendWindow_});
                        window_ -= take;
                        connection_->sendWindow_ -= take;
                    }
                    HTTP2Frame frame{HTTP2Frame::data, 0, id_,
                                     Bytes(bytes.begin() + long(at), bytes.begin() + long(at) + take)};
                    connection_->link_->write(HTTP2Frame::encoded(frame));
                    at += std::size_t(take);
                }
                return true;
            }
            void end() override {
                connection_->link_->write(HTTP2Frame::encoded(HTTP2Frame{HTTP2Frame::data, HTTP2Frame::endStream, id_, {}}));
            }
            void reset() override {
                connection_->link_->write(HTTP2Frame::encoded(HTTP2Frame::rstStream(id_, 8)));
                gone();
            }
            void closeConnection() override { connection_->link_->closeAfterWrites(); }

            void gone() {
                std::function<void()> handler;
                {
                    std::lock_guard guard(connection_->lock_);
                    if (gone_) return;
                    gone_ = true;
                    handler = onGone;
                    connection_->windows_.notify_all();
                }
                if (body_) body_->end(true);
                if (handler) handler();
            }
            // Under the connection's lock.
            bool isGoneLocked() const { return gone_ || connection_->closed_ || connection_->server_.stopping_; }

            std::shared_ptr<H2Connection> connection_;
            uint32_t id_;
            int64_t window_;  // under the connection's lock
            bool gone_ = false;
            std::shared_ptr<ByteQueue> body_;
        };

        void received(std::span<const uint8_t> bytes) {
            if (prefaceLeft_ > 0) {
                // The client's opening 24 bytes are skipped without being compared. They may come
                // split over several reads, so the count is kept between calls.
                const std::size_t skip = std::min(prefaceLeft_, bytes.size());
                prefaceLeft_ -= skip;
                bytes = bytes.subspan(skip);
            }
            reader_.append(bytes);
            while (auto frame = reader_.nextFrame()) handle(*frame);
        }

        void handle(const HTTP2Frame& frame) {
            switch (frame.type) {
            case HTTP2Frame::settingsType:
                if (frame.flags & HTTP2Frame::ack) return;
                for (const auto& [id, value] : HTTP2Frame::settingsEntries(frame)) {
                    if (id != HTTP2PeerSettings::initialWindowSizeID) continue;
                    std::lock_guard guard(lock_);
                    // A new initial size applies to open streams as a difference, not as a fresh
                    // value. From 65535 to 1048576 the change is 983041, so a stream with 60000
                    // left gets 1043041. The connection's own window is not touched, as HTTP/2
                    // changes it by window updates alone.
                    const int64_t change = int64_t(value) - peerWindow_;
                    peerWindow_ = value;
                    for (auto& [streamID, stream] : streams_) stream->window_ += change;
                    windows_.notify_all();
                }
                link_->write(HTTP2Frame::encoded(HTTP2Frame::settingsAck()));
                return;
            case HTTP2Frame::ping:
                // An acknowledgement is not answered, as two peers would otherwise send pings back
                // and forth without end.
                if (!(frame.flags & HTTP2Frame::ack))
                    link_->write(HTTP2Frame::encoded(HTTP2Frame{HTTP2Frame::ping, HTTP2Frame::ack, 0, frame.payload}));
                return;
            case HTTP2Frame::windowUpdateType: {
                const uint32_t increment = HTTP2Frame::windowIncrement(frame.payload);
                std::lock_guard guard(lock_);
                if (frame.streamID == 0) sendWindow_ += increment;
                else if (auto it = streams_.find(frame.streamID); it != streams_.end()) it->second->window_ += increment;
                windows_.notify_all();
                return;
            }
            case HTTP2Frame::headers:
            case HTTP2Frame::continuation: {
                if (frame.type == HTTP2Frame::headers) {
                    block_.clear();
                    blockStream_ = frame.streamID;
                    // The end of the stream is flagged on the HEADERS frame, not on CONTINUATION,
                    // so it is kept until the block is complete.
                    blockEnds_ = frame.flags & HTTP2Frame::endStream;
                }
                const auto content = frame.type == HTTP2Frame::headers
                                         ? HTTP2Frame::contentPayload(frame.type, frame.flags, frame.payload)
                                         : std::span<const uint8_t>(frame.payload);
                block_.insert(block_.end(), content.begin(), content.end());
                if (frame.flags & HTTP2Frame::endHeaders) headersDone();
                return;
            }
            case HTTP2Frame::data: {
                const auto content = HTTP2Frame::contentPayload(frame.type, frame.flags, frame.payload);
                std::shared_ptr<H2Stream> stream = find(frame.streamID);
                if (stream && stream->body_) stream->body_->push(Bytes(content.begin(), content.end()));
                if (!frame.payload.empty()) {
                    // The credit counts the whole payload, since padding uses up the window too.
                    // It is given back at once and also for unknown streams, as the connection's
                    // window would otherwise shrink with each of them. A stream that has ended
                    // needs none of its own.
                    Bytes credit = HTTP2Frame::encoded(HTTP2Frame::windowUpdate(0, uint32_t(frame.payload.size())));
                    if (stream && !(frame.flags & HTTP2Frame::endStream))
                        HTTP2Frame::appendEncoded(credit, HTTP2Frame::windowUpdate(frame.streamID, uint32_t(frame.payload.size())));
                    link_->write(credit);
                }
                if ((frame.flags & HTTP2Frame::endStream) && stream && stream->body_) stream->body_->end();
                return;
            }
            case HTTP2Frame::rstStreamType:
                if (auto stream = find(frame.streamID)) stream->gone();
                return;
            case HTTP2Frame::goAwayType: link_->closeAfterWrites(); return;
            default: return;
            }
        }

        void headersDone() {
            std::vector<HTTP2HeaderField> fields;
            try {
                // Blocks of known streams are decoded too, although their fields go unused: HPACK
                // keeps a table over the whole connection that each block can change. After a
                // failed decode the table cannot be relied on, so the connection closes.
                fields = decoder_.decode(block_);
            } catch (...) {
                server_.noteProblem("a header block that did not decode");
                link_->closeNow();
                return;
            }
            // A second block on a stream holds trailers. It matters just as the possible end of
            // the body.
            if (auto existing = find(blockStream_)) {
                if (blockEnds_ && existing->body_) existing->body_->end();
                return;
            }
            Request request;
            request.connection = number_;
            request.http2 = true;
            for (const auto& field : fields) {
                if (field.name == ":method") request.method = field.value;
                else if (field.name == ":path") request.target = field.value;
                else if (field.name == ":authority") request.headers["host"] = field.value;
                else if (!field.name.starts_with(":")) request.headers[field.name] = field.value;
            }
            std::shared_ptr<H2Stream> stream;
            {
                std::lock_guard guard(lock_);
                // Created under the lock so that the starting window and the entry in the map
                // belong together. A settings change either comes before and is in peerWindow_, or
                // after and reaches the stream through the map.
                stream = std::make_shared<H2Stream>(shared_from_this(), blockStream_, peerWindow_);
                streams_[blockStream_] = stream;
            }
            stream->body_ = std::make_shared<ByteQueue>(server_.stopping_);
            request.body = stream->body_;
            if (blockEnds_) stream->body_->end();
            Core& server = server_;
            server_.spawn([&server, request, stream] { server.handle(request, stream); });
        }

        std::shared_ptr<H2Stream> find(uint32_t id) {
            std::lock_guard guard(lock_);
            auto it = streams_.find(id);
            return it == streams_.end() ? nullptr : it->second;
        }

        Core& server_;
        std::shared_ptr<Link> link_;
        const int number_;
        std::size_t prefaceLeft_ = 24;
        HTTP2FrameReader reader_{1 << 20};
        HPACKDecoder decoder_{1 << 20};
        Bytes block_;
        uint32_t blockStream_ = 0;
        bool blockEnds_ = false;
        std::mutex lock_;
        std::condition_variable windows_;
        // Streams stay here until the connection goes, even after their answer has ended. gone()
        // then runs for those as well, so a callback set by a download may be called after a
        // complete answer.
        std::map<uint32_t, std::shared_ptr<H2Stream>> streams_;
        int64_t peerWindow_ = 65535;
        int64_t sendWindow_ = 65535;
        bool closed_ = false;
    };

    const std::string path_;
    const Behaviour behaviour_;
    const Application application_;
    const std::string vlessUser_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<int> listeners_;
    std::vector<std::shared_ptr<SSL_CTX>> contexts_;
    std::vector<std::weak_ptr<Link>> links_;
    std::vector<std::thread> threads_;
    // The applications before their servers, which call them until they are gone.
    std::vector<std::unique_ptr<H3Front>> h3Fronts_;
    std::vector<std::unique_ptr<test::QuicTestServer>> quicServers_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::vector<RequestRecord> records_;
    int connectionCount_ = 0;
    std::string problem_;
};

XHTTPTestServer::XHTTPTestServer(std::string path, Behaviour behaviour, Application application, std::string vlessUser)
    : core_(std::make_unique<Core>(std::move(path), behaviour, application, std::move(vlessUser))) {}

// Defined here because Core is complete just in this file, which the unique_ptr needs in order to
// destroy it. Core's destructor stops the server.
XHTTPTestServer::~XHTTPTestServer() = default;

uint16_t XHTTPTestServer::addFront(Front front) { return core_->addFront(front); }
std::vector<RequestRecord> XHTTPTestServer::requests() { return core_->requests(); }
int XHTTPTestServer::connections() { return core_->connections(); }
std::string XHTTPTestServer::problem() { return core_->problem(); }
void XHTTPTestServer::stop() { core_->stop(); }

ProxyProfileDTO xhttpProfile(XHTTPTestServer::Front front, uint16_t port, XHTTPMode mode, std::optional<std::string> extra,
                             ProxyType type) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Lab";
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = port;
    ProxyStreamOptions stream;
    stream.transport = ProxyStreamOptions::Transport::xhttp;
    // Has to match the path the server was made with; "/xhttp" is the default of Core.
    stream.path = "/xhttp";
    stream.xhttpMode = mode;
    stream.xhttpExtra = std::move(extra);
    if (front != XHTTPTestServer::Front::http1) {
        stream.security = StreamSecurity::tls();
        profile.tls.serverName = "localhost";
        // The client is held to the protocol of the front for HTTP/1.1 and HTTP/3. For the HTTP/2
        // front the profile's list is left as it is.
        if (front == XHTTPTestServer::Front::http1TLS) profile.tls.alpn = {"http/1.1"};
        if (front == XHTTPTestServer::Front::http3) profile.tls.alpn = {"h3"};
    }
    profile.stream = stream;
    return profile;
}

// Extra settings that send the download to a second front while the upload stays with the
// profile's own. They ask for TLS, so port has to belong to a front that uses it. Both fronts
// should be of the same server, as that is where the sessions are shared.
std::string downloadFrom(uint16_t port) {
    return R"({"downloadSettings": {"network": "xhttp", "address": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "security": "tls", "tlsSettings": {"serverName": "localhost"}, "xhttpSettings": {"path": "/xhttp"}}})";
}

} // namespace muvelo::xhttptest
