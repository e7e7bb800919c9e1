/*
 * Implements the store, network and user-agent helpers that the carrier tests share. `Store` works
 * on a database of its own and runs each helper through `db->with`; a write that fails throws the
 * error's text and so fails the test. `Net` owns the runtime and the HTTP client made on it, and
 * takes them down in reverse order. `RecordingAgents` logs under a mutex, because its coroutines
 * can run on the runtime's threads while the test reads.
 */
#include "telephony/carriers/carriers_support.h"

#include <stdexcept>

#include "db/agents.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "telephony/sip/twilio_sip.h"

namespace vortell::telephony::carriers_test {

Store::Store() {
    auto conn = db::Conn::open(":memory:");
    // An in-memory SQLite database lives in its connection, so the connection initialised here
    // must be the one adopted; another one would open empty.
    auto ready = db::init_connection(std::move(conn).value());
    db = db::Db::adopt(std::move(ready).value());
}

void Store::set_raw(std::string_view key, const json::Value& value) {
    auto r = db->with([&](db::Conn& c) { return db::settings::set_raw_text(c, key, value.dump()); });
    if (!r) throw std::runtime_error(r.error().text());
}

// nullopt means the key is absent; a stored JSON null comes back as a value.
std::optional<json::Value> Store::raw(std::string_view key) {
    auto text = db->with([&](db::Conn& c) { return db::settings::get_raw_text(c, key); }).value();
    if (!text) return std::nullopt;
    return json::Value::parse(*text);
}

std::vector<std::string> Store::keys(std::string_view prefix) {
    std::vector<std::string> out;
    // The prefix becomes part of a LIKE pattern, so a '_' in it matches any one character.
    const std::string like = std::string(prefix) + "%";
    auto rows = db->with([&](db::Conn& c) {
        return c.query_all(
            "SELECT key, value FROM settings WHERE key LIKE ?1 ORDER BY key",
            [](const db::Row& row) -> Result<std::string> { return VT_TRY(row.text(0)) + "=" + VT_TRY(row.text(1)); },
            like);
    });
    if (rows) out = std::move(*rows);
    return out;
}

models::PhoneNumber Store::number(const std::string& id) {
    return db->with([&](db::Conn& c) { return db::numbers::get(c, id); }).value();
}

std::vector<models::PhoneNumber> Store::numbers() {
    return db->with([](db::Conn& c) { return db::numbers::list(c); }).value();
}

void Store::set_fallback(const std::string& id, std::optional<std::string> fallback) {
    models::NumberPatch patch;
    patch.fallback_number = fallback ? json::Patch<std::string>::set(*fallback) : json::Patch<std::string>::clear();
    auto r = db->with([&](db::Conn& c) { return db::numbers::update(c, id, patch); });
    if (!r) throw std::runtime_error(r.error().text());
}

void Store::set_status(const std::string& id, models::NumberStatus status) {
    auto r = db->with([&](db::Conn& c) { return db::numbers::set_status(c, id, status); });
    if (!r) throw std::runtime_error(r.error().text());
}

std::string Store::add_agent(const std::string& name) {
    models::AgentInput in;
    in.name = name;
    // The same name gives the same id: "Ana" becomes "agent-Ana".
    const std::string id = "agent-" + name;
    auto r = db->with([&](db::Conn& c) { return db::agents::insert(c, id, in); });
    if (!r) throw std::runtime_error(r.error().text());
    return id;
}

void Store::set_agent(const std::string& number_id, const std::string& agent_id) {
    // Changes agent_id alone; the number's status stays as it was until something points the
    // number again.
    auto r = db->with(
        [&](db::Conn& c) { return c.execute("UPDATE numbers SET agent_id = ?2 WHERE id = ?1", number_id, agent_id); });
    if (!r) throw std::runtime_error(r.error().text());
}

Net::Net() {
    rt.start();
    http = platform::http::Client::create(rt.executor());
}

Net::~Net() {
    // The client was made on the runtime's executor, so it goes while the runtime still runs; the
    // join then ends the threads before the members are destroyed.
    http.reset();
    rt.stop();
    rt.join();
}

boost::asio::awaitable<Result<void>> RecordingAgents::restart(std::string account_id) {
    // An awaitable starts only when it is awaited, so a call that is merely made logs nothing.
    std::lock_guard lock(mu);
    log.push_back("restart:" + account_id);
    co_return Result<void>{};
}

boost::asio::awaitable<void> RecordingAgents::stop(std::string account_id, std::chrono::milliseconds) {
    std::lock_guard lock(mu);
    log.push_back("stop:" + account_id);
    co_return;
}

boost::asio::awaitable<Result<sip::SipTestResult>> RecordingAgents::test_registration(sip::AccountSpec) {
    co_return fail(ErrorCode::coming_soon, "not in these tests");
}

std::vector<std::string> RecordingAgents::calls() {
    std::lock_guard lock(mu);
    return log;
}

std::shared_ptr<sip::SipState> sip_state(std::shared_ptr<RecordingAgents> agents) {
    return std::make_shared<sip::SipState>(std::move(agents), sip::pending_twilio_provisioner());
}

}  // namespace vortell::telephony::carriers_test
