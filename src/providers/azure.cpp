/*
 * Speaks text through Azure Speech and lists the voices it offers for Romanian.
 * AzureSpeech::synthesize picks a voice and a sample rate, wraps the text in SSML, posts it and
 * returns the reply as a stream of raw 16-bit PCM. Voices fall into three families, told apart by
 * the end of their id; the same family names serve as model ids, as the filter for voice lists and
 * as the choice of a default voice. Failed requests pass through explain, which rewords key and
 * quota errors for the user.
 */
#include "providers/azure.h"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "secrets/accounts.h"
#include "providers/conversation.h"

namespace vortell::providers::azure {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "Azure Speech";

// Takes the region first and the service's message second, in all four languages; explain passes
// them in that order.
constexpr Text kKeyRejected{
    "Azure Speech a respins cheia pentru regiunea „{}”. Cheile Azure sunt legate de regiunea resursei: verifică în portal (Keys and Endpoint) cheia și regiunea. {}",
    "Azure Speech rejected the key for region “{}”. Azure keys are tied to the resource's region: check the key and region in the portal (Keys and Endpoint). {}",
    "Azure Speech ha rifiutato la chiave per la regione «{}». Le chiavi Azure sono legate alla regione della risorsa: controlla chiave e regione nel portale (Keys and Endpoint). {}",
    "Azure Speech ha rechazado la clave para la región «{}». Las claves de Azure están vinculadas a la región del recurso: comprueba la clave y la región en el portal (Keys and Endpoint). {}"};
constexpr Text kQuota{
    "Azure Speech a atins cota resursei (429). Pe nivelul gratuit F0 sunt 0,5 milioane de caractere pe lună și puține cereri simultane. {}",
    "Azure Speech hit the resource quota (429). The free F0 tier allows 0.5 million characters per month and few concurrent requests. {}",
    "Azure Speech ha raggiunto la quota della risorsa (429). Il livello gratuito F0 prevede 0,5 milioni di caratteri al mese e poche richieste simultanee. {}",
    "Azure Speech ha alcanzado la cuota del recurso (429). El nivel gratuito F0 incluye 0,5 millones de caracteres al mes y pocas solicitudes simultáneas. {}"};
// Filled in the order voice, region, service message. A translation that reorders its plain {}
// marks would show the wrong values.
constexpr Text kMaiRegion{
    "Vocea „{}” nu e disponibilă în regiunea „{}” (vocile MAI sunt în previzualizare doar în unele regiuni, ex. westeurope). {}",
    "The voice “{}” isn't available in region “{}” (MAI voices are in preview only in some regions, e.g. westeurope). {}",
    "La voce «{}» non è disponibile nella regione «{}» (le voci MAI sono in anteprima solo in alcune regioni, ad es. westeurope). {}",
    "La voz «{}» no está disponible en la región «{}» (las voces MAI están en vista previa solo en algunas regiones, p. ej. westeurope). {}"};
constexpr Text kBadRegion{
    "Regiunea Azure „{}” nu e validă. Folosește identificatorul din portal, ex. westeurope.",
    "The Azure region “{}” isn't valid. Use the identifier from the portal, e.g. westeurope.",
    "La regione Azure «{}» non è valida. Usa l'identificativo del portale, ad es. westeurope.",
    "La región de Azure «{}» no es válida. Usa el identificador del portal, p. ej. westeurope."};
constexpr Text kNeural{
    "Voci neurale standard (Alina, Emil): latență mică, preț mic; recomandat pentru apeluri",
    "Standard neural voices (Alina, Emil): low latency, low price; recommended for calls",
    "Voci neurali standard (Alina, Emil): bassa latenza, prezzo basso; consigliato per le chiamate",
    "Voces neuronales estándar (Alina, Emil): baja latencia, precio bajo; recomendado para llamadas"};
constexpr Text kMaiFlash{
    "Voci MAI-Voice-2 Flash (Andrei, Elena, Ioana, Radu): mai naturale; previzualizare, doar în unele regiuni",
    "MAI-Voice-2 Flash voices (Andrei, Elena, Ioana, Radu): more natural; preview, only in some regions",
    "Voci MAI-Voice-2 Flash (Andrei, Elena, Ioana, Radu): più naturali; anteprima, solo in alcune regioni",
    "Voces MAI-Voice-2 Flash (Andrei, Elena, Ioana, Radu): más naturales; vista previa, solo en algunas regiones"};
constexpr Text kMai{
    "Voci MAI-Voice-2 (HD): cele mai naturale, mai lente; previzualizare, doar în unele regiuni",
    "MAI-Voice-2 voices (HD): the most natural, slower; preview, only in some regions",
    "Voci MAI-Voice-2 (HD): le più naturali, più lente; anteprima, solo in alcune regioni",
    "Voces MAI-Voice-2 (HD): las más naturales, más lentas; vista previa, solo en algunas regiones"};

struct BuiltIn {
    std::string_view id, name, gender;
};
// The size is written out: a longer list won't compile, while a shorter one would leave entries
// with empty ids at the end. The endings after the colon matter, as family_of reads them.
constexpr std::array<BuiltIn, 10> kStaticVoices = {{
    {"ro-RO-AlinaNeural", "Alina", "female"},
    {"ro-RO-EmilNeural", "Emil", "male"},
    {"ro-RO-Elena:MAI-Voice-2-Flash", "Elena (MAI Flash)", "female"},
    {"ro-RO-Ioana:MAI-Voice-2-Flash", "Ioana (MAI Flash)", "female"},
    {"ro-RO-Andrei:MAI-Voice-2-Flash", "Andrei (MAI Flash)", "male"},
    {"ro-RO-Radu:MAI-Voice-2-Flash", "Radu (MAI Flash)", "male"},
    {"ro-RO-Elena:MAI-Voice-2", "Elena (MAI HD)", "female"},
    {"ro-RO-Ioana:MAI-Voice-2", "Ioana (MAI HD)", "female"},
    {"ro-RO-Andrei:MAI-Voice-2", "Andrei (MAI HD)", "male"},
    {"ro-RO-Radu:MAI-Voice-2", "Radu (MAI HD)", "male"},
}};

// Has to know the same rates as the check in synthesize. A rate accepted there but not listed here
// would fetch 24 kHz audio and label it otherwise, so it would play at the wrong speed.
std::string_view format_of(std::uint32_t rate) {
    switch (rate) {
        case 8000: return "raw-8khz-16bit-mono-pcm";
        case 16000: return "raw-16khz-16bit-mono-pcm";
        case 22050: return "raw-22050hz-16bit-mono-pcm";
        case 44100: return "raw-44100hz-16bit-mono-pcm";
        case 48000: return "raw-48khz-16bit-mono-pcm";
        default: return "raw-24khz-16bit-mono-pcm";
    }
}

// A decimal without trailing zeros: 1.25, 0.8, 2.
std::string plain_number(double v) {
    // Two decimals always leave a point in the text, so stripping zeros stops there and 10.00
    // becomes "10", not "1".
    std::string s = fmt::format("{:.2f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Whether the first `n` bytes of UTF-8 text end on a character boundary.
bool whole_chars(std::string_view s, std::size_t n) {
    // In UTF-8 the bytes inside a character look like 10xxxxxx, which the mask 0xC0 detects. n
    // must not exceed the size, since s[n] is read.
    return s.size() == n || (static_cast<unsigned char>(s[n]) & 0xC0) != 0x80;
}

}  // namespace

// Requests go to base, while the region is put into error texts, so the caller must pass two
// values that belong together.
AzureSpeech::AzureSpeech(std::string base, std::string region, std::string key, http::Client client, float speed,
                         AzureOptions options)
    : base_(std::move(base)),
      region_(std::move(region)),
      key_(std::move(key)),
      client_(std::move(client)),
      speed_(speed),
      options_(options) {}

http::Request AzureSpeech::req(http::Method method, std::string_view path) const {
    http::Request r{.method = method, .url = strip_slashes(base_) + std::string(path)};
    r.headers.push_back(http::key_header("Ocp-Apim-Subscription-Key", key_));
    r.headers.push_back({"User-Agent", "Vortell"});
    return r;
}

// Checks the error code for a rejected key but looks for "(429)" in the message text, so it
// depends on the HTTP layer writing the status that way. Other errors come back unchanged, which
// lets synthesize still find "(400)".
AppError AzureSpeech::explain(AppError error) const {
    if (error.code == ErrorCode::unauthorized)
        return AppError::make(ErrorCode::unauthorized, i18n::Phrase(kKeyRejected, region_, error.said()));
    if (error.message.find("(429)") != std::string::npos)
        return AppError::make(ErrorCode::provider, i18n::Phrase(kQuota, error.said()));
    return error;
}

// The text and options are borrowed and must stay alive until the request body is built. Nothing
// is read from them after the first co_await; the error path uses the local copy of the voice.
Task<AudioStream> AzureSpeech::synthesize(std::string_view text, const TtsOptions& options) {
    std::string voice = options.voice ? std::string(trim(*options.voice)) : std::string();
    if (voice.empty()) {
        // A voice that is missing or blank is chosen by model; an unknown or empty model gets the
        // standard neural voice.
        const std::string_view model = trim(options.model);
        voice = model == "mai-voice-2"         ? "ro-RO-Elena:MAI-Voice-2"
                : model == "mai-voice-2-flash" ? "ro-RO-Elena:MAI-Voice-2-Flash"
                                               : "ro-RO-AlinaNeural";
    }
    // Other rates are replaced by 24000 and not refused. The same value selects the output format
    // and is handed to the stream, so the caller has to take the rate from the stream, not from
    // its own options.
    const std::uint32_t rate = options.sample_rate == 8000 || options.sample_rate == 16000 ||
                                       options.sample_rate == 22050 || options.sample_rate == 44100 ||
                                       options.sample_rate == 48000
                                   ? options.sample_rate
                                   : 24000;
    http::Request r = req(http::Method::post, "/cognitiveservices/v1");
    r.headers.push_back({"Content-Type", "application/ssml+xml"});
    r.headers.push_back({"X-Microsoft-OutputFormat", std::string(format_of(rate))});
    r.body = ssml(text, voice, options.language, speed_);
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(r));
    if (!res) {
        AppError e = explain(std::move(res.error()));
        // A 400 for a MAI voice is explained as a region problem, because those voices exist only
        // in some regions. Standard voices keep the plain error, where that hint would mislead.
        if (e.message.find("(400)") != std::string::npos && family_of(voice) != "neural")
            e.reword(i18n::Phrase(kMaiRegion, voice, region_, e.said()));
        co_return fail(std::move(e));
    }
    co_return http::pcm16_stream(ex, std::string(kName), std::move(*res), rate, options_.stream);
}

// The model argument is a family name here; without one, voices of all families are returned.
Task<std::vector<VoiceOption>> AzureSpeech::list_voices(std::optional<std::string> model) {
    http::Request r = req(http::Method::get, "/cognitiveservices/voices/list");
    r.timeout = std::chrono::seconds(15);
    auto list = co_await http::send_json(kName, client_, std::move(r));
    if (!list) co_return fail(explain(std::move(list.error())));
    co_return filter_family(romanian_voices(*list), model);
}

// The families are fixed in the code, so no request is made and no key is needed.
Task<std::vector<ModelOption>> AzureSpeech::list_models() { co_return tts_models(); }

// The region enters the host name as it stands. clean_region allows only letters and digits, so a
// value from there can't add a dot or slash that would point to another host.
std::string default_base(std::string_view region) {
    return "https://" + std::string(region) + ".tts.speech.microsoft.com";
}

// Blank input means westeurope. " WestEurope " becomes "westeurope", but "West Europe" is refused
// for its inner space, as is anything above 40 characters.
Result<std::string> clean_region(std::string_view stored) {
    const std::string_view trimmed = util::trim(stored);
    if (trimmed.empty()) return std::string("westeurope");
    const std::string region = lower_ascii(trimmed);
    const bool ok = region.size() <= 40 && std::all_of(region.begin(), region.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                    });
    if (!ok) return fail(ErrorCode::invalid_input, i18n::Phrase(kBadRegion, region));
    return region;
}

