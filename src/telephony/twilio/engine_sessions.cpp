/*
 * Connects Twilio media streams to the call engine through two adapters facing opposite ways: one
 * lets the engine drive a stream's transport, the other lets the stream feed a session through its
 * handle. A call is first started, which yields only its id; the stream side then obtains a
 * session by token or by call id and attaches its transport. The engine is asked for anew in each
 * operation that needs it, and each handles its absence.
 */
#include "telephony/twilio/engine_sessions.h"

#include "core/i18n.h"
#include "telephony/twilio/transport.h"

namespace vortell::telephony::twilio {

namespace {

constexpr i18n::Text kNoEngine{"Motorul de apeluri nu este încă pornit.", "The call engine hasn't started yet.",
                               "Il motore delle chiamate non è ancora avviato.",
                               "El motor de llamadas aún no se ha iniciado."};

// The media stream's transport as the engine sees it.
class StreamControl final : public engine::CallControl {
public:
    explicit StreamControl(std::shared_ptr<TwilioTransport> transport) : transport_(std::move(transport)) {}

    void send_audio(std::span<const std::int16_t> samples) override { transport_->send_audio(samples); }
    void clear() override { transport_->clear(); }
    void ended(models::CallStatus status, std::optional<std::string> error) override {
        transport_->ended(status, std::move(error));
    }
    bool can_transfer() override { return transport_->can_transfer(); }
    boost::asio::awaitable<Result<void>> transfer(std::string target) override {
        return transport_->transfer(std::move(target));
    }

private:
    const std::shared_ptr<TwilioTransport> transport_;
};

// Playback, key presses, hang-up and stop travel as control messages, while caller audio has its
// own path through the handle. The bool results are the handle's own answers, passed on unchanged.
class HandleSession final : public StreamSession {
public:
    explicit HandleSession(engine::SessionHandle handle) : handle_(std::move(handle)) {}

    std::string call_id() const override { return handle_.call_id; }
    models::CallSource source() const override { return handle_.source; }
    bool attach(std::shared_ptr<TwilioTransport> transport) override {
        // The control shares ownership of the transport, so the transport lives at least as long
        // as the control does.
        return handle_.send(engine::control::Attach{std::make_shared<StreamControl>(std::move(transport))});
    }
    bool caller_audio(std::span<const std::int16_t> samples) override { return handle_.send_audio(samples); }
    bool playback_done() override { return handle_.send(engine::control::Drained{}); }
    bool dtmf(std::string keys) override { return handle_.send(engine::control::Dtmf{std::move(keys)}); }
    bool caller_hangup() override { return handle_.send(engine::control::CallerHangup{}); }
    bool stop(models::EndReasonKind reason) override { return handle_.send(engine::control::Stop{reason}); }

private:
    const engine::SessionHandle handle_;
};

}  // namespace

std::unique_ptr<StreamSession> EngineSessions::stream_session(engine::SessionHandle handle) {
    return std::make_unique<HandleSession>(std::move(handle));
}

boost::asio::awaitable<void> EngineSessions::ready_to_start() {
    // Without an engine the wait ends at once, and the missing engine is reported by start
    // instead.
    if (auto ctx = engine_()) co_await engine::ready_to_start(*ctx, engine::CallerVoice::heard);
}

Result<std::string> EngineSessions::start(Start start) {
    auto ctx = engine_();
    if (!ctx) return fail(AppError::make(ErrorCode::coming_soon, i18n::Phrase(kNoEngine)));
    engine::SessionSpec spec;
    spec.agent_id = start.agent.id;
    // The parameter was taken by value, so its fields can be moved out without touching the
    // caller's object.
    spec.agent = std::move(start.agent.input);
    spec.from_number = std::move(start.caller);
    spec.to_number = std::move(start.called);
    spec.token = std::move(start.token);
    spec.forwarded_from = std::move(start.forwarded_from);
    spec.direction = models::CallDirection::inbound;
    spec.voice_in = true;
    spec.voice_out = true;
    spec.source = models::CallSource::twilio;
    auto started = engine::start_session(ctx, std::move(spec));
    if (!started) return fail(std::move(started).error());
    // Only the id is returned; the stream side gets its own handle later, through take_by_token or
    // by_call.
    return started->handle.call_id;
}

std::unique_ptr<StreamSession> EngineSessions::take_by_token(std::string_view token) {
    auto ctx = engine_();
    // Null stands for a missing engine as well as for a token that gives no session, so a caller
    // cannot tell the two apart.
    if (!ctx) return nullptr;
    auto handle = ctx->sessions->take_by_token(token);
    if (!handle) return nullptr;
    return stream_session(std::move(*handle));
}

std::unique_ptr<StreamSession> EngineSessions::by_call(std::string_view call_id) {
    auto ctx = engine_();
    // As with the token look-up, a missing engine and an unknown call id both give null.
    if (!ctx) return nullptr;
    auto handle = ctx->sessions->by_call(call_id);
    if (!handle) return nullptr;
    return stream_session(std::move(*handle));
}

}  // namespace vortell::telephony::twilio
