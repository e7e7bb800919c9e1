/*
 * Looks for trouble with providers and carrier accounts and hands what it finds to the alert
 * service as `Problem`s. `spawn_loop` keeps the `HealthEnv` and awaits `run_once`, then
 * `telephony_once`, which it repeats alone while an account check fails; both borrow the
 * environment by reference, so it has to outlive them. The two passes share the service's
 * throttle: each reports its problems first and only then tells the throttle what has recovered.
 * Errors returned as results are logged or skipped, while an exception ends the loop.
 */
#include "alerts/health.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alerts/log_impl.h"
#include "core/decimal_text.h"
#include "core/i18n.h"
#include "core/util.h"
#include "db/agents.h"
#include "platform/runtime/runtime.h"
#include "providers/fallback.h"
#include "telephony/twilio/errors.h"

namespace vortell::alerts::health {

namespace asio = boost::asio;
using models::PipelineStage;

namespace {

constexpr i18n::Text kLabelBalance{"Soldul contului", "Account balance", "Saldo dell'account", "Saldo de la cuenta"};
constexpr i18n::Text kNoBalance{"Twilio nu a trimis soldul contului.", "Twilio didn't send the account balance.",
                                "Twilio non ha inviato il saldo dell'account.",
                                "Twilio no ha enviado el saldo de la cuenta."};

// Common shape for the three carriers' balances, so that one loop can compare them. The amount is
// in `currency`; nothing converts it.
struct Balance {
    double amount = 0;
    std::string currency;
};

// Accepts the balance as JSON text or as a number. One that is missing or unreadable is an error
// rather than 0, because 0 would count as a low balance and raise an alert.
Task<Balance> twilio_balance(const telephony::twilio::TwilioApi& api) {
    const std::string label = kLabelBalance.str();
    platform::http::Request req;
    req.method = platform::http::Method::get;
    req.url = api.account_url("/Balance.json");
    auto answer = co_await api.send(std::move(req), label);
    if (!answer) co_return fail(std::move(answer).error());
    auto v = json::parse(answer->second);
    if (!v) co_return fail(telephony::twilio::unexpected_answer(label, v.error().message));
    Balance b{0, "USD"};
    const json::Value* bal = v->is_object() && v->contains("balance") ? &(*v)["balance"] : nullptr;
    bool read = false;
    if (bal && bal->is_string()) {
        const std::string s(util::trim(bal->get<std::string>()));
        char* end = nullptr;
        // The whole trimmed text must be a number: "12.50" gives 12.5, while "12.5 USD" leaves
        // `end` at the space and counts as unreadable. `end` points into `s`, so `s` must live
        // until the check below.
        const double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
        if (!s.empty() && end && *end == '\0') {
            b.amount = d;
            read = true;
        }
    } else if (bal && bal->is_number()) {
        b.amount = bal->get<double>();
        read = true;
    }
    if (!read) co_return fail(AppError::make(ErrorCode::provider, kNoBalance.str()));
    // `read` is true only when the answer was an object, so the lookup is valid here. Without a
    // text currency the "USD" set above stays.
    if (v->contains("currency") && (*v)["currency"].is_string()) b.currency = (*v)["currency"].get<std::string>();
    co_return b;
}

// Carrier accounts pass no stage, as they belong to no single step of a call. The cause becomes
// part of the throttle key, so one provider failing for two different causes makes two entries.
Problem health_problem(std::string provider, std::optional<PipelineStage> stage, const AppError& e) {
    Problem p;
    p.kind = ProblemKind::health;
    p.provider = std::move(provider);
    p.stage = stage;
    p.cause = cause_of(e.code);
    p.detail = providers::cause_text(e);
    return p;
}

}  // namespace

std::vector<std::pair<std::string, PipelineStage>> providers_in_use(db::Db& db) {
    std::vector<std::pair<std::string, PipelineStage>> out;
    auto agents = db.with([](db::Conn& c) { return db::agents::list(c); });
    if (!agents) return out;
    // Ids are compared after trimming, so stray spaces don't cause a second test. The first stage
    // met wins: a provider that one agent uses for stt and a later one for tts is tested once, as
    // stt.
    auto consider = [&](const models::StageConfig* cfg, PipelineStage stage) {
        if (!cfg || cfg->kind == models::StageKind::local) return;
        const std::string id(util::trim(cfg->provider));
        if (id.empty() || id == "rime" || id == "sarvam") return;
        if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == id; })) return;
        out.emplace_back(id, stage);
    };
    // An absent fallback becomes a null pointer, which `consider` skips. The pointer reaches into
    // `agents` and is not kept after the call.
    auto opt = [](const std::optional<models::StageConfig>& c) { return c ? &*c : nullptr; };
    for (const auto& a : *agents) {
        const auto& in = a.input;
        if (in.status != models::AgentStatus::active) continue;
        consider(&in.stt, PipelineStage::stt);
        consider(opt(in.fallbacks.stt), PipelineStage::stt);
        consider(&in.llm, PipelineStage::llm);
        consider(opt(in.fallbacks.llm), PipelineStage::llm);
        consider(&in.tts, PipelineStage::tts);
        consider(opt(in.fallbacks.tts), PipelineStage::tts);
    }
    return out;
}

