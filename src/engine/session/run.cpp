// The session task: the thin coroutine shell around the session's decisions. It waits for the
// transport, gets the opening ready, begins the conversation, then feeds the session one ready
// source per pass (a message of its inbox, the 20 ms tick, the 100 ms tick; among several ready
// ones the first looked at is chosen at random) until the call ends, and finalises.
//
// The ticks are re-armed on absolute deadlines, so they never drift; every wait follows the
// engine's `Clock`. When the engine has a frame clock (frame_clock.h), the 20 ms tick is its
// nudge instead: one thread wakes every session each 20 ms, right after the speech model's batch,
// and no session keeps a timer of its own. The only awaits besides the inbox are the opening (3 s), the pre-call lookup
// (5 s), the recognition hints (built where a call's set-up runs while the transport is awaited) and a
// transfer (`kTransferWait`); each also ends when the engine shuts down.
//
// The task shares its runtime thread with other sessions, transports and timers, and a ready
// inbox never makes it wait: after `kTurnPasses` passes without a wait it posts itself to the
// back of its strand's queue (or sooner, after a couple of milliseconds), so an inbox that never
// empties (a flood) delays the thread's other work by one bounded turn, never for as long as the
// flood lasts; a session that finds a turn's worth of messages waiting takes them all at once and
// lets their storage go on the blocking pool. Nothing is dropped or reordered.
//
// Nothing escapes the task: should a bug throw out of the session, a safety net finishes the
// call's row as an error, takes the session out of the registry and tells the transport, so no
// call stays "live" and no carrier leg is left open.
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/calls.h"
#include "engine/prompt/hints.h"
#include "engine/common/log_impl.h"
#include "engine/tools/places_link.h"
#include "engine/session/session.h"
#include "engine/common/text_chars.h"
#include "engine/finish/webhooks.h"
#include "platform/http/http.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/timeout.h"

namespace vortell::engine {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr i18n::Text kSessionBroke{
    "Eroare internă: sesiunea apelului s-a oprit neașteptat.",
    "Internal error: the call's session stopped unexpectedly.",
    "Errore interna: la sessione della chiamata si è interrotta inaspettatamente.",
    "Error interno: la sesión de la llamada se detuvo inesperadamente.",
};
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
    runtime::Receiver<Result<OpeningLine>> rx;
    runtime::Clock::time_point started;
};

EarlyOpening spawn_opening(Session& s, std::optional<std::string> context) {
    auto [tx, rx] = runtime::channel<Result<OpeningLine>>(s.ctx()->executor, s.ctx()->clock);
    auto messages = s.opening_request(std::move(context));
    auto gen = s.ctx()->replies->generate_opening(s.chains().llm, std::move(messages),
                                                  s.agent().advanced.llm_temperature);
    auto task = [](asio::awaitable<Result<OpeningLine>> op, runtime::Sender<Result<OpeningLine>> out) -> asio::awaitable<void> {
        auto r = co_await std::move(op);
        out.send(std::move(r));
    };
    asio::co_spawn(s.ctx()->executor, task(std::move(gen), std::move(tx)), asio::detached);
    return EarlyOpening{std::move(rx), s.now()};
}

// The model call that generated an opening is billed to the call like any reply's.
void bill_opening(Session& s, const OpeningLine& line) { s.cost().llm.push_back({line.served_by, line.usage}); }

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
    OpeningLine line = std::move(**got);
    bill_opening(s, line);
    if (line.text.empty()) co_return s.fixed_opening();
    co_return std::move(line.text);
}

// The recognition hints and the locality index, as soon as the task starts. The index (built once
// per process: a fifth of a second of one CPU in the test build, 2 to 7 s on a busy machine) is
// built on the prepare pool for the place lookup tool, never where a call's set-up runs: there it
// and the hints waiting for it took both set-up threads of a two-CPU machine, and the next caller
// rang until it was built. The hints of a call with caller audio are built where a call's set-up
// runs (not the lowered blocking pool) while the carrier connects, and awaited before the
// conversation begins; their place names need the index, which they wait for first holding no
// thread (without it, they go without place names).
struct EarlyHints {
    runtime::Receiver<stt_hints::SttHints> rx;
};

