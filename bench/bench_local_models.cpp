// The local engines on models of the published sizes, with random weights (a random weight costs
// the same arithmetic as a trained one), made at start by tests/local_models/make_models.py:
//   - Whisper base and small: real-time factor of one 10 s utterance (the first, beam-search pass);
//   - the Piper (medium), Kokoro (82 M) and Supertonic (3) voices through their providers, as a
//     call uses them: time to the first audio block and real-time factor of a two-sentence reply;
//   - Multilingual-E5 small: passages embedded per second (batches of 16; the generated tokenizer
//     cuts each passage into about 100 tokens, the real one into about 60);
//   - the memory each loaded model takes (resident-set growth at its load, "load_MB").
// The generated files (about 2 GB) live in a temporary folder removed at exit.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "local_models/engines/engines.h"
#include "local_models/engines/tokenizer.h"
#include "local_models/engines/whisper.h"
#include "local_models/runtime.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "providers/registry.h"
#include "secrets/memory_backend.h"
#include "smoke.h"
#include "source_tree.h"

namespace {
using namespace vortell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The source tree from the build (__FILE__ is relative to the build folder, not to where the
// program runs).
const fs::path kMake = fs::path(VORTELL_SOURCE_DIR) / "tests" / "local_models" / "make_models.py";
constexpr const char* kEspeakData = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";
// The voices' networks at their published sizes; the generator's small ones in a smoke run.
const std::string kRealSize = bench::sized<std::string>(" --size real", "");
constexpr const char* kReply =
    "Bună ziua, aici este cabinetul doctorului Popescu, cu ce vă pot ajuta astăzi? "
    "Programările pentru săptămâna viitoare se fac de luni până vineri, între orele opt și patru.";

double rss_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void make(const std::string& args) {
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' {} > /dev/null", kMake.string(), args);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_models.py failed: " + args);
}

models::LocalMarker marker(std::string id, std::string engine, models::LocalModelKind kind) {
    models::LocalMarker m;
    m.id = std::move(id);
    m.name = m.id;
    m.engine = std::move(engine);
    m.kind = kind;
    m.size_bytes = 1;
    return m;
}

// One application's local engines over a scratch models folder; models are made on first use.
struct Bench {
    fs::path root;
    runtime::Runtime rt;
    local_models::RuntimePtr local;
    std::shared_ptr<local_models::Engines> engines;
    providers::ProviderRegistry registry{platform::http::Client::create(rt.executor())};
    std::map<std::string, double> load_mb;  // model id -> resident growth at its load

    Bench() {
        char tmpl[] = "/tmp/vortell-bench-local-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        // The generator's small models in a smoke run: one thread does their little work faster
        // than many meeting at every step (on a busy machine, far faster).
        if (bench::smoke()) local_models::whisper::test_set_threads(1);
        rt.start();
        local_models::LocalRuntime::Options o{root / "models", nullptr, platform::http::Client::create(rt.executor()),
                                              &rt.blocking_pool()};
        fs::create_directories(o.models_dir);
        local = local_models::LocalRuntime::create(std::move(o));
        engines = local_models::Engines::install(*local);
        local_models::register_providers(registry, local, engines);
    }
    ~Bench() {
        engines->release(std::chrono::seconds(3));
        rt.stop();
        rt.join();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
    }
    fs::path dir(std::string_view id) { return *local->model_dir(id); }

    fs::path whisper(const std::string& size) {
        const std::string id = "whisper-" + size;
        const fs::path file = dir(id) / "model.bin";
        if (!fs::exists(file)) {
            fs::create_directories(dir(id));
            make(fmt::format("whisper '{}' --size {}", file.string(), bench::sized(size, std::string("tiny"))));
        }
        return file;
    }

    void voice(const std::string& engine) {
        if (engine == "piper") {
            const std::string id = "piper-ro_RO-mihai-medium";
            if (local->marker(id)) return;
            make(fmt::format("piper '{}'{}", dir(id).string(), kRealSize));
            const fs::path shared = local->shared_dir();
            fs::create_directories(shared);
            fs::copy(kEspeakData, shared / "espeak-ng-data", fs::copy_options::recursive);
            std::ofstream(shared / ".espeak-ready") << "1";
            auto prepared = local->engine(local_models::LocalEngine::piper)->prepare(dir(id));
            if (!prepared) throw std::runtime_error(prepared.error().message);
            (void)local->write_marker(marker(id, "piper", models::LocalModelKind::tts));
        } else if (engine == "kokoro") {
            if (local->marker("kokoro-82m-v1")) return;
            make(fmt::format("kokoro '{}'{}", dir("kokoro-82m-v1").string(), kRealSize));
            (void)local->write_marker(marker("kokoro-82m-v1", "kokoro", models::LocalModelKind::tts));
        } else {
            if (local->marker("supertonic-3")) return;
            make(fmt::format("supertonic '{}'{}", dir("supertonic-3").string(), kRealSize));
            (void)local->write_marker(marker("supertonic-3", "supertonic", models::LocalModelKind::tts));
        }
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

// ---- Whisper -----------------------------------------------------------------------------------

// One beam-search pass at most 40 text tokens long (a 10 s utterance is about 30-40), as a call's
// first pass; "with_retries" lets Whisper retry at rising temperatures when its confidence checks
// fail, as random weights make them. Random weights end the text after a token or two, so the
// figure is mostly the encoder's; a real utterance adds the decoding of its 30-40 tokens.
void BM_WhisperRealTimeFactor10s(benchmark::State& state, std::string size, bool retries) {
    auto& b = bench();
    const fs::path file = b.whisper(size);
    const double before = rss_mb();
    auto model = b.engines->whisper->get(file);
    if (!model) {
        state.SkipWithError(model.error().message.c_str());
        return;
    }
    // The model stays loaded between cases: its memory is what the first load of each size grew.
    static std::map<std::string, double> loaded_mb;
    if (!loaded_mb.contains(size)) loaded_mb[size] = rss_mb() - before;
    // 10 s at 16 kHz: a voiced-like signal (a few harmonics under a slow envelope) and some noise.
    std::vector<float> audio(16000 * 10);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000.0;
        audio[i] = float(0.3 * std::sin(2 * M_PI * 3 * t) *
                         (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t)) +
                         0.01 * (double(std::rand()) / RAND_MAX - 0.5));
    }
    double seconds = 0, tokens = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto options = local_models::whisper::DecodeOptions::first_pass();
        if (!retries) {
            options.temperature_inc = 0.0f;
            options.max_tokens = 40;
        }
        auto out = (*model)->decode(audio, std::string("ro"), std::nullopt, options);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!out) {
            state.SkipWithError(out.error().message.c_str());
            return;
        }
        tokens += double(out->tokens);
    }
    state.counters["rtf"] = seconds / double(state.iterations()) / 10.0;
    state.counters["text_tokens"] = tokens / double(state.iterations());
    state.counters["load_MB"] = loaded_mb[size];
}
BENCHMARK_CAPTURE(BM_WhisperRealTimeFactor10s, base, std::string("base"), false)
    ->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK_CAPTURE(BM_WhisperRealTimeFactor10s, small, std::string("small"), false)
    ->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK_CAPTURE(BM_WhisperRealTimeFactor10s, base_with_retries, std::string("base"), true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WhisperRealTimeFactor10s, small_with_retries, std::string("small"), true)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- voices ------------------------------------------------------------------------------------

