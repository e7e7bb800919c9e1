/*
 * Speech recognition and synthesis through Gemini's /interactions endpoint, with both kinds of
 * request built on the common headers from post(). Recognition sends one WAV and reads one JSON
 * answer: stt_body builds the request, response_text finds the text and clean_transcript removes
 * what isn't speech. Synthesis sends the text with style words from tts_body and turns each
 * streamed event into PCM through tts_event. Errors from both pass through explain, which
 * recognises limits and access problems by words in the message, so the texts that produce those
 * words and the tests there belong together. The class keeps no state between calls.
 */
#include "providers/gemini_voice.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base64.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/speech_adapters.h"

namespace vortell::providers::gemini_voice {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "Gemini";

constexpr Text kStageListens{"Ascultă", "Listens", "Ascolta", "Escucha"};
constexpr Text kStageSpeaks{"Vorbește", "Speaks", "Parla", "Habla"};
constexpr Text kCouldNotTranscribe{"Gemini nu a putut transcrie: {}", "Gemini couldn't transcribe: {}",
                                   "Gemini non è riuscito a trascrivere: {}", "Gemini no ha podido transcribir: {}"};
// The holes are filled in order with the stage (listens or speaks) and the server's words.
// kNoAccess below puts the model name in front of these two, so a translation must keep the same
// order.
constexpr Text kRequestLimit{
    "Gemini ({}) a atins limita de cereri a cheii. Pe nivelul gratuit limitele pe minut și pe zi sunt mici; așteaptă puțin sau activează facturarea în Google AI Studio. {}",
    "Gemini ({}) hit the key's request limit. On the free tier the per-minute and per-day limits are low; wait a bit or enable billing in Google AI Studio. {}",
    "Gemini ({}) ha raggiunto il limite di richieste della chiave. Nel livello gratuito i limiti al minuto e al giorno sono bassi; aspetta un po' o attiva la fatturazione in Google AI Studio. {}",
    "Gemini ({}) ha alcanzado el límite de solicitudes de la clave. En el nivel gratuito los límites por minuto y por día son bajos; espera un poco o activa la facturación en Google AI Studio. {}"};
constexpr Text kNoAccess{
    "Cheia Gemini nu are acces la modelul „{}” ({}). Verifică în Google AI Studio că modelul e disponibil pentru proiectul cheii sau alege alt model. {}",
    "The Gemini key has no access to the model “{}” ({}). Check in Google AI Studio that the model is available for the key's project, or choose another model. {}",
    "La chiave Gemini non ha accesso al modello «{}» ({}). Controlla in Google AI Studio che il modello sia disponibile per il progetto della chiave oppure scegli un altro modello. {}",
    "La clave de Gemini no tiene acceso al modelo «{}» ({}). Comprueba en Google AI Studio que el modelo esté disponible para el proyecto de la clave o elige otro modelo. {}"};
constexpr Text kModelTranscribe{
    "Model dedicat de transcriere: română (ro-RO), cuvinte de recunoscut. Latența pe replici scurte nu a fost încă măsurată de noi",
    "Dedicated transcription model: Romanian (ro-RO), words to recognize. We haven't measured latency on short turns yet",
    "Modello dedicato alla trascrizione: rumeno (ro-RO), parole da riconoscere. Non abbiamo ancora misurato la latenza sulle battute brevi",
    "Modelo dedicado a la transcripción: rumano (ro-RO), palabras que reconocer. Aún no hemos medido la latencia en intervenciones cortas"};
constexpr Text kModelListens{
    "Model de limbaj care ascultă audio: poate „corecta” sau inventa text; folosește-l doar dacă Transcribe nu merge",
    "Language model that listens to audio: it may “correct” or make up text; use it only if Transcribe doesn't work",
    "Modello linguistico che ascolta l'audio: può «correggere» o inventare testo; usalo solo se Transcribe non funziona",
    "Modelo de lenguaje que escucha el audio: puede «corregir» o inventar texto; úsalo solo si Transcribe no funciona"};
constexpr Text kModelTtsLite{
    "Rapid și ieftin, gândit pentru agenți vocali; română. Recomandat pentru apeluri",
    "Fast and cheap, designed for voice agents; Romanian. Recommended for calls",
    "Veloce ed economico, pensato per agenti vocali; rumeno. Consigliato per le chiamate",
    "Rápido y económico, pensado para agentes de voz; rumano. Recomendado para llamadas"};
constexpr Text kModelTts{"Calitate mai bună, mai lent; română", "Better quality, slower; Romanian",
                         "Qualità migliore, più lento; rumeno", "Mejor calidad, más lento; rumano"};
constexpr Text kInvalidAudio{"Gemini a trimis audio invalid (base64).", "Gemini sent invalid audio (base64).",
                             "Gemini ha inviato audio non valido (base64).", "Gemini ha enviado audio no válido (base64)."};
// The first {} is either empty or " (429)" and touches the word before it, which is why the space
// belongs to the argument. explain() looks for that "(429)".
constexpr Text kStopped{"Gemini a întrerupt sinteza{}: {} [{}]", "Gemini stopped the synthesis{}: {} [{}]",
                        "Gemini ha interrotto la sintesi{}: {} [{}]", "Gemini ha interrumpido la síntesis{}: {} [{}]"};
constexpr Text kPrebuiltName{"{} — {} (multilingvă)", "{} — {} (multilingual)", "{} — {} (multilingue)",
                             "{} — {} (multilingüe)"};

// The prompts follow the call's language (index 0 ro, 1 en, 2 it, 3 es), not the UI language.
constexpr Text kTemplate{
    "Ești un sistem de transcriere pentru apeluri telefonice. Scrie EXACT cuvintele rostite în înregistrare, cu diacritice și punctuație, fără să le traduci, să le corectezi, să le completezi sau să le comentezi. {} Dacă nu se aude vorbire (liniște, zgomot, muzică), răspunde cu un text gol. Răspunde doar cu transcrierea, fără ghilimele și fără prefixe.",
    "You are a transcription system for phone calls. Write EXACTLY the words spoken in the recording, with punctuation, without translating, correcting, completing or commenting on them. {} If there is no speech (silence, noise, music), reply with empty text. Reply only with the transcript, without quotes and without prefixes.",
    "Sei un sistema di trascrizione per chiamate telefoniche. Scrivi ESATTAMENTE le parole pronunciate nella registrazione, con accenti e punteggiatura, senza tradurle, correggerle, completarle o commentarle. {} Se non si sente parlare (silenzio, rumore, musica), rispondi con un testo vuoto. Rispondi solo con la trascrizione, senza virgolette e senza prefissi.",
    "Eres un sistema de transcripción para llamadas telefónicas. Escribe EXACTAMENTE las palabras pronunciadas en la grabación, con tildes y puntuación, sin traducirlas, corregirlas, completarlas ni comentarlas. {} Si no se oye habla (silencio, ruido, música), responde con un texto vacío. Responde solo con la transcripción, sin comillas y sin prefijos."};
// Starts with a space because it is appended directly to the finished template.
constexpr Text kVocabulary{
    " Cuvinte care pot apărea (scrie-le exact așa dacă le auzi): {}.",
    " Words that may come up (write them exactly like this if you hear them): {}.",
    " Parole che possono comparire (scrivile esattamente così se le senti): {}.",
    " Palabras que pueden aparecer (escríbelas exactamente así si las oyes): {}."};
constexpr Text kContext{"Context", "Context", "Contesto", "Contexto"};
constexpr Text kAsk{"Transcrie înregistrarea.", "Transcribe the recording.", "Trascrivi la registrazione.",
                    "Transcribe la grabación."};

// `name` is the value sent to the service as the voice and is compared with ids in voice_list;
// `character` is only for display.
struct Prebuilt {
    std::string_view name;
    Text character;
};
constexpr Prebuilt kPrebuilt[] = {
    {"Zephyr", {"luminoasă", "bright", "luminosa", "luminosa"}},
    {"Puck", {"optimistă", "upbeat", "ottimista", "optimista"}},
    {"Charon", {"informativă", "informative", "informativa", "informativa"}},
    {"Kore", {"fermă", "firm", "decisa", "firme"}},
    {"Fenrir", {"entuziastă", "excitable", "entusiasta", "entusiasta"}},
    {"Leda", {"tinerească", "youthful", "giovanile", "juvenil"}},
    {"Orus", {"fermă", "firm", "decisa", "firme"}},
    {"Aoede", {"lejeră", "breezy", "leggera", "ligera"}},
    {"Callirrhoe", {"relaxată", "easy-going", "rilassata", "relajada"}},
    {"Autonoe", {"luminoasă", "bright", "luminosa", "luminosa"}},
    {"Enceladus", {"șoptită", "breathy", "sussurrata", "susurrada"}},
    {"Iapetus", {"clară", "clear", "chiara", "clara"}},
    {"Umbriel", {"relaxată", "easy-going", "rilassata", "relajada"}},
    {"Algieba", {"catifelată", "smooth", "vellutata", "aterciopelada"}},
    {"Despina", {"catifelată", "smooth", "vellutata", "aterciopelada"}},
    {"Erinome", {"clară", "clear", "chiara", "clara"}},
    {"Algenib", {"răgușită", "gravelly", "roca", "ronca"}},
    {"Rasalgethi", {"informativă", "informative", "informativa", "informativa"}},
    {"Laomedeia", {"optimistă", "upbeat", "ottimista", "optimista"}},
    {"Achernar", {"blândă", "soft", "morbida", "suave"}},
    {"Alnilam", {"fermă", "firm", "decisa", "firme"}},
    {"Schedar", {"echilibrată", "even", "equilibrata", "equilibrada"}},
    {"Gacrux", {"matură", "mature", "matura", "madura"}},
    {"Pulcherrima", {"directă", "forward", "diretta", "directa"}},
    {"Achird", {"prietenoasă", "friendly", "amichevole", "amable"}},
    {"Zubenelgenubi", {"degajată", "casual", "disinvolta", "desenfadada"}},
    {"Vindemiatrix", {"delicată", "gentle", "delicata", "delicada"}},
    {"Sadachbia", {"vioaie", "lively", "vivace", "vivaz"}},
    {"Sadaltager", {"competentă", "knowledgeable", "competente", "experta"}},
    {"Sulafat", {"caldă", "warm", "calda", "cálida"}},
};

// The text without the characters at both ends that are not letters or digits.
std::string strip_non_alnum(std::string_view text) {
    // ICU's macros read whole UTF-8 characters, so letters such as "ș" are recognised and never
    // cut in half. Malformed bytes give a negative c and are removed like punctuation.
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    // begin moves forward only after a character has proved not to be a letter or digit, so it
    // stops at the start of the first one that is. Text with none leaves begin at n, and the
    // result is empty.
    while (begin < n) {
        std::int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && u_isalnum(c)) break;
        begin = i;
    }
    std::int32_t end = n;
    // The same from the other end, with begin as the lower bound so the two scans can't cross.
    // "[no speech]." becomes "no speech": blanks and signs between letters stay.
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c = 0;
        U8_PREV(p, begin, i, c);
        if (c >= 0 && u_isalnum(c)) break;
        end = i;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// The two-letter prefix of a language tag, when it is exactly two ASCII letters.
std::string two_letters(std::string_view language) {
    // "ro-RO" and "EN_us" give "ro" and "en". "ron" has three letters and gives an empty string,
    // which selects the general sentence in language_sentence and no language style in tts_body.
    const std::string prefix = lower_ascii(language.substr(0, language.find_first_of("_-")));
    if (prefix.size() != 2 || !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return {};
    return prefix;
}

// The fallback is in Romanian because instruction_lang gives the Romanian template to languages
// other than these, so the sentence matches the text around it.
std::string language_sentence(std::string_view prefix) {
    if (prefix == "ro") return "Vorbirea este în limba română.";
    if (prefix == "en") return "The speech is in English.";
    if (prefix == "it") return "Il parlato è in italiano.";
    if (prefix == "es") return "El habla está en español.";
    return "Transcrie în limba în care se vorbește.";
}

}  // namespace

// speed touches synthesis only, where tts_body turns it into style words; recognition never reads
// it.
GeminiVoice::GeminiVoice(std::string base, std::string key, http::Client client, float speed, GeminiVoiceOptions options)
    : base_(std::move(base)), key_(std::move(key)), client_(std::move(client)), speed_(speed), options_(options) {}

// The common part of both request kinds; the caller adds the body and, if it wants one, a timeout.
// `stream` only asks for an event stream in the header, so it has to agree with the "stream" field
// that tts_body puts in the body.
http::Request GeminiVoice::post(bool stream) const {
    http::Request r{.method = http::Method::post, .url = strip_slashes(base_) + "/interactions"};
    r.headers.push_back(http::key_header("x-goog-api-key", key_));
    r.headers.push_back({"Api-Revision", std::string(kApiRevision)});
    r.headers.push_back({"Content-Type", "application/json"});
    if (stream) r.headers.push_back({"Accept", "text/event-stream"});
    return r;
}

// Both factories take a shared, const client, so one GeminiVoice can serve as recogniser and
// synthesiser at the same time.
std::shared_ptr<SttProvider> stt_provider(std::shared_ptr<const GeminiVoice> client) {
    return std::make_shared<SttAdapter<GeminiVoice>>("gemini", std::move(client));
}
std::shared_ptr<TtsProvider> tts_provider(std::shared_ptr<const GeminiVoice> client) {
    return std::make_shared<TtsAdapter<GeminiVoice>>("gemini", std::move(client));
}

// ---- recognition ----

Task<Transcript> GeminiVoice::transcribe(const AudioPcm16& audio, const SttOptions& options) const {
    // audio and options are references that are read again after the request, for the language and
    // the duration, so they must stay alive until the task has finished.
    json::Value body = stt_body(audio, options);
    // Read back from the body rather than from options, because stt_body fills in a default: the
    // error text then names the model that was really asked for.
    const std::string model = body["model"].is_string() ? body["model"].get<std::string>() : std::string();
    http::Request r = post(false);
    r.body = json::dump(body);
    r.timeout = std::chrono::seconds(30);
    auto answer = co_await http::send_json(kName, client_, std::move(r));
    if (!answer) co_return fail(explain(std::move(answer.error()), i18n::Phrase(kStageListens), model));
    // An answer that passed send_json can still hold an error object instead of a transcript.
    // Without this check it would look like silence, since response_text would find no text in it.
    if (answer->is_object() && answer->contains("error")) {
        const auto& m = at_pointer(*answer, "/error/message");
        co_return fail(ErrorCode::provider,
                       i18n::Phrase(kCouldNotTranscribe, http::said_or_unknown(m)));
    }
    Transcript t;
    // Empty text is a valid result and means that no speech was recognised. The language is the
    // one requested, not one detected by the service.
    t.text = clean_transcript(response_text(*answer));
    t.language = options.language;
    t.audio_ms = audio.duration_ms();
    co_return t;
}

// Builds one of two request shapes, chosen by whether the model name contains "transcribe". A
// dedicated model gets language and words as configuration fields, while a general language model
// gets them inside a written instruction. options.prompt reaches only the second kind.
json::Value stt_body(const AudioPcm16& audio, const SttOptions& options) {
    std::string model(trim(options.model));
    if (model.empty()) model = "gemini-3.5-transcribe";
    json::Value part;
    part["type"] = "audio";
    // The samples are wrapped as a WAV so that the sample rate travels with them; the request has
    // no separate field for it.
    part["data"] = base64::encode(http::wav_bytes(audio.samples, audio.sample_rate));
    part["mime_type"] = "audio/wav";
    json::Value b;
    b["model"] = model;
    if (model.find("transcribe") != std::string::npos) {
        b["input"] = json::Value::array({part});
        // Starts as an object, so that without language and words the configuration is sent as {}
        // and not as null.
        json::Value config = json::Value::object();
        if (options.language) config["language_codes"] = json::Value::array({bcp47(*options.language)});
        if (auto words = vocabulary(options); !words.empty()) config["custom_vocabulary"] = words;
        b["generation_config"]["transcription_config"] = config;
        return b;
    }
    // The question beside the audio uses the same language index as the instruction, so the model
    // isn't addressed in two languages.
    const int index = instruction_lang(options).first;
    b["system_instruction"] = llm_instruction(options);
    json::Value ask;
    ask["type"] = "text";
    ask["text"] = std::string(kAsk.in(static_cast<std::uint8_t>(index)));
    b["input"] = json::Value::array({ask, part});
    // Temperature 0 and low thinking keep a general model close to what it hears and shorten the
    // wait.
    b["generation_config"] = {{"temperature", 0}, {"thinking_level", "low"}};
    return b;
}

// The words to recognise, in the caller's order, at most 100. Both request shapes use this list,
// so the limit and the removal of duplicates apply to each.
std::vector<std::string> vocabulary(const SttOptions& options) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& k : options.keywords) {
        std::string text = collapse_blanks(k.text);
        // Words are compared in folded form but kept as written, so of two spellings that fold to
        // the same text the first wins. Blank and repeated entries don't count towards the 100.
        if (text.empty() || !seen.insert(util::ro_fold(text)).second) continue;
        out.push_back(std::move(text));
        if (out.size() == 100) break;
    }
    return out;
}

