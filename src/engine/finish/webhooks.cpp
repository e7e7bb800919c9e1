/*
 * Describes a finished call as JSON and posts it once to a webhook, turning whatever comes back
 * into a delivery record. deliver_post_call drives the exchange: it looks up the authorisation for
 * the address, builds the request with it, sends the payload it was handed and, when the status is
 * not a success, reads the start of the answer for the error text. The payload, the pre-call
 * address and the sample call come from separate functions that touch neither the vault nor the
 * network. No state is kept between deliveries.
 */
#include "engine/finish/webhooks.h"

#include <algorithm>

#include "core/i18n.h"
#include "core/log.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "engine/common/log_impl.h"
#include "models/call_measurements.h"
#include "secrets/accounts.h"

namespace vortell::engine::webhooks {

namespace http = platform::http;

namespace {

// The 10 s in these texts is kPostCallTimeout written out, so the two change together.
constexpr i18n::Text kTimeout{"Serverul nu a răspuns în 10 s.", "The server didn't respond within 10 s.",
                              "Il server non ha risposto entro 10 s.", "El servidor no ha respondido en 10 s."};
constexpr i18n::Text kSampleSummary{"Apel de test trimis din Vortell.", "Test call sent from Vortell.",
                                    "Chiamata di prova inviata da Vortell.", "Llamada de prueba enviada desde Vortell."};
constexpr i18n::Text kSampleLabel{"Nume", "Name", "Nome", "Nombre"};
constexpr i18n::Text kSampleTurn{"Bună ziua! Acesta este un apel de test.", "Hello! This is a test call.",
                                 "Buongiorno! Questa è una chiamata di prova.", "¡Hola! Esta es una llamada de prueba."};

// None becomes null, which keeps the key in the body: a receiver sees "to": null and not a missing
// "to".
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
    // The casts matter too: std::tolower is undefined for negative values, which bytes outside
    // ASCII can be as plain char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::uint32_t ms_since(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Clamped before narrowing, so a wait beyond UINT32_MAX ms (about 49 days) stays at the
    // maximum and does not wrap round to a small number.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms.count(), 0, UINT32_MAX));
}

}  // namespace

json::Value post_call_payload(const models::Call& call, const std::vector<models::CallTurn>& turns,
                              const models::WebhookFields& fields, bool test) {
    // json::Value keeps its keys sorted, which is the byte order the receivers are promised.
    json::Value p = json::Value::object();
    // The members down to "error" are in every body. Those after it follow the switches: off
    // leaves the key out, on writes it, with null for a single value the call does not have.
    p["event"] = "call.ended";
    p["test"] = test;
    p["call_id"] = call.id;
    p["agent_id"] = opt_text(call.agent_id);
    p["agent_name"] = call.agent_name;
    p["source"] = json::to_value(call.source);
    p["direction"] = json::to_value(call.direction);
    p["from"] = opt_text(call.from_number);
    p["to"] = opt_text(call.to_number);
    p["forwarded_from"] = opt_text(call.forwarded_from);
    p["status"] = json::to_value(call.status);
    p["outcome"] = call.outcome ? json::to_value(*call.outcome) : json::Value(nullptr);
    p["started_at"] = call.started_at;
    p["ended_at"] = call.ended_at ? json::Value(*call.ended_at) : json::Value(nullptr);
    p["error"] = opt_text(call.error);
    if (fields.duration) p["duration_ms"] = call.duration_ms ? json::Value(*call.duration_ms) : json::Value(nullptr);
    if (fields.cost) {
        // JSON has no NaN or infinity, so such a cost is sent as null, like a missing one.
        p["cost_usd"] = call.cost_usd && std::isfinite(*call.cost_usd) ? json::Value(*call.cost_usd) : json::Value(nullptr);
    }
    if (fields.summary) {
        p["summary"] = opt_text(call.summary);
        p["outcome_reason"] = opt_text(call.outcome_reason);
    }
    if (fields.extracted) {
        // Started as an array so that a call with nothing extracted sends [] and not null.
        json::Value list = json::Value::array();
        for (const auto& f : call.extracted) list.push_back({{"key", f.key}, {"label", f.label}, {"value", f.value}});
        p["extracted"] = std::move(list);
    }
    if (fields.recording) p["recording_path"] = opt_text(call.recording_path);
    if (fields.transcript) {
        json::Value list = json::Value::array();
        for (const auto& t : turns) list.push_back({{"role", json::to_value(t.role)}, {"text", t.text}, {"at_ms", t.at_ms}});
        p["transcript"] = std::move(list);
    }
    return p;
}

std::string pre_call_address(std::string url, std::string_view number) {
    const std::string encoded = util::percent_encode(number);
    // The search resumes after the inserted number, so inserted text is not scanned again; an
    // empty number simply removes the placeholder. The 7 below is the length of "{numar}".
    for (std::size_t at = url.find("{numar}"); at != std::string::npos; at = url.find("{numar}", at + encoded.size())) {
        url.replace(at, 7, encoded);
    }
    return url;
}

// "X-Key: a:b" splits at the first colon into "X-Key" and "a:b". "Bearer a:b" stays whole, because
// the part before its colon, "Bearer a", holds a blank.
std::pair<std::string, std::string> auth_header(std::string_view text) {
    const std::string_view t = util::trim(text);
    const auto whole = std::pair<std::string, std::string>{"Authorization", std::string(t)};
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) return whole;
    const std::string_view name = util::trim(t.substr(0, colon));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos || ascii_iequals(name, "bearer") ||
        ascii_iequals(name, "basic")) {
        return whole;
    }
    return {std::string(name), std::string(util::trim(t.substr(colon + 1)))};
}

