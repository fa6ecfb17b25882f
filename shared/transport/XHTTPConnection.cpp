#include "shared/transport/XHTTPConnection.h"

#include "platform/runtime/Continuation.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/protocols/xhttp/XHTTPError.h"

#include <algorithm>

namespace muvelo {

namespace rt = platform::runtime;

namespace {

std::exception_ptr tunnelClosed(std::string text) {
    return std::make_exception_ptr(XHTTPError::connectionClosed(std::move(text)));
}

// Receives the download: its bytes go to the bridge on the bridge's queue, in the order they come.
class XHTTPDownloadEndpoint final : public SessionStreamEndpoint {
public:
    explicit XHTTPDownloadEndpoint(std::weak_ptr<XHTTPConnection> owner) : owner_(std::move(owner)) {}
    void deliver(Bytes bytes, std::function<void()> completion) override {
        if (auto owner = owner_.lock()) owner->deliverDownload(std::move(bytes), std::move(completion));
        else completion();
    }
    void finish() override {
        if (auto owner = owner_.lock()) owner->downloadFinished();
    }
    void abort(std::exception_ptr error) override {
        if (auto owner = owner_.lock()) owner->fail(std::move(error));
    }

private:
    std::weak_ptr<XHTTPConnection> owner_;
};

// Receives the bodies of uploads and posts, which carry nothing for the tunnel.
class XHTTPDrainEndpoint final : public SessionStreamEndpoint {
public:
    void deliver(Bytes, std::function<void()> completion) override { completion(); }
    void finish() override {}
    void abort(std::exception_ptr) override {}
};

} // namespace

XHTTPConnection::XHTTPConnection(Setup setup)
    : setup_(std::move(setup)),
      random_([environment = setup_.environment](std::size_t count) {
          return environment.randomBytes(static_cast<int64_t>(count));
      }) {}

void XHTTPConnection::setBridge(std::shared_ptr<LoopbackStreamBridge> bridge) {
    std::lock_guard guard(lock_);
    bridge_ = std::move(bridge);
}

double XHTTPConnection::postDelay(double interval, std::optional<Date> lastPost, Date now) {
    const double elapsed =
        lastPost ? now.timeIntervalSinceReferenceDate - lastPost->timeIntervalSinceReferenceDate : interval;
    return std::max(interval - elapsed, 0.0);
}

void XHTTPConnection::adopt(const std::shared_ptr<XHTTPStream>& stream, Adopt as) {
    std::exception_ptr refusal;
    {
        std::lock_guard guard(lock_);
        if (failure_) refusal = failure_;
        else if (hasEnded_) refusal = tunnelClosed("the connection ended");
        else {
            if (as != Adopt::upload) download_ = stream;
            if (as != Adopt::download) upload_ = stream;
        }
    }
    if (!refusal) return;
    stream->cancel();
    std::rethrow_exception(refusal);
}

// A status other than 200 fails the tunnel. A transport failure before the status fails it when the
// request is fatal: the download, the stream-one request, and each post (a post lost on its way leaves a
// hole in the sequence that the server waits on for ever). The stream-up upload's own failure reaches
// its writers through their completions.
XHTTPStream::ResponseHandler XHTTPConnection::check(std::string name, bool fatal, bool answers) {
    std::weak_ptr<XHTTPConnection> weak = weak_from_this();
    return [weak, name = std::move(name), fatal, answers](std::exception_ptr failure, int64_t status) {
        auto self = weak.lock();
        if (!self) return;
        if (failure) {
            if (fatal) self->fail(failure);
            return;
        }
        if (status != 200) return self->fail(std::make_exception_ptr(XHTTPError::status(status, name)));
        if (answers) self->answered();
    };
}

void XHTTPConnection::answered() {
    std::function<void(std::exception_ptr)> waiter;
    {
        std::lock_guard guard(lock_);
        hasAnswered_ = true;
        if (answerWatch_) answerWatch_->cancel();
        if (answerWake_) answerWake_->cancel();
        waiter = std::exchange(onAnswer_, nullptr);
    }
    if (waiter) waiter(nullptr);
}

asio::awaitable<void> XHTTPConnection::answer() {
    auto self = shared_from_this();
    auto body = [self](rt::Continuation<void> continuation) {
        std::exception_ptr outcome;
        {
            std::lock_guard guard(self->lock_);
            if (self->failure_) outcome = self->failure_;
            else if (self->hasEnded_) outcome = tunnelClosed("the connection ended");
            else if (!self->hasAnswered_) {
                self->onAnswer_ = [continuation](std::exception_ptr error) {
                    error ? continuation.resume(error) : continuation.resume();
                };
                return;
            }
        }
        outcome ? continuation.resume(outcome) : continuation.resume();
    };
    co_await rt::withCheckedContinuation<void>(std::move(body), "XHTTPConnection.answer");
}

// A server that takes the request and never answers ends the tunnel at the deadline.
void XHTTPConnection::watchAnswer(const std::string& name) {
    std::weak_ptr<XHTTPConnection> weak = weak_from_this();
    rt::WorkItem item([weak, name] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            if (self->hasAnswered_) return;
        }
        self->fail(tunnelClosed("the server did not answer the " + name + " in time"));
    });
    rt::Clock& clock = setup_.clock ? *setup_.clock : rt::Clock::system();
    std::lock_guard guard(lock_);
    if (hasAnswered_ || hasEnded_) return;
    answerWatch_ = item;
    const auto deadline = clock.deadlineAfter(rt::ClockKind::uptime, rt::Seconds(std::max(setup_.answerTimeout, 0.0)));
    answerWake_ = clock.schedule(rt::ClockKind::uptime, deadline, setup_.queue.executor(), [item] { item.perform(); });
}

