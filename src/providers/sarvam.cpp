/*
 * Turns speech into text and text into speech through one constant client: `transcribe` uploads a
 * WAV form and reads a JSON transcript, `synthesize` posts JSON and returns a sample stream. The
 * free functions map languages, keywords, voices and options to what the requests carry and do no
 * I/O themselves. The two directions treat an unsupported language differently: transcription
 * refuses it before sending, speech falls back to English. Models and voices come from the fixed
 * tables below.
 */
#include "providers/sarvam.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "platform/http/http.h"
#include "providers/conversation.h"
#include "providers/openai.h"
#include "providers/speech_adapters.h"

namespace vortell::providers::sarvam {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "Sarvam AI";
constexpr Text kNoLanguage{
    "Sarvam AI nu transcrie limba „{}”: are doar limbile Indiei și engleza. Alege alt furnizor în etapa „Ascultă” (pentru română: Whisper, Deepgram nova-3, Gladia sau Soniox).",
    "Sarvam AI doesn't transcribe “{}”: it only has Indian languages and English. Choose another provider in the “Listens” stage (for Romanian: Whisper, Deepgram nova-3, Gladia or Soniox).",
    "Sarvam AI non trascrive la lingua «{}»: ha solo le lingue indiane e l'inglese. Scegli un altro fornitore nella fase «Ascolta» (per il rumeno: Whisper, Deepgram nova-3, Gladia o Soniox).",
    "Sarvam AI no transcribe el idioma «{}»: solo tiene los idiomas de la India y el inglés. Elige otro proveedor en la fase «Escucha» (para el rumano: Whisper, Deepgram nova-3, Gladia o Soniox)."};
constexpr Text kVoiceModel{
    "{} Vocile Sarvam țin de model: cele din lista bulbul:v3 nu merg cu bulbul:v4-flash.",
    "{} Sarvam voices belong to a model: the ones in the bulbul:v3 list don't work with bulbul:v4-flash.",
    "{} Le voci Sarvam dipendono dal modello: quelle dell'elenco bulbul:v3 non funzionano con bulbul:v4-flash.",
    "{} Las voces de Sarvam dependen del modelo: las de la lista bulbul:v3 no funcionan con bulbul:v4-flash."};
constexpr Text kSaarasV4{
    "Recomandat · 22 de limbi ale Indiei și engleza, FĂRĂ română · cuvinte de recunoscut: keyterms",
    "Recommended · 22 Indian languages and English, NO Romanian · words to recognize: keyterms",
    "Consigliato · 22 lingue indiane e l'inglese, SENZA rumeno · parole da riconoscere: keyterms",
    "Recomendado · 22 idiomas de la India y el inglés, SIN rumano · palabras que reconocer: keyterms"};
constexpr Text kSaarasV3{"Versiunea anterioară, FĂRĂ română · fără cuvinte de recunoscut",
                         "Previous version, NO Romanian · no words to recognize",
                         "Versione precedente, SENZA rumeno · senza parole da riconoscere",
                         "Versión anterior, SIN rumano · sin palabras que reconocer"};
constexpr Text kBulbulV3{"Recomandat · 37 de voci, 11 limbi ale Indiei, FĂRĂ română",
                         "Recommended · 37 voices, 11 Indian languages, NO Romanian",
                         "Consigliato · 37 voci, 11 lingue indiane, SENZA rumeno",
                         "Recomendado · 37 voces, 11 idiomas de la India, SIN rumano"};
constexpr Text kBulbulV4{"Mai ieftin · peste 200 de voci (scrie id-ul), FĂRĂ română",
                         "Cheaper · over 200 voices (type the id), NO Romanian",
                         "Più economico · oltre 200 voci (scrivi l'id), SENZA rumeno",
                         "Más económico · más de 200 voces (escribe el id), SIN rumano"};

// Bare codes, because `stt_language` adds "-IN" itself. Odia is listed as "od", the form `odia`
// has produced by the time of the lookup.
constexpr std::string_view kSttCodes[] = {"as", "bn", "en", "gu", "hi", "kn", "ks", "ml", "mr", "ne", "od", "pa",
                                          "sa", "sd", "ta", "te", "ur", "brx", "doi", "kok", "mai", "mni", "sat"};
// Whole tags, because `tts_language` returns the matching entry as it stands after comparing the
// part before the hyphen.
constexpr std::string_view kTtsCodes[] = {"bn-IN", "en-IN", "gu-IN", "hi-IN", "kn-IN", "ml-IN",
                                          "mr-IN", "od-IN", "pa-IN", "ta-IN", "te-IN"};
constexpr std::string_view kSpeakers[] = {
    "shubh", "aditya", "ritu",  "priya", "neha",   "rahul", "pooja",  "rohan",  "simran", "kavya",
    "amit",  "dev",    "ishita", "shreya", "ratan", "varun", "manan", "sumit", "roopa",  "kabir",
    "aayan", "ashutosh", "advait", "anand", "tanya", "tarun", "sunny", "mani",  "gokul",  "vijay",
    "shruti", "suhani", "mohit", "kavitha", "rehan", "soham", "rupali"};
constexpr std::string_view kV4Speakers[] = {"shubh_enhi_ads", "simran_en_customer", "ishita_hi_devotional"};
// `synthesize` looks for an exact match here and takes 16000 for a rate that is not listed.
constexpr std::uint32_t kRates[] = {8000, 16000, 22050, 24000};

// "or" is the ISO 639-1 code of Odia, but both code tables hold "od". Without this step the
// language would be refused for transcription and spoken as English.
std::string odia(std::string code) { return code == "or" ? std::string("od") : code; }

}  // namespace

