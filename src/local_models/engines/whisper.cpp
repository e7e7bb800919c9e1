/*
 * Transcribes speech with whisper.cpp from model files on disk. `LocalWhisper::transcribe`
 * converts the audio and moves the work to a blocking pool, where `run_transcription` gets a model
 * from `WhisperEngine`, decodes, and may decode again when the text holds letters foreign to the
 * language. The engine keeps up to two models loaded and checks a file before whisper.cpp opens
 * it. Each loaded model shares one context between calls and lends every call its own state. Where
 * both are needed, `load_mu_` is taken before `list_mu_`.
 */
#include "local_models/engines/whisper.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "engine/audio/resampler.h"
#include "engine/speech/stt_filter.h"
#include "local_models/engines/log_impl.h"
#include "platform/runtime/blocking.h"
#include "providers/http.h"

namespace vortell::local_models::whisper {

namespace fs = std::filesystem;
using i18n::Text;

namespace {

constexpr Text kNotDownloaded{
    "Modelul Whisper „{}” nu este descărcat. Descarcă-l din Modele locale sau alege alt model pentru agent.",
    "The Whisper model “{}” isn't downloaded. Download it from Local models or choose another model for the agent.",
    "Il modello Whisper «{}» non è scaricato. Scaricalo da Modelli locali o scegli un altro modello per l'agente.",
    "El modelo Whisper «{}» no está descargado. Descárgalo desde Modelos locales o elige otro modelo para el agente."};
constexpr Text kNoneReady{
    "Niciun model Whisper descărcat. Descarcă unul din Modele locale (de ex. Whisper large-v3-turbo).",
    "No Whisper model downloaded. Download one from Local models (e.g. Whisper large-v3-turbo).",
    "Nessun modello Whisper scaricato. Scaricane uno da Modelli locali (ad es. Whisper large-v3-turbo).",
    "No hay ningún modelo Whisper descargado. Descarga uno desde Modelos locales (p. ej., Whisper large-v3-turbo)."};
constexpr Text kFileMissing{
    "Fișierul modelului Whisper lipsește. Descarcă din nou modelul din Modele locale.",
    "The Whisper model file is missing. Download the model again from Local models.",
    "Il file del modello Whisper manca. Scarica di nuovo il modello da Modelli locali.",
    "Falta el archivo del modelo Whisper. Vuelve a descargar el modelo desde Modelos locales."};
constexpr Text kBadPath{"Calea modelului Whisper conține caractere nesuportate.",
                        "The Whisper model path contains unsupported characters.",
                        "Il percorso del modello Whisper contiene caratteri non supportati.",
                        "La ruta del modelo Whisper contiene caracteres no admitidos."};
constexpr Text kNotLoadable{
    "Modelul Whisper nu a putut fi încărcat (fișier deteriorat sau incompatibil): {}",
    "The Whisper model couldn't be loaded (damaged or incompatible file): {}",
    "Impossibile caricare il modello Whisper (file danneggiato o incompatibile): {}",
    "No se pudo cargar el modelo Whisper (archivo dañado o incompatible): {}"};
constexpr Text kNoState{"Whisper: modelul nu a putut fi pregătit: {}", "Whisper: couldn't prepare the model: {}",
                        "Whisper: impossibile preparare il modello: {}", "Whisper: no se pudo preparar el modelo: {}"};
constexpr Text kStateFailed{"Whisper: {}", "Whisper: {}", "Whisper: {}", "Whisper: {}"};
constexpr Text kFailed{"Whisper nu a putut transcrie: {}", "Whisper couldn't transcribe: {}",
                       "Whisper non è riuscito a trascrivere: {}", "Whisper no pudo transcribir: {}"};
constexpr Text kStopped{"Whisper s-a oprit neașteptat: {}", "Whisper stopped unexpectedly: {}",
                        "Whisper si è fermato inaspettatamente: {}", "Whisper se detuvo inesperadamente: {}"};

// `detail` fills the text's placeholder and is not translated: a reason from `check_file`, a
// function name or a return code.
AppError provider_error(const Text& text, std::string_view detail) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(text, detail));
}

// ---- the model file check ------------------------------------------------------------------