// Returns the index into the prompt texts and the lower-case language prefix: "es-MX" gives {3,
// "es"}, "fr-FR" gives {0, "fr"}, and no language gives {0, ""}. Languages without a prompt of
// their own thus use the Romanian one.
std::pair<int, std::string> instruction_lang(const SttOptions& options) {
    if (!options.language) return {0, std::string()};
    std::string prefix = lower_ascii(std::string_view(*options.language).substr(0, options.language->find_first_of("_-")));
    const int index = prefix == "en" ? 1 : prefix == "it" ? 2 : prefix == "es" ? 3 : 0;
    return {index, std::move(prefix)};
}

// Puts the instruction together in a fixed order: the template with its language sentence, then
// the words, then the caller's context. The last two are left out when empty.
std::string llm_instruction(const SttOptions& options) {
    const auto idx = static_cast<std::uint8_t>(instruction_lang(options).first);
    const std::string prefix = options.language ? two_letters(*options.language) : std::string();
    // The template is chosen while running, so fmt can't check it at compile time; each
    // translation must hold exactly one {}. Words and context are passed as arguments further
    // down, so braces in them stay plain text.
    std::string out = fmt::format(fmt::runtime(kTemplate.in(idx)), language_sentence(prefix));
    if (auto words = vocabulary(options); !words.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? ", " : "") + words[i];
        out += fmt::format(fmt::runtime(kVocabulary.in(idx)), joined);
    }
    if (options.prompt) {
        const std::string_view p = trim(*options.prompt);
        if (!p.empty()) out += fmt::format(" {}: {}", kContext.in(idx), p);
    }
    return out;
}

