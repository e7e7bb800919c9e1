#include "db/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cassert>
#include <thread>

#include "core/i18n.h"
#include "db/functions.h"
#include "db/log.h"
#include "db/migrations.h"

namespace vortell::db {
namespace {

constexpr i18n::Text kReentered{
    "Baza de date este deja folosită de această operație (apel imbricat).",
    "The database is already in use by this operation (nested call).",
    "Il database è già in uso da questa operazione (chiamata annidata).",
    "La base de datos ya está en uso por esta operación (llamada anidada)."};

// The file is created owner-only before the library opens it; the library gives its -wal and
// -shm files the same permissions as the database file.
void create_private(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

namespace detail {
AppError escaped(std::exception_ptr e) {
    const std::string what = exception_text(e);
    log().error("db: excepție în lucrul cu baza de date (anulat): {}", what);
    return AppError::internal(what);
}
}  // namespace detail

DbGuard::~DbGuard() {
    if (owner_ != nullptr && lock_.owns_lock()) owner_->store(std::thread::id{});
}

Db::Db(Conn conn) : conn_(std::move(conn)) {}

std::shared_ptr<Db> Db::adopt(Conn conn) { return std::shared_ptr<Db>(new Db(std::move(conn))); }

namespace {

// A log this long is copied back at once by the writer itself (the thread fell behind).
constexpr int kBackstopPages = 16 * static_cast<int>(kCheckpointPages);

struct CheckpointHook {
    std::mutex* mu;
    std::condition_variable* cv;
    bool* wanted;
};

// Runs after each commit, under the lock, with the log's length in pages.
int on_wal_commit(void* arg, sqlite3* raw, const char* name, int pages) {
    auto* hook = static_cast<CheckpointHook*>(arg);
    if (pages >= kBackstopPages) {
        sqlite3_wal_checkpoint_v2(raw, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
        {
            std::lock_guard lk(*hook->mu);
            *hook->wanted = true;
        }
        hook->cv->notify_one();
    }
    return SQLITE_OK;
}

}  // namespace

Db::~Db() {
    if (checkpointer_.joinable()) {
        sqlite3_wal_hook(reinterpret_cast<sqlite3*>(conn_.raw()), nullptr, nullptr);
        {
            std::lock_guard lk(checkpoint_mu_);
            checkpoint_stop_ = true;
        }
        checkpoint_cv_.notify_all();
        checkpoint_done_cv_.notify_all();
        checkpointer_.join();
    }
}

void Db::start_checkpoints(const std::filesystem::path& path) {
    auto opened = Conn::open(path.native(), OpenFlags{.create = false, .uri = false});
    if (!opened) {
        log().warn("db: fără fir de checkpoint ({}); jurnalul se copiază la scriere", opened.error().text());
        return;
    }
    checkpoint_hook_ = std::make_unique<CheckpointHook>(CheckpointHook{&checkpoint_mu_, &checkpoint_cv_, &checkpoint_wanted_});
    checkpointer_ = std::thread([this, c = std::move(*opened)]() mutable {
        std::unique_lock lk(checkpoint_mu_);
        for (;;) {
            checkpoint_cv_.wait(lk, [this] { return checkpoint_stop_ || checkpoint_wanted_; });
            if (checkpoint_stop_) break;
            checkpoint_wanted_ = false;
            checkpoint_running_ = true;
            lk.unlock();
            // PASSIVE: copies what no reader still needs, never waits for the writer nor makes
            // it wait; the log restarts from its beginning at the writer's next commit.
            (void)c.exec("PRAGMA wal_checkpoint(PASSIVE)");
            lk.lock();
            checkpoint_running_ = false;
            checkpoint_done_cv_.notify_all();
        }
    });
    sqlite3_wal_hook(reinterpret_cast<sqlite3*>(conn_.raw()), on_wal_commit, checkpoint_hook_.get());
}

void Db::wait_for_checkpoint(std::chrono::milliseconds limit) {
    std::unique_lock lk(checkpoint_mu_);
    if (!checkpointer_.joinable()) return;
    checkpoint_done_cv_.wait_for(lk, limit, [this] {
        return checkpoint_stop_ || (!checkpoint_wanted_ && !checkpoint_running_);
    });
}

Result<DbGuard> Db::lock() {
    const auto me = std::this_thread::get_id();
    if (owner_.load() == me) {
        // A work that calls back into the handle would wait for itself forever.
        log().error("db: apel imbricat al bazei de date din același fir");
        return fail(AppError::make(ErrorCode::internal, kReentered.str()));
    }
    std::unique_lock lk(mu_);
    owner_.store(me);
    return DbGuard(std::move(lk), &conn_, &owner_);
}

Result<Conn> init_connection(Conn conn) {
    // A file written by a newer program opens as it is: no migration runs on it and its version
    // stays, so the newer program finds its own schema again. Its later additions are columns and
    // tables this program does not know and leaves alone.
    const std::int64_t version = VT_TRY(conn.pragma_i64("user_version"));
    if (version > static_cast<std::int64_t>(SCHEMA_VERSION)) {
        log().warn("db: schema v{} e mai nouă decât v{}; baza se deschide neschimbată", version, SCHEMA_VERSION);
    }
    // Incremental auto-vacuum must be chosen before the file gets its first page: once the
    // journal mode is WAL, an empty file no longer takes it without a full VACUUM.
    const std::int64_t objects = VT_TRY(conn.query_i64("SELECT count(*) FROM sqlite_master"));
    if (objects == 0) VT_CHECK(conn.exec("PRAGMA auto_vacuum = INCREMENTAL"));
    VT_CHECK(conn.exec("PRAGMA journal_mode = WAL"));
    VT_CHECK(conn.exec("PRAGMA synchronous = NORMAL"));
    // The write-ahead log grows to the largest write between two checkpoints and, by default,
    // keeps that size on disk for good; once a checkpoint has emptied it, it is cut back to this.
    VT_CHECK(conn.exec("PRAGMA journal_size_limit = 67108864"));
    VT_CHECK(conn.exec("PRAGMA foreign_keys = ON"));
    VT_CHECK(conn.exec("PRAGMA secure_delete = ON"));
    // The call list and statistics read large ranges of a big calls table: SQLite's default
    // 2 MiB page cache makes them re-read pages; 32 MiB keeps a year of calls in memory.
    VT_CHECK(conn.exec("PRAGMA cache_size = -32768"));
    VT_CHECK(conn.busy_timeout(5000));
    VT_CHECK(register_functions(conn));
    VT_CHECK(migrate_to(conn, SCHEMA_VERSION));
    if (objects > 0) {
        // A database from before the UI language setting keeps Romanian; a new one gets the
        // language of the first-run choice instead.
        const auto has = VT_TRY(conn.query_i64("SELECT count(*) FROM settings WHERE key = ?1", "language"));
        if (has == 0) {
            auto kept = conn.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", "language", "\"ro\"");
            // On a full disk the file still opens (a missing language reads as Romanian all the
            // same); the row is written at a start that has room.
            if (!kept && !conn.storage_failed()) return fail(kept.error());
            if (!kept) log().warn("db: limba interfeței nu s-a putut nota: {}", kept.error().message);
        }
    }
    return conn;
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
    if (!path.empty() && path.native().find('\0') == std::string::npos) create_private(path);
    auto conn = VT_TRY(Conn::open(path.native()));
    conn = VT_TRY(init_connection(std::move(conn)));
    auto db = adopt(std::move(conn));
    db->start_checkpoints(path);
    return db;
}

Result<std::uint32_t> Db::schema_version() {
    return with([](Conn& c) -> Result<std::uint32_t> {
        return static_cast<std::uint32_t>(VT_TRY(c.pragma_i64("user_version")));
    });
}

Result<bool> Db::give_back_free_pages() {
    const std::int64_t mode = VT_TRY(with([](Conn& c) { return c.pragma_i64("auto_vacuum"); }));
    if (mode != 2) return false;
    for (;;) {
        const std::int64_t free_pages = VT_TRY(with([](Conn& c) -> Result<std::int64_t> {
            VT_CHECK(c.exec("PRAGMA incremental_vacuum(512);"));
            return c.pragma_i64("freelist_count");
        }));
        if (free_pages == 0) return true;
        wait_for_checkpoint();
    }
}

Result<void> Db::reclaim_space() {
    if (!VT_TRY(give_back_free_pages())) {
        VT_CHECK(with([](Conn& c) -> Result<void> {
            const auto live = VT_TRY(c.query_i64("SELECT count(*) FROM calls WHERE status = 'live'"));
            if (live > 0) return {};  // the full rebuild never runs during a call
            VT_CHECK(c.exec("PRAGMA auto_vacuum = INCREMENTAL"));
            VT_CHECK(c.exec("VACUUM;"));
            return {};
        }));
    }
    // The truncation needs the log to itself: a copy the checkpoint thread is making makes it
    // answer "busy" (its first column) without truncating, so it waits for that copy and tries
    // again.
    for (int attempt = 0;; ++attempt) {
        wait_for_checkpoint();
        const auto busy = VT_TRY(with([](Conn& c) -> Result<std::int64_t> {
            auto st = VT_TRY(c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
            if (!VT_TRY(st.step())) return fail(AppError::no_row());
            return st.row().i64(0);
        }));
        if (busy == 0 || attempt == 3) return {};
    }
}

}  // namespace vortell::db