asio::awaitable<void> run_once(const HealthEnv& env) {
    auto& svc = *env.alerts;
    if (!svc.configured()) co_return;
    std::vector<std::string> raised;
    for (const auto& [id, stage] : providers_in_use(*svc.env().db)) {
        auto tested = co_await env.test_provider(id, stage);
        if (tested) continue;
        logger().warn("verificarea orară: {}: {}", id, tested.error().message);
        Problem p = health_problem(id, stage, tested.error());
        // The key has to be taken before `p` is moved into the report.
        raised.push_back(throttle_key(p));
        svc.report(std::move(p));
    }
    // Must come after the last test: a key missing from `raised` counts as recovered, so a partial
    // list would clear problems that still exist.
    svc.throttle().with(*svc.env().db, [&](Throttle& t) { t.health_done(raised); });
}

asio::awaitable<bool> telephony_once(const HealthEnv& env) {
    auto& svc = *env.alerts;
    const auto& e = svc.env();
    auto http = e.http();
    bool retry = false;
    std::vector<std::pair<std::string, Balance>> balances;

    // Any failed check asks for a retry, but only credit and key causes alert the owner. A
    // timeout, for example, maps to `Cause::unavailable` and is just logged and tried again.
    auto failed = [&](const std::string& carrier, const AppError& error) {
        retry = true;
        logger().warn("verificarea conturilor: {}: {}", carrier, error.message);
        const Cause cause = cause_of(error.code);
        if (cause == Cause::credit || cause == Cause::key) svc.report(health_problem(carrier, std::nullopt, error));
    };
    // This coroutine refers to locals of `telephony_once` and to the caller's `carrier`, so it
    // must be awaited in the same expression that calls it, as done below.
    auto answered = [&](const std::string& carrier) -> asio::awaitable<void> {
        auto work = env.repair_numbers(carrier);
        const std::uint64_t repaired = co_await std::move(work);
        if (repaired > 0) {
            logger().info("verificarea conturilor: {}: {} număr(e) refăcut(e) după revenirea contului", carrier,
                          repaired);
            if (env.numbers_changed) env.numbers_changed();
        }
    };
    auto unreadable = [](const std::string& carrier, const AppError& error) {
        logger().info("verificarea conturilor: soldul {} nu a putut fi citit: {}", carrier, error.message);
    };

    // A carrier that isn't connected and one whose stored keys can't be read are both passed over,
    // with no alert and no retry.
    if (auto twilio = telephony::twilio::TwilioApi::stored(*e.db, e.secrets, http); twilio && *twilio) {
        auto account = co_await (*twilio)->fetch_account();
        if (!account) {
            failed("twilio", account.error());
        } else {
            co_await answered("twilio");
            // The account has already answered by now, so an unreadable balance is only logged and
            // doesn't set `retry`. For Telnyx and Zadarma the balance request is itself the
            // account check.
            auto b = co_await twilio_balance(**twilio);
            if (b) balances.emplace_back("twilio", std::move(*b));
            else unreadable("twilio", b.error());
        }
    }
    if (auto telnyx = telephony::telnyx::TelnyxApi::stored(e.secrets, http); telnyx && *telnyx) {
        auto b = co_await (*telnyx)->balance();
        if (!b) {
            failed("telnyx", b.error());
        } else {
            co_await answered("telnyx");
            balances.emplace_back("telnyx", Balance{b->balance, b->currency.empty() ? "USD" : b->currency});
        }
    }
    if (auto zadarma = telephony::zadarma::ZadarmaApi::stored(e.secrets, http); zadarma && *zadarma) {
        auto b = co_await (*zadarma)->balance();
        if (!b) {
            failed("zadarma", b.error());
        } else {
            co_await answered("zadarma");
            balances.emplace_back("zadarma", Balance{b->amount, b->currency.empty() ? "USD" : b->currency});
        }
    }

    bool low = false;
    for (const auto& [carrier, b] : balances) {
        // Strictly below the limit: 4.99 alerts, 5.00 doesn't.
        if (!(b.amount < kLowBalance)) continue;
        low = true;
        Problem p;
        p.kind = ProblemKind::balance;
        p.provider = carrier;
        p.cause = Cause::credit;
        p.amount = i18n::decimal(b.amount, 2) + " " + b.currency;
        svc.report(std::move(p));
    }
    // With no balance read nothing is known, so the entries stay. One low account also keeps the
    // entries of the others: 3.50 at Twilio and 20 at Telnyx clears nothing.
    if (!balances.empty() && !low) svc.throttle().with(*e.db, [](Throttle& t) { t.balance_ok(); });
    co_return retry;
}

