// One call, as one session: the record of the call's state and the decisions taken on it.
//
// Data path of one caller utterance, top to bottom:
//   control::CallerAudio -> record, monitor, level -> Vad -> utterance end -> transcription task
//   -> internal::Transcript -> turn rules -> caller turn stored ("call:turn") -> reply (ReplyRunner)
//   -> internal::Resp events -> release into the Playout -> pace every 20 ms -> CallControl::send_audio
//
// The session is a synchronous state machine: every decision is one of the `on_*` calls below,
// reading time from the engine's `Clock`. The coroutine shell (`run`, session/run.cpp) owns it on
// a strand of its own, waits for the transport, then feeds it messages and the two ticks one at a
// time; the only awaits are the transport wait, the opening, a transfer and finalisation. Tests
// drive the same calls with a `ManualClock`.
//
// Per caller frame: no allocation (buffers are sized at start and recycled), no lock shared with
// other calls, no log line, no JSON. Level events leave on the 100 ms tick and may be dropped by
// the host; turns and call state never are.
//
// Files: session/start.cpp (start, preparation), session/run.cpp (the shell and its safety net), session/limits.cpp
// (phases, ends, the 100 ms tick), session/audio.cpp (caller audio, control messages, DTMF,
// barge-in), session/turns.cpp (internal events, caller turns, turn storage),
// session/release.cpp (reply release and pacing), speech/transcription.cpp, finish/finalize.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "engine/audio/recorder.h"
#include "engine/audio/silero_batch.h"
#include "engine/audio/typing_sound.h"
#include "engine/audio/vad.h"
#include "engine/finish/alerts.h"
#include "engine/context.h"
#include "engine/session/control.h"
#include "engine/finish/cost.h"
#include "engine/prompt/hints.h"
#include "engine/session/internal.h"
#include "engine/live/live_feed.h"
#include "engine/speech/playout.h"
#include "engine/prompt/prompt_vars.h"
#include "engine/tools/tools.h"
#include "languages/switch_plan.h"
#include "engine/session/registry.h"
#include "engine/reply/reply.h"
#include "engine/speech/turn.h"
#include "engine/common/types.h"
#include "models/agent.h"
#include "providers/latency.h"

namespace vortell::engine {

// How long a session waits for its transport once its task runs (the session made).
inline constexpr std::chrono::seconds kTransportWait{30};
inline constexpr std::chrono::seconds kOpeningWait{3};
inline constexpr std::chrono::seconds kPreCallWait{5};
// A transport's transfer answer is awaited this long at most. The slowest transport is a SIP
// REFER, which answers once the target picks up: up to 8 s for queued audio, 5 s for the caller's
// ACK, 10 s for the REFER's answer and 30 s for the target, 53 s in all. Waiting a little longer
// leaves the outcome to the transport (a target picking up at 50 s is a transfer, not a failure),
// and a transport that never answers still ends the call.
inline constexpr std::chrono::seconds kTransferWait{55};
// How long past the maximum duration a pending end may still wait for the agent's last line
// before it is carried out regardless (a goodbye said at the limit fits well within it).
inline constexpr std::chrono::seconds kPendingEndGrace{30};
inline constexpr std::chrono::milliseconds kPaceTick{20};
// With the engine's frame clock: a nudge this early before the 20 ms tick is due takes it (the
// clock's passes are 10 ms apart), and a clock this late is not waited for (the session paces
// itself).
inline constexpr std::chrono::milliseconds kPaceSlack{10};
inline constexpr std::chrono::milliseconds kClockLate{10};
inline constexpr std::chrono::milliseconds kLimitTick{100};
inline constexpr std::size_t kMaxDtmfKeys = 64;

// The fatal failure of a stage, kept for finalisation and alerts.
using Fatal = FatalStage;

// Statistics of caller sound while the agent was audible (one diagnostic line).
struct OverAgent {
    std::uint64_t total_ms = 0, loud_ms = 0, voiced_ms = 0;
    std::uint32_t frames = 0;
    float peak_db = 0, threshold_db = 0;
    bool paused = false;
};

// A caller fragment held back to be joined with the next utterance.
struct HeldFragment {
    std::string text;
    std::int64_t key = 0;
    std::uint32_t voiced_ms = 0;
};

// A transfer the shell must carry out (awaiting the transport).
struct TransferRequest {
    std::shared_ptr<CallControl> transport;
    std::string target;
};

class Session {
public:
    using time_point = runtime::Clock::time_point;
    struct Chains {
        std::shared_ptr<providers::Chain<providers::LlmProvider>> llm;
        std::shared_ptr<providers::Chain<providers::SttProvider>> stt;  // none without voice in
        std::shared_ptr<providers::Chain<providers::TtsProvider>> tts;  // none without voice out
    };

