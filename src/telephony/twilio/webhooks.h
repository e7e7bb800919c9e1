// Twilio's two webhooks on the local server, as plain functions from a request to an answer:
//
//   POST /twilio/voice   an incoming call: signature check, the stored number, the routing
//                        decision; then a session started with a one-time stream token and TwiML
//                        that connects the call's audio to "/twilio/stream" (or a Dial to the
//                        fallback number, or a busy Reject)
//   POST /twilio/status  Twilio's call status: a finished call ends its live session
//
// The signature is checked against the application's own public address only: the owner's
// manual public URL, else the running tunnel's address. The Host and X-Forwarded-Host headers of
// the request are never trusted as the signed address, so a request signed for some other
// host cannot pass. A voice request for a call SID already admitted in the last 24 hours is
// refused, also after a restart (the signature carries no time, so a captured request could
// otherwise start a session again; db/seen_calls.h).
//
// Log lines are Romanian and begin with "twilio:"; numbers in them are masked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "models/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/clock.h"
#include "secrets/vault.h"
#include "telephony/twilio/call_map.h"
#include "telephony/twilio/sessions.h"
#include "telephony/twilio/signature.h"

namespace vortell::telephony::twilio {

// A webhook request as the server received it.
struct WebhookRequest {
    std::string target;  // path and query exactly as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct WebhookAnswer {
    unsigned status = 200;
    std::string content_type;  // empty: none
    std::string body;
    bool operator==(const WebhookAnswer&) const = default;
};

// The fixed Romanian bodies of the refusals.
inline constexpr std::string_view kNotConnectedBody = "Contul Twilio nu este conectat în Vortell.";
inline constexpr std::string_view kBadSignatureBody = "Semnătură Twilio invalidă.";
inline constexpr std::string_view kRepeatedBody = "Cerere Twilio repetată.";
inline constexpr std::string_view kNotRecordedBody = "Apelul nu a putut fi înregistrat în Vortell.";

// The form of a request body (application/x-www-form-urlencoded): ordered pairs, duplicates
// kept, "+" a blank and "%XX" decoded. None when an escape is broken.
std::optional<Params> parse_form(std::string_view body);

// The first value of `name` (exact, case-sensitive), or none.
std::optional<std::string> form_value(const Params& form, std::string_view name);

// The one-time stream token: the 32 hexadecimal digits of a version-4 UUID and a short id.
std::string new_stream_token();

// The WebSocket form of a base address: "https://" becomes "wss://"; otherwise every leading
// "http://" is removed and "ws://" put in front.
std::string socket_base(std::string_view base);

// The public base address at which Twilio reaches this computer: the manual public URL when set,
// else the running tunnel's stored address ("twilio.tunnel_url"); none otherwise.
std::optional<std::string> public_base(const models::Settings& settings, db::Db& db);

// What the webhooks and the media stream need of the application.
struct TwilioEnv {
    db::DbPtr db;
    secrets::Secrets secrets;
    std::function<platform::http::Client()> http;   // the shared HTTP client
    std::function<models::Settings()> settings;      // a copy of the current settings
    std::shared_ptr<CallSessions> sessions;          // the call engine
    // A desktop notification of the error kind (shown when the settings allow it). May be empty.
    std::function<void(std::string title, std::string body)> notify_error;
    // The owner's alerts of a call that could not be answered, and whether it was forwarded.
    // May be empty.
    std::function<void(const AppError& error, bool forwarded)> alert;
    runtime::Clock* clock = nullptr;  // none: the system clock
};

// What the voice webhook left for the media stream of a started call, found by its token.
struct PendingStream {
    std::string call_id;
    std::string call_sid;                        // the webhook's CallSid (possibly empty)
    std::optional<std::string> transfer_number;  // the agent's configured transfer number
};

// The streams the voice webhook announced and that have not opened yet. An entry is taken once;
// entries older than `kPendingStreamLife` are dropped (their sessions gave up waiting long ago).
//
// It also keeps the upgrades of "/twilio/stream" waiting for their "start", since anyone who
// knows the public address can ask for one: an upgrade is admitted only while a stream is
// announced (a stranger's upgrade with no call announced is refused before it takes a socket),
// and never refused because others are waiting, so a stranger who connects first cannot keep
// Twilio's own connection out. The waiting ones are capped: past `kMaxWaitingUpgrades` the oldest
// is closed to make room. Which one is the call's is told by the token of its "start"; once the
// last announced stream is claimed, those still waiting can claim nothing and are closed.
class PendingStreams {
public:
    static constexpr std::chrono::seconds kPendingStreamLife{120};
    // Twilio opens a call's stream right after its webhook and sends "start" within a round trip;
    // strangers would have to open this many connections in that time to push it out.
    static constexpr std::size_t kMaxWaitingUpgrades = 16;

    void put(std::string token, PendingStream stream, runtime::Clock::time_point now);
    std::optional<PendingStream> take(std::string_view token);

    // Admits one upgrade while a stream is announced: its ticket among the waiting ones, or none.
    std::optional<std::uint64_t> admit_upgrade(runtime::Clock::time_point now);
    // How to close the upgrade's connection once it is open; called at once when the ticket was
    // pushed out meanwhile (or has ended).
    void bind_upgrade(std::uint64_t ticket, std::function<void()> close);
    // The upgrade's wait for "start" is over (or it never opened).
    void release_upgrade(std::uint64_t ticket);
    // A stream was claimed: with no announced stream left, the upgrades still waiting are closed.
    void close_strays();
    std::size_t announced() const;
    std::size_t waiting() const;

private:
    struct Waiting {
        std::uint64_t ticket = 0;
        std::function<void()> close;  // empty until the connection is open
    };
    void expire(runtime::Clock::time_point now);  // REQUIRES: mu_ is held

    mutable std::mutex mu_;
    // GUARDED_BY(mu_): token -> (stream, when announced)
    std::unordered_map<std::string, std::pair<PendingStream, runtime::Clock::time_point>> streams_;
    std::deque<Waiting> waiting_;  // GUARDED_BY(mu_), oldest first
    std::uint64_t next_ticket_ = 1;  // GUARDED_BY(mu_)
};

class TwilioWebhooks {
public:
    explicit TwilioWebhooks(TwilioEnv env);

    // "/twilio/voice".
    WebhookAnswer voice(const WebhookRequest& request);
    // "/twilio/status".
    WebhookAnswer status_callback(const WebhookRequest& request);

    // The signature check of both webhooks: the base address that validated, or the refusal.
    std::variant<std::string, WebhookAnswer> verify(const models::Settings& settings, const WebhookRequest& request,
                                                    const Params& form);

    CallMap& call_map() { return calls_; }
    PendingStreams& pending_streams() { return pending_; }
    const TwilioEnv& env() const { return env_; }
    runtime::Clock& clock() const { return clock_; }

private:
    WebhookAnswer start_call(const models::Settings& settings, const std::string& base, const std::string& call_sid,
                             const std::string& called,
                             const std::optional<std::string>& caller, const std::optional<std::string>& forwarded,
                             const std::optional<models::PhoneNumber>& number, const models::Agent& agent);

    const TwilioEnv env_;
    runtime::Clock& clock_;
    CallMap calls_;
    PendingStreams pending_;
};

}  // namespace vortell::telephony::twilio
