#pragma once

// The asio headers that every asynchronous interface of the system may include: what a coroutine
// signature (asio::awaitable<T>, asio::any_io_executor) and a one-shot completion built with
// asio::async_initiate and asio::use_awaitable need, and no more. Sockets, io_context, strands,
// co_spawn and the rest of asio belong in .cpp files.

// A standard header first: asio picks its allocation functions from a libstdc++ macro, and a
// translation unit that reaches asio before any standard header would pick differently from the
// rest (malloc-family allocation freed with operator delete).
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

// g++ 12 destroys a lambda temporary twice when it appears in a statement that contains co_await:
// a captured shared_ptr is released twice, a captured string freed twice. In such a statement a
// lambda may capture only references, `this` and plain values (numbers, raw pointers); give one
// that captures an object with a destructor a name first:
//
//   auto onCancel = [gate] { gate->settle(cancelled()); };     // its own statement
//   co_await withCancellationHandler(onCancel, wait());
//
// g++ 12 also miscompiles a co_await inside the condition of if, while, for or switch in some
// functions (the coroutine runs into a trap when resumed). Put the awaited value in a named local
// first and test that:
//
//   const bool more = co_await group.next();
//   if (!more) break;
