// The road of an incoming INVITE into the application: the called number among the account's
// numbers, the routing decision, the call limit, the SDP offer, the RTP socket, the agent's
// session, 180 and 200 with the SDP answer, the media, and the hand-over to the session.
#include <boost/asio/ip/udp.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "platform/runtime/blocking.h"
#include "db/numbers.h"
#include "telephony/number_match.h"
#include "telephony/routes.h"
#include "telephony/sip/call.h"
#include "telephony/sip/caller_identity.h"
#include "telephony/sip/media_thread.h"
#include "telephony/sip/sdp.h"
#include "telephony/sip/ua.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using models::EndReasonKind;

namespace {

constexpr i18n::Text kNotAnsweredTitle{"Apel nepreluat", "Call not answered", "Chiamata senza risposta",
                                       "Llamada no atendida"};
constexpr i18n::Text kNotAnsweredBody{"{} nu a putut răspunde: {}", "{} couldn't answer: {}",
                                      "{} non ha potuto rispondere: {}", "{} no ha podido responder: {}"};
// The error stored for a call whose admission broke after its session started; the fault itself
// goes to the log (it is the program's, not the owner's, to read).
constexpr i18n::Text kAdmissionBroke{"Eroare internă: apelul nu a putut fi preluat.",
                                     "Internal error: the call couldn't be taken.",
                                     "Errore interna: non è stato possibile prendere la chiamata.",
                                     "Error interno: no se ha podido atender la llamada."};

// How far one admission got, for the clean-up of a fault: what must be ended and whether the
// INVITE already has its final answer.
struct Admission {
    bool answered = false;                  // a final answer (200 or a refusal) went out
    std::shared_ptr<CallSession> session;   // the agent's session, once started
    std::shared_ptr<SipCall> call;          // the call, once created
};

// A point of the admission where a test may stand in a fault of the program.
void fault_point(const UaHost& host, std::string_view point) {
    if (host.test_fault) host.test_fault(point);
}

void reject(Dialog& dialog, std::uint16_t code, std::string_view reason) {
    ua_log().info("sip: apel respins ({}): {}", code, reason);
    dialog.answer(code);
}

std::string_view provider_name(models::NumberProvider p) {
    switch (p) {
        case models::NumberProvider::twilio: return "Twilio";
        case models::NumberProvider::sip: return "SIP";
        case models::NumberProvider::telnyx: return "Telnyx";
        case models::NumberProvider::zadarma: return "Zadarma";
    }
    return "SIP";
}

std::uint64_t session_id_now() { return static_cast<std::uint64_t>(util::now_ms()) & 0xFFFFFFFFu; }

// The hand-over: the answered call becomes the session's transport.
void hand_over(const std::shared_ptr<CallSession>& session, const std::shared_ptr<SipCall>& call) {
    session->attach(call);
}

// Answers the caller and transfers it to `target` (no agent listens). True when transferred.
// `slot` is the admission's place in the call limit; the call takes it over.
asio::awaitable<bool> rescue_by_refer(udp::socket socket, MediaParams params, std::shared_ptr<Runtime> rt,
                                      std::shared_ptr<Dialog> dialog, std::string key, std::string target,
                                      CallSlot slot, Admission& progress) {
    const IpAddress media_ip = rt->media_ip();
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    sdp::AnswerParams a;
    a.direction = "sendrecv";
    a.session_id = session_id_now();
    a.port = ec ? 0 : local.port();
    a.chosen = sdp::Negotiated{params.codec, params.pt};
    a.media_address = media_ip;
    if (params.te_offered) a.telephone_event = params.te_pt;
    if (!dialog->answer(200, {kSdpType}, sdp::answer(a))) {
        ua_log().warn("sip[{}]: apelul nu a putut fi preluat pentru redirecționare: {}", rt->spec.label,
                      "răspunsul nu a putut fi trimis");
        progress.answered = dialog->answer(480);
        co_return false;
    }
    progress.answered = true;
    auto media = Media::start(std::move(socket), params, SipCall::sink_for(nullptr));
    SipCall::Init init;
    init.key = key;
    init.runtime = rt;
    init.dialog = dialog;
    init.media = media;
    init.sdp_session_id = a.session_id;
    init.params = params;
    init.media_ip = media_ip;
    auto call = std::make_shared<SipCall>(std::move(init));
    progress.call = call;
    rt->insert_call(key, call, std::move(slot));
    rt->emit_status();
    auto transferring = call->transfer(target);
    auto done = co_await std::move(transferring);
    if (done) {
        ua_log().info("sip[{}]: apelul a fost redirecționat la proprietar ({})", rt->spec.label, util::mask_phone(target));
        call->ended(EndReasonKind::transferred, std::nullopt);
        co_return true;
    }
    ua_log().warn("sip[{}]: redirecționarea la proprietar a eșuat: {}", rt->spec.label, done.error().text());
    call->ended(EndReasonKind::error, std::nullopt);
    co_return false;
}

// Twilio placed the call and no agent took it: Twilio sends the caller's own call to the owner's
// phone.
asio::awaitable<Result<void>> redirect_to_owner(const UaHost& host, std::string call_sid, std::string phone) {
    if (!host.twilio) co_return fail(twilio_not_connected());
    auto client = host.twilio();
    if (!client) co_return fail(std::move(client).error());
    auto dialing = (*client)->dial(std::move(call_sid), std::move(phone));
    co_return co_await std::move(dialing);
}

// What admission reads from the database: the account's numbers, the one called, the settings
// and the routing decision.
struct AdmissionRoute {
    std::vector<models::PhoneNumber> numbers;
    std::optional<models::PhoneNumber> number;
    models::Settings settings;
    RoutedCall routed;
};

AdmissionRoute admission_route(const UaHost& host, const AccountSpec& spec, const CallIdentity& who) {
    const SipConfig& config = spec.config;
    AdmissionRoute out;
    if (host.db) {
        auto listed = host.db->with([&](db::Conn& c) { return db::numbers::list_for_account(c, spec.id); });
        if (listed) {
            out.numbers = std::move(*listed);
        } else {
            // The call goes on as for an account without numbers (404 unless a catch-all or the
            // single number takes it), but the owner's log says why, not only "none of 0".
            ua_log().warn("sip[{}]: numerele conexiunii nu s-au putut citi: {}", spec.label, listed.error().text());
        }
    }
    const auto& numbers = out.numbers;
    auto& number = out.number;
    if (who.called) {
        for (const auto& n : numbers) {
            if (n.e164 != "*" && did_matches(n.e164, *who.called)) {
                number = n;
                break;
            }
        }
    }
    if (!number) {
        for (const auto& n : numbers) {
            if (n.e164 == "*") {
                number = n;
                break;
            }
        }
    }
    const bool single_number_rule = spec.kind == SipAccountKind::telnyx || spec.kind == SipAccountKind::zadarma ||
                                    (spec.kind == SipAccountKind::generic && config.mode == SipMode::register_);
    if (!number && numbers.size() == 1 && single_number_rule) {
        number = numbers.front();
        ua_log().info("sip[{}]: numărul apelat ({}) nu apare printre numerele conexiunii; singurul număr al conexiunii "
                      "preia apelul",
                      spec.label, called_for_log(who.called));
    }
    out.settings = host.settings ? host.settings() : models::Settings{};
    out.routed = route_call(*host.db, number, who.forwarded, who.called, out.settings.auto_answer, util::now_ms());
    return out;
}

// The admission of one INVITE (steps 1-22); `progress` says how far it got.
asio::awaitable<void> admit(std::shared_ptr<Runtime> rt, std::shared_ptr<Dialog> dialog, Admission& progress) {
    const UaHost& host = *rt->host;
    const AccountSpec& spec = rt->spec;
    const SipConfig& config = spec.config;
    const std::string& label = spec.label;
    const SipMessage& invite = dialog->invite()->request();
    const std::string key = dialog->id();

    // 1-2. Identity.
    const CallIdentity who = call_identity(spec.kind, config, invite.uri, invite.headers);

    // 3-6. The called number among the account's numbers and the routing decision: database
    // reads, where a call's set-up runs, so the signalling thread never waits for the database
    // and the caller's ringing never waits for the lowered blocking pool.
    auto decide = [host_ptr = rt->host, spec, who] { return admission_route(*host_ptr, spec, who); };
    AdmissionRoute decided;
    if (auto* pool = host.setup != nullptr ? host.setup : host.blocking; pool != nullptr) {
        auto job = runtime::spawn_blocking(*pool, std::move(decide));
        auto done = co_await std::move(job);
        if (!done) {
            // The job that reads the numbers failed: as with a database that cannot be read, the
            // account has no number for the call (404).
            ua_log().warn("sip[{}]: numerele conexiunii nu s-au putut citi: {}", label, done.error().message);
            ua_log().info("sip[{}]: apel respins (404): numărul apelat din INVITE ({}) nu se potrivește cu niciunul "
                          "dintre cele {} numere ale conexiunii",
                          label, called_for_log(who.called), 0);
            dialog->answer(404);
            co_return;
        }
        decided = std::move(*done);
    } else {
        decided = decide();
    }
    const std::vector<models::PhoneNumber>& numbers = decided.numbers;
    const std::optional<models::PhoneNumber>& number = decided.number;
    const models::Settings& settings = decided.settings;
    const RoutedCall& routed = decided.routed;
    const Route& route = routed.route;

    // 7. Act on the decision.
    std::optional<std::string> rescue_target;
    if (route.rejected() || (route.forward() && spec.kind != SipAccountKind::zadarma)) {
        if (!number) {
            ua_log().info("sip[{}]: apel respins (404): numărul apelat din INVITE ({}) nu se potrivește cu niciunul "
                          "dintre cele {} numere ale conexiunii",
                          label, called_for_log(who.called), numbers.size());
            dialog->answer(404);
        } else {
            reject(*dialog, 480, fmt::format("{}: {}", called_for_log(who.called), route.reason));
        }
        co_return;
    }
    if (route.forward()) rescue_target = route.forward()->fallback;
    fault_point(host, "routed");

    // A caller who left while the routing was decided is not taken.
    if (rt->take_ended(key) || dialog->state() == DialogState::terminated) {
        ua_log().info("sip[{}]: apel anulat înainte de răspuns", label);
        co_return;
    }

    // 8. Call limit: registered calls and the admissions already past this point count alike,
    // so INVITEs that arrive together cannot all slip under it. The place is given back when
    // this admission ends without a call, or at once should the caller leave meanwhile, and
    // passes to the call when it is registered.
    CallSlot slot = rt->take_slot(key);
    if (!slot) {
        reject(*dialog, 486, "limita de apeluri simultane");
        co_return;
    }
    fault_point(host, "slot");

    // 9. SDP.
    const auto offer = sdp::parse_offer(invite.body);
    if (!offer) {
        reject(*dialog, 488, "INVITE fără ofertă SDP audio");
        co_return;
    }
    if (offer->is_secure()) {
        reject(*dialog, 488, "apelantul cere SRTP (în curând)");
        co_return;
    }
    // A port of 0 declines the stream (RFC 3264 §6); without any connection address there is
    // nowhere to send the agent's voice.
    if (offer->port == 0) {
        reject(*dialog, 488, "oferta SDP refuză fluxul audio (port 0)");
        co_return;
    }
    if (!offer->connection) {
        reject(*dialog, 488, "oferta SDP nu are adresă de conexiune");
        co_return;
    }
    const auto chosen = sdp::negotiate(*offer, config.codecs);
    if (!chosen) {
        reject(*dialog, 488, "niciun codec comun (G.722/PCMU/PCMA)");
        co_return;
    }
    fault_point(host, "offer");

    // 10. RTP socket.
    const IpAddress bind_ip = rt->local_ip().value_or(asio::ip::make_address_v4("127.0.0.1"));
    udp::socket socket(media_executor());
    boost::system::error_code ec;
    socket.open(bind_ip.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(bind_ip, 0), ec);
    if (ec) {
        reject(*dialog, 503, fmt::format("portul RTP: {}", ec.message()));
        co_return;
    }
    const auto bound = socket.local_endpoint(ec);
    fault_point(host, "socket");

    // 11. Media parameters.
    MediaParams params;
    const bool no_address = !offer->connection || offer->connection->is_unspecified();
    params.remote = udp::endpoint(no_address ? bound.address() : *offer->connection, offer->port);
    params.te_offered = offer->telephone_event.has_value();
    if (offer->telephone_event) params.te_pt = *offer->telephone_event;
    params.rfc4733 = config.dtmf_mode != DtmfMode::info;
    params.codec = chosen->codec;
    params.pt = chosen->payload_type;

    // 12. Forward by REFER (Zadarma).
    if (rescue_target) {
        ua_log().info("sip[{}]: {}: apelul merge la numărul de rezervă", label, route.reason);
        auto rescue =
            rescue_by_refer(std::move(socket), params, rt, dialog, key, *rescue_target, std::move(slot), progress);
        co_await std::move(rescue);
        co_return;
    }

    // 13. The agent's session.
    const models::Agent& agent = route.answer()->agent;
    SessionRequest request;
    request.agent = agent;
    request.caller = caller_number(who.caller);
    request.called = number->e164 == "*" ? who.called : std::optional<std::string>(number->e164);
    if (request.called && request.called->empty()) request.called.reset();
    request.trunk_label = label;
    request.forwarded_from = routed.forwarded_from;
    Result<StartedSession> started = fail(AppError::make(ErrorCode::internal, "no session starter"));
    if (host.start_session) {
        auto starting = host.start_session(std::move(request));
        started = co_await std::move(starting);
    }

    // 14. The session did not start. A caller the stop refused meanwhile has had its answer: the
    // application is going, no agent failed it.
    if (!started && dialog->end_cause() == EndCause::refused) {
        ua_log().info("sip[{}]: apel refuzat înainte de răspuns: aplicația se oprește", label);
        co_return;
    }
    if (!started) {
        const AppError& e = started.error();
        ua_log().warn("sip: agentul „{}” nu poate prelua apelul: {}", agent.input.name, e.text());
        if (host.notify_error) {
            host.notify_error(kNotAnsweredTitle.str(), i18n::format(kNotAnsweredBody, agent.input.name, e.message));
        }
        const bool has_fallback = number->fallback_number && !number->fallback_number->empty();
        const bool owner_phone = settings.alert_phone && !settings.alert_phone->empty();
        bool rescued = false;
        if (who.parent_call && !has_fallback && owner_phone) {
            auto redirecting = redirect_to_owner(host, *who.parent_call, *settings.alert_phone);
            auto redirected = co_await std::move(redirecting);
            if (redirected) {
                rescued = true;
            } else {
                ua_log().warn("sip: redirecționarea la proprietar a eșuat: {}", redirected.error().text());
            }
        }
        std::optional<std::string> target;
        if (spec.kind == SipAccountKind::zadarma) {
            target = has_fallback ? number->fallback_number : settings.alert_phone;
        } else if (spec.kind == SipAccountKind::telnyx && !has_fallback) {
            target = settings.alert_phone;
        }
        const bool referred = target && !target->empty();
        if (referred) {
            auto rescue =
                rescue_by_refer(std::move(socket), params, rt, dialog, key, *target, std::move(slot), progress);
            rescued = co_await std::move(rescue) || rescued;
        }
        if (host.alert_unanswered) host.alert_unanswered(UnansweredCall{label, agent.input.name, e, rescued});
        if (!referred) reject(*dialog, 480, "sesiunea agentului nu a pornit");
        co_return;
    }
    auto session = started->session;
    progress.session = session;
    fault_point(host, "session");

    // 15. Ringing.
    dialog->answer(180);
    fault_point(host, "ringing");

    // 16. Cancelled before the answer, or refused by a stop meanwhile.
    if (rt->take_ended(key) || dialog->state() == DialogState::terminated) {
        if (dialog->end_cause() == EndCause::refused) {
            ua_log().info("sip[{}]: apel refuzat înainte de răspuns: aplicația se oprește", label);
            session->stop(EndReasonKind::app_stopped);
        } else {
            ua_log().info("sip[{}]: apel anulat înainte de răspuns", label);
            session->caller_hung_up();
        }
        co_return;
    }

    // 17. The answer.
    const IpAddress media_ip = rt->media_ip();
    sdp::AnswerParams a;
    a.direction = sdp::answer_direction(offer->direction);
    a.session_id = session_id_now();
    a.session_version = 1;
    a.port = bound.port();
    a.chosen = *chosen;
    a.media_address = media_ip;
    a.telephone_event = offer->telephone_event;
    if (!dialog->answer(200, {kSdpType}, sdp::answer(a))) {
        ua_log().warn("sip: 200 OK nu a putut fi trimis: {}", "stiva SIP nu l-a acceptat");
        session->stop(EndReasonKind::connection_lost);
        progress.session.reset();
        co_return;
    }
    progress.answered = true;
    fault_point(host, "answered");

    // 18. Media and the call.
    auto media = Media::start(std::move(socket), params, SipCall::sink_for(session));
    SipCall::Init init;
    init.key = key;
    init.twilio_call_sid = who.parent_call;
    init.runtime = rt;
    init.dialog = dialog;
    init.media = media;
    init.session = session;
    init.sdp_session_id = a.session_id;
    init.params = params;
    init.media_ip = media_ip;
    auto call = std::make_shared<SipCall>(std::move(init));
    progress.call = call;
    rt->insert_call(key, call, std::move(slot));

    // 19. The caller hung up while the call was being answered.
    if (rt->take_ended(key)) {
        rt->remove_call(key);
        call->on_terminated(true);
        co_return;
    }

    // 20-22.
    fault_point(host, "registered");
    rt->emit_status();
    const auto caller = caller_number(who.caller);
    ua_log().info("sip[{}]: apel {} → agentul „{}” (apel {}, {}, {})", label,
                  caller ? util::mask_phone(*caller) : std::string("ascuns"), agent.input.name, started->call_id,
                  rtp_name(chosen->codec), provider_name(number->provider));
    hand_over(session, call);
}

// Runs one step of the clean-up after a broken admission; a step that throws in turn is logged
// and keeps none of the later ones from running.
template <class F>
void cleanup_step(const std::string& label, F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        ua_log().error("sip[{}]: curățenia după admiterea eșuată: {}", label, e.what());
    } catch (...) {
        ua_log().error("sip[{}]: curățenia după admiterea eșuată: eroare necunoscută", label);
    }
}

