/*
 * Holds one response between the transport, which calls status, deliver, finish and fail, and the
 * tunnel, which calls onResponse and attach, whichever comes first. Each method settles the state
 * under the lock, takes out what has to be called, and calls it after unlocking. The status and
 * the body are tracked apart: the handler waits for a status or an early failure, the endpoint for
 * pieces and the end.
 */
#include "shared/transport/XHTTPRequester.h"

namespace muvelo {

void XHTTPStreamResponse::onResponse(XHTTPStream::ResponseHandler handler) {
    std::optional<int64_t> status;
    std::exception_ptr failure;
    {
        std::lock_guard guard(lock_);
        if (!status_ && !failureBeforeStatus_) {
            handler_ = std::move(handler);
            return;
        }
        status = status_;
        failure = failureBeforeStatus_;
    }
    // At most one of the two is set, since status and fail each check both fields before writing.
    if (status) handler(nullptr, *status);
    else handler(failure, 0);
}

// The early pieces go first, in order, and pieces that come meanwhile queue behind them; the endpoint is
// reachable for the transport only once the queue is empty.
void XHTTPStreamResponse::attach(std::shared_ptr<SessionStreamEndpoint> endpoint) {
    {
        std::lock_guard guard(lock_);
        attaching_ = true;
    }
    for (;;) {
        std::vector<std::pair<Bytes, std::function<void()>>> early;
        bool ended = false;
        std::exception_ptr endError;
        {
            std::lock_guard guard(lock_);
            // Takes the whole queue, so the pieces are delivered without the lock. If A and B are
            // waiting and C arrives during their delivery, the first round passes A and B, the
            // second C, and the third finds the queue empty.
            early = std::exchange(early_, {});
            if (early.empty()) {
                attaching_ = false;
                // Publishing the endpoint and reading the end share one locked step: an end is
                // either seen here or passed on by finish or fail, so it is neither lost nor given
                // twice.
                endpoint_ = endpoint;
                ended = ended_;
                endError = endError_;
            }
        }
        if (early.empty()) {
            if (!ended) return;
            if (endError) endpoint->abort(endError);
            else endpoint->finish();
            return;
        }
        for (auto& [bytes, completion] : early) endpoint->deliver(std::move(bytes), std::move(completion));
    }
}

void XHTTPStreamResponse::status(int64_t code) {
    XHTTPStream::ResponseHandler handler;
    {
        std::lock_guard guard(lock_);
        if (status_ || failureBeforeStatus_) return;
        status_ = code;
        handler = std::exchange(handler_, nullptr);
    }
    if (handler) handler(nullptr, code);
}

void XHTTPStreamResponse::deliver(Bytes bytes, std::function<void()> completion) {
    std::shared_ptr<SessionStreamEndpoint> endpoint;
    {
        std::lock_guard guard(lock_);
        if (ended_) {
            // Nothing follows the end.
        } else if (attaching_ || !endpoint_) {
            early_.emplace_back(std::move(bytes), std::move(completion));
            return;
        } else {
            endpoint = endpoint_;
        }
    }
    // There is no endpoint here only after the end. The piece is dropped, but its completion still
    // runs, so a sender waiting on it can go on.
    if (endpoint) endpoint->deliver(std::move(bytes), std::move(completion));
    else completion();
}

void XHTTPStreamResponse::finish() {
    std::shared_ptr<SessionStreamEndpoint> endpoint;
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
        // Before or during attach only ended_ is recorded, and attach passes the end on after the
        // queued pieces.
        if (!attaching_) endpoint = endpoint_;
    }
    if (endpoint) endpoint->finish();
}

void XHTTPStreamResponse::fail(std::exception_ptr error) {
    XHTTPStream::ResponseHandler handler;
    std::shared_ptr<SessionStreamEndpoint> endpoint;
    {
        std::lock_guard guard(lock_);
        // The two checks are independent. A failure before the status reaches handler and
        // endpoint, one after it only the endpoint, and one after both status and end reaches
        // neither.
        if (!status_ && !failureBeforeStatus_) {
            failureBeforeStatus_ = error;
            handler = std::exchange(handler_, nullptr);
        }
        if (!ended_) {
            ended_ = true;
            endError_ = error;
            if (!attaching_) endpoint = endpoint_;
        }
    }
    if (handler) handler(error, 0);
    if (endpoint) endpoint->abort(error);
}

} // namespace muvelo
