// Running one tool call of a model reply. Never fails: every problem is a text for the model, with
// `ok` false. What a tool answers is a phrase: the system's own sentences in every UI language (the
// model reads the reply's language, the transcript the language of whoever reads it), what a
// service or a tool server answered as it stands.
//
// Built-in tools act on the call through the end slot (`inchide_apelul` and `transfera_apelul`
// are carried out by the session once the agent finished speaking), or search the agent's
// documents and the locality list. Only the tools offered to the model (`RespArgs::tools`) run;
// any other name is answered as an unknown tool. HTTP tools are sent with their own time limit (1 to 60 s) and
// their answer read up to 64 KiB; what a service answers reaches the model scrubbed of secret
// header values and marked as data, not instructions. Tool-server tools go through the engine's
// tool-server hook.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/phrase.h"
#include "engine/common/hooks.h"
#include "engine/reply/reply.h"
#include "engine/common/types.h"
#include "providers/types.h"

namespace vortell::engine {

// Largest part of a tool's answer that is read; the rest is dropped unread.
inline constexpr std::size_t kToolBodyCap = 64 * 1024;

struct ToolOutcome {
    i18n::Phrase said;
    bool ok = false;
    // What the model reads when it is not `said` in the call's language (a tool server's answer,
    // whose framing the model always reads in Romanian).
    std::optional<std::string> for_model = std::nullopt;
};

boost::asio::awaitable<ToolOutcome> run_tool(const RespArgs& args, const providers::ToolCall& call,
                                             std::optional<EndAction>& end_slot);

// The timeout an HTTP tool's request is given: its own, kept within 1000..60000 ms.
std::uint32_t http_tool_timeout_ms(std::uint32_t configured);

// Earlier locality lookups of the conversation that were ambiguous or found nothing.
std::uint32_t place_attempts(const std::vector<providers::ChatMessage>& conversation);

}  // namespace vortell::engine