Sarvam::Sarvam(std::string base, std::string key, http::Client client, float speed, SarvamOptions options)
    : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)), speed_(speed), options_(options) {}

// These three answer from the fixed tables and use none of the object's state, so neither the key
// nor the address matters to them.
Task<std::vector<ModelOption>> Sarvam::stt_list() const { co_return stt_models(); }
Task<std::vector<VoiceOption>> Sarvam::voice_list(std::optional<std::string> model) const { co_return voices(model); }
Task<std::vector<ModelOption>> Sarvam::tts_list() const { co_return tts_models(); }

// Passing the same pointer here and to `tts_provider` lets both stages share one client. That
// works because the methods they need are const.
std::shared_ptr<SttProvider> stt_provider(std::shared_ptr<const Sarvam> client) {
    return std::make_shared<SttAdapter<Sarvam>>("sarvam", std::move(client));
}
std::shared_ptr<TtsProvider> tts_provider(std::shared_ptr<const Sarvam> client) {
    return std::make_shared<TtsAdapter<Sarvam>>("sarvam", std::move(client));
}

// No language and an unsupported one are different cases: the first gives "unknown" and the
// request goes on, the second is an error. "hi" gives "hi-IN"; "ro" is not in the table and fails.
Result<std::string> stt_language(const std::optional<std::string>& language) {
    if (!language) return std::string("unknown");
    const std::string code = odia(http::iso639_1(*language));
    if (std::find(std::begin(kSttCodes), std::end(kSttCodes), code) != std::end(kSttCodes)) return code + "-IN";
    // Quotes the tag as the caller gave it, not the reduced code, so the user recognises their own
    // setting.
    return fail(ErrorCode::provider, i18n::Phrase(kNoLanguage, *language));
}

std::string tts_language(const std::optional<std::string>& language) {
    // No language becomes an empty code, which equals no entry's prefix, so the loop runs through
    // and the English fallback applies. A language that can be transcribed but not spoken, such as
    // "as", ends there too.
    const std::string code = odia(language ? http::iso639_1(*language) : std::string());
    for (std::string_view c : kTtsCodes)
        if (c.substr(0, c.find('-')) == code) return std::string(c);
    return "en-IN";
}

std::optional<std::string> keyterms(const SttOptions& options) {
    // A prefix test, so a longer name that begins with "saaras:v4" qualifies as well.
    if (!trim(options.model).starts_with("saaras:v4")) return std::nullopt;
    json::Value terms = json::Value::array();
    std::set<std::string> seen;
    for (const auto& k : options.keywords) {
        // Counts the terms accepted so far, so skipped keywords do not use up places. With more
        // than 50 usable terms the earliest ones in the list are sent.
        if (terms.size() == 50) break;
        std::string term = collapse_blanks(k.text);
        // Overlong terms are dropped whole, not cut. Two terms equal after `util::ro_fold` count
        // as one; the folded form serves the comparison, and the first spelling is what gets sent.
        if (term.empty() || scalar_count(term) > 64 || !seen.insert(util::ro_fold(term)).second) continue;
        terms.push_back(std::move(term));
    }
    if (terms.empty()) return std::nullopt;
    return json::dump(terms);
}