// Adds a region only for the two languages listed: "ro" becomes "ro-RO", "EN" becomes "en-US",
// "IT" becomes "it". A tag that already has a hyphen is returned trimmed but otherwise unchanged.
std::string bcp47(std::string_view language) {
    const std::string_view t = trim(language);
    if (t.empty() || t.find('-') != std::string_view::npos) return std::string(t);
    std::string lower = lower_ascii(t);
    if (lower == "ro") return "ro-RO";
    if (lower == "en") return "en-US";
    return lower;
}

// Accepts three answer shapes, tried in order: steps with content, a flat outputs list, and a
// single output_text. The first list found decides the result even if it yields no text, so the
// same words are never collected twice.
std::string response_text(const json::Value& answer) {
    // An item without a type is accepted; one with another type is passed over. This keeps steps
    // other than model_output, such as the model's thinking, out of the transcript.
    auto typed = [](const json::Value& v, std::string_view want) {
        const auto& t = member(v, "type");
        return !t.is_string() || t.get<std::string>() == want;
    };
    std::string out;
    if (const auto& steps = member(answer, "steps"); steps.is_array()) {
        for (const auto& step : steps) {
            const auto& content = member(step, "content");
            if (!typed(step, "model_output") || !content.is_array()) continue;
            for (const auto& item : content)
                if (typed(item, "text"))
                    if (const auto& t = member(item, "text"); t.is_string()) out += t.get<std::string>();
        }
        return out;
    }
    if (const auto& outputs = member(answer, "outputs"); outputs.is_array()) {
        for (const auto& o : outputs)
            if (typed(o, "text"))
                if (const auto& t = member(o, "text"); t.is_string()) out += t.get<std::string>();
        return out;
    }
    if (const auto& t = member(answer, "output_text"); t.is_string()) return t.get<std::string>();
    return out;
}