    // Built by `start_session` (session/start.cpp).
    Session(std::shared_ptr<EngineCtx> ctx, SessionSpec spec, Chains chains, std::string call_id,
            std::shared_ptr<LiveCell> live, InternalSender internal, std::shared_ptr<FramePool> frames,
            std::shared_ptr<CallerFeed> feed, std::int64_t started_at_ms);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- the shell's calls, in the order of a call's life --------------------------------
    // The first thing the task does: renders the prompt variables into every text the caller
    // hears or the model reads (prompt, first message, goodbye, closing phrases, and each
    // language profile's texts in that profile's language), fixes the call's clock (the prompt's
    // date line, stored on the row) and loads what the engine remembers of the caller (the
    // `caller_memory` hook; a tool turn "memorie_apelant" records it). Failures are logged.
    void prepare();
    // The recognition hints of the call (built from the agent at start), handed to every
    // recogniser of the speech-to-text chain from now on. Before it, a recogniser gets the agent's
    // name as its prompt and no keywords.
    void use_stt_hints(stt_hints::SttHints hints);
    const std::vector<providers::SttKeyword>& stt_keywords() const { return stt_keywords_; }
    const std::string& stt_prompt() const { return stt_prompt_; }
    // During the transport wait: true when the message ends the wait (attach, hang-ups, stop).
    bool on_wait_message(SessionControl message);
    void on_transport_timeout();
    // The conversation begins (transport attached): hints, live recognition, system prompt,
    // opening line (`opening`: the line to say, none for none); `context` is what the pre-call
    // lookup told of the caller.
    void begin(std::optional<std::string> opening, std::optional<std::string> context);
    // The two messages of the opening request (system prompt, opening instruction).
    std::vector<providers::ChatMessage> opening_request(std::optional<std::string> context) const;
    // The opening line decided from the agent without waiting (fixed text, caller first); a
    // generated opening falls back to it.
    std::optional<std::string> fixed_opening() const;
    bool wants_generated_opening() const;

    void on_control(SessionControl message);
    void on_internal(Internal message);
    // The caller audio that arrived through the feed, and every frame whose speech-model answer
    // is in: what a nudge of the frame clock between two pacing ticks does. With a speech model
    // that hears the feed itself (the frame clock's batch), only the audio it has heard is taken,
    // unless `all`: the clock is late, and the frames that wait for its answers too long are
    // judged on their level.
    void on_frames(bool all = false);
    // 20 ms: `on_frames`, then pacing and fillers.
    void on_pace_tick(bool clock_late = false);
    // 100 ms: monitor gap, DTMF time-out, levels, barge pause expiry, pending end and limits. A
    // pending transfer comes back for the shell to carry out.
    std::optional<TransferRequest> on_limit_tick();
    void transfer_finished(const Result<void>& result);

    bool ended() const { return end_record_.has_value(); }
    // The call's lane of the engine's frame clock.
    unsigned lane() const { return lane_; }
    // The count of the call's speech-model windows judged so far (none without a batched model):
    // the frame clock nudges the session when it grows.
    std::function<std::uint64_t()> model_progress() const;
    // Whether that model's batch is inside a pass (see `SileroStream::in_pass`); none without one.
    std::function<bool()> model_in_pass() const;
    // A job of the call on the frame clock failed: the call ends with an error.
    void on_clock_fault(const std::string& why);
    // The transport could not carry the call (`control::Failed`): the call ends with `error`.
    void on_transport_failed(i18n::Phrase error);
    // How the detector's decisions went (latency from the caller frame's arrival, frames judged
    // without the model): one log line, at the end of the call.
    void log_detector_figures() const;
    std::optional<EndRecord> take_end() { return std::exchange(end_record_, std::nullopt); }

