/*
 * Reads the answers of two streaming recognisers and decides when a transcription is complete.
 * Both receivers are driven by the same four events: a text frame, a close, a connection error and
 * a passed deadline. Frames add to the collected text, and a call to finish ends the exchange,
 * without an argument as a success or with an error as a failure. When a connection ends early,
 * the outcome depends largely on whether any text was collected, so that state has to be updated
 * before finish is called.
 */
#include "providers/utterance_exchange.h"

#include "core/i18n.h"
#include "providers/conversation.h"
#include "providers/http.h"
#include "providers/soniox.h"

namespace vortell::providers::exchange {

using i18n::Text;
namespace ws = platform::ws;

namespace {

constexpr Text kGladiaRejected{"Gladia a refuzat transcrierea: {}", "Gladia rejected the transcription: {}",
                               "Gladia ha rifiutato la trascrizione: {}", "Gladia ha rechazado la transcripción: {}"};
constexpr Text kGladiaDropped{"Conexiunea cu Gladia s-a întrerupt: {}", "The connection to Gladia dropped: {}",
                              "La connessione con Gladia si è interrotta: {}",
                              "La conexión con Gladia se ha interrumpido: {}"};
constexpr Text kGladiaLate{"Gladia nu a trimis transcrierea la timp.", "Gladia didn't send the transcript in time.",
                           "Gladia non ha inviato la trascrizione in tempo.",
                           "Gladia no ha enviado la transcripción a tiempo."};
constexpr Text kSonioxDropped{"Conexiunea cu Soniox s-a întrerupt: {}", "The connection to Soniox dropped: {}",
                              "La connessione con Soniox si è interrotta: {}",
                              "La conexión con Soniox se ha interrumpido: {}"};
constexpr Text kSonioxLate{"Soniox nu a trimis transcrierea la timp.", "Soniox didn't send the transcript in time.",
                           "Soniox non ha inviato la trascrizione in tempo.",
                           "Soniox no ha enviado la transcripción a tiempo."};

}  // namespace

// ---- Gladia ----------------------------------------------------------------------------------------

void GladiaReceiver::on_text(std::string_view text, Clock::time_point now) {
    // Restarted before the frame is parsed, so frames that are ignored below, such as malformed
    // JSON or unknown types, also extend the wait.
    restart(now);
    const json::Value v = json::parse_or_discarded(text);
    if (v.is_discarded()) return;
    const json::Value& type = member(v, "type");
    if (!type.is_string()) return;
    const std::string& t = type.get_ref<const std::string&>();
    if (t == "transcript") {
        // Partial transcripts are skipped, as is a message whose flag is missing or not a boolean;
        // otherwise the same utterance could be collected several times.
        const json::Value& is_final = at_pointer(v, "/data/is_final");
        if (!is_final.is_boolean() || !is_final.get<bool>()) return;
        if (auto utterance = string_at(v, "/data/utterance/text")) finals_.push_back(std::move(*utterance));
    } else if (t == "post_final_transcript") {
        // Ends the exchange even if the field is absent; full_ is then empty and the collected
        // finals are what remains.
        full_ = string_at(v, "/data/transcription/full_transcript");
        finish();
    } else if (t == "end_session") {
        finish();
    } else if (t == "error") {
        const json::Value& nested = at_pointer(v, "/data/message");
        // The nested message is preferred, and the top-level one is used when the nested one is
        // null.
        const json::Value& chosen = nested.is_null() ? member(v, "message") : nested;
        const i18n::Phrase message = http::said_or_unknown(chosen);
        finish(AppError::make(ErrorCode::provider, i18n::Phrase(kGladiaRejected, message)));
    }
}

// An abnormal close is an error only if neither a final nor the full transcript arrived. A normal
// close with nothing collected ends without an error, as for silence.
void GladiaReceiver::on_close(std::uint16_t code, std::string_view reason, Clock::time_point) {
    if (!speech_socket::normal_close(code) && !collected_any()) {
        finish(AppError::make(ErrorCode::network, i18n::Phrase(kGladiaDropped, speech_socket::close_detail(code, reason))));
        return;
    }
    finish();
}

void GladiaReceiver::on_error(const ws::Error& error, Clock::time_point) {
    finish(AppError::make(ErrorCode::network, i18n::Phrase(kGladiaDropped, error.message)));
}

// Looking at finals_ is enough: full_ is set only in the step that also finishes the exchange.
void GladiaReceiver::on_deadline(Clock::time_point) {
    if (!finals_.empty()) finish();
    else finish(AppError::make(ErrorCode::timeout, i18n::Phrase(kGladiaLate)));
}

// ---- Soniox ----------------------------------------------------------------------------------------

bool SonioxReceiver::has_text() const { return !is_blank(final_) || !is_blank(pending_); }

void SonioxReceiver::on_text(std::string_view text, Clock::time_point now) {
    restart(now);
    auto message = soniox::parse_message(text);
    if (auto* tokens = std::get_if<soniox::Tokens>(&message)) {
        // Final text is appended, pending text replaced, because each message restates the part
        // still undecided. Final "Good " with pending "mor", followed by final "morning" with
        // nothing pending, gives "Good morning"; appending the pending part would leave "mor" in
        // it.
        final_ += tokens->final_text;
        pending_ = std::move(tokens->pending_text);
    } else if (auto* finished = std::get_if<soniox::Finished>(&message)) {
        final_ += finished->final_text;
        // Set only here, so finished() tells a transcription completed by the service from one cut
        // short by a close, a drop or the deadline.
        finished_ = true;
        finish();
    } else {
        finish(std::get<AppError>(std::move(message)));
    }
}

// Pending text counts as collected too, so an abnormal close after a few undecided words still
// ends as a success.
void SonioxReceiver::on_close(std::uint16_t code, std::string_view reason, Clock::time_point) {
    if (!speech_socket::normal_close(code) && !has_text()) {
        finish(AppError::make(ErrorCode::network, i18n::Phrase(kSonioxDropped, speech_socket::close_detail(code, reason))));
        return;
    }
    finish();
}

// A drop is judged like an abnormal close: text already received is kept, and only an exchange
// with nothing but blanks fails.
void SonioxReceiver::on_error(const ws::Error& error, Clock::time_point) {
    if (has_text()) finish();
    else finish(AppError::make(ErrorCode::network, i18n::Phrase(kSonioxDropped, error.message)));
}

// The time limit follows the same rule, with a timeout error in place of a network one.
void SonioxReceiver::on_deadline(Clock::time_point) {
    if (has_text()) finish();
    else finish(AppError::make(ErrorCode::timeout, i18n::Phrase(kSonioxLate)));
}

}  // namespace vortell::providers::exchange
