#include "shared/transport/RealityLayer.h"

#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/RealityLayerSettings.h"
#include "shared/protocols/tls/TLS13Client.h"

namespace muvelo {

void RealityLayer::start(ProxyLayerStack& stack, int index) {
    TLSBytes hello;
    try {
        client_ = settings_->makeClient();
        hello = client_->start();
    } catch (...) {
        return fail(std::current_exception(), false, stack);
    }
    stack.emitOutbound(std::move(hello), index);
}

void RealityLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !client_) return;
    if (writesDirect_) return stack.emitOutbound(std::move(data), index);
    if (!client_->isEstablished()) {
        held_.insert(held_.end(), data.begin(), data.end());
        return;
    }
    seal(data, stack, index);
}

void RealityLayer::seal(const Bytes& data, ProxyLayerStack& stack, int index) {
    TLSBytes records;
    try {
        records = client_->write(data);
    } catch (...) {
        return fail(std::current_exception(), true, stack);
    }
    stack.emitOutbound(std::move(records), index);
}

void RealityLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !client_) return;
    if (readsDirect_) return stack.emitInbound(std::move(data), index, false);
    try {
        client_->receive(data);
        while (!readsDirect_ && !failed_) {
            std::optional<TLS13Client::Event> event = client_->nextEvent();
            if (!event) break;
            switch (event->kind) {
            case TLS13Client::Event::Kind::send:
                if (!writesDirect_) stack.emitOutbound(std::move(event->bytes), index);
                break;
            case TLS13Client::Event::Kind::data:
                delivering_ = true;
                stack.emitInbound(std::move(event->bytes), index, false);
                delivering_ = false;
                break;
            case TLS13Client::Event::Kind::established: established(stack, index); break;
            case TLS13Client::Event::Kind::closeNotify: break;
            }
        }
    } catch (const TLS13Error& error) {
        delivering_ = false;
        if (!writesDirect_) {
            if (auto alert = client_->alertRecord(error)) stack.emitOutbound(std::move(*alert), index);
        }
        return fail(std::current_exception(), true, stack);
    } catch (...) {
        delivering_ = false;
        return fail(std::current_exception(), true, stack);
    }
    if (readsDirect_ && !failed_) {
        Bytes rest = client_->reader().takeBuffered();
        if (!rest.empty()) stack.emitInbound(std::move(rest), index, false);
    }
}

void RealityLayer::established(ProxyLayerStack& stack, int index) {
    if (settings_->record) settings_->record->setRealityAuthenticated();
    const Bytes held = std::exchange(held_, {});
    if (!held.empty()) seal(held, stack, index);
    if (!failed_) stack.handshakeCompleted(index);
}

void RealityLayer::wake(ProxyLayerStack& stack, int index) {
    if (failed_ || writesDirect_ || !client_) return;
    TLSBytes close = client_->closeNotifyRecord();
    if (!close.empty()) stack.emitOutbound(std::move(close), index);
}

bool RealityLayer::switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack&, int) {
    if (failed_ || !client_ || !client_->isEstablished()) return false;
    if (direction == ProxyLayerDirection::output) {
        writesDirect_ = true;
        return true;
    }
    if (!delivering_) return false;
    readsDirect_ = true;
    return true;
}

void RealityLayer::fail(std::exception_ptr error, bool afterStart, ProxyLayerStack& stack) {
    if (failed_) return;
    failed_ = true;
    held_.clear();
    if (settings_->record) settings_->record->recordFailure(RealityError::layerError(error, afterStart));
    stack.fail();
}

} // namespace muvelo
