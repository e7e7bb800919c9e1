// The account form's "Test": one registration exactly as the user agent would make it, removed
// again, told in plain words. It touches no running user agent, stores nothing, emits nothing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/registration.h"
#include "telephony/sip/ua_connect.h"
#include "telephony/sip/ua_service.h"

#include <charconv>

namespace vortell::telephony::sip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Bounds the removal separately, so a server that falls silent after accepting the registration
// delays the answer by 5 s at most.
constexpr auto kRemoveLimit = 5s;

constexpr i18n::Text kTrialBadServer{"Adresa serverului e invalidă: {}", "The server address is invalid: {}",
                                "L'indirizzo del server non è valido: {}",
                                "La dirección del servidor no es válida: {}"};
// The 20 s is fixed in the text, while the limit in force comes from the host's
// test_register_limit; a change to one has to be carried over to the other.
constexpr i18n::Text kTrialNoAnswer{"Serverul SIP nu a răspuns în 20 s.", "The SIP server didn't respond within 20 s.",
                               "Il server SIP non ha risposto entro 20 s.",
                               "El servidor SIP no ha respondido en 20 s."};
constexpr i18n::Text kIncomplete{"Înregistrarea nu s-a încheiat.", "Registration didn't complete.",
                                 "La registrazione non è stata completata.", "El registro no se ha completado."};
constexpr i18n::Text kSucceeded{"Înregistrare reușită ({} s). Înregistrarea de test a fost ștearsă.",
                                "Registration succeeded ({} s). The test registration was removed.",
                                "Registrazione riuscita ({} s). La registrazione di prova è stata rimossa.",
                                "Registro correcto ({} s). Se ha eliminado el registro de prueba."};


// Runs on the test's strand, with its arguments held by value or shared pointer because it
// outlives the expression that creates it. The start time is taken before the stack is built, so
// elapsed_ms includes connecting. The limit applies to each registration attempt, not to their
// sum.
asio::awaitable<SipTestResult> register_and_remove(std::shared_ptr<Endpoint> ep, AccountSpec spec, std::string contact,
                                                   std::chrono::steady_clock::time_point started,
                                                   std::chrono::milliseconds limit) {
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    SipTestResult out;
    const std::string server_uri = spec.server_uri();
    if (!parses_as_uri(server_uri)) {
        out.message = i18n::format(kTrialBadServer, server_uri);
        out.elapsed_ms = elapsed();
        co_return out;
    }
    const SipConfig& c = spec.config;
    Registration reg(ep, DigestCredentials{c.username, c.auth_username, spec.password, c.realm}, server_uri, contact);
    std::uint32_t expires = c.register_expires;
    // A repeat happens only after a 423 that asks for a longer expiry. With 300 configured and a
    // minimum of 600 demanded, the second attempt asks for 600; three attempts are the ceiling.
    for (int sent = 0; sent < 3; ++sent) {
        auto exchange = runtime::with_timeout(reg.register_once(expires), limit);
        auto outcome = co_await std::move(exchange);
        // The result has two layers: the outer one is empty when the time ran out, the inner one
        // holds an error when the exchange itself failed.
        if (!outcome) {
            out.message = kTrialNoAnswer.str();
            break;
        }
        if (!*outcome) {
            out.message = explain_error(outcome->error()).str();
            break;
        }
        const SipMessage& r = **outcome;
        if (r.status == 423) {
            // The demanded minimum must exceed what was just asked for, otherwise repeating would
            // change nothing. Such a 423 falls through and is reported like any other refusal.
            if (auto asked = min_expires(r); asked && *asked > expires) {
                expires = *asked;
                // After the third attempt continue leaves the loop, so the message has to be set
                // here or the result would carry none.
                if (sent == 2) out.message = kIncomplete.str();
                continue;
            }
        }
        if (r.status >= 200 && r.status < 300) {
            // A missing or zero granted expiry is reported as the one asked for. It is read before
            // the removal, which goes through the same registration object.
            std::uint32_t granted = reg.granted_expiry().value_or(0);
            if (granted == 0) granted = expires;
            if (auto pa = reg.public_address()) out.public_addr = fmt::format("{}:{}", pa->host, pa->port);
            // In SIP an expiry of 0 asks the server to drop the registration.
            auto removing = runtime::with_timeout(reg.register_once(0), kRemoveLimit);
            co_await std::move(removing);
            out.ok = true;
            out.status_code = r.status;
            out.expires_s = granted;
            out.message = i18n::format(kSucceeded, granted);
            out.elapsed_ms = elapsed();
            co_return out;
        }
        out.status_code = r.status;
        out.message = explain_status(r.status, fmt::format("{} {}", r.status, r.reason)).str();
        break;
    }
    out.elapsed_ms = elapsed();
    co_return out;
}

}  // namespace

asio::awaitable<Result<SipTestResult>> SipUserAgents::test_registration(AccountSpec spec) {
    const auto started = std::chrono::steady_clock::now();
    // The test gets a strand of its own, on the signalling executor when the host has one.
    auto strand = asio::make_strand(host_->signalling ? host_->signalling : host_->executor);
    auto built = co_await build_stack(*host_, spec, test_target(spec.config), strand, false);
    // A stack that cannot be built is an outcome of the test, so its error becomes the message of
    // a successful Result with ok left unset.
    if (!built) {
        SipTestResult out;
        out.message = built.error().str();
        out.elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        co_return out;
    }
    auto ep = built->endpoint;
    // Creating the coroutine does not start it; it begins when co_spawn puts it on the strand. The
    // spec can be moved now because build_stack is done with it.
    auto work = register_and_remove(ep, std::move(spec), built->contact, started, host_->test_register_limit);
    auto result = co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    // The endpoint is shut down on the strand it worked on. The coroutine reads ep from the
    // closure, so shut must live until the await below completes.
    auto shut = [ep]() -> asio::awaitable<void> {
        ep->shutdown();
        co_return;
    };
    co_await asio::co_spawn(strand, shut(), asio::use_awaitable);
    co_return result;
}

}  // namespace vortell::telephony::sip
