/*
 * Keeps the provider table as compile-time data and answers questions about it by id. The table is
 * constant and has static storage, so the span and the pointers handed out stay valid for the
 * whole run, and nothing has to be loaded or freed. `get` does the one search; `require` turns its
 * null into an error, and `require_keyed` adds the reasons why a known provider takes no key.
 * Names and descriptions are turned into strings at the call, not kept ready in one language. A
 * `static_assert` stops the build when a row breaks the rules that the lookups count on.
 */
#include "core/catalog.h"

#include <array>

namespace vortell::catalog {
namespace {

using G = ProviderGroup;
using A = ProviderAuth;
using i18n::Text;

// The flags stand in the order llm, stt, tts: `kSttTts` is {false, true, true}, speech in both
// directions and no language model. All three fields are `bool`, so two swapped values would still
// compile, and `table_is_sound` doesn't look at them.
constexpr ProviderCapabilities kLlm{true, false, false};
constexpr ProviderCapabilities kStt{false, true, false};
constexpr ProviderCapabilities kTts{false, false, true};
constexpr ProviderCapabilities kSttTts{false, true, true};
constexpr ProviderCapabilities kAll{true, true, true};
constexpr ProviderCapabilities kLlmStt{true, true, false};
// For a row that serves none of the three stages, as the one in the noise group.
constexpr ProviderCapabilities kNone{false, false, false};

// Both constants are the same empty value; the name tells which optional column of a row it fills.
// `kNoPage` leaves `key_url` empty; `kOwnName` leaves `display_text` empty, which makes
// `display_name` fall back to `name`.
constexpr std::nullopt_t kNoPage = std::nullopt;
constexpr std::nullopt_t kOwnName = std::nullopt;

// Columns: id, name, group, auth, capabilities, STT without Romanian, TTS without Romanian,
// coming soon, requires key, key page, description, display name by language.
constexpr std::array<ProviderSpec, 22> kTable = {{
    {"openai", "OpenAI", G::llm, A::api_key, kAll, false, false, false, true,
     "https://platform.openai.com/api-keys",
     Text{"GPT, transcriere și voce", "GPT, transcription and voice", "GPT, trascrizione e voce",
          "GPT, transcripción y voz"},
     kOwnName},
    {"anthropic", "Anthropic", G::llm, A::api_key, kLlm, false, false, false, true,
     "https://console.anthropic.com/settings/keys", Text{"Claude", "Claude", "Claude", "Claude"},
     kOwnName},
    {"gemini", "Google Gemini", G::llm, A::api_key, kAll, false, false, false, true,
     "https://aistudio.google.com/app/apikey",
     Text{"Gemini Flash, transcriere și voce (aceeași cheie)",
          "Gemini Flash, transcription and voice (same key)",
          "Gemini Flash, trascrizione e voce (stessa chiave)",
          "Gemini Flash, transcripción y voz (la misma clave)"},
     kOwnName},
    {"chatgpt", "ChatGPT (abonament)", G::llm, A::chatgpt, kLlm, false, false, false, false,
     kNoPage,
     Text{"Modelele GPT din abonamentul ChatGPT Plus sau Pro, fără cheie API",
          "GPT models from your ChatGPT Plus or Pro subscription, no API key",
          "I modelli GPT dell'abbonamento ChatGPT Plus o Pro, senza chiave API",
          "Los modelos GPT de la suscripción ChatGPT Plus o Pro, sin clave API"},
     Text{"ChatGPT (abonament)", "ChatGPT (subscription)", "ChatGPT (abbonamento)",
          "ChatGPT (suscripción)"}},
    {"groq", "Groq", G::llm, A::api_key, kLlmStt, false, false, false, true,
     "https://console.groq.com/keys",
     Text{"Llama rapid în cloud, Whisper", "Fast Llama in the cloud, Whisper",
          "Llama veloce nel cloud, Whisper", "Llama rápido en la nube, Whisper"},
     kOwnName},
    {"deepseek", "DeepSeek", G::llm, A::api_key, kLlm, false, false, false, true,
     "https://platform.deepseek.com/api_keys",
     Text{"DeepSeek V4 Flash și Pro", "DeepSeek V4 Flash and Pro", "DeepSeek V4 Flash e Pro",
          "DeepSeek V4 Flash y Pro"},
     kOwnName},
    {"deepgram", "Deepgram", G::voice, A::api_key, kSttTts, false, true, false, true,
     "https://console.deepgram.com/",
     Text{"STT și TTS · vocile (TTS) fără română", "STT and TTS · voices (TTS) without Romanian",
          "STT e TTS · voci (TTS) senza rumeno", "STT y TTS · voces (TTS) sin rumano"},
     kOwnName},
    {"elevenlabs", "ElevenLabs", G::voice, A::api_key, kTts, false, false, false, true,
     "https://elevenlabs.io/app/settings/api-keys",
     Text{"Voci naturale", "Natural voices", "Voci naturali", "Voces naturales"}, kOwnName},
    {"cartesia", "Cartesia", G::voice, A::api_key, kTts, false, false, false, true,
     "https://play.cartesia.ai/keys",
     Text{"Voci Sonic cu latență mică, 44 de limbi, inclusiv româna",
          "Low-latency Sonic voices, 44 languages including Romanian",
          "Voci Sonic a bassa latenza, 44 lingue, rumeno incluso",
          "Voces Sonic de baja latencia, 44 idiomas, rumano incluido"},
     kOwnName},
    {"azure_speech", "Azure Speech", G::voice, A::api_key, kTts, false, false, false, true,
     "https://portal.azure.com/#create/Microsoft.CognitiveServicesSpeechServices",
     Text{"Voci neurale românești, ieftine (cheie + regiune)",
          "Affordable Romanian neural voices (key + region)",
          "Voci neurali rumene economiche (chiave + regione)",
          "Voces neuronales rumanas económicas (clave + región)"},
     kOwnName},
    {"gladia", "Gladia", G::voice, A::api_key, kStt, false, false, false, true,
     "https://app.gladia.io/apikeys",
     Text{"Transcriere Solaria în timp real, peste 100 de limbi, inclusiv româna",
          "Real-time Solaria transcription, over 100 languages including Romanian",
          "Trascrizione Solaria in tempo reale, oltre 100 lingue, rumeno incluso",
          "Transcripción Solaria en tiempo real, más de 100 idiomas, rumano incluido"},
     kOwnName},
    {"soniox", "Soniox", G::voice, A::api_key, kStt, false, false, false, true,
     "https://console.soniox.com/",
     Text{"Transcriere în timp real, peste 60 de limbi, inclusiv româna",
          "Real-time transcription, over 60 languages including Romanian",
          "Trascrizione in tempo reale, oltre 60 lingue, rumeno incluso",
          "Transcripción en tiempo real, más de 60 idiomas, rumano incluido"},
     kOwnName},
    {"rime", "Rime", G::voice, A::api_key, kTts, false, true, false, true,
     "https://app.rime.ai/tokens/",
     Text{"Voci expresive Coda și Mist · fără română (engleză, spaniolă, franceză, germană și "
          "altele)",
          "Expressive Coda and Mist voices · no Romanian (English, Spanish, French, German and "
          "others)",
          "Voci espressive Coda e Mist · senza rumeno (inglese, spagnolo, francese, tedesco e "
          "altre)",
          "Voces expresivas Coda y Mist · sin rumano (inglés, español, francés, alemán y otros)"},
     kOwnName},
    {"sarvam", "Sarvam AI", G::voice, A::api_key, kSttTts, true, true, false, true,
     "https://dashboard.sarvam.ai/key-management",
     Text{"Voce și transcriere pentru limbile Indiei · fără română",
          "Voice and transcription for Indian languages · no Romanian",
          "Voce e trascrizione per le lingue dell'India · senza rumeno",
          "Voz y transcripción para los idiomas de la India · sin rumano"},
     kOwnName},
    {"hume", "Hume AI", G::voice, A::api_key, kTts, false, false, true, true, kNoPage,
     Text{"Indisponibil: Hume a oprit API-ul de voce Octave pe 13 nov. 2026",
          "Unavailable: Hume shut down the Octave voice API on 13 Nov 2026",
          "Non disponibile: Hume ha chiuso l'API vocale Octave il 13 nov. 2026",
          "No disponible: Hume cerró la API de voz Octave el 13 nov. 2026"},
     kOwnName},
    {"neets", "Neets.ai", G::voice, A::api_key, kTts, false, false, true, true, kNoPage,
     Text{"Indisponibil: serviciul și documentația nu mai răspund (nov. 2026)",
          "Unavailable: the service and its docs no longer respond (Nov 2026)",
          "Non disponibile: il servizio e la documentazione non rispondono più (nov. 2026)",
          "No disponible: el servicio y la documentación ya no responden (nov. 2026)"},
     kOwnName},
    {"aicoustics", "AI-Coustics", G::noise, A::api_key, kNone, false, false, true, true, kNoPage,
     Text{"Curățarea zgomotului înainte de transcriere. În curând: cere biblioteca lor nativă cu "
          "licență și contorizare online (de la 135 $/lună după 30 de zile de probă); API-ul "
          "cloud lucrează doar pe fișiere, nu în timp real",
          "Noise cleanup before transcription. Coming soon: it requires their licensed native "
          "library with online metering (from $135/month after a 30-day trial); the cloud API "
          "works only on files, not in real time",
          "Pulizia del rumore prima della trascrizione. In arrivo: richiede la loro libreria "
          "nativa con licenza e conteggio online (da 135 $/mese dopo 30 giorni di prova); l'API "
          "cloud lavora solo su file, non in tempo reale",
          "Limpieza del ruido antes de la transcripción. Próximamente: requiere su biblioteca "
          "nativa con licencia y medición en línea (desde 135 $/mes tras 30 días de prueba); la "
          "API en la nube solo trabaja con archivos, no en tiempo real"},
     kOwnName},
    {"local_openai", "LLM local", G::local, A::none, kLlm, false, false, false, false, kNoPage,
     Text{"Ollama, LM Studio sau alt server compatibil OpenAI",
          "Ollama, LM Studio or another OpenAI-compatible server",
          "Ollama, LM Studio o un altro server compatibile con OpenAI",
          "Ollama, LM Studio u otro servidor compatible con OpenAI"},
     Text{"LLM local", "Local LLM", "LLM locale", "LLM local"}},
    {"local_whisper", "Whisper local", G::local, A::none, kStt, false, false, false, false,
     kNoPage,
     Text{"whisper.cpp integrat, modele descărcate", "Built-in whisper.cpp, downloaded models",
          "whisper.cpp integrato, modelli scaricati", "whisper.cpp integrado, modelos descargados"},
     Text{"Whisper local", "Local Whisper", "Whisper locale", "Whisper local"}},
    {"local_piper", "Piper", G::local, A::none, kTts, false, false, false, false, kNoPage,
     Text{"Voci românești Piper, descărcate", "Romanian Piper voices, downloaded",
          "Voci rumene Piper, scaricate", "Voces rumanas Piper, descargadas"},
     kOwnName},
    {"local_supertonic", "Supertonic", G::local, A::none, kTts, false, false, false, false,
     kNoPage,
     Text{"10 voci românești Supertonic 3, descărcate",
          "10 Romanian Supertonic 3 voices, downloaded", "10 voci rumene Supertonic 3, scaricate",
          "10 voces rumanas Supertonic 3, descargadas"},
     kOwnName},
    {"local_kokoro", "Kokoro", G::local, A::none, kTts, false, true, false, false, kNoPage,
     Text{"54 de voci Kokoro în 9 limbi, fără română, descărcate",
          "54 Kokoro voices in 9 languages, no Romanian, downloaded",
          "54 voci Kokoro in 9 lingue, senza rumeno, scaricate",
          "54 voces Kokoro en 9 idiomas, sin rumano, descargadas"},
     kOwnName},
}};

// The table's invariants, checked where the table is compiled.
constexpr bool table_is_sound() {
    // Rows are filled by position and their four flags stand side by side: false, true, false,
    // true in the `deepgram` row mean Romanian in speech-to-text, none in its voices, usable now,
    // key required. The two Romanian flags take no part in the checks below, so a changed row
    // needs its columns counted against the list above the table.
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        const ProviderSpec& p = kTable[i];
        // An equality, so it fails both ways: a key required without `api_key`, and `api_key`
        // without a required key. It also catches a row removed while the array size stays 22: the
        // last entry is then value-initialized, with `api_key` (the first enumerator) and
        // `requires_key` false.
        if (p.requires_key != (p.auth == A::api_key)) return false;
        if (p.coming_soon && p.key_url) return false;
        // A usable provider that takes a key must name the page where one is made, so code that
        // got its entry from `require_keyed` can count on `key_url` being set. Coming-soon rows
        // are excused: `hume` requires a key, has no page and passes.
        if (p.requires_key && !p.coming_soon && !p.key_url) return false;
        // Where a name varies by language, its first form must equal `name`, or the two would
        // disagree: `chatgpt` has “ChatGPT (abonament)” in both places. Changing one means
        // changing the other. Rows without `display_text` skip the test.
        if (p.display_text && p.display_text->forms[0] != p.name) return false;
        // Ids are compared byte for byte, so one spelling is enforced: capitals, digits, hyphens
        // and spaces are all refused. `local_openai` passes; `Local-OpenAI` would fail at its
        // first letter.
        for (char ch : p.id) {
            if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
        }
        // Starting at i + 1 compares each pair of rows once, 231 pairs for 22 rows. A repeated id
        // must not get in: `get` stops at its first match, so the later row could never be reached
        // by id.
        for (std::size_t j = i + 1; j < kTable.size(); ++j) {
            if (kTable[j].id == p.id) return false;
        }
    }
    return true;
}
// Costs nothing at start-up, and makes a bad row a build error instead of a wrong answer at run
// time. The failure names this assertion and not the row, so look first at the row just edited.
static_assert(table_is_sound());

// Only the subject of a sentence: `require` puts the id in it and `AppError::not_found` adds the
// rest. The id “foo” gives “The provider “foo”” and then “The provider “foo” doesn't exist.”
constexpr Text kProviderPhrase{"Furnizorul „{}”", "The provider “{}”", "Il fornitore “{}”",
                               "El proveedor «{}»"};
constexpr Text kChatGptAccount{
    "ChatGPT se conectează cu contul tău („Conectează-te cu ChatGPT”), nu cu o cheie API.",
    "ChatGPT connects with your account (“Connect with ChatGPT”), not with an API key.",
    "ChatGPT si collega con il tuo account (“Collegati con ChatGPT”), non con una chiave API.",
    "ChatGPT se conecta con tu cuenta («Conectar con ChatGPT»), no con una clave API."};
// Takes the display name, not the id: `local_whisper` reads in English “Local Whisper runs locally
// and doesn't use an API key.”
constexpr Text kRunsLocally{"{} rulează local și nu folosește o cheie API.",
                            "{} runs locally and doesn't use an API key.",
                            "{} funziona in locale e non usa una chiave API.",
                            "{} se ejecuta localmente y no usa una clave API."};

}  // namespace

