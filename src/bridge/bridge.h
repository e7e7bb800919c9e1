// The edge between the core and whatever shows the front end (the native window, the browser
// test transport, the command-line entry): named commands in, replies and events out.
//
// It sits below both sides: the application implements `CommandBridge` (its dispatcher) and
// feeds an `EventSink`; the desktop shell and the test transport call the one and implement the
// other, and neither side includes the other.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vortell::bridge {

// What the page receives for one command.
struct CommandReply {
    enum class Kind {
        result,    // the handler's result
        error,     // the handler failed: the page's promise rejects with {code, message}
        rejected,  // the bridge refused the call before any handler ran (unknown command,
                   // missing or mistyped argument): the promise rejects with this plain text
    };
    Kind kind = Kind::result;
    json::Ordered result;  // keys in the record's declaration order, as the page shows them
    AppError error;
    std::string rejection;

    static CommandReply ok(json::Ordered v) { return {Kind::result, std::move(v), {}, {}}; }
    static CommandReply failed(AppError e) { return {Kind::error, nullptr, std::move(e), {}}; }
    static CommandReply refused(std::string text) { return {Kind::rejected, nullptr, {}, std::move(text)}; }
};

// Called exactly once per command, from a runtime thread.
using ReplyFn = std::function<void(CommandReply)>;

class CommandBridge {
public:
    virtual ~CommandBridge() = default;
    // Runs the named command with its JSON arguments (an object; null counts as {}) as one task
    // on the runtime and answers through `reply`. Never blocks the caller.
    virtual void invoke(std::string cmd, json::Value args, ReplyFn reply) = 0;
};

// Receives every event the core emits to the front end.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is the compact JSON text of the payload. Called from any thread; must not
    // block (post to the owner's thread). A refusal is reported, never thrown.
    virtual Result<void> emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace vortell::bridge