std::string region_account() { return std::string(secrets::kAzureSpeechRegion); }

// Works in one pass, so the & of an inserted "&lt;" isn't escaped again. Both kinds of quote are
// covered because ssml also uses the result inside attributes. Bytes of multi-byte UTF-8
// characters never equal these signs and pass through whole.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string ssml(std::string_view text, std::string_view voice, const std::optional<std::string>& language,
                 float speed) {
    std::string lang;
    // The locale in the voice id wins over the language option: "ro-RO-AlinaNeural" gives "ro-RO".
    // An id without a dash at the third place, such as "fil-PH-…", falls back to the option and
    // then to Romanian.
    if (voice.size() >= 5 && whole_chars(voice, 5) && voice[2] == '-') lang = std::string(voice.substr(0, 5));
    else if (language) lang = *language;
    else lang = "ro-RO";
    // Escaping comes before the prosody tags are added; the other way round the tags would be read
    // out as text.
    std::string body = xml_escape(text);
    if (speed_differs(speed)) {
        // Speeds are held between 0.5 and 2, so 3.0 is sent as "2" and 1.25 stays "1.25".
        const double rate = two_decimals(static_cast<double>(std::clamp(speed, 0.5f, 2.0f)));
        body = "<prosody rate='" + plain_number(rate) + "'>" + body + "</prosody>";
    }
    const std::string l = xml_escape(lang);
    return "<speak version='1.0' xml:lang='" + l + "'><voice xml:lang='" + l + "' name='" + xml_escape(voice) + "'>" +
           body + "</voice></speak>";
}

