// Hearing and speaking (engine/speech/): the caller's utterance to text (transcription.cpp),
// the checks of a transcript (stt_filter.h) and the rules of turn taking (turn.h); the reply cut
// into sentences (splitter.h), spoken through the call's voice chain (speaker.h, voice.h) and
// played out at the caller's pace (playout.h); and a language switch in the middle of a reply
// (lang_switch.h). Transcription is a task of the session (the session room owns that seam); the
// speaker and the language switch report through the reply room's seam (reply.h).
//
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
#include "engine/reply/reply.h"
#include "engine/speech/speaker.h"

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