// `audio` and `options` are references and `audio` is read again after the answer arrives, so the
// caller must keep them alive until the coroutine ends. The language is settled first, so an
// unsupported one costs neither a WAV copy nor a request.
Task<Transcript> Sarvam::transcribe(const AudioPcm16& audio, const SttOptions& options) const {
    auto code = stt_language(options.language);
    if (!code) co_return fail(std::move(code.error()));
    std::string model(trim(options.model));
    if (model.empty()) model = "saaras:v4";
    std::vector<platform::http::FormPart> parts;
    parts.push_back({"file", http::wav_bytes(audio.samples, audio.sample_rate), "audio.wav", "audio/wav"});
    parts.push_back({"model", model, std::nullopt, std::nullopt});
    parts.push_back({"mode", "transcribe", std::nullopt, std::nullopt});
    parts.push_back({"language_code", *code, std::nullopt, std::nullopt});
    if (auto terms = keyterms(options)) parts.push_back({"keyterms", *terms, std::nullopt, std::nullopt});
    // The content type names the boundary that separates the parts of this very body, so both must
    // come from the same call. Just the body is moved out below, which leaves `form.content_type`
    // valid for the header.
    auto form = platform::http::multipart(parts);
    http::Request r{.method = http::Method::post, .url = strip_slashes(base_) + "/speech-to-text", .body = std::move(form.body)};
    r.headers.push_back(http::key_header("api-subscription-key", key_));
    r.headers.push_back({"Content-Type", form.content_type});
    r.timeout = std::chrono::seconds(30);
    auto answer = co_await http::send_json(kName, client_, std::move(r));
    if (!answer) co_return fail(std::move(answer.error()));
    Transcript t;
    // An answer without a transcript is not an error: the call still succeeds and the text keeps
    // its initial value.
    if (auto text = string_at(*answer, "/transcript")) t.text = std::string(trim(*text));
    t.language = string_at(*answer, "/language_code");
    // Measured on the audio that was sent, not taken from the answer.
    t.audio_ms = audio.duration_ms();
    co_return t;
}

// Takes the rate as already chosen by `synthesize`, which also labels the stream with it; the raw
// samples asked for here do not state their own rate.
json::Value tts_body(std::string_view text, const TtsOptions& options, std::uint32_t rate, float speed) {
    json::Value b;
    b["text"] = std::string(text);
    b["language_code"] = tts_language(options.language);
    std::string model(trim(options.model));
    b["model"] = model.empty() ? std::string("bulbul:v3") : model;
    b["speech_sample_rate"] = rate;
    b["output_audio_codec"] = "linear16";
    // A blank voice is left out of the request instead of being refused.
    if (options.voice && !is_blank(*options.voice)) b["speaker"] = std::string(trim(*options.voice));
    // Pace rises with speed and is limited before rounding: 3.0 is sent as 2.0, and 0.3 as 0.5.
    if (speed_differs(speed)) b["pace"] = two_decimals(static_cast<double>(std::clamp(speed, 0.5f, 2.0f)));
    return b;
}

Task<AudioStream> Sarvam::synthesize(std::string_view text, const TtsOptions& options) const {
    // 22050 is kept, while 11025 and 44100 both become 16000. The value is held in one variable
    // because the request and the returned stream must agree; a mismatch would play the speech too
    // fast or too slow.
    const std::uint32_t rate =
        std::find(std::begin(kRates), std::end(kRates), options.sample_rate) != std::end(kRates) ? options.sample_rate
                                                                                                 : 16000;
    http::Request r{.method = http::Method::post, .url = strip_slashes(base_) + "/text-to-speech/stream"};
    r.headers.push_back(http::key_header("api-subscription-key", key_));
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = json::dump(tts_body(text, options, rate, speed_));
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(r));
    if (!res) {
        AppError e = std::move(res.error());
        // Found by the text "(400)", so it depends on the wording of errors from `http::send`. The
        // hint is added after the original message, and other errors pass unchanged.
        if (e.message.find("(400)") != std::string::npos) e.reword(i18n::Phrase(kVoiceModel, e.said()));
        co_return fail(std::move(e));
    }
    co_return http::pcm16_stream(ex, std::string(kName), std::move(*res), rate, options_.stream);
}

std::vector<VoiceOption> voices(const std::optional<std::string>& model) {
    // Any model name that contains "v4" selects the short list. No model, or any other name, gives
    // the bulbul:v3 speakers.
    const bool v4 = model && model->find("v4") != std::string::npos;
    const auto list = v4 ? std::span<const std::string_view>(kV4Speakers) : std::span<const std::string_view>(kSpeakers);
    std::vector<VoiceOption> out;
    for (std::string_view speaker : list) {
        std::string name(speaker);
        std::replace(name.begin(), name.end(), '_', ' ');
        // Without an underscore `find` returns npos and the whole name is the head, so "shubh" and
        // "shubh_enhi_ads" both give "shubh" and one test covers both lists. Speakers with another
        // head keep an empty gender.
        const std::string_view head = speaker.substr(0, speaker.find('_'));
        std::optional<std::string> gender;
        if (head == "shubh") gender = "male";
        else if (head == "ishita") gender = "female";
        // The id keeps its underscores because it is the value sent back as "speaker"; the spaces
        // are for the displayed name.
        out.push_back(VoiceOption{std::string(speaker), openai::capitalize(name), std::string("hi-IN"), gender, std::nullopt});
    }
    return out;
}

// The first id in this list and in the next one is the model that `transcribe` and `tts_body` use
// when none is set; keep them in step.
std::vector<ModelOption> stt_models() { return {opt("saaras:v4", kSaarasV4.get()), opt("saaras:v3", kSaarasV3.get())}; }
std::vector<ModelOption> tts_models() { return {opt("bulbul:v3", kBulbulV3.get()), opt("bulbul:v4-flash", kBulbulV4.get())}; }

}  // namespace vortell::providers::sarvam