// Hands out the table itself, not a copy: an entry reached here has the same address as the one
// `get` returns for its id.
std::span<const ProviderSpec> all() { return kTable; }

// A plain scan from the first row, at most 22 comparisons, so there is no index to keep in step
// with the table. No row has an empty id, so an empty `id` gives null.
const ProviderSpec* get(std::string_view id) {
    for (const ProviderSpec& p : kTable) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

Result<const ProviderSpec*> require(std::string_view id) {
    if (const ProviderSpec* p = get(id)) return p;
    // The id is shown as it was given, since there is no entry to take a display name from.
    return fail(AppError::not_found(i18n::format(kProviderPhrase, id)));
}

Result<const ProviderSpec*> require_keyed(std::string_view id) {
    // An unknown id leaves the function here, so `p` is not null in the checks below.
    const ProviderSpec* p = VT_TRY(require(id));
    // Must come before the key test: coming-soon rows such as `hume` have `requires_key` set, and
    // without this line they would be returned as providers that can take a key.
    if (p->coming_soon) return fail(AppError::coming_soon(display_name(*p)));
    // Must come before the general test below: `chatgpt` has no `requires_key` either, and would
    // otherwise be told that it runs locally.
    if (p->auth == A::chatgpt) return fail(AppError::invalid(kChatGptAccount.str()));
    // With the account sign-in handled above, what is left without a key has `auth` none; in this
    // table those are the rows of the local group, which is what makes the message true. A keyless
    // cloud row would need a message of its own.
    if (!p->requires_key) return fail(AppError::invalid(i18n::format(kRunsLocally, display_name(*p))));
    return p;
}

// The string is made for the language in use at the call, so a caller that keeps it keeps the old
// wording after a language switch. `local_openai` gives “Local LLM” in English and “LLM locale” in
// Italian.
std::string display_name(const ProviderSpec& spec) {
    if (spec.display_text) return spec.display_text->str();
    return std::string(spec.name);
}

// Has no way to report an unknown id, so it suits labels only; a caller that must know whether the
// provider exists uses `get` or `require`.
std::string display_name_of(std::string_view id) {
    if (const auto* spec = get(id)) return display_name(*spec);
    return std::string(id);
}

// Needs no fallback, unlike the name: `description_text` isn't optional, so each row brings its
// own.
std::string description(const ProviderSpec& spec) { return spec.description_text.str(); }

}  // namespace vortell::catalog
