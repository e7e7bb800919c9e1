// The texts that leave the core for a front end, made here alike for every transport: the native
// window, the browser test transport, the instance socket (a command handed over by `vortell
// invoke` beside a running application), the command line's own answer, and the events.
//
// Whatever a reply carries, it goes out. A string that is not UTF-8 (a row an older version, a
// tool or a damaged file left in the database, a tool server's output, a file name) is sent with
// every ill-formed sequence replaced by U+FFFD, so each text made here is valid UTF-8 and valid
// JSON that any reader takes (WebKit, a WebSocket client, Python's json). A reply whose text
// still cannot be made (the memory for it) is answered as an internal error instead, under the
// same request: the caller's promise never waits for an answer that was lost.
//
// Nothing here throws; every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "core/json.h"

namespace vortell::bridge {

// The compact JSON text of a value, keys in their order, ill-formed UTF-8 replaced; none only
// when it cannot be made.
std::optional<std::string> json_text(const json::Ordered& value) noexcept;
std::optional<std::string> json_text(const json::Value& value) noexcept;

// A plain text (a refusal, an error's message) as valid UTF-8.
std::string clean_text(std::string_view text);

// One reply ready for a transport.
struct ReplyText {
    CommandReply::Kind kind = CommandReply::Kind::result;
    // result: the JSON text of the result; error: the JSON text of {"code", "message"};
    // rejected: the plain text the caller's promise rejects with.
    std::string text;
    // error: the error with its message cleaned, for a transport that carries code and message
    // apart.
    AppError error;
};

ReplyText reply_text(const CommandReply& reply) noexcept;
// What a transport sends when the reply's text could not be made, or its reader refused it (the
// window's script engine): the internal error "The command's answer couldn't be sent.".
ReplyText unsendable_reply() noexcept;

// The test transport's answer under the message's id: {"id": id, "ok": true, "result": ...}, or
// {"id": id, "ok": false, "error": {"code", "message"}} for an error and {..., "error": "text"}
// for a refusal.
std::string answer_text(const json::Value& id, const CommandReply& reply) noexcept;

// One event for the page: {"event": name, "payload": payload} with the payload's JSON text as it
// came (`EventSink::emit`); an empty payload is null.
std::string event_text(std::string_view event, std::string_view payload_json);

}  // namespace vortell::bridge
