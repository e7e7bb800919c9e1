/*
 * Stands in for everything around a call so that tests can drive a session by hand or through its
 * real task. The fakes answer from scripts and record what reaches them; the rig builds a
 * database, a registry and a context around them, sharing one manual clock. Prepare the session
 * first, then either attach and step the loop yourself, or hand the session to the spawned task
 * and advance the clock. Messages travel from the handle through the inbox to the session, and
 * time moves in 20 ms steps.
 */
#include "engine/session_support.h"

#include "engine/live/monitor.h"
#include "engine/audio/resources.h"

#include <cmath>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "db/calls.h"
#include "providers/stream.h"
#include "engine/common/text_chars.h"
#include "secrets/memory_backend.h"

#include <boost/asio/this_coro.hpp>

namespace vortell::engine::test {

namespace asio = boost::asio;

// A 300 Hz sine at 16 kHz, so one period is about 53 samples and n = 320 gives 20 ms.
std::vector<std::int16_t> tone(std::size_t n, std::int16_t amplitude) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(amplitude * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / 16000.0));
    }
    return out;
}

void FakeHost::emit(std::string_view name, json::Value payload) { events.push_back({std::string(name), std::move(payload)}); }

void FakeHost::notify(NotifyKind kind, std::string title, std::string body) {
    // Pushed in step with `bodies`, so the same index in both vectors belongs to one notification.
    notes.emplace_back(kind, std::move(title));
    bodies.push_back(std::move(body));
}

// Copies the matching events in the order they were emitted, so the result stays valid when later
// emits grow `events`.
std::vector<Emitted> FakeHost::named(std::string_view name) const {
    std::vector<Emitted> out;
    for (const auto& e : events) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

void RecordingLive::audio(std::span<const std::int16_t> samples) {
    // The number passed is one more than the entries in `log`, and finishes and discards are
    // entries too: after "a320" and "f" the next audio is number 3.
    if (on_audio) on_audio(log.size() + 1);
    // Thrown before anything is recorded, so `log`, `turn` and `heard` stay as they were and the
    // next audio call gets the same number.
    if (throw_on != 0 && log.size() + 1 == throw_on) throw std::bad_alloc();
    log.push_back("a" + std::to_string(samples.size()));
    turn += samples.size();
    heard.insert(heard.end(), samples.begin(), samples.end());
}

providers::Task<providers::Transcript> RecordingLive::finish() {
    log.push_back("f");
    finished.push_back(turn);
    providers::Transcript t;
    // The default text is built before `turn` is reset: two frames of 320 samples followed by a
    // finish answer "n=640", and the next turn counts from zero.
    t.text = text.empty() ? "n=" + std::to_string(turn) : text;
    turn = 0;
    co_return t;
}

void RecordingLive::discard() {
    log.push_back("d");
    turn = 0;
}

void FakeTransport::send_audio(std::span<const std::int16_t> samples) {
    // Milliseconds since `origin`, which the rig sets to its own origin, so these times compare
    // directly with `Rig::now_ms`. Without a clock every entry is stamped 0.
    const auto at = clock ? std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - origin).count() : 0;
    sent.push_back({at, samples.size()});
    total_sent += samples.size();
}

asio::awaitable<Result<void>> FakeTransport::transfer(std::string target) {
    // Recorded before the wait, so a test can see the target while the transfer is still pending.
    // The wait runs on the given clock; with the manual one it ends only when the test advances
    // time.
    transfers.push_back(std::move(target));
    if (transfer_takes.count() > 0 && clock) co_await clock->sleep_for(transfer_takes);
    co_return Result<void>();
}

providers::Task<providers::Transcript> ScriptedStt::transcribe(const providers::AudioPcm16& audio,
                                                               const providers::SttOptions& o) {
    // Requests are recorded before the failure check, so failed ones count too. A failure leaves
    // `script` untouched: the text at its front answers the first request after `failing` is
    // cleared.
    heard.push_back(audio.samples.size());
    options.push_back(o);
    if (failing) co_return fail(AppError::make(ErrorCode::provider, "the recogniser is down"));
    providers::Transcript t;
    if (!script.empty()) {
        t.text = std::move(script.front());
        script.pop_front();
    }
    co_return t;
}

providers::Task<std::vector<providers::ModelOption>> ScriptedStt::list_models() { co_return std::vector<providers::ModelOption>{}; }

