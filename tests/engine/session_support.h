// A whole call in one process: a manual clock, an in-memory-like database in a temporary folder,
// a fake shell, a fake transport, scripted recognition and fixed replies. `Rig::run` plays the
// session task's loop by hand (inbox, 20 ms and 100 ms ticks) so every decision is seen at the
// millisecond it is taken; `Rig::spawn_task` hands the session to the real task (`run_session`:
// preparation, transport wait, opening, loop, finalisation) and `Rig::advance` drives it.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/db.h"
#include "engine/session/session.h"
#include "platform/runtime/clock.h"
#include "providers/registry.h"
#include "small_disk.h"
#include "wait.h"

namespace vortell::engine::test {

using namespace std::chrono_literals;

struct Emitted {
    std::string name;
    json::Value payload;
};

class FakeHost final : public EngineHost {
public:
    void emit(std::string_view name, json::Value payload) override;
    void notify(NotifyKind kind, std::string title, std::string body) override;
    models::Settings settings() override { return settings_; }
    std::optional<std::filesystem::path> vad_model() override { return model; }

    std::vector<Emitted> named(std::string_view name) const;
    std::vector<Emitted> events;
    std::vector<std::pair<NotifyKind, std::string>> notes;  // kind, title
    std::vector<std::string> bodies;                         // of each note, in order
    models::Settings settings_;
    std::optional<std::filesystem::path> model;  // the speech model's file (none: energy only)
};

class FakeTransport final : public CallControl {
public:
    struct Sent {
        std::int64_t at_ms;
        std::size_t n;
    };
    void send_audio(std::span<const std::int16_t> samples) override;
    void clear() override { ++clears; }
    void ended(models::CallStatus status, std::optional<std::string> error) override {
        ended_with = status;
        ended_error = std::move(error);
    }
    bool can_transfer() override { return transfer_ok; }
    boost::asio::awaitable<Result<void>> transfer(std::string target) override;

    runtime::Clock* clock = nullptr;
    runtime::Clock::time_point origin{};
    std::vector<Sent> sent;
    std::size_t total_sent = 0;
    int clears = 0;
    std::optional<models::CallStatus> ended_with;
    std::optional<std::string> ended_error;
    bool transfer_ok = true;
    std::vector<std::string> transfers;
    // How long `transfer` takes to answer (on `clock`), as a transport waiting for the target does.
    std::chrono::milliseconds transfer_takes{0};
};

// Recognition that answers each utterance with the next scripted text (a blank text when the
// script has run out) at once.
class ScriptedStt final : public providers::SttProvider {
public:
    std::string_view id() const override { return "openai"; }
    providers::Task<providers::Transcript> transcribe(const providers::AudioPcm16& audio,
                                                      const providers::SttOptions& options) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

    std::deque<std::string> script;
    std::vector<std::size_t> heard;  // samples of each request
    std::vector<providers::SttOptions> options;  // of each request
    bool failing = false;  // every request fails (a provider error)
    // The live stream `live` hands out (none: the provider has none).
    std::shared_ptr<providers::LiveStt> live_stream;
    std::shared_ptr<providers::LiveStt> live(const providers::SttOptions&, std::uint32_t) override { return live_stream; }
};

// A live stream that records what it is told, one entry per call: "a<n>" audio of n samples,
// "f" finish, "d" discard. Each finish answers `text` (or "n=<samples of the turn>" when empty).
class RecordingLive final : public providers::LiveStt {
public:
    void audio(std::span<const std::int16_t> samples) override;
    providers::Task<providers::Transcript> finish() override;
    void discard() override;