// Case doesn't matter, and every id without a MAI ending counts as neural:
// "ro-RO-Radu:MAI-Voice-2" gives "mai-voice-2".
std::string family_of(std::string_view voice_id) {
    const std::string id = lower_ascii(voice_id);
    if (id.ends_with(":mai-voice-2-flash")) return "mai-voice-2-flash";
    if (id.ends_with(":mai-voice-2")) return "mai-voice-2";
    return "neural";
}

// The family is compared exactly with what family_of returns, so an unknown name leaves an empty
// list, while a blank one keeps all voices.
std::vector<VoiceOption> filter_family(std::vector<VoiceOption> voices, const std::optional<std::string>& family) {
    if (!family || is_blank(*family)) return voices;
    std::erase_if(voices, [&](const VoiceOption& v) { return family_of(v.id) != *family; });
    return voices;
}

// Keeps voices whose main locale is ro-RO and voices that list it as a secondary one. The first
// group comes before the second, and each keeps the service's order. Anything but an array gives
// an empty list.
std::vector<VoiceOption> romanian_voices(const json::Value& list) {
    std::vector<VoiceOption> primary;
    std::vector<VoiceOption> secondary;
    if (!list.is_array()) return primary;
    auto nonempty = [](const json::Value& e, const char* key) -> std::optional<std::string> {
        const auto& m = member(e, key);
        if (m.is_string() && !m.get<std::string>().empty()) return m.get<std::string>();
        return std::nullopt;
    };
    for (const auto& e : list) {
        auto id = nonempty(e, "ShortName");
        // Without an id a voice can't be requested, so the entry is dropped.
        if (!id) continue;
        const auto locale = nonempty(e, "Locale");
        bool in_secondary = false;
        if (const auto& s = member(e, "SecondaryLocaleList"); s.is_array())
            for (const auto& l : s) in_secondary = in_secondary || (l.is_string() && l.get<std::string>() == "ro-RO");
        const bool main_locale = locale == "ro-RO";
        if (!main_locale && !in_secondary) continue;
        VoiceOption v;
        v.id = *id;
        // The local name is preferred, then the display name, then the id, so the name is never
        // empty.
        v.name = nonempty(e, "LocalName").value_or(nonempty(e, "DisplayName").value_or(*id));
        const std::string family = family_of(*id);
        if (family != "neural") v.name = fmt::format("{} ({})", v.name, family == "mai-voice-2-flash" ? "MAI Flash" : "MAI HD");
        if (const auto& st = member(e, "Status"); st.is_string() && lower_ascii(st.get<std::string>()) == "preview")
            v.name += " · previzualizare";
        // A voice accepted through its secondary list keeps its own main locale here; ro-RO fills
        // in only when the service gave none.
        v.language = locale.value_or("ro-RO");
        // Lower case matches the "female" and "male" of the built-in table.
        if (auto g = nonempty(e, "Gender")) v.gender = lower_ascii(*g);
        (main_locale ? primary : secondary).push_back(std::move(v));
    }
    for (auto& v : secondary) primary.push_back(std::move(v));
    return primary;
}

std::vector<ModelOption> tts_models() {
    return {opt("neural", kNeural.get()), opt("mai-voice-2-flash", kMaiFlash.get()), opt("mai-voice-2", kMai.get())};
}

// Builds the list from the table alone, so it works without a key or a connection.
std::vector<VoiceOption> static_voices() {
    std::vector<VoiceOption> out;
    for (const auto& v : kStaticVoices)
        out.push_back(VoiceOption{std::string(v.id), std::string(v.name), std::string("ro-RO"), std::string(v.gender),
                                  std::nullopt});
    return out;
}

}  // namespace vortell::providers::azure
