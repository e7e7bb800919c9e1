// The ChatGPT account's commands (status, sign-in start and cancel, sign-out), the account put
// into the provider registry so agents' thinking stages can use it, and its status listener.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "providers/chatgpt/account.h"

namespace vortell::commands::chatgpt {

// The application's one account (the registry carries it). Null before `register_chatgpt`.
std::shared_ptr<providers::chatgpt::ChatGptAuth> account(app::AppState& state);

// The status listener: every change of the account emits "chatgpt:status" with the status and
// "data:changed" for providers/"chatgpt". Start-up installs it with the call engine's task.
void install_notifier(app::AppState& state);

}  // namespace vortell::commands::chatgpt

namespace vortell::commands {

// Needs the provider registry (after `register_stages`).
Result<void> register_chatgpt(app::Dispatcher& d);

}  // namespace vortell::commands
