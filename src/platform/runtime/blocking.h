// The blocking pool: CPU-bound or blocking work (text extraction, embeddings, local inference,
// hashing, archives) runs on a thread pool so the runtime's threads never stall.
//
//   auto text = co_await runtime::spawn_blocking(rt.blocking_pool(), [path] { return extract(path); });
//
// The calling coroutine resumes on its own executor. An exception thrown by the work becomes
// `Errc::failed` with the exception's text. The work itself cannot be interrupted: cancelling the
// caller makes it wait for the work to finish, so long work should also watch a CancelToken.
// The caller's cancellation is not handed on to the pool: Asio would post the caller's signal to
// the pool, where it could run after the caller had gone on and freed it.
#pragma once

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/error.h"

namespace vortell::runtime {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<Outcome<R>> spawn_blocking(boost::asio::thread_pool& pool, F fn) {
    namespace asio = boost::asio;
    // Named before the co_await: a capturing lambda made inside a co_await expression is
    // destroyed twice by g++ 12.
    auto work = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return std::invoke(fn); };
    auto deaf = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto run = asio::co_spawn(pool, std::move(work), std::move(deaf));
    try {
        if constexpr (std::is_void_v<R>) {
            co_await std::move(run);
            co_return Outcome<void>();
        } else {
            co_return Outcome<R>(co_await std::move(run));
        }
    } catch (const std::exception& e) {
        co_return fail(Errc::failed, e.what());
    } catch (...) {
        co_return fail(Errc::failed, "unknown exception");
    }
}

}  // namespace vortell::runtime
