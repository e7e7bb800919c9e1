// The life of one account's user agent between two reconnects: register and keep the
// registration fresh, probe the server, follow the calls-off switch, and stop cleanly.
#include <algorithm>

#include "core/i18n.h"
#include "core/util.h"
#include <charconv>
#include "core/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/call.h"
#include "telephony/sip/registration.h"
#include "telephony/sip/ua.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Bounds one REGISTER exchange and also supplies the number in kNoAnswer, so sentence and limit
// stay in step.
constexpr auto kRegisterLimit = 35s;
constexpr auto kOptionsLimit = 10s;
constexpr auto kDeregisterLimit = 3s;
// Applies to each call separately, and the BYEs go out one after another: with three answered
// calls a clean stop can wait 3 × 2 s, then up to kDeregisterLimit for the deregistration.
constexpr auto kStopByeLimit = 2s;
// While calls are off but some are still up, the call count is looked at this often, so the end of
// the last call is noticed even without a wake-up.
constexpr auto kCallsOffCheck = 300ms;
// Suspended longer than this since the last registration: the registrar counted that time and
// the binding may have lapsed, so the account registers again at once.
constexpr auto kSleptBeforeRegistering = 2s;

constexpr i18n::Text kBadServer{"Adresa serverului e invalidă: {}", "The server address is invalid: {}",
                                "L'indirizzo del server non è valido: {}",
                                "La dirección del servidor no es válida: {}"};
constexpr i18n::Text kNoAnswer{"Serverul SIP nu a răspuns în {} s.", "The SIP server didn't respond within {} s.",
                               "Il server SIP non ha risposto entro {} s.",
                               "El servidor SIP no ha respondido en {} s."};
constexpr i18n::Text kConnectionLost{"Conexiunea cu serverul s-a închis: {}", "The connection to the server closed: {}",
                                     "La connessione con il server si è chiusa: {}",
                                     "La conexión con el servidor se ha cerrado: {}"};


// `op` bounded by `limit`, or none when a wake-up came first (stop, calls off, lost connection,
// or a fresh REGISTER asked for); that wake-up is then consumed.
template <class T>
asio::awaitable<std::optional<runtime::Outcome<T>>> unless_woken(Runtime& rt, asio::awaitable<T> op,
                                                                 runtime::Clock::duration limit) {
    using Timed = runtime::Outcome<T>;
    // The result has layers: no value means woken, a failed Outcome means the limit passed or the
    // wait was cancelled, and otherwise it holds what `op` returned, which may itself be an error.
    runtime::CancelToken woken = rt.wake_token();
    auto waiting = runtime::bounded_wait(std::move(op), limit, *rt.host->clock, std::move(woken));
    runtime::Waited<T> waited = co_await std::move(waiting);
    switch (waited.ended) {
        case runtime::Ended::value:
            co_return Timed(std::move(*waited.value));
        case runtime::Ended::stopped:
            // Without this the same wake-up would still be pending and would cut short the next
            // wait too.
            rt.take_wake();
            co_return std::nullopt;
        case runtime::Ended::timed_out:
            co_return Timed(runtime::fail(runtime::Errc::timed_out));
        case runtime::Ended::cancelled:
            break;
    }
    co_return Timed(runtime::fail(runtime::Errc::cancelled));
}

// Refreshes the addresses INVITEs are taken from, off the strand. (A coroutine of its own, not
// a capturing lambda: its frame must own what it uses.)
asio::awaitable<void> refresh(std::shared_ptr<Runtime> rt, SipEndpoint server) {
    // This reference stays valid across the co_await because the frame holds `rt` by shared_ptr.
    const SipConfig& c = rt->spec.config;
    std::vector<std::string> names{c.server};
    if (c.outbound_proxy && !c.outbound_proxy->empty()) names.push_back(ua_target(c).host);
    const auto transport = c.transport;
    // The lookups block, so they run on the pool with their own copies of the names and the
    // transport.
    auto lookup = runtime::spawn_blocking(*rt->host->blocking, [names, transport] {
        std::set<IpAddress> all;
        for (const auto& n : names) all.merge(server_addresses(n, transport));
        return all;
    });
    auto found = co_await std::move(lookup);
    // The address in use goes in first, so a lookup that fails or comes back empty still leaves
    // the connected server accepted. The new set replaces the old one as a whole, which drops
    // addresses that DNS no longer lists.
    std::set<IpAddress> trusted{server.address()};
    if (found) trusted.merge(*found);
    rt->set_trusted(std::move(trusted));
}

