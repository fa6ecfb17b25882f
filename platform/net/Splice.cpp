#include "platform/net/Splice.h"

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/net/detail/SocketConnection.h"

namespace muvelo::platform::net {

namespace {

// Moved per splice() call; the pipe holds up to its own capacity (64 KiB by default) at a time.
constexpr std::size_t kSpliceStep = 1024 * 1024;

std::shared_ptr<SocketConnection> spliceSocketOf(const std::shared_ptr<Connection>& c) {
    return std::dynamic_pointer_cast<SocketConnection>(c);
}

// Empty pipes of the event loop whose thread runs the calling splice: a splice takes one only while
// bytes are in flight, so an idle relay holds none, and a busy one takes and gives back the same few.
class SplicePipePool {
public:
    // False (errno set) when no pipe could be made.
    static bool take(int (&pipe)[2]) {
        auto& free = list();
        if (!free.pipes.empty()) {
            pipe[0] = free.pipes.back().first;
            pipe[1] = free.pipes.back().second;
            free.pipes.pop_back();
            return true;
        }
        return ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    }
    // `pipe` must be empty; it is closed when the pool is full.
    static void give(int (&pipe)[2]) {
        auto& free = list();
        if (free.pipes.size() < kPooled) free.pipes.emplace_back(pipe[0], pipe[1]);
        else closePipe(pipe);
        pipe[0] = pipe[1] = -1;
    }
    static void closePipe(int (&pipe)[2]) {
        for (int& fd : pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    static constexpr std::size_t kPooled = 4;
    struct Free {
        std::vector<std::pair<int, int>> pipes;
        ~Free() {
            for (auto [r, w] : pipes) {
                ::close(r);
                ::close(w);
            }
        }
    };
    static Free& list() {
        thread_local Free free;
        return free;
    }
};

}  // namespace

bool canSplice(const Connection& from, const Connection& to) {
    const auto* a = dynamic_cast<const SocketConnection*>(&from);
    const auto* b = dynamic_cast<const SocketConnection*>(&to);
    return a && b && a != b && a->spliceableParameters() && b->spliceableParameters();
}

void spliceRelay(std::shared_ptr<Connection> from, std::shared_ptr<Connection> to, runtime::SerialQueue queue,
                 SpliceCompletion completion, std::function<void()> sourceEnded, SpliceProgress progress) {
    auto source = spliceSocketOf(from);
    auto sink = spliceSocketOf(to);
    if (!from || !to || !canSplice(*from, *to)) {
        queue.async([completion = std::move(completion)] {
            if (completion) completion(0, NWError::posix(EINVAL));
        });
        return;
    }
    source->spliceTo(std::move(sink), std::move(queue), std::move(completion), std::move(sourceEnded), std::move(progress));
}

// The source is read through its own socket: the splice runs on the source's strand, where its
// socket is also closed, and ends first. A sink on the same event loop shares that strand: it is
// written and waited on through its own socket, which closes only between two steps of the splice,
// each of which looks at the sink's phase first. A sink on another loop is written through our own
// duplicate of its descriptor, waited on from our loop: a socket closed by its connection stays open
// for the splice until it ends, so no call ever reaches a reused number.
struct SocketConnection::Splice {
    Splice() = default;
    ~Splice() { SplicePipePool::closePipe(pipe); }
    std::weak_ptr<SocketConnection> from;
    std::shared_ptr<SocketConnection> to;
    // The sink's duplicate, only when the sink runs on another strand.
    std::unique_ptr<asio::posix::stream_descriptor> out;
    bool sameStrand = false;
    // Held only while bytes are in it or a read into it is tried.
    int pipe[2] = {-1, -1};
    std::size_t inPipe = 0;
    uint64_t moved = 0;
    std::optional<runtime::SerialQueue> queue;
    std::function<void(uint64_t, std::optional<NWError>)> completion;
    std::function<void()> sourceEnded;
    std::function<void(uint64_t, bool)> progress;
    uint64_t told = 0;
    bool toldWaitsForSink = false;
    bool finished = false;
    // While the bytes read before the splice are still being sent, nothing may be spliced past them.
    bool sendingBuffered = false;
    // Told before the sink is half-closed, so nothing that answers the half-close is seen first.
    void tellSourceEnded() {
        if (auto told = std::exchange(sourceEnded, nullptr)) told();
    }
    void tellProgress(bool waitsForSink) {
        if (!progress || (moved == told && waitsForSink == toldWaitsForSink)) return;
        const uint64_t step = moved - told;
        told = moved;
        toldWaitsForSink = waitsForSink;
        progress(step, waitsForSink);
    }
    // The pipe goes back once empty: a splice that waits for its source holds none.
    void releaseEmptyPipe() {
        if (inPipe == 0 && pipe[0] >= 0) SplicePipePool::give(pipe);
    }
};

void SocketConnection::spliceTo(std::shared_ptr<SocketConnection> to, runtime::SerialQueue queue,
                                std::function<void(uint64_t, std::optional<NWError>)> completion,
                                std::function<void()> sourceEnded, std::function<void(uint64_t, bool)> progress) {
    asio::post(ioStrand_, [self = self(), to = std::move(to), queue = std::move(queue),
                                    completion = std::move(completion), sourceEnded = std::move(sourceEnded),
                                    progress = std::move(progress)]() mutable {
        auto splice = std::make_shared<Splice>();
        splice->from = self;
        splice->to = std::move(to);
        splice->sameStrand = splice->to->ioStrand_ == self->ioStrand_;
        splice->queue = std::move(queue);
        splice->completion = std::move(completion);
        splice->sourceEnded = std::move(sourceEnded);
        splice->progress = std::move(progress);
        // A side that has already ended ends the splice as it would have ended a running one.
        if (self->phase_ == Phase::cancelled) return self->spliceFinish(splice, NWError::posix(ECANCELED));
        if (self->phase_ == Phase::failed) return self->spliceFinish(splice, self->terminalError_);
        auto toState = splice->to->state();
        if (toState.kind == ConnectionState::Kind::cancelled) return self->spliceFinish(splice, NWError::posix(ECANCELED));
        if (toState.kind == ConnectionState::Kind::failed) return self->spliceFinish(splice, toState.error);
        bool usable = self->phase_ == Phase::ready && self->stream() && !self->tls_ && self->receives_.empty() &&
                      !self->splicing() && toState.kind == ConnectionState::Kind::ready;
        if (!usable) return self->spliceFinish(splice, NWError::posix(EINVAL));
        // The sink ends on its own strand, and its state tells of that end only after its socket is
        // closed: what it ended with is read with its descriptor, and the descriptor is taken, in
        // one hold of its lock, so that either it ends this splice or the splice sees the end.
        int outFd = -1;
        int dupError = 0;
        std::optional<NWError> toEnded;
        {
            std::lock_guard guard(splice->to->lock());
            toEnded = splice->to->ended_;
            if (!toEnded && !splice->to->spliceInto_ && splice->to->fd_ >= 0) {
                if (splice->sameStrand) {
                    splice->to->spliceInto_ = splice;
                } else {
                    outFd = ::fcntl(splice->to->fd_, F_DUPFD_CLOEXEC, 0);
                    dupError = outFd < 0 ? errno : 0;
                    if (outFd >= 0) splice->to->spliceInto_ = splice;
                }
            }
        }
        if (toEnded) return self->spliceFinish(splice, toEnded);
        if (!splice->sameStrand) {
            if (outFd < 0 && dupError == 0) return self->spliceFinish(splice, NWError::posix(EINVAL));
            std::error_code ec;
            if (outFd >= 0) {
                splice->out = std::make_unique<asio::posix::stream_descriptor>(self->loop());
                splice->out->assign(outFd, ec);
            }
            if (outFd < 0 || ec) {
                const int error = outFd < 0 ? dupError : ec.value();
                if (outFd >= 0 && !splice->out->is_open()) ::close(outFd);
                return self->spliceFinish(splice, NWError::posix(error ? error : EMFILE));
            }
        } else if (splice->to->spliceInto_ != splice) {
            return self->spliceFinish(splice, NWError::posix(EINVAL));
        }
        self->splice_ = splice;
        // What we had read already goes first, through the sink's own send path.
        Bytes buffered = self->inbound_.takeAll();
        bool ended = self->endOfStream_;
        if (ended) splice->tellSourceEnded();
        if (buffered.empty() && !ended) return self->spliceStep(splice);
        self->bytesReceived_ += buffered.size();
        splice->moved += buffered.size();
        splice->sendingBuffered = true;
        splice->to->send(std::move(buffered), ContentContext::defaultMessage, true,
                         [self, splice, ended](std::optional<NWError> error) {
                             asio::post(self->ioStrand_, [self, splice, ended, error] {
                                 splice->sendingBuffered = false;
                                 // Ended meanwhile (a side cancelled): the sink is let go already.
                                 if (splice->finished) return;
                                 if (error) return self->spliceFinish(splice, error);
                                 if (ended) {
                                     splice->to->send(std::nullopt, ContentContext::finalMessage, true, nullptr);
                                     return self->spliceFinish(splice, std::nullopt);
                                 }
                                 self->spliceStep(splice);
                             });
                         });
    });
}

bool SocketConnection::spliceSendsBuffered(const std::shared_ptr<Splice>& splice) {
    return splice->sendingBuffered;
}

void SocketConnection::spliceStep(const std::shared_ptr<Splice>& splice) {
    while (!splice->finished) {
        if (phase_ != Phase::ready) return spliceFinish(splice, terminalError_.value_or(NWError::posix(ECANCELED)));
        if (splice->to->state().kind != ConnectionState::Kind::ready) {
            auto s = splice->to->state();
            return spliceFinish(splice, s.error.value_or(NWError::posix(ECANCELED)));
        }
        // On our strand the sink's socket is open while its phase is ready (it closes as it leaves it).
        Stream* sinkStream = splice->sameStrand ? splice->to->stream() : nullptr;
        if (splice->sameStrand && (splice->to->phase_ != Phase::ready || !sinkStream || !sinkStream->is_open()))
            return spliceFinish(splice, splice->to->terminalError_.value_or(NWError::posix(ECANCELED)));
        if (splice->inPipe == 0) {
            if (splice->pipe[0] < 0 && !SplicePipePool::take(splice->pipe)) {
                const int error = errno;
                return spliceFinish(splice, NWError::posix(error ? error : EMFILE));
            }
            ssize_t n = ::splice(stream()->native_handle(), nullptr, splice->pipe[1], nullptr, kSpliceStep,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                splice->inPipe = static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) {
                endOfStream_ = true;
                splice->tellSourceEnded();
                splice->to->send(std::nullopt, ContentContext::finalMessage, true, nullptr);
                return spliceFinish(splice, std::nullopt);
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                NWError error = NWError::posix(errno);
                fail(error);
                return spliceFinish(splice, error);
            }
            splice->releaseEmptyPipe();
            splice->tellProgress(false);
            // The wait for bytes this connection had under way when the splice began goes on to it:
            // one pending wait a socket, not two.
            if (reading_) return;
            // The splice just met EAGAIN: the wait re-arms nothing.
            waitReadable(splice, true);
            return;
        }
        const int sinkFd = sinkStream ? sinkStream->native_handle() : splice->out->native_handle();
        ssize_t n = ::splice(splice->pipe[0], nullptr, sinkFd, nullptr, splice->inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            auto moved = static_cast<std::size_t>(n);
            splice->inPipe -= moved;
            splice->moved += moved;
            bytesReceived_ += moved;
            splice->to->bytesSent_ += moved;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return spliceFinish(splice, NWError::posix(errno));
        splice->tellProgress(true);
        auto resume = asio::bind_executor(ioStrand_, [self = self(), splice](std::error_code) { self->spliceStep(splice); });
        if (sinkStream) sinkStream->async_wait(asio::socket_base::wait_write, std::move(resume));
        else splice->out->async_wait(asio::posix::descriptor_base::wait_write, std::move(resume));
        return;
    }
}

void SocketConnection::spliceFinish(const std::shared_ptr<Splice>& given, std::optional<NWError> error) {
    auto splice = given;  // `given` may be our own reference to it, reset below
    if (splice->finished) return;
    splice->finished = true;
    if (splice_ == splice) splice_.reset();
    {
        std::lock_guard guard(splice->to->lock());
        if (splice->to->spliceInto_ == splice) splice->to->spliceInto_.reset();
    }
    std::error_code ignored;
    if (splice->out) splice->out->close(ignored);
    // Bytes left in the pipe are lost with it; an empty one serves the next splice.
    if (splice->inPipe == 0) splice->releaseEmptyPipe();
    else SplicePipePool::closePipe(splice->pipe);
    splice->tellProgress(false);
    auto completion = std::move(splice->completion);
    // Queued once this turn of our strand is over: when we fail with the splice's error, our state
    // says so by then, and whoever reads the two sides' states on completion sees which one failed.
    if (completion)
        asio::post(ioStrand_, [queue = *splice->queue, completion = std::move(completion), moved = splice->moved,
                                        error]() mutable {
            queue.async([completion = std::move(completion), moved, error] { completion(moved, error); });
        });
    splice->to.reset();
}

// Our end ends the splices we take part in: our own descriptors are closed, theirs are not.
void SocketConnection::endSplices(NWError error) {
    if (splice_) spliceFinish(splice_, error);
    std::shared_ptr<Splice> into;
    {
        std::lock_guard guard(lock());
        into = spliceInto_;
        ended_ = error;
    }
    if (!into) return;
    if (auto source = into->from.lock())
        asio::post(source->ioStrand_, [source, into, error] { source->spliceFinish(into, error); });
}

}  // namespace muvelo::platform::net