// Reads little-endian values from a file, remembering whether every read succeeded.
struct Reader {
    std::ifstream in;
    // Stays false after the first failure, so several reads can be followed by one check.
    bool ok = true;
    // Copies raw bytes into the value, which matches the file's order on a little-endian machine.
    // After a failed read the value means nothing; look at `ok` before using it.
    template <class T>
    T get() {
        T v{};
        in.read(reinterpret_cast<char*>(&v), sizeof v);
        if (!in) ok = false;
        return v;
    }
    // Seeking beyond the end of a file doesn't fail by itself, so callers compare `pos()` with the
    // file size.
    void skip(std::uint64_t n) {
        in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!in) ok = false;
    }
    // A failed stream reports -1, which becomes the largest unsigned value and so counts as past
    // the end.
    std::uint64_t pos() { return static_cast<std::uint64_t>(in.tellg()); }
};

// The sizes whisper.cpp's published models use, with room above the largest (large-v3).
bool within(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

// Walks the file in its stored order (magic, eleven header numbers, mel filters, vocabulary,
// tensors) and skips the bulk data instead of loading it. Returns the reason for refusing the
// file, or none when the walk ends exactly at the file's end with at least one tensor.
std::optional<std::string> check_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return ec.message();
    Reader r{std::ifstream(path, std::ios::binary)};
    if (!r.in) return "the file can't be read";
    if (r.get<std::uint32_t>() != 0x67676d6cu || !r.ok) return "not a GGML Whisper model";
    std::int32_t hp[11];
    for (auto& v : hp) v = r.get<std::int32_t>();
    if (!r.ok) return "the file ends inside its header";
    const auto [n_vocab, a_ctx, a_state, a_head, a_layer, t_ctx, t_state, t_head, t_layer, n_mels, ftype_raw] =
        std::tuple{hp[0], hp[1], hp[2], hp[3], hp[4], hp[5], hp[6], hp[7], hp[8], hp[9], hp[10]};
    // The order matters: the head counts are known to be at least 1 before they are used as
    // divisors in the last two tests.
    if (!within(n_vocab, 51864, 51866) || !within(a_ctx, 1, 1500) || !within(a_state, 1, 1280) ||
        !within(a_head, 1, 32) || !within(a_layer, 1, 40) || !within(t_ctx, 1, 448) || !within(t_state, 1, 1280) ||
        !within(t_head, 1, 32) || !within(t_layer, 1, 40) || (n_mels != 80 && n_mels != 128) ||
        a_state % a_head != 0 || t_state % t_head != 0) {
        return "its dimensions are not those of a Whisper model";
    }
    // The stored number also carries a quantisation version in its multiples of the factor; with a
    // factor of 1000, 2007 leaves type 7. A negative number leaves a remainder that is negative or
    // zero.
    const std::int32_t ftype = ftype_raw % GGML_QNT_VERSION_FACTOR;
    if (ftype < 0) return "unknown weight type";
    // Full-precision models make ggml abort in the encoder; the published models are half
    // precision or quantised.
    if (ftype == GGML_FTYPE_ALL_F32) return "32-bit weights are not supported; use a half-precision or quantised model";
    if (ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype)) == GGML_TYPE_COUNT) return "unknown weight type";

    const auto f_mel = r.get<std::int32_t>();
    const auto f_fft = r.get<std::int32_t>();
    if (!r.ok || !within(f_mel, 1, 256) || !within(f_fft, 1, 1024)) return "damaged mel filters";
    // The first factor is widened so that the product is computed in 64 bits; 80 by 201 filters
    // take 64320 bytes.
    r.skip(static_cast<std::uint64_t>(f_mel) * f_fft * sizeof(float));
    const auto words = r.get<std::int32_t>();
    if (!r.ok || !within(words, 0, 60000)) return "damaged vocabulary";
    // Each word is a length followed by that many bytes. The length limit keeps a damaged value
    // from throwing the position far off.
    for (std::int32_t i = 0; i < words; ++i) {
        const auto len = r.get<std::uint32_t>();
        if (!r.ok || len > 4096) return "damaged vocabulary";
        r.skip(len);
    }
    // Catches skips that went past the end, which `ok` alone doesn't show.
    if (!r.ok || r.pos() > size) return "the file ends inside its vocabulary";

    std::uint64_t tensors = 0;
    // The file has no tensor count, so tensors are read until the position reaches the file size.
    while (r.pos() < size) {
        const auto n_dims = r.get<std::int32_t>();
        const auto name_len = r.get<std::int32_t>();
        const auto ttype = r.get<std::int32_t>();
        if (!r.ok) return "the file ends inside a tensor header";
        // The type must be in range before it is cast and handed to ggml, which looks its
        // properties up by that number.
        if (!within(n_dims, 1, 4) || !within(name_len, 1, 256) || !within(ttype, 0, GGML_TYPE_COUNT - 1)) {
            return "damaged tensor header";
        }
        const auto type = static_cast<ggml_type>(ttype);
        // Also keeps the block size from being zero in the divisions below.
        if (ggml_type_size(type) == 0 || ggml_blck_size(type) <= 0) return "unknown tensor type";
        std::uint64_t elements = 1;
        std::int64_t ne0 = 0;
        for (int d = 0; d < n_dims; ++d) {
            const auto ne = r.get<std::int32_t>();
            if (!r.ok || !within(ne, 1, 1 << 20)) return "damaged tensor shape";
            if (d == 0) ne0 = ne;
            elements *= static_cast<std::uint64_t>(ne);
            // Checked after each dimension, so the product can't overflow: at most 2^34 times the
            // next 2^20 is 2^54.
            if (elements > (std::uint64_t{1} << 34)) return "damaged tensor shape";
        }
        // Quantised weights are stored in whole blocks along the first dimension, so a row can't
        // end inside one.
        if (ne0 % ggml_blck_size(type) != 0) return "damaged tensor shape";
        r.skip(static_cast<std::uint64_t>(name_len));
        // 1280 by 1280 half-precision weights are 1638400 elements of 2 bytes, 3276800 bytes. With
        // blocks of 32 elements in 22 bytes they would be 51200 blocks, 1126400 bytes.
        const std::uint64_t bytes = elements / ggml_blck_size(type) * ggml_type_size(type);
        // Compared before the skip, as seeking over absent data would succeed.
        if (!r.ok || r.pos() + bytes > size) return "the file is cut short";
        r.skip(bytes);
        ++tensors;
    }
    if (tensors == 0) return "the file holds no weights";
    return std::nullopt;
}

