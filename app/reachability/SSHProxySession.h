#pragma once

// What the prober and the latency test build alike for an SSH proxy: the client configuration of a
// one-off session, the tuning of its connection, and the handshake raced against its time limit. Each
// caller owns its connection and closes it.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "shared/options/SSHOptions.h"
#include "shared/protocols/ssh/SSHClientConfiguration.h"
#include "shared/protocols/ssh/SSHConnection.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo::sshsession {

// No user name is the empty one; an empty password is none; no options pin nothing and accept no key.
SSHClientConfiguration configuration(const std::optional<SSHOptions>& options, const std::optional<std::string>& username,
                                     const std::optional<std::string>& password);
SSHConnection::Tuning tuning();
// The connection around a dialled transport, on a queue of its own; nothing started yet.
std::shared_ptr<SSHConnection> connection(std::shared_ptr<platform::net::Connection> transport,
                                          std::unique_ptr<SSHClientSession> session);
// Starts the connection and waits for its handshake, at most `timeout` seconds on `clock`: then
// SSHError.timedOut "the SSH handshake" and the connection is closed. A failed handshake has ended
// the connection itself.
asio::awaitable<void> handshake(std::shared_ptr<SSHConnection> connection, double timeout, platform::runtime::Clock& clock);

} // namespace muvelo::sshsession
