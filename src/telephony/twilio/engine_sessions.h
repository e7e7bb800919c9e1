// The call engine behind the Twilio routes: `CallSessions` over the engine's start and session
// registry, and the media stream's transport as the session's `CallControl`.
//
// The engine is looked up at each call, so the routes can be mounted before the engine exists
// (start-up builds it later) and refuse calls while it does not.
#pragma once

#include <functional>
#include <memory>

#include "engine/context.h"
#include "telephony/twilio/sessions.h"

namespace vortell::telephony::twilio {

class EngineSessions final : public CallSessions {
public:
    using EngineFn = std::function<std::shared_ptr<engine::EngineCtx>()>;
    explicit EngineSessions(EngineFn engine) : engine_(std::move(engine)) {}

    // The engine's own (`engine::ready_to_start`); at once while there is no engine.
    boost::asio::awaitable<void> ready_to_start() override;
    // An inbound Twilio call: caller audio in, spoken replies out, the stream's token kept for
    // its claim.
    Result<std::string> start(Start start) override;
    std::unique_ptr<StreamSession> take_by_token(std::string_view token) override;
    std::unique_ptr<StreamSession> by_call(std::string_view call_id) override;

    // The session messages of a registered session (tests reach the adapter through it).
    static std::unique_ptr<StreamSession> stream_session(engine::SessionHandle handle);

private:
    EngineFn engine_;
};

}  // namespace vortell::telephony::twilio