std::optional<EarlyHints> spawn_hints(Session& s) {
    auto& ctx = *s.ctx();
    const bool places = s.agent().advanced.place_lookup;
    if (places && ctx.prepare != nullptr) places_link::warm_up(*ctx.prepare);
    if (!s.voice_in()) return std::nullopt;
    auto [tx, rx] = runtime::channel<stt_hints::SttHints>(ctx.executor, ctx.clock);
    if (ctx.setup == nullptr) {
        tx.send(stt_hints::build(s.agent(), places));
        return EarlyHints{std::move(rx)};
    }
    auto task = [](asio::thread_pool& setup, asio::thread_pool* prepare, models::AgentInput agent, bool places,
                   runtime::Sender<stt_hints::SttHints> out, std::string call_id) -> asio::awaitable<void> {
        bool with_places = places;
        if (places && prepare != nullptr) with_places = co_await places_link::index_ready(*prepare);
        auto work = [agent = std::move(agent), with_places] { return stt_hints::build(agent, with_places); };
        // Made on its own line: g++ 12 destroys a lambda moved inside a co_await expression twice.
        auto run = runtime::spawn_blocking(setup, std::move(work));
        auto built = co_await std::move(run);
        if (!built) {
            session_logger().warn("apel {}: indiciile de recunoaștere nu s-au construit: {}", call_id, built.error().message);
            out.send(stt_hints::SttHints{});
            co_return;
        }
        out.send(std::move(*built));
    };
    asio::co_spawn(ctx.executor, task(*ctx.setup, ctx.prepare, s.agent(), places, std::move(tx), s.call_id()),
                   asio::detached);
    return EarlyHints{std::move(rx)};
}

// The end of a session that a bug cut short: every step the finalisation did not reach is done
// here, each on its own, and none of them throws.
void safety_net(Session& s, const std::string& why) {
    auto& ctx = *s.ctx();
    auto step = [&](const char* what, auto&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            session_logger().error("apel {}: plasa de siguranță ({}): {}", s.call_id(), what, e.what());
        } catch (...) {
            session_logger().error("apel {}: plasa de siguranță ({}): eroare necunoscută", s.call_id(), what);
        }
    };
    session_logger().error("apel {}: sesiunea s-a oprit neașteptat: {}", s.call_id(), why);
    const i18n::Phrase said(kSessionBroke);
    const std::string message = said.str();
    step("răspuns", [&] { s.cancel_reply(); });
    step("transport", [&] { s.tell_transport(models::CallStatus::error, message); });
    std::optional<std::string> recording;
    step("înregistrare", [&] {
        if (auto rec = s.take_recorder()) recording = rec->finish();
    });
    step("monitor", [&] {
        if (auto tap = s.take_tap()) tap->ended(models::CallStatus::error);
    });
    bool closed_here = false;
    step("rândul apelului", [&] {
        if (s.end_handed()) return;  // finalisation got that far
        auto row = ctx.db->with([&](db::Conn& c) { return db::calls::get(c, s.call_id()); });
        if (!row || row->status != models::CallStatus::live) return;
        if (!recording && s.recording_linked()) (void)ctx.writer->set_recording(s.call_id(), std::nullopt);
        db::calls::CallFinish finish;
        finish.status = models::CallStatus::error;
        finish.ended_at = s.started_at_ms() + std::max<std::int64_t>(s.elapsed_ms(), 0);
        finish.recording_path = recording;
        finish.error = said.stored();
        finish.end_reason = models::CallEndReason::with(models::EndReasonKind::error, said);
        auto done = ctx.writer->finish(s.call_id(), finish);
        if (!done) {
            session_logger().error("motor: nu am putut încheia apelul {}: {}", s.call_id(), done.error().message);
            return;
        }
        closed_here = true;
    });
    step("registru", [&] { ctx.sessions->remove_by_call(s.call_id()); });
    if (!closed_here) return;
    step("evenimente", [&] {
        const std::int64_t elapsed_ms = std::max<std::int64_t>(s.elapsed_ms(), 0);
        ctx.emit(CallEndedEvent{s.call_id(), s.source(), models::CallStatus::error, elapsed_ms, message,
                                models::CallEndReason::with(models::EndReasonKind::error, message)});
        ctx.data_changed(models::DataEntity::calls, s.call_id());
    });
}

std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "?";
    }
}

// A turn: the passes a session makes before it lets the other work of its thread run. At most
// `kTurnPasses` (a few microseconds of messages, and few enough posts that a busy call costs next
// to nothing for them), and at most about `kTurnTime` by the wall clock (a turn the machine merely
// held up ends early, which costs one post): with several threads sending at once a pass costs
// far more than alone (the inbox's lock and the allocator are fought over), and 64 of them held
// the thread for up to 15 ms. The clock is read only from the `kTurnLook`th pass of a turn on,
// every `kTurnLook` passes: a call that wakes, takes its frame and waits again never reads it.
constexpr unsigned kTurnPasses = 64;
constexpr unsigned kTurnLook = 4;
constexpr std::chrono::microseconds kTurnTime{2000};

