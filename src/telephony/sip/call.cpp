/*
 * Runs one answered SIP call through its audio, its in-dialog requests and its hang-up. When the
 * session ends the call, a separate task lets queued audio play out or a transfer finish, claims
 * and sends the BYE, stops the media and drops the call from the runtime. Events from the other
 * side reach the session, change the media parameters or set atomic flags which that task polls
 * while it waits. Both sides can run at once, so the BYE is claimed atomically and stopping the
 * media may happen more than once.
 */
#include "telephony/sip/call.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/rtp.h"
#include "telephony/sip/sdp.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using models::EndReasonKind;

namespace {

constexpr auto kPoll = 50ms;
constexpr auto kQueuedAudioWait = 10s;
constexpr auto kAfterAudio = 200ms;
constexpr auto kByeLimit = 5s;

// Shares ownership of the session, so the session lives at least as long as the sink. A null
// session is allowed: audio, digits and drain events are then dropped.
class SessionSink final : public MediaSink {
public:
    explicit SessionSink(std::shared_ptr<CallSession> session) : session_(std::move(session)) {}
    void on_caller_audio(std::span<const std::int16_t> samples) override {
        if (session_) session_->caller_audio(samples);
    }
    void on_digit(char digit) override {
        if (session_) session_->digit(digit);
    }
    void on_playback_drained() override {
        if (session_) session_->playback_done();
    }

private:
    std::shared_ptr<CallSession> session_;
};

}  // namespace

int sipfrag_status(std::string_view body) {
    while (!body.empty()) {
        const auto end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("SIP/2.0 ")) {
            // "SIP/2.0 200 OK" gives 200. A code cut short ("SIP/2.0 20") or with a non-digit
            // ("SIP/2.0 2x0") gives 0, and later lines are not tried.
            const std::string_view digits = line.substr(8, 3);
            int code = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
            if (digits.size() != 3 || ec != std::errc{} || p != digits.data() + 3) return 0;
            return code;
        }
        // The last line had no line feed; stopping here also keeps `end + 1` from wrapping round
        // to 0 and looping forever.
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return 0;
}

SipCall::SipCall(Init init)
    : key_(std::move(init.key)),
      twilio_call_sid_(std::move(init.twilio_call_sid)),
      runtime_(std::move(init.runtime)),
      dialog_(std::move(init.dialog)),
      media_(std::move(init.media)),
      session_(std::move(init.session)),
      sdp_session_id_(init.sdp_session_id),
      media_ip_(init.media_ip),
      params_(init.params) {}

std::shared_ptr<MediaSink> SipCall::sink_for(std::shared_ptr<CallSession> session) {
    return std::make_shared<SessionSink>(std::move(session));
}

void SipCall::send_audio(std::span<const std::int16_t> samples) { media_->push(samples); }

void SipCall::clear() { media_->clear(); }

bool SipCall::can_transfer() const {
    switch (runtime_->spec.config.transfer_mode) {
        case TransferMode::refer: return true;
        // Moving the caller's own Twilio call needs its sid, so a call that came without one
        // cannot be transferred this way.
        case TransferMode::rest_twilio: return twilio_call_sid_.has_value();
        case TransferMode::none: return false;
    }
    return false;
}

MediaParams SipCall::params() const {
    std::lock_guard lock(params_mu_);
    return params_;
}

void SipCall::ended(EndReasonKind kind, std::optional<std::string>) {
    // A call the runtime no longer holds gets no BYE; only its media is still stopped.
    if (!runtime_->find_call(key_)) {
        ua_log().info("sip[{}]: apelul era deja încheiat de apelant", runtime_->spec.label);
        stop_media();
        return;
    }
    // Returns at once while the hang-up goes on in its own task. `shared_from_this` requires that
    // the call is already owned by a `shared_ptr`.
    auto self = shared_from_this();
    asio::co_spawn(runtime_->host->executor, hang_up(std::move(self), kind), asio::detached);
}

asio::awaitable<void> SipCall::wait_queued(std::chrono::milliseconds limit) {
    // Returns when the queue is empty, the limit has passed or the caller has hung up, and does
    // not say which.
    auto& clock = *runtime_->host->clock;
    const auto until = clock.now() + limit;
    while (media_->queued_ms() > 0 && clock.now() < until && !terminated_) co_await clock.sleep_for(kPoll);
}