std::chrono::seconds retry_pause(std::uint32_t n) {
    // Limiting the exponent keeps the shift in range however large `n` grows; from `n` = 4 on, the
    // result is 960 and the cap below makes it 900.
    const std::chrono::seconds pause{60LL << std::min<std::uint32_t>(n, 4)};
    return std::min(pause, std::chrono::seconds(900));
}

void spawn_loop(HealthEnv env, asio::any_io_executor ex) {
    // The lambda captures nothing on purpose: the coroutine outlives the lambda object, whereas a
    // by-value parameter is kept in the coroutine's own frame.
    auto loop = [](HealthEnv env) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(kFirstPass);
        co_await timer.async_wait(asio::use_awaitable);
        for (;;) {
            // Fixed before the work starts, so the time the checks take comes out of the hour
            // instead of being added to it.
            const auto deadline = std::chrono::steady_clock::now() + kPeriod;
            co_await run_once(env);
            std::uint32_t retries = 0;
            while (co_await telephony_once(env)) {
                const auto pause = retry_pause(retries++);
                // If the checks took no time, retries would run 60, 180, 420, 900, 1800 and 2700 s
                // into the pass; the next would fall at 3600 and is left to the new pass.
                if (std::chrono::steady_clock::now() + pause >= deadline) break;
                timer.expires_after(pause);
                co_await timer.async_wait(asio::use_awaitable);
            }
            // If the pass overran its hour, this moment is already past and the wait ends at once.
            timer.expires_at(deadline);
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    runtime::spawn(std::move(ex), loop(std::move(env)), {}, [](std::exception_ptr e) {
        if (e) logger().error("verificarea orară: bucla s-a oprit neașteptat");
    });
}

}  // namespace vortell::alerts::health
