// The call session's own cost, with instant providers (recognition, replies) so that only the
// engine is measured:
// - BM_TurnLatency: from the caller frame whose silence ends an utterance to the first frame of
//   the reply handed to the transport: utterance end, transcription task, transcript rules, the
//   caller turn stored in the database and announced, the reply started, its audio released and
//   paced. Reported as p50 / p99 [µs] over the iterations.
// - BM_CallerFrame: one 20 ms caller frame through the session (handed over through the caller
//   feed as a transport does, then the session's 20 ms tick: record, level, detector, pacing)
//   while the agent speaks, with the heap allocations per frame on the session's path.
// - BM_CallerFrameLiveStream: the same while the caller speaks and the live recogniser's stream
//   is fed with every frame (its drainer runs off the session's path and is not counted).
// - BM_CallerFrameMonitored: the same while someone listens to the call on the live monitor.
// - BM_CallerFrameSpeechModel: the caller speaks and the Silero speech model judges the call's
//   windows, as calls run it: in the engine's batch, run by the frame clock's tick before the
//   session's (the tick is timed; allocations are counted on the session's path). Frames per
//   second of one core, and the model's runs.
// - BM_SessionMemory: resident memory per live session (recording open, detector, buffers), with
//   200 sessions started and each past its opening.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "db/db.h"
#include "engine/audio/resources.h"
#include "engine/audio/silero.h"
#include "engine/audio/silero_batch.h"
#include "engine/live/frame_clock.h"
#include "engine/live/monitor.h"
#include "engine/session/session.h"
#include "secrets/memory_backend.h"
#include "smoke.h"

namespace {
// Allocations of the benchmark's own thread (the recording writer and other threads of the
// process allocate on their own schedule and are not the frame path).
thread_local std::uint64_t allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vortell;
using namespace std::chrono_literals;
namespace asio = boost::asio;

std::vector<std::int16_t> tone(std::size_t n, double amplitude) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 300.0 * i / 16000.0));
    return out;
}

class Host final : public engine::EngineHost {
public:
    void emit(std::string_view, json::Value) override {}
    void notify(engine::NotifyKind, std::string, std::string) override {}
    models::Settings settings() override { return {}; }
    std::optional<std::filesystem::path> vad_model() override { return model; }
    std::optional<std::filesystem::path> model;  // none: the energy detector alone
};

class Transport final : public engine::CallControl {
public:
    void send_audio(std::span<const std::int16_t> s) override {
        if (!first_at) first_at = std::chrono::steady_clock::now();
        sent += s.size();
    }
    void clear() override {}
    void ended(models::CallStatus, std::optional<std::string>) override {}
    bool can_transfer() override { return false; }
    asio::awaitable<Result<void>> transfer(std::string) override { co_return Result<void>(); }
    std::optional<std::chrono::steady_clock::time_point> first_at;
    std::size_t sent = 0;
};

// A live stream that takes what it is fed (on the drainer's side) and answers at once.
class CountingLive final : public providers::LiveStt {
public:
    void audio(std::span<const std::int16_t> samples) override { fed += samples.size(); }
    providers::Task<providers::Transcript> finish() override {
        co_return providers::Transcript{"Aș vrea o programare.", std::nullopt, 0, std::nullopt};
    }
    void discard() override {}
    std::size_t fed = 0;
};

class InstantStt final : public providers::SttProvider {
public:
    std::string_view id() const override { return "openai"; }
    providers::Task<providers::Transcript> transcribe(const providers::AudioPcm16&, const providers::SttOptions&) override {
        co_return providers::Transcript{"Aș vrea o programare pentru mâine dimineață.", std::nullopt, 0, std::nullopt};
    }
    providers::Task<std::vector<providers::ModelOption>> list_models() override { co_return std::vector<providers::ModelOption>{}; }
    std::shared_ptr<providers::LiveStt> live(const providers::SttOptions&, std::uint32_t) override { return stream; }
    std::shared_ptr<CountingLive> stream;  // none: no live recognition
};