// Removes what a language model tends to put around a transcript and returns an empty string when
// only a remark about silence or noise is left. The order matters: labels go first so that quotes
// behind them come to the ends, and the remark test needs the bare text.
std::string clean_transcript(std::string_view input) {
    std::string text(trim(input));
    for (std::string_view label : {"transcriere:", "transcrierea:", "transcript:", "transcription:", "text:"}) {
        // Lowering only ASCII letters keeps the byte length, so label.size() cuts the original
        // text at the right place. Each label is tried once in list order: "Transcript: Text: da"
        // loses both and gives "da".
        if (lower_ascii(text).starts_with(label)) text = std::string(trim(std::string_view(text).substr(label.size())));
    }
    static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
        {"\"", "\""}, {"\u201E", "\u201D"}, {"\u201C", "\u201D"}, {"\u00AB", "\u00BB"}, {"'", "'"}};
    // Each pair is tried once, on what the previous one left, so double quotes around single
    // quotes both come off.
    for (const auto& [open, close] : kQuotes) {
        // A lone quote mark begins and ends with the same character, and would otherwise count as
        // a pair. The size test below likewise makes sure that the opening and closing marks don't
        // overlap.
        if (scalar_count(text) < 2) break;
        if (text.starts_with(open) && text.ends_with(close) && text.size() >= open.size() + close.size()) {
            text = std::string(trim(std::string_view(text).substr(open.size(), text.size() - open.size() - close.size())));
        }
    }
    // Text that begins and ends with brackets, such as "(music)" or "[inaudible]", is taken as a
    // description of the sound and not as speech.
    if ((text.starts_with("(") && text.ends_with(")")) || (text.starts_with("[") && text.ends_with("]"))) return {};
    // The folded key is used only for comparing, and the returned text keeps its spelling. The
    // entries of kNoSpeech must therefore be written in folded form, without diacritics, or they
    // will never match.
    const std::string key = strip_non_alnum(util::ro_fold(text));
    static constexpr std::string_view kNoSpeech[] = {"nimic",       "noise",     "music",      "zgomot",        "muzica",
                                                     "liniste",     "silence",   "no speech",  "inaudible",     "nu se aude",
                                                     "fara vorbire", "neinteligibil", "nu se aude nimic"};
    // Only a complete match counts: "Noise." becomes empty, while "noise in the street" stays. A
    // key without any letter or digit, for instance from "...", is empty as well.
    if (key.empty() || std::find(std::begin(kNoSpeech), std::end(kNoSpeech), key) != std::end(kNoSpeech)) return {};
    return text;
}

