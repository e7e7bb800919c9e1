// One command message from a front end, as both transports carry it:
//
//   {"cmd": "<name>", "args": {...}, "id": <any>}     ("args" and "id" may be absent)
//
// The native window hands over the text of the page's message object (its JSON from WebKit), the
// browser test transport the text of one WebSocket message; both read it here, with the one
// JSON reader and its nesting limit, so no message can build a value deeper than that. The parts
// are moved out of the parsed message, never copied.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vortell::bridge {

// The largest message either transport runs [bytes]. A larger one is answered with the bridge's
// refusal (under its id), so a transport reads somewhat more than this before it gives up on a
// connection: `kMaxFrameBytes`.
inline constexpr std::size_t kMaxMessageBytes = 4 << 20;
inline constexpr std::size_t kMaxFrameBytes = kMaxMessageBytes * 2;

struct CommandMessage {
    std::string cmd;
    json::Value args = json::Value::object();  // absent: {}
    json::Value id;                            // absent: null (the test transport echoes it)
};

// Why a message was not run: the plain text the page's promise rejects with ("malformed command
// message" for anything that is not such an object; for a message nested too deep or too long, a
// sentence in the UI language, the one fault a user may meet), and the message's id when it
// could be read: for a message that does not read (cut off, a lone surrogate, a number out of
// range, too deep, too long), its top-level "id" member when that holds a scalar that reads on
// its own, so the page's request is answered rather than left waiting.
struct Refusal {
    std::string text;
    json::Value id;
};

std::expected<CommandMessage, Refusal> read_command_message(std::string_view text);

}  // namespace vortell::bridge
