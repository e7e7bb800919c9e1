// The command dispatcher: the one `CommandBridge` behind every front end. It finds a command by
// its exact name and runs it as one task on the runtime; the caller's thread only looks the name
// up and posts.
//
// Answers (each given exactly once, from a runtime thread):
//   - the handler's value in its JSON form (null for nothing);
//   - the handler's `AppError` as {code, message};
//   - a plain text when the call is refused before any handler runs: "Command {} not found" for
//     an unknown name (exact, case-sensitive match), or a text naming the command and the key of
//     a missing or mistyped argument. Extra members of the argument object are ignored.
//
// Plug-ins add their own commands with `register_command` (the desktop shell's `shell_*`
// commands, and each area's commands as it is built); the dispatcher never names them. A name
// can be registered once; a placeholder ("not built yet") is replaced by the real command.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/bridge.h"
#include "app/state.h"
#include "platform/runtime/runtime.h"

namespace vortell::app {

// What a command body receives besides its arguments.
struct CommandContext {
    AppState& state;
    runtime::Runtime& rt;
    std::string_view name;  // the command's name
};

// One command. Exactly one of the bodies is set: a synchronous body runs as one posted task (no
// coroutine frame), an asynchronous one as a coroutine that may await the blocking pool or the
// network. Bodies read their own arguments (see args.h) and turn every failure into a reply; an
// exception that escapes is a bug and answers `internal`.
struct Command {
    std::function<CommandReply(CommandContext&, const json::Value& args)> sync;
    std::function<boost::asio::awaitable<CommandReply>(CommandContext&, json::Value args)> async;
    bool placeholder = false;  // answers that its area is not built yet; may be replaced
};

class Dispatcher final : public CommandBridge {
public:
    Dispatcher(AppStatePtr state, runtime::Runtime& rt);
    // Lets go of the state's services that live on the runtime (they must not outlive it, and
    // every owner destroys its dispatcher before its runtime).
    ~Dispatcher() override;

    void invoke(std::string cmd, json::Value args, ReplyFn reply) override;

    // Adds a command. A name already held by a real command fails with `conflict`.
    Result<void> register_command(std::string name, Command command);

    bool has(std::string_view name) const;
    bool is_placeholder(std::string_view name) const;
    // Every registered name, sorted.
    std::vector<std::string> names() const;

    AppState& state() { return *state_; }
    runtime::Runtime& runtime() { return rt_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, std::shared_ptr<const Command>, Hash, std::equal_to<>>;

    std::shared_ptr<const Command> find(std::string_view name) const;

    AppStatePtr state_;
    runtime::Runtime& rt_;
    mutable std::shared_mutex mu_;
    Table table_;                      // GUARDED_BY(mu_)
    std::size_t min_len_ = SIZE_MAX;   // GUARDED_BY(mu_): names outside [min, max] are unknown
    std::size_t max_len_ = 0;          // GUARDED_BY(mu_)
};

}  // namespace vortell::app
