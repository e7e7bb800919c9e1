/*
 * Keeps a table of named commands and runs each call as a task on the runtime's executor. A call
 * takes its own reference to the command under a shared lock, then posts a plain task for a
 * synchronous body or spawns a coroutine for an asynchronous one. Both paths turn an escaped
 * exception into an `internal` reply.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/log_impl.h"
#include "core/log.h"

namespace vortell::app {

namespace asio = boost::asio;

namespace {

bridge::CommandReply escaped(std::string_view name, std::exception_ptr e) {
    const std::string what = exception_text(e);
    logger().error("comanda {}: excepție neprinsă: {}", name, what);
    return bridge::CommandReply::failed(AppError::make(ErrorCode::internal, what));
}

// Parameters are taken by value so they live in the coroutine frame: `ctx` only refers to the
// state and views `name`, and both must last across the await.
asio::awaitable<void> run_async(std::shared_ptr<const Command> command, AppStatePtr state,
                                runtime::Runtime* rt, std::string name, json::Value args, bridge::ReplyFn reply) {
    bridge::CommandReply answer;
    try {
        CommandContext ctx{*state, *rt, name};
        answer = co_await command->async(ctx, std::move(args));
    } catch (...) {
        answer = escaped(name, std::current_exception());
    }
    // Outside the try, so an exception thrown by `reply` itself cannot lead to a second answer.
    reply(std::move(answer));
}

}  // namespace

Dispatcher::Dispatcher(AppStatePtr state, runtime::Runtime& rt) : state_(std::move(state)), rt_(rt) {}

Dispatcher::~Dispatcher() {
    if (state_) state_->release_runtime_services();
}

std::shared_ptr<const Command> Dispatcher::find(std::string_view name) const {
    std::shared_lock lock(mu_);
    // With lengths 4 to 12 registered, a 13-character name is refused without hashing. An empty
    // table refuses every name, as the minimum starts above the maximum.
    if (name.size() < min_len_ || name.size() > max_len_) return nullptr;
    auto it = table_.find(name);
    return it == table_.end() ? nullptr : it->second;
}

void Dispatcher::invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) {
    auto command = find(cmd);
    if (!command) {
        auto text = fmt::format("Command {} not found", cmd);
        // Posted even though the answer is known, so `reply` never runs inside the caller's
        // `invoke`.
        asio::post(rt_.executor(), [reply = std::move(reply), text = std::move(text)]() mutable {
            reply(bridge::CommandReply::refused(std::move(text)));
        });
        return;
    }
    // A call without arguments reaches its body as an empty object, not null.
    if (args.is_null()) args = json::Value::object();
    if (command->sync) {
        // The task uses `this` for the state and runtime, so the dispatcher must live until it has
        // run.
        asio::post(rt_.executor(), [this, command = std::move(command), name = std::move(cmd),
                                    args = std::move(args), reply = std::move(reply)]() mutable {
            bridge::CommandReply answer;
            try {
                CommandContext ctx{*state_, rt_, name};
                answer = command->sync(ctx, args);
            } catch (...) {
                answer = escaped(name, std::current_exception());
            }
            reply(std::move(answer));
        });
        return;
    }
    asio::co_spawn(rt_.executor(),
                   run_async(std::move(command), state_, &rt_, std::move(cmd), std::move(args), std::move(reply)),
                   asio::detached);
}

Result<void> Dispatcher::register_command(std::string name, Command command) {
    if (name.empty() || (!command.sync && !command.async)) {
        return fail(ErrorCode::internal, fmt::format("comanda „{}” nu are corp", name));
    }
    std::unique_lock lock(mu_);
    auto it = table_.find(name);
    if (it != table_.end() && !it->second->placeholder) {
        return fail(ErrorCode::conflict, fmt::format("comanda „{}” există deja", name));
    }
    // Measured before `name` is moved from below. The bounds only widen, as entries are never
    // removed.
    min_len_ = std::min(min_len_, name.size());
    max_len_ = std::max(max_len_, name.size());
    // Swapping in a new pointer leaves a call already running a replaced placeholder with its own
    // copy.
    table_[std::move(name)] = std::make_shared<const Command>(std::move(command));
    return {};
}

bool Dispatcher::has(std::string_view name) const { return find(name) != nullptr; }

bool Dispatcher::is_placeholder(std::string_view name) const {
    auto c = find(name);
    return c && c->placeholder;
}

std::vector<std::string> Dispatcher::names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(table_.size());
    for (const auto& [k, v] : table_) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vortell::app
