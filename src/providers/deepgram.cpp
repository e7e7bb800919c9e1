/*
 * Talks to Deepgram over HTTP: speech to text, text to speech, and the catalogue behind the model
 * and voice lists. `transcribe` first asks `model_problem`, then builds its query with
 * `listen_query` and reads the answer with `transcript_of`. The three list calls fetch the same
 * catalogue and differ in the parser they apply. Failed requests are passed on as errors, and a
 * 400 on transcription is reworded first. The member coroutines read the address, key and client
 * through `this`, so the object must outlive a running task.
 */
#include "providers/deepgram.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/openai.h"
#include "providers/speech_adapters.h"

namespace vortell::providers::deepgram {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "Deepgram";

constexpr Text kEnglishOnlyReason{"acceptă doar engleza", "only supports English", "supporta solo l'inglese",
                                  "solo admite el inglés"};
constexpr Text kUnsupportedReason{"nu acceptă limba „{}”", "doesn't support “{}”", "non supporta la lingua «{}»",
                                  "no admite el idioma «{}»"};
// The slots take the model, the reason and the suffix. For `base` with `ro` the English text
// begins: The Deepgram model “base” doesn't support “ro”. For Romanian use nova-3. The suffixes
// start with a space because only a full stop stands between the last two slots.
constexpr Text kModelProblem{"Modelul Deepgram „{}” {}.{}", "The Deepgram model “{}” {}.{}",
                             "Il modello Deepgram «{}» {}.{}", "El modelo de Deepgram «{}» {}.{}"};
constexpr Text kSuffixRomanian{
    " Pentru română folosește nova-3 (sau nova-2); Deepgram nu are un model de telefonie pentru română.",
    " For Romanian use nova-3 (or nova-2); Deepgram has no phone model for Romanian.",
    " Per il rumeno usa nova-3 (o nova-2); Deepgram non ha un modello per il telefono in rumeno.",
    " Para el rumano usa nova-3 (o nova-2); Deepgram no tiene un modelo para teléfono en rumano."};
constexpr Text kSuffixOther{" Folosește nova-3.", " Use nova-3.", " Usa nova-3.", " Usa nova-3."};
constexpr Text kRejectedModel{
    "Deepgram a respins modelul „{}” cu limba „{}”: {} Alege alt model în etapa „Ascultă” (pentru română: nova-3).",
    "Deepgram rejected the model “{}” with language “{}”: {} Choose another model in the “Listens” stage (for Romanian: nova-3).",
    "Deepgram ha rifiutato il modello «{}» con la lingua «{}»: {} Scegli un altro modello nella fase «Ascolta» (per il rumeno: nova-3).",
    "Deepgram ha rechazado el modelo «{}» con el idioma «{}»: {} Elige otro modelo en la fase «Escucha» (para el rumano: nova-3)."};
constexpr Text kAutomatic{"automată", "automatic", "automatica", "automático"};
constexpr Text kSupportsRomanian{"Suportă româna", "Supports Romanian", "Supporta il rumeno", "Admite el rumano"};
constexpr Text kLanguagesNoRomanian{"{} limbi, fără română", "{} languages, no Romanian", "{} lingue, senza rumeno",
                                    "{} idiomas, sin rumano"};
constexpr Text kEnglishOnly{"Doar engleză — nu merge cu agenții în română",
                            "English only — doesn't work with Romanian agents",
                            "Solo inglese: non funziona con gli agenti in rumeno",
                            "Solo inglés: no funciona con los agentes en rumano"};
constexpr Text kVoiceOf{"Voce {}", "Voice {}", "Voce {}", "Voz {}"};
constexpr Text kNoFlux{
    "Modelele Deepgram Flux nu sunt disponibile în această versiune. Alege nova-3 în etapa „Ascultă”.",
    "Deepgram Flux models aren't available in this version. Choose nova-3 in the “Listens” stage.",
    "I modelli Deepgram Flux non sono disponibili in questa versione. Scegli nova-3 nella fase «Ascolta».",
    "Los modelos Deepgram Flux no están disponibles en esta versión. Elige nova-3 en la fase «Escucha»."};

constexpr std::uint32_t kSpeakRates[] = {8000, 16000, 24000, 32000, 48000};

// Used for comparing model names only; requests carry the name as the caller wrote it.
std::string norm_model(std::string_view model) { return lower_ascii(trim(model)); }

// The words of a phrase: runs of Unicode letters, digits and "-".
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves `i` past the whole character, so the bytes from `start` to `i` belong to
        // it. A malformed sequence gives a negative `c`, which ends the current word like any
        // separator.
        U8_NEXT(p, i, n, c);
        if (c >= 0 && (u_isalnum(c) || c == '-')) {
            cur.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Two decimals without trailing zeros: 1.5, 2, 0.25.
std::string boost_text(float boost) {
    // The fixed two decimals guarantee a point, so stripping zeros cannot eat into the whole
    // number: 10 prints as 10.00, shrinks to “10.” and then loses the point, leaving 10.
    std::string s = fmt::format("{:.2f}", std::clamp(static_cast<double>(boost), -10.0, 10.0));
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

bool english_only(std::string_view m) {
    // These general models must be let through first: `nova-3-general` would otherwise match the
    // `nova-3-` prefix below, which treats specialised variants such as `nova-2-medical` as
    // English only. The name must already have gone through `norm_model`.
    if (m == "nova-3" || m == "nova-2" || m == "nova-3-general" || m == "nova-2-general") return false;
    return m.find("phonecall") != std::string_view::npos || m.starts_with("nova-3-") || m.starts_with("nova-2-") ||
           m == "nova" || m.starts_with("nova-general") || m == "flux-general-en";
}

// The stage adapters: one shared client, each interface's own lists.
}  // namespace

Deepgram::Deepgram(std::string base, std::string key, http::Client client, DeepgramOptions options)
    : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)), options_(std::move(options)) {}