// Replaces two kinds of error with advice the user can act on and returns the rest unchanged. The
// kind is found by searching the message, for the status in brackets as well as for the service's
// own error names, because stream errors arrive without an HTTP status.
AppError explain(AppError error, const i18n::Phrase& stage, std::string_view model) {
    const std::string m = error.message;
    const std::string lower = lower_ascii(m);
    auto has = [](const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; };
    // Tested before access, so a message that fits both is reported as a limit. This case builds a
    // new error with the code `provider`; the access case rewords the error it was given.
    if (has(m, "(429)") || has(lower, "rate_limit") || has(lower, "quota") || has(lower, "resource_exhausted"))
        return AppError::make(ErrorCode::provider, i18n::Phrase(kRequestLimit, stage, error.said()));
    if (has(m, "(403)") || has(m, "(404)") || has(lower, "model_not_found") || has(lower, "permission_denied")) {
        error.reword(i18n::Phrase(kNoAccess, model, stage, error.said()));
        return error;
    }
    return error;
}

// The first entry is the model stt_body falls back to when none is set, so a change to one calls
// for a change to the other.
std::vector<ModelOption> stt_models() {
    return {opt("gemini-3.5-transcribe", kModelTranscribe.get()), opt("gemini-3.5-flash-lite", kModelListens.get())};
}