class Replies final : public engine::ReplyRunner {
public:
    void start(asio::any_io_executor, engine::RespArgs args, runtime::CancelToken) override {
        const std::string text = args.say_text.value_or("Sigur, vă programez.");
        args.send(engine::resp::Partial{text});
        args.send(engine::resp::SentenceStarted{text});
        args.send(engine::resp::Audio{audio});
        auto step = std::make_unique<engine::StepResult>();
        step->message = providers::ChatMessage::assistant(text);
        step->spoken = text;
        args.send(engine::resp::Step{std::move(step)});
        args.send(engine::resp::Done{});
    }
    asio::awaitable<Result<engine::OpeningLine>> generate_opening(std::shared_ptr<providers::Chain<providers::LlmProvider>>,
                                                                  std::vector<providers::ChatMessage>, float) override {
        engine::OpeningLine line;
        line.text = "Bună ziua!";
        co_return line;
    }
    std::vector<std::int16_t> audio = tone(16000 / 5, 6000);  // 200 ms
};

class Nothing final : public providers::LlmProvider {
public:
    std::string_view id() const override { return "openai"; }
    providers::Task<providers::LlmStream> chat_stream(providers::LlmRequest) override { co_return fail(ErrorCode::provider, "-"); }
    providers::Task<std::vector<providers::ModelOption>> list_models() override { co_return std::vector<providers::ModelOption>{}; }
};
class Silent final : public providers::TtsProvider {
public:
    std::string_view id() const override { return "openai"; }
    providers::Task<providers::AudioStream> synthesize(std::string_view, const providers::TtsOptions&) override {
        co_return fail(ErrorCode::provider, "-");
    }
    providers::Task<std::vector<providers::VoiceOption>> list_voices(std::optional<std::string>) override {
        co_return std::vector<providers::VoiceOption>{};
    }
    providers::Task<std::vector<providers::ModelOption>> list_models() override { co_return std::vector<providers::ModelOption>{}; }
};

