/*
 * Keeps one slot per MCP server id, opens its connection on demand and reports each status change
 * through the emitter. connected() is the way in: it checks the stored row, reuses the live
 * connection or opens a new one, loads the tool list, then watches the session for its end. Three
 * locks split the state: mu_ guards the slot map, a slot's mu guards its status, tools, backoff,
 * attempt and generation, and its live_mu guards the connection across suspensions. Events go out
 * with none of the slot or emitter locks held. disconnect() and shutdown() cancel a running
 * attempt first, since that attempt holds live_mu.
 */
#include "mcp/manager.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "mcp/log_impl.h"
#include "mcp/naming.h"
#include "mcp/result_text.h"
#include "platform/runtime/timeout.h"

namespace vortell::mcp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The texts stand in the order Romanian, English, Italian, Spanish, and the placeholder takes the
// configured server name. A new text has to keep both.
constexpr i18n::Text kTurnedOff{"Serverul MCP „{}” este oprit.", "The MCP server “{}” is turned off.",
                                "Il server MCP «{}» è disattivato.", "El servidor MCP «{}» está desactivado."};

constexpr i18n::Text kStopped{
    "Conectarea la serverul MCP „{}” a fost oprită: serverul a fost modificat sau scos.",
    "Connecting to the MCP server “{}” was stopped: the server was changed or removed.",
    "La connessione al server MCP «{}» è stata interrotta: il server è stato modificato o rimosso.",
    "La conexión con el servidor MCP «{}» se detuvo: el servidor se modificó o se quitó."};

// Wall-clock milliseconds since 1970, for the status times only; a clock set before 1970 gives 0.
// Backoff uses steady_clock instead, so changing the system time neither shortens nor stretches a
// wait.
std::int64_t now_ms() {
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
}

std::string lower_trim(std::string_view s) {
    std::string out(util::trim(s));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// The manager has to be owned by a shared_ptr: warm() and refresh_on_notices() call
// shared_from_this(), and the callbacks hold it through weak_from_this().
std::shared_ptr<McpManager> McpManager::create(db::DbPtr db, secrets::Secrets vault, ManagerOptions options) {
    return std::shared_ptr<McpManager>(new McpManager(std::move(db), std::move(vault), std::move(options)));
}

// confirmed_ reads the member options_ because the parameter has already been moved from, so
// options_ must stay declared ahead of confirmed_.
McpManager::McpManager(db::DbPtr db, secrets::Secrets vault, ManagerOptions options)
    : db_(std::move(db)), vault_(std::move(vault)), options_(std::move(options)), confirmed_(options_.confirmed_file) {}

client::Context McpManager::context() const {
    return client::Context{options_.executor, options_.blocking, options_.limits};
}

std::chrono::milliseconds McpManager::connect_limit(McpTransport t) const {
    return t == McpTransport::stdio ? options_.stdio_connect_limit : options_.remote_connect_limit;
}

void McpManager::set_emitter(Emitter emitter) {
    std::unique_lock lock(emitter_mu_);
    emitter_ = std::move(emitter);
}

// Makes the slot on first use. Callers get shared ownership, so a slot stays valid for a running
// coroutine even after forget() has taken it out of the map.
std::shared_ptr<McpManager::Slot> McpManager::slot(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) it = slots_.emplace(std::string(id), std::make_shared<Slot>()).first;
    return it->second;
}

// Unlike slot(), adds nothing to the map, so asking about an unknown id leaves no empty slot
// behind; the result is null then.
std::shared_ptr<McpManager::Slot> McpManager::existing_slot(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : it->second;
}

McpServerStatus McpManager::status(std::string_view id) const {
    auto s = existing_slot(id);
    if (!s) return {};
    std::lock_guard lock(s->mu);
    return s->status;
}

// Empty optional means that no list is held, either for want of a slot or because disconnect()
// dropped it; an empty vector means a list with no tools in it.
std::optional<std::vector<McpToolInfo>> McpManager::live_tools(std::string_view id) const {
    auto s = existing_slot(id);
    if (!s) return std::nullopt;
    std::lock_guard lock(s->mu);
    return s->tools;
}