    // ---- operations other parts of the engine use -----------------------------------------
    void set_phase(CallPhase phase, std::optional<std::string> detail = std::nullopt);
    void end(models::CallStatus status, std::optional<i18n::Phrase> message, models::CallEndReason reason);
    void stop(models::EndReasonKind kind);
    void close_by_engine(models::CallStatus status, models::CallEndReason reason, bool voice_only);
    void start_llm();
    void start_say_as(std::string text, std::optional<PendingEnd> end, SpeechKind kind);
    // A turn of words (the caller's, the agent's) or a tool's line, masked as the agent asks; the
    // masked lines also become the live call's last lines.
    void persist_turn(models::TurnRole role, std::string text, std::int64_t at_ms, models::TurnMeta meta);
    void persist_turn(models::TurnRole role, const i18n::Phrase& text, std::int64_t at_ms, models::TurnMeta meta);
    // A tool turn of the system's own words (no caller data in them): kept in every UI language.
    void persist_note(const i18n::Phrase& text, std::int64_t at_ms, models::TurnMeta meta);
    // Stores `kept` (the store's form, `meta` with its tool result as the store keeps it) and tells
    // the window `shown`.
    void keep_turn(models::TurnRole role, const std::string& kept, std::string shown, std::int64_t at_ms,
                   models::TurnMeta meta);
    std::optional<i18n::Phrase> last_lines() const;
    std::string goodbye_line() const;
    void pace();
    void release_audio();
    // The system message: the hook's when one is installed, else built from the agent, the call's
    // tools and clock, the caller context and the opening already said (session/prompt.cpp).
    std::string system_text(const std::optional<std::string>& context,
                            const std::optional<std::string>& opening) const;
    // The tools an agent is offered in this call, with their preambles.
    tools::ToolSet toolset_for(const models::AgentInput& agent) const;
    // The prompt variables of the call in language `lang`, at the current instant.
    prompt_vars::CallVars call_vars_in(models::AgentLanguage lang) const;
    // The same in the time zone `zone` at `now_ms` [ms since the Unix epoch].
    prompt_vars::CallVars call_vars_at(models::AgentLanguage lang, const timezone::Effective& zone,
                                       std::int64_t now_ms) const;
    const tools::ToolSet& tools() const { return tools_; }
    const std::shared_ptr<const languages::LangKit>& lang_kit() const { return lang_kit_; }
    // The system prompt and tools of every language profile with a prompt of its own.
    tools::LangPrompts language_prompts(const std::string& base_prompt, const std::optional<std::string>& context,
                                        const std::optional<std::string>& opening) const;
    // Applies a language switch that the caller has now heard (session/prompt.cpp).
    void apply_lang_switch(LangSwitch& sw);
    void stop_speaking(std::string detail);
    // ---- fillers (session/fillers.cpp) --------------------------------------------------------
    // Collects the call language's filler phrases and starts their synthesis; returns at once.
    void prepare_fillers();
    // Every 20 ms after pacing: plays a filler when the caller has waited long enough.
    void maybe_filler();
    // The clip of `group` to say next (the group's phrases in turn, never the last one again).
    std::optional<std::size_t> pick_filler(const FillerGroup& group) const;
    void play_filler(std::size_t index);
    const std::vector<FillerClip>& filler_clips() const { return fillers_.clips; }
    void fail(AppError error, models::PipelineStage stage);
    std::int64_t ms_since_start() const;
    time_point now() const { return ctx_->clock.now(); }