// One engine with a database in a temporary folder, on a manual clock.
struct Bench {
    explicit Bench(std::shared_ptr<CountingLive> live = nullptr, bool monitor = false, bool speech_model = false) {
        stt->stream = std::move(live);
        log::get("engine.session").set_level(spdlog::level::warn);
        char t[] = "/tmp/vortell-bench-session-XXXXXX";
        dir = ::mkdtemp(t);
        std::filesystem::create_directories(dir / "recordings");
        db = *db::Db::open(dir / "vortell.sqlite");
        clock.advance(1h);
        registry = std::make_shared<providers::ProviderRegistry>(io.get_executor());
        registry->test_register_llm("openai", [](const auto&, const auto&) {
            return Result<std::shared_ptr<providers::LlmProvider>>(std::make_shared<Nothing>());
        });
        registry->register_stt("openai", [stt = stt](const auto&, const auto&) {
            return Result<std::shared_ptr<providers::SttProvider>>(stt);
        });
        registry->register_tts("openai", [](const auto&, const auto&) {
            return Result<std::shared_ptr<providers::TtsProvider>>(std::make_shared<Silent>());
        });
        engine::EngineCtxParts parts{.db = db, .secrets = secrets::Secrets(std::make_shared<secrets::MemoryBackend>())};
        parts.paths = engine::EnginePaths{dir / "recordings", dir / "models", dir / "documents"};
        auto host = std::make_shared<Host>();
        if (speech_model) {
            host->model = engine::audio::bundled_model();
            // The model's batch runs on the engine's frame clock, ticked by hand before each
            // session tick (as its thread does).
            frames = engine::FrameClock::manual();
            parts.frames = frames;
        }
        parts.host = host;
        parts.providers = registry;
        parts.replies = replies;
        parts.executor = io.get_executor();
        parts.clock = &clock;
        if (monitor) {
            hub = engine::monitor::MonitorHub::create(io.get_executor(), &clock);
            parts.monitor = hub;
        }
        ctx = std::make_shared<engine::EngineCtx>(std::move(parts));
    }
    ~Bench() {
        ctx.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    struct Call {
        engine::PreparedSession p;
        std::shared_ptr<Transport> transport = std::make_shared<Transport>();
    };

    Call start() {
        engine::SessionSpec spec;
        spec.agent.name = "Ana";
        spec.agent.first_message = "Bună ziua, sunt Ana.";
        spec.agent.stt = {models::StageKind::cloud, "openai", "whisper-1", std::nullopt};
        spec.agent.llm = {models::StageKind::cloud, "openai", "gpt-4o-mini", std::nullopt};
        spec.agent.tts = {models::StageKind::cloud, "openai", "tts-1", std::string("alloy")};
        spec.agent.advanced.conversation.typing_sound = false;
        spec.agent.advanced.max_duration_s = 1000000;
        spec.agent.advanced.silence_timeout_s = 1000000;
        spec.agent.advanced.inactivity_prompt = false;
        Call call{*engine::prepare_session(ctx, std::move(spec))};
        call.p.session->on_wait_message(engine::control::Attach{call.transport});
        call.p.session->begin(call.p.session->fixed_opening(), std::nullopt);
        drain(call);
        return call;
    }

    void drain(Call& c) {
        io.restart();
        io.poll();
        for (;;) {
            auto got = c.p.inbox.try_receive();
            if (!got) break;
            if (auto* m = std::get_if<engine::SessionControl>(&got->message)) {
                c.p.session->on_control(std::move(*m));
            } else {
                c.p.session->on_internal(std::move(std::get<engine::Internal>(got->message)));
            }
            io.restart();
            io.poll();
        }
    }

    // 20 ms of the call: one caller frame, then the ticks.
    void frame(Call& c, const std::vector<std::int16_t>& samples, std::uint64_t& n, bool advance = true) {
        if (advance) clock.advance(20ms);
        c.p.session->on_control(engine::control::CallerAudio{samples});
        drain(c);
        c.p.session->on_pace_tick();
        if (++n % 5 == 0) (void)c.p.session->on_limit_tick();
    }

    asio::io_context io;
    runtime::ManualClock clock{&io};
    std::filesystem::path dir;
    db::DbPtr db;
    std::shared_ptr<providers::ProviderRegistry> registry;
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();
    std::shared_ptr<InstantStt> stt = std::make_shared<InstantStt>();
    std::shared_ptr<engine::monitor::MonitorHub> hub;
    std::shared_ptr<engine::FrameClock> frames;
    std::shared_ptr<engine::EngineCtx> ctx;
};

const std::vector<std::int16_t> kSpeech = tone(320, 8000);
const std::vector<std::int16_t> kSilence(320, 0);
// Speech as the detector hears it: a constant tone held for 3 s is a hum, not speech, and is
// abandoned; a voice dips between syllables. Every twelfth frame here is 26 dB lower (a dip far
// shorter than the silence that ends an utterance).
const std::vector<std::int16_t> kSyllableDip = tone(320, 400);
const std::vector<std::int16_t>& syllables(std::uint64_t frame) { return frame % 12 == 11 ? kSyllableDip : kSpeech; }

void BM_TurnLatency(benchmark::State& state) {
    Bench b;
    auto call = b.start();
    std::uint64_t n = 0;
    for (int i = 0; i < 100; ++i) b.frame(call, kSilence, n);  // the opening is heard
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < 30; ++i) b.frame(call, kSpeech, n);
        call.transport->first_at.reset();
        // Silence until the detector ends the utterance; the frame that ends it starts the clock.
        for (int i = 0; i < 80 && !call.transport->first_at; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            b.frame(call, kSilence, n);
            if (call.transport->first_at) {
                const double d = std::chrono::duration<double, std::micro>(*call.transport->first_at - t0).count();
                us.push_back(d);
                state.SetIterationTime(d / 1e6);
            }
        }
        for (int i = 0; i < 30; ++i) b.frame(call, kSilence, n);  // the reply is heard
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["turns"] = static_cast<double>(us.size());
    }
}
BENCHMARK(BM_TurnLatency)->UseManualTime()->Iterations(bench::iterations(300))->Unit(benchmark::kMicrosecond);

// One 20 ms of a call as the session lives it: the transport hands over a frame (into the caller
// feed), the clock moves, the 20 ms tick takes the frame and paces the agent. Allocations are
// counted on that path; the session's other work (the inbox, tasks on the runtime, the 100 ms
// tick with its level events, the drainers off its strand) runs between frames, uncounted.
//
// Frames follow each other every 20 ms of wall-clock time, a call's own pace (the wait is not
// timed). The recording writer is a thread that empties each recording's queue every 250 ms of
// real time, and that queue holds about a second of audio: at a call's pace the writer would have
// to be 750 ms late before the queue took its overflow path (meant for a writer held up by a
// stalled disk, and which allocates). Frames handed over back to back (a few µs apart) fill it
// within one of the writer's periods.
const auto kFramePace = bench::paced(std::chrono::milliseconds(20));
struct FramePath {
    Bench& b;
    Bench::Call& call;
    std::uint64_t frames = 0, allocs = 0, boundary_frames = 0, boundary_allocs = 0;

