// What the session's own tasks report to it (`Internal`), and the record of the reply in flight.
//
// Transcription tasks, the reply task with its speaker, filler synthesis and the provider chains'
// switch callbacks never touch the session: each sends one of these over the session's internal
// channel, and the session applies it on its own strand (session/turns.cpp, session/release.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/phrase.h"
#include "engine/session/control.h"
#include "engine/common/types.h"
#include "models/stage.h"
#include "platform/runtime/cancel.h"
#include "providers/fallback.h"
#include "providers/llm.h"

namespace vortell::engine {

// What the reply loop's speaker measured for the first audio of a model step.
struct FirstAudio {
    std::uint32_t ms = 0;  // synthesis start to first converted samples
    bool on_backup = false;
};

// One tool call of a model step with its result.
struct ToolRecord {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model sent it
    std::string result;     // what the model was given back, in the call's language of that moment
    i18n::Phrase said;      // the same result in every UI language, as the transcript keeps it
    bool ok = false;

    // The record of a result `said`, which the model reads in `lang` (0 Romanian .. 3 Spanish),
    // or as `for_model` when that is given.
    static ToolRecord of(const providers::ToolCall& call, const i18n::Phrase& said, std::uint8_t lang, bool ok,
                         std::optional<std::string> for_model = std::nullopt) {
        std::string result =
            for_model ? std::move(*for_model) : said.in(static_cast<i18n::UiLanguage>(lang > 3 ? 0 : lang));
        return {call.id, call.name, call.arguments, std::move(result), said, ok};
    }
};

// A language switch made by a model step; the chains are those rebuilt for the new language.
struct LangSwitch {
    std::string code;
    std::shared_ptr<providers::Chain<providers::TtsProvider>> tts;
    std::shared_ptr<providers::Chain<providers::SttProvider>> stt;
};

// What one model cycle (or one fixed line) leaves behind, applied when its audio is heard.
struct StepResult {
    providers::ChatMessage message;  // the assistant message of the cycle
    std::string spoken;              // what the caller was told
    std::vector<ToolRecord> tools;
    std::optional<LangSwitch> lang_switch;
    std::optional<std::uint32_t> first_token_ms;
    std::optional<FirstAudio> first_audio;
    std::uint64_t at_ms = 0;  // [ms since the session began]
    bool llm_on_backup = false;
};

// The events of one reply, in the order the reply loop defines them.
namespace resp {
struct Phase {
    CallPhase phase = CallPhase::thinking;
    std::optional<std::string> detail;  // for the tool phase: the tool's name
};
struct Partial {
    std::string text;  // the reply's text so far
};
struct SentenceStarted {
    std::string text;
};
struct Audio {
    std::vector<std::int16_t> samples;  // 16 kHz mono
};
struct Step {
    std::unique_ptr<StepResult> result;
};
struct LlmUsage {
    std::optional<providers::Usage> usage;
    models::StageConfig served_by;
};
struct SentenceSpoken {
    models::StageConfig stage;
    std::uint64_t chars = 0;
    std::uint64_t audio_ms = 0;
};
struct Done {
    std::optional<EndAction> end;
};
struct Failed {
    models::PipelineStage stage = models::PipelineStage::llm;
    AppError error;
};
}  // namespace resp
using RespEvent = std::variant<resp::Phase, resp::Partial, resp::SentenceStarted, resp::Audio, resp::Step,
                               resp::LlmUsage, resp::SentenceSpoken, resp::Done, resp::Failed>;

// Which list a filler phrase comes from: the agent's waiting phrases (said when the model is slow
// to begin), its tool phrases (said while a tool runs), or the fixed phrases of one tool whose
// preamble is exact (`tool` names it).
struct FillerGroup {
    enum class Kind : std::uint8_t { reply, tool, preamble };
    Kind kind = Kind::reply;
    std::string tool;  // for `preamble` only
    bool operator==(const FillerGroup&) const = default;
};

// One synthesised filler clip (built by the filler preparation).
struct FillerClip {
    std::string lang;  // two-letter code of the call language it was made for
    std::string text;
    FillerGroup group;
    std::vector<std::int16_t> samples;  // 16 kHz mono
    models::StageConfig stage;
};

namespace internal {
struct Transcript {
    std::string text;
    models::StageConfig served_by;
    std::optional<float> logprob;
    std::int64_t utt_at_ms = 0;  // the utterance's key: its start [ms since the session began]
    std::uint64_t audio_ms = 0;
    std::uint64_t tokens = 0;
    std::uint32_t latency_ms = 0;  // end of the utterance to the transcript
};
struct SttFailed {
    AppError error;
    std::int64_t utt_at_ms = 0;  // the utterance's key, as in `Transcript`
};
struct Switched {
    providers::Switch sw;
};
struct Resp {
    RespEvent event;
    std::uint64_t resp_id = 0;
};
struct FillerReady {
    FillerClip clip;
};
}  // namespace internal
using Internal = std::variant<internal::Transcript, internal::SttFailed, internal::Switched, internal::Resp,
                              internal::FillerReady>;

// Output items of a reply, queued until their audio may reach the caller.
namespace chunk {
struct Sentence {
    std::string text;
};
struct Audio {
    std::vector<std::int16_t> samples;
};
struct Step {
    std::unique_ptr<StepResult> result;
};
struct Done {
    std::optional<EndAction> end;
};
}  // namespace chunk
using Chunk = std::variant<chunk::Sentence, chunk::Audio, chunk::Step, chunk::Done>;

// The session's record of the reply in flight.
struct ResponseState {
    std::optional<std::int64_t> wait_for;  // an utterance whose transcript must be judged first
    std::string text;                      // the reply's text so far
    std::vector<Chunk> queue;              // waiting for release
    runtime::CancelSource task;            // cancels the reply task
    std::uint64_t id = 0;
    std::uint64_t first_text_ms = 0;
    bool released = false;  // its first audio went to the playout
    bool fixed = false;     // a fixed line (caller speech does not cut it)
    SpeechKind kind = SpeechKind::reply;
};

// What a session's inbox carries: messages from transports and commands, and reports of its own
// tasks. One channel, so one wake-up serves both.
struct InboxItem {
    std::variant<SessionControl, Internal> message;
};

}  // namespace vortell::engine