    // ---- state (read by tests and the later parts of the engine) ----------------------------
    const std::shared_ptr<EngineCtx>& ctx() const { return ctx_; }
    const InternalSender& internal_sender() const { return internal_; }
    const std::string& call_id() const { return call_id_; }
    models::CallSource source() const { return source_; }
    models::AgentInput& agent() { return agent_; }
    const models::AgentInput& agent() const { return agent_; }
    const std::optional<std::string>& agent_id() const { return agent_id_; }
    const std::optional<std::string>& caller() const { return caller_; }
    const std::optional<std::string>& to_number() const { return to_number_; }
    const std::optional<std::string>& forwarded_from() const { return forwarded_from_; }
    CallPhase phase() const { return phase_; }
    const Playout& playout() const { return playout_; }
    const std::shared_ptr<CallControl>& transport() const { return transport_; }
    const std::optional<PendingEnd>& pending_end() const { return pending_end_; }
    const std::vector<providers::ChatMessage>& history() const { return history_; }
    std::vector<providers::ChatMessage>& history() { return history_; }
    const std::optional<ResponseState>& response() const { return response_; }
    std::uint32_t caller_turns() const { return caller_turns_; }
    std::uint32_t agent_turns() const { return agent_turns_; }
    std::uint32_t stt_in_flight() const { return stt_in_flight_; }
    bool barge_paused() const { return barge_at_.has_value(); }
    std::uint32_t barge_pending() const { return barge_pending_; }
    const std::optional<std::string>& dtmf() const { return dtmf_; }
    const std::optional<Fatal>& fatal() const { return fatal_; }
    const Chains& chains() const { return chains_; }
    // The speech chains a language switch replaced, oldest first.
    const auto& replaced_stt() const { return replaced_stt_; }
    const auto& replaced_tts() const { return replaced_tts_; }
    const audio::Vad& vad() const { return vad_; }
    bool voice_in() const { return voice_in_; }
    bool voice_out() const { return voice_out_; }
    const std::string& lang() const { return lang_; }
    std::uint8_t lang_idx() const { return lang_idx_; }
    time_point started() const { return started_; }
    // The row's start [ms since the Unix epoch]; the row's end is this plus the session's elapsed
    // time, the same figure "call:ended" reports.
    std::int64_t started_at_ms() const { return started_at_ms_; }
    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_).count();
    }
    CostMeter& cost() { return cost_; }
    providers::StageLatencies& latencies() { return latencies_; }
    std::optional<std::string>& clock_line() { return clock_line_; }
    std::optional<std::string>& memory() { return memory_; }
    bool recording() const { return recorder_.has_value(); }

    const std::shared_ptr<CallerFeed>& caller_feed() const { return feed_; }

    // For finalisation.
    // Transports learn at their next frame that the session takes no more caller audio.
    void close_caller_feed() {
        if (feed_) feed_->close();
    }
    // Tells the transport, once, that the call ended; later calls do nothing.
    void tell_transport(models::CallStatus status, std::optional<std::string> error);
    std::optional<audio::Recorder> take_recorder() { return std::exchange(recorder_, std::nullopt); }
    // The row was given the recording's path when the recording opened.
    bool recording_linked() const { return recording_linked_; }
    // The row's end went to the call writer (written, or kept until the disk has room).
    bool end_handed() const { return end_handed_; }
    void set_end_handed() { end_handed_ = true; }
    std::unique_ptr<MonitorTap> take_tap() { return std::move(tap_); }
    void cancel_reply();

