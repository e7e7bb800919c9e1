// The tool-server manager: the one object of the process that keeps the servers' connections, what
// they said (their tool lists) and their statuses, shared by the application state, the call
// engine and the commands.
//
//   connected(id)    the server's open connection, opened on demand (one attempt at a time per
//                    server; after failures a growing wait of 1, 2, 4 ... 60 s unless forced)
//   call(ref, args)  one tool call of a language model: a text for the model and a success flag
//   warm(id)         connects in the background ahead of use
//   refresh(id)      connects if needed and loads the tool list again
//   test(id, cfg)    a connection of its own for a configuration (saved or not), closed at once
//   disconnect(id)   closes the connection, clears the failure memory and the tool cache ("idle")
//   shutdown()       closes every connection at once, at most 5 s in all
//
// Every use reads the server's row and resolves its secrets again; the fingerprint of those
// settings tells whether the live connection is still the right one.
//
// An attempt given up by its caller (a tool call's budget ran out, its task was cancelled) ends
// like a failed one: what it opened is closed, the waiting time grows, the status says "error"
// ("didn't respond in time"). Cut off after the connection was made, while its first tool list
// loads, the connection stays and says "connected". A disconnect (a save, a deletion, an import,
// the shutdown) stops an attempt in progress instead of waiting for it; the attempt's caller is
// told so (code "cancelled") and the next use connects with the settings then stored.
//
// Tool-list changes a server announces are merged: while a refresh they started runs, further
// notices only ask for one more refresh after it. Each status change is
// announced through the emitter as "mcp:status". A connection that ends by itself (the program
// exited, the event stream closed, the server forgot the session) is noticed when it ends: the
// server turns "idle" (not connected) and its next use connects anew; one the session stopped for
// flooding turns "error" with that reason instead, and its next use waits as after a failed
// attempt. A local server (stdio) is started only when its
// command line is among the ones the owner confirmed on this computer (confirmed.h); otherwise
// the use fails with "confirmation_required".
//
// Errors keep their codes: a row that cannot be read is the store's error ("not_found" for a
// missing row, "db" for a database failure), secrets that cannot be filled in are the resolver's
// ("missing_key", or "invalid_input" for a credential that would travel in the clear).
//
// Threads: every method may be called from any task at once. Per server an asynchronous lock
// serialises connecting and closing; plain mutexes guard the map, the failure memory, the status
// and the tool cache, each held only for a read or write. The emitter is called with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/phrase.h"
#include "db/db.h"
#include "mcp/client.h"
#include "mcp/confirmed.h"
#include "mcp/store.h"
#include "mcp/types.h"
#include "models/mcp_tool_ref.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/cancel.h"
#include "secrets/vault.h"

