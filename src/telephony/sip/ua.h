// The user agent of one SIP account, from its start to its stop:
//
//   spawn -> supervise: build a stack (ua_connect) -> run_stack (register, refresh, keep-alive,
//            calls-off switch) with the dispatch of incoming requests (ua_dispatch) and the
//            admission of new calls (ua_admission) -> on failure back off and build again.
//
// Everything that touches the stack (endpoint, dialogs, registration) runs on the account's
// signalling strand (`Runtime::strand`). A stop is the runtime's `cancel` plus a wake-up; the
// loop notices it at its next wait, refuses the calls still being set up, ends its calls,
// deregisters and shuts the endpoint down. The application's stop closes every runtime for calls
// first (`Runtime::close_for_calls`): the callers still ringing get their refusal at once, before
// the calls' sessions are stopped.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "telephony/sip/ua_connect.h"
#include "telephony/sip/ua_runtime.h"

namespace vortell::telephony::sip {

// One connection attempt: the endpoint over its transport, the Contact, the addresses, and the
// dialogs of its calls. Touched on the signalling strand only.
struct Stack {
    std::shared_ptr<Endpoint> endpoint;
    std::string contact;
    IpAddress local_ip;
    SipEndpoint server;
    std::map<std::string, std::shared_ptr<Dialog>> dialogs;  // by dialog id
    std::optional<std::string> lost;  // the stream connection ended, with the reason
};

// Creates the runtime (its first status published at once) and starts the supervisor.
std::shared_ptr<Runtime> spawn(std::shared_ptr<const UaHost> host, AccountSpec spec);

// The supervisor: builds and runs stacks until the user agent is stopped or held.
boost::asio::awaitable<void> supervise(std::shared_ptr<Runtime> rt);

// The stack loop of one attempt. None: ended as asked (stopped, or calls off with no call
// left); a reason: the attempt failed and the supervisor reconnects.
boost::asio::awaitable<std::optional<std::string>> run_stack(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack);

// Hands the endpoint's incoming requests to dialogs, admission and fixed answers.
void start_dispatch(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack);

// The admission of one new incoming call (its own task, on the signalling strand).
boost::asio::awaitable<void> on_invite(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack,
                                       std::shared_ptr<Dialog> dialog);

// Refuses (480) every INVITE of the stack whose caller still waits for its final answer: the
// calls still being set up when the user agent stops or the application is stopping. On the
// signalling strand; their admissions see the dialog ended.
void refuse_unanswered(Runtime& rt, Stack& stack);

// Ends every call of the runtime without SIP (the connection they lived on is gone): each
// session gets `connection_lost` and the calls are forgotten.
void drop_calls(Runtime& rt);

}  // namespace vortell::telephony::sip