// The coroutine frame holds `self`, because `forget` at the end may release the runtime's
// reference while the steps still use members.
asio::awaitable<void> SipCall::hang_up(std::shared_ptr<SipCall> self, EndReasonKind kind) {
    co_await self->hang_up_steps(kind);
}

asio::awaitable<void> SipCall::hang_up_steps(EndReasonKind kind) {
    auto& clock = *runtime_->host->clock;
    const std::string& label = runtime_->spec.label;
    bool hung_up = false;  // our BYE went out
    if (!terminated_) {
        if (kind == EndReasonKind::transferred) {
            if (transfer_pending_) {
                // The transfer's outcome, 30 s at most from when this wait began.
                const auto until = clock.now() + kTransferOutcomeWait;
                while (!transfer_done_ && !terminated_ && clock.now() < until) co_await clock.sleep_for(kPoll);
            }
        } else {
            co_await wait_queued(kQueuedAudioWait);
            co_await clock.sleep_for(kAfterAudio);
        }
        // Checked after the waits, since the caller may have hung up or another path may have
        // claimed the BYE meanwhile. Losing the claim skips the BYE but not the clean-up below.
        if (claim_bye()) {
            hung_up = true;
            auto bye = send_in_dialog(dialog_, "BYE");
            auto waiting = runtime::with_timeout(std::move(bye), kByeLimit, clock);
            auto sent = co_await std::move(waiting);
            // The result is nested, so the tests go from outside in: no value means the time limit
            // passed, an inner error means the send failed, and only then is there a status to
            // read. None of these outcomes stops the clean-up.
            if (!sent) {
                ua_log().warn("sip[{}]: BYE fără răspuns în 5 s", label);
            } else if (!*sent) {
                ua_log().warn("sip[{}]: BYE nu a putut fi trimis: {}", label, (*sent).error().text);
            } else if (const auto& answer = **sent; answer.status >= 300) {
                // Refused (a challenge we could not answer, a 481...): the carrier may still
                // hold the call open.
                ua_log().warn("sip[{}]: BYE refuzat ({} {}); operatorul poate ține apelul deschis", label, answer.status,
                              answer.reason);
            } else {
                ua_log().info("sip[{}]: apel închis de aplicație (BYE trimis)", label);
            }
        }
    }
    // A call Twilio placed over SIP also ends the caller's own Twilio call, unless it was
    // transferred (that call now carries the caller to the target).
    if (hung_up && kind != EndReasonKind::transferred && twilio_call_sid_) co_await complete_twilio_call();
    stop_media();
    forget();
}

asio::awaitable<void> SipCall::complete_twilio_call() {
    const std::string& label = runtime_->spec.label;
    const ConnectTwilioCalls& connect = runtime_->host->twilio;
    // An unset connector becomes an ordinary error here, so the branch below handles it together
    // with a failed connection.
    Result<std::shared_ptr<TwilioCalls>> client = connect ? connect() : fail(twilio_not_connected());
    if (!client) {
        ua_log().warn("sip[{}]: apelul clientului nu a putut fi închis în Twilio: {}", label, client.error().text());
        co_return;
    }
    // The sid is dereferenced unchecked; the caller must have tested that it is present.
    auto completing = (*client)->complete_call(*twilio_call_sid_);
    auto done = co_await std::move(completing);
    if (done) {
        ua_log().info("sip[{}]: apelul clientului a fost închis în Twilio", label);
    } else {
        ua_log().debug("sip[{}]: închiderea în Twilio: {}", label, done.error().text());
    }
}

// `exchange` returns the old value, so of several concurrent callers only the first gets true. The
// claim is never given back, even if sending then fails.
bool SipCall::claim_bye() {
    if (terminated_) return false;
    return !bye_sent_.exchange(true);
}

void SipCall::stop_media() {
    // Reached from hang-up, loss and termination alike, so `stop` can run several times on the
    // same media; only the report below is limited to once.
    media_->stop();
    if (media_reported_.exchange(true)) return;
    // Once per call, for diagnosis and the load run: how late the send clock handed packets to
    // the socket (a histogram over SendClockStats::kLateBoundsUs, the last bucket above them).
    const SendClockStats stats = media_->clock_stats();
    // The report counts as made even when no packet was sent, so a later call does not log it
    // either.
    if (stats.packets == 0) return;
    ua_log().info("sip[{}]: ceasul de trimitere: {} pachete, întârziere maximă {} µs, histograma [{}]",
                  runtime_->spec.label, stats.packets, stats.max_late_us, fmt::join(stats.late, ","));
    ua_log().info("sip[{}]: pachetele primite au așteptat decodarea cel mult {} µs, histograma [{}]", runtime_->spec.label,
                  stats.max_held_us, fmt::join(stats.held, ","));
}

