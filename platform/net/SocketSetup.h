#pragma once

// Options every socket of the process gets, TCP, UDP and QUIC alike.

#include <optional>
#include <system_error>

#include "platform/net/Parameters.h"

namespace muvelo::platform::net {

// Applies the bypass mark and the parameters' socket options to a fresh socket (before bind and
// connect). Returns the errno that makes the socket unusable (ENETDOWN for a required interface
// the kernel does not know), or 0.
int prepareSocket(int fd, int family, const Parameters& parameters);

// The bypass mark alone (accepted sockets, socket pairs).
void applyBypassMark(int fd);

// Interface index for a required interface; 0 when it does not exist.
unsigned requiredInterfaceIndex(const Interface& interface);

// The POSIX error behind an asio error code (ECANCELED for an aborted operation, EIO when it has none).
int errnoOf(const std::error_code& ec);

}  // namespace muvelo::platform::net