void FixedReplies::start(asio::any_io_executor, RespArgs args, runtime::CancelToken) {
    if (throws) throw std::runtime_error("the reply path broke");
    // Copied out before `args` may be moved into `held`; a fixed line wins over `reply_text`.
    const std::string text = args.say_text.value_or(reply_text);
    // Only model replies are held. Fixed lines still play through, so an opening can finish while
    // the reply after it waits for the test.
    if (hold && !args.say_text) {
        args.send(resp::Phase{CallPhase::thinking, std::nullopt});
        held.push_back(std::move(args));
        return;
    }
    if (args.say_text) {
        args.send(resp::Phase{CallPhase::speaking, std::nullopt});
        if (hang_fixed) return;
    } else {
        args.send(resp::Phase{CallPhase::thinking, std::nullopt});
    }
    args.send(resp::Partial{text});
    if (args.tts) {
        args.send(resp::SentenceStarted{text});
        // 16 samples per millisecond at 16 kHz: the default 1000 ms becomes 16000 samples, sent as
        // one event.
        args.send(resp::Audio{tone(audio_ms * 16)});
    }
    auto step = std::make_unique<StepResult>();
    step->message = providers::ChatMessage::assistant(text);
    step->spoken = text;
    // Time since the reply was started, on the context's clock. Nothing here waits, so it grows
    // only if that clock moved before this call.
    step->at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(args.ctx->clock.now() - args.started).count());
    args.send(resp::Step{std::move(step)});
    // `end` applies to model replies alone; a fixed line finishes without an end action.
    args.send(resp::Done{args.say_text ? std::nullopt : end});
    // Reached only by replies that ran to their end: held, hung and throwing ones leave no entry
    // in `started`.
    started.push_back({args.say_text, args.conversation});
}

asio::awaitable<Result<OpeningLine>> FixedReplies::generate_opening(std::shared_ptr<providers::Chain<providers::LlmProvider>>,
                                                                    std::vector<providers::ChatMessage>, float) {
    co_return opening;
}

providers::Task<providers::LlmStream> ScriptedLlm::chat_stream(providers::LlmRequest request) {
    // Kept before the script is checked, so a request that fails because the script has run out is
    // still in `requests`.
    requests.push_back(request);
    if (script.empty()) co_return fail(AppError::make(ErrorCode::provider, "the script has ended"));
    auto items = std::move(script.front());
    script.pop_front();
    auto ex = co_await asio::this_coro::executor;
    // Named values only: g++ 12 mishandles structured bindings and temporaries in coroutines.
    auto ends = providers::bounded_stream<providers::LlmItem>(ex, items.size() + 1);
    // The stream has room for one item more than the script holds. All items are sent before the
    // receiver is returned, when nobody can be reading yet, so a smaller bound could leave a send
    // waiting for good.
    for (auto& item : items) {
        auto sent = co_await ends.first.send(std::move(item));
        (void)sent;
    }
    providers::StreamSender<providers::LlmItem> closing = std::move(ends.first);
    co_return std::move(ends.second);
}

providers::Task<std::vector<providers::ModelOption>> ScriptedLlm::list_models() { co_return std::vector<providers::ModelOption>{}; }

providers::Task<providers::AudioStream> ScriptedTts::synthesize(std::string_view text, const providers::TtsOptions& options) {
    spoken.emplace_back(text);
    languages.push_back(options.language);
    // 24 samples per millisecond at 24 kHz, counted per Unicode scalar and not per byte: "Bună" is
    // 4 characters, so with 20 ms each it gives 4 * 20 * 24 = 1920 samples, or 80 ms.
    const std::size_t n = utf8::scalar_count(text) * ms_per_char * 24;
    auto ex = co_await asio::this_coro::executor;
    // Room for both chunks and one more, since both are sent before the caller gets the receiving
    // end.
    auto ends = providers::bounded_stream<providers::AudioItem>(ex, 3);
    std::vector<std::int16_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::int16_t>(6000 * std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 24000.0));
    // Named before each co_await: g++ 12 mishandles temporaries inside one.
    const auto half = static_cast<std::ptrdiff_t>(n / 2);
    providers::AudioPcm16 first;
    first.samples.assign(all.begin(), all.begin() + half);
    first.sample_rate = 24000;
    providers::AudioPcm16 second;
    second.samples.assign(all.begin() + half, all.end());
    second.sample_rate = 24000;
    providers::AudioItem a(std::move(first));
    providers::AudioItem b(std::move(second));
    auto sent_a = co_await ends.first.send(std::move(a));
    auto sent_b = co_await ends.first.send(std::move(b));
    (void)sent_a;
    (void)sent_b;
    providers::StreamSender<providers::AudioItem> closing = std::move(ends.first);
    co_return std::move(ends.second);
}

