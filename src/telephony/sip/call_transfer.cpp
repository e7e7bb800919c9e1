// The transfer of a SIP call to a person: a REFER inside the call's dialog (RFC 3515), whose
// outcome the PBX reports in NOTIFY sipfrags.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/call.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The outcome of a transfer is polled, not signalled, so it is noticed up to this much later than
// it arrives.
constexpr auto kTransferPoll = 50ms;

// Every text gives its languages in one order: Romanian, English, Italian, Spanish. A changed
// placeholder must change in all four, since the same arguments fill whichever is shown.
constexpr i18n::Text kOff{"Transferul e oprit pentru această conexiune SIP.",
                          "Transfer is turned off for this SIP connection.",
                          "Il trasferimento è disattivato per questa connessione SIP.",
                          "La transferencia está desactivada para esta conexión SIP."};
constexpr i18n::Text kInvalidNumber{"Număr de transfer invalid: {}", "Invalid transfer number: {}",
                                    "Numero di trasferimento non valido: {}",
                                    "Número de transferencia no válido: {}"};
constexpr i18n::Text kUnanswered{"Centrala nu a răspuns la REFER.", "The PBX didn't respond to the REFER.",
                                 "Il centralino non ha risposto al REFER.",
                                 "La centralita no ha respondido al REFER."};
constexpr i18n::Text kNotEstablished{
    "Apelul nu e încă stabilit (fără ACK); transferul nu a putut fi trimis.",
    "The call isn't established yet (no ACK); the transfer couldn't be sent.",
    "La chiamata non è ancora stabilita (nessun ACK); impossibile inviare il trasferimento.",
    "La llamada aún no está establecida (sin ACK); no se ha podido enviar la transferencia."};
constexpr i18n::Text kRefused{"Centrala a refuzat transferul ({}).", "The PBX refused the transfer ({}).",
                              "Il centralino ha rifiutato il trasferimento ({}).",
                              "La centralita ha rechazado la transferencia ({})."};
constexpr i18n::Text kTransferFailed{
    "Transferul nu a reușit: persoana nu a preluat apelul ({}).",
    "The transfer didn't go through: the person didn't take the call ({}).",
    "Il trasferimento non è riuscito: la persona non ha risposto ({}).",
    "La transferencia no se ha completado: la persona no ha atendido la llamada ({})."};
// The first placeholder takes the SIP status and the second the connection name, in that order in
// every language.
constexpr i18n::Text kTelnyxRefused{
    "Telnyx nu a permis transferul ({}). Activează transferul apelurilor (SIP REFER) pe conexiunea „{}” din "
    "portalul Telnyx sau cere-l echipei Telnyx.",
    "Telnyx didn't allow the transfer ({}). Enable call transfer (SIP REFER) on the “{}” connection in the Telnyx "
    "portal, or ask Telnyx support.",
    "Telnyx non ha consentito il trasferimento ({}). Attiva il trasferimento delle chiamate (SIP REFER) sulla "
    "connessione «{}» nel portale Telnyx o chiedilo al supporto Telnyx.",
    "Telnyx no ha permitido la transferencia ({}). Activa la transferencia de llamadas (SIP REFER) en la conexión "
    "«{}» del portal de Telnyx o pídeselo al soporte de Telnyx."};
constexpr i18n::Text kNoCallSid{"Apelul nu are SID-ul apelului Twilio.", "The call has no Twilio call SID.",
                                "La chiamata non ha il SID della chiamata Twilio.",
                                "La llamada no tiene el SID de llamada de Twilio."};

// Kept as what it says: the call's row keeps a failed transfer in every UI language.
std::unexpected<AppError> failure(ErrorCode code, i18n::Phrase message) {
    return fail(AppError::make(code, std::move(message)));
}

}  // namespace

// Queued audio gets its wait first, whatever the mode, and only then does the account's transfer
// mode choose the path. The target is moved into exactly one of the two paths; with transfers off
// it is never looked at.
asio::awaitable<Result<void>> SipCall::transfer(std::string target) {
    co_await wait_queued(kTransferQueuedWait);
    switch (runtime_->spec.config.transfer_mode) {
        case TransferMode::none: co_return failure(ErrorCode::invalid_input, i18n::Phrase(kOff));
        case TransferMode::rest_twilio: {
            auto twilio = transfer_by_twilio(std::move(target));
            co_return co_await std::move(twilio);
        }
        case TransferMode::refer: break;
    }
    auto refer = transfer_by_refer(std::move(target));
    co_return co_await std::move(refer);
}

// Twilio placed the call over SIP: its REST interface redirects the caller's Twilio call to a
// dial of the target (given as it is; the TwiML escapes it). The SIP leg then ends with a BYE.
asio::awaitable<Result<void>> SipCall::transfer_by_twilio(std::string target) {
    // The SID is what the redirect acts on, so without one the call fails here, before a client is
    // made.
    if (!twilio_call_sid_) co_return failure(ErrorCode::invalid_input, i18n::Phrase(kNoCallSid));
    const ConnectTwilioCalls& connect = runtime_->host->twilio;
    if (!connect) co_return fail(twilio_not_connected());
    auto client = connect();
    if (!client) co_return fail(std::move(client).error());
    // The client is a local of this coroutine and the dial is awaited here, so it stays alive
    // until the dial has finished.
    auto dialing = (*client)->dial(*twilio_call_sid_, std::move(target));
    co_return co_await std::move(dialing);
}

