/*
 * Turns a problem report into owner messages: the throttle decides whether it is sent, the text is
 * built once, and a detached coroutine carries it over SMS and Telegram side by side. The throttle
 * state is shared through alerts_, and its lock is released before the text is written or delivery
 * starts. Phone and chat are looked up again inside the background task, after the check that let
 * the report through. Failures on a channel come back as result messages, which end up in the log.
 */
#include "alerts/service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "alerts/log_impl.h"
#include "core/i18n.h"
#include "core/util.h"
#include "db/settings.h"
#include "platform/runtime/runtime.h"

namespace vortell::alerts {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr Text kNoSmsService{
    "SMS: nu e conectat niciun serviciu de SMS (Web2SMS sau contul Twilio, Telnyx sau Zadarma din Numere și SIP).",
    "SMS: no SMS service is connected (Web2SMS or the Twilio, Telnyx or Zadarma account in Numbers & SIP).",
    "SMS: nessun servizio SMS collegato (Web2SMS o l'account Twilio, Telnyx o Zadarma in Numeri e SIP).",
    "SMS: no hay ningún servicio de SMS conectado (Web2SMS o la cuenta de Twilio, Telnyx o Zadarma en Números y "
    "SIP)."};
// Filled by position: the service name first, then the masked phone number, so each translation
// has to keep that order.
constexpr Text kSmsSent{"SMS trimis prin {} la {}.", "SMS sent via {} to {}.", "SMS inviato tramite {} al {}.",
                        "SMS enviado a través de {} al {}."};
constexpr Text kSmsVia{"SMS prin {}: {}", "SMS via {}: {}", "SMS tramite {}: {}", "SMS a través de {}: {}"};
constexpr Text kNoBotToken{"Token-ul botului lipsește; conectează din nou Telegram.",
                           "The bot token is missing; connect Telegram again.",
                           "Manca il token del bot; collega di nuovo Telegram.",
                           "Falta el token del bot; vuelve a conectar Telegram."};
constexpr Text kTgSent{"Mesaj Telegram trimis către {}.", "Telegram message sent to {}.",
                       "Messaggio Telegram inviato a {}.", "Mensaje de Telegram enviado a {}."};

// Folds a failed read of the stored chat into "no chat", so callers see a single empty case and
// Telegram counts as not linked.
std::optional<TelegramChat> chat_or_none(db::Db& db) {
    auto chat = stored_chat(db);
    return chat ? *chat : std::nullopt;
}

}  // namespace

// Collects what the settings screen can show without revealing secrets: values come through
// masked(), and the token is reduced to a yes or no. A read that fails leaves its field empty
// instead of failing the whole status.
AlertsStatus status(db::Db& db, const secrets::Secrets& secrets) {
    AlertsStatus s;
    s.web2sms.sender = web2sms_sender(db);
    // Two layers are tested: the lookup may fail, and a successful one may find nothing stored.
    if (auto key = secrets.masked(kWeb2SmsKey); key && *key) s.web2sms.api_key = **key;
    auto token = secrets.masked(kTelegramToken);
    s.telegram.has_token = token && token->has_value();
    if (auto bot = db.with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kTelegramBot); }); bot)
        s.telegram.bot = *bot;
    if (auto chat = chat_or_none(db)) s.telegram.chat_name = chat->name;
    // Web2SMS counts as configured when key, sender and secret are all present; the secret is
    // looked up once the other two are known to exist.
    if (s.web2sms.api_key && s.web2sms.sender) {
        auto secret = secrets.masked(kWeb2SmsSecret);
        s.web2sms.configured = secret && secret->has_value();
    }
    return s;
}

// The injected clock is used as it is; the wall clock is held at 0 or above, so a machine set
// before 1970 stores no negative time.
std::int64_t Service::now_ms() const {
    if (env_.now_ms) return env_.now_ms();
    return std::max<std::int64_t>(util::now_ms(), 0);
}

bool Service::configured() const {
    if (env_.settings().alert_phone) return true;
    return chat_or_none(*env_.db).has_value();
}

void Service::report(Problem problem) {
    // Checked before the throttle is touched. An entry made while nobody could be told would
    // silence the same problem for the next 30 minutes after a channel is linked.
    if (!configured()) return;
    const std::string key = throttle_key(problem);
    const std::int64_t now = now_ms();
    ThrottleDecision decision;
    // The entry is updated here, before the delivery has run, so a delivery that fails still
    // starts the window and repeats inside it are held back.
    alerts_.with(*env_.db, [&](Throttle& t) {
        decision = t.problem(key, class_of(problem.kind), increment_of(problem.kind), now);
    });
    if (!decision.send) {
        logger().info("alerte: problemă deja anunțată ({}), fără alertă nouă", key);
        return;
    }
    // On a repeat, the count covers the calls held back since the last alert plus this one, as the
    // throttle computed it.
    std::string text = message(problem, decision.count, decision.repeat);
    if ((problem.kind != ProblemKind::failure || problem.forwarded) && env_.notify_error)
        env_.notify_error("Vortell", text);
    spawn_deliver(std::move(text));
}