void SipCall::forget() {
    // The status goes out only if this call was really removed, so a second `forget` publishes
    // nothing.
    if (runtime_->remove_call(key_)) runtime_->emit_status();
}

void SipCall::lost(EndReasonKind reason) {
    stop_media();
    if (session_) session_->stop(reason);
}

void SipCall::on_terminated(bool caller_hung_up) {
    // Set before the session is told, so a hang-up it starts in response already finds the dialog
    // over and sends no BYE. A lost connection leaves the flag unset.
    if (caller_hung_up) terminated_ = true;
    stop_media();
    if (!session_) return;
    if (caller_hung_up) {
        session_->caller_hung_up();
    } else {
        session_->stop(EndReasonKind::connection_lost);
    }
}

void SipCall::on_info(const SipMessage& request) {
    const DtmfMode mode = runtime_->spec.config.dtmf_mode;
    // In the other modes INFO digits are ignored, whatever the request carries.
    if (mode != DtmfMode::info && mode != DtmfMode::both) return;
    const auto digit = rtp::info_digit(request.header("content-type").value_or(""), request.body);
    if (digit && session_) session_->digit(*digit);
}

void SipCall::on_notify(const SipMessage& request) {
    const std::string event = ascii::to_lower(request.header("event").value_or(""));
    // A prefix match, because the event can carry a parameter, as in "refer;id=2".
    if (event.size() < 5 || !event.starts_with("refer")) return;
    const bool ended = ascii::to_lower(request.header("subscription-state").value_or("")).find("terminated") !=
                       std::string::npos;
    const int status = sipfrag_status(request.body);
    // A progress report such as 100 is passed over while the subscription lives. Once it has
    // ended, the transfer counts as done with whatever status was read, even 0.
    if (status >= 200 || ended) {
        ua_log().info("sip[{}]: transferul a primit {}", runtime_->spec.label, status);
        // Stored before the done flag, so a reader that sees `transfer_done_` set also finds the
        // status that belongs to it.
        transfer_status_ = status;
        transfer_done_ = true;
    }
}

ReinviteAnswer SipCall::on_reinvite(const SipMessage& request) {
    // Works on a copy taken under the lock; `next` is published only after the offer has been
    // accepted. A request whose body yields no offer is answered with the current parameters and
    // "sendrecv".
    const MediaParams current = params();
    MediaParams next = current;
    std::string_view direction = "sendrecv";
    if (auto offer = sdp::parse_offer(request.body)) {
        // The call keeps its codec unless the new offer carries one the account allows; an offer
        // without any is refused and changes nothing.
        auto chosen = sdp::negotiate(*offer, runtime_->spec.config.codecs);
        if (!chosen) return ReinviteAnswer{488, std::nullopt};
        if (offer->connection && !offer->connection->is_unspecified()) {
            next.remote = asio::ip::udp::endpoint(*offer->connection, offer->port);
        }
        next.codec = chosen->codec;
        next.pt = chosen->payload_type;
        next.te_offered = offer->telephone_event.has_value();
        if (offer->telephone_event) next.te_pt = *offer->telephone_event;
        direction = sdp::answer_direction(offer->direction);
        // An offer that repeats the current parameters leaves the running media untouched.
        if (next != current) {
            media_->update(next);
            std::lock_guard lock(params_mu_);
            params_ = next;
        }
    }
    sdp::AnswerParams a;
    a.direction = direction;
    a.session_id = sdp_session_id_;
    // Starts at 1, so the first answer built here carries version 2. It rises with each 200
    // answer, changed or not, but not with a 488.
    a.session_version = ++sdp_version_;
    a.port = media_->local_port();
    a.chosen = sdp::Negotiated{next.codec, next.pt};
    a.media_address = media_ip_;
    if (next.te_offered) a.telephone_event = next.te_pt;
    return ReinviteAnswer{200, sdp::answer(a)};
}

}  // namespace vortell::telephony::sip