namespace vortell::mcp {

struct ManagerOptions {
    boost::asio::any_io_executor executor;         // the runtime
    boost::asio::thread_pool* blocking = nullptr;  // the blocking pool (search-path probe)
    std::filesystem::path confirmed_file;          // the record of confirmed local commands
    std::chrono::milliseconds list_limit{15'000};  // one whole "tools/list" (tests shorten it)
    std::chrono::milliseconds stdio_connect_limit{60'000};   // a local server's handshake
    std::chrono::milliseconds remote_connect_limit{15'000};  // an HTTP or SSE server's
    rpc::Limits limits;  // what one server may make the application hold (tests lower them)
};

// The whole "tools/list", all pages, within `limit` ("timeout" after it).
boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_tools(const rpc::Peer& peer, std::string_view prefix,
                                                                     std::chrono::milliseconds limit);

class McpManager : public std::enable_shared_from_this<McpManager> {
public:
    using Emitter = std::function<void(const McpStatusEvent&)>;

    static std::shared_ptr<McpManager> create(db::DbPtr db, secrets::Secrets vault, ManagerOptions options);

    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    db::Db& db() const { return *db_; }
    const secrets::Secrets& vault() const { return vault_; }
    ConfirmedCommands& confirmed() { return confirmed_; }
    const boost::asio::any_io_executor& executor() const { return options_.executor; }

    void set_emitter(Emitter emitter);

    // A copy of the server's status; "idle" when the manager never saw it (no slot is made).
    McpServerStatus status(std::string_view id) const;
    // A copy of the server's tool cache; none without one.
    std::optional<std::vector<McpToolInfo>> live_tools(std::string_view id) const;

    boost::asio::awaitable<Result<rpc::Peer>> connected(std::string id, bool force);
    // A tool call with its JSON object of arguments (the engine has checked them).
    boost::asio::awaitable<std::pair<std::string, bool>> call(models::McpToolRef ref, json::Value arguments);
    // The same answer as `call`, with what a screen shows of it beside what the model reads:
    // `for_model` is `call`'s text, whose framing sentence stays in Romanian whatever the call's
    // language (the model's context reads the same in every version); `said` is that answer with
    // its framing in every UI language, as a transcript keeps it. The server's own words are the
    // same in both.
    struct Answer {
        i18n::Phrase said;
        std::string for_model;
        bool ok = false;
    };
    boost::asio::awaitable<Answer> call_answer(models::McpToolRef ref, json::Value arguments);
    // The same from the model's argument text (blank: no arguments).
    boost::asio::awaitable<std::pair<std::string, bool>> call_text(models::McpToolRef ref, std::string arguments);
    void warm(std::string_view id);
    std::function<void()> on_list_changed(std::string_view id);

    boost::asio::awaitable<Result<std::vector<McpToolInfo>>> reload_tools(std::string id, store::ServerRow row,
                                                                          rpc::Peer peer);
    boost::asio::awaitable<Result<std::vector<McpToolInfo>>> refresh(std::string id, bool force);
    boost::asio::awaitable<McpTestResult> test(std::optional<std::string> id, McpServerConfig config);

    boost::asio::awaitable<void> disconnect(std::string id);
    void forget(std::string_view id);
    // The secret values of the servers (headers, variables and tokens, also those that only look
    // secret by name), at least 6 characters, longest first, without repeats side by side.
    std::vector<std::string> secret_values(const std::vector<std::string>& ids) const;
    boost::asio::awaitable<void> shutdown();

    // Replaces the server's tool cache (tests and the tool-list loading).
    void keep_tools(std::string_view id, std::vector<McpToolInfo> tools);

private:
    McpManager(db::DbPtr db, secrets::Secrets vault, ManagerOptions options);

    struct Live {
        std::string fingerprint;
        client::Conn conn;
    };
    struct Backoff {
        std::uint32_t failures = 0;
        std::optional<std::chrono::steady_clock::time_point> retry_at;
        std::optional<AppError> last_error;
    };
    struct Slot {
        runtime::AsyncMutex live_mu;
        std::optional<Live> live;  // GUARDED_BY(live_mu)
        mutable std::mutex mu;     // guards the three below, each only for a read or a write
        Backoff backoff;
        McpServerStatus status;
        std::optional<std::vector<McpToolInfo>> tools;
        std::uint64_t generation = 0;  // counts the connections made; tells a stale end apart
        std::optional<runtime::CancelSource> attempt;  // the attempt in progress, for a disconnect to stop
        bool refreshing = false;     // a refresh started by notices runs
        bool refresh_again = false;  // a notice came while it ran
        std::atomic<bool> tools_changed{false};
    };

    // Remembers a failed attempt (the growing wait), logs it and shows it as the status.
    void attempt_failed(std::string_view id, Slot& slot, const AppError& error);
    // The merged refreshes of announced tool-list changes, while notices keep coming.
    boost::asio::awaitable<void> refresh_on_notices(std::string id, std::shared_ptr<Slot> slot);
    // The tool list loaded, or what cut the load off (the caller's cancellation thrown through it),
    // for the caller to settle its state before passing it on.
    struct Reload {
        Result<std::vector<McpToolInfo>> tools;
        std::exception_ptr cut;
    };
    boost::asio::awaitable<Reload> reload_or_cut(std::string id, store::ServerRow row, rpc::Peer peer);
    // Stops the slot's attempt in progress, if any.
    static void stop_attempt(Slot& slot);
    std::shared_ptr<Slot> slot(std::string_view id);
    std::shared_ptr<Slot> existing_slot(std::string_view id) const;
    void set_status(std::string_view id, Slot& slot, McpServerStatus status);
    // Announces a connected server's status again with its current tool count; any other state
    // is left to whoever is changing it.
    void announce_tools(std::string_view id, Slot& slot) const;
    void announce(std::string_view id, McpServerStatus status, std::uint32_t tools_count) const;
    // The connection `generation` of the server ended by itself: "idle" if it was the live one,
    // "error" with `why` when the session stopped it.
    void ended_by_itself(std::string_view id, std::uint64_t generation, std::optional<AppError> why);
    std::chrono::milliseconds connect_limit(McpTransport transport) const;
    client::Context context() const;
    std::optional<bool> read_only(std::string_view id, std::string_view tool) const;

    const db::DbPtr db_;
    const secrets::Secrets vault_;
    const ManagerOptions options_;
    ConfirmedCommands confirmed_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;  // GUARDED_BY(mu_)
    mutable std::shared_mutex emitter_mu_;
    Emitter emitter_;  // GUARDED_BY(emitter_mu_)
};

}  // namespace vortell::mcp