providers::Task<std::vector<providers::VoiceOption>> ScriptedTts::list_voices(std::optional<std::string>) {
    co_return std::vector<providers::VoiceOption>{};
}

providers::Task<std::vector<providers::ModelOption>> ScriptedTts::list_models() { co_return std::vector<providers::ModelOption>{}; }

providers::LlmItem text_item(std::string text) { return providers::LlmDelta{providers::delta::Text{std::move(text)}}; }
// `index` ties the call to its argument fragments: pass the same one to `args_item`.
providers::LlmItem call_item(std::uint32_t index, std::string id, std::string name) {
    return providers::LlmDelta{providers::delta::ToolCallStart{index, std::move(id), std::move(name)}};
}
providers::LlmItem args_item(std::uint32_t index, std::string fragment) {
    return providers::LlmDelta{providers::delta::ToolCallArgs{index, std::move(fragment)}};
}
providers::LlmItem done_item(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
    return providers::LlmDelta{providers::delta::Done{providers::Usage{prompt_tokens, completion_tokens}}};
}

// These options are used here and not kept. `start` and `start_or_fail` take their own, from which
// they read the agent, source, voice and attach settings; pools, clocks, hooks and disk count only
// here.
Rig::Rig(RigOptions options) {
    char tmpl[] = "/tmp/vortell-engine-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Comes before anything is written to `dir`, so the recordings, the database and its reserve
    // all land on the small disk.
    if (options.data_disk_bytes > 0) disk = std::make_unique<vortell::test::SmallDisk>(dir, options.data_disk_bytes);
    std::filesystem::create_directories(dir / "recordings");
    // Migrating a new database takes a while under the sanitizers: every rig copies one made once.
    static const std::filesystem::path kTemplate = [] {
        char t[] = "/tmp/vortell-engine-template-XXXXXX";
        std::filesystem::path d = ::mkdtemp(t);
        // `made` is local to the lambda, so this handle on the template is gone before the first
        // copy is taken. The static runs once per process, whatever the number of rigs.
        auto made = db::Db::open(d / "vortell.sqlite");
        EXPECT_TRUE(made.has_value());
        return d / "vortell.sqlite";
    }();
    std::filesystem::copy_file(kTemplate, dir / "vortell.sqlite");
    db::OpenOptions db_options;
    if (options.reserve_bytes > 0) {
        db_options = {.reserve = dir / "disk-reserve", .reserve_bytes = options.reserve_bytes, .room_check = 20ms};
    }
    auto opened = db::Db::open(dir / "vortell.sqlite", db_options);
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    clock.advance(1h);  // a clock that does not start at the epoch
    // Taken after the advance, so `now_ms` starts at 0 although the clock itself already reads an
    // hour.
    origin_ = clock.now();
    transport->clock = &clock;
    transport->origin = origin_;

    registry = std::make_shared<providers::ProviderRegistry>(io.get_executor());
    // The factories capture their own shared pointers. Tests change the scripted objects in place;
    // assigning a new object to `llm`, `stt` or `tts` after construction would not reach the
    // registry.
    registry->test_register_llm("openai", [llm = llm](const providers::ProviderEnv&, const models::StageConfig&) {
        return Result<std::shared_ptr<providers::LlmProvider>>(llm);
    });
    registry->register_stt("openai", [stt = stt](const providers::ProviderEnv&, const models::StageConfig&) {
        return Result<std::shared_ptr<providers::SttProvider>>(stt);
    });
    registry->register_tts("openai", [tts = tts](const providers::ProviderEnv&, const models::StageConfig&) {
        return Result<std::shared_ptr<providers::TtsProvider>>(tts);
    });

    EngineCtxParts parts{.db = db, .secrets = secrets::Secrets(std::make_shared<secrets::MemoryBackend>())};
    parts.paths = EnginePaths{dir / "recordings", dir / "models", dir / "documents"};
    parts.host = host;
    parts.providers = registry;
    // Left unset with `reply_loop`, which is how the context comes to use the real loop over `llm`
    // and `tts`.
    if (!options.reply_loop) parts.replies = replies;
    parts.executor = io.get_executor();
    parts.clock = &clock;
    if (options.blocking) {
        // The context gets a bare pointer to a pool that the rig owns, so the destructor joins the
        // pools before it lets go of the context.
        pool.emplace(1);
        parts.blocking = &*pool;
    }
    if (options.setup_threads > 0) {
        setup_pool.emplace(options.setup_threads);
        parts.setup = &*setup_pool;
    }
    if (options.prepare) {
        prepare_pool.emplace(1);
        parts.prepare = &*prepare_pool;
    }
    if (options.hooks) options.hooks(parts.hooks);
    // A shared clock takes precedence over `frame_clock`. With neither, `frames` stays null, and
    // `step` then skips its tick.
    if (options.shared_frames) {
        frames = options.shared_frames;
        parts.frames = frames;
    } else if (options.frame_clock) {
        frames = FrameClock::manual();
        parts.frames = frames;
    }
    if (options.speech_model) host->model = audio::bundled_model();
    if (options.monitor) parts.monitor = monitor::MonitorHub::create(io.get_executor(), &clock, frames);
    ctx = std::make_shared<EngineCtx>(std::move(parts));
}

