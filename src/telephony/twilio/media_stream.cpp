/*
 * Runs one Twilio media stream from its opened socket to its close. `run_stream` waits a limited
 * time for "start", exchanges the token in it for a session through `claim_stream`, and builds a
 * `TwilioTransport` that writes through `SocketOutbox`. `StreamCall` then handles incoming text
 * one message at a time, passing caller audio, digits and playback progress to the session. When
 * the loop ends, `finish` must be called so that the session learns why, and only then is the
 * socket closed.
 */
#include "telephony/twilio/media_stream.h"

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "engine/audio/pcm.h"
#include "models/phone.h"
#include "platform/runtime/timeout.h"
#include "telephony/twilio/log_impl.h"

namespace vortell::telephony::twilio {

namespace asio = boost::asio;
namespace ws = platform::ws;

namespace {


// The stream's outgoing queue is the socket's own: one writer, in order, bounded.
class SocketOutbox final : public StreamOutbox {
public:
    explicit SocketOutbox(std::shared_ptr<ws::Connection> conn) : conn_(std::move(conn)) {}

    // Queues without waiting. A full queue means the peer has stopped reading, so the connection
    // is cancelled rather than closed in order, as a close frame would have to wait behind the
    // same backlog.
    void send_text(std::string text) override {
        if (conn_->try_send(ws::Kind::text, std::move(text)) == ws::Connection::Queued::full) {
            logger().warn("twilio: fluxul audio nu citește destul de repede; îl închid");
            conn_->cancel();
        }
    }
    void close() override { conn_->close(0); }

private:
    const std::shared_ptr<ws::Connection> conn_;
};

// The wait for "start": binary frames are skipped, "connected" is read past, anything else ends
// the wait with nothing.
asio::awaitable<std::optional<StartInfo>> read_start(std::shared_ptr<ws::Connection> conn) {
    // Has no time limit of its own; the caller wraps it in `with_timeout`. Without that, a peer
    // sending only binary frames would hold the upgrade open indefinitely.
    for (;;) {
        auto msg = co_await conn->receive();
        if (!msg || msg->kind == ws::Kind::close) co_return std::nullopt;
        if (msg->kind != ws::Kind::text) continue;
        auto read = read_start_text(msg->data);
        if (auto* start = std::get_if<StartInfo>(&read)) co_return std::move(*start);
        if (std::get<StartWait>(read) == StartWait::give_up) co_return std::nullopt;
    }
}

}  // namespace

ws::ConnectOptions stream_socket_options(const StreamLimits& limits) {
    ws::ConnectOptions o;
    o.max_message_bytes = limits.max_message_bytes;
    o.send_queue_frames = limits.send_queue_frames;
    o.send_queue_bytes = limits.send_queue_bytes;
    return o;
}

std::optional<ClaimedStream> claim_stream(const StartInfo& start, CallSessions& sessions, PendingStreams& pending) {
    // Both are taken before anything is checked: a token works once, even when refused.
    auto session = sessions.take_by_token(start.token);
    auto announced = pending.take(start.token);
    // From here on a refusal destroys the taken session handle, and a second attempt with the same
    // token finds neither half.
    if (!session || !announced) return std::nullopt;
    if (session->source() != models::CallSource::twilio) return std::nullopt;
    // Two separate ties are checked: the call ID joins the session to the webhook's announcement,
    // and the call SID joins that announcement to the call Twilio is now streaming.
    if (announced->call_id != session->call_id() || announced->call_sid != start.call_sid) return std::nullopt;
    return ClaimedStream{std::move(session), std::move(*announced)};
}

// ---- the running stream -------------------------------------------------------------------------

StreamCall::StreamCall(std::unique_ptr<StreamSession> session, std::shared_ptr<TwilioTransport> transport)
    : session_(std::move(session)), transport_(std::move(transport)), inbound_(kTwilioRateHz, kEngineRateHz) {
    // Sized once so that ordinary media messages reuse the same buffers. Going from 8 kHz to 16
    // kHz doubles the samples: 160 payload bytes, one sample each, become about 320 in `wide_`,
    // hence the factor of two.
    inbound_.reserve(kMaxMediaBytes);
    narrow_.reserve(kMaxMediaBytes);
    wide_.reserve(2 * kMaxMediaBytes + 8);
    media_bytes_.reserve(kMaxMediaBytes);
}

// `media_bytes_` is filled by `read_event` and is valid only until the next message. `inbound_` is
// kept between messages because the audio is one continuous signal, so messages must be passed in
// arrival order.
bool StreamCall::on_text(std::string_view text) {
    const StreamEvent event = read_event(text, media_bytes_);
    if (std::holds_alternative<Media>(event)) {
        wide_.clear();
        const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(media_bytes_.data()),
                                                    media_bytes_.size());
        engine::audio::twilio_to_engine_into(payload, inbound_, narrow_, wide_);
        if (!wide_.empty()) (void)session_->caller_audio(wide_);
    } else if (const auto* mark = std::get_if<Mark>(&event)) {
        // The end mark is tested before the numbered ones because it concerns the transport's
        // shutdown, not playback. With the counter at 7, an echo of mark 6 is ignored and an echo
        // of mark 7 reports playback as done.
        if (mark->name == kEndMark) {
            transport_->end_mark_echoed();
        } else if (auto n = mark_number(mark->name); n && *n == transport_->mark_counter()) {
            // Twilio played everything sent before the newest mark; older marks mean nothing.
            (void)session_->playback_done();
        }
    } else if (const auto* dtmf = std::get_if<Dtmf>(&event)) {
        (void)session_->dtmf(dtmf->digit);
    } else if (std::holds_alternative<Stop>(event)) {
        // The transport is told first, and `stopped_` is what later lets `finish` report a caller
        // hang-up instead of a lost connection.
        transport_->stream_closed();
        stopped_ = true;
        return false;
    }
    return true;
}

