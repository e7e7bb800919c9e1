// The language switch a multilingual agent's model asks for with "schimba_limba": the reply's
// voice, recognition, prompt and tools move to the new language in the middle of the reply, and
// the answer in that language is spoken with the new voice. Every problem with the requested
// language is a refusal for the model (the call stays as it was); only speaking can fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "engine/reply.h"
#include "engine/speaker.h"

namespace vortell::engine {

struct SwitchOutcome {
    ToolRecord record;
    std::optional<LangSwitch> lang_switch;  // present when the language changed
    std::string reply;                      // the line spoken in the new language; empty for none
    std::optional<FirstAudio> first_audio;  // of the speech that finished or was made here
};

// Carries out one "schimba_limba" call of a cycle. `speaker` (the cycle's, if any) is finished
// first and left empty; `conversation`'s system message follows the new language when its
// prompts are ready; `cycle_text` is what the cycle said so far. Fails only when speaking failed.
boost::asio::awaitable<Result<SwitchOutcome>> change_language(RespArgs& args, const providers::ToolCall& call,
                                                              std::optional<Speaker>& speaker,
                                                              std::vector<providers::ChatMessage>& conversation,
                                                              const std::string& cycle_text);

}  // namespace vortell::engine