// ---- the log hook --------------------------------------------------------------------------

void ggml_log(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    // Library messages bring their own line ends; trimming removes them, and messages that were
    // nothing else are dropped.
    const std::string line(util::trim(util::utf8_lossy(text)));
    if (line.empty()) return;
    auto& log = engines_log();
    switch (level) {
        case GGML_LOG_LEVEL_WARN: log.warn("whisper.cpp: {}", line); break;
        case GGML_LOG_LEVEL_ERROR:
            // This failure is one the library recovers from by itself, so it is logged as a
            // warning and not as an error.
            if (line.find("ggml_metal_library_init_from_source") != std::string::npos) {
                log.warn("whisper.cpp: {} (varianta cu tensor API; se continuă fără ea)", line);
            } else {
                log.error("whisper.cpp: {}", line);
            }
            break;
        default: log.debug("whisper.cpp: {}", line); break;
    }
}

std::atomic<int> test_threads{0};  // 0: not set

// A positive test value wins. Otherwise an unknown count gives 4 threads and 16 reported ones give
// 8.
int hardware_threads() {
    if (const int n = test_threads.load(std::memory_order_relaxed); n > 0) return n;
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    return static_cast<int>(std::min(n, 8u));
}

// The first 400 characters of the prompt without NULs, or none when only white space is left.
std::optional<std::string> initial_prompt(const std::optional<std::string>& prompt) {
    if (!prompt) return std::nullopt;
    std::string clean;
    clean.reserve(prompt->size());
    for (char c : *prompt) {
        // whisper.cpp takes the prompt as a C string, which a NUL would cut short.
        if (c != '\0') clean.push_back(c);
    }
    if (util::trim(clean).empty()) return std::nullopt;
    // Repaired before counting, because the loop below trusts each lead byte to tell the
    // character's length.
    clean = util::utf8_lossy(clean);
    std::size_t chars = 0, i = 0;
    while (i < clean.size() && chars < 400) {
        const auto b = static_cast<unsigned char>(clean[i]);
        // Steps over whole characters, so the cut can't fall inside one: “ă” starts with 0xC4 and
        // counts as one character of two bytes. 400 characters can thus take up to 1600 bytes.
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        ++chars;
    }
    clean.resize(std::min(i, clean.size()));
    return clean;
}

