#include "commands/chatgpt.h"

#include <boost/asio/awaitable.hpp>

#include "app/args.h"
#include "commands/commands.h"
#include "commands/stages.h"
#include "providers/registry.h"

namespace vortell::commands::chatgpt {

namespace {

namespace asio = boost::asio;
namespace gpt = vortell::providers::chatgpt;

struct Bound {
    std::shared_ptr<gpt::ChatGptAuth> auth;
    gpt::Cx cx;
};

// The account and its endpoints as the current settings see them.
Bound bound(app::AppState& state) {
    auto env = stages::env_for(state);
    return Bound{account(state), gpt::Cx::from_env(env)};
}

asio::awaitable<Result<gpt::ChatGptStatus>> login_start(app::AppState& state, gpt::LoginMode mode) {
    Bound b = bound(state);
    gpt::UrlOpener open = state.hooks.open_url;
    auto starting = b.auth->login_start(b.cx, mode, std::move(open));
    co_return co_await std::move(starting);
}

asio::awaitable<Result<gpt::ChatGptStatus>> logout(app::AppState& state) {
    Bound b = bound(state);
    auto out = co_await b.auth->logout(b.cx);
    if (!out) co_return fail(std::move(out.error()));
    co_return b.auth->status(b.cx.secrets);
}

}  // namespace

std::shared_ptr<gpt::ChatGptAuth> account(app::AppState& state) {
    if (!state.providers) return nullptr;
    return std::dynamic_pointer_cast<gpt::ChatGptAuth>(state.providers->chatgpt());
}

void install_notifier(app::AppState& state) {
    auto auth = account(state);
    if (!auth) return;
    // The state outlives the account's listener: the registry (and with it the account) is let go
    // of by the state itself.
    auth->set_notifier([s = &state] {
        auto a = account(*s);
        if (!a) return;
        const auto status = a->status(s->secrets);
        s->events.emit(app::event_names::kChatGptStatus, status);
        s->events.data_changed(models::DataEntity::providers, std::string_view("chatgpt"));
    });
}

}  // namespace vortell::commands::chatgpt

namespace vortell::commands {

using app::arg;
using app::CommandContext;
using app::typed;
namespace gpt = vortell::providers::chatgpt;

Result<void> register_chatgpt(app::Dispatcher& d) {
    app::AppState& state = d.state();
    if (!state.providers) return fail(AppError::internal("the provider registry is not installed"));
    if (!chatgpt::account(state)) state.providers->set_chatgpt(gpt::ChatGptAuth::create());
    // The providers page counts the account as configured once it is connected, with or without
    // the use of the plan.
    state.hooks.chatgpt_connected = [](app::AppState& s) {
        auto auth = chatgpt::account(s);
        if (!auth) return false;
        // Without credentials in the vault's index there is nothing to read (and no keyring to
        // open for it).
        auto creds = s.secrets.masked(gpt::kCredsAccount);
        if (!creds || !*creds) return false;
        const auto st = auth->status(s.secrets).state;
        return st == providers::ChatGptState::connected || st == providers::ChatGptState::not_enabled;
    };

    app::Registrar reg(d);
    reg("chatgpt_status", typed([](CommandContext& ctx) -> Result<gpt::ChatGptStatus> {
            return chatgpt::account(ctx.state)->status(ctx.state.secrets);
        }));
    reg("chatgpt_login_start",
        typed([](CommandContext& ctx, gpt::LoginMode mode) { return chatgpt::login_start(ctx.state, mode); },
              arg<gpt::LoginMode>("mode")));
    reg("chatgpt_login_cancel", typed([](CommandContext& ctx) -> Result<gpt::ChatGptStatus> {
            auto auth = chatgpt::account(ctx.state);
            auth->cancel_login();
            return auth->status(ctx.state.secrets);
        }));
    reg("chatgpt_logout", typed([](CommandContext& ctx) { return chatgpt::logout(ctx.state); }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
