/*
 * Speaks text with one Supertonic model of ten fixed voices, and covers the way from downloaded
 * archive to audio stream. The archive is flattened into a model folder, and that folder counts as
 * complete once seven named files are in it. A synthesis request first checks readiness and turns
 * voice, language and speed into engine values, then hands a self-contained job to the blocking
 * runtime. The job gets the model from the engine cache, which loads it on first use and keeps at
 * most one, and speaks the text sentence by sentence. The cached model is shared state behind a
 * mutex; running jobs hold their own reference to it.
 */
#include "local_models/engines/supertonic.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/util.h"
#include "local_models/engines/archive_impl.h"
#include "local_models/engines/kokoro.h"
#include "local_models/engines/log_impl.h"
#include "providers/http.h"

namespace vortell::local_models::supertonic {

using i18n::Text;

namespace {

// The last number is the speaker index passed to the engine and, as decimal text, the public voice
// id. Labels are computed from it, so the five female voices must stay at 0 to 4 and the five male
// ones at 5 to 9. The Romanian names are also accepted as voice ids by `sid_of`, so changing one
// stops settings that hold it from resolving.
constexpr std::array<Preset, 10> kPresets = {{
    {"Voce feminină 1", "female", 0},
    {"Voce feminină 2", "female", 1},
    {"Voce feminină 3", "female", 2},
    {"Voce feminină 4", "female", 3},
    {"Voce feminină 5", "female", 4},
    {"Voce masculină 1", "male", 5},
    {"Voce masculină 2", "male", 6},
    {"Voce masculină 3", "male", 7},
    {"Voce masculină 4", "male", 8},
    {"Voce masculină 5", "male", 9},
}};

// The order matters: `SupertonicEngine::get` assigns these to the engine's configuration fields by
// position. The count of seven is also written out there and in `extract_archive`, so a new file
// means changing all three places.
constexpr std::string_view kFiles[] = {"duration_predictor.int8.onnx", "text_encoder.int8.onnx",
                                       "vector_estimator.int8.onnx",   "vocoder.int8.onnx",
                                       "tts.json",                     "unicode_indexer.bin",
                                       "voice.bin"};
// The codes `lang_code` lets through to the engine; anything else is spoken as "ro".
constexpr std::string_view kLangs[] = {"en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et",
                                       "fi", "fr", "hi", "hr", "hu", "id", "it", "lt", "lv", "nl", "pl",
                                       "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

// Each text holds Romanian, English, Italian and Spanish, in that order. The placeholders are
// filled by position, so all four versions need the same number of them in the same order.
constexpr Text kNotSynthesized{"Supertonic nu a putut sintetiza textul.", "Supertonic couldn't synthesize the text.",
                               "Supertonic non è riuscito a sintetizzare il testo.",
                               "Supertonic no ha podido sintetizar el texto."};
constexpr Text kFemale{"Voce feminină {}", "Female voice {}", "Voce femminile {}", "Voz femenina {}"};
constexpr Text kMale{"Voce masculină {}", "Male voice {}", "Voce maschile {}", "Voz masculina {}"};
constexpr Text kNotReady{
    "Supertonic nu este descărcat. Descarcă „Supertonic 3” din Modele locale sau alege altă voce.",
    "Supertonic isn't downloaded. Download “Supertonic 3” from Local models or choose another voice.",
    "Supertonic non è scaricato. Scarica «Supertonic 3» da Modelli locali o scegli un'altra voce.",
    "Supertonic no está descargado. Descarga «Supertonic 3» desde Modelos locales o elige otra voz."};
// The count of 10 is part of the wording in all four languages and has to follow the size of
// `kPresets`.
constexpr Text kUnknownVoice{
    "Vocea Supertonic „{}” nu există. Alege una dintre cele 10 voci din etapa „Vorbește”.",
    "The Supertonic voice “{}” doesn't exist. Choose one of the 10 voices in the “Speaks” stage.",
    "La voce Supertonic «{}» non esiste. Scegli una delle 10 voci nella fase «Parla».",
    "La voz Supertonic «{}» no existe. Elige una de las 10 voces en la etapa «Habla»."};
constexpr Text kFilesMissing{
    "Fișierele Supertonic lipsesc. Descarcă din nou modelul din Modele locale.",
    "The Supertonic files are missing. Download the model again from Local models.",
    "Mancano i file di Supertonic. Scarica di nuovo il modello da Modelli locali.",
    "Faltan los archivos de Supertonic. Vuelve a descargar el modelo desde Modelos locales."};
constexpr Text kNotLoadable{
    "Modelul Supertonic nu a putut fi încărcat (fișiere deteriorate). Descarcă-l din nou din Modele locale.",
    "The Supertonic model couldn't be loaded (damaged files). Download it again from Local models.",
    "Impossibile caricare il modello Supertonic (file danneggiati). Scaricalo di nuovo da Modelli locali.",
    "No se pudo cargar el modelo Supertonic (archivos dañados). Vuelve a descargarlo desde Modelos locales."};
constexpr Text kNoSpeaker{"Vocea Supertonic {} nu există în model ({} voci).",
                          "Supertonic voice {} doesn't exist in the model ({} voices).",
                          "La voce Supertonic {} non esiste nel modello ({} voci).",
                          "La voz Supertonic {} no existe en el modelo ({} voces)."};
constexpr Text kDamaged{"Arhiva Supertonic este deteriorată: {}", "The Supertonic archive is damaged: {}",
                        "L'archivio Supertonic è danneggiato: {}", "El archivo comprimido de Supertonic está dañado: {}"};
constexpr Text kIncomplete{"Arhiva Supertonic nu conține toate fișierele modelului.",
                           "The Supertonic archive doesn't contain all the model files.",
                           "L'archivio Supertonic non contiene tutti i file del modello.",
                           "El archivo comprimido de Supertonic no contiene todos los archivos del modelo."};
constexpr Text kDescription{"10 voci, română nativă", "10 voices, native Romanian", "10 voci, rumeno nativo",
                            "10 voces, rumano nativo"};

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
// not a regular file. Symbolic links are followed.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Folds only A to Z and compares other bytes exactly, so "VOCE feminină 1" equals "Voce feminină
// 1", but a capital "Ă" would not match "ă".
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

}  // namespace

std::span<const Preset> presets() { return kPresets; }

std::string voice_id(const Preset& p) { return std::to_string(p.sid); }

// The remainder restarts the numbering for each gender: sid 2 gives 2 % 5 + 1 = 3, "Female voice
// 3", and sid 7 gives 7 % 5 + 1 = 3, "Male voice 3".
std::string label(const Preset& p) { return i18n::format(p.gender == "female" ? kFemale : kMale, p.sid % 5 + 1); }

std::vector<providers::VoiceOption> voices() {
    std::vector<providers::VoiceOption> out;
    for (const auto& p : kPresets) {
        out.push_back(providers::VoiceOption{voice_id(p), label(p), std::string("ro-RO"), std::string(p.gender),
                                             std::nullopt});
    }
    return out;
}

// Tests presence only, not size or content. A damaged file passes here and shows up when the
// engine is created.
bool files_ready(const fs::path& d) {
    return std::all_of(std::begin(kFiles), std::end(kFiles), [&](std::string_view f) { return regular(d / f); });
}

// No marker, no folder and an incomplete folder all give the same message, which tells the user to
// download the model; the underlying folder error is not passed on.
Result<void> require_ready(const LocalRuntime& runtime) {
    auto dir = runtime.model_dir(kModelId);
    if (!runtime.marker(kModelId) || !dir || !files_ready(*dir)) return fail(ErrorCode::provider, i18n::Phrase(kNotReady));
    return {};
}

// Copies the wanted files straight into `d`, without staging, so after an error the files copied
// so far are still there. Success means that seven required entries were copied and that all seven
// names exist on disk.
Result<void> extract_archive(const fs::path& archive, const fs::path& d) {
    namespace aio = archive_io;
    auto opened = aio::Reader::open(archive, aio::Kind::tar_bz2);
    if (!opened) {
        // Only a corrupt archive is reworded as damaged; other failures to open, which may have
        // nothing to do with its content, keep their own code and message.
        if (opened.error().code != ErrorCode::corrupt_file) return fail(opened.error());
        return fail(ErrorCode::io, i18n::Phrase(kDamaged, opened.error().said()));
    }
    auto& reader = **opened;
    std::size_t count = 0;
    for (;;) {
        auto next = reader.next();
        if (!next) return fail(ErrorCode::io, i18n::Phrase(kDamaged, next.error().said()));
        if (!*next) break;
        const aio::Entry& e = **next;
        if (e.path.empty()) return fail(ErrorCode::io, i18n::Phrase(kDamaged, "entry without a name"));
        // Only the last path component is kept, so "some-folder/voice.bin" is written as
        // "voice.bin" directly in `d`, whatever folders the archive has.
        const fs::path name = fs::path(e.path).filename();
        const std::string n = name.string();
        // Skips directories and other special entries, as well as names that are not valid UTF-8,
        // which a lossy conversion would alter.
        if (n.empty() || util::utf8_lossy(n) != n || !e.regular) continue;
        const bool required = std::find(std::begin(kFiles), std::end(kFiles), n) != std::end(kFiles);
        if (!required && n != "LICENSE" && n != "README.md") continue;
        std::error_code ec;
        fs::create_directories(d, ec);
        if (auto err = reader.copy_to(d / n)) {
            // A read error means the archive is at fault and is reported as damaged; otherwise
            // writing failed, and the user gets the plain io error.
            if (err->reading) return fail(ErrorCode::io, i18n::Phrase(kDamaged, err->detail));
            return fail(AppError::io(err->detail));
        }
        if (required) ++count;
    }
    // Both tests are needed: a name that occurs twice raises the count twice, while files left in
    // `d` earlier could satisfy `files_ready` without coming from this archive.
    if (count < 7 || !files_ready(d)) return fail(ErrorCode::io, i18n::Phrase(kIncomplete));
    return {};
}

// Accepts the numeric id, the stored Romanian name or the label in the current UI language; absent
// or blank means voice 0. With an English UI, "female voice 3" gives 2. A label saved under
// another UI language is not recognised unless it is the Romanian one, and "02" fails because ids
// are compared as text.
Result<std::int32_t> sid_of(const std::optional<std::string>& voice) {
    std::string want(voice ? util::trim(*voice) : std::string_view());
    if (want.empty()) want = "0";
    for (const auto& p : kPresets) {
        if (want == voice_id(p) || equal_ascii_nocase(want, p.stored_name) || equal_ascii_nocase(want, label(p))) {
            return p.sid;
        }
    }
    return fail(ErrorCode::invalid_input, i18n::Phrase(kUnknownVoice, want));
}

std::string lang_code(const std::optional<std::string>& language) {
    if (!language) return "ro";
    const std::string code = providers::http::iso639_1(*language);
    for (auto l : kLangs) {
        if (l == code) return code;
    }
    return "ro";
}

float engine_speed(float factor) {
    // NaN has to be caught here, since std::clamp would return it unchanged. The fallback equals
    // the result for a factor of 1.0.
    if (!std::isfinite(factor) || factor <= 0.0f) return 1.05f;
    // The engine's normal pace is taken as 1.05, so a bounded factor of 0.8 gives 0.84 and 1.6
    // gives 1.68, both inside the final limits.
    return std::clamp(tts::bounded_speed(factor) * 1.05f, 0.7f, 2.0f);
}

// ---- the engine ----------------------------------------------------------------------------

Result<std::shared_ptr<SupertonicModel>> SupertonicEngine::get(const fs::path& d) {
    // Held through the whole load, so simultaneous first requests load the model once;
    // `loaded_dir` and `unload` wait meanwhile.
    std::lock_guard lk(mu_);
    if (model_ && model_->dir() == d) return model_;
    if (!files_ready(d)) return fail(ErrorCode::provider, i18n::Phrase(kFilesMissing));
    // The configuration stores bare pointers into these strings, so they must stay alive and
    // unchanged until `create` returns.
    std::string paths[7];
    for (std::size_t i = 0; i < 7; ++i) paths[i] = tts::path_text(d / kFiles[i]);
    tts::sherpa::Config c{};
    c.model.supertonic.duration_predictor = paths[0].c_str();
    c.model.supertonic.text_encoder = paths[1].c_str();
    c.model.supertonic.vector_estimator = paths[2].c_str();
    c.model.supertonic.vocoder = paths[3].c_str();
    c.model.supertonic.tts_json = paths[4].c_str();
    c.model.supertonic.unicode_indexer = paths[5].c_str();
    c.model.supertonic.voice_style = paths[6].c_str();
    c.model.num_threads = tts::thread_count();
    const auto start = std::chrono::steady_clock::now();
    auto engine = VT_TRY(tts::TtsEngine::create(c, AppError::make(ErrorCode::provider, i18n::Phrase(kNotLoadable))));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    engines_log().info("supertonic: încărcat în {} ms ({} voci, {} Hz)", ms.count(), engine->num_speakers(),
                       engine->sample_rate());
    // Reached only after a successful load, so a failure leaves the previously cached model in
    // place. A replaced model lives on until the last job using it lets go.
    model_ = std::make_shared<SupertonicModel>(d, std::move(engine));
    return model_;
}

std::optional<fs::path> SupertonicEngine::loaded_dir() const {
    std::lock_guard lk(mu_);
    if (!model_) return std::nullopt;
    return model_->dir();
}

void SupertonicEngine::unload() {
    // Declared before the lock so that it is destroyed after it: the model is then released with
    // the mutex already free. Swapping the two lines would hold up other callers during the
    // teardown.
    std::shared_ptr<SupertonicModel> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(model_);
}

Result<std::vector<std::int16_t>> SupertonicModel::synthesize_steps(const std::string& text, std::int32_t sid,
                                                                    const std::string& lang, std::int32_t steps,
                                                                    float speed) {
    const std::int32_t n = engine_->num_speakers();
    // The upper bound applies only when the engine reports at least one speaker; with 10 speakers,
    // sid 10 is refused.
    if (sid < 0 || (n >= 1 && sid >= n)) return fail(ErrorCode::invalid_input, i18n::Phrase(kNoSpeaker, sid, n));
    // `lang` is inserted without JSON escaping, so callers must pass a plain code such as those
    // from `lang_code`; "ro" becomes {"lang":"ro"}.
    const std::string extra = fmt::format("{{\"lang\":\"{}\"}}", lang);
    auto audio = engine_->generate(text, sid, speed, extra, {}, steps);
    if (!audio) return fail(ErrorCode::provider, i18n::Phrase(kNotSynthesized));
    return tts::trim_silence(*audio, engine_->sample_rate());
}

// ---- the provider --------------------------------------------------------------------------

providers::Task<providers::AudioStream> LocalSupertonic::synthesize(std::string_view text,
                                                                   const providers::TtsOptions& options) {
    // Problems with the model files, voice or folder are returned here, before any stream exists;
    // load and synthesis errors come later through the sink.
    if (auto ready = require_ready(*runtime_); !ready) co_return fail(ready.error());
    auto sid = sid_of(options.voice);
    if (!sid) co_return fail(sid.error());
    auto dir = runtime_->model_dir(kModelId);
    if (!dir) co_return fail(dir.error());
    const std::string lang = lang_code(options.language);
    const float speed = engine_speed(speed_);
    // The job may outlive this call and the provider, so it owns copies and shared pointers and
    // does not capture `this`. The text is split now because it is only a view of the caller's
    // memory.
    auto work = [engine = engine_, runtime = runtime_, d = *dir, lang, sid = *sid, speed,
                 list = tts::sentences(text)](tts::AudioSink& sink) {
        auto model = engine->get(d);
        if (!model) return sink.fail(model.error());
        // This reference keeps the model alive until the job ends, even if `unload` empties the
        // cache meanwhile.
        auto m = *model;
        kokoro::speak_sentences(sink, *runtime, kModelId, list, m->sample_rate(),
                                [&](const std::string& s) { return m->synthesize_steps(s, sid, lang, 5, speed); });
    };
    auto ex = co_await boost::asio::this_coro::executor;
    co_return tts::start_stream(ex, runtime_->blocking(), std::move(work));
}

providers::Task<std::vector<providers::VoiceOption>> LocalSupertonic::list_voices(std::optional<std::string>) {
    co_return voices();
}

providers::Task<std::vector<providers::ModelOption>> LocalSupertonic::list_models() {
    co_return std::vector<providers::ModelOption>{providers::ModelOption{
        std::string(kModelId), "Supertonic 3", kDescription.str(), providers::ModelSource::static_list}};
}

}  // namespace vortell::local_models::supertonic