    void frame(const std::vector<std::int16_t>& samples) {
        b.clock.advance(20ms);
        const bool speaking = call.p.session->vad().speaking();
        call.p.handle.send_audio(samples);
        if (b.frames) b.frames->tick();  // the speech model's batch (counted apart, on its thread)
        const std::uint64_t before = allocations;
        call.p.session->on_pace_tick();
        const std::uint64_t used = allocations - before;
        // A frame that starts or ends an utterance starts a task or hands the utterance over: that
        // is per utterance, not per frame, and counted apart.
        if (speaking != call.p.session->vad().speaking()) {
            ++boundary_frames;
            boundary_allocs += used;
        } else {
            ++frames;
            allocs += used;
        }
        b.drain(call);
        if ((frames + boundary_frames) % 5 == 0) (void)call.p.session->on_limit_tick();
        // Every frame at a call's pace, those that warm the call up too: handed over back to back,
        // they would leave the recording's queue full when the measured frames begin.
        if (state) state->PauseTiming();
        next_at += kFramePace;
        std::this_thread::sleep_until(next_at);
        if (state) state->ResumeTiming();
    }
    // The measured frames' state (none while warming up).
    benchmark::State* state = nullptr;
    std::chrono::steady_clock::time_point next_at = std::chrono::steady_clock::now();
    void measure(benchmark::State& s) {
        reset();
        state = &s;
    }
    void reset() { frames = allocs = boundary_frames = boundary_allocs = 0; }
    void report(benchmark::State& state) const {
        state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(std::max<std::uint64_t>(frames, 1));
        state.counters["utterance_edges"] = static_cast<double>(boundary_frames);
        state.counters["allocs_per_edge"] =
            static_cast<double>(boundary_allocs) / static_cast<double>(std::max<std::uint64_t>(boundary_frames, 1));
    }
};

void BM_CallerFrame(benchmark::State& state) {
    Bench b;
    b.replies->audio = tone(16000 * 600, 6000);  // the agent speaks for ten minutes
    auto call = b.start();
    FramePath path{b, call};
    for (int i = 0; i < 50; ++i) path.frame(kSilence);
    path.measure(state);
    for (auto _ : state) path.frame(kSilence);
    path.report(state);
}
BENCHMARK(BM_CallerFrame)->Iterations(bench::iterations(600))->Unit(benchmark::kMicrosecond);

// The caller speaks and every frame goes to the live recogniser's stream too. The utterance stays
// within the 10 s its buffer is reserved for (a longer one grows that buffer once, per utterance).
// Speech that dips between syllables, as a voice does (a steady tone is abandoned as a hum after
// 3 s and would leave the later frames unstreamed).
void BM_CallerFrameLiveStream(benchmark::State& state) {
    auto live = std::make_shared<CountingLive>();
    Bench b(live);
    auto call = b.start();
    FramePath path{b, call};
    for (int i = 0; i < 100; ++i) path.frame(kSilence);  // the opening is heard
    std::uint64_t n = 0;
    for (int i = 0; i < 20; ++i) path.frame(syllables(n++));  // the utterance has begun
    path.measure(state);
    const std::size_t fed_before = live->fed;
    for (auto _ : state) path.frame(syllables(n++));
    path.report(state);
    state.counters["fed_samples_per_frame"] =
        static_cast<double>(live->fed - fed_before) / static_cast<double>(std::max<std::uint64_t>(path.frames, 1));
}
BENCHMARK(BM_CallerFrameLiveStream)->Iterations(bench::iterations(450))->Unit(benchmark::kMicrosecond);

