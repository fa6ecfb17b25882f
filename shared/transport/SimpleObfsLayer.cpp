#include "shared/transport/SimpleObfsLayer.h"

namespace muvelo {

namespace {

// The stack seen from the disguise, at the layer's own index.
class StackSink final : public SimpleObfsLayer::Sink {
public:
    StackSink(ProxyLayerStack& stack, int index, const std::shared_ptr<ProxyLayerRecord>& record)
        : stack_(stack), index_(index), record_(record) {}
    void emitOutbound(Bytes bytes) override { stack_.emitOutbound(std::move(bytes), index_); }
    void emitInbound(Bytes bytes) override { stack_.emitInbound(std::move(bytes), index_, false); }
    void fail(const SimpleObfsError& error) override {
        if (record_) record_->recordFailure(std::make_exception_ptr(error));
        stack_.fail();
    }

private:
    ProxyLayerStack& stack_;
    int index_;
    const std::shared_ptr<ProxyLayerRecord>& record_;
};

} // namespace

void SimpleObfsProxyLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    StackSink sink(stack, index, obfs_.settings()->record);
    obfs_.handleOutbound(std::move(data), sink);
}

void SimpleObfsProxyLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    StackSink sink(stack, index, obfs_.settings()->record);
    obfs_.handleInbound(std::move(data), sink);
}

} // namespace muvelo
