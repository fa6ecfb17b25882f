#pragma once

// How code that opens proxy transports reaches a proxy that sits in front of another. The extension's
// connector hands its own connect down to every transport it opens; the app hands none, so a proxy
// behind a front proxy cannot be opened there.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "shared/model/EstablishedConnection.h"

#include <cstdint>
#include <functional>
#include <string>

namespace muvelo {

struct ProxyProfileDTO;

// What a dial through a front proxy gives: a connection that already carries a byte stream to the
// target through the front proxy, and the bytes the target sent ahead.
using FrontProxyDial = EstablishedConnection;

// The front proxy's profile, the target host and port, taken by value so that they live as long as the
// coroutine. Throws on failure; ends with CancellationError when the calling task is cancelled. Empty:
// no front proxy can be reached.
using FrontProxyDialer =
    std::function<asio::awaitable<FrontProxyDial>(ProxyProfileDTO front, std::string host, uint16_t port)>;

} // namespace muvelo