// ---- synthesis ----

std::pair<json::Value, std::uint32_t> tts_body(std::string_view text, const TtsOptions& options, float speed) {
    // Returns the body together with the sample rate it asks for, which may differ from the one in
    // options. The caller needs the returned rate to describe the audio correctly.
    std::string model(trim(options.model));
    if (model.empty()) model = "gemini-3.8-flash-lite-tts";
    std::string voice = options.voice ? std::string(trim(*options.voice)) : std::string();
    if (voice.empty()) voice = "Kore";
    // 8000 and 16000 are passed on; anything else, such as 44100 or 0, is replaced by 24000.
    const std::uint32_t rate = options.sample_rate == 8000 || options.sample_rate == 16000 ? options.sample_rate : 24000;
    std::vector<std::string> styles;
    const std::string prefix = options.language ? two_letters(*options.language) : std::string();
    if (prefix == "ro") styles.emplace_back("warm, conversational, native Romanian speaker");
    else if (prefix == "en") styles.emplace_back("warm, conversational");
    // Speed is expressed in words, as the request has no number for it. The higher limit must be
    // tested first: 1.4 gives "rapidly", 1.2 "brisk", 0.8 "slowly", and values between 0.9 and 1.1
    // add nothing.
    if (speed >= 1.3f) styles.emplace_back("speaking rapidly");
    else if (speed >= 1.1f) styles.emplace_back("speaking at a brisk pace");
    else if (speed <= 0.9f) styles.emplace_back("speaking slowly");
    json::Value part;
    part["type"] = "text";
    part["text"] = std::string(text);
    // Romanian at speed 1.2 gives "warm, conversational, native Romanian speaker, speaking at a
    // brisk pace". Italian at 1.0 has no style, and the annotation is then left out instead of
    // being sent empty.
    if (!styles.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < styles.size(); ++i) joined += (i ? ", " : "") + styles[i];
        json::Value note;
        note["type"] = "speech_metadata";
        note["style"] = joined;
        part["annotations"] = json::Value::array({note});
    }
    json::Value input;
    input["type"] = "user_input";
    input["content"] = json::Value::array({part});
    json::Value speech;
    speech["voice"] = voice;
    json::Value b;
    b["model"] = model;
    b["input"] = json::Value::array({input});
    b["response_format"] = {{"type", "audio"}, {"mime_type", "audio/l16"}, {"sample_rate", rate}};
    b["generation_config"]["speech_config"] = json::Value::array({speech});
    // Makes the service answer with events; synthesize() sends the matching Accept header through
    // post(true).
    b["stream"] = true;
    return {std::move(b), rate};
}