// Stores the list without telling anyone; announce_tools() or the next set_status() carries the
// new count to the emitter.
void McpManager::keep_tools(std::string_view id, std::vector<McpToolInfo> tools) {
    auto s = slot(id);
    std::lock_guard lock(s->mu);
    s->tools = std::move(tools);
}

// Searches a copy, so the slot is not locked during the loop. No value means unknown, not "may
// write": the list is not held or has no tool of exactly that name.
std::optional<bool> McpManager::read_only(std::string_view id, std::string_view tool) const {
    auto tools = live_tools(id);
    if (!tools) return std::nullopt;
    for (const auto& t : *tools) {
        if (t.name == tool) return t.read_only;
    }
    return std::nullopt;
}

// Status and tool count are handled under one lock so that the event matches the slot at that
// moment. The lock ends before announce(), because the emitter may call back into status() or
// live_tools(), which take it again.
void McpManager::set_status(std::string_view id, Slot& s, McpServerStatus status) {
    std::uint32_t count = 0;
    {
        std::lock_guard lock(s.mu);
        s.status = status;
        count = s.tools ? static_cast<std::uint32_t>(s.tools->size()) : 0;
    }
    announce(id, std::move(status), count);
}

// Repeats the present status with the new tool count. In any other state than connected it stays
// silent, so a list that arrives after a disconnect does not produce an event.
void McpManager::announce_tools(std::string_view id, Slot& s) const {
    McpServerStatus status;
    std::uint32_t count = 0;
    {
        std::lock_guard lock(s.mu);
        if (s.status.state != McpConnState::connected) return;
        status = s.status;
        count = s.tools ? static_cast<std::uint32_t>(s.tools->size()) : 0;
    }
    announce(id, std::move(status), count);
}

// The emitter is copied under the shared lock and called after it, so it may itself call
// set_emitter() without blocking. The price is that a replaced emitter can still get an event that
// was under way.
void McpManager::announce(std::string_view id, McpServerStatus status, std::uint32_t tools_count) const {
    Emitter emit;
    {
        std::shared_lock lock(emitter_mu_);
        emit = emitter_;
    }
    if (emit) emit(McpStatusEvent{std::string(id), std::move(status), tools_count});
}

// Called from the session's end handler. With a reason the status becomes error and the failure
// counts for backoff; without one it falls back to the default status. The generation tells
// connections apart: if connection 4 ends after connection 5 came up, 4 does not equal 5 and
// nothing changes.
void McpManager::ended_by_itself(std::string_view id, std::uint64_t generation, std::optional<AppError> why) {
    auto s = existing_slot(id);
    if (!s) return;
    McpServerStatus after;
    if (why) {
        after.state = McpConnState::error;
        after.since = now_ms();
        after.error = why->said();
        after.error_code = std::string(code_name(why->code));
    }
    std::uint32_t count = 0;
    {
        // Checked and changed in one step: a newer attempt's status is never overwritten.
        std::lock_guard lock(s->mu);
        if (s->generation != generation || s->status.state != McpConnState::connected) return;
        s->status = after;
        if (why) {
            // Not started again at once by the next use: it waits as after a failed attempt.
            const std::uint32_t n = s->backoff.failures++;
            s->backoff.retry_at = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(n, 6), 60));
            s->backoff.last_error = why;
        }
        count = s->tools ? static_cast<std::uint32_t>(s->tools->size()) : 0;
    }
    if (why) {
        logger().warn("mcp {}: conexiunea a fost oprită: {}", id, why->message);
    } else {
        logger().info("mcp {}: conexiunea s-a încheiat", id);
    }
    announce(id, std::move(after), count);
}

// The wait doubles with each failure in a row and is capped: 1, 2, 4, 8, 16, 32, then 60 seconds.
// The shift stops at 6, which gives 64 and is cut to 60, so a large failure count cannot overflow
// it. The inner block ends first because set_status() locks the same mutex.
void McpManager::attempt_failed(std::string_view id, Slot& s, const AppError& e) {
    {
        std::lock_guard lock(s.mu);
        const std::uint32_t n = s.backoff.failures;
        s.backoff.failures = n + 1;
        const auto wait = std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(n, 6), 60));
        s.backoff.retry_at = std::chrono::steady_clock::now() + wait;
        s.backoff.last_error = e;
    }
    logger().warn("mcp {}: conectare eșuată ({}): {}", id, code_name(e.code), e.message);
    McpServerStatus st;
    st.state = McpConnState::error;
    st.since = now_ms();
    st.error = e.said();
    st.error_code = std::string(code_name(e.code));
    set_status(id, s, st);
}

