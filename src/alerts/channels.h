// The owner-alert channels: Telegram (the owner's own bot) and SMS (Web2SMS, or the SMS of a
// connected carrier: Twilio, Telnyx, Zadarma).
//
// The services' addresses are their own https origins; only the test mode points them at fakes
// on this machine (the overrides "telegram" and "web2sms" of core/test_bases.h). They are never
// read from the settings or an imported file: every request carries the owner's bot token or
// Web2SMS keys.
//
// Stored state: vault "alerts:telegram_token", "alerts:web2sms_api_key", "alerts:web2sms_secret";
// settings "alerts.telegram_bot" (JSON "@name"), "alerts.telegram_chat" (`TelegramChat`),
// "alerts.web2sms_sender" (JSON text). Nothing is cached: every use reads them again.
//
// Errors are `AppError`s in the UI language of the moment; transport errors never carry the
// request address (a Telegram address holds the bot token). Every request has a 20 s limit.
// Threads: coroutines on the runtime; the database lock is taken per settings read or write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "telephony/telnyx/api.h"
#include "telephony/twilio/rest.h"
#include "telephony/zadarma/api.h"

namespace vortell::alerts {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

inline constexpr std::string_view kTelegramToken = "alerts:telegram_token";
inline constexpr std::string_view kWeb2SmsKey = "alerts:web2sms_api_key";
inline constexpr std::string_view kWeb2SmsSecret = "alerts:web2sms_secret";
inline constexpr std::string_view kTelegramBot = "alerts.telegram_bot";
inline constexpr std::string_view kTelegramChat = "alerts.telegram_chat";
inline constexpr std::string_view kWeb2SmsSender = "alerts.web2sms_sender";

// The services' own origins, or the test mode's fakes.
std::string telegram_base();
std::string web2sms_base();

// Trimmed; longer than `max` characters: the first `max` and "…".
std::string short_text(std::string_view text, std::size_t max);
// A transport failure: timeout "{} didn't respond in time.", else network "Couldn't reach {}: {}".
AppError net(std::string_view service, const platform::http::Error& e);

// ---- Telegram -----------------------------------------------------------------------------------

struct TelegramChat {
    std::int64_t id = 0;  // negative for groups
    std::string name;
    bool operator==(const TelegramChat&) const = default;
};
constexpr auto json_record(const TelegramChat*) {
    return json::record<TelegramChat>("TelegramChat", json::req("id", &TelegramChat::id),
                                      json::req("name", &TelegramChat::name));
}
// "alerts.telegram_chat": none when absent or unreadable; a database error as it is.
Result<std::optional<TelegramChat>> stored_chat(db::Db& db);

class Telegram {
public:
    Telegram(platform::http::Client http, std::string base, std::string_view token);
    // From the vault: none without a token (or a blank one); a vault error as it is.
    static Result<std::optional<Telegram>> stored(const secrets::Secrets& secrets, platform::http::Client http);

    // One Bot API request: the member `result` of an answer with `ok` true.
    Task<json::Value> call(std::string_view method, json::Value body) const;
    // The chat of the latest message the bot holds (the updates read are then confirmed).
    Task<std::optional<TelegramChat>> latest_chat() const;
    Task<void> send_message(const TelegramChat& chat, std::string text) const;

private:
    platform::http::Client http_;
    std::string base_;
    std::string token_;
};

// Links the bot: a new token is checked with getMe and stored (forgetting the chat of an earlier
// bot); then, unless a chat is linked, the bot's latest chat is confirmed with a message and
// stored. Without a token (none or blank), only the search with the stored token.
Task<void> telegram_connect(db::DbPtr db, secrets::Secrets secrets, platform::http::Client http,
                            std::optional<std::string> token);

// ---- SMS ----------------------------------------------------------------------------------------

// Romanian letters without their marks, typographic quotes and dashes plain, "…" as ".".
std::string sms_text(std::string_view text);

// SHA-512 of key, nonce, "POST", "/prepaid/message", sender, recipient, message twice, nonce,
// secret; 128 lowercase hexadecimal digits.
std::string web2sms_signature(std::string_view api_key, std::string_view secret, std::string_view nonce,
                              std::string_view sender, std::string_view recipient, std::string_view message);
// Reads Web2SMS's answer.
Result<std::string> web2sms_outcome(std::uint16_t status, std::string_view body);

struct Web2Sms {
    std::string base;
    std::string api_key;
    std::string secret;
    std::string sender;
    platform::http::Client http;

    // None without a sender, or without either key; a vault error as it is.
    static Result<std::optional<Web2Sms>> stored(db::Db& db, const secrets::Secrets& secrets,
                                                 platform::http::Client http);
    Task<void> send(std::string recipient, std::string message) const;
    Task<void> send_with_nonce(std::string recipient, std::string message, std::string nonce) const;
};
// The stored sender when it is not blank.
std::optional<std::string> web2sms_sender(db::Db& db);

struct TelnyxRoute {
    telephony::telnyx::TelnyxApi api;
    std::vector<std::string> sids;  // the imported Telnyx numbers' ids, in stored order
};
// One usable way of sending an SMS; tried in this order.
using SmsRoute = std::variant<Web2Sms, telephony::twilio::TwilioApi, TelnyxRoute, telephony::zadarma::ZadarmaApi>;
// "Web2SMS", "Twilio", "Telnyx", "Zadarma".
std::string_view route_name(const SmsRoute& route);

// Every usable route, best first; any database or vault error stops the choice.
Result<std::vector<SmsRoute>> pick_all(db::Db& db, const secrets::Secrets& secrets, platform::http::Client http);
Task<void> send(const SmsRoute& route, std::string recipient, std::string text);
// The name of the route that sent, or every failure in route order.
using SendOutcome = std::variant<std::string, std::vector<std::pair<std::string, AppError>>>;
boost::asio::awaitable<SendOutcome> send_first(const std::vector<SmsRoute>& routes, std::string recipient,
                                               std::string text);

}  // namespace vortell::alerts