void refresh_trusted(const std::shared_ptr<Runtime>& rt, const SipEndpoint& server) {
    asio::co_spawn(rt->host->executor, refresh(rt, server), asio::detached);
}

// Builds a probe outside any dialog: To has no tag, and each probe gets a fresh Call-ID and From
// tag, which is why the CSeq number can stay at 1.
SipMessage options_request(const Endpoint& ep, const std::string& server_uri, const std::string& username) {
    SipMessage m;
    m.method = "OPTIONS";
    m.uri = server_uri;
    m.add("Via", ep.via());
    const auto hp = uri_host_port(server_uri);
    std::string host = hp ? hp->host : std::string{};
    // A colon in the host marks an IPv6 literal, which needs its brackets in the From URI.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    m.add("From", fmt::format("<sip:{}@{}>;tag={}", username, host, random_token(12)));
    m.add("To", fmt::format("<{}>", server_uri));
    m.add("Call-ID", random_token(24));
    m.add("CSeq", "1 OPTIONS");
    return m;
}

}  // namespace

// Runs one connected stack until it ends, then tears it down. The result is the reason of a
// failure, or none after an orderly stop, whether by cancellation or because calls were switched
// off and none remained. Failures leave the loop with `failure` set and pass through the same
// teardown as a clean stop.
asio::awaitable<std::optional<std::string>> run_stack(std::shared_ptr<Runtime> rt, std::shared_ptr<Stack> stack) {
    const AccountSpec& spec = rt->spec;
    const SipConfig& config = spec.config;
    const std::string& label = spec.label;
    runtime::Clock& clock = *rt->host->clock;
    auto ep = stack->endpoint;
    const bool stream = config.transport != SipTransport::udp;

    // The handlers are installed before the first REGISTER, since an INVITE can arrive as soon as
    // the registrar knows the Contact.
    start_dispatch(rt, stack);
    std::weak_ptr<Stack> weak_stack = stack;
    // The reason is stored before the wake-up, so the loop finds `lost` set when it resumes. The
    // stack is held weakly because it owns the endpoint that keeps this handler; a strong pointer
    // would make a cycle.
    ep->on_closed([rt, weak_stack](std::string reason) {
        if (auto s = weak_stack.lock()) s->lost = std::move(reason);
        rt->wake();
    });
    rt->set_signalling(ep->local());
    rt->set_endpoint(ep);
    // Until the lookup started below finishes, only the address actually connected to is accepted.
    rt->set_trusted({stack->server.address()});
    refresh_trusted(rt, stack->server);

    std::optional<std::string> failure;
    const std::string server_uri = spec.server_uri();
    if (!parses_as_uri(server_uri)) {
        rt->set_error(std::nullopt, i18n::Phrase(kBadServer, server_uri));
        // Setting the failure here skips the loop altogether, yet the teardown at the end still
        // runs and shuts the endpoint down.
        failure = "adresă invalidă";
    }

    DigestCredentials credentials{config.username, config.auth_username, spec.password, config.realm};
    Registration reg(ep, credentials, server_uri, stack->contact);
    // Starts from the configuration; a 423 can raise it, and the raised value holds for the rest
    // of this stack's life.
    std::uint32_t expires = config.register_expires;
    // `failures` counts REGISTERs that got no response and `rejections` those answered with a
    // refusal; a 2xx clears both and `retries_423`. `misses` counts probes without an answer in a
    // row.
    std::uint32_t failures = 0, rejections = 0, retries_423 = 0, misses = 0;
    // A configured interval under 10 s, including 0, is raised to 10 s, which keeps the idle step
    // from spinning.
    const auto keepalive = std::chrono::seconds(std::max<std::uint32_t>(config.keepalive_interval_s, 10));
    runtime::Clock::time_point next_reg = clock.now();
    runtime::Clock::duration asleep_at_reg = clock.asleep();

    // `top` picks between registering and calls off, `reg` does one REGISTER, `idle` waits and
    // probes, `calls_off` waits for the remaining calls, and `stop` leaves the loop. Anything that
    // may have changed the switch goes back through `top`.
    enum class Step { top, reg, idle, calls_off, stop };
    Step step = failure ? Step::stop : Step::top;
    bool stop_cleanly = !failure;

    auto registered = [&] { return rt->status().state == SipRegState::registered; };
    // Captures by reference, so it must be awaited while this function's frame is alive, as both
    // uses do. It does nothing unless the status says registered, which makes a second call after
    // calls-off harmless.
    auto deregister = [&](std::string_view line) -> asio::awaitable<void> {
        if (!registered()) co_return;
        // An expiry of 0 asks the registrar to remove the binding. The outcome is not examined: a
        // silent server delays the stop by the limit at most.
        auto removing = runtime::with_timeout(reg.register_once(0), kDeregisterLimit, clock);
        co_await std::move(removing);
        ua_log().info("sip[{}]: {}", label, line);
    };
    // The REGISTER failure rule: over a stream the first failure ends the attempt, over UDP the
    // third; but a failed UDP refresh alone ends no call, so while calls are up it only retries.
    auto register_failed = [&](std::string reason) {
        ++failures;
        // Over UDP without calls the third failure ends the attempt; with a call up it keeps
        // retrying, and a failure after the last call has gone can then end it. Over a stream the
        // calls are not considered.
        if ((failures > 2 || stream) && (stream || rt->call_count() == 0)) {
            failure = std::move(reason);
            return true;
        }
        // The wait doubles: 4 s after the first failure, 8 s after the second, then 16 and 32 s if
        // calls keep the attempt alive, and 60 s from the fifth on. Capping the shift at 5 keeps
        // it from overflowing.
        next_reg = clock.now() + std::chrono::seconds(std::min<std::uint32_t>(2u << std::min<std::uint32_t>(failures, 5), 60));
        return false;
    };

    while (!failure) {
        // Looked at before cancellation and on each pass, so a step only has to `continue` for a
        // lost connection to be handled here.
        if (stack->lost) {
            failure = "conexiune pierdută: " + *stack->lost;
            rt->set_error(std::nullopt, i18n::Phrase(kConnectionLost, *stack->lost));
            break;
        }
        if (step == Step::stop) break;
        if (rt->cancel.cancelled()) {
            step = Step::stop;
            break;
        }
        if (step == Step::top) {
            step = rt->held ? Step::calls_off : Step::reg;
            continue;
        }

        if (step == Step::reg) {
            auto exchange = unless_woken(*rt, reg.register_once(expires), kRegisterLimit);
            auto raced = co_await std::move(exchange);
            // An interrupted REGISTER counts neither as a failure nor as a rejection; `top` looks
            // at the switch again and may start a new one.
            if (!raced) {  // woken
                step = Step::top;
                continue;
            }
            auto& outcome = *raced;
            if (!outcome) {
                rt->set_error(std::nullopt, i18n::Phrase(kNoAnswer, kRegisterLimit.count()));
                if (register_failed("timeout")) break;
            } else if (!*outcome) {
                const StackError& e = outcome->error();
                rt->set_error(std::nullopt, explain_error(e));
                if (register_failed(e.text)) break;
            } else {
                const SipMessage& r = **outcome;
                const auto asked = min_expires(r);
                // At most two retries, and only if the server asks for more than was sent. Sending
                // 60 and being asked for 300 retries at once with 300; a 423 that names no larger
                // value is treated as an ordinary rejection, which prevents an endless exchange.
                if (r.status == 423 && retries_423 <= 1 && asked && *asked > expires) {
                    ua_log().info("sip[{}]: 423, reîncerc cu expirarea cerută de server ({} s)", label, *asked);
                    expires = *asked;
                    ++retries_423;
                    step = Step::top;
                    continue;
                }
                if (r.status >= 200 && r.status < 300) {
                    failures = rejections = retries_423 = 0;
                    std::uint32_t granted = reg.granted_expiry().value_or(0);
                    // When the response grants no usable expiry, the requested one is assumed, so
                    // the refresh time below is never based on 0.
                    if (granted == 0) granted = expires;
                    std::optional<std::string> public_text;
                    if (auto pa = reg.public_address()) {
                        public_text = fmt::format("{}:{}", pa->host, pa->port);
                        // The reported host may be a name: the text is shown in the status either
                        // way, but only a literal address is stored as the public IP.
                        boost::system::error_code ec;
                        const auto ip = asio::ip::make_address(pa->host, ec);
                        if (!ec) rt->set_public_ip(ip);
                    }
                    // The account's own bindings can appear under the local or the public address;
                    // both are passed along so that they are not counted as another device.
                    std::vector<std::string> own{stack->local_ip.to_string()};
                    if (auto p = rt->public_ip()) own.push_back(p->to_string());
                    const auto contacts = contact_values(r.headers);
                    const std::uint32_t others = other_devices(contacts, own);
                    if (others > 0) {
                        ua_log().warn("sip[{}]: același utilizator e înregistrat și de pe {} alt(e) dispozitiv(e)", label,
                                      others);
                    }
                    const bool unverified = rt->tls_unverified();
                    rt->set_status([&](SipRegStatus& s) {
                        s.state = SipRegState::registered;
                        // A registered account can still carry a sentence in `error`: here it is
                        // the warning that TLS is unverified. Otherwise any earlier error is
                        // cleared.
                        s.error = unverified ? std::optional<i18n::Phrase>(tls_unverified_warning()) : std::nullopt;
                        s.status_code = 200;
                        s.expires_s = granted;
                        s.public_addr = public_text;
                        s.other_devices = others;
                    });
                    ua_log().info("sip[{}]: înregistrat ({} s)", label, granted);
                    // Incoming calls are answered with the Contact the registrar knows: behind
                    // NAT its public address, as the SDP's.
                    stack->contact = reg.known_contact();
                    // Refreshing at half the lifetime leaves time for retries before the binding
                    // lapses: 600 s granted means 300 s. Very short grants are held at 5 s between
                    // REGISTERs.
                    next_reg = clock.now() + std::chrono::seconds(std::max<std::uint32_t>(granted / 2, 5));
                    // Sleep is measured from this registration on, so time slept earlier does not
                    // trigger another one.
                    asleep_at_reg = clock.asleep();
                    refresh_trusted(rt, stack->server);
                } else {
                    // A refusal proves that the server answers, so it does not end the attempt
                    // however often it repeats. The waits are 16 s, 32 s, then 60 s until a 2xx
                    // resets the count.
                    ++rejections;
                    rt->set_error(r.status, explain_status(r.status, fmt::format("{} {}", r.status, r.reason)));
                    next_reg = clock.now() +
                               std::chrono::seconds(std::min<std::uint32_t>(2u << std::min<std::uint32_t>(rejections + 2, 5), 60));
                }
            }
            // Reached after a success, a refusal or a failure that is to be retried; in each case
            // `idle` waits until next_reg.
            misses = 0;
            step = Step::idle;
            continue;
        }

        if (step == Step::idle) {
            // Wakes for whichever comes first, the next REGISTER or the keep-alive tick. With 300
            // s to the refresh and a 30 s interval, the checks below run several times in between.
            const auto deadline = std::min(next_reg, clock.now() + keepalive);
            const bool woke = co_await rt->wait_wake(deadline);
            if (rt->cancel.cancelled() || stack->lost) continue;
            if (woke) {
                if (rt->held) step = Step::calls_off;
                continue;  // re-armed; the next registration time stays
            }
            if (clock.now() >= next_reg) {
                step = Step::top;
                continue;
            }
            // The machine slept (a laptop's lid closed): its monotonic clock stood still, the
            // registrar's did not. Registering again now, not at the refresh time, lets calls in
            // again within one keep-alive interval of waking.
            if (const auto slept = clock.asleep() - asleep_at_reg; registered() && slept > kSleptBeforeRegistering) {
                ua_log().info("sip[{}]: calculatorul a dormit {} s; reînregistrare", label,
                              std::chrono::duration_cast<std::chrono::seconds>(slept).count());
                step = Step::top;
                continue;
            }
            // The keep-alive tick: the local address first, whatever keep-alive says.
            if (auto now_ip = local_ip_for(stack->server); now_ip && *now_ip != stack->local_ip) {
                // The Contact and the transport are bound to the old address, so a new REGISTER on
                // this stack would not help; the attempt ends instead. If no local address can be
                // found, the stack is left alone.
                failure = "adresa IP locală s-a schimbat";
                break;
            }
            // With keep-alive off the ticks still come, for the sleep and address checks above;
            // only the OPTIONS probe is left out.
            if (!config.keepalive) continue;
            auto probe = unless_woken(*rt, ep->request(options_request(*ep, server_uri, config.username)), kOptionsLimit);
            auto raced = co_await std::move(probe);
            if (!raced) {
                step = Step::top;
                continue;
            }
            // The status code is not looked at: a response that refuses OPTIONS still shows that
            // the server can be reached.
            if (*raced && **raced) {
                misses = 0;
            } else {
                ++misses;
                const std::string why = !*raced ? std::string("timeout") : (*raced)->error().text;
                ua_log().debug("sip[{}]: keep-alive fără răspuns: {}", label, why);
                // One lost probe is tolerated. The second in a row does not end the attempt by
                // itself but leads to an immediate REGISTER, whose result decides.
                if (misses >= 2) step = Step::top;
            }
            continue;
        }

        if (step == Step::calls_off) {
            // Has to come before the status changes to disabled, because deregister sends nothing
            // unless the status is still registered.
            co_await deregister("deregistrat („Preia apeluri” oprit)");
            rt->set_status([](SipRegStatus& s) {
                s.state = SipRegState::disabled;
                s.error.reset();
                s.status_code.reset();
                s.expires_s.reset();
                s.other_devices = 0;
            });
            // Calls already up keep the stack alive after the deregistration. The wait ends when
            // they are gone, when the switch comes back on, or on a cancellation or lost
            // connection, which the top of the outer loop then handles.
            for (;;) {
                if (rt->cancel.cancelled() || stack->lost) break;
                if (!rt->held) {
                    rt->set_status([](SipRegStatus& s) { s.state = SipRegState::registering; });
                    step = Step::top;
                    break;
                }
                if (rt->call_count() == 0) {
                    step = Step::stop;
                    break;
                }
                co_await rt->wait_wake(clock.now() + kCallsOffCheck);
            }
            continue;
        }
    }

    // No caller rings on after the stack has gone: the calls still being set up are refused
    // first, before the answered ones are hung up one by one (over a connection that was lost the
    // refusal goes nowhere, and the dialogs end all the same below).
    refuse_unanswered(*rt, *stack);
    if (!failure && stop_cleanly) {
        for (const auto& call : rt->calls_snapshot()) {
            // The session is told first that the application is stopping, so it has its end reason
            // before the BYE ends the dialog.
            if (call->session()) call->session()->stop(models::EndReasonKind::app_stopped);
            // The BYE is sent only if this claim succeeds. Its result is ignored, and the media
            // stops whether or not the server answered in time.
            if (call->claim_bye()) {
                auto bye = runtime::with_timeout(send_in_dialog(call->dialog(), "BYE"), kStopByeLimit, clock);
                co_await std::move(bye);
            }
            call->media()->stop();
        }
        co_await deregister("deregistrat");
    }
    // No ghost calls: whatever is left lived on this attempt's transport.
    if (failure) drop_calls(*rt);
    // Copied first, because terminating a dialog runs its end handler, which erases it from
    // `stack->dialogs` and would invalidate the iteration.
    std::vector<std::shared_ptr<Dialog>> left;
    for (const auto& [id, d] : stack->dialogs) left.push_back(d);
    // This also reaches dialogs still in admission: having no call yet, they are marked as ended
    // in the runtime so that admission finds out.
    for (const auto& d : left) d->terminate(EndCause::lost);
    rt->emit_status();
    rt->set_signalling(std::nullopt);
    // Comes last, since the refusals, BYEs and the deregistration above all travel over this
    // endpoint.
    ep->shutdown();
    co_return failure;
}

}  // namespace vortell::telephony::sip
