/*
 * Transcribes one utterance over a WebSocket opened for that call, and lists models over plain
 * HTTP. `transcribe` picks a rate, connects, queues the start request with the audio, runs the
 * exchange and then judges the result by the state left in the receiver and the outbox.
 * `parse_message` sorts one server message into an error, a batch of tokens or the end of the
 * session. Text comes as final or pending, and that split decides what ends up in the transcript.
 */
#include "providers/soniox.h"

#include <cmath>
#include <set>

#include "core/i18n.h"
#include "platform/http/http.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/utterance_exchange.h"

namespace vortell::providers::soniox {

namespace asio = boost::asio;
namespace ws = platform::ws;
using i18n::Text;

namespace {

constexpr std::size_t kMaxTerms = 200;
// A limit on all terms together, not on one term.
constexpr std::size_t kMaxTermChars = 6000;

constexpr Text kInvalidAddress{"Soniox: adresă invalidă: {}", "Soniox: invalid address: {}",
                               "Soniox: indirizzo non valido: {}", "Soniox: dirección no válida: {}"};
constexpr Text kBadKey{"Cheia Soniox conține caractere invalide.", "The Soniox key contains invalid characters.",
                       "La chiave Soniox contiene caratteri non validi.",
                       "La clave de Soniox contiene caracteres no válidos."};
constexpr Text kConnectTimeout{"Soniox nu a răspuns la timp la conectare.", "Soniox didn't respond in time when connecting.",
                               "Soniox non ha risposto in tempo durante la connessione.",
                               "Soniox no ha respondido a tiempo durante la conexión."};
constexpr Text kCannotConnect{"Nu mă pot conecta la Soniox: {}", "Can't connect to Soniox: {}",
                              "Impossibile connettersi a Soniox: {}", "No se puede conectar con Soniox: {}"};
constexpr Text kSendFailed{"Audio-ul nu a putut fi trimis la Soniox: {}", "Couldn't send the audio to Soniox: {}",
                           "Impossibile inviare l'audio a Soniox: {}", "No se ha podido enviar el audio a Soniox: {}"};
constexpr Text kAliasFor{"alias pentru {}", "alias for {}", "alias di {}", "alias de {}"};
constexpr Text kStaticModel{
    "Recomandat · în timp real, peste 60 de limbi, inclusiv româna · cuvinte de recunoscut ca context",
    "Recommended · real time, over 60 languages, including Romanian · words to recognize as context",
    "Consigliato · in tempo reale, oltre 60 lingue, rumeno compreso · parole da riconoscere come contesto",
    "Recomendado · en tiempo real, más de 60 idiomas, rumano incluido · palabras que reconocer como contexto"};

const speech_socket::ConnectTexts kTexts{"Soniox", &kInvalidAddress, &kConnectTimeout, &kCannotConnect};

std::string language_hint(std::string_view language) {
    // Cuts at the first separator of either kind: "pt_BR" and "PT-br" both give "pt". With no
    // separator `cut` is npos and the whole tag is kept.
    const std::size_t cut = language.find_first_of("_-");
    std::string hint(language.substr(0, cut));
    for (char& c : hint)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return hint;
}

// The text of a session: the final text once the service finished, else final and pending text.
std::string collected_text(const exchange::SonioxReceiver& rx) {
    if (rx.finished()) return speech_socket::collapse_spaces(rx.final_text());
    // Reached when the session ended early, so words not yet confirmed are kept instead of lost.
    // Spaces are collapsed after joining, which also covers the seam between the two parts.
    return speech_socket::collapse_spaces(rx.final_text() + rx.pending_text());
}

}  // namespace

// ---- messages -------------------------------------------------------------------------------------

ServerMessage parse_message(std::string_view text) {
    json::Value v = json::parse_or_discarded(text);
    // Text that is not valid JSON is treated as null. No field is found in it, so it ends as
    // `Tokens` with two empty strings and does not break off the session.
    if (v.is_discarded()) v = nullptr;
    const json::Value& code = member(v, "error_code");
    // Errors are looked for first, so a message with both an error code and tokens counts as an
    // error and its text is dropped. A code that is negative or not an integer is ignored, and the
    // message is read for tokens.
    if (code.is_number_integer() || code.is_number_unsigned()) {
        const auto n = code.get<std::int64_t>();
        if (n >= 0) {
            const json::Value& m = member(v, "error_message");
            const json::Value& t = member(v, "error_type");
            const std::string type = t.is_string() ? t.get<std::string>() : std::string();
            // Rebuilds the error as the JSON body of an HTTP answer, so that `http::status_error`
            // can treat a failure on the socket like one from a normal request.
            json::Value body;
            body["error"] = {{"type", type}};
            if (m.is_string()) {  // none: the status says it all
                body["error"]["message"] = m;
                body["message"] = m;
            }
            return http::status_error("Soniox", static_cast<std::uint16_t>(n & 0xffff), json::dump(body));
        }
    }
    std::string final_text, pending;
    if (const json::Value& tokens = member(v, "tokens"); tokens.is_array()) {
        for (const json::Value& token : tokens) {
            const json::Value& t = member(token, "text");
            if (!t.is_string()) continue;
            const std::string& s = t.get_ref<const std::string&>();
            // These two are markers, not speech, and would otherwise show up in the transcript.
            if (s == "<end>" || s == "<fin>") continue;
            // A token without a true `is_final` counts as pending. Texts are joined with no
            // separator, so spacing comes from the tokens themselves: final "Hel" and pending "lo"
            // give "Hel" and "lo".
            const json::Value& is_final = member(token, "is_final");
            (is_final.is_boolean() && is_final.get<bool>() ? final_text : pending) += s;
        }
    }
    // The end message may carry last tokens, so its final text goes along. Pending text in that
    // message is dropped.
    if (const json::Value& f = member(v, "finished"); f.is_boolean() && f.get<bool>()) return Finished{std::move(final_text)};
    return Tokens{std::move(final_text), std::move(pending)};
}

// Keeps the caller's order, so when a limit is reached the earlier keywords are the ones sent.
std::vector<std::string> terms(const SttOptions& options) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::size_t chars = 0;
    for (const SttKeyword& k : options.keywords) {
        // Written as a negation so that a NaN weight is rejected too; `k.weight <= 0.0f` would let
        // it through.
        if (!(k.weight > 0.0f)) continue;
        std::string term = speech_socket::collapse_spaces(k.text);
        if (term.empty()) continue;
        // Duplicates leave before the counting, so they use up neither a place nor characters.
        if (!seen.insert(util::ro_fold(term)).second) continue;
        if (out.size() >= kMaxTerms) break;
        chars += scalar_count(term);
        // The term is counted before the test, so the one that crosses the limit is left out.
        // After 5990 characters a term of 10 still fits, while one of 15 makes 6005 and ends the
        // loop; shorter terms after it are not tried.
        if (chars > kMaxTermChars) break;
        out.push_back(std::move(term));
    }
    return out;
}