// Translates one server event into audio, an end, an error or nothing. It keeps no state, so each
// event is judged alone. Empty or unreadable data is skipped and doesn't end the stream.
sse::AudioEvent tts_event(const sse::SseEvent& event) {
    using sse::AudioEvent;
    const std::string_view data = trim(event.data);
    if (data.empty()) return AudioEvent::skip_it();
    if (data == "[DONE]") return AudioEvent{AudioEvent::Kind::end_after_batch, {}, {}};
    const auto v = json::parse_or_discarded(data);
    if (v.is_discarded()) return AudioEvent::skip_it();
    // The type inside the JSON comes first, and the SSE event name is used only when the JSON has
    // none.
    std::string type;
    if (const auto& t = member(v, "event_type"); t.is_string()) type = t.get<std::string>();
    else if (event.event) type = *event.event;
    // An error may also come without its type, so an "error" member is enough, unless the event
    // has a "delta" as well.
    if (type == "error" || (v.is_object() && v.contains("error") && !v.contains("delta"))) {
        std::string code;
        if (const auto& c = at_pointer(v, "/error/code"); !c.is_null()) {
            // The code may be a number or a string. Dumping handles both, and the loops remove the
            // quotes a string gets: 429 stays 429, "quota" loses its quotes.
            code = json::dump(c);
            while (!code.empty() && code.front() == '"') code.erase(0, 1);
            while (!code.empty() && code.back() == '"') code.pop_back();
        }
        const auto& m = at_pointer(v, "/error/message");
        const i18n::Phrase message = http::said_or_unknown(m);
        // Marks limit errors with the "(429)" an HTTP failure would show, so explain() gives the
        // same advice for both. A code like too_many_requests depends on it, as explain() doesn't
        // look for "too_many" itself.
        const bool limit = code.find("rate_limit") != std::string::npos || code.find("quota") != std::string::npos ||
                           code.find("too_many") != std::string::npos;
        return AudioEvent::failed(
            AppError::make(ErrorCode::provider, i18n::Phrase(kStopped, limit ? " (429)" : "", message, code)));
    }
    // Only audio deltas carry sound. Other events, including those that mark the start or end of a
    // step, are skipped; the end signal handled here is [DONE].
    if (type != "step.delta" || string_at(v, "/delta/type") != "audio") return AudioEvent::skip_it();
    const auto& d = at_pointer(v, "/delta/data");
    auto bytes = base64::decode(d.is_string() ? d.get<std::string>() : std::string());
    if (!bytes) return AudioEvent::failed(AppError::make(ErrorCode::provider, i18n::Phrase(kInvalidAudio)));
    // Only here may a WAV header come inside the audio: a whole 44-byte RIFF/WAVE header at the
    // start of a delta is dropped, never shorter data that merely begins like one.
    if (bytes->size() >= 44 && bytes->starts_with("RIFF") && bytes->compare(8, 4, "WAVE") == 0) bytes->erase(0, 44);
    return AudioEvent::pcm(std::move(*bytes));
}

