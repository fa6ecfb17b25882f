#include "platform/provider/AppProxyFlow.h"

#include "platform/runtime/SerialQueue.h"

#include <map>
#include <mutex>

namespace muvelo::platform::provider {

struct AppProxyFlow::State {
    State(FlowMetaData m, FlowOrigin o, const char* label) : meta(std::move(m)), origin(std::move(o)), queue(label) {}

    runtime::SerialQueue completionQueue() const {
        std::lock_guard lock(mutex);
        return queue;
    }

    const FlowMetaData meta;
    const FlowOrigin origin;
    mutable std::mutex mutex;
    // Where completions run; rebound by bindCompletionQueue.
    runtime::SerialQueue queue;
    CloseRecord readClose;
    CloseRecord writeClose;
    bool readPending = false;
    std::map<const void*, std::shared_ptr<void>> associated;
};

AppProxyFlow::AppProxyFlow(FlowMetaData meta, FlowOrigin origin, const char* queueLabel)
    : state_(std::make_shared<State>(std::move(meta), std::move(origin), queueLabel)) {}

AppProxyFlow::~AppProxyFlow() = default;

void AppProxyFlow::post(std::function<void()> work) const { state_->completionQueue().async(std::move(work)); }

void AppProxyFlow::bindCompletionQueue(const runtime::SerialQueue& queue) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue = queue;
    }
    ioMoveTo(queue);
}

ErrorCompletion AppProxyFlow::onQueue(ErrorCompletion completion) const {
    return [queue = state_->completionQueue(), completion = std::move(completion)](std::optional<ProviderError> error) {
        queue.async([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    };
}

void AppProxyFlow::open(const std::optional<HostEndpoint>&, ErrorCompletion completion) {
    ioOpen(onQueue(std::move(completion)));
}

void AppProxyFlow::closeRead(std::optional<ProviderError> error) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->readClose.closed) return;
        state_->readClose = {true, error};
    }
    ioCloseRead(error);
}

void AppProxyFlow::closeWrite(std::optional<ProviderError> error) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->writeClose.closed) return;
        state_->writeClose = {true, error};
    }
    ioCloseWrite(error);
}

const FlowMetaData& AppProxyFlow::metaData() const noexcept { return state_->meta; }
const std::optional<std::string>& AppProxyFlow::remoteHostname() const noexcept { return state_->origin.remoteHostname; }
const std::optional<std::string>& AppProxyFlow::networkInterface() const noexcept {
    return state_->origin.networkInterface;
}

void AppProxyFlow::setAssociatedObject(const void* key, std::shared_ptr<void> value) {
    std::shared_ptr<void> previous;
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->associated[key];
    previous.swap(slot); // released after the lock
    slot = std::move(value);
}

std::shared_ptr<void> AppProxyFlow::associatedObject(const void* key) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->associated.find(key);
    return it == state_->associated.end() ? nullptr : it->second;
}

AppProxyFlow::CloseRecord AppProxyFlow::readCloseRecord() const {
    std::lock_guard lock(state_->mutex);
    return state_->readClose;
}

AppProxyFlow::CloseRecord AppProxyFlow::writeCloseRecord() const {
    std::lock_guard lock(state_->mutex);
    return state_->writeClose;
}

bool AppProxyFlow::readClosed() const { return readCloseRecord().closed; }
bool AppProxyFlow::writeClosed() const { return writeCloseRecord().closed; }

// TCP

std::shared_ptr<AppProxyTCPFlow> AppProxyTCPFlow::create(FlowMetaData meta, FlowOrigin origin, HostEndpoint remote,
                                                         std::shared_ptr<TCPFlowIO> io) {
    return std::shared_ptr<AppProxyTCPFlow>(
        new AppProxyTCPFlow(std::move(meta), std::move(origin), std::move(remote), std::move(io)));
}

AppProxyTCPFlow::AppProxyTCPFlow(FlowMetaData meta, FlowOrigin origin, HostEndpoint remote, std::shared_ptr<TCPFlowIO> io)
    : AppProxyFlow(std::move(meta), std::move(origin), "com.ravik.Muvelo.app-flow.tcp"),
      remote_(std::move(remote)),
      io_(std::move(io)) {}

AppProxyTCPFlow::~AppProxyTCPFlow() { io_->release(); }

void AppProxyTCPFlow::ioOpen(ErrorCompletion done) { io_->open(std::move(done)); }
void AppProxyTCPFlow::ioCloseRead(const std::optional<ProviderError>& error) { io_->closeRead(error); }
void AppProxyTCPFlow::ioCloseWrite(const std::optional<ProviderError>& error) { io_->closeWrite(error); }
void AppProxyTCPFlow::ioMoveTo(const runtime::SerialQueue& queue) { io_->moveTo(queue); }