// Raw samples describe nothing about themselves, so format, channel count and rate are stated
// here. `rate_hz` must be the rate the audio frames are made with.
json::Value start_request(const SttOptions& options, std::uint32_t rate_hz) {
    json::Value body = json::Value::object();
    body["audio_format"] = "pcm_s16le";
    if (auto t = terms(options); !t.empty()) body["context"] = {{"terms", std::move(t)}};
    body["enable_endpoint_detection"] = false;
    // "en-US" is sent as "en"; a missing or blank language leaves the field out.
    if (options.language && !is_blank(*options.language)) body["language_hints"] = {language_hint(*options.language)};
    const std::string_view model = trim(options.model);
    body["model"] = model.empty() ? std::string(kDefaultModel) : std::string(model);
    body["num_channels"] = 1;
    body["sample_rate"] = rate_hz;
    return body;
}

std::vector<ModelOption> static_models() {
    return {ModelOption{std::string(kDefaultModel), std::string(kDefaultModel), kStaticModel.str(), ModelSource::static_list}};
}

// Keeps the models marked "real_time", since `transcribe` works over a live socket. Entries
// without a string id or mode are skipped, and an answer without a model array gives an empty
// list.
std::vector<ModelOption> realtime_models(const json::Value& answer) {
    std::vector<ModelOption> out;
    const json::Value& models = member(answer, "models");
    if (!models.is_array()) return out;
    for (const json::Value& m : models) {
        const json::Value& mode = member(m, "transcription_mode");
        const json::Value& id = member(m, "id");
        if (!mode.is_string() || mode.get<std::string>() != "real_time" || !id.is_string()) continue;
        ModelOption o{id.get<std::string>(), id.get<std::string>(), std::nullopt, ModelSource::api};
        // Just aliases get a description; for other models it stays empty.
        if (const json::Value& alias = member(m, "aliased_model_id"); alias.is_string())
            o.description = i18n::format(kAliasFor, alias.get<std::string>());
        out.push_back(std::move(o));
    }
    return out;
}