// Admission broke with `fault` (a bug, or an allocation that failed): the INVITE still gets its
// final answer (480, as for a session that did not start), a started session ends as an error,
// and an answered call is hung up. Each of these is tried whatever became of the one before, so
// the 480 goes out even when telling the session fails. Nothing here throws.
asio::awaitable<void> admission_broke(std::shared_ptr<Runtime> rt, std::shared_ptr<Dialog> dialog,
                                      Admission progress, std::string fault) {
    const std::string& label = rt->spec.label;
    ua_log().error("sip[{}]: admiterea apelului a eșuat: {}", label, fault);
    cleanup_step(label, [&] {
        if (progress.session) progress.session->failed(i18n::Phrase(kAdmissionBroke));
    });
    bool bye = false;
    cleanup_step(label, [&] {
        if (progress.call) {
            // Its hang-up sends the one BYE and forgets it (or only stops its media when the
            // caller has gone already).
            progress.call->ended(EndReasonKind::error, std::nullopt);
        } else if (progress.answered) {
            // Answered with no call behind it: nobody else will end the dialog.
            bye = dialog->state() != DialogState::terminated;
        } else {
            reject(*dialog, 480, "sesiunea agentului nu a pornit");
        }
    });
    if (!bye) co_return;
    try {
        auto sending = dialog->send(dialog->make_request("BYE"));
        (void)co_await std::move(sending);
    } catch (...) {
        ua_log().error("sip[{}]: BYE după admiterea eșuată nu a putut fi trimis", label);
    }
}

}  // namespace

asio::awaitable<void> on_invite(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack,
                                std::shared_ptr<Dialog> dialog) {
    (void)stack;
    // The task is detached: a fault that left it would leave the INVITE without any answer (the
    // carrier resending it until its timer fires) and a started session waiting for a transport.
    Admission progress;
    std::optional<std::string> fault;
    try {
        co_await admit(rt, dialog, progress);
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "excepție necunoscută";
    }
    if (fault) co_await admission_broke(std::move(rt), std::move(dialog), std::move(progress), std::move(*fault));
}

}  // namespace vortell::telephony::sip