struct Turn {
    unsigned passes = 0;
    std::chrono::steady_clock::time_point began{};  // read at the `kTurnLook`th pass
    // Counts a pass; true when the turn is over and must be yielded.
    bool spent() {
        ++passes;
        if (passes >= kTurnPasses) return over();
        if (passes % kTurnLook != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (passes == kTurnLook) {
            began = now;
            return false;
        }
        return now - began >= kTurnTime ? over() : false;
    }
    // The loop waited: the thread had its other work meanwhile.
    void waited() { passes = 0; }

private:
    bool over() {
        passes = 0;
        return true;
    }
};

// What a session far behind took out of its inbox at once: worked through in order, before
// anything that came later, and its storage let go on the blocking pool. Freed on the runtime
// thread, a deep backlog's messages cost it their frees one by one, and once in a while one free
// hands tens of megabytes back to the system (the allocator's trim, the sanitizer's quarantine):
// 20-60 ms in one call, which no bound on the turn can split.
class Backlog {
public:
    explicit Backlog(asio::thread_pool* pool) : pool_(pool) {}
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    // What the call did not get to (it ended) goes the same way.
    ~Backlog() { release(); }

    // Messages left to work through.
    bool empty() const { return next_ == items_.size(); }
    InboxItem take() { return std::move(items_[next_++]); }

    // At the end of a turn: a backlog worked through goes, and an inbox holding at least a
    // turn's worth of messages is taken whole.
    void refill(runtime::Receiver<InboxItem>& inbox) {
        if (!empty()) return;
        release();
        if (inbox.size() < kTurnPasses) return;
        items_ = inbox.take_all();
        next_ = 0;
    }

private:
    void release() {
        next_ = 0;
        if (items_.empty()) return;
        std::deque<InboxItem> spent;
        spent.swap(items_);
        if (pool_ == nullptr) return;  // freed here
        try {
            asio::post(*pool_, [spent = std::move(spent)]() mutable { spent.clear(); });
        } catch (...) {
            // Not posted (no memory for the handler): freed here after all.
        }
    }

    asio::thread_pool* pool_;
    std::deque<InboxItem> items_;  // those before `next_` were moved out: only their storage is left
    std::size_t next_ = 0;
};

// Lets everything queued on the session's executor run before the session goes on.
asio::awaitable<void> yield_turn() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

void dispatch(Session& s, InboxItem item) {
    if (auto* control = std::get_if<SessionControl>(&item.message)) {
        s.on_control(std::move(*control));
    } else {
        s.on_internal(std::move(std::get<Internal>(item.message)));
    }
}

}  // namespace

