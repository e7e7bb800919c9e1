/*
 * Turns one finished utterance into text through a live Gladia session: an HTTP POST opens the
 * session, its answer names a WebSocket, and the audio goes over that socket while results are
 * collected. The JSON helpers build the POST body from the agent's options, and the text helper
 * reduces what the receiver gathered to one string. A call keeps its session state in local
 * variables and only reads the members, so calls don't disturb each other. The sample rate is
 * chosen once, before the POST, because the session body and the audio frames must agree on it.
 */
#include "providers/gladia.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/speech_socket.h"
#include "providers/utterance_exchange.h"

namespace vortell::providers::gladia {

namespace ws = platform::ws;
using i18n::Text;

namespace {

constexpr std::size_t kMaxVocabulary = 100;
constexpr std::string_view kStopRecording = R"({"type":"stop_recording"})";

// The placeholder takes the error text already built from the HTTP status, so the hint is added
// after the service's own explanation and doesn't replace it.
constexpr Text kModelHint{"{} Verifică modelul și limba agentului (româna merge doar cu solaria-1).",
                          "{} Check the agent's model and language (Romanian only works with solaria-1).",
                          "{} Controlla il modello e la lingua dell'agente (il rumeno funziona solo con solaria-1).",
                          "{} Comprueba el modelo y el idioma del agente (el rumano solo funciona con solaria-1)."};
constexpr Text kNoUrl{"Gladia nu a întors adresa sesiunii.", "Gladia didn't return the session address.",
                      "Gladia non ha restituito l'indirizzo della sessione.", "Gladia no ha devuelto la dirección de la sesión."};
constexpr Text kUnsafeUrl{"Gladia a întors o adresă de sesiune nesigură.", "Gladia returned an unsafe session address.",
                          "Gladia ha restituito un indirizzo di sessione non sicuro.",
                          "Gladia ha devuelto una dirección de sesión no segura."};
constexpr Text kInvalidAddress{"Gladia: adresă invalidă: {}", "Gladia: invalid address: {}",
                               "Gladia: indirizzo non valido: {}", "Gladia: dirección no válida: {}"};
constexpr Text kConnectTimeout{"Gladia nu a răspuns la timp la conectare.", "Gladia didn't respond in time when connecting.",
                               "Gladia non ha risposto in tempo durante la connessione.",
                               "Gladia no ha respondido a tiempo durante la conexión."};
constexpr Text kCannotConnect{"Nu mă pot conecta la Gladia: {}", "Can't connect to Gladia: {}",
                              "Impossibile connettersi a Gladia: {}", "No se puede conectar con Gladia: {}"};
constexpr Text kSendFailed{"Audio-ul nu a putut fi trimis la Gladia: {}", "Couldn't send the audio to Gladia: {}",
                           "Impossibile inviare l'audio a Gladia: {}", "No se ha podido enviar el audio a Gladia: {}"};
constexpr Text kStaticModel{
    "Recomandat · în timp real, peste 100 de limbi, inclusiv româna · cuvinte de recunoscut cu intensitate",
    "Recommended · real time, over 100 languages, including Romanian · words to recognize with intensity",
    "Consigliato · in tempo reale, oltre 100 lingue, rumeno compreso · parole da riconoscere con intensità",
    "Recomendado · en tiempo real, más de 100 idiomas, rumano incluido · palabras que reconocer con intensidad"};

// Holds pointers to the texts above, which works because they have static storage; a local Text
// here would leave a dangling pointer.
const speech_socket::ConnectTexts kTexts{"Gladia", &kInvalidAddress, &kConnectTimeout, &kCannotConnect};

double intensity(float weight) {
    const double w = static_cast<double>(std::clamp(weight / 2.0f, 0.1f, 1.0f));
    return std::round(w * 100.0) / 100.0;
}

}  // namespace

json::Value vocabulary(const SttOptions& options) {
    json::Value out = json::Value::array();
    std::set<std::string> seen;
    for (const SttKeyword& k : options.keywords) {
        // The limit counts accepted entries, so skipped keywords don't use up places.
        if (out.size() >= kMaxVocabulary) break;
        // Written as a negated comparison so that a NaN weight is skipped too, along with zero and
        // negative ones.
        if (!(k.weight > 0.0f)) continue;
        std::string value = speech_socket::collapse_spaces(k.text);
        // The folded form serves only as the key for finding repeats; the entry keeps its own
        // spelling. The first keyword with a positive weight wins, and a later repeat is dropped
        // even if its weight is higher.
        if (value.empty() || !seen.insert(util::ro_fold(value)).second) continue;
        out.push_back({{"intensity", intensity(k.weight)}, {"value", std::move(value)}});
    }
    return out;
}

json::Value init_body(const SttOptions& options, std::uint32_t rate_hz) {
    json::Value body = json::Value::object();
    body["bit_depth"] = 16;
    body["channels"] = 1;
    body["encoding"] = "wav/pcm";
    // Without a language the list stays an empty array. With one, it holds just the lower-case
    // prefix, so "ro-RO" is sent as "ro".
    json::Value languages = json::Value::array();
    if (options.language) languages.push_back(http::iso639_1(*options.language));
    body["language_config"] = {{"code_switching", false}, {"languages", std::move(languages)}};
    body["messages_config"] = {{"receive_acknowledgments", false},
                               {"receive_final_transcripts", true},
                               {"receive_lifecycle_events", true},
                               {"receive_partial_transcripts", false},
                               {"receive_post_processing_events", true},
                               {"receive_pre_processing_events", false},
                               {"receive_realtime_processing_events", false},
                               {"receive_speech_events", false}};
    // The trimmed model is a view into the options, hence the copy into a string below; a blank
    // model falls back to the default.
    const std::string_view model = trim(options.model);
    body["model"] = model.empty() ? std::string(kDefaultModel) : std::string(model);
    // The whole block is left out when no keyword survives the filter, so custom vocabulary is
    // never switched on with an empty list.
    if (json::Value vocab = vocabulary(options); !vocab.empty()) {
        body["realtime_processing"] = {
            {"custom_vocabulary", true},
            {"custom_vocabulary_config", {{"default_intensity", 0.5}, {"vocabulary", std::move(vocab)}}}};
    }
    body["sample_rate"] = rate_hz;
    return body;
}

// Rates outside the list fall back to 16000; for example 24000 gives 16000 and 44100 stays.
std::uint32_t session_rate(std::uint32_t rate_hz) {
    switch (rate_hz) {
        case 8000:
        case 16000:
        case 32000:
        case 44100:
        case 48000: return rate_hz;
        default: return 16000;
    }
}

std::vector<ModelOption> static_models() {
    return {ModelOption{std::string(kDefaultModel), std::string(kDefaultModel), kStaticModel.str(), ModelSource::static_list}};
}

std::string collected_text(const std::vector<std::string>& finals, const std::optional<std::string>& full) {
    // A full transcript replaces the finals and isn't added to them, otherwise the text would
    // appear twice. Without one, finals " Bună ", "" and "ziua" give "Bună ziua".
    if (full && !is_blank(*full)) return std::string(trim(*full));
    std::string out;
    for (const std::string& f : finals) {
        const std::string_view t = trim(f);
        if (t.empty()) continue;
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

// The base is read from the options before they are moved; this holds because base_ is declared
// before options_, and members are initialised in declaration order.
Gladia::Gladia(std::string key, http::Client client, GladiaOptions options)
    : base_(options.test_base_url.empty() ? std::string(kDefaultBase) : options.test_base_url),
      key_(std::move(key)),
      client_(std::move(client)),
      options_(std::move(options)) {}

// Trailing slashes are stripped from the base, so the path must bring its own leading slash.
http::Request Gladia::req(http::Method method, std::string_view path) const {
    http::Request r{.method = method, .url = strip_slashes(base_) + std::string(path)};
    r.headers.push_back(http::key_header("x-gladia-key", key_));
    return r;
}

Task<std::vector<ModelOption>> Gladia::list_models() { co_return static_models(); }

// Both parameters are references that are read again after the first suspension, so the caller
// must keep them alive until the task finishes. Empty audio returns an empty transcript without
// opening a session.
Task<Transcript> Gladia::transcribe(const AudioPcm16& audio, const SttOptions& options) {
    if (audio.samples.empty()) co_return Transcript{};
    const std::uint32_t rate = session_rate(audio.sample_rate);

    http::Request init = req(http::Method::post, "/v2/live");
    init.headers.push_back({"Content-Type", "application/json"});
    init.body = json::dump(init_body(options, rate));
    init.timeout = std::chrono::seconds(15);
    auto session = co_await http::send_json("Gladia", client_, std::move(init));
    if (!session) {
        AppError e = std::move(session.error());
        // The error code alone doesn't tell these statuses apart from other refusals, so the
        // status is looked up in the message, where http::status_error writes it in parentheses in
        // every language.
        if (e.message.find("(400)") != std::string::npos || e.message.find("(422)") != std::string::npos)
            e.reword(i18n::Phrase(kModelHint, e.said()));
        co_return fail(std::move(e));
    }
    const json::Value& url_value = member(*session, "url");
    if (!url_value.is_string()) co_return fail(ErrorCode::provider, i18n::Phrase(kNoUrl));
    std::string url = url_value.get<std::string>();
    // A bare path is completed with the WebSocket form of the configured base, before the address
    // check, so the check sees the final address.
    if (url.starts_with("/")) url = speech_socket::ws_base(base_) + url;
    // The service chooses where the audio goes: only to a WebSocket, and only over TLS when the
    // configured service is reached over TLS.
    if (!speech_socket::stream_address_ok(url, strip_slashes(base_))) co_return fail(ErrorCode::provider, i18n::Phrase(kUnsafeUrl));

    auto opened = co_await speech_socket::open(std::move(url), std::nullopt, kTexts, options_.connect_limit);
    if (!opened) co_return fail(std::move(opened.error().error));
    ws::Connection& conn = *opened->conn;

    // The stop message is handed over with the frames, and the rate is the one sent in the session
    // body.
    speech_socket::Outbox outbox(speech_socket::audio_frames(std::nullopt, audio, rate, 100, std::string(kStopRecording)));
    exchange::GladiaReceiver rx(options_.message_limit);
    const auto sent = co_await speech_socket::exchange(conn, outbox, rx, *options_.clock);

    // The receiver's error is looked at before the send state, so a reason given by the service
    // wins over a failed send.
    if (rx.error()) {
        conn.cancel();
        co_return fail(*rx.error());
    }
    // A failed send is fatal only when nothing was collected; otherwise the text received so far
    // is still returned.
    if (sent == speech_socket::Outbox::State::failed) {
        if (!rx.collected_any()) {
            conn.cancel();
            co_return fail(ErrorCode::network, i18n::Phrase(kSendFailed, outbox.error()));
        }
    } else {
        conn.close(1000);
    }
    Transcript t;
    t.text = collected_text(rx.finals(), rx.full_transcript());
    // The duration comes from the caller's audio, not from the service's answer.
    t.audio_ms = audio.duration_ms();
    co_return t;
}

}  // namespace vortell::providers::gladia
