// The session task: the thin coroutine shell around the session's decisions. It waits for the
// transport, gets the opening ready, begins the conversation, then feeds the session one ready
// source per pass (a message of its inbox, the 20 ms tick, the 100 ms tick; among several ready
// ones the first looked at is chosen at random) until the call ends, and finalises.
//
// The ticks are re-armed on absolute deadlines, so they never drift; every wait follows the
// engine's `Clock`. The only awaits besides the inbox are the opening (3 s), the pre-call lookup
// (5 s) and a transfer (`kTransferWait`); each also ends when the engine shuts down.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "engine/log_impl.h"
#include "engine/session.h"
#include "engine/text_chars.h"
#include "engine/webhooks.h"
#include "platform/http/http.h"
#include "platform/runtime/timeout.h"

namespace vortell::engine {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr i18n::Text kTransferNoAnswer{
    "Transportul nu a răspuns la transfer în {} s.",
    "The transport didn't answer the transfer within {} s.",
    "Il trasporto non ha risposto al trasferimento entro {} s.",
    "El transporte no ha respondido a la transferencia en {} s.",
};

// `op`'s result, or none when the engine began shutting down first.
template <class T>
asio::awaitable<std::optional<T>> unless_stopping(asio::awaitable<T> op, runtime::CancelToken stopping) {
    using namespace asio::experimental::awaitable_operators;
    auto stop = stopping.wait();
    auto raced = co_await (std::move(op) || std::move(stop));
    if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
    co_return std::nullopt;
}

// The pre-call lookup's caller context: the 2xx body, trimmed, at most 4000 characters.
asio::awaitable<std::optional<std::string>> fetch_pre_call(Session& s, std::string url_template) {
    std::string url = webhooks::pre_call_address(std::move(url_template), s.caller().value_or(""));
    auto auth = webhooks::auth_for(s.ctx()->secrets, s.agent_id(), url);
    http::Request request = webhooks::request(http::Method::get, std::move(url), kPreCallWait, auth);
    auto sent = co_await s.ctx()->providers->client().send(std::move(request));
    if (!sent) {
        session_logger().warn("webhook înainte de apel: {}", sent.error.message);
        co_return std::nullopt;
    }
    if (sent.response->status() < 200 || sent.response->status() > 299) {
        session_logger().warn("webhook înainte de apel: HTTP {}", sent.response->status());
        co_return std::nullopt;
    }
    const std::string whole = co_await webhooks::read_capped(*sent.response, webhooks::kBodyReadMax);
    const std::string_view trimmed = util::trim(whole);
    if (trimmed.empty()) co_return std::nullopt;
    co_return text::first_chars(trimmed, 4000);
}

// The opening line, decided once the call begins: fixed text, caller first, or generated within
// 3 s of the generation's start with the fixed text as its fallback.
struct EarlyOpening {
    runtime::Receiver<Result<std::string>> rx;
    runtime::Clock::time_point started;
};

EarlyOpening spawn_opening(Session& s, std::optional<std::string> context) {
    auto [tx, rx] = runtime::channel<Result<std::string>>(s.ctx()->executor);
    auto messages = s.opening_request(std::move(context));
    auto gen = s.ctx()->replies->generate_opening(s.chains().llm, std::move(messages),
                                                  s.agent().advanced.llm_temperature);
    auto task = [](asio::awaitable<Result<std::string>> op, runtime::Sender<Result<std::string>> out) -> asio::awaitable<void> {
        auto r = co_await std::move(op);
        out.send(std::move(r));
    };
    asio::co_spawn(s.ctx()->executor, task(std::move(gen), std::move(tx)), asio::detached);
    return EarlyOpening{std::move(rx), s.now()};
}

asio::awaitable<std::optional<std::string>> await_opening(Session& s, EarlyOpening& early) {
    const auto deadline = early.started + kOpeningWait;
    auto got = co_await early.rx.receive_until(deadline);
    if (!got) {
        session_logger().warn("apel {}: replica de deschidere a întârziat; se folosește textul fix", s.call_id());
        co_return s.fixed_opening();
    }
    if (!*got) {
        session_logger().warn("apel {}: replica de deschidere nu a putut fi generată: {}", s.call_id(), got->error().message);
        co_return s.fixed_opening();
    }
    std::string text = std::move(**got);
    if (text.empty()) co_return s.fixed_opening();
    co_return text;
}

void dispatch(Session& s, InboxItem item) {
    if (auto* control = std::get_if<SessionControl>(&item.message)) {
        s.on_control(std::move(*control));
    } else {
        s.on_internal(std::move(std::get<Internal>(item.message)));
    }
}

}  // namespace

