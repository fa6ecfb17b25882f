/*
 * Turns stack callbacks into calls on a TLS 1.3 client: start emits the hello, inbound bytes are
 * fed to the client and its events drained, and outbound bytes are sealed, or held until the
 * handshake is done. Once failed_ is set the layer ignores further traffic, while writesDirect_
 * and readsDirect_ turn their own direction into plain pass-through. A recipe makes the client and
 * rewords the layer's errors. The ordinary recipe's prepared, makeClient and layerError work on
 * one settings object under its lock, so what layerError can tell about a rejected certificate
 * depends on makeClient having run first.
 */
#include "shared/transport/TLS13Layer.h"

#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/RealityLayerSettings.h"
#include "shared/protocols/tls/TLS13Client.h"
#include "shared/protocols/tls/TLS13LayerSettings.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TLSPeerVerification.h"

namespace muvelo {

using TLSEvent = TLS13Client::Event;

void TLS13Layer::start(ProxyLayerStack& stack, int index) {
    try {
        client_ = recipe_->makeClient();
        // Decided before the hello goes out, so it is settled when the first inbound bytes come.
        // The bulk path in handleInbound does not set delivering_, so a request to switch input
        // would be refused there.
        readsInBulk_ = !stack.anyAboveMayReadDirectly(index);
        Bytes hello = client_->start();
        stack.emitOutbound(std::move(hello), index);
    } catch (...) {
        fail(std::current_exception(), false, stack);
    }
}

void TLS13Layer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !client_) return;
    if (writesDirect_) return stack.emitOutbound(std::move(data), index);
    if (!client_->isEstablished()) {
        // Writes made during the handshake are joined in order into one buffer, which
        // handleEstablished seals with a single write.
        held_.insert(held_.end(), data.begin(), data.end());
        return;
    }
    Bytes sealed;
    try {
        sealed = client_->write(data);
    } catch (...) {
        return fail(std::current_exception(), true, stack);
    }
    ProxyLayerStack::recycle(std::move(data));
    stack.emitOutbound(std::move(sealed), index);
}

void TLS13Layer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !client_) return;
    if (readsDirect_) return stack.emitInbound(std::move(data), index, false);
    try {
        // On true, data holds the application bytes to hand up, possibly none; on false the same
        // buffer goes through receive. The event loop below runs in both cases.
        if (readsInBulk_ && client_->receiveApplicationData(data)) {
            if (!data.empty()) {
                dataDelivered_ = true;
                stack.emitInbound(std::move(data), index, false);
            }
        } else {
            client_->receive(data);
        }
        // Both flags are tested again for each event because emitInbound can come back into this
        // layer: the layer above may switch to direct reads during a delivery, and the next bytes
        // must then not be opened as records.
        while (!readsDirect_ && !failed_) {
            std::optional<TLSEvent> event = client_->nextEvent();
            if (!event) break;
            switch (event->kind) {
            case TLSEvent::Kind::send:
                // Once output is direct, the client's own records are dropped, since they would
                // land in the middle of the raw stream.
                if (!writesDirect_) stack.emitOutbound(std::move(event->bytes), index);
                break;
            case TLSEvent::Kind::data:
                dataDelivered_ = dataDelivered_ || !event->bytes.empty();
                // Opens the window in which switchToDirectCopy accepts the input direction. The
                // catch blocks below close it again if the delivery throws.
                delivering_ = true;
                stack.emitInbound(std::move(event->bytes), index, false);
                delivering_ = false;
                break;
            case TLSEvent::Kind::established: handleEstablished(stack, index); break;
            case TLSEvent::Kind::closeNotify: break;
            }
        }
    } catch (const TLS13Error& error) {
        delivering_ = false;
        if (!writesDirect_) {
            // The alert has to leave before fail runs, because fail ends in stack.fail(). Some
            // errors have no alert, and then nothing is sent.
            if (std::optional<TLSBytes> alert = client_->alertRecord(error)) stack.emitOutbound(std::move(*alert), index);
        }
        return fail(std::current_exception(), true, stack);
    } catch (...) {
        delivering_ = false;
        return fail(std::current_exception(), true, stack);
    }
    // The layer above took over reading inside a delivery: what the reader still buffers is its.
    if (readsDirect_ && !failed_) {
        // For example, if the first 400 bytes of a 1000-byte read are the record whose delivery
        // caused the switch, the 600 still buffered go up here unopened.
        Bytes rest = client_->reader().takeBuffered();
        if (!rest.empty()) stack.emitInbound(std::move(rest), index, false);
    }
}