namespace {

asio::awaitable<void> run_steps(Session& s, runtime::Receiver<InboxItem>& inbox) {
    auto& ctx = *s.ctx();
    const runtime::CancelToken stopping = ctx.stopping.token();
    s.prepare();
    auto hints = spawn_hints(s);

    // The generated opening is asked for before the transport attaches when nothing it needs is
    // missing, so the model's latency hides behind call set-up.
    const bool pre_call = s.agent().webhooks.pre_call_url.has_value();
    std::optional<EarlyOpening> early;
    if (s.wants_generated_opening() && !pre_call) early = spawn_opening(s, std::nullopt);

    // The transport wait, counted from here rather than from the session's start: making the
    // session (its row, and before it the wait for the speech model's load) is the application's
    // own time, which a busy computer can stretch past the wait, and the transport is handed over
    // only after it.
    Turn turn;
    if (!s.transport()) {
        const auto deadline = s.now() + kTransportWait;
        for (;;) {
            if (turn.spent()) co_await yield_turn();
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
        if (hints) {
            auto built = co_await unless_stopping(hints->rx.receive(), stopping);
            if (built && *built) s.use_stt_hints(std::move(**built));
        }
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

    // The loop: one ready source per pass. With the engine's frame clock the 20 ms tick comes
    // with its nudges, which also come between ticks when caller audio or the speech model's
    // answers wait (the session then takes them, `on_frames`); the session's own deadlines stand
    // behind them, so a late clock never holds its pacing or limits back by more than
    // `kClockLate`. Nudges are looked for on every pass: a loop kept busy by messages still paces
    // on time.
    auto next_pace = s.now() + kPaceTick;
    auto next_limit = s.now() + kLimitTick;
    std::optional<InboxItem> held;
    std::minstd_rand rng(static_cast<std::uint32_t>(std::hash<std::string>{}(s.call_id())));
    FrameClock::Registration ticks;
    bool nudged = false;
    // The lane passes while the model's batch is still inside a pass on the thread it was taken
    // from (stuck): the session then takes its caller audio without waiting for the model, and
    // the detector judges it on the level, until the model is back.
    auto model_stuck = std::make_shared<std::atomic<bool>>(false);
    if (ctx.frames) {
        std::shared_ptr<CallerFeed> feed = s.caller_feed();
        // A nudge when caller audio waits (with the lane's speech model: when it has heard
        // more of it, in the pass that just ran), and on the pass that starts a frame unless one
        // came within the last frame: one per 20 ms for a talking caller, the pacing riding on it.
        // The lane never waits for the session's inbox: the nudge is a flag the session's next
        // look sees, its wake-up is given on the clock's relay (at once, or a millisecond later
        // while a sender holds the inbox's lock).
        auto job = [tx = s.internal_sender().nudger(ctx.frames->relay()), feed, progress = s.model_progress(),
                    in_pass = s.model_in_pass(),
                    model_stuck, seen = std::uint64_t{0}, idle = 0u](bool frame) mutable {
            ++idle;
            bool wake = frame && idle >= FrameClock::kPassesPerFrame;
            if (progress) {
                const std::uint64_t p = progress();
                if (p != seen) {
                    seen = p;
                    wake = true;
                }
                // Its pass ran before this phase on this thread, unless the lane was taken from it.
                model_stuck->store(in_pass(), std::memory_order_relaxed);
            } else if (feed && !feed->ring().empty()) {
                wake = true;
            }
            if (wake) {
                idle = 0;
                tx.nudge();
            }
            return true;
        };
        auto fault = [tx = s.internal_sender()](const std::string& why) { (void)tx.fault(why); };
        ticks = ctx.frames->every_pass(FrameClock::Phase::session, std::move(job), std::move(fault), s.lane(),
                                       fmt::format("apelul {}", s.call_id()));
    }
    Backlog backlog(ctx.blocking);
    while (!s.ended()) {
        if (turn.spent()) {
            backlog.refill(inbox);
            co_await yield_turn();
        }
        const auto now = s.now();
        if (!held) {
            if (!backlog.empty()) {
                held = backlog.take();
            } else if (auto got = inbox.try_receive()) {
                held = std::move(*got);
            }
        }
        if (ticks && inbox.take_nudge()) nudged = true;
        const bool by_nudge = nudged && now + kPaceSlack >= next_pace;
        const bool pace_ready = ticks ? by_nudge || now >= next_pace + kClockLate : now >= next_pace;
        const bool ready[3] = {held.has_value(), pace_ready || nudged, now >= next_limit};
        if (!ready[0] && !ready[1] && !ready[2]) {
            // While the clock's nudges come, only the limits' deadline is armed (a timer for every
            // wait would take the runtime's timer queue and the kernel for every call every
            // frame); a lane that falls behind is seen at that deadline at the latest, and from
            // then on the session paces on its own deadline.
            const auto deadline = !ticks                        ? std::min(next_pace, next_limit)
                                  : ctx.frames->behind(s.lane()) ? std::min(next_pace + kClockLate, next_limit)
                                                                 : next_limit;
            auto got = co_await inbox.receive_until(deadline);
            turn.waited();
            if (got) {
                held = std::move(*got);
            } else if (got.error().code == runtime::Errc::closed) {
                s.stop(models::EndReasonKind::connection_lost);
            } else if (ticks && got.error().code == runtime::Errc::timed_out && s.now() < deadline) {
                nudged = true;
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
                nudged = false;
                const bool no_model = model_stuck->load(std::memory_order_relaxed);
                if (pace_ready) {
                    do next_pace += kPaceTick;
                    while (next_pace <= now);
                    s.on_pace_tick(ticks && (!by_nudge || no_model));
                } else {
                    s.on_frames(no_model);
                }
            } else {
                while (next_limit <= now) next_limit += kLimitTick;
                if (auto transfer = s.on_limit_tick()) {
                    // The loop is suspended while the transport answers; bounded, and cut short
                    // by shutdown.
                    auto op = runtime::with_timeout(transfer->transport->transfer(transfer->target), kTransferWait,
                                                    ctx.clock);
                    auto answered = co_await unless_stopping(std::move(op), stopping);
                    Result<void> result = fail(AppError::make(
                        ErrorCode::timeout, i18n::Phrase(kTransferNoAnswer, kTransferWait.count())));
                    if (answered && *answered) result = std::move(**answered);
                    s.transfer_finished(result);
                }
            }
            break;
        }
    }

    ticks.reset();

    // An opening that came too late to be said was still paid for.
    if (early) {
        if (auto late = early->rx.try_receive(); late && *late) bill_opening(s, **late);
    }
    s.log_detector_figures();
    auto end = s.take_end();
    co_await finalize(s, std::move(*end), stopping.cancelled());
}

}  // namespace

asio::awaitable<void> run_session(std::unique_ptr<Session> owned, runtime::Receiver<InboxItem> inbox) {
    std::exception_ptr broke;
    try {
        co_await run_steps(*owned, inbox);
    } catch (...) {
        broke = std::current_exception();
    }
    if (broke) safety_net(*owned, what_of(broke));
}

}  // namespace vortell::engine