private:
    friend struct SessionTestAccess;

    // Caller audio (session/audio.cpp).
    // What the caller feed holds, in frames of at most 20 ms: everything, or (not `all`) what
    // the speech model has heard.
    void take_caller_audio(bool all);
    // `arrived_us`: when the frame came (micros on the engine's clock); `position`: where it
    // starts in the feed (`audio::kNoPosition`: it came through the inbox).
    void caller_frame(std::span<const std::int16_t> frame, std::int64_t arrived_us, std::uint64_t position);
    // Judges the caller frames whose speech-model answers are in (or that waited too long).
    void run_detector();
    std::int64_t micros_now() const;
    void on_vad_event(audio::VadEvent& event);
    void utterance_started();
    void utterance_confirmed();
    void utterance_ended(std::vector<std::int16_t>& samples);
    void after_frame(bool counted, std::uint64_t voiced_before);
    void set_detector(bool agent_audible_now);
    void on_dtmf(std::string keys);
    void flush_dtmf();
    void app_hangup();
    BargeVerdict barge_policy() const;
    void pause_for_barge();
    void resume_after_barge();
    void barge_in();
    void barge_was_false(const std::string& reason);
    void drop_barge_pause();
    bool agent_speech_pending() const;
    bool agent_audible() const;

    // Turns (session/turns.cpp).
    void on_transcript(internal::Transcript t);
    void on_resp(internal::Resp r);
    void on_caller_turn(std::string text, std::optional<std::string> model_text, std::int64_t at_ms,
                        std::optional<std::uint32_t> stt_ms);
    void accept(const std::string& text, std::int64_t key, std::uint32_t latency_ms);
    // An utterance that will get no transcript: its tag goes, and a barge pause stops waiting on it.
    void forget_utterance(std::int64_t key);
    void after_discarded_utterance();
    void on_switched(const providers::Switch& sw);
    void on_filler_ready(FillerClip clip);
    void filler_tool_started(const std::string& name);
    void clear_fillers();

    // Release (session/release.cpp).
    bool release_must_wait() const;
    void apply_step(StepResult& step);
    void apply_done(std::optional<EndAction> end);
    void mark_heard(float fraction);

    // Limits (session/limits.cpp).
    std::optional<TransferRequest> execute_end(PendingEnd pending);
    void emit_level(time_point now);
    void check_silence(time_point now);

    // Transcription (speech/transcription.cpp).
    void open_live_stt();
    void transcribe(std::vector<std::int16_t> samples, std::int64_t key,
                    std::optional<boost::asio::awaitable<Result<providers::Transcript>>> live);
    std::optional<std::string> speech_lang() const;
    RespArgs resp_args(std::optional<std::string> say_text, SpeechKind kind);

    std::shared_ptr<EngineCtx> ctx_;
    std::string call_id_;
    models::CallSource source_;
    models::AgentInput agent_;
    std::optional<std::string> agent_id_, caller_, to_number_, forwarded_from_;
    std::uint8_t lang_idx_ = 0;
    std::string lang_ = "ro";
    bool voice_in_ = true, voice_out_ = true;
    std::shared_ptr<LiveCell> live_;
    InternalSender internal_;
    std::shared_ptr<FramePool> frames_;
    std::shared_ptr<CallerFeed> feed_;  // none: caller audio comes only through the inbox
    std::array<std::int16_t, 320> feed_frame_{};  // one 20 ms frame taken out of the feed
    std::shared_ptr<CallControl> transport_;
    Chains chains_;
    std::vector<std::shared_ptr<providers::Chain<providers::SttProvider>>> replaced_stt_;
    std::vector<std::shared_ptr<providers::Chain<providers::TtsProvider>>> replaced_tts_;

    // Conversation.
    std::vector<providers::ChatMessage> history_;
    tools::ToolSet tools_;  // built when the conversation begins
    // A multilingual agent's language kit and its per-language prompts (none otherwise).
    std::shared_ptr<const languages::LangKit> lang_kit_;
    std::shared_ptr<tools::LangPromptsCell> lang_prompts_;
    std::optional<std::string> clock_line_, memory_;
    // The caller-memory block in a language profile's language (empty: `memory_` serves all).
    std::function<std::string(models::AgentLanguage)> memory_in_;
    std::vector<providers::SttKeyword> stt_keywords_;
    std::string stt_prompt_;
    std::unique_ptr<LiveFeed> live_stt_;  // the live recogniser, fed off the strand
    std::size_t live_fed_ = 0;
    bool reopen_live_stt_ = false;
    std::optional<ResponseState> response_;
    std::uint64_t reply_counter_ = 0;
    std::vector<std::string> queued_texts_;
    bool dictating_ = false;
    std::optional<time_point> dictation_until_;
    AskKind expect_ = AskKind::none;
    std::optional<HeldFragment> held_;

    // Audio.
    Playout playout_;
    audio::Vad vad_;
    audio::SileroStream* stream_ = nullptr;  // the batched model `vad_` owns, when it has one
    unsigned lane_ = 0;
    // The detector's decisions: latency from the frame's arrival [bounds in ms], the worst [µs].
    // The bounds reach past 100 ms so that a busy machine's late decisions are told apart by how
    // late (a tenth of a second is a pause the caller notices; a second is a missed turn end).
    static constexpr std::array<std::int64_t, 15> kDecisionBoundsMs{
        1, 2, 5, 10, 15, 20, 30, 40, 60, 100, 150, 200, 300, 500, 1000};
    std::array<std::uint64_t, kDecisionBoundsMs.size() + 1> decisions_{};
    std::int64_t decision_max_us_ = 0;
    std::vector<audio::VadEvent> vad_events_;
    audio::Pump pump_, typing_out_;
    audio::TypingSound typing_;
    std::optional<audio::Recorder> recorder_;
    bool recording_linked_ = false;  // the row names the recording's file (or will, once written)
    bool end_handed_ = false;
    std::unique_ptr<MonitorTap> tap_;
    time_point tap_last_emit_{};
    std::uint32_t end_silence_ms_ = 700;

    // Clocks and levels.
    std::int64_t started_at_ms_ = 0;
    time_point started_{}, playout_end_{}, last_activity_{}, level_at_{}, speech_end_{};
    float caller_peak_ = 0, agent_peak_ = 0;

    // Phase, counters, flags.
    CallPhase phase_ = CallPhase::connecting;
    std::uint32_t stt_in_flight_ = 0, caller_turns_ = 0, agent_turns_ = 0, prompts_in_row_ = 0;
    bool closing_armed_ = false, failed_ = false;
    std::optional<Fatal> fatal_;
    std::optional<PendingEnd> pending_end_;
    std::optional<PendingEnd> transferring_;  // a transfer handed to the shell
    std::optional<EndRecord> end_record_;
    bool transport_told_ = false;

    // Barge-in and the current utterance.
    std::optional<time_point> barge_at_;
    std::uint32_t barge_pending_ = 0;
    bool barge_confirmed_ = false, barge_after_question_ = false;
    std::optional<std::int64_t> utt_start_ms_;
    UttTag utt_tag_ = UttTag::plain;
    bool utt_ignore_ = false, utt_confirmed_ = false, utt_in_opening_ = false, utt_resumed_early_ = false;
    struct UttEntry {
        UttTag tag = UttTag::plain;
        std::uint32_t voiced_ms = 0;
        bool in_opening = false;
    };
    std::map<std::int64_t, UttEntry> utt_tags_;
    OverAgent overagent_;

    // DTMF.
    std::optional<std::string> dtmf_;
    time_point dtmf_last_{};
    std::int64_t dtmf_at_ms_ = 0;

    // Fillers.
    struct FillerState {
        std::vector<FillerClip> clips;  // ready to play, in arrival order
        std::optional<std::string> last;  // text of the last filler played
        std::optional<time_point> since;  // start of the wait a reply filler measures
        std::optional<time_point> tool_since;  // when the running tool started
        bool played = false;        // a filler was heard since the last caller turn
        bool tool_ok = false;       // the running tool may have tool fillers
        bool tool_blocked = false;  // no filler at all while the running tool lasts
        runtime::CancelSource task;  // the synthesis tasks, stopped with the session
    } fillers_;

    CostMeter cost_;
    providers::StageLatencies latencies_;
    std::minstd_rand rng_;
};

