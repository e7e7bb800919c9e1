#include "db/db.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cassert>
#include <string_view>
#include <thread>
#include <utility>

#include "core/data_disk.h"
#include "core/i18n.h"
#include "core/path_text.h"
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

constexpr i18n::Text kDiskFull{
    "Discul datelor e plin ({}): nu se poate salva nimic până nu faci loc pe el.",
    "The data disk is full ({}): nothing can be saved until you free some room on it.",
    "Il disco dei dati è pieno ({}): non si può salvare nulla finché non liberi spazio.",
    "El disco de datos está lleno ({}): no se puede guardar nada hasta que liberes espacio en él."};

// The file is created owner-only before the library opens it; the library gives its -wal and
// -shm files the same permissions as the database file.
void create_private(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// With less room than this [bytes] the disk reads full as the file opens: the log's index alone
// takes 32 KiB, and a write a few pages of log more.
constexpr std::uint64_t kFullBelow = 1 << 20;

bool short_of_room(const std::filesystem::path& folder) {
    const auto room = free_room(folder);
    return room && *room < kFullBelow;
}

}  // namespace

AppError disk_full_error(const std::filesystem::path& folder) {
    return AppError::make(ErrorCode::io, i18n::Phrase(kDiskFull, path_text::text(folder.native())));
}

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
    if (room_watch_.joinable()) {
        {
            std::lock_guard lk(room_mu_);
            room_stop_ = true;
        }
        room_cv_.notify_all();
        room_watch_.join();
    }
    if (full_.load()) data_disk::set_full(false);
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

namespace {

Result<void> init_in_place(Conn& conn) {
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
    return {};
}

// One try at opening the file. `exclusive`: the log's index is kept in memory instead of a
// shared file (which the library makes again at each first open, and which needs room). `room`
// tells whether a failure was for lack of room.
Result<Conn> open_connection(const std::filesystem::path& path, bool exclusive, bool& room) {
    room = false;
    auto conn = VT_TRY(Conn::open(path.native()));
    conn.keep_wal_files();
    auto ready = exclusive ? conn.exec("PRAGMA locking_mode = EXCLUSIVE") : Result<void>{};
    if (ready) ready = init_in_place(conn);
    if (!ready) {
        room = conn.out_of_room() || short_of_room(path.parent_path());
        return fail(std::move(ready).error());
    }
    return conn;
}

// Whether the authorizer's `action` writes the database file (not a temporary table, which
// lives elsewhere). Reads, transactions and pragmas pass, but for the vacuum that rewrites pages.
// The schema table is left to the actions that change the schema: the library itself names it
// as updated when it reads a pragma's table (`pragma_table_info`), which writes nothing.
bool writes_the_file(int action, const char* arg1, const char* db_name) {
    const bool temp = db_name != nullptr && std::string_view(db_name) == "temp";
    const std::string_view table = arg1 != nullptr ? arg1 : "";
    switch (action) {
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
            return !temp && table != "sqlite_master" && table != "sqlite_schema";
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ALTER_TABLE:
        case SQLITE_REINDEX:
        case SQLITE_ANALYZE:
            return true;
        case SQLITE_PRAGMA:
            return arg1 != nullptr && std::string_view(arg1) == "incremental_vacuum";
        default:
            return false;
    }
}

int gate_writes(void* arg, int action, const char* arg1, const char*, const char* db_name, const char*) {
    auto* gate = static_cast<detail::WriteGate*>(arg);
    if (gate->room_work || !gate->full->load() || !writes_the_file(action, arg1, db_name)) return SQLITE_OK;
    gate->refused = true;
    return SQLITE_DENY;
}

}  // namespace