// The path must start with "/", because the base loses its own trailing slashes here. Without
// that, a base ending in a slash would put two in a row.
http::Request Deepgram::req(http::Method method, std::string_view path) const {
    http::Request r{.method = method, .url = strip_slashes(base_) + std::string(path)};
    r.headers.push_back(http::key_header("Authorization", "Token " + key_));
    return r;
}

// Both arguments are references, and `options` is read again after the request for the error text,
// so they must live until the task ends.
Task<Transcript> Deepgram::transcribe(const AudioPcm16& audio, const SttOptions& options) const {
    std::optional<std::string> base;
    if (options.language) base = http::iso639_1(*options.language);
    // Checked before anything is sent, so a pairing known to fail costs no request and gets a
    // message that suggests another model.
    if (auto problem = model_problem(options.model, base)) co_return fail(ErrorCode::provider, std::move(*problem));
    if (is_flux(options.model)) {
        // The Flux handler is optional. With none set, a Flux model ends here and does not go on
        // to /v1/listen.
        if (!options_.flux) co_return fail(ErrorCode::provider, i18n::Phrase(kNoFlux));
        co_return co_await options_.flux(*this, audio, options);
    }
    http::Request r = req(http::Method::post, "/v1/listen");
    r.url = http::with_query(std::move(r.url), listen_query(options));
    r.headers.push_back({"Content-Type", "audio/wav"});
    r.body = http::wav_bytes(audio.samples, audio.sample_rate);
    r.timeout = std::chrono::seconds(30);
    auto answer = co_await http::send_json(kName, client_, std::move(r));
    if (!answer) {
        AppError e = std::move(answer.error());
        // The status is recognised by its text in the message, so this depends on how
        // `http::send_json` words its errors. `e.said()` goes in as the last slot, which keeps the
        // earlier wording inside the new message.
        if (e.message.find("(400)") != std::string::npos)
            e.reword(i18n::Phrase(kRejectedModel, options.model,
                                  base ? i18n::Phrase::verbatim(*base) : i18n::Phrase(kAutomatic), e.said()));
        co_return fail(std::move(e));
    }
    auto [text, language] = transcript_of(*answer);
    Transcript t;
    t.text = std::move(text);
    t.language = std::move(language);
    t.audio_ms = audio.duration_ms();
    co_return t;
}