// Sends the REFER and then waits for its outcome by watching members that change while this
// coroutine sleeps. Failure can come at three points: no answer in time, a refusing status, or a
// final report of 300 or more after the REFER was accepted.
asio::awaitable<Result<void>> SipCall::transfer_by_refer(std::string target) {
    auto& clock = *runtime_->host->clock;
    const std::string& label = runtime_->spec.label;
    const std::string refer_to = fmt::format("sip:{}@{}", util::trim(target), runtime_->spec.config.server);
    // The target becomes the user part of a URI placed between angle brackets, so a space, bracket
    // or quote could end it early or add header text. Only the ends are trimmed: " 1001 " passes
    // as 1001, while "10 01" is refused.
    if (!parses_as_uri(refer_to) || refer_to.find_first_of(" <>\"") != std::string::npos) {
        co_return failure(ErrorCode::invalid_input, i18n::Phrase(kInvalidNumber, util::trim(target)));
    }
    // Reset before anything is sent: a NOTIFY may arrive as soon as the PBX has the REFER, and
    // clearing these later could wipe out its report or leave the result of an earlier attempt
    // standing.
    transfer_pending_ = true;
    transfer_done_ = false;
    transfer_status_ = 0;
    // An early dialog has not been confirmed by the ACK yet, so the REFER is held back for a
    // bounded time. When the wait runs out the REFER is tried anyway, and the stack's error then
    // decides the message.
    const auto confirm_until = clock.now() + kTransferConfirmWait;
    while (dialog_->state() == DialogState::early && clock.now() < confirm_until) co_await clock.sleep_for(20ms);

    // With the brackets, a ';' inside the target belongs to the URI; without them it would start a
    // parameter of the Refer-To header.
    std::vector<SipHeader> refer_headers{SipHeader{"Refer-To", "<" + refer_to + ">"}};
    auto sending = send_in_dialog(dialog_, "REFER", std::move(refer_headers));
    auto waiting = runtime::with_timeout(std::move(sending), kReferAnswerWait, clock);
    // Two results are nested here: the outer one fails when no answer came in time, the inner one
    // when the stack could not complete the request. Both must be checked before the response is
    // read.
    auto answered = co_await std::move(waiting);
    if (!answered) co_return failure(ErrorCode::timeout, i18n::Phrase(kUnanswered));
    if (!*answered) {
        const StackError& e = answered->error();
        if (e.kind == StackError::Kind::dialog_ended) {
            transfer_pending_ = false;
            co_return failure(ErrorCode::provider, i18n::Phrase(kNotEstablished));
        }
        co_return failure(ErrorCode::provider, describe(e).changed([](const std::string& why) { return "REFER: " + why; }));
    }
    const std::uint16_t status = (*answered)->status;
    // Any 2xx means only that the PBX took on the transfer, not that the person answered.
    if (status < 200 || status >= 300) {
        transfer_pending_ = false;
        // On a Telnyx account these four statuses are reported as transfers not being enabled,
        // with advice on where to enable them. Another status, such as 404, gets the general
        // refusal text.
        const bool telnyx_refusal = runtime_->spec.kind == SipAccountKind::telnyx &&
                                    (status == 403 || status == 405 || status == 501 || status == 603);
        if (telnyx_refusal) {
            // Shown when the account's configuration holds no connection name.
            std::string name = "Vortell";
            if (const auto& t = runtime_->spec.config.telnyx; t && t->connection_name) name = *t->connection_name;
            co_return failure(ErrorCode::provider, i18n::Phrase(kTelnyxRefused, status, name));
        }
        co_return failure(ErrorCode::provider, i18n::Phrase(kRefused, status));
    }
    // Accepted: the outcome follows in NOTIFYs. A 2xx report, the other side ending the call, or
    // no final report within the wait count as done; a final failure comes back to the agent.
    const auto until = clock.now() + kTransferOutcomeWait;
    // Four things end the wait: a final report, the call marked as terminated, the dialog ending,
    // or the deadline. The checks run before the first sleep, so a report that came along with the
    // answer costs no delay.
    while (!transfer_done_ && !terminated_ && dialog_->state() != DialogState::terminated && clock.now() < until) {
        co_await clock.sleep_for(kTransferPoll);
    }
    const int reported = transfer_status_;
    // A status counts only together with the done flag: done with 486 fails, done with 200
    // succeeds, and a status of 486 without the flag would still succeed.
    if (transfer_done_ && reported >= 300) {
        transfer_pending_ = false;
        transfer_done_ = false;
        ua_log().info("sip[{}]: transferul a eșuat ({})", label, reported);
        co_return failure(ErrorCode::provider, i18n::Phrase(kTransferFailed, reported));
    }
    co_return Result<void>{};
}

}  // namespace vortell::telephony::sip