asio::awaitable<void> XHTTPConnection::start() {
    auto self = shared_from_this();
    if (setup_.mode == XHTTPMode::packetUp || setup_.mode == XHTTPMode::streamUp) {
        auto requesting = setup_.downloadRequester->request(
            XHTTPRequests::downloadHead(setup_.downloadContext, setup_.sessionID, random_), true);
        std::shared_ptr<XHTTPStream> download = co_await std::move(requesting);
        adopt(download, Adopt::download);
        download->onResponse(check("download", true, true));
        download->attach(std::make_shared<XHTTPDownloadEndpoint>(self));
        watchAnswer("download");
        if (setup_.mode == XHTTPMode::packetUp) co_return;

        std::exception_ptr failure;
        try {
            auto uploading = setup_.requester->request(
                XHTTPRequests::uploadStreamHead(setup_.context, setup_.sessionID, random_), false);
            std::shared_ptr<XHTTPStream> upload = co_await std::move(uploading);
            adopt(upload, Adopt::upload);
            upload->onResponse(check("upload", false, false));
            upload->attach(std::make_shared<XHTTPDrainEndpoint>());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            download->cancel();
            // A tunnel that failed meanwhile (its download's deadline, say) is why the upload failed: that
            // cause is what the opening reports.
            {
                std::lock_guard guard(lock_);
                if (failure_) failure = failure_;
            }
            std::rethrow_exception(failure);
        }
        co_return;
    }
    auto requesting = setup_.requester->request(XHTTPRequests::streamOneHead(setup_.context, random_), false);
    std::shared_ptr<XHTTPStream> stream = co_await std::move(requesting);
    adopt(stream, Adopt::both);
    stream->onResponse(check("stream-one request", true, true));
    stream->attach(std::make_shared<XHTTPDownloadEndpoint>(self));
    watchAnswer("stream-one request");
}

void XHTTPConnection::send(Bytes bytes, std::function<void(std::exception_ptr)> completion) {
    std::exception_ptr refusal;
    std::shared_ptr<XHTTPStream> upload;
    bool now = false;
    {
        std::lock_guard guard(lock_);
        // A write after the end or a failure never waits: nothing would release it.
        if (failure_) refusal = failure_;
        else if (hasEnded_) refusal = tunnelClosed("the connection ended");
        else if (setup_.mode != XHTTPMode::packetUp) upload = upload_;
        else {
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            now = static_cast<int64_t>(pending_.size()) <= setup_.maxUploadSize;
            if (!now) waiting_.push_back(std::move(completion));
        }
    }
    if (refusal) return completion(refusal);
    if (setup_.mode != XHTTPMode::packetUp) {
        if (!upload) return completion(tunnelClosed("no upload"));
        return upload->send(std::move(bytes), std::move(completion));
    }
    if (now) completion(nullptr);
    schedulePost();
}

void XHTTPConnection::finish() {
    std::shared_ptr<XHTTPStream> upload;
    bool idle = false;
    {
        std::lock_guard guard(lock_);
        appFinished_ = true;
        upload = upload_;
        idle = pending_.empty() && !posting_;
    }
    if (setup_.mode == XHTTPMode::packetUp) {
        if (idle) endDownload();
        return;
    }
    if (upload) upload->finish();
    bool ends = false;
    {
        std::lock_guard guard(lock_);
        ends = appFinished_ && downloadEnded_ && !hasEnded_;
    }
    if (ends) end();
}

// Packet-up only: the local side has ended and every byte went out in a post, so the tunnel ends without
// waiting for the rest of the download.
void XHTTPConnection::endDownload() {
    std::shared_ptr<XHTTPStream> download;
    bool ends = false;
    {
        std::lock_guard guard(lock_);
        downloadEnded_ = true;
        download = download_;
        ends = appFinished_ && !hasEnded_;
    }
    // Ended first, so that the download's abort, which the cancel brings, finds nothing to fail.
    if (ends) end();
    if (download) download->cancel();
}

void XHTTPConnection::deliverDownload(Bytes bytes, std::function<void()> completion) {
    std::shared_ptr<LoopbackStreamBridge> bridge;
    {
        std::lock_guard guard(lock_);
        bridge = bridge_;
    }
    if (!bridge) return completion();
    // Always through the queue, so that pieces keep their order whichever thread hands them over.
    setup_.queue.async([bridge, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
        bridge->deliver(std::move(bytes), std::move(completion));
    });
}