Result<Conn> init_connection(Conn conn) {
    VT_CHECK(init_in_place(conn));
    return conn;
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path, OpenOptions options) {
    if (!path.empty() && path.native().find('\0') == std::string::npos) create_private(path);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::unique_ptr<DiskReserve> reserve;
    // A reserve an earlier run (the application's or a `vortell invoke`) gave in part, which
    // can't be made whole again, is a disk still full: the room it gave stays for the calls'
    // records, as it would have in that run, rather than going to the first ordinary write.
    bool reserve_short = false;
    if (options.reserve) {
        reserve = std::make_unique<DiskReserve>(*options.reserve, options.reserve_bytes);
        reserve_short = !reserve->take() && reserve->present();
    }
    // A full disk: the reserve's room, a step at a time, then the index in memory.
    bool room = false, needed_room = false, exclusive = false;
    auto conn = open_connection(path, false, room);
    while (!conn && room && !exclusive) {
        needed_room = true;
        if (reserve && reserve->give() > 0) {
            conn = open_connection(path, false, room);
            continue;
        }
        exclusive = true;
        conn = open_connection(path, true, room);
    }
    if (!conn) {
        if (room) return fail(disk_full_error(folder));
        return fail(std::move(conn).error());
    }
    if (exclusive) {
        log().warn("db: discul datelor e plin și nu are loc nici pentru indexul jurnalului bazei; baza se deschide "
                   "în mod exclusiv (alte programe nu o pot citi până la pornirea următoare)");
    }
    auto db = adopt(std::move(*conn));
    db->folder_ = folder;
    if (reserve) {
        db->reserve_ = std::move(reserve);
        sqlite3_set_authorizer(reinterpret_cast<sqlite3*>(db->conn_.raw()), gate_writes, &db->gate_);
        if (needed_room || reserve_short || short_of_room(folder)) {
            auto g = db->lock();
            if (g) db->enter_full();
        }
        db->start_room_watch(options.room_check);
    }
    // In exclusive mode a second connection could not read the file: the library's own
    // checkpoints copy the log back.
    if (!exclusive) db->start_checkpoints(path);
    return db;
}

// ---- a full disk ----------------------------------------------------------------------------

bool Db::failed_for_room(const Conn& c, const AppError& error) const {
    // The connection tells it right after the failing statement; a work that rolled back its own
    // transaction since leaves the disk to tell it.
    if (c.out_of_room()) return true;
    return !c.failed_last() && error.code == ErrorCode::db && short_of_room(folder_);
}

void Db::settle_failure(Conn& c, AppError& error) {
    if (!reserve_) return;
    const bool refused = std::exchange(gate_.refused, false);
    const bool room = failed_for_room(c, error);
    if (room) enter_full();
    if (full_.load() && error.code == ErrorCode::db && (room || refused)) error = disk_full_error(folder_);
}

bool Db::room_again(Conn& c, AppError& error) {
    // A record's write is one statement: the connection alone tells whether room was its lack.
    if (!reserve_ || !c.out_of_room()) {
        settle_failure(c, error);
        return false;
    }
    enter_full();
    std::uint64_t given = 0;
    {
        std::lock_guard lk(reserve_mu_);
        given = reserve_->give();
    }
    if (given == 0) {
        error = disk_full_error(folder_);
        return false;
    }
    log().warn("db: rezerva de pe discul datelor a dat {} KiB pentru ce stochează apelurile", given >> 10);
    room_cv_.notify_all();
    return true;
}

void Db::enter_full() {
    if (full_.load()) return;
    // From now on nothing else takes the room left: the gate refuses every other write.
    full_.store(true);
    data_disk::set_full(true);
    log().error("db: discul datelor e plin ({}); până se face loc pe el, doar ce stochează apelurile se mai scrie, "
                "celelalte scrieri sunt refuzate",
                folder_.string());
    tell_room(true);
    {
        std::lock_guard lk(room_mu_);
    }
    room_cv_.notify_all();
}

void Db::leave_full() {
    auto g = lock();
    if (!g || !full_.load()) return;
    full_.store(false);
    data_disk::set_full(false);
    log().info("db: discul datelor are iar loc ({}); scrierile se reiau", folder_.string());
    tell_room(false);
}

void Db::tell_room(bool full) {
    std::function<void(bool)> listener;
    {
        std::lock_guard lk(room_mu_);
        listener = room_listener_;
    }
    if (listener) listener(full);
}

void Db::on_room(std::function<void(bool full)> listener) {
    std::lock_guard lk(room_mu_);
    room_listener_ = std::move(listener);
}

void Db::start_room_watch(std::chrono::milliseconds every) {
    room_watch_ = std::thread([this, every] {
        ::pthread_setname_np(::pthread_self(), "vortell-room");
        std::unique_lock lk(room_mu_);
        while (!room_stop_) {
            lk.unlock();
            bool whole = false;
            std::optional<std::uint64_t> room;
            {
                std::lock_guard r(reserve_mu_);
                whole = reserve_->take();
                room = reserve_->free_room();
            }
            // Room is back once the reserve is whole and as much room again is left.
            if (full_.load() && whole && room && *room >= reserve_->bytes()) leave_full();
            lk.lock();
            if (room_stop_) break;
            // A whole reserve on a disk with room: looked at again when the disk fills (or its
            // owner deletes the file meanwhile, which a slower look finds).
            const bool idle = whole && !full_.load();
            room_cv_.wait_for(lk, idle ? every * 30 : every,
                              [&] { return room_stop_ || (idle && full_.load()); });
        }
    });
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
