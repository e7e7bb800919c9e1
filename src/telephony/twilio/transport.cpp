/*
 * Carries the agent's audio to Twilio's WebSocket and ends or redirects the call. Samples are
 * resampled to 8 kHz, encoded as mu-law, cut into media messages and followed by a numbered mark.
 * The ending runs as its own coroutine, which waits for the end mark's echo or the stream's
 * closing, closes the socket and, where needed, hangs up through REST. `audio_mu_` guards the
 * resampler and its buffers, while the `closed_` and `ended_` flags link the stream's side with
 * the ending.
 */
#include "telephony/twilio/transport.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "engine/audio/g711.h"
#include "models/phone.h"
#include "platform/runtime/timeout.h"
#include "telephony/twilio/log_impl.h"
#include "telephony/twilio/twiml.h"

namespace vortell::telephony::twilio {

namespace asio = boost::asio;

namespace {

constexpr i18n::Text kTransferNotE164{"Numărul de transfer trebuie să fie în format internațional (+40…).",
                                      "The transfer number must be in international format (+40…).",
                                      "Il numero di trasferimento deve essere in formato internazionale (+40…).",
                                      "El número de transferencia debe estar en formato internacional (+40…)."};
constexpr i18n::Text kTransferNotConfigured{
    "Apelul poate fi transferat doar la numărul configurat al agentului sau la telefonul proprietarului.",
    "The call can only be transferred to the agent's configured number or the owner's phone.",
    "La chiamata può essere trasferita solo al numero configurato dell'agente o al telefono del proprietario.",
    "La llamada solo se puede transferir al número configurado del agente o al teléfono del propietario."};
constexpr i18n::Text kNoCallSid{"Apelul nu are un identificator Twilio, deci nu poate fi transferat.",
                                "The call has no Twilio id, so it can't be transferred.",
                                "La chiamata non ha un identificativo Twilio, quindi non può essere trasferita.",
                                "La llamada no tiene identificador de Twilio, así que no se puede transferir."};

// The largest 16 kHz slice the session sends at once is a 20 ms frame; room for a few.
constexpr std::size_t kReserveSamples = 4 * 320;

}  // namespace

// `ended` calls `shared_from_this`, which needs a `shared_ptr` owner, so the object is put in one
// from the start.
std::shared_ptr<TwilioTransport> TwilioTransport::create(Parts parts) {
    return std::shared_ptr<TwilioTransport>(new TwilioTransport(std::move(parts)));
}

TwilioTransport::TwilioTransport(Parts parts)
    : out_(std::move(parts.out)), messages_(parts.stream_sid), call_sid_(std::move(parts.call_sid)),
      rest_(std::move(parts.rest)), transfer_targets_(std::move(parts.transfer_targets)), executor_(parts.executor),
      clock_(parts.clock ? *parts.clock : runtime::system_clock()), end_mark_wait_(parts.end_mark_wait),
      resampler_(kEngineRateHz, kTwilioRateHz) {
    // Room for 1280 samples, 80 ms at 16 kHz, lets ordinary frames reuse the same memory; a larger
    // input still works, as the buffers grow.
    resampler_.reserve(kReserveSamples);
    narrow_.reserve(kReserveSamples);
    mulaw_.reserve(kReserveSamples);
    // The channel only wakes `finish`: the number sent has no meaning, and both the mark's echo
    // and the stream's closing send it.
    auto [tx, rx] = runtime::channel<int>(executor_);
    end_signal_ = std::move(tx);
    end_wait_.emplace(std::move(rx));
}

void TwilioTransport::send_audio(std::span<const std::int16_t> samples) {
    // Held until the mark is sent, so that two calls cannot mix their pieces and each mark follows
    // its own audio.
    std::lock_guard lock(audio_mu_);
    narrow_.clear();
    resampler_.process_into(samples, narrow_);
    // When the resampler gives no output, nothing is sent and the mark count stays as it was.
    if (narrow_.empty()) return;
    mulaw_.resize(narrow_.size());
    engine::audio::mulaw_encode_into(narrow_, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(mulaw_.data()),
                                                                       mulaw_.size()));
    const std::string_view bytes(mulaw_);
    // 3500 bytes go out as pieces of 1600, 1600 and 300, with one mark after the last.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxMediaBytes) {
        const std::string_view piece = bytes.substr(at, kMaxMediaBytes);
        std::string message;
        message.reserve(64 + piece.size() * 4 / 3 + 4);
        messages_.media(piece, message);
        out_->send_text(std::move(message));
    }
    // `fetch_add` returns the old count, so 1 is added to get this mark's number; `mark_number`
    // reads such names back.
    const std::uint64_t n = marks_.fetch_add(1) + 1;
    out_->send_text(messages_.mark("a" + std::to_string(n)));
}