struct Spoken {
    double first_ms = 0;   // to the first audio block
    double total_ms = 0;   // to the end of the stream
    double audio_ms = 0;   // audio produced
    std::string error;
};

Spoken speak(Bench& b, providers::TtsProvider& tts, const providers::TtsOptions& o) {
    return b.run([&]() -> boost::asio::awaitable<Spoken> {
        Spoken s;
        const auto start = Clock::now();
        auto stream = co_await tts.synthesize(kReply, o);
        if (!stream) {
            s.error = stream.error().message;
            co_return s;
        }
        while (auto item = co_await stream->next()) {
            if (!*item) {
                s.error = item->error().message;
                co_return s;
            }
            if (s.first_ms == 0) s.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            s.audio_ms += double((*item)->samples.size()) * 1000.0 / double((*item)->sample_rate);
        }
        s.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        co_return s;
    }());
}

void BM_VoiceFirstAudioAndRealTimeFactor(benchmark::State& state, std::string provider, std::string model,
                                         std::string engine, std::optional<std::string> voice) {
    auto& b = bench();
    b.voice(engine);
    auto env = b.registry.env(secrets::Secrets(std::make_shared<secrets::MemoryBackend>()), "");
    auto tts = b.registry.tts(env, models::StageConfig{models::StageKind::local, provider, model, std::nullopt});
    if (!tts) {
        state.SkipWithError(tts.error().message.c_str());
        return;
    }
    providers::TtsOptions o;
    o.voice = voice;
    o.language = "ro-RO";
    // The first run loads the model: its growth of the resident set is the model's memory.
    const double before = rss_mb();
    const Spoken warm = speak(b, **tts, o);
    if (!warm.error.empty()) {
        state.SkipWithError(warm.error.c_str());
        return;
    }
    const double grown = rss_mb() - before;
    double first = 0, total = 0, audio = 0;
    for (auto _ : state) {
        const Spoken s = speak(b, **tts, o);
        if (!s.error.empty()) {
            state.SkipWithError(s.error.c_str());
            return;
        }
        first += s.first_ms;
        total += s.total_ms;
        audio += s.audio_ms;
    }
    const double n = double(state.iterations());
    state.counters["first_audio_ms"] = first / n;
    state.counters["rtf"] = audio > 0 ? total / audio : 0;
    state.counters["audio_s"] = audio / n / 1000.0;
    state.counters["load_MB"] = grown;
}
BENCHMARK_CAPTURE(BM_VoiceFirstAudioAndRealTimeFactor, piper, std::string("local_piper"),
                  std::string("piper-ro_RO-mihai-medium"), std::string("piper"), std::nullopt)
    ->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK_CAPTURE(BM_VoiceFirstAudioAndRealTimeFactor, kokoro, std::string("local_kokoro"),
                  std::string("kokoro-82m-v1"), std::string("kokoro"), std::string("af_heart"))
    ->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK_CAPTURE(BM_VoiceFirstAudioAndRealTimeFactor, supertonic, std::string("local_supertonic"),
                  std::string("supertonic-3"), std::string("supertonic"), std::string("0"))
    ->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));