// Turns an exception from the reload, such as a cancelled caller, into a value. The callers then
// repair flags or publish the status first and rethrow afterwards, which needs co_await and so
// could not be done inside a catch block. When cut is set, tools carries no result.
asio::awaitable<McpManager::Reload> McpManager::reload_or_cut(std::string id, store::ServerRow row, rpc::Peer peer) {
    Reload out;
    try {
        auto reloading = reload_tools(std::move(id), std::move(row), std::move(peer));
        out.tools = co_await std::move(reloading);
    } catch (...) {
        out.cut = std::current_exception();
    }
    co_return out;
}

// Needs only the short mutex, not live_mu, which the attempt holds until it is over. With no
// attempt running it does nothing.
void McpManager::stop_attempt(Slot& s) {
    std::lock_guard lock(s.mu);
    if (s.attempt) s.attempt->cancel();
}

// Returns a usable peer, connecting if needed. live_mu is held from the look at s->live until the
// connection is stored, so of two callers arriving together the second waits and then finds the
// first one's connection. force skips only the remembered failure; the enabled and confirmation
// checks still hold.
asio::awaitable<Result<rpc::Peer>> McpManager::connected(std::string id, bool force) {
    using Out = Result<rpc::Peer>;
    auto row = store::get(*db_, id);
    if (!row) co_return Out(fail(std::move(row.error())));
    auto s = slot(id);
    if (!row->config.enabled) {
        McpServerStatus off;
        off.state = McpConnState::disabled;
        set_status(id, *s, off);
        co_return Out(fail(ErrorCode::invalid_input, i18n::Phrase(kTurnedOff, row->config.name)));
    }
    if (row->config.transport == McpTransport::stdio && !confirmed_.contains(row->config)) {
        // A command line nobody confirmed on this computer (changed behind the editor's back, or
        // imported) is never run.
        const AppError e = confirmation_error(row->config);
        McpServerStatus st;
        st.state = McpConnState::error;
        st.error = e.said();
        st.error_code = std::string(code_name(e.code));
        st.since = now_ms();
        set_status(id, *s, st);
        co_return Out(fail(e));
    }
    auto resolved = store::resolve(vault_, id, row->config);
    if (!resolved) co_return Out(fail(std::move(resolved.error())));
    // Stored beside the live connection and compared on each later use, so a connection made from
    // settings with another fingerprint is closed and replaced instead of reused.
    const std::string fp = store::fingerprint(*resolved, row->config.timeout_ms);

    auto locking = s->live_mu.lock();
    auto held = co_await std::move(locking);
    if (!held) co_return Out(fail(ErrorCode::cancelled, "cancelled"));
    if (s->live) {
        if (s->live->fingerprint == fp && !s->live->conn.is_closed()) {
            // The peer is copied out before the lock goes, since another caller may replace
            // s->live from then on.
            rpc::Peer peer = s->live->conn.peer;
            held->release();
            // exchange lets just one of several callers take the notice and reload; the others go
            // on with the list they have. A reload that returns an error is logged and the peer is
            // still handed out.
            if (s->tools_changed.exchange(false)) {
                auto reloading = reload_or_cut(id, *row, peer);
                auto reloaded = co_await std::move(reloading);
                if (reloaded.cut) {
                    s->tools_changed.store(true);  // still to be loaded by the next use
                    std::rethrow_exception(reloaded.cut);
                }
                if (!reloaded.tools) {
                    logger().warn("mcp {}: lista de instrumente nu s-a reîncărcat: {}", id, reloaded.tools.error().message);
                }
            }
            co_return Out(std::move(peer));
        }
        // Moved out and reset before the close suspends, so s->live is empty even if the close
        // throws. live_mu stays held, so no new connection is opened until the old one is closed.
        Live stale = std::move(*s->live);
        s->live.reset();
        co_await stale.conn.close();
    }
    // Within the wait the last error is returned without a new attempt. After a third failure in a
    // row, for example, calls in the next 4 seconds get that error at once.
    if (!force) {
        std::optional<AppError> remembered;
        {
            std::lock_guard lock(s->mu);
            if (s->backoff.retry_at && s->backoff.last_error && std::chrono::steady_clock::now() < *s->backoff.retry_at)
                remembered = s->backoff.last_error;
        }
        if (remembered) co_return Out(fail(*remembered));
    }
    McpServerStatus connecting;
    connecting.state = McpConnState::connecting;
    connecting.since = now_ms();
    set_status(id, *s, connecting);

    // Published under mu, where stop_attempt() can reach it while this coroutine sits on live_mu.
    // Without it a disconnect would have to wait out the whole connect limit.
    const runtime::CancelSource stop;
    {
        std::lock_guard lock(s->mu);
        s->attempt = stop;
    }
    // A destructor clears the attempt on every way out, including a rethrown exception, so that no
    // finished attempt is left to be cancelled.
    struct Forget {
        Slot& slot;
        ~Forget() {
            std::lock_guard lock(slot.mu);
            slot.attempt.reset();
        }
    } forget_attempt{*s};
    // Named as the owner reads it: the address of a remote server, the name of a local one.
    const std::string address = resolved->transport == McpTransport::stdio ? row->config.name : resolved->url;
    // The connect limit is handed to the client here; the wait around it adds the stop token, so a
    // disconnect can end it early.
    auto attempt = client::connect(context(), *resolved, connect_limit(resolved->transport), on_list_changed(id));
    auto waiting = runtime::bounded_wait(std::move(attempt), std::nullopt, runtime::system_clock(), stop.token());
    std::optional<runtime::Waited<Result<client::Conn>>> waited;
    std::exception_ptr broke;
    // The exception is only kept here, because the failure has to be recorded before it travels
    // on.
    try {
        waited.emplace(co_await std::move(waiting));
    } catch (...) {
        broke = std::current_exception();
    }
    if (broke || waited->ended == runtime::Ended::cancelled) {
        // Given up by the caller: what the attempt opened is closed (the transports see to it);
        // it counts as a failure, recorded before the lock goes so that waiters see it.
        attempt_failed(id, *s, client::not_in_time(address));
        if (broke) std::rethrow_exception(broke);
        co_return Out(fail(ErrorCode::cancelled, client::not_in_time(address).message));
    }
    if (waited->ended == runtime::Ended::stopped) {
        // A disconnect (a save, a deletion, an import, the shutdown) took the slot over: it sets
        // the status and clears the failure memory.
        co_return Out(fail(ErrorCode::cancelled, i18n::Phrase(kStopped, row->config.name)));
    }
    auto conn = std::move(*waited->value);
    if (!conn) {
        held->release();
        attempt_failed(id, *s, conn.error());
        co_return Out(fail(conn.error()));
    }
    McpServerStatus up;
    up.state = McpConnState::connected;
    up.protocol = conn->protocol;
    up.server_name = conn->server_name;
    up.transport_used = conn->transport;
    rpc::Peer peer = conn->peer;
    // Once stored, the connection can be used by others; the lock is released before the tool list
    // loads, so a slow tools/list does not hold them up.
    s->live.emplace(Live{fp, std::move(*conn)});
    held->release();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s->mu);
        // Success wipes the failure history, so a later break starts again at 1 second. The new
        // generation makes end reports of earlier connections void.
        s->backoff = Backoff{};
        generation = ++s->generation;
    }
    // Earlier notices are covered by the full load that follows; one that arrives after this line
    // raises the flag again.
    s->tools_changed.store(false);
    // The connection works from here on, whatever happens to its first tool list: a caller cut
    // off while it loads still leaves the server "connected" and watched for its end.
    auto reloading = reload_or_cut(id, *row, peer);
    auto reloaded = co_await std::move(reloading);
    if (reloaded.cut) {
        logger().warn("mcp {}: tools/list a eșuat: {}", id, "întrerupt");
    } else if (!reloaded.tools) {
        logger().warn("mcp {}: tools/list a eșuat: {}", id, reloaded.tools.error().message);
    }
    up.since = now_ms();
    // Has to come before when_ended(): ended_by_itself() ignores a slot that is not yet connected,
    // so an early end would otherwise be lost and the server would stay shown as connected.
    set_status(id, *s, up);
    logger().info("mcp {}: conectat", id);
    // After "connected": a connection that already ended turns "idle" at once.
    std::weak_ptr<McpManager> weak = weak_from_this();
    // Both pointers in the handler are weak, so waiting for the end keeps neither the session nor
    // the manager alive.
    std::weak_ptr<rpc::Session> session = peer;
    peer->when_ended([weak, session, server = id, generation] {
        std::optional<AppError> why;
        if (auto p = session.lock()) {
            if (auto f = p->end_failure()) why = client::classify(*f, "");
        }
        if (auto m = weak.lock()) m->ended_by_itself(server, generation, std::move(why));
    });
    if (reloaded.cut) std::rethrow_exception(reloaded.cut);
    co_return Out(std::move(peer));
}