// The entries are cleared even with no channel configured, so an old failure can't hold back a new
// one later; the channel check decides just whether the "resolved" text goes out.
void Service::calls_ok(bool clear_fallback) {
    bool had_failure = false;
    alerts_.with(*env_.db, [&](Throttle& t) { had_failure = t.calls_ok(clear_fallback); });
    if (had_failure && configured()) spawn_deliver(resolved_text());
}

asio::awaitable<std::vector<AlertChannelResult>> Service::deliver(std::string text, std::optional<std::string> phone,
                                                                  std::optional<TelegramChat> chat) const {
    using namespace asio::experimental::awaitable_operators;
    // Captures nothing and takes its data as parameters: those are copied into the coroutine
    // frame, so they stay valid across each suspension.
    auto sms = [](const AlertsEnv* env, std::string text, std::optional<std::string> phone) -> asio::awaitable<std::optional<AlertChannelResult>> {
        if (!phone) co_return std::nullopt;
        AlertChannelResult r{AlertChannel::sms, false, {}};
        // Three different failures end here with their own text: the services could not be looked
        // up, none is connected, or the ones tried all failed.
        auto routes = pick_all(*env->db, env->secrets, env->http());
        if (!routes) {
            r.message = "SMS: " + routes.error().message;
            co_return r;
        }
        if (routes->empty()) {
            r.message = kNoSmsService.str();
            co_return r;
        }
        auto outcome = co_await send_first(*routes, *phone, text);
        // A string in the outcome is the name of the service that took the message; the other
        // alternative lists the name and error of the services that failed.
        if (auto* name = std::get_if<std::string>(&outcome)) {
            r.ok = true;
            r.message = i18n::format(kSmsSent, *name, util::mask_phone(*phone));
            co_return r;
        }
        for (const auto& [name, error] : std::get<1>(outcome)) {
            // Joins the failures into one line, such as "SMS via A: x SMS via B: y".
            if (!r.message.empty()) r.message += ' ';
            r.message += i18n::format(kSmsVia, name, error.message);
        }
        co_return r;
    };
    auto telegram = [](const AlertsEnv* env, std::string text, std::optional<TelegramChat> chat) -> asio::awaitable<std::optional<AlertChannelResult>> {
        if (!chat) co_return std::nullopt;
        AlertChannelResult r{AlertChannel::telegram, false, {}};
        auto bot = Telegram::stored(env->secrets, env->http());
        // The outer test catches a failed lookup, the inner one a lookup that found no token; the
        // message below tells them apart.
        if (!bot || !*bot) {
            r.message = "Telegram: " + (bot ? kNoBotToken.str() : bot.error().message);
            co_return r;
        }
        auto sent = co_await (*bot)->send_message(*chat, text);
        if (!sent) {
            r.message = "Telegram: " + sent.error().message;
            co_return r;
        }
        r.ok = true;
        r.message = i18n::format(kTgSent, chat->name);
        co_return r;
    };
    // The SMS task gets a copy of the text because the next line moves the original away; swapping
    // the moves would leave one channel with an emptied string.
    auto sms_task = sms(&env_, text, std::move(phone));
    auto tg_task = telegram(&env_, std::move(text), std::move(chat));
    // Waits for both to end. This operator cancels the other side when one throws, so the ordinary
    // send failures above are returned as results and leave the other channel running.
    auto both = co_await (std::move(sms_task) && std::move(tg_task));
    std::vector<AlertChannelResult> out;
    // A channel without a destination gave nullopt and adds no entry, so an empty vector means
    // that neither was asked.
    if (std::get<0>(both)) out.push_back(std::move(*std::get<0>(both)));
    if (std::get<1>(both)) out.push_back(std::move(*std::get<1>(both)));
    co_return out;
}

void Service::spawn_deliver(std::string text) {
    // No captures here either: this closure is gone once spawn_deliver returns, while the
    // coroutine may still be running. Its state travels in the parameters.
    auto task = [](std::shared_ptr<Service> self, std::string text) -> asio::awaitable<void> {
        auto phone = self->env_.settings().alert_phone;
        auto chat = chat_or_none(*self->env_.db);
        auto work = self->deliver(std::move(text), std::move(phone), std::move(chat));
        auto results = co_await std::move(work);
        for (const auto& r : results) {
            if (r.ok) logger().info("alerte: {}", r.message);
            else logger().warn("alerte: {}", r.message);
        }
        if (self->env_.delivered) self->env_.delivered(results);
    };
    // The shared pointer keeps the service, and the env_ that deliver points into, alive until the
    // task ends. It requires that the service is owned by a shared_ptr; otherwise shared_from_this
    // throws.
    runtime::spawn(env_.executor, task(shared_from_this(), std::move(text)), {},
                   [](std::exception_ptr e) {
                       // An exception that escapes the task ends here as one log line; in that
                       // case the delivered callback has not been told of results.
                       if (e) logger().error("alerte: trimiterea a eșuat neașteptat");
                   });
}

}  // namespace vortell::alerts