    std::string text;
    std::vector<std::string> log;
    std::vector<std::int16_t> heard;
    std::size_t turn = 0;
    std::vector<std::size_t> finished;  // samples of each finished turn
    // `audio` throws std::bad_alloc on this call (1-based; 0: never), as a stream whose buffer
    // cannot grow.
    std::size_t throw_on = 0;
    // Called first on each `audio` with its number (1-based): one that never returns is a stream
    // stuck in its peer.
    std::function<void(std::size_t)> on_audio;
};

// Fixed replies: a fixed line is spoken as given, a model reply says `reply_text`; each with
// `audio_ms` of a tone, all reported at once.
class FixedReplies final : public ReplyRunner {
public:
    void start(boost::asio::any_io_executor ex, RespArgs args, runtime::CancelToken cancel) override;
    boost::asio::awaitable<Result<OpeningLine>> generate_opening(
        std::shared_ptr<providers::Chain<providers::LlmProvider>> llm, std::vector<providers::ChatMessage> messages,
        float temperature) override;

    std::string reply_text = "Sigur, vă ajut imediat.";
    std::uint32_t audio_ms = 1000;
    std::optional<EndAction> end;  // what model replies end with
    // Model replies only report "thinking" and wait in `held`; the test sends their events.
    bool hold = false;
    std::vector<RespArgs> held;
    struct Started {
        std::optional<std::string> say_text;
        std::vector<providers::ChatMessage> conversation;
    };
    std::vector<Started> started;
    // The generated opening: its text and the usage its model call reports.
    OpeningLine opening{"Bună ziua!", {}, std::nullopt};
    // Every start throws (a bug in the reply path).
    bool throws = false;
    // Fixed lines report that they speak and then nothing more (a reply that never finishes).
    bool hang_fixed = false;
};

// A language model that answers each request with the next scripted list of stream items; a
// request past the end of the script fails. Every request is kept.
class ScriptedLlm final : public providers::LlmProvider {
public:
    std::string_view id() const override { return "openai"; }
    providers::Task<providers::LlmStream> chat_stream(providers::LlmRequest request) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

    std::deque<std::vector<providers::LlmItem>> script;
    std::vector<providers::LlmRequest> requests;
};

// A voice that speaks `ms_per_char` of a tone per character at 24 kHz, in two chunks.
class ScriptedTts final : public providers::TtsProvider {
public:
    std::string_view id() const override { return "openai"; }
    providers::Task<providers::AudioStream> synthesize(std::string_view text, const providers::TtsOptions& options) override;
    providers::Task<std::vector<providers::VoiceOption>> list_voices(std::optional<std::string>) override;
    providers::Task<std::vector<providers::ModelOption>> list_models() override;

    std::uint32_t ms_per_char = 20;
    std::vector<std::string> spoken;
    std::vector<std::optional<std::string>> languages;
};

// Stream items of a scripted model answer.
providers::LlmItem text_item(std::string text);
providers::LlmItem call_item(std::uint32_t index, std::string id, std::string name);
providers::LlmItem args_item(std::uint32_t index, std::string fragment);
providers::LlmItem done_item(std::uint32_t prompt_tokens = 100, std::uint32_t completion_tokens = 20);

struct RigOptions {
    bool reply_loop = false;  // the real reply loop over `llm` and `tts` instead of fixed replies
    models::CallSource source = models::CallSource::sip;
    bool voice_in = true;
    bool voice_out = true;
    bool attach = true;  // attach the fake transport before the conversation begins
    std::function<void(models::AgentInput&)> agent;
    // The later parts of the engine (alerts, after-call hand-over), given to the context.
    std::function<void(EngineHooks&)> hooks;
    // A blocking pool of one thread for the context (none: blocking work runs inline).
    bool blocking = false;
    // A set-up pool of this many threads of its own for the context (0: the blocking pool's, or
    // inline without one), and a prepare pool of one thread (none: long work made where needed).
    unsigned setup_threads = 0;
    bool prepare = false;
    // The live monitor hub in the context (phone calls then open a tap).
    bool monitor = false;
    // A manual frame clock in the context: the task's 20 ms tick is its nudge, which `advance`
    // gives after each 20 ms of the manual clock.
    bool frame_clock = false;
    // That frame clock, shared with other rigs (their sessions in one batch of the model).
    std::shared_ptr<FrameClock> shared_frames;
    // The shipped Silero model judges the caller's frames (in the frame clock's batch when there
    // is one).
    bool speech_model = false;
    // The rig's folder (database, recordings) is a small disk of its own of this size, which a
    // test can fill (`Rig::disk`); 0: the machine's.
    std::size_t data_disk_bytes = 0;
    // The database keeps a reserve of this size for a full disk in the rig's folder, as the
    // application's does ("disk-reserve", looked at every 20 ms); 0: none.
    std::uint64_t reserve_bytes = 0;
};

class Rig {
public:
    explicit Rig(RigOptions options = {});
    ~Rig();