void StreamCall::finish(bool taking_calls) {
    // Needed here too, since a socket that closes or fails never passes through the stop branch.
    // After a stop this is the second such call.
    transport_->stream_closed();
    if (stopped_) {
        (void)session_->caller_hangup();
    } else {
        (void)session_->stop(taking_calls ? models::EndReasonKind::connection_lost : models::EndReasonKind::calls_off);
    }
}

// ---- the coroutine ------------------------------------------------------------------------------

asio::awaitable<void> run_stream(std::shared_ptr<TwilioWebhooks> hooks, std::shared_ptr<ws::Connection> conn,
                                 StreamLimits limits, std::shared_ptr<UpgradePlace> place) {
    const TwilioEnv& env = hooks->env();
    runtime::Clock& clock = env.clock ? *env.clock : runtime::system_clock();
    if (place) place->bind(conn);
    // Two levels of emptiness come back: the outer one when the wait ran out, the inner one when
    // the socket closed or sent something unusable first. Both are treated alike below.
    auto started = co_await runtime::with_timeout(read_start(conn), limits.start_wait, clock);
    if (!started || !*started) {
        if (place) place->release();
        logger().warn("twilio: flux audio fără mesaj `start` valid");
        conn->close(0);
        co_return;
    }
    const StartInfo start = std::move(**started);
    auto claimed = claim_stream(start, *env.sessions, hooks->pending_streams());
    // The announced stream is taken (or the token was wrong): the wait this upgrade was admitted
    // for is over either way.
    if (place) place->release();
    if (!claimed) {
        logger().warn("twilio: token de flux invalid sau deja folosit (apel {})", start.call_sid);
        conn->close(0);
        co_return;
    }
    // The call's own stream won; connections still waiting for a call that no longer waits go.
    hooks->pending_streams().close_strays();

    auto outbox = std::make_shared<SocketOutbox>(conn);
    TwilioTransport::Parts parts;
    parts.out = outbox;
    parts.stream_sid = start.stream_sid;
    parts.call_sid = start.call_sid;
    // The closure holds its own copy of the environment, and the stored account is read again at
    // each use, so credentials changed during the call are picked up.
    parts.rest = [env]() { return TwilioApi::stored(*env.db, env.secrets, env.http()); };
    // The agent's own transfer number comes before the alert phone. The alert phone is read from
    // the settings when the targets are asked for, not when the stream starts.
    parts.transfer_targets = [env, agent_number = claimed->pending.transfer_number]() {
        std::vector<std::string> targets;
        if (agent_number) targets.push_back(*agent_number);
        if (auto alert = env.settings().alert_phone) targets.push_back(*alert);
        return targets;
    };
    parts.executor = co_await asio::this_coro::executor;
    parts.clock = env.clock;
    parts.end_mark_wait = limits.end_mark_wait;
    auto transport = TwilioTransport::create(std::move(parts));

    StreamCall call(std::move(claimed->session), transport);
    if (!call.session().attach(transport)) {
        // The session ended while the stream was opening.
        conn->close(0);
        co_return;
    }
    for (;;) {
        auto msg = co_await conn->receive();
        if (!msg || msg->kind == ws::Kind::close) break;
        if (msg->kind != ws::Kind::text) continue;
        if (!call.on_text(msg->data)) break;
    }
    // The setting is read after the loop, so a stream that dropped because calls were switched off
    // in the meantime is reported as `calls_off`.
    call.finish(env.settings().auto_answer);
    if (!start.call_sid.empty()) (void)hooks->call_map().remove(start.call_sid);
    // The close goes after everything queued; the socket's own close limit bounds the wait.
    conn->close(0);
}

}  // namespace vortell::telephony::twilio