// A session made and registered but not yet running: what `start_session` spawns, and what
// tests drive by hand. The admission guard is released when this returns.
struct PreparedSession {
    std::unique_ptr<Session> session;
    runtime::Receiver<InboxItem> inbox;
    SessionHandle handle;
};
Result<PreparedSession> prepare_session(const std::shared_ptr<EngineCtx>& ctx, SessionSpec spec);

// The agent's speaking speed as its voices get it (`ProviderEnv::speed`), at the start and after a
// language switch: kept within 0.8 … 1.6; nonsense gives 1.
float speech_speed(float tts_speed);

// The session task: waits for the transport, begins the conversation, runs the loop until the
// call ends, then finalises. Runs on a strand of its own.
boost::asio::awaitable<void> run_session(std::unique_ptr<Session> session, runtime::Receiver<InboxItem> inbox);

// Finalisation (finish/finalize.cpp): the transport is told, the recording and monitor are closed, the
// row is finished, the session leaves the registry, "call:ended" and "data:changed" are sent;
// then, unless `shutting_down`, the summary, outcome, alerts, post-call webhook and after-call hand-over.
boost::asio::awaitable<void> finalize(Session& session, EndRecord end, bool shutting_down);

// The DTMF text the model receives for `digits`, in the agent's language.
std::string dtmf_text(std::string_view digits, models::AgentLanguage language);
// Keeps only the keypad keys 0-9 * # A-D of `keys`, at most `room` of them.
std::string clean_dtmf(std::string_view keys, std::size_t room);

}  // namespace vortell::engine