bool may_carry_auth(std::string_view url) {
    const std::string_view u = util::trim(url);
    constexpr std::string_view kHttps = "https://";
    if (u.size() > kHttps.size() && ascii_iequals(u.substr(0, kHttps.size()), kHttps)) return true;
    return test_bases::is_loopback_url(u) && ascii_iequals(u.substr(0, 7), "http://");
}

std::optional<std::pair<std::string, std::string>> auth_for(const secrets::Secrets& vault,
                                                            const std::optional<std::string>& agent_id,
                                                            std::string_view url) {
    if (!agent_id || agent_id->empty()) return std::nullopt;
    auto stored = vault.get(secrets::agent_webhook_auth_account(*agent_id));
    // The order matters: the result is checked before the optional inside it, and that before its
    // text is read.
    if (!stored || !*stored || util::trim(**stored).empty()) return std::nullopt;
    // Giving none here does not stop the delivery: deliver_post_call still posts the payload,
    // without the owner's header.
    if (!may_carry_auth(url)) {
        webhooks_logger().warn("webhook: antetul de autorizare nu se trimite pe o adresă fără https");
        return std::nullopt;
    }
    return auth_header(**stored);
}

http::Request request(http::Method method, std::string url, std::chrono::milliseconds timeout,
                      const std::optional<std::pair<std::string, std::string>>& auth) {
    http::Request r;
    r.method = method;
    r.url = std::string(util::trim(url));
    r.timeout = timeout;
    // The client never follows a redirect of a request that carries a sensitive header: the
    // secret is one, and a request without one carries the webhook marker, so the call's data too
    // goes only to the address the owner typed.
    if (auth) {
        r.headers.push_back({auth->first, auth->second, /*sensitive=*/true});
    } else {
        r.headers.push_back({"X-Vortell-Webhook", "1", /*sensitive=*/true});
    }
    return r;
}

models::Call sample_call(std::string agent_id, std::string agent_name) {
    // Read once, so that end minus start is exactly the 60,000 ms given as the duration.
    const std::int64_t now = util::now_ms();
    models::Call c;
    c.id = "TEST0000";
    c.agent_id = std::move(agent_id);
    c.agent_name = std::move(agent_name);
    c.source = models::CallSource::test_chat;
    c.direction = models::CallDirection::inbound;
    c.status = models::CallStatus::resolved;
    c.outcome = models::CallOutcome::achieved;
    c.from_number = "+40700000000";
    c.started_at = now - 60'000;
    c.ended_at = now;
    c.duration_ms = 60'000;
    c.summary = std::string(kSampleSummary.get());
    c.extracted.push_back(models::ExtractedField{"nume", std::string(kSampleLabel.get()), "Test"});
    return c;
}

std::vector<models::CallTurn> sample_turns(const std::string& call_id) {
    models::CallTurn t;
    t.call_id = call_id;
    t.idx = 0;
    t.role = models::TurnRole::agent;
    t.text = std::string(kSampleTurn.get());
    t.at_ms = 0;
    return {t};
}

i18n::Phrase timeout_text() { return i18n::Phrase(kTimeout); }

boost::asio::awaitable<std::string> read_capped(http::Response& response, std::size_t max_bytes) {
    std::string body;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        // An error part way through also drops what was already read; a chunk without data and
        // without error marks the end.
        if (chunk.error) co_return std::string();
        if (!chunk.data) break;
        body += *chunk.data;
        if (body.size() >= max_bytes) {
            // The last chunk can pass the limit: with 65,536 allowed, 60,000 bytes plus a chunk of
            // 8,192 make 68,192, cut back to 65,536.
            body.resize(max_bytes);
            break;
        }
    }
    // Converted after the cut, which can split a character in two and leave invalid bytes at the
    // end.
    co_return util::utf8_lossy(body);
}

// The vault is held by reference and the body runs when the result is awaited, so the vault must
// still be alive then. The other arguments are taken by value and live in the coroutine.
boost::asio::awaitable<models::WebhookDelivery> deliver_post_call(const secrets::Secrets& vault, http::Client client,
                                                                 std::string url, json::Value payload,
                                                                 std::optional<std::string> agent_id) {
    const auto start = std::chrono::steady_clock::now();
    // Has to come before the next line, which moves `url` away.
    auto auth = auth_for(vault, agent_id, url);
    http::Request req = request(http::Method::post, std::move(url), kPostCallTimeout, auth);
    req.headers.push_back({"Content-Type", "application/json"});
    // Turns and numbers can hold bytes that are not UTF-8 (a carrier's header, a recogniser's
    // output): they are replaced (U+FFFD) so the delivery goes out instead of throwing.
    req.body = json::dump(payload);
    auto sent = co_await client.send(std::move(req));
    models::WebhookDelivery d;
    // Taken before an error body is read, so a slow body does not count; the vault lookup does, as
    // the clock started before it.
    d.latency_ms = ms_since(start);
    if (!sent) {
        d.ok = false;
        d.error = sent.error.kind == http::ErrorKind::timeout ? timeout_text().stored() : sent.error.message;
    } else {
        const std::uint16_t status = sent.response->status();
        d.status_code = status;
        // Redirects are not followed, so a 302 ends up here as a failed delivery. The body is read
        // only on failure; a success leaves it unread.
        d.ok = status >= 200 && status <= 299;
        if (!d.ok) {
            const std::string body = co_await read_capped(*sent.response, kBodyReadMax);
            d.error = models::webhook_http_error(status, body);
        }
    }
    // Wall-clock time of the end of the exchange, after any error body, while the latency comes
    // from the steady clock.
    d.at = util::now_ms();
    co_return d;
}

}  // namespace vortell::engine::webhooks
