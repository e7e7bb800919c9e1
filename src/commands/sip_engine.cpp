#include "commands/sip_engine.h"

#include "commands/call_setup.h"
#include "core/i18n.h"
#include "engine/session/session.h"
#include "telephony/sip/call.h"

namespace vortell::commands::sip {

namespace asio = boost::asio;
namespace ts = telephony::sip;
using models::CallStatus;
using models::EndReasonKind;

namespace {

constexpr i18n::Text kEngineDown{"Motorul de apeluri nu este pornit.", "The call engine isn't running.",
                                 "Il motore delle chiamate non è in funzione.",
                                 "El motor de llamadas no está en marcha."};

// The SIP call only needs to know whether the session ended by a transfer (then it waits for the
// PBX's report instead of playing out queued audio); the rest is said for its log.
EndReasonKind end_kind(CallStatus status) {
    switch (status) {
        case CallStatus::transferred: return EndReasonKind::transferred;
        case CallStatus::error: return EndReasonKind::error;
        case CallStatus::hangup: return EndReasonKind::caller_hangup;
        case CallStatus::live:
        case CallStatus::resolved: return EndReasonKind::agent_hangup;
    }
    return EndReasonKind::agent_hangup;
}

}  // namespace

void EngineTransport::ended(CallStatus status, std::optional<std::string> error) {
    call_->ended(end_kind(status), std::move(error));
}

// The session's bound on a transfer must leave the outcome to the SIP transfer (with room for
// its 50 ms polls), or a target picking up late would be stored as a failed call.
static_assert(ts::kLongestTransfer + std::chrono::seconds(1) <= engine::kTransferWait);

asio::awaitable<Result<void>> EngineTransport::transfer(std::string target) {
    // The call outlives the wait: the session may give up on it (its own bound) while the SIP
    // transfer still waits for the PBX.
    auto call = call_;
    auto transferring = call->transfer(std::move(target));
    co_return co_await std::move(transferring);
}

void EngineSession::digit(char digit) { handle_.send(engine::control::Dtmf{std::string(1, digit)}); }

void EngineSession::playback_done() { handle_.send(engine::control::Drained{}); }

void EngineSession::caller_hung_up() { handle_.send(engine::control::CallerHangup{}); }

void EngineSession::stop(EndReasonKind reason) { handle_.send(engine::control::Stop{reason}); }

void EngineSession::failed(i18n::Phrase error) { handle_.send(engine::control::Failed{std::move(error)}); }

void EngineSession::attach(std::shared_ptr<ts::CallControl> control) {
    handle_.send(engine::control::Attach{std::make_shared<EngineTransport>(std::move(control))});
}

engine::SessionSpec session_spec(ts::SessionRequest request) {
    engine::SessionSpec spec;
    spec.agent_id = std::move(request.agent.id);
    spec.agent = std::move(request.agent.input);
    spec.from_number = std::move(request.caller);
    spec.to_number = std::move(request.called);
    spec.trunk = std::move(request.trunk_label);
    spec.forwarded_from = std::move(request.forwarded_from);
    spec.direction = models::CallDirection::inbound;
    spec.voice_in = true;
    spec.voice_out = true;
    spec.source = models::CallSource::sip;
    return spec;
}

ts::StartSession engine_starter(std::function<std::shared_ptr<engine::EngineCtx>()> engine) {
    return [engine = std::move(engine)](ts::SessionRequest request) -> asio::awaitable<Result<ts::StartedSession>> {
        auto ctx = engine ? engine() : nullptr;
        if (!ctx) co_return fail(AppError::make(ErrorCode::conflict, i18n::Phrase(kEngineDown)));
        // Starting a session writes its call row: tens of milliseconds that must not hold a
        // runtime thread, where the sessions run. The caller rings meanwhile: it runs where a
        // call's set-up runs (platform/runtime/call_setup.h), never on the lowered blocking pool,
        // which a busy computer left a tenth of a CPU, and only once the speech model is loaded
        // (seconds while its preload runs), which it awaits holding no thread and for a few
        // seconds at most (`set_up_call`).
        auto start = [ctx, spec = session_spec(std::move(request))]() mutable {
            return engine::start_session(ctx, std::move(spec));
        };
        Result<engine::Started> started = co_await set_up_call(*ctx, engine::CallerVoice::heard, std::move(start));
        if (!started) co_return fail(std::move(started).error());
        ts::StartedSession out;
        out.call_id = started->handle.call_id;
        out.session = std::make_shared<EngineSession>(std::move(started->handle));
        co_return out;
    };
}

}  // namespace vortell::commands::sip
