#include "extension/udp/MASQUERelaySession.h"

#include <utility>

namespace muvelo {

// close() clears the handlers before it lets the destinations go.
MASQUERelaySession::~MASQUERelaySession() { session_->close(); }

void MASQUERelaySession::setReceiver(Receiver receiver) { session_->setReceiver(std::move(receiver)); }

void MASQUERelaySession::setEndHandler(EndHandler handler) { session_->setEndHandler(std::move(handler)); }

void MASQUERelaySession::send(const Bytes& payload, const std::string& host, std::uint16_t port) {
    session_->send(payload, host, port);
}

void MASQUERelaySession::close() { session_->close(); }

} // namespace muvelo