// The number `engine::foreign_letters` expects for a language. Languages without one get no letter
// check and so no second pass.
std::optional<std::uint8_t> script_lang(std::string_view code) {
    if (code == "ro") return 0;
    if (code == "en") return 1;
    if (code == "it") return 2;
    if (code == "es") return 3;
    return std::nullopt;
}

// Compares the text of the paths without touching the disk: “a/./b” equals “a/b”, but a link and
// its target differ.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

// ---- module functions ----------------------------------------------------------------------

Result<void> check_model_file(const fs::path& path) {
    if (auto why = check_file(path)) return fail(provider_error(kNotLoadable, *why));
    return {};
}

// The hooks hold for the whole process, so they are set once however many models are loaded. `get`
// calls this before its first load, so that the load's own messages are caught.
void install_log_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(ggml_log, nullptr);
        ggml_log_set(ggml_log, nullptr);
    });
}

// Turns each run of ASCII white space into one space and drops it at both ends: “  a \n b ”
// becomes “a b”.
std::string join_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i > start) {
            if (!out.empty()) out.push_back(' ');
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::vector<float> to_f32_16k(const providers::AudioPcm16& audio) {
    // Declared out here because `in` may end up viewing it, and it must live until the samples are
    // converted.
    std::vector<std::int16_t> resampled;
    std::span<const std::int16_t> in(audio.samples);
    // A rate of 0 is taken as 16 kHz already, so there is no resampling from an unknown rate.
    if (audio.sample_rate != 16000 && audio.sample_rate != 0) {
        resampled = engine::audio::resample(in, audio.sample_rate, 16000);
        in = resampled;
    }
    std::vector<float> out(in.size());
    // Maps -32768 to -1.0 and 32767 to just under 1.0.
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
    return out;
}

// A model asked for by id is either found or refused; another one doesn't silently take its place.
// A blank request takes the first ready model of the preference list, then whichever is ready:
// with turbo and small both there, turbo wins.
Result<models::LocalMarker> resolve(const LocalRuntime& runtime, std::string_view requested) {
    auto ready = runtime.ready_of("whisper");
    const std::string id(util::trim(requested));
    if (!id.empty()) {
        for (auto& m : ready) {
            if (m.id == id) return std::move(m);
        }
        return fail(ErrorCode::provider, i18n::Phrase(kNotDownloaded, id));
    }
    for (std::string_view best : {"whisper-large-v3-turbo", "whisper-large-v3-turbo-q5_0", "whisper-medium",
                                  "whisper-small", "whisper-base"}) {
        for (auto& m : ready) {
            if (m.id == best) return std::move(m);
        }
    }
    if (!ready.empty()) return std::move(ready.front());
    return fail(ErrorCode::provider, i18n::Phrase(kNoneReady));
}

// ---- the loaded model ----------------------------------------------------------------------

LoadedWhisper::LoadedWhisper(fs::path path, whisper_context* ctx, whisper_state* first)
    : path_(std::move(path)), ctx_(ctx), states_{first}, last_use_(std::chrono::steady_clock::now()) {}

// States are freed before the context they were made from. One lent to a running `decode` is not
// in this list, so a caller must hold the model until its decode returns.
LoadedWhisper::~LoadedWhisper() {
    for (auto* s : states_) whisper_free_state(s);
    whisper_free(ctx_);
}

std::chrono::steady_clock::time_point LoadedWhisper::last_use() const {
    std::lock_guard lk(use_mu_);
    return last_use_;
}

std::size_t LoadedWhisper::idle_states() const {
    std::lock_guard lk(states_mu_);
    return states_.size();
}

// Borrows a state, runs whisper on it with no lock held, then gathers text and scores from its
// segments. Calls on one model can therefore overlap, each with its own state on the shared
// context.
Result<Output> LoadedWhisper::decode(std::span<const float> samples, const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt, const DecodeOptions& options) {
    decodes_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lk(use_mu_);
        last_use_ = std::chrono::steady_clock::now();
    }
    whisper_state* state = nullptr;
    {
        std::lock_guard lk(states_mu_);
        // Taken out of the list while in use, which is what keeps two calls from sharing a state.
        if (!states_.empty()) {
            state = states_.back();
            states_.pop_back();
        }
    }
    // All pooled states are busy, so this call makes another; the pool grows with the overlap of
    // calls.
    if (state == nullptr) {
        state = whisper_init_state(ctx_);
        if (state == nullptr) return fail(provider_error(kStateFailed, "whisper_init_state"));
    }
    // Back to the pool (at most 4 idle) whatever happens below.
    struct Return {
        LoadedWhisper* self;
        whisper_state* state;
        // Runs on every way out from here on, also when whisper fails. The results have been
        // copied into strings and numbers by then, so the next user may overwrite the state.
        ~Return() {
            std::lock_guard lk(self->states_mu_);
            if (self->states_.size() <= 3) self->states_.push_back(state);
            else whisper_free_state(state);
        }
    } give_back{this, state};

    const bool beam = options.beam > 1;
    whisper_full_params p = whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
    if (beam) {
        p.beam_search.beam_size = options.beam;
        p.beam_search.patience = -1.0f;
    } else {
        p.greedy.best_of = std::max(options.best_of, 1);
    }
    p.n_threads = hardware_threads();
    // Points into the caller's string, which outlives the call; “auto” lets whisper find the
    // language.
    p.language = language ? language->c_str() : "auto";
    p.translate = false;
    // States are reused, so text from an earlier recording must not serve as context for this one.
    p.no_context = true;
    p.no_timestamps = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    // True would make whisper stop once it had detected the language, without transcribing.
    p.detect_language = false;
    p.suppress_blank = true;
    p.suppress_nst = true;
    // Decoding starts at temperature 0; when a result misses the thresholds below, whisper tries
    // again with the temperature raised by `temperature_inc`.
    p.temperature = 0.0f;
    p.temperature_inc = options.temperature_inc;
    p.entropy_thold = options.entropy_thold;
    p.logprob_thold = options.logprob_thold;
    p.no_speech_thold = options.no_speech_thold;
    p.max_tokens = options.max_tokens;
    // Needs a name of its own, since the parameters keep a bare pointer to its text during the
    // call.
    const auto init = initial_prompt(prompt);
    p.initial_prompt = init ? init->c_str() : nullptr;

    const int rc = whisper_full_with_state(ctx_, state, p, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) return fail(provider_error(kFailed, fmt::format("code {}", rc)));

    std::string text;
    double sum = 0.0;
    std::uint64_t count = 0;
    const whisper_token eot = whisper_token_eot(ctx_);
    const int n = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < n; ++i) {
        // A segment that is probably not speech is left out of the text and of the score alike.
        if (whisper_full_get_segment_no_speech_prob_from_state(state, i) > kNoSpeechDrop) continue;
        if (const char* t = whisper_full_get_segment_text_from_state(state, i)) text += util::utf8_lossy(t);
        const int tokens = whisper_full_n_tokens_from_state(state, i);
        for (int j = 0; j < tokens; ++j) {
            const whisper_token_data d = whisper_full_get_token_data_from_state(state, i, j);
            // Ids from the end-of-text token upwards are special tokens, not words, and would
            // distort the mean.
            if (d.id < eot) {
                sum += d.plog;
                ++count;
            }
        }
    }
    Output out;
    out.text = join_words(text);
    if (const char* l = whisper_lang_str(whisper_full_lang_id_from_state(state))) out.language = l;
    out.tokens = count;
    // The mean log probability of the text tokens: -0.2 and -0.4 give -0.3. Without tokens it is
    // 0.0, which is no score; `tokens` tells the two apart.
    out.mean_logprob = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
    return out;
}