// 8000 and 16000 pass, and 44100 gives 16000. This picks a number and converts no samples;
// `transcribe` hands the result to both the start request and the framing.
std::uint32_t stream_rate(std::uint32_t rate_hz) { return rate_hz == 8000 || rate_hz == 16000 ? rate_hz : 16000; }

// ---- the client -----------------------------------------------------------------------------------

Soniox::Soniox(std::string key, http::Client client, SonioxOptions options)
    : base_(options.test_base_url.empty() ? std::string(kDefaultBase) : options.test_base_url),
      key_(std::move(key)),
      client_(std::move(client)),
      options_(std::move(options)) {}

std::string Soniox::ws_url() const {
    const std::string base = strip_slashes(base_);
    // The default service has a socket address of its own, while another base gets the path added.
    // The slashes are stripped before comparing, so a trailing one does not hide the default.
    if (base == kDefaultBase) return std::string(kDefaultWsUrl);
    return speech_socket::ws_base(base) + "/transcribe-websocket";
}

asio::awaitable<std::expected<std::shared_ptr<ws::Connection>, speech_socket::OpenError>> Soniox::connect() const {
    std::string authorization = "Bearer " + key_;
    // The key goes into a header line, where a line break would end the header early. Such a key
    // is reported like a refused one, with 401, before any connection is tried.
    if (platform::http::has_control_chars(authorization))
        co_return std::unexpected(speech_socket::OpenError{AppError::make(ErrorCode::unauthorized, i18n::Phrase(kBadKey)), 401});
    auto opened = co_await speech_socket::open(ws_url(), std::move(authorization), kTexts, options_.connect_limit);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::move(opened->conn);
}

Task<json::Value> Soniox::models_json() const {
    http::Request req{.method = http::Method::get, .url = strip_slashes(base_) + "/v1/models"};
    req.headers.push_back(http::key_header("Authorization", "Bearer " + key_));
    req.timeout = std::chrono::seconds(15);
    co_return co_await http::send_json("Soniox", client_, std::move(req));
}

Task<std::vector<ModelOption>> Soniox::list_models() {
    auto answer = co_await models_json();
    // A failed request is passed on as an error; the static list is not put in its place here.
    if (!answer) co_return fail(std::move(answer.error()));
    co_return realtime_models(*answer);
}

// Both references are read after the connection is awaited, so the caller must keep them alive
// until the coroutine ends.
Task<Transcript> Soniox::transcribe(const AudioPcm16& audio, const SttOptions& options) {
    // Nothing to hear is a success with an empty transcript, and no connection is opened.
    if (audio.samples.empty()) co_return Transcript{};
    const std::uint32_t rate = stream_rate(audio.sample_rate);
    auto conn = co_await connect();
    if (!conn) co_return fail(std::move(conn.error().error));
    // The rate is the same one the start request names; if they differed, the service would read
    // the samples at the wrong speed.
    speech_socket::Outbox outbox(speech_socket::audio_frames(json::dump(start_request(options, rate)), audio, rate, 100, std::string()));
    exchange::SonioxReceiver rx(options_.message_limit);
    const auto sent = co_await speech_socket::exchange(**conn, outbox, rx, *options_.clock);

    // Checked before the send state, because a service that reports an error may also stop taking
    // audio. Its own reason tells the user more than a failed send would.
    if (rx.error()) {
        (*conn)->cancel();
        co_return fail(*rx.error());
    }
    if (sent == speech_socket::Outbox::State::failed) {
        // A failed send is fatal when nothing came back. If text has arrived or the service has
        // finished, that result is returned instead of being thrown away.
        if (!rx.has_text() && !rx.finished()) {
            (*conn)->cancel();
            co_return fail(ErrorCode::network, i18n::Phrase(kSendFailed, outbox.error()));
        }
    } else {
        (*conn)->close(1000);
    }
    Transcript t;
    t.text = collected_text(rx);
    t.audio_ms = audio.duration_ms();
    co_return t;
}

}  // namespace vortell::providers::soniox
