// The shared database handle: one SQLite connection behind one lock.
//
// Every query of every subsystem runs through `Db::with` (a piece of work under the lock) or
// `Db::tx` (the same inside one deferred transaction). A work is a callable taking `Conn&` and
// returning `Result<T>`; it runs synchronously on the caller's thread and must never call
// `with`, `tx` or `lock` of the same handle (that fails at once with code `internal` instead of
// deadlocking) and never hold the lock across a suspension point.
//
// An exception escaping a work is a bug, not a database state: the open transaction (if any) is
// rolled back, the error is logged and returned as `AppError{internal}`, and the handle stays
// usable for the next work.
//
// Opening: `Db::open` creates the file (0600) when missing, applies the connection settings,
// registers the SQL functions and migrates to `SCHEMA_VERSION`. A file whose schema version is
// above it (a newer program wrote it) opens unchanged, with a warning in the log.
//
// Checkpoints: the write-ahead log is copied into the database file by a thread of the handle's
// own, on a second connection, once the log holds kCheckpointPages pages: the copy and its
// flush to disk (which a busy disk can make last a second) never run under the lock, so no work
// waits for them. Should that thread fall behind, the writer copies the log itself once it passes
// 16 times that (a backstop, as the library's own automatic checkpoint would).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/error.h"
#include "db/sqlite.h"

namespace vortell::db {

// The schema version after the last migration.
inline constexpr std::uint32_t SCHEMA_VERSION = 28;

class Db;

// Pages of write-ahead log after which the handle's checkpoint thread copies it back.
inline constexpr std::int64_t kCheckpointPages = 1000;

// Exclusive access to the connection until the guard goes.
class DbGuard {
public:
    DbGuard(DbGuard&&) noexcept = default;
    DbGuard& operator=(DbGuard&&) noexcept = default;
    ~DbGuard();
    Conn& conn() const { return *conn_; }
    Conn* operator->() const { return conn_; }

private:
    friend class Db;
    DbGuard(std::unique_lock<std::mutex> lk, Conn* c, std::atomic<std::thread::id>* owner)
        : lock_(std::move(lk)), conn_(c), owner_(owner) {}
    std::unique_lock<std::mutex> lock_;
    Conn* conn_ = nullptr;
    std::atomic<std::thread::id>* owner_ = nullptr;
};

namespace detail {
template <class F>
using WorkResult = std::invoke_result_t<F&, Conn&>;
template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Logs an exception that escaped a work and makes it the work's error.
AppError escaped(std::exception_ptr e);
}  // namespace detail

class Db {
public:
    // Opens (creating when missing) and migrates the database file. Called once, by start-up.
    static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);
    // Wraps an already configured connection (tests, in-memory databases).
    static std::shared_ptr<Db> adopt(Conn conn);

    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Takes the lock. Fails with code `internal` when the calling thread already holds it.
    Result<DbGuard> lock();

    template <class F>
    auto with(F&& work) -> detail::WorkResult<F> {
        using R = detail::WorkResult<F>;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        auto g = lock();
        if (!g) return std::unexpected(std::move(g).error());
        try {
            return work(g->conn());
        } catch (...) {
            // A work that opened its own transaction must not leave it open.
            g->conn().rollback_quietly();
            return std::unexpected(detail::escaped(std::current_exception()));
        }
    }

    template <class F>
    auto tx(F&& work) -> detail::WorkResult<F> {
        using R = detail::WorkResult<F>;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        auto g = lock();
        if (!g) return std::unexpected(std::move(g).error());
        Conn& c = g->conn();
        if (auto b = c.exec("BEGIN DEFERRED"); !b) return std::unexpected(std::move(b).error());
        try {
            R r = work(c);
            if (!r) {
                c.rollback_quietly();
                return r;
            }
            if (auto cm = c.exec("COMMIT"); !cm) {
                c.rollback_quietly();
                return std::unexpected(std::move(cm).error());
            }
            return r;
        } catch (...) {
            c.rollback_quietly();
            return std::unexpected(detail::escaped(std::current_exception()));
        }
    }

    // The file's user_version.
    Result<std::uint32_t> schema_version();
    // Gives freed pages back to the file system in passes of 512 pages, converting a file that
    // predates incremental auto-vacuum when no call is live, then truncates the write-ahead log.
    Result<void> reclaim_space();
    // Only the passes of 512 pages, each one short hold of the lock; false (and nothing done) for
    // a file that predates incremental auto-vacuum, whose conversion would hold it throughout.
    Result<bool> give_back_free_pages();
    // A long series of writes calls this between two of them (never holding the lock): while the
    // log waits to be copied back, or is being copied, it waits (at most `limit`), so the copy
    // reaches the log's end and the log restarts instead of growing to the backstop.
    void wait_for_checkpoint(std::chrono::milliseconds limit = std::chrono::seconds(5));

    ~Db();

private:
    explicit Db(Conn conn);
    // The checkpoint thread over its own connection to `path`.
    void start_checkpoints(const std::filesystem::path& path);
    Conn conn_;
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};

    std::mutex checkpoint_mu_;
    std::condition_variable checkpoint_cv_;
    bool checkpoint_stop_ = false;    // GUARDED_BY(checkpoint_mu_)
    bool checkpoint_wanted_ = false;  // GUARDED_BY(checkpoint_mu_): the log reached kCheckpointPages
    bool checkpoint_running_ = false;  // GUARDED_BY(checkpoint_mu_)
    std::condition_variable checkpoint_done_cv_;
    std::shared_ptr<void> checkpoint_hook_;  // what the commit hook is handed
    std::thread checkpointer_;
};

using DbPtr = std::shared_ptr<Db>;

// Applies the connection settings, SQL functions and migrations of `Db::open` to a connection
// opened on `path` (exposed for tests of the open sequence).
Result<Conn> init_connection(Conn conn);

}  // namespace vortell::db