// ---- the cache -----------------------------------------------------------------------------

LoadedPtr WhisperEngine::find(const fs::path& path) const {
    // Takes just the list lock, so looking up a loaded model doesn't wait for another model's
    // load. The returned pointer keeps the model alive even if it is dropped from the list
    // meanwhile.
    std::lock_guard lk(list_mu_);
    for (const auto& m : loaded_) {
        if (same_path(m->path(), path)) return m;
    }
    return nullptr;
}

// Returns the loaded model or loads it, one load at a time. A failed load leaves the list as it
// was, so a later call tries again.
Result<LoadedPtr> WhisperEngine::get(const fs::path& path) {
    if (auto m = find(path)) return m;
    std::lock_guard load(load_mu_);
    // Looked up again because another thread may have loaded the same model while this one waited
    // for the lock; without it the model would be loaded twice.
    if (auto m = find(path)) return m;
    install_log_hook();
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) return fail(ErrorCode::not_found, i18n::Phrase(kFileMissing));
    const std::string text = path.string();
    // The library gets the path as a C string: a NUL would cut it short, and bytes that aren't
    // UTF-8 would not survive as text.
    if (util::utf8_lossy(text) != text || text.find('\0') != std::string::npos) {
        return fail(ErrorCode::invalid_input, i18n::Phrase(kBadPath));
    }
    // Must come before the library opens the file: here a bad file is an ordinary error, while
    // some files would make ggml abort the whole process.
    VT_CHECK(check_model_file(path));

    const auto start = std::chrono::steady_clock::now();
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = true;
    cp.flash_attn = false;
    cp.gpu_device = 0;
    cp.dtw_token_timestamps = false;
    cp.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    cp.dtw_n_top = -1;
    cp.dtw_mem_size = 134217728;
    // Creates the context without a state of its own, as states are made separately and pooled by
    // `LoadedWhisper`.
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(text.c_str(), cp);
    if (ctx == nullptr) return fail(provider_error(kNotLoadable, "whisper_init_from_file"));
    whisper_state* state = whisper_init_state(ctx);
    if (state == nullptr) {
        // Nothing owns the context yet, so it is freed by hand here; after `make_shared` the model
        // frees both.
        whisper_free(ctx);
        return fail(provider_error(kNoState, "whisper_init_state"));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    engines_log().info("whisper: {} încărcat în {} ms", text, ms.count());
    auto model = std::make_shared<LoadedWhisper>(path, ctx, state);

    std::lock_guard lk(list_mu_);
    // Makes room before adding, so the list holds at most two. A dropped model that is still
    // transcribing is freed when its last holder lets go.
    while (loaded_.size() >= 2) {
        // The least recently used goes; on equal instants the earlier entry.
        auto oldest = loaded_.begin();
        for (auto it = loaded_.begin(); it != loaded_.end(); ++it) {
            if ((*it)->last_use() < (*oldest)->last_use()) oldest = it;
        }
        loaded_.erase(oldest);
    }
    loaded_.push_back(model);
    return model;
}

