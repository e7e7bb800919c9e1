/*
 * Connects the local voice engines to sherpa-onnx's C functions and turns the float audio they
 * give into 16-bit samples. `library` looks the functions up by name, `create` makes an engine
 * from them, and `generate` runs one text under the engine's lock, handing chunks to the caller
 * through a C callback. Around these sit pure helpers that split text, trim silence and bound
 * settings. `start_stream` runs a caller's synthesis work on a thread pool and carries its audio
 * or its error to the listener.
 */
#include "local_models/engines/tts_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "core/util.h"
#include "engine/audio/sherpa.h"
#include "engine/speech/splitter.h"
#include "local_models/engines/log_impl.h"

namespace vortell::local_models::tts {

namespace {

// Keeps the first name that could not be found, so the logged reason names one function even when
// several are absent.
template <class F>
void bind_fn(const engine::audio::SherpaLibrary& lib, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(lib.symbol(name));
    if (fn == nullptr && missing.empty()) missing = name;
}

// Lives on `generate`'s stack and points at its caller's function, so it is valid just for that
// one library call.
struct CallbackState {
    const std::function<bool(std::span<const float>)>* on_chunk;
};

// Plain function because the C interface takes no closures; `arg` brings the state back. An empty
// chunk answers 1, so generation goes on without troubling the listener.
std::int32_t on_progress(const float* samples, std::int32_t n, float, void* arg) {
    auto* st = static_cast<CallbackState*>(arg);
    if (samples == nullptr || n <= 0) return 1;
    return (*st->on_chunk)(std::span<const float>(samples, static_cast<std::size_t>(n))) ? 1 : 0;
}

}  // namespace

Result<Library> library() {
    auto loaded = engine::audio::SherpaLibrary::shared();
    std::string error;
    Library l;
    if (loaded) {
        // The handle is stored beside the function pointers because they point into the loaded
        // library and are valid while it stays loaded.
        l.lib = std::move(*loaded);
        std::string missing;
        bind_fn(*l.lib, "SherpaOnnxCreateOfflineTts", l.api.create, missing);
        bind_fn(*l.lib, "SherpaOnnxDestroyOfflineTts", l.api.destroy, missing);
        bind_fn(*l.lib, "SherpaOnnxOfflineTtsSampleRate", l.api.sample_rate, missing);
        bind_fn(*l.lib, "SherpaOnnxOfflineTtsNumSpeakers", l.api.num_speakers, missing);
        bind_fn(*l.lib, "SherpaOnnxOfflineTtsGenerateWithConfig", l.api.generate, missing);
        bind_fn(*l.lib, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", l.api.destroy_audio, missing);
        if (!missing.empty()) error = fmt::format("biblioteca sherpa-onnx nu are funcția {}", missing);
    } else {
        error = std::move(loaded.error());
    }
    if (!error.empty()) {
        // The exact reason goes to the log; the caller gets the same translated message for a
        // failed load and for an absent function.
        engines_log().warn("voci locale: {}", error);
        return fail(ErrorCode::provider, i18n::Phrase(texts::kLibraryMissing));
    }
    return l;
}

// Reads through `lib_`, since the parameter has already been moved from. The floor of 1 also stops
// a negative rate from becoming a huge unsigned one.
TtsEngine::TtsEngine(Library lib, sherpa::OfflineTts* tts) : lib_(std::move(lib)), tts_(tts) {
    sample_rate_ = static_cast<std::uint32_t>(std::max(lib_.api.sample_rate(tts_), 1));
    num_speakers_ = lib_.api.num_speakers(tts_);
}

TtsEngine::~TtsEngine() { lib_.api.destroy(tts_); }

Result<EnginePtr> TtsEngine::create(sherpa::Config config, const AppError& refused) {
    Library lib = VT_TRY(library());
    config.model.debug = 0;
    config.model.provider = "cpu";
    config.rule_fsts = nullptr;
    config.rule_fars = nullptr;
    config.max_num_sentences = 1;
    config.silence_scale = 0.0f;
    sherpa::OfflineTts* tts = lib.api.create(&config);
    // Refused: the library goes with `lib` unless something else holds it.
    if (tts == nullptr) return fail(refused);
    // The constructor is private, which `std::make_shared` can't reach, hence the plain `new`.
    return EnginePtr(new TtsEngine(std::move(lib), tts));
}

std::optional<std::vector<std::int16_t>> TtsEngine::generate(const std::string& text, std::int32_t sid, float speed,
                                                             const std::optional<std::string>& extra,
                                                             const std::function<bool(std::span<const float>)>& on_chunk,
                                                             std::int32_t steps) {
    sherpa::GenerationConfig g{};
    g.silence_scale = 0.2f;
    g.speed = speed;
    g.sid = sid;
    g.num_steps = steps;
    // Borrowed pointer: `extra` belongs to the caller and outlives the call below.
    g.extra = extra ? extra->c_str() : nullptr;
    CallbackState st{&on_chunk};
    const sherpa::GeneratedAudio* audio = nullptr;
    {
        std::lock_guard lk(mu_);
        // An empty `on_chunk` is passed as a null callback, because calling an empty
        // `std::function` would throw.
        audio = lib_.api.generate(tts_, text.c_str(), &g, on_chunk ? on_progress : nullptr, on_chunk ? &st : nullptr);
    }
    // No result at all gives none; a result without samples gives an empty vector further down.
    if (audio == nullptr) return std::nullopt;
    std::vector<std::int16_t> out;
    if (audio->samples != nullptr && audio->n > 0) {
        // The samples belong to the library's result, so they are converted before `destroy_audio`
        // releases them.
        out = to_i16(std::span<const float>(audio->samples, static_cast<std::size_t>(audio->n)));
    }
    lib_.api.destroy_audio(audio);
    return out;
}

std::string path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.string()); }