asio::awaitable<void> run_session(std::unique_ptr<Session> owned, runtime::Receiver<InboxItem> inbox) {
    Session& s = *owned;
    auto& ctx = *s.ctx();
    const runtime::CancelToken stopping = ctx.stopping.token();
    if (ctx.hooks.prepare) ctx.hooks.prepare(s);

    // The generated opening is asked for before the transport attaches when nothing it needs is
    // missing, so the model's latency hides behind call set-up.
    const bool pre_call = s.agent().webhooks.pre_call_url.has_value();
    std::optional<EarlyOpening> early;
    if (s.wants_generated_opening() && !pre_call) early = spawn_opening(s, std::nullopt);

    // The transport wait.
    if (!s.transport()) {
        const auto deadline = s.started() + kTransportWait;
        for (;;) {
            auto got = co_await inbox.receive_until(deadline);
            if (got) {
                auto* control = std::get_if<SessionControl>(&got->message);
                if (control == nullptr) {
                    s.on_internal(std::move(std::get<Internal>(got->message)));
                    continue;
                }
                if (s.on_wait_message(std::move(*control))) break;
                continue;
            }
            if (got.error().code == runtime::Errc::timed_out) {
                s.on_transport_timeout();
                break;
            }
            s.stop(models::EndReasonKind::connection_lost);
            break;
        }
    }

    if (!s.ended()) {
        std::optional<std::string> context;
        if (pre_call) {
            auto fetched = co_await unless_stopping(fetch_pre_call(s, *s.agent().webhooks.pre_call_url), stopping);
            if (fetched) context = std::move(*fetched);
        }
        std::optional<std::string> opening;
        if (s.wants_generated_opening()) {
            if (!early) early = spawn_opening(s, context);
            auto got = co_await unless_stopping(await_opening(s, *early), stopping);
            opening = got ? std::move(*got) : s.fixed_opening();
        } else {
            opening = s.fixed_opening();
        }
        s.begin(std::move(opening), std::move(context));
    }

    // The loop: one ready source per pass.
    auto next_pace = s.now() + kPaceTick;
    auto next_limit = s.now() + kLimitTick;
    std::optional<InboxItem> held;
    std::minstd_rand rng(static_cast<std::uint32_t>(std::hash<std::string>{}(s.call_id())));
    while (!s.ended()) {
        const auto now = s.now();
        if (!held) {
            if (auto got = inbox.try_receive()) held = std::move(*got);
        }
        const bool ready[3] = {held.has_value(), now >= next_pace, now >= next_limit};
        if (!ready[0] && !ready[1] && !ready[2]) {
            auto got = co_await inbox.receive_until(std::min(next_pace, next_limit));
            if (got) {
                held = std::move(*got);
            } else if (got.error().code == runtime::Errc::closed) {
                s.stop(models::EndReasonKind::connection_lost);
            }
            continue;
        }
        const unsigned first = static_cast<unsigned>(rng() % 3);
        for (unsigned k = 0; k < 3; ++k) {
            const unsigned source = (first + k) % 3;
            if (!ready[source]) continue;
            if (source == 0) {
                dispatch(s, std::move(*held));
                held.reset();
            } else if (source == 1) {
                while (next_pace <= now) next_pace += kPaceTick;
                s.on_pace_tick();
            } else {
                while (next_limit <= now) next_limit += kLimitTick;
                if (auto transfer = s.on_limit_tick()) {
                    // The loop is suspended while the transport answers; bounded, and cut short
                    // by shutdown.
                    auto op = runtime::with_timeout(transfer->transport->transfer(transfer->target), kTransferWait,
                                                    ctx.clock);
                    auto answered = co_await unless_stopping(std::move(op), stopping);
                    Result<void> result = fail(AppError::make(
                        ErrorCode::timeout, i18n::format(kTransferNoAnswer, kTransferWait.count())));
                    if (answered && *answered) result = std::move(**answered);
                    s.transfer_finished(result);
                }
            }
            break;
        }
    }

    auto end = s.take_end();
    co_await finalize(s, std::move(*end), stopping.cancelled());
}

}  // namespace vortell::engine