Rig::~Rig() {
    // Joining first lets running pool work finish while the session, context and database it may
    // use still exist.
    if (pool) pool->join();
    if (setup_pool) setup_pool->join();
    if (prepare_pool) prepare_pool->join();
    replies->held.clear();  // held replies keep the context alive
    session.reset();
    inbox.reset();
    handle.reset();
    ctx.reset();
    // Runs the handlers that are ready after the teardown while the rig's members are still alive.
    // The restart is needed because a stopped io_context polls nothing.
    io.restart();
    io.poll();
    disk.reset();  // detached, so that the folder it was mounted over goes too
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
}

models::AgentInput Rig::default_agent() const {
    models::AgentInput a;
    a.name = "Ana";
    a.first_message = "Bună ziua, sunt Ana. Cu ce vă ajut?";
    a.prompt = "Ești Ana.";
    // The three stages name the provider id under which the constructor registered the scripted
    // objects; another id would not find them.
    a.stt = models::StageConfig{models::StageKind::cloud, "openai", "whisper-1", std::nullopt};
    a.llm = models::StageConfig{models::StageKind::cloud, "openai", "gpt-4o-mini", std::nullopt};
    a.tts = models::StageConfig{models::StageKind::cloud, "openai", "tts-1", std::string("alloy")};
    a.advanced.conversation.typing_sound = false;
    a.privacy.redact_sensitive = true;
    return a;
}

Result<void> Rig::start(RigOptions options) {
    SessionSpec spec;
    spec.agent_id = std::nullopt;
    spec.agent = default_agent();
    if (options.agent) options.agent(spec.agent);
    spec.from_number = "+40722123456";
    spec.to_number = "+40311234567";
    spec.source = options.source;
    spec.voice_in = options.voice_in;
    spec.voice_out = options.voice_out;
    // Remembered here because `step` still needs it after `spawn_task` has moved the session away.
    voice_in_ = options.voice_in;
    // On an error this returns at once and leaves `session`, `inbox` and `handle` unset.
    auto prepared = VT_TRY(prepare_session(ctx, std::move(spec)));
    session = std::move(prepared.session);
    inbox.emplace(std::move(prepared.inbox));
    handle = std::move(prepared.handle);
    return {};
}

void Rig::start_or_fail(RigOptions options) {
    auto started = start(options);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    if (options.attach) attach_and_begin();
}

void Rig::attach_and_begin() {
    handle->send(control::Attach{transport});
    // The attach is only a queued message until the inbox is drained; the session has no transport
    // before that, and `begin` follows only once it does. The second drain delivers what the
    // opening put in the inbox.
    drain();
    ASSERT_TRUE(session->transport());
    session->begin(session->fixed_opening(), std::nullopt);
    drain();
}

void Rig::drain() {
    // After `spawn_task` the inbox belongs to the task and this does nothing.
    if (!inbox) return;
    for (;;) {
        auto got = inbox->try_receive();
        if (!got) return;
        if (auto* c = std::get_if<SessionControl>(&got->message)) {
            // Checked again for each message, because an attach changes the route: control
            // messages before it go to the waiting handler, those queued behind it to the normal
            // one.
            if (!session->transport() && !session->ended()) {
                session->on_wait_message(std::move(*c));
            } else {
                session->on_control(std::move(*c));
            }
        } else {
            session->on_internal(std::move(std::get<Internal>(got->message)));
        }
        // Messages still queued behind the one that ended the call stay undelivered.
        if (session->ended()) return;
    }
}