void TLS13Layer::handleEstablished(ProxyLayerStack& stack, int index) {
    recipe_->handshakeCompleted();
    // held_ is emptied before anything is sealed or sent, so isHoldingOutput already reports false
    // if the stack asks during emitOutbound.
    Bytes held = std::exchange(held_, {});
    if (!held.empty()) {
        Bytes sealed;
        try {
            sealed = client_->write(held);
        } catch (...) {
            return fail(std::current_exception(), true, stack);
        }
        stack.emitOutbound(std::move(sealed), index);
    }
    // Announced after the held bytes have gone, so whatever the layer above writes in response
    // follows them. Emitting those bytes may itself have failed the layer, hence the test.
    if (!failed_) stack.handshakeCompleted(index);
}

void TLS13Layer::wake(ProxyLayerStack& stack, int index) {
    // After the switch to direct output a close_notify record would be read by the far side as raw
    // stream data.
    if (failed_ || writesDirect_ || !client_) return;
    Bytes close = client_->closeNotifyRecord();
    if (!close.empty()) stack.emitOutbound(std::move(close), index);
}

void TLS13Layer::inputEnded(ProxyLayerStack& stack, int) {
    // Once the layer above reads the raw stream, its end is that layer's to judge; a handshake cut
    // short is the opening's to report.
    if (failed_ || !client_ || readsDirect_ || client_->peerClosed() || !client_->isEstablished()) return;
    // A server that ends before its first byte, with no record begun, ends cleanly: that is how a
    // server that closes before any frame is told.
    if (!dataDelivered_ && client_->reader().bufferedByteCount() == 0) return;
    fail(std::make_exception_ptr(TLS13Error::cutShort()), true, stack);
}

// Output may switch whenever the handshake is done. Input may switch only from inside a delivery,
// because handleInbound then sees the flag at its next loop test and passes on what the reader
// still buffers. A false return changes nothing.
bool TLS13Layer::switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack&, int) {
    if (failed_ || !client_ || !client_->isEstablished()) return false;
    if (direction == ProxyLayerDirection::output) {
        writesDirect_ = true;
        return true;
    }
    if (!delivering_) return false;
    readsDirect_ = true;
    return true;
}

void TLS13Layer::fail(std::exception_ptr error, bool afterStart, ProxyLayerStack& stack) {
    if (failed_) return;
    // Set before the recipe and the stack are called, so calls that come back in stop at the
    // guards and the first failure is the one recorded. The record is filled before stack.fail(),
    // so it can be read by whoever reacts to that.
    failed_ = true;
    held_.clear();
    std::exception_ptr mapped = recipe_->layerError(std::move(error), afterStart);
    if (std::shared_ptr<ProxyLayerRecord> record = recipe_->record()) record->recordFailure(mapped);
    stack.fail();
}

std::shared_ptr<OrdinaryTLSLayerSettings> OrdinaryTLSRecipe::prepared(std::shared_ptr<OrdinaryTLSLayerSettings> settings) {
    std::shared_ptr<const TLS13ClientHello> hello;
    try {
        hello = std::make_shared<const TLS13ClientHello>(settings->makeHello());
    } catch (...) {
    }
    std::lock_guard guard(settings->lock);
    settings->preparedHello = std::move(hello);
    return settings;
}

std::shared_ptr<ProxyLayerRecord> OrdinaryTLSRecipe::record() const { return settings_->record; }

