#pragma once

// The own TLS 1.3 client as a layer of a proxy connection. The layer turns the client's events into
// bytes moving down and up the stack, holds application bytes until the handshake is done, answers a
// failure with its alert, and lets a Vision layer above switch either direction to direct copy. What
// differs between ordinary TLS and REALITY is the recipe: how the client is made, what the handshake's
// end means, and how a failure is worded for the connection.

#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>

namespace muvelo {

class TLS13Client;
struct OrdinaryTLSLayerSettings;
struct RealityLayerSettings;

class TLS13LayerRecipe {
public:
    virtual ~TLS13LayerRecipe() = default;
    // Where the layer's failure is recorded; may be null.
    virtual std::shared_ptr<ProxyLayerRecord> record() const = 0;
    // A fresh client for one connection attempt; may throw.
    virtual std::shared_ptr<TLS13Client> makeClient() = 0;
    // Once, when the client reports the handshake done.
    virtual void handshakeCompleted() {}
    // The connection's error for what the layer failed with; `afterStart` is false for failures in start.
    virtual std::exception_ptr layerError(std::exception_ptr error, bool afterStart) = 0;
};

class TLS13Layer final : public ProxyLayer {
public:
    explicit TLS13Layer(std::shared_ptr<TLS13LayerRecipe> recipe) : recipe_(std::move(recipe)) {}

    void start(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    bool isHoldingOutput() const override { return !failed_ && !held_.empty(); }
    void wake(ProxyLayerStack& stack, int index) override;
    void inputEnded(ProxyLayerStack& stack, int index) override;
    bool switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack& stack, int index) override;
    bool isTLSLayer() const override { return true; }

    const std::shared_ptr<TLS13Client>& client() const noexcept { return client_; }
    bool hasFailed() const noexcept { return failed_; }

private:
    void handleEstablished(ProxyLayerStack& stack, int index);
    void fail(std::exception_ptr error, bool afterStart, ProxyLayerStack& stack);

    std::shared_ptr<TLS13LayerRecipe> recipe_;
    std::shared_ptr<TLS13Client> client_;
    Bytes held_;
    bool failed_ = false;
    bool writesDirect_ = false;
    bool readsDirect_ = false;
    // Set while application data is being handed up; only then may the layer above take over reading.
    bool delivering_ = false;
    // No layer above can take over reading: whole reads are opened at once, not record by record.
    bool readsInBulk_ = false;
    // Application data has come from the server: its end now needs its close_notify.
    bool dataDelivered_ = false;
};

// The recipe of ordinary TLS: a client on the prepared (or a fresh) hello, checked against the web PKI
// with the proxy's pins and names, presenting the proxy's client identity when it has one.
class OrdinaryTLSRecipe final : public TLS13LayerRecipe {
public:
    static constexpr uint64_t recordsPerKey = 16777216;

    explicit OrdinaryTLSRecipe(std::shared_ptr<OrdinaryTLSLayerSettings> settings) : settings_(std::move(settings)) {}

    // The settings with their hello prepared now, or none when that failed (the first attempt then
    // makes its own and reports why it cannot).
    static std::shared_ptr<OrdinaryTLSLayerSettings> prepared(std::shared_ptr<OrdinaryTLSLayerSettings> settings);

    std::shared_ptr<ProxyLayerRecord> record() const override;
    std::shared_ptr<TLS13Client> makeClient() override;
    std::exception_ptr layerError(std::exception_ptr error, bool afterStart) override;

private:
    std::shared_ptr<OrdinaryTLSLayerSettings> settings_;
};

// REALITY: the hello carries the sealed session id, the server proves itself with its certificate, and
// the handshake's end marks the connection REALITY-authenticated.
class RealityRecipe final : public TLS13LayerRecipe {
public:
    explicit RealityRecipe(std::shared_ptr<RealityLayerSettings> settings) : settings_(std::move(settings)) {}

    std::shared_ptr<ProxyLayerRecord> record() const override;
    std::shared_ptr<TLS13Client> makeClient() override;
    void handshakeCompleted() override;
    std::exception_ptr layerError(std::exception_ptr error, bool afterStart) override;

private:
    std::shared_ptr<RealityLayerSettings> settings_;
};

} // namespace muvelo