Task<json::Value> Deepgram::models_json() const {
    http::Request r = req(http::Method::get, "/v1/models");
    r.timeout = std::chrono::seconds(15);
    co_return co_await http::send_json(kName, client_, std::move(r));
}

Task<std::vector<ModelOption>> Deepgram::stt_list() const {
    auto catalogue = co_await models_json();
    if (!catalogue) co_return fail(std::move(catalogue.error()));
    co_return parse_stt_models(*catalogue);
}

// The model argument is ignored: the voices come from the whole catalogue, whichever model is
// chosen.
Task<std::vector<VoiceOption>> Deepgram::voice_list(std::optional<std::string>) const {
    auto catalogue = co_await models_json();
    if (!catalogue) co_return fail(std::move(catalogue.error()));
    co_return parse_voices(*catalogue);
}

Task<std::vector<ModelOption>> Deepgram::tts_list() const {
    auto catalogue = co_await models_json();
    if (!catalogue) co_return fail(std::move(catalogue.error()));
    co_return parse_tts_models(*catalogue);
}

Task<AudioStream> Deepgram::synthesize(std::string_view text, const TtsOptions& options) const {
    // A voice is itself a model id here, so one that is not blank replaces the model.
    const std::string model = options.voice && !is_blank(*options.voice) ? *options.voice : options.model;
    // A rate outside `kSpeakRates`, such as 44100, becomes 16000. The same `rate` goes into the
    // request and to `pcm16_stream`, so the stream is labelled with the rate asked of the service,
    // which may differ from `options.sample_rate`.
    const std::uint32_t rate =
        std::find(std::begin(kSpeakRates), std::end(kSpeakRates), options.sample_rate) != std::end(kSpeakRates)
            ? options.sample_rate
            : 16000;
    http::Request r = req(http::Method::post, "/v1/speak");
    r.url = http::with_query(std::move(r.url), {{"model", model},
                                                {"encoding", "linear16"},
                                                {"sample_rate", std::to_string(rate)},
                                                {"container", "none"}});
    r.headers.push_back({"Content-Type", "application/json"});
    json::Value body;
    // `text` is only a view, so it is copied into the body before the first suspension.
    body["text"] = std::string(text);
    r.body = json::dump(body);
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(r));
    if (!res) co_return fail(std::move(res.error()));
    co_return http::pcm16_stream(ex, std::string(kName), std::move(*res), rate, options_.stream);
}

std::shared_ptr<SttProvider> stt_provider(std::shared_ptr<const Deepgram> client) {
    return std::make_shared<SttAdapter<Deepgram>>("deepgram", std::move(client));
}
std::shared_ptr<TtsProvider> tts_provider(std::shared_ptr<const Deepgram> client) {
    return std::make_shared<TtsAdapter<Deepgram>>("deepgram", std::move(client));
}

Query listen_query(const SttOptions& options) {
    Query q{{"model", options.model}, {"smart_format", "true"}};
    if (!options.language) {
        // The service then detects the language itself, and `transcript_of` picks it up as
        // `detected_language`.
        q.emplace_back("detect_language", "true");
    } else {
        const std::string base = http::iso639_1(*options.language);
        if (base == "ro" || base == "en") q.emplace_back("numerals", "true");
        q.emplace_back("language", base);
    }
    // Each term becomes a parameter of its own, so the same key can appear many times in the
    // query.
    for (auto& p : vocab_params(options)) q.push_back(std::move(p));
    return q;
}

// The kind decides the shape of the vocabulary in `vocab_params`: `keyterm` takes whole phrases
// without a weight, `keywords` takes single words with a boost.
VocabKind vocab_kind(std::string_view model) {
    const std::string m = norm_model(model);
    return m.starts_with("nova-3") || m.starts_with("flux") ? VocabKind::keyterm : VocabKind::keywords;
}

