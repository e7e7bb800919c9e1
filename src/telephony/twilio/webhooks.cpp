/*
 * Turns Twilio's HTTP requests into answers and hands an accepted call over to its media stream.
 * Both webhooks decode the form before checking the signature, because the check takes the decoded
 * parameters, and a refusal at either step is returned as it stands. The voice path then goes
 * through the repeat check, number lookup and routing to a started session. It leaves a call SID
 * entry for the status path and a pending stream under a one-time token. PendingStreams guards its
 * state with one mutex and runs close callbacks only after releasing it.
 */
#include "telephony/twilio/webhooks.h"

#include "core/ascii.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/numbers.h"
#include "db/seen_calls.h"
#include "db/settings.h"
#include "secrets/accounts.h"
#include "telephony/public_address.h"
#include "telephony/routes.h"
#include "telephony/twilio/log_impl.h"
#include "telephony/twilio/twiml.h"

namespace vortell::telephony::twilio {

namespace {

constexpr i18n::Text kNotAnsweredTitle{"Apel nepreluat", "Call not answered", "Chiamata senza risposta",
                                       "Llamada no atendida"};
// The blanks are filled by position with the agent's name, the called number and the error
// message, so a translation has to keep that order.
constexpr i18n::Text kNotAnsweredBody{"{} nu a putut răspunde la {}: {}", "{} couldn't answer {}: {}",
                                      "{} non ha potuto rispondere al {}: {}", "{} no ha podido responder al {}: {}"};

WebhookAnswer plain(unsigned status, std::string_view body) {
    return WebhookAnswer{status, "text/plain; charset=utf-8", std::string(body)};
}

WebhookAnswer twiml(std::string document) {
    return WebhookAnswer{200, std::string(kTwimlContentType), std::move(document)};
}

// Returns -1 for a character that is no hexadecimal digit, which form_decode turns into a refusal
// of the whole text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one name or value, already cut out of the body: "a%2Bb+c" gives "a+b c". The escaped
// plus stays a plus because the output is never scanned again.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must be present. For "%4", i is 0 and the size 2, so 0 + 2 >= 2 refuses
            // it; "%41" has size 3 and passes.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Lands on the second digit; the loop's own increment then steps past it.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A body that is not an URL-encoded form is refused as the server refuses any such body: 415 for
// another content type, 400 for one that does not decode.
std::variant<Params, WebhookAnswer> read_form(const WebhookRequest& request) {
    const auto type = request.header("content-type");
    // A missing header becomes an empty media type, which fails the comparison below and gets the
    // 415.
    std::string_view media = type.value_or("");
    // Cuts off parameters such as "; charset=UTF-8". Without a semicolon, find returns npos and
    // substr keeps the whole text.
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    if (!ascii::iequals(media, "application/x-www-form-urlencoded"))
        return plain(415, "Expected request with `Content-Type: application/x-www-form-urlencoded`");
    auto form = parse_form(request.body);
    if (!form) return plain(400, "Failed to deserialize form body");
    return std::move(*form);
}

// Visible ASCII and tab only; anything else makes the header count as absent.
std::string signature_header(const WebhookRequest& request) {
    const auto value = request.header("x-twilio-signature");
    if (!value) return {};
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return {};
    }
    return std::string(*value);
}

// Lets an empty form field count as a missing one, so callers can fall through to their next
// source.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------------------

std::optional<std::string_view> WebhookRequest::header(std::string_view name) const {
    // The returned view points into the request's own header text, so it must not outlive the
    // request.
    for (const auto& [n, v] : headers)
        if (ascii::iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<Params> parse_form(std::string_view body) {
    Params out;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the same
        // body again and the loop would never end.
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c", and a bare
        // "a" gets an empty value. Decoding comes after the split, which keeps an escaped "&" or
        // "=" inside its value.
        const auto eq = pair.find('=');
        auto name = form_decode(pair.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

std::optional<std::string> form_value(const Params& form, std::string_view name) {
    for (const auto& [n, v] : form)
        if (n == name) return v;
    return std::nullopt;
}

std::string new_stream_token() {
    std::string token;
    for (char c : util::new_uuid())
        if (c != '-') token += c;
    return token + util::short_id();
}

std::string socket_base(std::string_view base) {
    if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
    while (base.starts_with("http://")) base.remove_prefix(7);
    return "ws://" + std::string(base);
}

std::optional<std::string> public_base(const models::Settings& settings, db::Db& db) {
    return telephony::public_url(settings, db).url;
}

// ---- pending streams ----------------------------------------------------------------------------

void PendingStreams::expire(runtime::Clock::time_point now) {
    // An entry exactly kPendingStreamLife old is already dropped. The second member of the mapped
    // pair is the time the stream was announced.
    std::erase_if(streams_, [&](const auto& entry) { return now - entry.second.second >= kPendingStreamLife; });
}

void PendingStreams::put(std::string token, PendingStream stream, runtime::Clock::time_point now) {
    std::lock_guard lock(mu_);
    expire(now);
    streams_.insert_or_assign(std::move(token), std::make_pair(std::move(stream), now));
}

std::optional<std::uint64_t> PendingStreams::admit_upgrade(runtime::Clock::time_point now) {
    std::optional<Waiting> pushed_out;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mu_);
        expire(now);
        if (streams_.empty()) return std::nullopt;
        // With 16 waiting, a new upgrade removes the front entry, the oldest, so the count stays
        // at 16.
        if (waiting_.size() >= kMaxWaitingUpgrades) {
            pushed_out = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Ticket numbers only count up, so a late bind or release for a ticket that was pushed out
        // can't touch another upgrade's entry.
        ticket = next_ticket_++;
        waiting_.push_back({ticket, {}});
    }
    // Runs after the lock is released: a close callback that led back into release_upgrade would
    // otherwise block on the mutex this thread already holds.
    if (pushed_out) {
        logger().warn("twilio: prea multe conexiuni la fluxul audio așteaptă `start`; cea mai veche a fost închisă");
        if (pushed_out->close) pushed_out->close();  // else closed as soon as it opens
    }
    return ticket;
}

// Stores the callback if the ticket is still waiting. Otherwise nobody else can close this
// connection any more, so the callback is run here, outside the lock.
void PendingStreams::bind_upgrade(std::uint64_t ticket, std::function<void()> close) {
    {
        std::lock_guard lock(mu_);
        for (auto& w : waiting_) {
            if (w.ticket == ticket) {
                w.close = std::move(close);
                return;
            }
        }
    }
    close();  // pushed out (or closed as a stray) before its connection opened
}

// Does nothing for a ticket that is no longer waiting, so it may follow a push-out or
// close_strays.
void PendingStreams::release_upgrade(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.ticket == ticket; });
}

void PendingStreams::close_strays() {
    std::deque<Waiting> strays;
    {
        std::lock_guard lock(mu_);
        // While any stream is still announced, one of the waiting upgrades may be its connection,
        // so none is closed.
        if (!streams_.empty()) return;
        // Emptying the list under the lock means that a bind_upgrade arriving later finds no
        // ticket and closes its connection itself. That covers the entries skipped below for
        // having no callback yet.
        strays.swap(waiting_);
    }
    for (auto& w : strays) {
        if (w.close) w.close();
    }
}

std::size_t PendingStreams::announced() const {
    std::lock_guard lock(mu_);
    return streams_.size();
}

std::size_t PendingStreams::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

// The lookup and the removal happen under one lock, so two connections presenting the same token
// can't both receive the stream.
std::optional<PendingStream> PendingStreams::take(std::string_view token) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(std::string(token));
    if (it == streams_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    PendingStream stream = std::move(it->second.first);
    streams_.erase(it);
    return stream;
}

// ---- the webhooks -------------------------------------------------------------------------------

TwilioWebhooks::TwilioWebhooks(TwilioEnv env)
    : env_(std::move(env)), clock_(env_.clock ? *env_.clock : runtime::system_clock()) {}

std::variant<std::string, WebhookAnswer> TwilioWebhooks::verify(const models::Settings& settings,
                                                                 const WebhookRequest& request, const Params& form) {
    auto token = env_.secrets.get(secrets::kTwilioAuthToken);
    // An error reading the vault, no stored token and an empty token all end in the same refusal,
    // so no signature is ever checked against an empty key.
    if (!token || !*token || (*token)->empty()) {
        logger().warn("twilio: cerere primită, dar contul Twilio nu e conectat");
        return plain(403, kNotConnectedBody);
    }
    const std::string presented = signature_header(request);
    const std::string path = request.target.empty() ? std::string("/") : request.target;
    // Only the application's own public address: the request's Host or X-Forwarded-Host would let
    // a request signed for any other address pass.
    if (auto base = public_base(settings, *env_.db); base && !presented.empty()) {
        // The signed address is the public base followed by the path and query as received. The
        // base that validated is returned so that the voice webhook builds the stream address from
        // it.
        if (signature_validate(**token, *base + path, form, presented)) return std::move(*base);
    }
    logger().warn("twilio: semnătură invalidă pentru {}", path);
    return plain(403, kBadSignatureBody);
}

WebhookAnswer TwilioWebhooks::voice(const WebhookRequest& request) {
    auto form_or = read_form(request);
    if (auto* refused = std::get_if<WebhookAnswer>(&form_or)) return std::move(*refused);
    const Params& form = std::get<Params>(form_or);
    const models::Settings settings = env_.settings();
    auto verified = verify(settings, request, form);
    if (auto* refused = std::get_if<WebhookAnswer>(&verified)) return std::move(*refused);
    // Refers into `verified`, which must therefore stay alive and unchanged until the answer is
    // built.
    const std::string& base = std::get<std::string>(verified);

    // "To" comes first and "Called" is read only when it is missing or empty; "From" and "Caller"
    // work the same way below.
    std::string called = form_value(form, "To").value_or("");
    if (called.empty()) called = form_value(form, "Called").value_or("");
    std::optional<std::string> caller = non_empty(form_value(form, "From"));
    if (!caller) caller = non_empty(form_value(form, "Caller"));
    const std::string call_sid = form_value(form, "CallSid").value_or("");
    const std::optional<std::string> forwarded_raw = non_empty(form_value(form, "ForwardedFrom"));

    // The SID is recorded before any routing or session start, so a repeated request is turned
    // away before it has an effect. If it can't be recorded the call is refused with 503, since a
    // later repeat could not be recognised.
    if (!call_sid.empty()) {
        auto admitted = env_.db->with(
            [&](db::Conn& c) { return db::seen_calls::admit(c, "twilio", call_sid, util::now_ms()); });
        if (!admitted) {
            logger().error("twilio: apelul {} nu a putut fi înregistrat: {}", call_sid, admitted.error().text());
            return plain(503, kNotRecordedBody);
        }
        if (!*admitted) {
            logger().warn("twilio: cerere repetată pentru apelul {}", call_sid);
            return plain(403, kRepeatedBody);
        }
    }

    auto found = env_.db->with([&](db::Conn& c) { return db::numbers::get_by_e164(c, called); });
    // A failed lookup is treated like an unknown number: route_call gets none and still decides.
    const std::optional<models::PhoneNumber> number = found ? std::move(*found) : std::nullopt;
    const RoutedCall routed = route_call(*env_.db, number, forwarded_raw,
                                        called.empty() ? std::nullopt : std::optional<std::string>(called),
                                        settings.auto_answer, util::now_ms());
    if (const auto* answer = routed.route.answer())
        return start_call(settings, base, call_sid, called, caller, routed.forwarded_from, number,
                          answer->agent);
    logger().info("twilio: apel {} către {} — {}", call_sid, log::Phone{called}, routed.route.reason);
    // A route that neither answers nor forwards ends in the busy Reject.
    if (const auto* forward = routed.route.forward()) return twiml(twiml_dial(forward->fallback));
    return twiml(twiml_reject());
}

WebhookAnswer TwilioWebhooks::start_call(const models::Settings& settings, const std::string& base,
                                         const std::string& call_sid, const std::string& called,
                                         const std::optional<std::string>& caller,
                                         const std::optional<std::string>& forwarded,
                                         const std::optional<models::PhoneNumber>& number,
                                         const models::Agent& agent) {
    const std::optional<std::string> number_fallback = number ? non_empty(number->fallback_number) : std::nullopt;
    // The same token goes to the session, the pending stream and the TwiML parameter; it is what
    // ties the stream Twilio opens to this call.
    std::string token = new_stream_token();
    CallSessions::Start start{agent, caller, called, forwarded, token};
    auto started = env_.sessions->start(std::move(start));
    if (!started) {
        const AppError& error = started.error();
        logger().warn("twilio: agentul „{}” nu poate prelua apelul: {}", agent.input.name, error.text());
        if (env_.notify_error)
            env_.notify_error(kNotAnsweredTitle.str(), i18n::format(kNotAnsweredBody, agent.input.name, called,
                                                                    error.message));
        // The number's own fallback wins, then the owner's alert phone unless it is blank, and
        // with neither the caller hears busy. The choice is made before the alert because the
        // alert reports whether the call was forwarded.
        std::optional<std::string> fallback = number_fallback;
        if (!fallback && settings.alert_phone && !util::trim(*settings.alert_phone).empty())
            fallback = std::string(util::trim(*settings.alert_phone));
        if (env_.alert) env_.alert(error, fallback.has_value());
        if (fallback) return twiml(twiml_dial(*fallback));
        return twiml(twiml_reject());
    }
    const std::string& call_id = *started;
    if (!call_sid.empty()) calls_.insert(call_sid, call_id);
    // Must be stored before the TwiML is returned: Twilio opens the stream on reading that answer,
    // and admit_upgrade refuses an upgrade while no stream is announced.
    pending_.put(token, PendingStream{call_id, call_sid, agent.input.advanced.transfer_number}, clock_.now());
    logger().info("twilio: apel {} → agentul „{}” (apel {})", call_sid, agent.input.name, call_id);
    return twiml(twiml_connect_stream(socket_base(base) + "/twilio/stream", {{"token", token}, {"call_id", call_id}}));
}

WebhookAnswer TwilioWebhooks::status_callback(const WebhookRequest& request) {
    auto form_or = read_form(request);
    if (auto* refused = std::get_if<WebhookAnswer>(&form_or)) return std::move(*refused);
    const Params& form = std::get<Params>(form_or);
    const models::Settings settings = env_.settings();
    auto verified = verify(settings, request, form);
    if (auto* refused = std::get_if<WebhookAnswer>(&verified)) return std::move(*refused);

    const std::string call_sid = form_value(form, "CallSid").value_or("");
    const std::string status = form_value(form, "CallStatus").value_or("");
    // Only these final statuses end a session; another one, such as "ringing", is acknowledged
    // without effect.
    const bool over = status == "completed" || status == "busy" || status == "failed" || status == "no-answer" ||
                      status == "canceled";
    if (over) {
        // A call that was rejected or forwarded was never put in the map, so there is nothing to
        // hang up for it. The session is checked separately, as it may have ended already.
        if (auto call_id = calls_.remove(call_sid)) {
            if (auto session = env_.sessions->by_call(*call_id)) {
                logger().info("twilio: apelul {} s-a încheiat la Twilio ({})", call_sid, status);
                (void)session->caller_hangup();
            }
        }
    }
    return WebhookAnswer{204, "", ""};
}

}  // namespace vortell::telephony::twilio