// Connects in the background and drops the outcome, which the status and the log show. The id is
// copied into a string because the view may be gone before the coroutine runs, and the lambda
// captures nothing, since its closure does not outlive this call.
void McpManager::warm(std::string_view id) {
    auto self = shared_from_this();
    auto run = [](std::shared_ptr<McpManager> m, std::string server) -> asio::awaitable<void> {
        auto outcome = co_await m->connected(std::move(server), false);
        (void)outcome;
    };
    asio::co_spawn(options_.executor, run(self, std::string(id)), asio::detached);
}

// Folds a burst of notices into few refreshes. The first sets refreshing and starts the loop;
// three more during that refresh only set refresh_again, and together they cause one further
// round.
std::function<void()> McpManager::on_list_changed(std::string_view id) {
    std::weak_ptr<McpManager> weak = weak_from_this();
    return [weak, server = std::string(id)] {
        auto m = weak.lock();
        if (!m) return;
        logger().info("mcp {}: serverul a anunțat o listă nouă de instrumente", server);
        auto s = m->slot(server);
        // Raised before the refreshing check, so the notice is on record for connected() whichever
        // branch follows.
        s->tools_changed.store(true);
        {
            std::lock_guard lock(s->mu);
            if (s->refreshing) {
                s->refresh_again = true;
                return;
            }
            s->refreshing = true;
        }
        asio::co_spawn(m->options_.executor, m->refresh_on_notices(server, std::move(s)), asio::detached);
    };
}