Query vocab_params(const SttOptions& options) {
    Query out;
    // Holds folded forms for comparison only. The first spelling met is the one sent, and for
    // keywords its weight is the one that counts.
    std::set<std::string> used;
    if (vocab_kind(options.model) == VocabKind::keyterm) {
        std::size_t chars = 0;
        for (const auto& k : options.keywords) {
            std::string phrase = k.text;
            // Separators become spaces before the blanks are collapsed, so “pizza, pasta” is sent
            // as “pizza pasta”.
            std::replace(phrase.begin(), phrase.end(), ',', ' ');
            std::replace(phrase.begin(), phrase.end(), ';', ' ');
            phrase = collapse_blanks(phrase);
            if (phrase.empty() || !used.insert(util::ro_fold(phrase)).second) continue;
            const std::size_t n = scalar_count(phrase);
            // At most 50 phrases and 900 characters in total, counted as characters and not bytes.
            // With 890 used, a phrase of 11 would make 901 and ends the list. Shorter phrases
            // after it are not tried, so the order of `options.keywords` sets the priority.
            if (out.size() == 50 || chars + n > 900) break;
            chars += n;
            out.emplace_back("keyterm", std::move(phrase));
        }
        return out;
    }
    for (const auto& k : options.keywords) {
        if (!(k.weight > 0.0f)) continue;  // NaN too
        // The words of a phrase share its weight: “nova-3 test” at 1.5 gives `nova-3:1.5` and
        // `test:1.5`.
        for (std::string word : words_of(k.text)) {
            while (!word.empty() && word.front() == '-') word.erase(0, 1);
            while (!word.empty() && word.back() == '-') word.pop_back();
            // Outer hyphens are gone by now, so “-ab-” counts as two characters and is dropped.
            if (scalar_count(word) <= 2 || out.size() >= 100) continue;
            if (!used.insert(util::ro_fold(word)).second) continue;
            out.emplace_back("keywords", word + ":" + boost_text(k.weight));
        }
    }
    return out;
}

std::pair<std::string, std::optional<std::string>> transcript_of(const json::Value& answer) {
    // Only the first channel and its first alternative are read. A missing piece gives an empty
    // text, not an error.
    const json::Value& channel = at_pointer(answer, "/results/channels/0");
    std::string text;
    if (auto t = string_at(channel, "/alternatives/0/transcript")) text = std::string(trim(*t));
    std::optional<std::string> language;
    if (const auto& l = member(channel, "detected_language"); l.is_string()) language = l.get<std::string>();
    return {std::move(text), std::move(language)};
}

std::optional<i18n::Phrase> model_problem(std::string_view model, std::optional<std::string_view> language) {
    if (!language || *language == "en") return std::nullopt;
    const std::string m = norm_model(model);
    const bool en_only = english_only(m);
    // Stays false for a model that no rule below matches, so an unknown name goes through and the
    // service decides.
    bool problem = false;
    if (m == "flux-general-multi") {
        static constexpr std::string_view kFlux[] = {"en", "es", "fr", "de", "hi", "ru", "pt", "ja", "it", "nl"};
        problem = std::find(std::begin(kFlux), std::end(kFlux), *language) == std::end(kFlux);
    } else if (*language == "ro") {
        problem = m.starts_with("enhanced") || m.starts_with("base") || en_only;
    } else {
        problem = en_only;
    }
    if (!problem) return std::nullopt;
    // `nova-2-phonecall` with `ro` is told that it only supports English, while `enhanced` with
    // `ro` gets the reason that names the language.
    const i18n::Phrase reason = en_only ? i18n::Phrase(kEnglishOnlyReason) : i18n::Phrase(kUnsupportedReason, *language);
    return i18n::Phrase(kModelProblem, model, reason, i18n::Phrase(*language == "ro" ? kSuffixRomanian : kSuffixOther));
}