void AppProxyTCPFlow::readData(ReadCompletion completion) {
    std::optional<runtime::SerialQueue> queue;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->readPending) {
            state_->queue.async(
                [completion] { completion(std::nullopt, flowError(FlowErrorCode::readAlreadyPending)); });
            return;
        }
        if (state_->readClose.closed) {
            state_->queue.async([completion] { completion(Bytes(), std::nullopt); });
            return;
        }
        state_->readPending = true;
        queue.emplace(state_->queue);
    }
    // A read completes once: its completion is moved along with the bytes, never copied.
    io_->read([queue = std::move(*queue), state = state_, completion = std::move(completion)](
                  std::optional<Bytes> data, std::optional<ProviderError> error) mutable {
        {
            std::lock_guard lock(state->mutex);
            state->readPending = false;
        }
        queue.async([completion = std::move(completion), data = std::move(data), error = std::move(error)]() mutable {
            if (completion) completion(std::move(data), std::move(error));
        });
    });
}

void AppProxyTCPFlow::takeConnection(ConnectionCompletion completion) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->readPending || state_->readClose.closed || state_->writeClose.closed) {
            state_->queue.async([completion] { completion({}); });
            return;
        }
    }
    io_->takeConnection([queue = state_->completionQueue(), completion](TakenConnection taken) {
        queue.async([completion, taken = std::move(taken)]() mutable { completion(std::move(taken)); });
    });
}

void AppProxyTCPFlow::write(Bytes data, ErrorCompletion completion) {
    if (writeClosed()) {
        post([completion] { completion(flowError(FlowErrorCode::notConnected)); });
        return;
    }
    io_->write(std::move(data), onQueue(std::move(completion)));
}

// UDP

std::shared_ptr<AppProxyUDPFlow> AppProxyUDPFlow::create(FlowMetaData meta, FlowOrigin origin,
                                                         std::shared_ptr<UDPFlowIO> io) {
    return std::shared_ptr<AppProxyUDPFlow>(new AppProxyUDPFlow(std::move(meta), std::move(origin), std::move(io)));
}

AppProxyUDPFlow::AppProxyUDPFlow(FlowMetaData meta, FlowOrigin origin, std::shared_ptr<UDPFlowIO> io)
    : AppProxyFlow(std::move(meta), std::move(origin), "com.ravik.Muvelo.app-flow.udp"), io_(std::move(io)) {}

AppProxyUDPFlow::~AppProxyUDPFlow() { io_->release(); }

void AppProxyUDPFlow::ioOpen(ErrorCompletion done) { io_->open(std::move(done)); }
void AppProxyUDPFlow::ioCloseRead(const std::optional<ProviderError>& error) { io_->closeRead(error); }
void AppProxyUDPFlow::ioCloseWrite(const std::optional<ProviderError>& error) { io_->closeWrite(error); }

const std::optional<HostEndpoint>& AppProxyUDPFlow::localEndpoint() const noexcept { return state_->origin.localEndpoint; }

void AppProxyUDPFlow::readDatagrams(DatagramsCompletion completion) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->readPending) {
            state_->queue.async([completion] {
                completion(std::nullopt, std::nullopt, flowError(FlowErrorCode::readAlreadyPending));
            });
            return;
        }
        if (state_->readClose.closed) {
            state_->queue.async([completion] { completion(std::nullopt, std::nullopt, std::nullopt); });
            return;
        }
        state_->readPending = true;
    }
    // As with TCP reads, the completion is moved along with the datagrams, never copied.
    io_->readDatagrams([queue = state_->completionQueue(), state = state_, completion = std::move(completion)](
                           std::optional<std::vector<Bytes>> datagrams, std::optional<std::vector<HostEndpoint>> endpoints,
                           std::optional<ProviderError> error) mutable {
        {
            std::lock_guard lock(state->mutex);
            state->readPending = false;
        }
        queue.async([completion = std::move(completion), datagrams = std::move(datagrams),
                     endpoints = std::move(endpoints), error = std::move(error)]() mutable {
            if (completion) completion(std::move(datagrams), std::move(endpoints), std::move(error));
        });
    });
}

void AppProxyUDPFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentBy,
                                     ErrorCompletion completion) {
    if (writeClosed()) {
        post([completion] { completion(flowError(FlowErrorCode::notConnected)); });
        return;
    }
    if (datagrams.size() != sentBy.size()) {
        post([completion] { completion(flowError(FlowErrorCode::invalidArgument)); });
        return;
    }
    io_->writeDatagrams(std::move(datagrams), std::move(sentBy), onQueue(std::move(completion)));
}

} // namespace muvelo::platform::provider
