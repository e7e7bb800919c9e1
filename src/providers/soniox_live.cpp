#include "providers/soniox_live.h"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "engine/audio/resampler.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/timeout.h"
#include "providers/commands.h"
#include "providers/conversation.h"
#include "providers/log_impl.h"

namespace vortell::providers::soniox {

namespace asio = boost::asio;
namespace ws = platform::ws;
using i18n::Text;

namespace {

constexpr Text kNoTurn{"Nicio replică trimisă în flux la Soniox.", "No turn was sent to the Soniox stream.",
                       "Nessuna battuta inviata allo streaming di Soniox.",
                       "No se ha enviado ninguna intervención al streaming de Soniox."};
constexpr Text kNotWhole{"Conexiunea în flux cu Soniox nu a fost disponibilă toată replica.",
                         "The streaming connection to Soniox wasn't available for the whole turn.",
                         "La connessione in streaming con Soniox non è stata disponibile per tutta la battuta.",
                         "La conexión en streaming con Soniox no ha estado disponible durante toda la intervención."};
constexpr Text kStopped{"Fluxul Soniox e oprit: {}", "The Soniox stream is stopped: {}", "Lo streaming di Soniox è fermo: {}",
                        "El streaming de Soniox está detenido: {}"};
constexpr Text kDroppedBeforeText{"Conexiunea în flux cu Soniox s-a întrerupt înainte de text.",
                                  "The streaming connection to Soniox dropped before any text.",
                                  "La connessione in streaming con Soniox si è interrotta prima del testo.",
                                  "La conexión en streaming con Soniox se ha interrumpido antes del texto."};
constexpr Text kLate{"Soniox nu a finalizat replica la timp.", "Soniox didn't finish the turn in time.",
                     "Soniox non ha completato la battuta in tempo.", "Soniox no ha completado la intervención a tiempo."};
constexpr Text kErrorCode{"eroare {}", "error {}", "errore {}", "error {}"};

constexpr std::string_view kFinalize = R"({"type":"finalize"})";
constexpr std::string_view kKeepalive = R"({"type":"keepalive"})";

using TextSender = runtime::Sender<std::string>;

}  // namespace

// One open connection as the handle sees it.
struct LiveConn {
    // One entry per finalisation sent on this connection, oldest first: the `finish` waiting for
    // its text, or none for a `discard`.
    std::deque<std::optional<TextSender>> waiters;
    std::shared_ptr<ws::Connection> ws;
    std::uint64_t id = 0;
    // When the handle last queued a frame on it (audio or a finalisation): the keep-alive period
    // counts from the last frame queued, so a frame's own write never restarts it late.
    runtime::Clock::time_point last_queued{};
};

struct LiveShared {
    LiveShared(asio::any_io_executor executor, runtime::Clock& c, LiveLimits l, std::uint32_t r)
        : ex(std::move(executor)), clock(&c), limits(l), rate(r), stream_rate(soniox::stream_rate(r)) {}

    const asio::any_io_executor ex;
    runtime::Clock* const clock;
    const LiveLimits limits;
    const std::uint32_t rate;         // the caller's [Hz]
    const std::uint32_t stream_rate;  // sent to Soniox [Hz]
    runtime::CancelSource closing;    // cancelled when the handle goes: ends the supervisor's sleeps

    mutable std::mutex mu;
    std::optional<LiveConn> conn;          // GUARDED_BY(mu)
    std::optional<i18n::Phrase> last_error;  // GUARDED_BY(mu)
    std::uint64_t turn_conn = 0;           // GUARDED_BY(mu)
    std::uint64_t turn_samples = 0;        // GUARDED_BY(mu) at the caller's rate
    TurnState turn = TurnState::idle;      // GUARDED_BY(mu)
    std::uint64_t counter = 0;             // GUARDED_BY(mu)
    bool closed = false;                   // GUARDED_BY(mu)
    // The turn's conversion to the stream rate (none when the rates are equal): one stream from
    // the turn's first slice to its end, so the slices join without a seam.
    std::optional<engine::audio::Resampler> resampler;  // GUARDED_BY(mu)