// Someone listens to the call on the live monitor while the agent speaks.
void BM_CallerFrameMonitored(benchmark::State& state) {
    Bench b(nullptr, true);
    b.replies->audio = tone(16000 * 600, 6000);
    auto call = b.start();
    auto token = b.hub->issue_token(call.p.handle.call_id);
    auto listener = token ? b.hub->subscribe(*token) : nullptr;
    if (!listener) {
        state.SkipWithError("no monitor subscription");
        return;
    }
    FramePath path{b, call};
    std::size_t heard_bytes = 0;
    auto listen = [&] {
        for (auto got = listener->try_next(); got; got = listener->try_next()) {
            if (got->audio) heard_bytes += got->audio->size();
        }
    };
    for (int i = 0; i < 100; ++i) {
        path.frame(kSilence);
        listen();
    }
    path.measure(state);
    heard_bytes = 0;
    for (auto _ : state) {
        path.frame(kSilence);
        listen();
    }
    path.report(state);
    state.counters["pairs_heard_per_frame"] =
        static_cast<double>(heard_bytes / 4) / static_cast<double>(std::max<std::uint64_t>(path.frames, 1));
}
BENCHMARK(BM_CallerFrameMonitored)->Iterations(bench::iterations(600))->Unit(benchmark::kMicrosecond);

// The caller speaks (with dips between syllables) and the speech model judges every window of
// it: the gate lets every frame through, so this is the model's full cost for a talking caller.
void BM_CallerFrameSpeechModel(benchmark::State& state) {
    if (!engine::audio::bundled_model()) return state.SkipWithError("silero_vad_v5.onnx is missing (scripts/bootstrap)");
    Bench b(nullptr, false, true);
    auto call = b.start();
    if (!call.p.session->vad().has_model()) return state.SkipWithError("the speech model did not load (sherpa-onnx)");
    FramePath path{b, call};
    std::uint64_t n = 0;
    for (int i = 0; i < 100; ++i) path.frame(kSilence);  // the opening is heard
    for (int i = 0; i < 20; ++i) path.frame(syllables(n++));
    const auto batch = b.frames->speech_batch(*engine::audio::shared_silero_model(*engine::audio::bundled_model()));
    const auto runs_before = batch->stats().windows;
    path.measure(state);
    for (auto _ : state) path.frame(syllables(n++));
    path.report(state);
    const double frames = static_cast<double>(path.frames + path.boundary_frames);
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["model_windows_per_frame"] = static_cast<double>(batch->stats().windows - runs_before) / frames;
}
BENCHMARK(BM_CallerFrameSpeechModel)->Iterations(bench::iterations(600))->Unit(benchmark::kMicrosecond);

// The frame clock's own cost per job and pass: 300 calls' jobs (each a relaxed counter, far less
// than a session's nudge) and the model's phase, on a manual clock's lane. What the clock adds to
// every call on every pass: the watchdog's marks (the job's number, start and phase), the CPU
// mark once a millisecond, the fault checks.
void BM_FrameClockPass(benchmark::State& state) {
    const auto jobs = static_cast<int>(state.range(0));
    auto clock = engine::FrameClock::manual(1);
    std::atomic<std::uint64_t> runs{0};
    std::vector<engine::FrameClock::Registration> registered;
    registered.push_back(clock->every_pass(engine::FrameClock::Phase::model, [&](bool) {
        runs.fetch_add(1, std::memory_order_relaxed);
        return true;
    }));
    for (int i = 0; i < jobs; ++i) {
        registered.push_back(clock->every_pass(engine::FrameClock::Phase::session, [&](bool) {
            runs.fetch_add(1, std::memory_order_relaxed);
            return true;
        }));
    }
    for (auto _ : state) clock->tick();
    // Seconds of one job's run, the clock's work around it included.
    state.counters["per_job"] = benchmark::Counter(
        static_cast<double>(state.iterations() * static_cast<std::uint64_t>(jobs + 1)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameClockPass)->Arg(300)->Unit(benchmark::kMicrosecond);

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_SessionMemory(benchmark::State& state) {
    const int kSessions = bench::sized(200, 5);
    for (auto _ : state) {
        Bench b;
        std::vector<Bench::Call> calls;
        calls.reserve(kSessions);
        const std::size_t before = resident_bytes();
        for (int i = 0; i < kSessions; ++i) calls.push_back(b.start());
        std::uint64_t n = 0;
        for (int t = 0; t < 50; ++t) {
            b.clock.advance(20ms);
            for (auto& c : calls) {
                std::uint64_t m = n;
                b.frame(c, t < 30 ? kSpeech : kSilence, m, false);
            }
            ++n;
        }
        const std::size_t after = resident_bytes();
        state.counters["bytes_per_session"] = static_cast<double>(after - before) / kSessions;
    }
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