// Removes the model from the list; a transcription that holds it finishes undisturbed and frees it
// afterwards.
void WhisperEngine::unload(const fs::path& path) {
    std::vector<LoadedPtr> dropped;  // freed after the lock is released
    std::lock_guard lk(list_mu_);
    for (auto it = loaded_.begin(); it != loaded_.end();) {
        if (same_path((*it)->path(), path)) {
            dropped.push_back(std::move(*it));
            it = loaded_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<fs::path> WhisperEngine::loaded_paths() const {
    std::lock_guard lk(list_mu_);
    std::vector<fs::path> out;
    for (const auto& m : loaded_) out.push_back(m->path());
    return out;
}

void WhisperEngine::release(std::chrono::milliseconds limit) {
    // One deadline for all models together: time spent waiting for the first is gone for the
    // second.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Walks a copy of the paths, so the list lock is not held while waiting and `unload` may
    // change the list.
    for (const auto& path : loaded_paths()) {
        LoadedPtr model = find(path);
        if (!model) continue;
        // The engine's reference and this one: anything more is a transcription still running.
        while (model.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Past the deadline the model is dropped from the list all the same, and the running
        // transcription keeps its own reference.
        if (model.use_count() > 2) engines_log().warn("whisper: modelul {} e încă folosit la ieșire", path.string());
        unload(path);
    }
}

// ---- the provider --------------------------------------------------------------------------

Result<Output> run_transcription(WhisperEngine& engine, LocalRuntime& runtime, const std::string& model_id,
                                 const fs::path& path, std::span<const float> samples,
                                 const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                 std::uint64_t audio_ms) {
    auto model = VT_TRY(engine.get(path));
    // Started after the model is there, so the recorded speed leaves out loading but includes a
    // second pass.
    const auto start = std::chrono::steady_clock::now();
    auto first = VT_TRY(model->decode(samples, language, prompt, DecodeOptions::first_pass()));
    Output kept = std::move(first);
    if (language && language->size() == 2) {
        if (auto lang = script_lang(*language)) {
            const auto [foreign, ratio] = engine::foreign_letters(kept.text, *lang);
            // Two foreign letters are enough whatever the ratio. A single one counts when the text
            // is short: a ratio of 0.2 leads to a second pass, 0.01 doesn't.
            if (foreign > 1 || ratio > 0.15f) {
                auto second = VT_TRY(model->decode(samples, language, prompt, DecodeOptions::retry_pass()));
                const float second_ratio = engine::foreign_letters(second.text, *lang).second;
                // The second result has to be strictly better; on a tie the first is kept.
                if (second_ratio < ratio) kept = std::move(second);
            }
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    runtime.record_rtf(model_id, static_cast<std::uint64_t>(elapsed.count()), audio_ms);
    return kept;
}

LocalWhisper::LocalWhisper(models::LocalMarker marker, RuntimePtr runtime, std::shared_ptr<WhisperEngine> engine)
    : marker_(std::move(marker)), runtime_(std::move(runtime)), engine_(std::move(engine)) {}

// Empty when the runtime has no directory for the model; `warm_up` then does nothing, and
// `transcribe` ends with the missing-file error from `get`.
fs::path LocalWhisper::model_path() const {
    auto dir = runtime_->model_dir(marker_.id);
    return dir ? *dir / "model.bin" : fs::path();
}

void LocalWhisper::warm_up() {
    const fs::path path = model_path();
    if (path.empty() || engine_->find(path)) return;
    // The thread holds the engine and the path, not `this`, so the provider may be destroyed while
    // the load runs. A failure is just logged, as the next transcription tries the load again.
    std::thread([engine = engine_, path] {
        auto loaded = engine->get(path);
        if (!loaded) engines_log().warn("whisper: preîncărcare eșuată: {}", loaded.error().message);
    }).detach();
}

providers::Task<providers::Transcript> LocalWhisper::transcribe(const providers::AudioPcm16& audio,
                                                                const providers::SttOptions& options) {
    // Converted before the first suspension, so the pool task doesn't depend on the caller's
    // audio. The shared pointer lets the task be copied without copying the samples.
    auto samples = std::make_shared<std::vector<float>>(to_f32_16k(audio));
    // Uses the original rate and length, not the resampled ones: 24000 samples at 48000 Hz are 500
    // ms.
    const std::uint64_t audio_ms = audio.sample_rate == 0 ? 0 : audio.samples.size() * 1000ull / audio.sample_rate;
    std::optional<std::string> language;
    if (options.language) language = providers::http::iso639_1(*options.language);
    std::optional<std::string> prompt = options.prompt;
    const fs::path path = model_path();
    // Captures values and shared pointers instead of `this`, so the work stays valid if the
    // provider goes away first.
    auto work = [engine = engine_, runtime = runtime_, id = marker_.id, path, samples, language, prompt, audio_ms] {
        return run_transcription(*engine, *runtime, id, path, *samples, language, prompt, audio_ms);
    };
    auto ran = co_await runtime::spawn_blocking(runtime_->blocking(), std::move(work));
    // Two layers of failure: the outer one means the task itself broke off, the inner one is an
    // error the transcription returned, passed on unchanged.
    if (!ran) co_return fail(ErrorCode::internal, i18n::Phrase(kStopped, ran.error().message));
    if (!*ran) co_return fail(ran->error());
    Output& out = **ran;
    providers::Transcript t;
    t.text = std::move(out.text);
    t.language = std::move(out.language);
    t.audio_ms = audio_ms;
    providers::TranscriptScores scores;
    scores.tokens = out.tokens;
    // Left unset without tokens, so the placeholder 0.0 isn't read as a perfect score.
    if (out.tokens > 0) scores.mean_logprob = out.mean_logprob;
    t.scores = scores;
    co_return t;
}

providers::Task<std::vector<providers::ModelOption>> LocalWhisper::list_models() {
    std::vector<providers::ModelOption> out;
    for (auto& m : runtime_->ready_of("whisper")) {
        out.push_back(providers::ModelOption{m.id, m.name, std::nullopt, providers::ModelSource::static_list});
    }
    co_return out;
}

// Applies to decodes started afterwards in the whole process; 0 goes back to the hardware count.
void test_set_threads(int n) { test_threads.store(n, std::memory_order_relaxed); }

}  // namespace vortell::local_models::whisper
