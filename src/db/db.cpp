#include "db/db.h"

#include <fcntl.h>
#include <unistd.h>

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
            VT_CHECK(conn.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", "language", "\"ro\""));
        }
    }
    return conn;
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
    if (!path.empty() && path.native().find('\0') == std::string::npos) create_private(path);
    auto conn = VT_TRY(Conn::open(path.native()));
    conn = VT_TRY(init_connection(std::move(conn)));
    return adopt(std::move(conn));
}

Result<std::uint32_t> Db::schema_version() {
    return with([](Conn& c) -> Result<std::uint32_t> {
        return static_cast<std::uint32_t>(VT_TRY(c.pragma_i64("user_version")));
    });
}

Result<void> Db::reclaim_space() {
    const std::int64_t mode = VT_TRY(with([](Conn& c) { return c.pragma_i64("auto_vacuum"); }));
    if (mode == 2) {
        for (;;) {
            const std::int64_t free_pages = VT_TRY(with([](Conn& c) -> Result<std::int64_t> {
                VT_CHECK(c.exec("PRAGMA incremental_vacuum(512);"));
                return c.pragma_i64("freelist_count");
            }));
            if (free_pages == 0) break;
            std::this_thread::yield();
        }
    } else {
        VT_CHECK(with([](Conn& c) -> Result<void> {
            const auto live = VT_TRY(c.query_i64("SELECT count(*) FROM calls WHERE status = 'live'"));
            if (live > 0) return {};  // the full rebuild never runs during a call
            VT_CHECK(c.exec("PRAGMA auto_vacuum = INCREMENTAL"));
            VT_CHECK(c.exec("VACUUM;"));
            return {};
        }));
    }
    return with([](Conn& c) -> Result<void> {
        auto st = VT_TRY(c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
        if (!VT_TRY(st.step())) return fail(AppError::no_row());
        return {};
    });
}

}  // namespace vortell::db