    models::AgentInput default_agent() const;

    // Prepares the session (row, registration, events) as `start_session` does.
    Result<void> start(RigOptions options);
    void start_or_fail(RigOptions options = {});
    // Attaches and begins the conversation with the agent's fixed opening.
    void attach_and_begin();

    // Plays the loop for `d`: every 20 ms the caller's frame (speech or silence while `voice_in`),
    // the inbox, the pacing tick; every 100 ms the limit tick. Stops early when the call ends.
    void run(std::chrono::milliseconds d);
    void speak(std::chrono::milliseconds d) {
        speaking_ = true;
        run(d);
        speaking_ = false;
    }
    // The inbox, handed to the session until it is empty.
    void drain();
    // Finalises an ended session and runs the runtime until it is done.
    void finish();

    // The real session task over the prepared session (which moves into it; `session` is empty
    // from then on). `attach` sends the fake transport's attach first, as SIP admission does.
    void spawn_task(bool attach = true);
    // Moves the clock in 20 ms steps, each with a caller frame (speech when `speech`, else
    // silence) while the call carries caller audio, and a tick of the frame clock when there is
    // one (unless `tick_frames` is false); stops early once the task has finished.
    void advance(std::chrono::milliseconds d, bool speech = false, bool tick_frames = true);
    // One 20 ms step of `advance` with the caller's `frame` (only while the call carries caller
    // audio); the frame clock ticks when `tick_frames`. `poll` runs what is ready.
    void step(std::span<const std::int16_t> frame, bool tick_frames = true);
    void poll();
    bool task_done = false;
    // Runs the runtime in real time until `done` holds (at most `limit`), for work that comes
    // back from the blocking pool; the manual clock does not move.
    bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = vortell::test::kEventually);
    Session* task_session = nullptr;  // the session inside the task; valid until `task_done`
    std::int64_t now_ms() const;

    std::vector<models::CallTurn> turns() const;
    models::Call row() const;

    boost::asio::io_context io;
    runtime::ManualClock clock{&io};
    std::shared_ptr<FrameClock> frames;  // with `frame_clock`
    std::optional<boost::asio::thread_pool> pool;
    std::optional<boost::asio::thread_pool> setup_pool;    // with `setup_threads`
    std::optional<boost::asio::thread_pool> prepare_pool;  // with `prepare`
    std::filesystem::path dir;
    // With `data_disk_bytes`: mounted over `dir`, or not (`mounted()` false: the test skips).
    std::unique_ptr<vortell::test::SmallDisk> disk;
    db::DbPtr db;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<ScriptedStt> stt = std::make_shared<ScriptedStt>();
    std::shared_ptr<FixedReplies> replies = std::make_shared<FixedReplies>();
    std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>();
    std::shared_ptr<ScriptedTts> tts = std::make_shared<ScriptedTts>();
    std::shared_ptr<providers::ProviderRegistry> registry;
    std::shared_ptr<EngineCtx> ctx;
    std::unique_ptr<Session> session;
    std::optional<runtime::Receiver<InboxItem>> inbox;
    std::optional<SessionHandle> handle;
    std::optional<TransferRequest> transfer;  // handed out by a limit tick
    std::optional<EndRecord> final_end;

private:
    bool speaking_ = false;
    bool voice_in_ = true;
    std::uint64_t ticks_ = 0;
    runtime::Clock::time_point origin_;
};

std::vector<std::int16_t> tone(std::size_t n, std::int16_t amplitude = 8000);

}  // namespace vortell::engine::test