void XHTTPConnection::downloadFinished() {
    std::shared_ptr<LoopbackStreamBridge> bridge;
    {
        std::lock_guard guard(lock_);
        downloadEnded_ = true;
        bridge = bridge_;
    }
    auto self = shared_from_this();
    setup_.queue.async([self, bridge] {
        if (bridge) bridge->finish();
        bool ends = false;
        {
            std::lock_guard guard(self->lock_);
            ends = self->appFinished_ && !self->hasEnded_;
        }
        if (ends) self->end();
    });
}

void XHTTPConnection::fail(std::exception_ptr error) {
    std::vector<std::function<void(std::exception_ptr)>> waiting;
    std::function<void(std::exception_ptr)> waiter;
    std::shared_ptr<XHTTPStream> upload, download;
    std::shared_ptr<LoopbackStreamBridge> bridge;
    {
        std::lock_guard guard(lock_);
        if (failure_ || hasEnded_) return;
        failure_ = error;
        waiting = std::exchange(waiting_, {});
        waiter = std::exchange(onAnswer_, nullptr);
        upload = upload_;
        download = download_;
        bridge = bridge_;
    }
    if (setup_.record) setup_.record->recordFailure(error);
    for (auto& completion : waiting) completion(error);
    if (waiter) waiter(error);
    if (upload) upload->cancel();
    if (download && download != upload) download->cancel();
    if (bridge) setup_.queue.async([bridge, error] { bridge->abort(error); });
    end();
}

void XHTTPConnection::end() {
    bool wasEnded = false;
    std::function<void(std::exception_ptr)> waiter;
    {
        std::lock_guard guard(lock_);
        wasEnded = std::exchange(hasEnded_, true);
        bridge_.reset();
        if (answerWatch_) answerWatch_->cancel();
        if (answerWake_) answerWake_->cancel();
        waiter = std::exchange(onAnswer_, nullptr);
    }
    if (waiter) waiter(tunnelClosed("the connection ended"));
    if (!wasEnded && setup_.onEnd) setup_.onEnd();
}

void XHTTPConnection::schedulePost() {
    double delay = 0;
    {
        std::lock_guard guard(lock_);
        if (posting_ || failure_ || hasEnded_ || pending_.empty()) return;
        posting_ = true;
        const double interval = static_cast<double>(setup_.context.settings.minPostsIntervalMs.draw(random_)) / 1000;
        delay = postDelay(interval, lastPost_, setup_.environment.now());
    }
    auto self = shared_from_this();
    auto body = [self, delay]() -> asio::awaitable<void> {
        if (delay > 0) {
            try {
                co_await rt::sleepFor(rt::Seconds(delay));
            } catch (...) {
            }
        }
        auto posting = self->post();
        co_await std::move(posting);
    };
    rt::Task<void>::spawn(rt::Executor::shared().executor(), std::move(body));
}

asio::awaitable<void> XHTTPConnection::post() {
    Bytes batch;
    int64_t seq = 0;
    std::vector<std::function<void(std::exception_ptr)>> released;
    {
        std::lock_guard guard(lock_);
        const auto count = static_cast<std::size_t>(
            std::min<int64_t>(setup_.maxUploadSize, static_cast<int64_t>(pending_.size())));
        batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        seq = seq_++;
        lastPost_ = setup_.environment.now();
        if (static_cast<int64_t>(pending_.size()) <= setup_.maxUploadSize) released = std::exchange(waiting_, {});
    }
    for (auto& completion : released) completion(nullptr);

    XHTTPRequests::Upload upload =
        XHTTPRequests::uploadHead(setup_.context, setup_.sessionID, seq, std::move(batch), random_);
    const bool endStream = upload.body.empty();
    std::shared_ptr<XHTTPStream> stream;
    std::exception_ptr failure;
    try {
        auto requesting = setup_.requester->request(std::move(upload.head), endStream);
        stream = co_await std::move(requesting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fail(failure);
        co_return;
    }
    bool stopped = false;
    {
        std::lock_guard guard(lock_);
        stopped = failure_ || hasEnded_;
    }
    // No further post starts: posting stays set.
    if (stopped) {
        stream->cancel();
        co_return;
    }
    stream->onResponse(check("upload " + std::to_string(seq), true, false));
    stream->attach(std::make_shared<XHTTPDrainEndpoint>());
    if (endStream) {
        postDone();
        co_return;
    }
    std::weak_ptr<XHTTPConnection> weak = weak_from_this();
    stream->send(std::move(upload.body), [weak, stream](std::exception_ptr error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->fail(error);
        stream->finish();
        self->postDone();
    });
}

void XHTTPConnection::postDone() {
    bool endsDownload = false;
    bool more = false;
    {
        std::lock_guard guard(lock_);
        posting_ = false;
        endsDownload = pending_.empty() && appFinished_;
        more = !pending_.empty();
    }
    if (endsDownload) endDownload();
    else if (more) schedulePost();
}

} // namespace muvelo