void TwilioTransport::clear() {
    out_->send_text(messages_.clear());
    std::lock_guard lock(audio_mu_);
    // A new resampler forgets the samples of the speech being dropped, so they cannot colour the
    // next audio. It starts without reserved room, hence the repeated reserve.
    resampler_ = engine::audio::Resampler(kEngineRateHz, kTwilioRateHz);
    resampler_.reserve(kReserveSamples);
}

void TwilioTransport::send_mark(std::string_view name) { out_->send_text(messages_.mark(name)); }

void TwilioTransport::end_mark_echoed() { end_signal_.send(1); }

void TwilioTransport::stream_closed() {
    // Set before the signal, so that `finish`, once woken by it, sees the stream as closed and
    // skips the REST hang-up.
    closed_.store(true);
    end_signal_.send(1);
}

void TwilioTransport::ended(models::CallStatus status, std::optional<std::string>) {
    // Only the first call acts; a later one, even with another status, changes nothing.
    if (ended_.exchange(true)) return;
    const bool was_closed = closed_.load();
    const bool transferred = status == models::CallStatus::transferred;
    // A transferred call goes on under its new instructions, so it must not be hung up, and a
    // closed stream can echo no mark. In both cases `finish` just closes the socket.
    const bool wait_for_mark = !transferred && !was_closed;
    if (wait_for_mark) send_mark(kEndMark);
    asio::co_spawn(executor_, finish(shared_from_this(), wait_for_mark, wait_for_mark), asio::detached);
}

// The frame holds `self`, so the transport lives until the ending is done.
asio::awaitable<void> TwilioTransport::finish(std::shared_ptr<TwilioTransport> self, bool wait_for_mark,
                                              bool hang_up) {
    std::optional<TwilioApi> api;
    if (hang_up && self->rest_) {
        // No connected account, or one that cannot be read: the close below still ends the call.
        auto made = self->rest_();
        if (made && *made) api = std::move(**made);
    }
    if (wait_for_mark && self->end_wait_) {
        // An echo, a closed stream and a timeout all lead on to the close, so a mark that never
        // comes back delays the ending by `end_mark_wait_` at most.
        auto echoed = co_await runtime::with_timeout(self->end_wait_->receive(), self->end_mark_wait_, self->clock_);
        (void)echoed;
    }
    // Read after the wait, during which the stream may have closed, and before the close below, so
    // that it tells whether the other side had already gone.
    const bool still_open = !self->closed_.load();
    self->out_->close();
    if (api && still_open && !self->call_sid_.empty()) {
        auto done = co_await api->complete_call(self->call_sid_);
        // A failed hang-up is only logged: the socket has been closed by now and no caller awaits
        // a result.
        if (!done)
            logger().debug("twilio: închiderea apelului {} prin REST: {}", self->call_sid_, done.error().text());
    }
}

asio::awaitable<Result<void>> TwilioTransport::transfer(std::string target) {
    const std::string number = phone::normalize_phone(target);
    if (!phone::is_e164(number)) co_return fail(AppError::invalid(kTransferNotE164.str()));
    // The list is fetched anew for each transfer; with no function to supply it, it is empty and
    // every number is refused.
    std::vector<std::string> allowed = transfer_targets_ ? transfer_targets_() : std::vector<std::string>{};
    // Both sides are normalized, so a configured number written in another style still matches
    // when it reduces to the same digits.
    const bool configured = std::any_of(allowed.begin(), allowed.end(),
                                        [&](const std::string& a) { return phone::normalize_phone(a) == number; });
    if (!configured) co_return fail(AppError::invalid(kTransferNotConfigured.str()));
    if (call_sid_.empty()) co_return fail(AppError::invalid(kNoCallSid.str()));
    if (!rest_) co_return fail(not_connected());
    // As in the ending, an error and an empty success differ: the first is passed on as it is, the
    // second becomes the not-connected error.
    auto made = rest_();
    if (!made) co_return fail(std::move(made).error());
    if (!*made) co_return fail(not_connected());
    // The client stays in `made`, inside this coroutine's frame, until the request is done.
    co_return co_await (*made)->update_call_twiml(call_sid_, twiml_dial(number));
}

}  // namespace vortell::telephony::twilio
