// The owner alerts: one entry, `report`, and its counterpart `calls_ok`.
//
//   report(problem)   no channel configured: dropped (no throttle entry). Otherwise the throttle
//                     decides; a problem sent is written in the UI language, shown as a desktop
//                     notification (error kind; not for a failed call that was not forwarded)
//                     and delivered in the background on both channels.
//   calls_ok(flag)    clears the failure entries (and the fallback ones with the flag); when a
//                     failure had been announced and a channel is configured, "Resolved".
//   deliver           one text on both channels at once; per channel one result, the SMS first.
//
// Both entries return at once and never fail: the delivery is a detached task whose results are
// only logged. Nothing is retried.
//
// Threads: any thread; the throttle lock is held only for the throttle step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "alerts/channels.h"
#include "alerts/problem.h"
#include "alerts/throttle.h"
#include "core/json.h"
#include "db/db.h"
#include "models/settings.h"
#include "platform/http/http.h"
#include "secrets/vault.h"

namespace vortell::alerts {

enum class AlertChannel : std::uint8_t { sms, telegram };
VORTELL_JSON_ENUM(AlertChannel, "sms", "telegram")

struct AlertChannelResult {
    AlertChannel channel = AlertChannel::sms;
    bool ok = false;
    std::string message;  // UI language
    bool operator==(const AlertChannelResult&) const = default;
};
constexpr auto json_record(const AlertChannelResult*) {
    using R = AlertChannelResult;
    return json::record<R>("AlertChannelResult", json::req("channel", &R::channel), json::req("ok", &R::ok),
                           json::req("message", &R::message));
}

struct TelegramStatus {
    bool has_token = false;
    std::optional<std::string> bot;
    std::optional<std::string> chat_name;
    bool operator==(const TelegramStatus&) const = default;
};
constexpr auto json_record(const TelegramStatus*) {
    using R = TelegramStatus;
    return json::record<R>("TelegramStatus", json::req("has_token", &R::has_token), json::opt("bot", &R::bot),
                           json::opt("chat_name", &R::chat_name));
}

struct Web2SmsStatus {
    bool configured = false;
    std::optional<std::string> api_key;  // masked
    std::optional<std::string> sender;
    bool operator==(const Web2SmsStatus&) const = default;
};
constexpr auto json_record(const Web2SmsStatus*) {
    using R = Web2SmsStatus;
    return json::record<R>("Web2SmsStatus", json::req("configured", &R::configured),
                           json::opt("api_key", &R::api_key), json::opt("sender", &R::sender));
}

struct AlertsStatus {
    TelegramStatus telegram;
    Web2SmsStatus web2sms;
    bool operator==(const AlertsStatus&) const = default;
};
constexpr auto json_record(const AlertsStatus*) {
    using R = AlertsStatus;
    return json::record<R>("AlertsStatus", json::req("telegram", &R::telegram), json::req("web2sms", &R::web2sms));
}

AlertsStatus status(db::Db& db, const secrets::Secrets& secrets);

// What the alerts use of the application.
struct AlertsEnv {
    db::DbPtr db;
    secrets::Secrets secrets;
    std::function<platform::http::Client()> http;      // the shared HTTP client
    std::function<models::Settings()> settings;        // a fresh copy (the alert phone)
    // A desktop notification of the error kind (shown when the owner wants those). May be empty.
    std::function<void(const std::string& title, const std::string& body)> notify_error;
    boost::asio::any_io_executor executor;            // the runtime, for the deliveries
    std::function<std::int64_t()> now_ms;              // none: the wall clock
    // Told of every finished background delivery (tests). May be empty.
    std::function<void(const std::vector<AlertChannelResult>&)> delivered;
};

class Service : public std::enable_shared_from_this<Service> {
public:
    explicit Service(AlertsEnv env) : env_(std::move(env)) {}

    void report(Problem problem);
    void calls_ok(bool clear_fallback);
    // An alert phone in the settings, or a linked Telegram chat.
    bool configured() const;
    // Sends `text` to `phone` by SMS and to `chat` by Telegram (each when given), at once.
    boost::asio::awaitable<std::vector<AlertChannelResult>> deliver(std::string text, std::optional<std::string> phone,
                                                                    std::optional<TelegramChat> chat) const;
    // Looks the destinations up, delivers, logs; detached.
    void spawn_deliver(std::string text);

    Alerts& throttle() { return alerts_; }
    const AlertsEnv& env() const { return env_; }

private:
    std::int64_t now_ms() const;

    AlertsEnv env_;
    Alerts alerts_;
};

}  // namespace vortell::alerts