asio::awaitable<void> McpManager::refresh_on_notices(std::string id, std::shared_ptr<Slot> s) {
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(s->mu);
            // Cleared before the refresh, not after it, so a notice that arrives while the list is
            // being fetched leads to another round.
            s->refresh_again = false;
        }
        // Nothing may escape here: refreshing would stay set, and every later notice would be left
        // to a loop that no longer runs.
        try {
            auto refreshing = refresh(id, false);
            auto outcome = co_await std::move(refreshing);
            (void)outcome;  // the status and the log keep it
        } catch (...) {
        }
        // Checked and cleared in one step: a notice that finds the flag still raised has been
        // promised the refresh that follows.
        std::lock_guard lock(s->mu);
        if (!s->refresh_again) {
            s->refreshing = false;
            break;
        }
    }
}

// Puts the slot back to its starting state. The attempt is cancelled first because it holds
// live_mu, which is needed next to close the connection. An id without a slot is left alone, with
// no event.
asio::awaitable<void> McpManager::disconnect(std::string id) {
    auto s = existing_slot(id);
    if (!s) co_return;
    stop_attempt(*s);
    {
        auto locking = s->live_mu.lock();
        auto held = co_await std::move(locking);
        if (s->live) {
            Live gone = std::move(*s->live);
            s->live.reset();
            co_await gone.conn.close();
        }
    }
    {
        // The next connected() may try at once, without the old wait. The tools go before
        // set_status(), so the event reports a count of 0.
        std::lock_guard lock(s->mu);
        s->backoff = Backoff{};
        s->tools.reset();
    }
    set_status(id, *s, McpServerStatus{});
}

// Only takes the slot out of the map and closes nothing; that is the work of disconnect().
// Coroutines that still hold the slot keep it, while a later slot() call for the same id makes a
// fresh one.
void McpManager::forget(std::string_view id) {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end()) slots_.erase(it);
}

