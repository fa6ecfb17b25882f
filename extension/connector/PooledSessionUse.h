#pragma once

// The caller's work on a pooled HTTP/2 session, run once more on another session when the one it got
// turns out to have closed. The HTTP/2 session pool's own `withSession` is this over itself.
//
// What it needs of the pool and its sessions:
//   using Session = ...;  struct Acquired { std::shared_ptr<Session> session; std::shared_ptr<XMUXTicket> ticket; };
//   asio::awaitable<Acquired> acquire(ProxyProfileDTO, std::optional<XMUXLimits>, double timeout, FrontProxyDialer);
//   void discard(const std::shared_ptr<Session>&);   // forgets its XMUX use and every place, ends it
//   void log(std::string);
//   Session: bool hasEnded();
// A pool without XMUX tickets has `acquire(ProxyProfileDTO, double timeout, FrontProxyDialer)` and an
// Acquired without a ticket; its callers pass no limits. A session the pool opens for the work reaches a
// front proxy through the caller's dialer.

#include "platform/foundation/Error.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/XMUXLimits.h"
#include "shared/options/XMUXConnectionUse.h"

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

template <class Pool, class R>
asio::awaitable<R> withPooledHTTP2Session(
    std::shared_ptr<Pool> pool, ProxyProfileDTO profile, std::optional<XMUXLimits> xmux, double timeout,
    std::function<asio::awaitable<R>(std::shared_ptr<typename Pool::Session>, std::shared_ptr<XMUXTicket>)> work,
    FrontProxyDialer front) {
    for (int attempt = 0;; ++attempt) {
        std::optional<typename Pool::Acquired> taken;
        if constexpr (requires { pool->acquire(profile, xmux, timeout, front); }) {
            taken.emplace(co_await pool->acquire(profile, xmux, timeout, front));
        } else {
            taken.emplace(co_await pool->acquire(profile, timeout, front));
        }
        typename Pool::Acquired acquired = std::move(*taken);
        std::shared_ptr<XMUXTicket> ticket;
        if constexpr (requires { acquired.ticket; }) ticket = acquired.ticket;
        std::exception_ptr failure;
        std::optional<R> result;
        try {
            result.emplace(co_await work(acquired.session, ticket));
        } catch (...) {
            failure = std::current_exception();
        }
        if (result) co_return std::move(*result);
        if (ticket) ticket->end();
        const bool closed = acquired.session->hasEnded();
        std::string text;
        bool cancelled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown error";
        }
        // A cancelled caller wants no second session, whatever became of the first.
        if (!closed || cancelled) std::rethrow_exception(failure);
        pool->log("HTTP/2 connection to " + profile.host + ":" + std::to_string(profile.port) + " had closed (" + text +
                  "); opening a new one");
        pool->discard(acquired.session);
        if (attempt == 1) std::rethrow_exception(failure);
    }
}

} // namespace muvelo