    // REQUIRES: mu is held. Forgets the connection: its waiters learn that no text will come, and
    // the connection sends the end of the audio and closes (its run loop sees it is no longer
    // current and ends at once).
    void drop_conn_locked() {
        if (!conn) return;
        std::shared_ptr<ws::Connection> socket = std::move(conn->ws);
        conn.reset();
        socket->try_send(ws::Kind::text, std::string());
        socket->close(1000);
        socket->interrupt();
    }
};

namespace {

// ---- the connection loop ---------------------------------------------------------------------------

// Hands the text of a "<fin>" to the oldest waiter of connection `id` (thrown away when that
// connection is no longer current, or the waiter is a discard).
void deliver(LiveShared& s, std::uint64_t id, std::string text) {
    std::optional<TextSender> waiter;
    {
        std::lock_guard lock(s.mu);
        if (!s.conn || s.conn->id != id || s.conn->waiters.empty()) return;
        waiter = std::move(s.conn->waiters.front());
        s.conn->waiters.pop_front();
    }
    if (waiter) waiter->send(std::move(text));
}

// Runs one connection until it ends; the Soniox error code that ended it, if any. Its start
// message and opening silence were queued before it became current (see `supervise`).
asio::awaitable<std::optional<std::uint16_t>> run_conn(LiveShared& s, ws::Connection& conn, std::uint64_t id,
                                                        bool& text_received) {
    runtime::Clock& clock = *s.clock;
    std::string buffer;
    auto own_sent = clock.now();  // the last frame this loop queued itself
    runtime::Clock::time_point keepalive_at;
    for (;;) {
        {
            std::lock_guard lock(s.mu);
            if (!s.conn || s.conn->id != id) co_return std::nullopt;  // dropped: it is closing already
            // Every frame queued restarts the keep-alive period.
            keepalive_at = std::max(own_sent, s.conn->last_queued) + s.limits.keepalive;
        }
        if (conn.send_failure()) co_return std::nullopt;
        if (auto event = conn.poll()) {
            if (!*event) co_return std::nullopt;
            const ws::Message& m = **event;
            if (m.kind == ws::Kind::close) co_return std::nullopt;
            if (m.kind != ws::Kind::text) continue;
            text_received = true;
            json::Value v = json::parse_or_discarded(m.data);
            if (v.is_discarded()) v = nullptr;
            if (const json::Value& code = member(v, "error_code");
                (code.is_number_unsigned() || code.is_number_integer()) && code.get<std::int64_t>() >= 0) {
                auto failed = parse_message(m.data);
                if (auto* e = std::get_if<AppError>(&failed)) logger().warn("Soniox în flux: {}", e->text());
                co_return static_cast<std::uint16_t>(code.get<std::int64_t>() & 0xffff);
            }
            if (const json::Value& tokens = member(v, "tokens"); tokens.is_array()) {
                for (const json::Value& token : tokens) {
                    const json::Value& t = member(token, "text");
                    const json::Value& is_final = member(token, "is_final");
                    if (!t.is_string() || !is_final.is_boolean() || !is_final.get<bool>()) continue;
                    const std::string& piece = t.get_ref<const std::string&>();
                    if (piece == "<end>") continue;
                    if (piece == "<fin>") {
                        deliver(s, id, std::exchange(buffer, std::string()));
                        continue;
                    }
                    buffer += piece;
                }
            }
            if (const json::Value& f = member(v, "finished"); f.is_boolean() && f.get<bool>()) co_return std::nullopt;
            continue;
        }
        if (clock.now() >= keepalive_at) {
            conn.try_send(ws::Kind::text, std::string(kKeepalive));
            own_sent = clock.now();
            continue;
        }
        co_await speech_socket::wait_until(conn, keepalive_at, clock);
    }
}

// "eroare N" or "fără eroare" for the log (outside the coroutine: g++ 12 and temporaries of a
// conditional expression in a coroutine frame do not mix).
std::string end_text(std::optional<std::uint16_t> code) {
    if (code) return "eroare " + std::to_string(*code);
    return "fără eroare";
}

// Sleeps `d` on the stream's clock, or less when the handle goes.
asio::awaitable<void> pause(LiveShared& s, std::chrono::milliseconds d) {
    co_await runtime::with_timeout(s.closing.token().wait(), d, *s.clock);
}

bool is_closed(LiveShared& s) {
    std::lock_guard lock(s.mu);
    return s.closed;
}

asio::awaitable<void> supervise(std::shared_ptr<LiveShared> s, std::shared_ptr<const Soniox> client,
                                std::string start_text) {
    Backoff backoff(s->limits);
    const std::string silence(speech_socket::frame_bytes(s->stream_rate, 100), '\0');
    for (;;) {
        if (is_closed(*s)) co_return;
        auto opened = co_await client->connect();
        if (!opened) {
            const AppError& e = opened.error().error;
            if (stops_stream(opened.error().status)) {
                logger().warn("Soniox în flux: {}; replicile trec pe calea pe replică", e.text());
                std::lock_guard lock(s->mu);
                s->last_error = e.said();
                co_return;
            }
            logger().warn("Soniox în flux: conectarea a eșuat ({}); reîncerc în {} ms", e.text(), backoff.current().count());
            co_await pause(*s, backoff.take());
            continue;
        }
        std::shared_ptr<ws::Connection> conn = std::move(*opened);
        std::uint64_t id;
        {
            std::lock_guard lock(s->mu);
            if (s->closed) co_return;
            id = ++s->counter;
            s->drop_conn_locked();
            // The handle queues audio and finalisations as soon as the connection is current:
            // the start message and the silence must be ahead of them in its queue.
            if (conn->try_send(ws::Kind::text, start_text) == ws::Connection::Queued::yes &&
                conn->try_send(ws::Kind::binary, silence) == ws::Connection::Queued::yes) {
                s->conn = LiveConn{{}, conn, id};
            }
        }
        const auto opened_at = s->clock->now();
        bool text_received = false;
        const std::optional<std::uint16_t> code = co_await run_conn(*s, *conn, id, text_received);

        // A connection that ended without a word may mean the key is no longer accepted.
        std::optional<AppError> key_rejection;
        if (!code && !text_received && !is_closed(*s)) {
            auto check = co_await client->models_json();
            if (!check && (check.error().code == ErrorCode::no_credit || check.error().code == ErrorCode::unauthorized))
                key_rejection = std::move(check.error());
        }
        {
            std::lock_guard lock(s->mu);
            if (s->conn && s->conn->id == id) s->drop_conn_locked();
            if (s->closed) co_return;
            if (code && stops_stream(*code)) {
                s->last_error = i18n::Phrase(kErrorCode, *code);
                logger().warn("Soniox în flux: oprit după eroarea {}; replicile trec pe calea pe replică", *code);
                co_return;
            }
            if (key_rejection) {
                logger().warn(
                    "Soniox în flux: conexiunea s-a închis fără mesaj, iar API-ul respinge cheia ({}); replicile trec pe "
                    "calea pe replică",
                    key_rejection->text());
                s->last_error = key_rejection->said();
                co_return;
            }
        }
        logger().info("Soniox în flux: conexiunea s-a închis ({}), o redeschid", end_text(code));
        if (s->clock->now() - opened_at > s->limits.long_connection) backoff.reset();
        co_await pause(*s, backoff.take());
    }
}

// The waiting half of `finish`.
struct PreparedFinish {
    std::optional<AppError> immediate;
    runtime::Receiver<std::string> text;
    std::uint64_t turn_conn = 0;
    std::uint64_t turn_samples = 0;
};

Task<Transcript> await_finish(std::shared_ptr<LiveShared> s, PreparedFinish p) {
    if (p.immediate) co_return fail(std::move(*p.immediate));
    auto got = co_await runtime::with_timeout(p.text.receive(), s->limits.finish_wait, *s->clock);
    if (got) {
        Transcript t;
        t.text = speech_socket::collapse_spaces(*got);
        t.audio_ms = p.turn_samples * 1000 / (s->rate < 2 ? 1 : s->rate);
        co_return t;
    }
    if (got.error().code == runtime::Errc::timed_out) {
        std::lock_guard lock(s->mu);
        // The connection that owes this text is not to be trusted for the next turn.
        if (s->conn && s->conn->id == p.turn_conn) s->drop_conn_locked();
        co_return fail(ErrorCode::timeout, i18n::Phrase(kLate));
    }
    co_return fail(ErrorCode::network, i18n::Phrase(kDroppedBeforeText));
}

}  // namespace

// ---- the handle -------------------------------------------------------------------------------------

SonioxLive::~SonioxLive() {
    {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        s_->drop_conn_locked();
    }
    s_->closing.cancel();
}

void SonioxLive::audio(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    LiveShared& s = *s_;
    std::lock_guard lock(s.mu);
    if (!s.conn) {
        if (s.turn == TurnState::idle) {
            s.turn_samples = samples.size();
            s.turn_conn = 0;
        } else {
            s.turn_samples += samples.size();
        }
        s.turn = TurnState::partial;
        return;
    }
    if (s.turn == TurnState::idle) {
        s.turn = TurnState::streaming;
        s.turn_conn = s.conn->id;
        s.turn_samples = samples.size();
        if (s.rate != s.stream_rate) s.resampler.emplace(s.rate, s.stream_rate);
    } else {
        s.turn_samples += samples.size();
        if (s.turn != TurnState::streaming || s.turn_conn != s.conn->id) {
            s.turn = TurnState::partial;
            return;
        }
    }
    std::string bytes;
    if (!s.resampler) {
        bytes = speech_socket::pcm_bytes(samples);
    } else {
        bytes = speech_socket::pcm_bytes(s.resampler->process(samples));
    }
    // The queue toward the service is bounded. Audio it cannot take is lost for this turn, and the
    // connection is given up: the service already holds part of the turn, and its words would
    // otherwise answer the next turn's finalisation.
    if (s.conn->ws->try_send(ws::Kind::binary, std::move(bytes)) != ws::Connection::Queued::yes) {
        logger().warn("Soniox în flux: coada spre serviciu e plină; conexiunea se abandonează");
        s.turn = TurnState::partial;
        s.drop_conn_locked();
        return;
    }
    s.conn->last_queued = s.clock->now();
}

Task<Transcript> SonioxLive::finish() {
    // Decided now, under the lock; only the wait for the text is left to the returned operation.
    PreparedFinish p;
    {
        LiveShared& s = *s_;
        std::lock_guard lock(s.mu);
        const TurnState state = s.turn;
        s.turn = TurnState::idle;
        p.turn_conn = s.turn_conn;
        p.turn_samples = s.turn_samples;
        if (state == TurnState::idle) {
            p.immediate = AppError::make(ErrorCode::provider, i18n::Phrase(kNoTurn));
        } else if (state == TurnState::streaming && s.conn && s.conn->id == s.turn_conn) {
            // The turn's last samples, still in the converter, go ahead of the finalisation.
            bool tail_queued = true;
            if (s.resampler) {
                const auto tail = s.resampler->flush();
                if (!tail.empty()) {
                    tail_queued = s.conn->ws->try_send(ws::Kind::binary, speech_socket::pcm_bytes(tail)) ==
                                  ws::Connection::Queued::yes;
                }
            }
            auto [tx, rx] = runtime::channel<std::string>(s.ex);
            s.conn->waiters.push_back(std::move(tx));
            if (!tail_queued || s.conn->ws->try_send(ws::Kind::text, std::string(kFinalize)) != ws::Connection::Queued::yes) {
                // No "<fin>" will answer a finalisation that did not go out, and the turn's words
                // would answer the next one: the connection goes.
                s.conn->waiters.pop_back();
                logger().warn("Soniox în flux: finalizarea nu a încăput în coadă; conexiunea se abandonează");
                s.drop_conn_locked();
                p.immediate = AppError::make(ErrorCode::network, i18n::Phrase(kNotWhole));
            } else {
                s.conn->last_queued = s.clock->now();
                p.text = std::move(rx);
            }
        } else if (!s.last_error) {
            p.immediate = AppError::make(ErrorCode::network, i18n::Phrase(kNotWhole));
        } else {
            p.immediate = AppError::make(ErrorCode::network, i18n::Phrase(kStopped, *s.last_error));
        }
    }
    return await_finish(s_, std::move(p));
}

void SonioxLive::discard() {
    LiveShared& s = *s_;
    std::lock_guard lock(s.mu);
    const TurnState state = s.turn;
    s.turn = TurnState::idle;
    if (state != TurnState::streaming || !s.conn || s.conn->id != s.turn_conn) return;
    // The service finalises the discarded audio; its text is thrown away when it comes.
    s.conn->waiters.push_back(std::nullopt);
    if (s.conn->ws->try_send(ws::Kind::text, std::string(kFinalize)) != ws::Connection::Queued::yes) {
        // Without the finalisation the discarded words would answer the next turn.
        s.conn->waiters.pop_back();
        logger().warn("Soniox în flux: renunțarea nu a încăput în coadă; conexiunea se abandonează");
        s.drop_conn_locked();
        return;
    }
    s.conn->last_queued = s.clock->now();
}

std::uint64_t SonioxLive::connection() const {
    std::lock_guard lock(s_->mu);
    return s_->conn ? s_->conn->id : 0;
}

std::optional<i18n::Phrase> SonioxLive::last_error() const {
    std::lock_guard lock(s_->mu);
    return s_->last_error;
}

TurnState SonioxLive::turn() const {
    std::lock_guard lock(s_->mu);
    return s_->turn;
}

std::shared_ptr<SonioxLive> open_live(const Soniox& client, const SttOptions& options, std::uint32_t rate_hz) {
    auto shared = std::make_shared<LiveShared>(client.client().executor(), *client.options().clock,
                                               client.options().live, rate_hz);
    std::string start_text = json::dump(start_request(options, shared->stream_rate));
    auto copy = std::make_shared<const Soniox>(client);
    asio::co_spawn(shared->ex, supervise(shared, std::move(copy), std::move(start_text)), asio::detached);
    return std::make_shared<SonioxLive>(std::move(shared));
}

std::shared_ptr<LiveStt> Soniox::live(const SttOptions& options, std::uint32_t sample_rate_hz) {
    return open_live(*this, options, sample_rate_hz);
}

}  // namespace vortell::providers::soniox