std::vector<std::int16_t> to_i16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float s = samples[i];
        if (!(s >= -1.0f)) s = s > 0.0f ? 1.0f : -1.0f;  // NaN counts as -1 here: never out of range
        s = std::clamp(s, -1.0f, 1.0f);
        // 0.5 gives 16383.5, stored as 16383; -1 gives -32767, so -32768 is not produced.
        out[i] = static_cast<std::int16_t>(s * 32767.0f);
    }
    return out;
}

std::vector<std::int16_t> trim_silence(std::span<const std::int16_t> samples, std::uint32_t rate) {
    // Widened to int first, so that the absolute value of -32768 fits.
    auto loud = [](std::int16_t s) { return std::abs(static_cast<int>(s)) > 300; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) return {};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    const std::size_t i_first = static_cast<std::size_t>(first - samples.begin());
    // Turns a distance from the end into an index: with 10 samples and a reverse distance of 2,
    // the last loud one is 7.
    const std::size_t i_last = samples.size() - 1 - static_cast<std::size_t>(last - samples.rbegin());
    // At 24000 Hz the lead is 480 samples and the tail 3600; a first loud sample at 1000 makes the
    // cut start at 520.
    const std::size_t lead = rate / 50;
    const std::size_t tail = static_cast<std::size_t>(rate) * 150 / 1000;
    const std::size_t start = i_first > lead ? i_first - lead : 0;
    const std::size_t end = std::min(i_last + tail, samples.size() - 1);
    return std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                     samples.begin() + static_cast<std::ptrdiff_t>(end) + 1);
}

std::vector<std::string> sentences(std::string_view text) {
    engine::SentenceSplitter splitter;
    std::vector<std::string> out = splitter.push(text);
    if (auto rest = engine::clean_for_speech(splitter.pending())) out.push_back(std::move(*rest));
    // Reached when the splitter and the cleaning left nothing to say; blank text still ends as an
    // empty list.
    if (out.empty()) {
        const auto trimmed = util::trim(text);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

float bounded_speed(float factor) {
    // Tested before the clamp, which would turn -1 into 0.8 and let NaN through.
    if (!std::isfinite(factor) || factor <= 0.0f) return 1.0f;
    return std::clamp(factor, 0.8f, 1.6f);
}

std::int32_t thread_count(unsigned cores) {
    if (cores == 0) return 2;
    // 4 cores give 2 threads, 6 give 3, and 8 or more give 4.
    const unsigned n = cores > 5 ? cores / 2 : 2;
    return static_cast<std::int32_t>(std::min(n, 4u));
}

std::int32_t thread_count() { return thread_count(std::thread::hardware_concurrency()); }

providers::AudioStream start_stream(boost::asio::any_io_executor ex, boost::asio::thread_pool& pool,
                                    std::function<void(AudioSink&)> work) {
    // A capacity that is never reached: the worker never waits for the listener.
    auto [tx, rx] = providers::bounded_stream<providers::AudioItem>(std::move(ex), std::numeric_limits<std::size_t>::max());
    auto sink = std::make_shared<AudioSink>(std::move(tx));
    boost::asio::post(pool, [sink, work = std::move(work)]() mutable {
        // An exception leaving a pool task would end the process, so it becomes the stream's error
        // item, after any audio already sent.
        try {
            work(*sink);
        } catch (const std::exception& e) {
            sink->fail(AppError::internal(e.what()));
        } catch (...) {
            sink->fail(AppError::internal(exception_text(std::current_exception())));
        }
        // The sink (and with it the sender) goes here: the stream ends after what was sent.
    });
    return std::move(rx);
}

}  // namespace vortell::local_models::tts