bool is_flux(std::string_view model) { return norm_model(model).starts_with("flux"); }

std::vector<ModelOption> parse_stt_models(const json::Value& catalogue) {
    std::vector<ModelOption> out;
    const auto& list = member(catalogue, "stt");
    if (!list.is_array()) return out;
    std::set<std::string> taken;
    for (const auto& e : list) {
        // Only an explicit false drops a model; one without the field stays. `transcribe` posts a
        // finished recording, so it needs batch support.
        if (const auto& batch = member(e, "batch"); batch.is_boolean() && !batch.get<bool>()) continue;
        const json::Value* name_value = &member(e, "canonical_name");
        if (!name_value->is_string()) name_value = &member(e, "name");
        if (!name_value->is_string()) continue;
        const std::string name = name_value->get<std::string>();
        // A repeated name keeps its first entry, which also supplies the description.
        if (!taken.insert(name).second) continue;
        std::size_t count = 0;
        bool romanian = false;
        if (const auto& langs = member(e, "languages"); langs.is_array()) {
            count = langs.size();
            for (const auto& l : langs) {
                if (!l.is_string()) continue;
                const auto s = l.get<std::string>();
                romanian = romanian || s == "ro" || s.starts_with("ro-");
            }
        }
        // Without Romanian, three or more entries give the count. Two or fewer, such as `en` with
        // `en-US`, or no list at all, give the English-only text.
        std::string description = romanian    ? kSupportsRomanian.str()
                                  : count > 2 ? i18n::format(kLanguagesNoRomanian, count)
                                              : kEnglishOnly.str();
        out.push_back(ModelOption{name, name, std::move(description), ModelSource::api});
    }
    return out;
}

std::vector<VoiceOption> parse_voices(const json::Value& catalogue) {
    std::vector<VoiceOption> out;
    const auto& list = member(catalogue, "tts");
    if (!list.is_array()) return out;
    for (const auto& e : list) {
        const auto& id = member(e, "canonical_name");
        // The id is what `synthesize` sends as the model, so an entry without one is left out.
        if (!id.is_string()) continue;
        VoiceOption v;
        v.id = id.get<std::string>();
        const auto& name = member(e, "name");
        v.name = name.is_string() ? openai::capitalize(name.get<std::string>()) : v.id;
        std::vector<std::string> tags;
        if (const auto& t = at_pointer(e, "/metadata/tags"); t.is_array())
            for (const auto& tag : t)
                if (tag.is_string()) tags.push_back(lower_ascii(tag.get<std::string>()));
        auto any = [&](auto pred) { return std::any_of(tags.begin(), tags.end(), pred); };
        // “female” contains “male”, so those two are compared whole. The feminine test runs first
        // and wins when the tags carry both; with neither, the gender keeps its default.
        if (any([](const std::string& t) { return t.find("feminine") != std::string::npos || t == "female"; }))
            v.gender = "female";
        else if (any([](const std::string& t) { return t.find("masculine") != std::string::npos || t == "male"; }))
            v.gender = "male";
        v.language = string_at(e, "/languages/0");
        v.preview_url = string_at(e, "/metadata/sample");
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<ModelOption> parse_tts_models(const json::Value& catalogue) {
    std::vector<ModelOption> out;
    // Built from the voices, so both lists hold the same ids in the same order.
    for (auto& v : parse_voices(catalogue)) {
        std::optional<std::string> description;
        if (v.language) description = i18n::format(kVoiceOf, *v.language);
        out.push_back(ModelOption{v.id, v.name, std::move(description), ModelSource::api});
    }
    return out;
}

}  // namespace vortell::providers::deepgram

namespace vortell::providers {

std::optional<i18n::Phrase> deepgram_model_problem(std::string_view model, models::AgentLanguage language) {
    // An agent language without a code leaves nothing to check, so no problem is reported.
    const auto code = models::agent_language_code(language);
    return deepgram::model_problem(model, code ? std::optional<std::string_view>(*code) : std::nullopt);
}

}  // namespace vortell::providers
