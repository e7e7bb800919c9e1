// A call's start made where a call's set-up runs (`EngineCtx::setup`,
// platform/runtime/call_setup.h): the call's row and the rest of a session's making block for tens
// of milliseconds. Never on a runtime thread, which runs the sessions, nor on the lowered blocking
// pool. What the start of a call that hears its caller needs that takes long (the speech model's
// check and load: seconds while its preload runs on a busy computer) is waited for first, holding
// no thread and for a bounded time (`ready_to_start`), so no start holds a set-up thread that the
// next caller's routing needs; a call without the caller's audio (the chat test) never waits for
// it. An engine without a set-up pool (a test engine) starts the call where it is.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "engine/context.h"
#include "platform/runtime/blocking.h"

namespace vortell::commands {

// `start` returns a Result; a start that threw on the pool answers `internal` with its text.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> set_up_call(const engine::EngineCtx& ctx, engine::CallerVoice voice, F start) {
    co_await engine::ready_to_start(ctx, voice);
    if (ctx.setup == nullptr) co_return start();
    auto joined = co_await runtime::spawn_blocking(*ctx.setup, std::move(start));
    if (!joined) co_return fail(AppError::make(ErrorCode::internal, joined.error().message));
    co_return std::move(*joined);
}

}  // namespace vortell::commands