// ---- E5 ----------------------------------------------------------------------------------------

void BM_E5EmbeddingsPerSecond(benchmark::State& state) {
    auto& b = bench();
    const fs::path dir = b.dir("e5-multilingual-small");
    if (!fs::exists(dir / "model.safetensors")) make(fmt::format("e5 '{}' --size {}", dir.string(), bench::sized<std::string>("small", "tiny")));
    const double before = rss_mb();
    auto model = b.engines->e5->get(dir);
    if (!model) {
        state.SkipWithError(model.error().message.c_str());
        return;
    }
    const double grown = rss_mb() - before;
    // 32 passages of about 60 tokens, as the chunker cuts a document (two batches of 16).
    std::vector<std::string> passages;
    for (int i = 0; i < 32; ++i)
        passages.push_back(fmt::format("Pasajul {}: programările se fac de luni până vineri între orele 8 și 16; "
                                       "vă rugăm să precizați numele, prenumele și specialitatea dorită.",
                                       i));
    for (auto _ : state) {
        auto v = (*model)->embed(passages, true);
        if (!v) {
            state.SkipWithError(v.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(v);
    }
    state.counters["embeddings_per_s"] =
        benchmark::Counter(double(passages.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    // The generated tokenizer has a small vocabulary and cuts these passages into far more tokens
    // than the real one (about 60): tokens per passage and tokens per second let the figure be
    // scaled to the real model.
    std::ifstream tj(dir / "tokenizer.json");
    const std::string tokenizer_text((std::istreambuf_iterator<char>(tj)), std::istreambuf_iterator<char>());
    if (auto tok = local_models::e5::Tokenizer::parse(tokenizer_text)) {
        double tokens = 0;
        for (const auto& p : passages) tokens += double(tok->encode("passage: " + p).size());
        state.counters["tokens_per_passage"] = tokens / double(passages.size());
        state.counters["tokens_per_s"] = benchmark::Counter(tokens * double(state.iterations()), benchmark::Counter::kIsRate);
    }
    state.counters["load_MB"] = grown;
}
BENCHMARK(BM_E5EmbeddingsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::iterations(3));

}  // namespace