// Collects the values to hide for the given servers from headers, environment and bearer token. A
// server whose row or secrets cannot be read adds nothing and does not stop the others.
std::vector<std::string> McpManager::secret_values(const std::vector<std::string>& ids) const {
    static constexpr std::string_view kKnown[] = {"cookie",        "apikey",         "api-key",
                                                  "x-api-key",     "x-auth-token",   "authorization",
                                                  "x-access-token", "proxy-authorization"};
    std::vector<std::string> values;
    for (const auto& id : ids) {
        auto row = store::get(*db_, id);
        if (!row) continue;
        auto resolved = store::resolve(vault_, id, row->config);
        if (!resolved && resolved.error().code == ErrorCode::invalid_input) {
            // Refused for sending a credential in the clear: what to hide is still its secrets.
            McpServerConfig as_tls = row->config;
            if (as_tls.url.starts_with("http:")) as_tls.url = "https:" + as_tls.url.substr(5);
            resolved = store::resolve(vault_, id, as_tls);
        }
        if (!resolved) continue;
        std::vector<std::string> secret_names;
        for (const auto& kv : row->config.headers) {
            if (kv.secret) secret_names.push_back(lower_trim(kv.name));
        }
        for (const auto& kv : row->config.env) {
            if (kv.secret) secret_names.push_back(lower_trim(kv.name));
        }
        // A value counts as secret if its entry is marked so, its name is a known one, or the name
        // contains "token", "secret" or "key". Names are trimmed and lowercased first, so "
        // X-Api-Key " matches "x-api-key". The test is broad on purpose of substring search:
        // "MONKEY" matches too.
        auto consider = [&](const std::string& name, const std::string& value) {
            const std::string n = lower_trim(name);
            const bool secret = std::find(secret_names.begin(), secret_names.end(), n) != secret_names.end() ||
                                std::find(std::begin(kKnown), std::end(kKnown), n) != std::end(kKnown) ||
                                n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
                                n.find("key") != std::string::npos;
            if (!secret) return;
            values.push_back(value);
            const std::string_view t = util::trim(value);
            // The credential can also appear without its scheme, so "Bearer abc123" yields both
            // the full value and "abc123".
            if (t.starts_with("Bearer ") && t.size() > 7) values.emplace_back(t.substr(7));
        };
        for (const auto& [name, value] : resolved->headers) consider(name, value);
        for (const auto& [name, value] : resolved->env) consider(name, value);
        if (resolved->bearer_token) values.push_back(*resolved->bearer_token);
    }
    // Length is taken after trimming and in Unicode scalars, not bytes: "abcde" is dropped,
    // "abcdef" stays.
    std::erase_if(values, [](const std::string& v) { return utf8::scalar_count(util::trim(v)) < 6; });
    // Longer values come first, so "Bearer abc123" stands ahead of the "abc123" it contains.
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Closes all connections side by side and waits at most 5 seconds for them together. The slots are
// copied so that mu_ is not held across a suspension, and every attempt is cancelled before the
// first close starts waiting for its live_mu.
asio::awaitable<void> McpManager::shutdown() {
    std::vector<std::shared_ptr<Slot>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, s] : slots_) all.push_back(s);
    }
    for (auto& s : all) stop_attempt(*s);
    // No value is ever sent; the closing of the channel is the signal. With no slots it closes as
    // soon as the local sender is dropped.
    auto [done_tx, done_rx] = runtime::channel<bool>(options_.executor);
    for (auto& s : all) {
        auto close_one = [](std::shared_ptr<Slot> sl, runtime::Sender<bool> tell) -> asio::awaitable<void> {
            auto held = co_await sl->live_mu.lock();
            if (sl->live) {
                Live gone = std::move(*sl->live);
                sl->live.reset();
                co_await gone.conn.close();
            }
            (void)tell;
        };
        asio::co_spawn(options_.executor, close_one(s, done_tx), asio::detached);
    }
    {
        // The local sender must go as well: kept, it would hold the channel open and the wait
        // would run its full 5 seconds even with every close done.
        auto drop = std::move(done_tx);
    }
    // Every close holds a copy of the sender: the channel closes when the last one is done.
    auto ended = co_await done_rx.receive_for(5s);
    (void)ended;
}

}  // namespace vortell::mcp
