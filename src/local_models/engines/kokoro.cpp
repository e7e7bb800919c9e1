/*
 * Turns text into speech with one multi-speaker model, from unpacking its archive to streaming the
 * audio. The provider checks that the model is ready, maps the requested voice to a speaker id and
 * an engine language, then hands the rest to blocking work. That work takes a model from the
 * shared cache, loading it if needed, and synthesises sentence by sentence into the sink. Failures
 * found before the stream starts are returned by the task; later ones go through the sink. A voice
 * name's table position is its speaker id.
 */
#include "local_models/engines/kokoro.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/util.h"
#include "local_models/engines/archive_impl.h"
#include "local_models/engines/log_impl.h"

namespace vortell::local_models::kokoro {

using i18n::Text;

namespace {

// The index is passed to the engine as the speaker id, so the order must match the model: af_heart
// is 3 and em_santa is 53. Sorting the table or inserting a name in the middle would make later
// names speak with another voice.
constexpr std::array<std::string_view, 54> kVoices = {
    "af_alloy",   "af_aoede",   "af_bella",     "af_heart",      "af_jessica", "af_kore",    "af_nicole",
    "af_nova",    "af_river",   "af_sarah",     "af_sky",        "am_adam",    "am_echo",    "am_eric",
    "am_fenrir",  "am_liam",    "am_michael",   "am_onyx",       "am_puck",    "am_santa",   "bf_alice",
    "bf_emma",    "bf_isabella", "bf_lily",     "bm_daniel",     "bm_fable",   "bm_george",  "bm_lewis",
    "ef_dora",    "em_alex",    "ff_siwis",     "hf_alpha",      "hf_beta",    "hm_omega",   "hm_psi",
    "if_sara",    "im_nicola",  "jf_alpha",     "jf_gongitsune", "jf_nezumi",  "jf_tebukuro", "jm_kumo",
    "pf_dora",    "pm_alex",    "pm_santa",     "zf_xiaobei",    "zf_xiaoni",  "zf_xiaoxiao", "zf_xiaoyi",
    "zm_yunjian", "zm_yunxi",   "zm_yunxia",    "zm_yunyang",    "em_santa"};

constexpr Text kNotReady{
    "Kokoro nu este descărcat. Descarcă „Kokoro 82M” din Modele locale sau alege altă voce.",
    "Kokoro isn't downloaded. Download “Kokoro 82M” from Local models or choose another voice.",
    "Kokoro non è scaricato. Scarica «Kokoro 82M» da Modelli locali o scegli un'altra voce.",
    "Kokoro no está descargado. Descarga «Kokoro 82M» desde Modelos locales o elige otra voz."};
// The count 54 is written out in these sentences and again in kDescription, so a change to the
// table has to be carried into both.
constexpr Text kUnknownVoice{
    "Vocea Kokoro „{}” nu există. Alege una dintre cele 54 de voci din etapa „Vorbește”.",
    "The Kokoro voice “{}” doesn't exist. Choose one of the 54 voices in the “Speaks” stage.",
    "La voce Kokoro «{}» non esiste. Scegli una delle 54 voci nella fase «Parla».",
    "La voz Kokoro «{}» no existe. Elige una de las 54 voces en la etapa «Habla»."};
constexpr Text kFilesMissing{
    "Fișierele Kokoro lipsesc. Descarcă din nou modelul din Modele locale.",
    "The Kokoro files are missing. Download the model again from Local models.",
    "Mancano i file di Kokoro. Scarica di nuovo il modello da Modelli locali.",
    "Faltan los archivos de Kokoro. Vuelve a descargar el modelo desde Modelos locales."};
constexpr Text kNotLoadable{
    "Modelul Kokoro nu a putut fi încărcat (fișiere deteriorate). Descarcă-l din nou din Modele locale.",
    "The Kokoro model couldn't be loaded (damaged files). Download it again from Local models.",
    "Impossibile caricare il modello Kokoro (file danneggiati). Scaricalo di nuovo da Modelli locali.",
    "No se pudo cargar el modelo Kokoro (archivos dañados). Vuelve a descargarlo desde Modelos locales."};
// The speaker id fills the first placeholder and the model's speaker count the second; a
// translation must keep that order.
constexpr Text kNoSpeaker{"Vocea Kokoro {} nu există în model ({} voci).",
                          "Kokoro voice {} doesn't exist in the model ({} voices).",
                          "La voce Kokoro {} non esiste nel modello ({} voci).",
                          "La voz Kokoro {} no existe en el modelo ({} voces)."};
constexpr Text kNoAudio{"Kokoro nu a putut sintetiza textul.", "Kokoro couldn't synthesize the text.",
                        "Kokoro non è riuscito a sintetizzare il testo.", "Kokoro no pudo sintetizar el texto."};
constexpr Text kDamaged{"Arhiva Kokoro este deteriorată: {}", "The Kokoro archive is damaged: {}",
                        "L'archivio Kokoro è danneggiato: {}", "El archivo comprimido de Kokoro está dañado: {}"};
constexpr Text kIncomplete{"Arhiva Kokoro nu conține toate fișierele modelului.",
                           "The Kokoro archive doesn't contain all the model files.",
                           "L'archivio Kokoro non contiene tutti i file del modello.",
                           "El archivo comprimido de Kokoro no contiene todos los archivos del modelo."};
constexpr Text kDescription{"54 de voci în 9 limbi, fără română", "54 voices in 9 languages, no Romanian",
                            "54 voci in 9 lingue, senza rumeno", "54 voces en 9 idiomas, sin rumano"};

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Folds only A to Z, whatever the locale; other bytes must match exactly. That is enough here
// because the voice table is plain ASCII.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

std::string capitalize(std::string_view s) {
    std::string out(s);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace

std::span<const std::string_view> voice_names() { return kVoices; }

// Looks at presence only, not content: a truncated model.onnx passes here and fails later, when
// the engine is created. The British lexicon is left out on purpose of the check, since
// KokoroEngine::get works without it.
bool files_ready(const fs::path& d) {
    const fs::path data = d / "espeak-ng-data";
    return regular(d / "model.onnx") && regular(d / "voices.bin") && regular(d / "tokens.txt") &&
           regular(d / "lexicon-us-en.txt") && regular(data / "phontab") && regular(data / "phonindex") &&
           regular(data / "phondata") && regular(data / "intonations");
}

// The marker alone is not enough, because files can disappear after it was written. All three
// failures give the same "not downloaded" message.
Result<void> require_ready(const LocalRuntime& runtime) {
    auto dir = runtime.model_dir(kModelId);
    if (!runtime.marker(kModelId) || !dir || !files_ready(*dir)) return fail(ErrorCode::provider, i18n::Phrase(kNotReady));
    return {};
}

// Writes straight into `d` without a staging folder, so a failure halfway leaves the files
// unpacked so far. The caller must not treat the folder as ready unless this succeeds.
Result<void> extract_archive(const fs::path& archive, const fs::path& d) {
    namespace aio = archive_io;
    auto opened = aio::Reader::open(archive, aio::Kind::tar_bz2);
    if (!opened) {
        // Only a corrupt archive gets the "damaged" message; any other failure to open keeps its
        // own code and text.
        if (opened.error().code != ErrorCode::corrupt_file) return fail(opened.error());
        return fail(ErrorCode::io, i18n::Phrase(kDamaged, opened.error().said()));
    }
    auto& reader = **opened;
    static constexpr std::string_view kKept[] = {"LICENSE",    "README.md",         "model.onnx",       "voices.bin",
                                                 "tokens.txt", "lexicon-us-en.txt", "lexicon-gb-en.txt"};
    for (;;) {
        auto next = reader.next();
        if (!next) return fail(ErrorCode::io, i18n::Phrase(kDamaged, next.error().said()));
        if (!*next) break;
        const aio::Entry& e = **next;
        if (!e.regular) continue;
        auto rel = aio::safe_relative(e.path);
        if (!rel) continue;
        // Rebuilds the path without its first component: "top/voices.bin" becomes "voices.bin". An
        // entry with a single component leaves `rest` empty and is skipped.
        fs::path rest;
        for (auto it = std::next(rel->begin()); it != rel->end(); ++it) rest /= *it;
        if (rest.empty()) continue;
        const std::string first = rest.begin()->string();
        // The listed names count only directly under the top folder, so "top/sub/model.onnx" is
        // dropped. Phoneme data is the reverse: it needs at least one component below
        // "espeak-ng-data".
        const bool single = std::next(rest.begin()) == rest.end();
        const bool kept = (single && std::find(std::begin(kKept), std::end(kKept), first) != std::end(kKept)) ||
                          (first == "espeak-ng-data" && !single);
        if (!kept) continue;
        const fs::path target = d / rest;
        VT_CHECK(aio::make_folders(d, rest.parent_path()));
        // `reading` tells which side failed: the archive stream, reported as damage, or the write
        // to disk, reported as a plain io error.
        if (auto err = reader.copy_to(target)) {
            if (err->reading) return fail(ErrorCode::io, i18n::Phrase(kDamaged, err->detail));
            return fail(AppError::io(err->detail));
        }
    }
    // An archive can be read to its end without error and still lack files, so the result is
    // checked with the same test the loader uses.
    if (!files_ready(d)) return fail(ErrorCode::io, i18n::Phrase(kIncomplete));
    return {};
}

// Tries each entry's table name, then its display name, ignoring case. " HEART " is trimmed, fails
// against "af_heart", matches "Heart" at index 3 and returns {3, "af_heart"}. Some display names
// occur more than once, and the first in table order wins: "Santa" gives am_santa, so pm_santa and
// em_santa need their full names.
Result<std::pair<std::int32_t, std::string>> sid_of(const std::optional<std::string>& voice) {
    std::string want(voice ? util::trim(*voice) : std::string_view());
    if (want.empty()) want = "af_heart";
    for (std::size_t i = 0; i < kVoices.size(); ++i) {
        if (equal_ascii_nocase(kVoices[i], want) || equal_ascii_nocase(display_name(kVoices[i]), want)) {
            return std::pair{static_cast<std::int32_t>(i), std::string(kVoices[i])};
        }
    }
    return fail(ErrorCode::invalid_input, i18n::Phrase(kUnknownVoice, want));
}

// Takes the part between the first and second underscore: "af_heart" gives "Heart". A name without
// an underscore is capitalised whole.
std::string display_name(std::string_view name) {
    const auto first = name.find('_');
    if (first == std::string_view::npos) return capitalize(name);
    const auto rest = name.substr(first + 1);
    return capitalize(rest.substr(0, rest.find('_')));
}

// The match is on a lower-case letter, as in the table; callers pass the table name found by
// sid_of, not the user's spelling. The first value is for display, the second goes to the engine,
// and they can differ: 'z' gives "zh-CN" and "cmn".
std::optional<std::pair<std::string, std::string>> voice_language(std::string_view name) {
    if (name.empty()) return std::nullopt;
    switch (name[0]) {
        case 'a': return std::pair<std::string, std::string>{"en-US", "en-us"};
        case 'b': return std::pair<std::string, std::string>{"en-GB", "en-gb"};
        case 'e': return std::pair<std::string, std::string>{"es-ES", "es"};
        case 'f': return std::pair<std::string, std::string>{"fr-FR", "fr"};
        case 'h': return std::pair<std::string, std::string>{"hi-IN", "hi"};
        case 'i': return std::pair<std::string, std::string>{"it-IT", "it"};
        case 'j': return std::pair<std::string, std::string>{"ja-JP", "ja"};
        case 'p': return std::pair<std::string, std::string>{"pt-BR", "pt-br"};
        case 'z': return std::pair<std::string, std::string>{"zh-CN", "cmn"};
        default: return std::nullopt;
    }
}

std::string engine_lang(std::string_view name) {
    auto l = voice_language(name);
    return l ? l->second : std::string("en-us");
}

std::vector<providers::VoiceOption> voices() {
    std::vector<providers::VoiceOption> out;
    for (auto name : kVoices) {
        providers::VoiceOption v;
        v.id = std::string(name);
        v.name = display_name(name);
        if (auto l = voice_language(name)) v.language = l->first;
        // The second letter carries the gender; with any other letter the field stays unset.
        if (name.size() > 1 && name[1] == 'f') v.gender = "female";
        if (name.size() > 1 && name[1] == 'm') v.gender = "male";
        out.push_back(std::move(v));
    }
    return out;
}

// ---- the engine ----------------------------------------------------------------------------

Result<std::shared_ptr<KokoroModel>> KokoroEngine::get(const fs::path& d, const std::string& lang) {
    // Also protects against loading the same model twice: a second caller waits here and then
    // finds the first one's result in the list.
    std::lock_guard lk(mu_);
    for (const auto& m : models_) {
        if (m->dir() == d && m->lang() == lang) return m;
    }
    // Checked only when a load is needed, so a model already in memory keeps working after its
    // files are removed.
    if (!files_ready(d)) return fail(ErrorCode::provider, i18n::Phrase(kFilesMissing));
    // Only the two English codes use a lexicon. The American file is guaranteed by files_ready;
    // the British one is optional, and without it the field is null, as for the other languages.
    std::string lexicon;
    if (lang == "en-us") lexicon = tts::path_text(d / "lexicon-us-en.txt");
    if (lang == "en-gb" && regular(d / "lexicon-gb-en.txt")) lexicon = tts::path_text(d / "lexicon-gb-en.txt");
    // The configuration holds bare pointers into these strings, so they need names and must
    // outlive the create call. A temporary's c_str() would dangle.
    const std::string model = tts::path_text(d / "model.onnx"), voices_bin = tts::path_text(d / "voices.bin"),
                      tokens = tts::path_text(d / "tokens.txt"), data = tts::path_text(d / "espeak-ng-data");
    tts::sherpa::Config c{};
    c.model.kokoro.model = model.c_str();
    c.model.kokoro.voices = voices_bin.c_str();
    c.model.kokoro.tokens = tokens.c_str();
    c.model.kokoro.data_dir = data.c_str();
    c.model.kokoro.lexicon = lexicon.empty() ? nullptr : lexicon.c_str();
    c.model.kokoro.lang = lang.c_str();
    c.model.kokoro.length_scale = 1.0f;
    c.model.num_threads = tts::thread_count();
    const auto start = std::chrono::steady_clock::now();
    auto engine = VT_TRY(tts::TtsEngine::create(c, AppError::make(ErrorCode::provider, i18n::Phrase(kNotLoadable))));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    engines_log().info("kokoro: încărcat ({}) în {} ms ({} voci, {} Hz)", lang, ms.count(), engine->num_speakers(),
                       engine->sample_rate());
    // The oldest model goes only after the new one has loaded, so a failed load costs nothing
    // already cached. Age means load order, not last use: with "it" then "en-us" cached, loading
    // "ja" drops "it" even if it was just used. Speech still holding the dropped model finishes
    // normally.
    if (models_.size() >= 2) models_.erase(models_.begin());
    models_.push_back(std::make_shared<KokoroModel>(d, lang, std::move(engine)));
    return models_.back();
}

std::optional<fs::path> KokoroEngine::loaded_dir() const {
    std::lock_guard lk(mu_);
    if (models_.empty()) return std::nullopt;
    return models_.front()->dir();
}

void KokoroEngine::unload() {
    // Declared before the lock, so it is destroyed after the unlock and freeing the models does
    // not hold up other callers.
    std::vector<std::shared_ptr<KokoroModel>> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(models_);
}

Result<std::vector<std::int16_t>> KokoroModel::synthesize(const std::string& text, std::int32_t sid, float speed) {
    const std::int32_t n = engine_->num_speakers();
    // The upper bound applies only when the engine reports at least one speaker. With 54 speakers,
    // 53 passes and 54 is refused.
    if (sid < 0 || (n >= 1 && sid >= n)) return fail(ErrorCode::invalid_input, i18n::Phrase(kNoSpeaker, sid, n));
    auto audio = engine_->generate(text, sid, speed, std::nullopt, {});
    if (!audio) return fail(ErrorCode::provider, i18n::Phrase(kNoAudio));
    return tts::trim_silence(*audio, engine_->sample_rate());
}

void speak_sentences(tts::AudioSink& sink, LocalRuntime& runtime, std::string_view model_id,
                     const std::vector<std::string>& sentences, std::uint32_t rate,
                     const std::function<Result<std::vector<std::int16_t>>(const std::string&)>& one) {
    for (const auto& sentence : sentences) {
        // Checked before each sentence, so no synthesis starts once the listener has left.
        if (sink.gone()) return;
        const auto start = std::chrono::steady_clock::now();
        auto samples = one(sentence);
        if (!samples) return sink.fail(samples.error());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Audio length in milliseconds: 36000 samples at 24000 Hz give 1500. The size must be read
        // before the next line moves the samples away, and `rate` must not be zero.
        runtime.record_rtf(model_id, static_cast<std::uint64_t>(ms.count()), samples->size() * 1000 / rate);
        if (!sink.send(providers::AudioPcm16{std::move(*samples), rate})) return;
    }
}

// ---- the provider --------------------------------------------------------------------------

providers::Task<providers::AudioStream> LocalKokoro::synthesize(std::string_view text,
                                                               const providers::TtsOptions& options) {
    // This and the checks below run before a stream exists, so the caller gets their errors
    // directly and can react before any audio.
    if (auto ready = require_ready(*runtime_); !ready) co_return fail(ready.error());
    auto voice = sid_of(options.voice);
    if (!voice) co_return fail(voice.error());
    auto dir = runtime_->model_dir(kModelId);
    if (!dir) co_return fail(dir.error());
    const std::string lang = engine_lang(voice->second);
    const float speed = tts::bounded_speed(speed_);
    // The work outlives this coroutine, so it captures copies and shared pointers; `text` is only
    // a view and is split into owned sentences here. Loading the model is inside too, which keeps
    // it off the coroutine's executor.
    auto work = [engine = engine_, runtime = runtime_, d = *dir, lang, sid = voice->first, speed,
                 list = tts::sentences(text)](tts::AudioSink& sink) {
        auto model = engine->get(d, lang);
        if (!model) return sink.fail(model.error());
        auto m = *model;
        speak_sentences(sink, *runtime, kModelId, list, m->sample_rate(),
                        [&](const std::string& s) { return m->synthesize(s, sid, speed); });
    };
    auto ex = co_await boost::asio::this_coro::executor;
    co_return tts::start_stream(ex, runtime_->blocking(), std::move(work));
}

// Ignores the filter and the download state: the full table is listed even when the model is not
// installed.
providers::Task<std::vector<providers::VoiceOption>> LocalKokoro::list_voices(std::optional<std::string>) {
    co_return voices();
}

providers::Task<std::vector<providers::ModelOption>> LocalKokoro::list_models() {
    co_return std::vector<providers::ModelOption>{providers::ModelOption{
        std::string(kModelId), "Kokoro 82M", kDescription.str(), providers::ModelSource::static_list}};
}

}  // namespace vortell::local_models::kokoro
