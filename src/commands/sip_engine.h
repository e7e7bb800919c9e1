// The SIP user agents' hand-over to the call engine: an admitted SIP call starts an engine
// session, the session's messages travel through the engine's inbox and the answered call becomes
// the session's transport.
//
// The SIP side speaks its own small session port (telephony/sip/session_port.h) so that it does
// not depend on the engine; these adapters are the one place where the two meet.
#pragma once

#include <functional>
#include <memory>

#include "engine/context.h"
#include "telephony/sip/session_port.h"

namespace vortell::commands::sip {

// The engine's transport over an answered SIP call.
class EngineTransport final : public engine::CallControl {
public:
    explicit EngineTransport(std::shared_ptr<telephony::sip::CallControl> call) : call_(std::move(call)) {}
    void send_audio(std::span<const std::int16_t> samples) override { call_->send_audio(samples); }
    void clear() override { call_->clear(); }
    void ended(models::CallStatus status, std::optional<std::string> error) override;
    bool can_transfer() override { return call_->can_transfer(); }
    boost::asio::awaitable<Result<void>> transfer(std::string target) override;

private:
    std::shared_ptr<telephony::sip::CallControl> call_;
};

// The SIP call's view of an engine session: every message goes to the session's inbox; once the
// session has ended the messages are dropped.
class EngineSession final : public telephony::sip::CallSession {
public:
    explicit EngineSession(engine::SessionHandle handle) : handle_(std::move(handle)) {}
    void caller_audio(std::span<const std::int16_t> samples) override { handle_.send_audio(samples); }
    void digit(char digit) override;
    void playback_done() override;
    void caller_hung_up() override;
    void stop(models::EndReasonKind reason) override;
    void failed(i18n::Phrase error) override;
    void attach(std::shared_ptr<telephony::sip::CallControl> control) override;

private:
    engine::SessionHandle handle_;
};

// What the engine is told to start for an admitted SIP call: an inbound phone call of the routed
// agent, with speech both ways.
engine::SessionSpec session_spec(telephony::sip::SessionRequest request);

// The user agents' session starter over the engine the application holds at the time of the call
// (`engine` returns none before the engine is built or after it is gone: the call is refused).
telephony::sip::StartSession engine_starter(std::function<std::shared_ptr<engine::EngineCtx>()> engine);

}  // namespace vortell::commands::sip