Task<AudioStream> GeminiVoice::synthesize(std::string_view text, const TtsOptions& options) const {
    auto [body, rate] = tts_body(text, options, speed_);
    // Taken from the body so that errors name the default model when none was set. The event
    // handler below keeps its own copy, because events still arrive after this coroutine has
    // returned.
    const std::string model = body["model"].is_string() ? body["model"].get<std::string>() : std::string();
    http::Request r = post(true);
    r.body = json::dump(body);
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(r));
    if (!res) co_return fail(explain(std::move(res.error()), i18n::Phrase(kStageSpeaks), model));
    // Errors in the middle of the stream get the same explanation as a refused request; audio and
    // end events pass unchanged.
    auto on_event = [model](const sse::SseEvent& ev) {
        sse::AudioEvent e = tts_event(ev);
        if (e.kind == sse::AudioEvent::Kind::error) e.error = explain(std::move(e.error), i18n::Phrase(kStageSpeaks), model);
        return e;
    };
    // `rate` is the one tts_body asked for. Using options.sample_rate here would give the wrong
    // pitch and speed whenever that rate had been replaced by 24000.
    co_return sse::sse_audio_stream(ex, std::string(kName), std::move(*res), rate, std::move(on_event), options_.stream);
}

// Both model lists are fixed and need no request, so they can't fail, whatever the key.
Task<std::vector<ModelOption>> GeminiVoice::stt_list() const { co_return stt_models(); }
Task<std::vector<ModelOption>> GeminiVoice::tts_list() const { co_return tts_models(); }

// Returns the service's own voices first and the built-in ones after them. The request is an
// extra: if it fails for any reason but the key, the built-in voices are still returned.
Task<std::vector<VoiceOption>> GeminiVoice::voice_list(std::optional<std::string>) const {
    std::vector<VoiceOption> out;
    http::Request r{.method = http::Method::get,
                    .url = http::with_query(strip_slashes(base_) + "/voices",
                                            {{"language_code", "ro-RO"}, {"type", "prebuilt"}, {"page_size", "200"}})};
    r.headers.push_back(http::key_header("x-goog-api-key", key_));
    r.timeout = std::chrono::seconds(15);
    auto answer = co_await http::send_json(kName, client_, std::move(r));
    if (!answer) {
        // A rejected key is reported, since a list of voices would suggest that it works. Other
        // failures are only logged.
        if (answer.error().code == ErrorCode::unauthorized) co_return fail(std::move(answer.error()));
        log::get("providers").info("voci gemini: biblioteca extinsă nu a putut fi citită ({})",
                                   code_name(answer.error().code));
    } else if (const auto& voices = member(*answer, "voices"); voices.is_array()) {
        for (const auto& v : voices) {
            const auto& id = member(v, "id");
            if (!id.is_string()) continue;
            const std::string vid = id.get<std::string>();
            // Built-in voices are left out here because they are added at the end with a
            // translated description; otherwise they would appear twice.
            if (std::any_of(std::begin(kPrebuilt), std::end(kPrebuilt), [&](const Prebuilt& p) { return p.name == vid; }))
                continue;
            // Treats a missing, non-text or empty field alike, so the display name falls back to
            // the id and the other fields stay unset.
            auto nonempty = [&](const char* key) -> std::optional<std::string> {
                const auto& m = member(v, key);
                if (m.is_string() && !m.get<std::string>().empty()) return m.get<std::string>();
                return std::nullopt;
            };
            out.push_back(VoiceOption{vid, nonempty("display_name").value_or(vid), nonempty("language_code"),
                                      nonempty("gender"), std::nullopt});
        }
    }
    for (auto& v : prebuilt_voices()) out.push_back(std::move(v));
    co_return out;
}

// As with recognition, the first entry is the default that tts_body uses when no model is set.
std::vector<ModelOption> tts_models() {
    return {opt("gemini-3.8-flash-lite-tts", kModelTtsLite.get()), opt("gemini-3.8-flash-tts", kModelTts.get())};
}

// Builds names such as "Kore — firm (multilingual)". Language and gender are left unset, as the
// table doesn't hold them. The list is made anew on each call, so voice_list may move its entries
// out.
std::vector<VoiceOption> prebuilt_voices() {
    std::vector<VoiceOption> out;
    for (const auto& p : kPrebuilt)
        out.push_back(VoiceOption{std::string(p.name), i18n::format(kPrebuiltName, p.name, p.character.get()),
                                  std::nullopt, std::nullopt, std::nullopt});
    return out;
}

}  // namespace vortell::providers::gemini_voice
