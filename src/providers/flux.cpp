/*
 * Transcribes one finished recording over Deepgram's v2 listen WebSocket. transcribe builds the
 * address from flux_query, opens the socket, then lets speech_socket::exchange drive an outbox of
 * audio frames and a FluxReceiver together. The receiver collects text per turn and moves its
 * deadline with each message that doesn't end the session; finish, with or without an error, ends
 * it. Only after exchange returns does transcribe read the receiver's error and turns to choose
 * between failure and a transcript.
 */
#include "providers/flux.h"

#include <array>

#include "core/i18n.h"
#include "platform/http/http.h"
#include "providers/conversation.h"
#include "providers/http.h"

namespace vortell::providers::flux {

namespace asio = boost::asio;
namespace ws = platform::ws;
using i18n::Text;

namespace {

constexpr Text kInvalidAddress{"Deepgram Flux: adresă invalidă: {}", "Deepgram Flux: invalid address: {}",
                               "Deepgram Flux: indirizzo non valido: {}", "Deepgram Flux: dirección no válida: {}"};
constexpr Text kBadKey{"Cheia Deepgram conține caractere invalide.", "The Deepgram key contains invalid characters.",
                       "La chiave Deepgram contiene caratteri non validi.",
                       "La clave de Deepgram contiene caracteres no válidos."};
constexpr Text kConnectTimeout{"Deepgram Flux nu a răspuns la timp la conectare.",
                               "Deepgram Flux didn't respond in time when connecting.",
                               "Deepgram Flux non ha risposto in tempo durante la connessione.",
                               "Deepgram Flux no ha respondido a tiempo durante la conexión."};
constexpr Text kCannotConnect{"Nu mă pot conecta la Deepgram Flux: {}", "Can't connect to Deepgram Flux: {}",
                              "Impossibile connettersi a Deepgram Flux: {}",
                              "No se puede conectar con Deepgram Flux: {}"};
constexpr Text kRejected{"Deepgram Flux a refuzat transcrierea: {} ({}).", "Deepgram Flux rejected the transcription: {} ({}).",
                         "Deepgram Flux ha rifiutato la trascrizione: {} ({}).",
                         "Deepgram Flux ha rechazado la transcripción: {} ({})."};
constexpr Text kDropped{"Conexiunea cu Deepgram Flux s-a întrerupt: {}", "The connection to Deepgram Flux dropped: {}",
                        "La connessione con Deepgram Flux si è interrotta: {}",
                        "La conexión con Deepgram Flux se ha interrumpido: {}"};
constexpr Text kLate{"Deepgram Flux nu a trimis transcrierea la timp.", "Deepgram Flux didn't send the transcript in time.",
                     "Deepgram Flux non ha inviato la trascrizione in tempo.",
                     "Deepgram Flux no ha enviado la transcripción a tiempo."};
constexpr Text kSendFailed{"Audio-ul nu a putut fi trimis la Deepgram Flux: {}",
                           "Couldn't send the audio to Deepgram Flux: {}", "Impossibile inviare l'audio a Deepgram Flux: {}",
                           "No se ha podido enviar el audio a Deepgram Flux: {}"};

// Handed to the outbox along with the audio frames. on_text takes an EndOfTurn whose trigger is
// "manual" as the end of the session, which is the reply this message asks for.
constexpr std::string_view kForceEndTurn = R"({"type":"ForceEndTurn"})";

// Holds pointers to the texts above, so they must have static storage. kBadKey isn't among them
// because transcribe checks the key itself before opening.
const speech_socket::ConnectTexts kTexts{"Deepgram", &kInvalidAddress, &kConnectTimeout, &kCannotConnect};

// A language outside this list, such as Romanian, is sent without a hint. Keep the array size
// equal to the entries: a larger size would leave empty codes at the end.
constexpr std::array<std::string_view, 10> kHintLanguages = {"en", "es", "fr", "de", "hi", "ru", "pt", "ja", "it", "nl"};

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps the table index in range for bytes above 127: 0xC3 gives 12 and 3,
    // so "%C3". "é" becomes "%C3%A9" and "a b&c" becomes "a+b%26c".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string Turns::text() const {
    std::string out;
    for (const auto& [index, entry] : entries) {
        const std::string_view t = trim(entry.first);
        // Blank turns are skipped before the separator is added, so they leave no double spaces:
        // "hello ", " " and "you" join as "hello you".
        if (t.empty()) continue;
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

bool Turns::any_open() const {
    // A turn counts as open until its latest TurnInfo was an EndOfTurn. With no turns at all the
    // answer is false.
    for (const auto& [index, entry] : entries)
        if (!entry.second) return true;
    return false;
}

Query flux_query(const SttOptions& options, std::uint32_t rate_hz, const FluxOptions& flux) {
    Query q{{"model", options.model}, {"encoding", "linear16"}, {"sample_rate", std::to_string(rate_hz)}};
    if (trim(options.model) == "flux-general-multi" && options.language) {
        const std::string code = http::iso639_1(*options.language);
        // The codes in the list are distinct, so at most one hint is added.
        for (std::string_view l : kHintLanguages)
            if (code == l) q.emplace_back("language_hint", code);
    }
    // The vocabulary callback is optional. Its pairs must be plain text, since transcribe encodes
    // every name and value later; encoding them here would escape them twice.
    if (flux.vocabulary)
        for (auto& pair : flux.vocabulary(options)) q.push_back(std::move(pair));
    return q;
}

// ---- receiving -------------------------------------------------------------------------------------

void FluxReceiver::turn_start(Clock::time_point now) {
    // Picks the wait by phase: streaming_limit while audio is still going out, then
    // open_turn_limit if some turn hasn't ended, otherwise drain_limit. The limit counts from now,
    // so each call replaces the earlier deadline.
    const auto limit = !audio_sent_ ? o_.streaming_limit : turns_.any_open() ? o_.open_turn_limit : o_.drain_limit;
    deadline_ = now + limit;
}

void FluxReceiver::on_text(std::string_view text, Clock::time_point now) {
    const json::Value v = json::parse_or_discarded(text);
    const json::Value& type = member(v, "type");
    if (type == "TurnInfo") {
        const json::Value& index = member(v, "turn_index");
        // A missing, negative or fractional index falls back to turn 0: 3 stays 3, while -1 and
        // 2.5 become 0.
        const std::uint64_t i = index.is_number_unsigned() || (index.is_number_integer() && index.get<std::int64_t>() >= 0)
                                    ? index.get<std::uint64_t>()
                                    : 0;
        const json::Value& transcript = member(v, "transcript");
        const bool ended = member(v, "event") == "EndOfTurn";
        // Creates the entry even when the message has no transcript. A non-empty map therefore
        // means that a TurnInfo arrived, not that words were heard; on_close and transcribe test
        // it in that sense.
        auto& entry = turns_.entries[i];
        // New text replaces the turn's earlier text instead of extending it. An empty transcript
        // keeps what was there, so an EndOfTurn without text doesn't erase the turn.
        if (transcript.is_string() && !transcript.get_ref<const std::string&>().empty())
            entry.first = transcript.get<std::string>();
        entry.second = ended;
        // Checked after the entry is stored, so the last turn's text is included. Returning here
        // also leaves the deadline alone once the session is finished.
        if (ended && member(v, "trigger") == "manual") {
            finish();
            return;
        }
    } else if (type == "Error") {
        const json::Value& description = member(v, "description");
        const json::Value& code = member(v, "code");
        // A provider error wins over turns already collected: transcribe returns it and drops
        // their text.
        finish(AppError::make(ErrorCode::provider,
                              i18n::Phrase(kRejected,
                                           http::said_or_unknown(description),
                                           code.is_string() ? code.get<std::string>() : std::string())));
        return;
    }
    // Messages of other types change no turn but still restart the deadline.
    turn_start(now);
}

void FluxReceiver::on_close(std::uint16_t code, std::string_view reason, Clock::time_point) {
    // An abnormal close is an error only if no turn has arrived; otherwise the session ends
    // normally with the turns collected so far.
    if (!speech_socket::normal_close(code) && turns_.entries.empty()) {
        finish(AppError::make(ErrorCode::network, i18n::Phrase(kDropped, speech_socket::close_detail(code, reason))));
        return;
    }
    finish();
}

void FluxReceiver::on_error(const ws::Error& error, Clock::time_point) {
    // Unlike an abnormal close, a socket error fails the session even when turns have arrived.
    finish(AppError::make(ErrorCode::network, i18n::Phrase(kDropped, error.message)));
}

void FluxReceiver::on_deadline(Clock::time_point) {
    if (!audio_sent_) finish(AppError::make(ErrorCode::timeout, i18n::Phrase(kLate)));
    else finish();  // once the audio is out, the limit ends the session with what was heard
}

// ---- the session -----------------------------------------------------------------------------------

Task<Transcript> transcribe(std::string base, std::string key, const AudioPcm16& audio, const SttOptions& options,
                            FluxOptions flux) {
    // audio and options are references used across suspension points, so the caller must keep them
    // alive until the task completes; the other arguments are copied into the coroutine.
    std::string url = speech_socket::ws_base(base) + "/v2/listen?";
    bool first = true;
    for (const auto& [name, value] : flux_query(options, audio.sample_rate, flux)) {
        if (!first) url += '&';
        first = false;
        url += form_encode(name) + "=" + form_encode(value);
    }
    std::string authorization = "Token " + key;
    // Control characters such as a line break would corrupt the request header, so the key is
    // refused before any connection is made.
    if (platform::http::has_control_chars(authorization)) co_return fail(ErrorCode::unauthorized, i18n::Phrase(kBadKey));
    auto opened = co_await speech_socket::open(std::move(url), std::move(authorization), kTexts, flux.connect_limit);
    if (!opened) co_return fail(std::move(opened.error().error));
    ws::Connection& conn = *opened->conn;

    // The frames use the same sample rate that flux_query announced in the address; the two must
    // agree or the audio would be decoded at the wrong speed.
    speech_socket::Outbox outbox(
        speech_socket::audio_frames(std::nullopt, audio, audio.sample_rate, 80, std::string(kForceEndTurn)));
    FluxReceiver rx(flux);
    const auto sent = co_await speech_socket::exchange(conn, outbox, rx, *flux.clock);

    // Looked at before the send state, so when both sides failed the receiver's error is the one
    // reported.
    if (rx.error()) {
        conn.cancel();
        co_return fail(*rx.error());
    }
    if (sent == speech_socket::Outbox::State::failed) {
        // A failed send is fatal only if no turn arrived; otherwise the turns received still make
        // a transcript.
        if (rx.turns().entries.empty()) {
            conn.cancel();
            co_return fail(ErrorCode::network, i18n::Phrase(kSendFailed, outbox.error()));
        }
    } else {
        // The result isn't checked: the transcript is already complete, and the normal close
        // (1000) follows either way.
        conn.try_send(ws::Kind::text, R"({"type":"CloseStream"})");
        conn.close(1000);
    }
    Transcript t;
    // May be empty when no words were heard, which is still a success. The duration comes from the
    // recording, not from the server.
    t.text = rx.turns().text();
    t.audio_ms = audio.duration_ms();
    co_return t;
}

}  // namespace vortell::providers::flux