std::shared_ptr<TLS13Client> OrdinaryTLSRecipe::makeClient() {
    std::shared_ptr<const TLS13ClientHello> prepared;
    {
        std::lock_guard guard(settings_->lock);
        // Takes the prepared hello out, so it serves one connection at most and its random and key
        // share are not sent twice. A second attempt on the same settings builds its own.
        prepared = std::exchange(settings_->preparedHello, nullptr);
    }
    TLS13ClientHello hello = prepared ? *prepared : settings_->makeHello();
    std::optional<TLS13ClientIdentity> identity;
    if (const auto& material = settings_->settings.options.clientIdentity) {
        std::shared_ptr<const TLS13ClientIdentity> cached =
            settings_->identities ? settings_->identities->ownIdentity(*material) : nullptr;
        // A missing cache and unusable key material both end here, before any byte has been sent.
        if (!cached) throw ProxyTransportConnectionError(ProxyTransportConnectionError::ClientIdentityUnusable{});
        identity = *cached;
    }
    auto authenticator = std::make_shared<TLS13WebPKIAuthenticator>(settings_->settings, settings_->systemAnchors,
                                                                    &TLSPeerVerification::verify);
    auto client = std::make_shared<TLS13Client>(std::move(hello), authenticator, std::move(identity), recordsPerKey);
    std::lock_guard guard(settings_->lock);
    // Kept for layerError, which asks the authenticator for its rejection and the client whether a
    // certificate was requested.
    settings_->authenticator = authenticator;
    settings_->client = client;
    return client;
}

std::exception_ptr OrdinaryTLSRecipe::layerError(std::exception_ptr error, bool) {
    using TransportError = ProxyTransportConnectionError;
    auto handshakeFailed = [](std::string text) {
        return std::make_exception_ptr(TransportError(TransportError::TLSHandshakeFailed{std::move(text)}));
    };
    std::optional<TLSPeerRejection> rejection;
    bool certificateRequested = false;
    {
        std::lock_guard guard(settings_->lock);
        if (settings_->authenticator) rejection = settings_->authenticator->rejection();
        certificateRequested = settings_->client && settings_->client->receivedCertificateRequest();
    }
    // A certificate rejection outranks the error passed in, which is then just the handshake's
    // reaction to it.
    if (rejection) return std::make_exception_ptr(TransportError(TransportError::CertificateRejected{*rejection}));
    try {
        std::rethrow_exception(error);
    } catch (const TLS13Error& tls) {
        // An alert is blamed on the client identity when one is configured and the server asked
        // for a certificate. Without both, or for an alert that statusByAlert does not map, it is
        // worded as a failed handshake below.
        if (tls.errorCase() == TLS13Error::Case::alertReceived && settings_->settings.options.clientIdentity &&
            certificateRequested) {
            if (std::optional<int32_t> status = ServerTLSAlert::statusByAlert(static_cast<uint8_t>(tls.number())))
                return std::make_exception_ptr(ServerTLSAlert(*status));
        }
        // Cut short after the handshake: the tunnel broke, no handshake failed.
        if (tls.errorCase() == TLS13Error::Case::cutShort)
            return std::make_exception_ptr(TransportError(TransportError::ConnectionFailed{tls.description()}));
        if (tls.errorCase() == TLS13Error::Case::olderVersion) {
            return handshakeFailed(std::string(tls.number() != 0 ? "the server downgraded to TLS 1.2 or older"
                                                                 : "the server answered with TLS 1.2 or older") +
                                   "; Vision over TLS needs TLS 1.3");
        }
        return handshakeFailed(tls.description());
    } catch (const TransportError&) {
        // Already in the connection's own terms, such as ClientIdentityUnusable from makeClient,
        // so it passes through with its case intact.
        return error;
    } catch (const std::exception& other) {
        return handshakeFailed(other.what());
    } catch (...) {
        return handshakeFailed("unknown error");
    }
}

std::shared_ptr<ProxyLayerRecord> RealityRecipe::record() const { return settings_->record; }

std::shared_ptr<TLS13Client> RealityRecipe::makeClient() { return settings_->makeClient(); }

// Called from handleEstablished before the held bytes are flushed, so the record is marked before
// application data leaves.
void RealityRecipe::handshakeCompleted() {
    if (settings_->record) settings_->record->setRealityAuthenticated();
}

std::exception_ptr RealityRecipe::layerError(std::exception_ptr error, bool afterStart) {
    return RealityError::layerError(std::move(error), afterStart);
}

} // namespace muvelo