void Rig::run(std::chrono::milliseconds d) {
    static const std::vector<std::int16_t> kSilence(320, 0);
    static const std::vector<std::int16_t> kSpeech = tone(320, 8000);
    // Whole steps only: a `d` of 50 ms plays three steps and moves the clock by 60 ms.
    for (auto t = 0ms; t < d && !session->ended(); t += 20ms) {
        clock.advance(20ms);
        if (session->voice_in()) handle->send_audio(speaking_ ? kSpeech : kSilence);
        drain();
        io.restart();
        io.poll();
        // Hands over what the handlers just polled have queued, so the pacing tick of this same
        // step already sees it.
        drain();
        if (session->ended()) break;
        session->on_pace_tick();
        // `ticks_` carries over between calls, so the 100 ms rhythm holds across them: `run(60ms)`
        // followed by `run(40ms)` gives one limit tick, at the end of the second.
        if (++ticks_ % 5 == 0) {
            if (auto tr = session->on_limit_tick()) transfer = std::move(tr);
        }
    }
}

void Rig::finish() {
    ASSERT_TRUE(session->ended());
    final_end = session->take_end();
    bool done = false;
    auto task = [](Session& s, EndRecord e, bool& flag) -> asio::awaitable<void> {
        co_await finalize(s, std::move(e), false);
        flag = true;
    };
    // `finalize` gets a copy of the record, so `final_end` stays readable for the test. The poll
    // below runs only handlers that are ready and does not wait, so finalisation must complete
    // without real time passing.
    asio::co_spawn(io, task(*session, *final_end, done), asio::detached);
    io.restart();
    io.poll();
    ASSERT_TRUE(done);
}

void Rig::spawn_task(bool attach) {
    ASSERT_TRUE(session);
    // Queued before the task starts, so the attach is already waiting when the task first reads
    // its inbox.
    if (attach) handle->send(control::Attach{transport});
    // Taken before the move below empties `session`. The task owns the object from then on and
    // clears this pointer when it finishes.
    task_session = session.get();
    // Everything the coroutine needs comes in as parameters, which live in its frame. Captures
    // would live in this lambda, which is gone once `spawn_task` returns while the task runs on.
    auto task = [](Rig& rig, std::unique_ptr<Session> s, runtime::Receiver<InboxItem> rx) -> asio::awaitable<void> {
        co_await run_session(std::move(s), std::move(rx));
        rig.task_done = true;
        rig.task_session = nullptr;
    };
    asio::co_spawn(io, task(*this, std::move(session), std::move(*inbox)), asio::detached);
    inbox.reset();
    io.restart();
    io.poll();
}

void Rig::advance(std::chrono::milliseconds d, bool speech, bool tick_frames) {
    static const std::vector<std::int16_t> kSilence(320, 0);
    static const std::vector<std::int16_t> kSpeech = tone(320, 8000);
    for (auto t = 0ms; t < d && !task_done; t += 20ms) step(speech ? kSpeech : kSilence, tick_frames);
}

void Rig::step(std::span<const std::int16_t> frame, bool tick_frames) {
    if (voice_in_) handle->send_audio(frame);
    // Lets the task take the frame at the current time before the clock moves; the second poll
    // runs what the new time and the frame tick made ready.
    poll();
    clock.advance(20ms);
    if (frames && tick_frames) frames->tick();
    poll();
}

void Rig::poll() {
    io.restart();
    io.poll();
}

bool Rig::settle(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Measured on the real steady clock, since pool threads work in real time. The condition is
    // tested before each 5 ms slice and once more at the end, so a result that arrives in the last
    // slice still counts.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(5ms);
    }
    return done();
}

std::int64_t Rig::now_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - origin_).count(); }

std::vector<models::CallTurn> Rig::turns() const {
    // Reads by the call id of `handle`, so the session must have been started. A failed read marks
    // the test as failed and returns an empty list, which lets the test carry on.
    auto t = db->with([&](db::Conn& c) { return db::calls::turns(c, handle->call_id); });
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::vector<models::CallTurn>{};
}

models::Call Rig::row() const {
    auto c = db->with([&](db::Conn& conn) { return db::calls::get(conn, handle->call_id); });
    EXPECT_TRUE(c.has_value());
    return c ? *c : models::Call{};
}

}  // namespace vortell::engine::test
