#include "db/db.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>

#include "core/data_disk.h"
#include "core/decimal_text.h"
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

constexpr i18n::Text kUpgradeNeedsRoom{
    "Discul datelor ({}) nu are loc pentru aducerea bazei de date la această versiune: îi trebuie circa {} MiB, iar "
    "discul are {} MiB liberi. Nu se poate salva nimic până nu faci loc pe el.",
    "The data disk ({}) hasn't the room to bring the database up to this version: it needs about {} MiB, and the disk "
    "has {} MiB free. Nothing can be saved until you free some room on it.",
    "Il disco dei dati ({}) non ha lo spazio per aggiornare il database a questa versione: servono circa {} MiB e il "
    "disco ne ha {} liberi. Non si può salvare nulla finché non liberi spazio.",
    "El disco de datos ({}) no tiene espacio para actualizar la base de datos a esta versión: necesita unos {} MiB y "
    "el disco tiene {} MiB libres. No se puede guardar nada hasta que liberes espacio en él."};

constexpr i18n::Text kNoRoomForThis{
    "Pe discul datelor ({}) nu e destul loc pentru asta; nu s-a schimbat nimic. Fă loc pe el și încearcă din nou.",
    "There isn't enough room on the data disk ({}) for this; nothing was changed. Free some room on it and try again.",
    "Sul disco dei dati ({}) non c'è abbastanza spazio per questo; non è cambiato nulla. Libera spazio e riprova.",
    "No hay espacio suficiente en el disco de datos ({}) para esto; no se ha cambiado nada. Libera espacio en él y "
    "vuelve a intentarlo."};

// The bound of the write-ahead log's size once a checkpoint has emptied it [bytes]: what it keeps
// on disk for the next writes, so that it need not grow again. At most this much, and never more
// than an eighth of the disk's free room (db.h).
constexpr std::int64_t kLogLimitBytes = 64 << 20;
constexpr std::int64_t kLogLimitStep = 256 << 10;

// The file is created owner-only before the library opens it; the library gives its -wal and
// -shm files the same permissions as the database file.
void create_private(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// [bytes] as MiB with one decimal, for the log.
std::string mib_text(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1 << 20)); }

bool short_of_room(const std::filesystem::path& folder) {
    const auto room = free_room(folder);
    return room && *room < kFullBelow;
}

}  // namespace

AppError disk_full_error(const std::filesystem::path& folder) {
    return AppError::make(ErrorCode::io, i18n::Phrase(kDiskFull, path_text::text(folder.native())));
}

std::string mib_for_owner(std::uint64_t bytes, bool up) {
    // In tenths, the need rounded up and the room down: the owner who makes that much room has it.
    const double tenths = static_cast<double>(bytes) / ((1 << 20) / 10.0);
    return i18n::decimal((up ? std::ceil(tenths) : std::floor(tenths)) / 10, 1);
}

AppError upgrade_room_error(const std::filesystem::path& folder, UpgradeRoom room) {
    return AppError::make(ErrorCode::io, i18n::Phrase(kUpgradeNeedsRoom, path_text::text(folder.native()),
                                                      mib_for_owner(room.needed, true), mib_for_owner(room.free, false)));
}

AppError no_room_for_this_error(const std::filesystem::path& folder) {
    return AppError::make(ErrorCode::io, i18n::Phrase(kNoRoomForThis, path_text::text(folder.native())));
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

// The connection's settings and SQL functions, before any migration.
Result<void> prepare(Conn& conn) {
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
    // keeps that size on disk for good; once a checkpoint has emptied it, it is cut back to this
    // (the handle lowers it on a disk with little room: Db::bound_log).
    VT_CHECK(conn.exec(fmt::format("PRAGMA journal_size_limit = {}", kLogLimitBytes)));
    VT_CHECK(conn.exec("PRAGMA foreign_keys = ON"));
    VT_CHECK(conn.exec("PRAGMA secure_delete = ON"));
    // The call list and statistics read large ranges of a big calls table: SQLite's default
    // 2 MiB page cache makes them re-read pages; 32 MiB keeps a year of calls in memory.
    VT_CHECK(conn.exec("PRAGMA cache_size = -32768"));
    VT_CHECK(conn.busy_timeout(5000));
    return register_functions(conn);
}

// A database from before the UI language setting keeps Romanian; a new one gets the language of
// the first-run choice instead (which it makes only where no row is stored): the row written where
// there is none, in one statement, so that a choice stored meanwhile stays.
Result<void> keep_language(Conn& conn) {
    VT_CHECK(conn.execute("INSERT INTO settings (key, value) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM settings "
                          "WHERE key = ?1)",
                          "language", "\"ro\""));
    return {};
}
constexpr const char* kKeepLanguage = "notarea limbii interfeței";

// After the migrations of a file that held a schema before them (`existed`). False when the disk
// had no room for the language's row: a missing language reads as Romanian all the same, and the
// file still opens; the row waits for room (`Db::open`).
Result<bool> settle(Conn& conn, bool existed) {
    if (!existed) return true;
    const auto has = VT_TRY(conn.query_i64("SELECT count(*) FROM settings WHERE key = ?1", "language"));
    if (has > 0) return true;
    auto kept = keep_language(conn);
    if (kept) return true;
    if (!conn.storage_failed()) return fail(kept.error());
    log().warn("db: limba interfeței nu s-a putut nota: {}", kept.error().message);
    return false;
}

Result<void> init_in_place(Conn& conn) {
    VT_CHECK(prepare(conn));
    const std::int64_t before = VT_TRY(conn.pragma_i64("user_version"));
    VT_CHECK(migrate_to(conn, SCHEMA_VERSION));
    VT_CHECK(settle(conn, before > 0));
    return {};
}

// One try at opening the file, its migrations not run. `exclusive`: the log's index is kept in
// memory instead of a shared file (which the library makes again at each first open, and which
// needs room). `room` tells whether a failure was for lack of room.
Result<Conn> open_connection(const std::filesystem::path& path, bool exclusive, bool& room) {
    room = false;
    auto conn = VT_TRY(Conn::open(path.native()));
    conn.keep_wal_files();
    auto ready = exclusive ? conn.exec("PRAGMA locking_mode = EXCLUSIVE") : Result<void>{};
    if (ready) ready = prepare(conn);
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
    const bool passes = gate->room_work && !gate->upgrade_waits;
    if (passes || !gate->full->load() || !writes_the_file(action, arg1, db_name)) return SQLITE_OK;
    gate->refused = true;
    return SQLITE_DENY;
}

// What one cut of the write-ahead log found.
struct LogCut {
    bool done = false;        // the log is empty now
    bool busy = false;        // another connection (the checkpoint thread's copy) held it
    bool for_room = false;    // the copy into the file had no room to grow it
    std::int64_t frames = 0;  // the log's frames before the cut
};

// The write-ahead log copied into the file and cut to nothing. Before a long write, so that what
// it leaves there when it fails is all its own and can be dropped without copying anything into
// the file (which a full disk would refuse); after it failed, to give back the room it took (the
// rolled-back frames are dropped); after it was made, so that the room its log took is the
// disk's again. REQUIRES: outside a transaction, no work of the handle's running on `c`.
LogCut try_cut_log(Conn& c, bool quiet = false) {
    LogCut cut;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Its first column is 1 when a reader of another connection kept it from the log's end
        // (waited for by the busy timeout), or another connection's copy was running: tried
        // again. The second is the log's length in frames.
        auto busy = [&]() -> Result<std::int64_t> {
            auto st = VT_TRY(c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
            if (!VT_TRY(st.step())) return 0;
            cut.frames = std::max<std::int64_t>(cut.frames, st.row().i64(1).value_or(0));
            return st.row().i64(0);
        }();
        if (busy && *busy == 0) {
            cut.done = true;
            return cut;
        }
        if (!busy) {
            cut.for_room = c.out_of_room();
            if (!quiet && !cut.for_room) log().warn("db: jurnalul bazei nu a putut fi golit: {}", busy.error().message);
            return cut;
        }
    }
    cut.busy = true;
    return cut;
}

bool cut_log(Conn& c) {
    const LogCut cut = try_cut_log(c);
    if (cut.busy) log().warn("db: jurnalul bazei nu a putut fi golit: e citit de altă conexiune");
    return cut.done;
}

// The bytes of `frames` frames of the log of `c`, with its header.
std::uint64_t log_size(Conn& c, std::int64_t frames) {
    if (frames <= 0) return 0;
    const std::int64_t page = c.pragma_i64("page_size").value_or(4096);
    return 32 + count_value(frames) * count_value(page + 24);
}

// The memory the system can still give [bytes] (MemAvailable); none when it can't be told.
std::optional<std::uint64_t> available_memory() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return std::nullopt;
    std::optional<std::uint64_t> out;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            out = static_cast<std::uint64_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return out;
}

// One hash per page of the database `main` of `c`, read from a copy of its bytes (a database of the
// process's memory: no file is read); none when the copy can't be made.
std::optional<std::vector<std::size_t>> page_hashes(Conn& c, std::int64_t page) {
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(reinterpret_cast<sqlite3*>(c.raw()), "main", &size, 0);
    if (bytes == nullptr) return std::nullopt;
    std::vector<std::size_t> out;
    out.reserve(static_cast<std::size_t>(size / page));
    for (sqlite3_int64 at = 0; at + page <= size; at += page) {
        out.push_back(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes) + at, static_cast<std::size_t>(page))));
    }
    sqlite3_free(bytes);
    return out;
}

// The room an upgrade of the file needs [bytes], from the pages its migrations changed in the copy
// (`before`, `after`: their hashes): each in the log once (with the log's header and its index),
// and the pages the file grows by in the file too when the log is copied back. About: a migration
// whose pages outgrow the cache writes some of them twice.
std::uint64_t upgrade_room(const std::vector<std::size_t>& before, const std::vector<std::size_t>& after,
                           std::int64_t page) {
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += i >= before.size() || before[i] != after[i] ? 1 : 0;
    const std::uint64_t grown = after.size() > before.size() ? after.size() - before.size() : 0;
    const auto page_bytes = static_cast<std::uint64_t>(page);
    const std::uint64_t log = 32 + changed * (page_bytes + 24);
    const std::uint64_t index = (changed / 4096 + 1) * (32 << 10);
    return log + index + grown * page_bytes;
}

// The file's rows brought to this version's schema in a database of the process's memory: what a
// start reads while the file waits for room for its upgrade, and the room the upgrade needs. The
// copy is read whole, so it is made only where it takes at most a quarter of the memory the system
// has free (twice the file: the migrations' own journal is in memory too, as is the copy of its
// bytes its pages are measured on).
struct MigratedCopy {
    Conn conn;
    std::uint64_t needs_bytes = 0;  // [bytes] about; 0 when it could not be measured
};
Result<MigratedCopy> migrated_copy(Conn& file) {
    auto* from = reinterpret_cast<sqlite3*>(file.raw());
    const std::int64_t page = VT_TRY(file.pragma_i64("page_size"));
    const auto bytes = count_value(VT_TRY(file.pragma_i64("page_count")) * page);
    if (const auto free = available_memory(); free && 2 * bytes > *free / 2) {
        return fail(AppError::db(fmt::format("a copy of {} MiB in memory (with {} MiB free)", bytes >> 20, *free >> 20)));
    }
    auto copy = VT_TRY(Conn::open(":memory:", OpenFlags{.create = true, .uri = false}));
    auto* to = reinterpret_cast<sqlite3*>(copy.raw());
    // A copy into memory takes the pages as they are: the same size.
    VT_CHECK(copy.exec(fmt::format("PRAGMA page_size = {}", page)));
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) return fail(AppError::db(sqlite3_errmsg(to)));
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) return fail(AppError::db(sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished)));
    VT_CHECK(copy.exec("PRAGMA foreign_keys = ON"));
    VT_CHECK(register_functions(copy));
    const auto before = page_hashes(copy, page);
    VT_CHECK(migrate_to(copy, SCHEMA_VERSION));
    const auto after = before ? page_hashes(copy, page) : std::nullopt;
    const std::uint64_t needs = before && after ? upgrade_room(*before, *after, page) : 0;
    return MigratedCopy{std::move(copy), needs};
}

// Whether a call is live (its record being written); a reading that fails counts as one.
bool a_call_is_live(Conn& c) {
    auto live = c.query_i64("SELECT EXISTS (SELECT 1 FROM calls WHERE status = 'live')");
    return !live || *live != 0;
}

}  // namespace

Result<Conn> init_connection(Conn conn) {
    VT_CHECK(init_in_place(conn));
    return conn;
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path, OpenOptions options) {
    if (!path.empty() && path.native().find('\0') == std::string::npos) create_private(path);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Taken once the file's version is known (below): an upgrade comes first.
    std::unique_ptr<DiskReserve> reserve;
    if (options.reserve) reserve = std::make_unique<DiskReserve>(*options.reserve, options.reserve_bytes);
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

    // The upgrade. With a reserve, one that can't be made for room waits for it (see db.h): not
    // even tried on a disk that has next to none, where it could only fail.
    const std::int64_t before = VT_TRY(conn->pragma_i64("user_version"));
    const bool upgrade = before < static_cast<std::int64_t>(SCHEMA_VERSION);
    // The upgrade has the first call on the disk's room: while it is not made nothing else is
    // written (the calls' records neither), so the reserve, kept for those writes, holds nothing
    // until it is made, and one an earlier run left gives its room to it.
    if (upgrade && reserve) {
        if (const auto given = reserve->drop(); given > 0) {
            log().info("db: rezerva pentru un disc plin își dă cei {} MiB migrării bazei; se face din nou după ea",
                       given >> 20);
        }
    }
    // A reserve an earlier run (the application's or a `vortell invoke`) gave in part, which
    // can't be made whole again, is a disk that read full: the start goes on from there, and the
    // room it gave stays for the calls' records, as it would have in that run, until the disk has
    // room again by the measure that ends a full state (rather than the one that begins it).
    bool reserve_short = false;
    if (reserve && !upgrade) reserve_short = !reserve->take() && reserve->present();
    // What the log holds goes into the file first: a run killed in the middle of a long write (an
    // upgrade, a deletion) leaves its log as long as that write made it, frames of no use now
    // that keep the disk's room. On a disk without room for the copy it stays for the room watch.
    const bool log_cut = reserve && try_cut_log(*conn, true).done;
    bool upgrade_waits = false;
    std::uint64_t tried_with = 0;
    std::uint64_t tries = 0;
    if (upgrade) {
        if (reserve && (needed_room || short_of_room(folder))) {
            upgrade_waits = true;
        } else if (reserve && !log_cut) {
            // What the log holds can't even be copied into the file: no room for more.
            upgrade_waits = true;
        } else {
            bool for_room = false;
            ++tries;
            auto migrated = migrate_to(*conn, SCHEMA_VERSION, &for_room);
            if (!migrated && !(reserve && (for_room || short_of_room(folder)))) return fail(std::move(migrated).error());
            // Made or not, the log it filled is cut: the room the upgrade took is the disk's again.
            (void)cut_log(*conn);
            if (!migrated) {
                upgrade_waits = true;
                tried_with = free_room(folder).value_or(0);
            } else if (reserve) {
                // Made: the reserve now, where the disk has room for it.
                (void)reserve->take();
            }
        }
    }
    std::optional<Conn> file;
    std::uint64_t upgrade_needs = 0;
    bool language_waits = false;
    if (upgrade_waits) {
        auto copy = migrated_copy(*conn);
        if (!copy) {
            log().error("db: baza de la schema v{} nu poate fi adusă la v{} (discul datelor e plin) și nici citită din "
                        "memorie: {}",
                        before, SCHEMA_VERSION, copy.error().message);
            return fail(disk_full_error(folder));
        }
        // At least what the attempt that failed was given, should the copy's measure be less.
        upgrade_needs = std::max(copy->needs_bytes, tried_with > 0 ? tried_with + DiskReserve::kChunkBytes : 0);
        log().warn("db: discul datelor e plin ({}): baza de la schema v{} va fi adusă la v{} când are loc (îi trebuie "
                   "circa {} MiB, discul are {} MiB liberi); până atunci fișierul rămâne neschimbat și se citește din "
                   "copia lui adusă la v{} în memorie",
                   folder.string(), before, SCHEMA_VERSION, mib_text(upgrade_needs),
                   mib_text(free_room(folder).value_or(0)), SCHEMA_VERSION);
        file = std::move(*conn);
        conn = std::move(copy->conn);
    } else {
        language_waits = !VT_TRY(settle(*conn, before > 0));
    }

    auto db = adopt(std::move(*conn));
    db->folder_ = folder;
    db->log_path_ = path.native() + "-wal";
    db->holder_ = std::make_unique<LockHolder>();
    if (file) {
        db->upgrade_file_ = std::move(*file);
        db->upgrade_tried_with_.store(tried_with);
        db->upgrade_needs_.store(upgrade_needs);
        db->upgrade_told_ = free_room(folder).value_or(0);  // what the line above said
        db->upgrade_tries_.store(tries);
        db->gate_.upgrade_waits = true;
        db->upgrade_waits_.store(true);
        db->anything_waits_.store(true);
    }
    if (reserve) {
        db->reserve_ = std::move(reserve);
        db->attach(db->conn_);
        if (language_waits) {
            // Made by the room watch, as a start-up work is (`when_room`).
            log().warn("db: {} așteaptă loc pe discul datelor", kKeepLanguage);
            db->waiting_.push_back(Waiting{kKeepLanguage, keep_language, 0});
            db->anything_waits_.store(true);
        }
        const auto left = free_room(folder);
        const bool short_now = left && *left < (reserve_short ? kRoomAbove : kFullBelow);
        if (needed_room || short_now || file) {
            auto g = db->lock();
            if (g) db->enter_full();
        }
        db->bound_log(left);
        db->start_room_watch(options.room_check);
    }
    // In exclusive mode a second connection could not read the file: the library's own
    // checkpoints copy the log back.
    if (!exclusive) db->start_checkpoints(path);
    return db;
}

void Db::attach(Conn& c) {
    auto* raw = reinterpret_cast<sqlite3*>(c.raw());
    if (reserve_) sqlite3_set_authorizer(raw, gate_writes, &gate_);
    if (checkpoint_hook_) sqlite3_wal_hook(raw, on_wal_commit, checkpoint_hook_.get());
}

// ---- a full disk ----------------------------------------------------------------------------

bool Db::failed_for_room(const Conn& c, const AppError& error) const {
    // The connection tells it right after the failing statement; a work that rolled back its own
    // transaction since leaves the disk to tell it.
    if (c.out_of_room()) return true;
    return !c.failed_last() && error.code == ErrorCode::db && short_of_room(folder_);
}

void Db::settle_failure(Conn& c, AppError& error, bool room) {
    if (!reserve_) return;
    const bool refused = std::exchange(gate_.refused, false);
    if (room) {
        // The log keeps what the failed write put there, as long as the write made it (a deletion
        // of every call, an import): given back now, or the room it took would stay taken and the
        // disk read full for as long as the run lasts. A work that left its own transaction open
        // leaves it to the room watch.
        if (c.autocommit()) (void)copy_log_back(c);
        const auto left = free_room(folder_);
        if (!left || *left < kFullBelow) {
            enter_full();
        } else if (!full_.load() && error.code == ErrorCode::db) {
            // The disk has room for the smaller writes: only this one was too large for it.
            log().warn("db: o scriere nu a avut loc pe discul datelor ({}); ce a scris a fost dat înapoi, discul are "
                       "{} MiB liberi",
                       folder_.string(), *left >> 20);
            error = no_room_for_this_error(folder_);
            return;
        }
    }
    if (full_.load() && error.code == ErrorCode::db && (room || refused)) error = full_error();
}

bool Db::step_had_no_room(Conn& c, AppError& error, bool room) {
    if (!reserve_ || !room || gate_.refused) {
        settle_failure(c, error, room);
        return false;
    }
    (void)copy_log_back(c);
    const auto left = free_room(folder_);
    if (!left || *left < kFullBelow) enter_full();
    return true;
}

bool Db::room_for_step(Conn& c, bool room) {
    if (!reserve_ || !room || gate_.refused) return false;
    // What the failed step left in the log goes first: the room it took is the disk's again.
    (void)copy_log_back(c);
    std::uint64_t given = 0;
    {
        std::lock_guard lk(reserve_mu_);
        given = reserve_->give();
    }
    if (given == 0) return false;
    // The room watch takes it back once the disk has room for it twice over.
    log().warn("db: rezerva de pe discul datelor a dat {} KiB pentru o scriere care face loc", given >> 10);
    return true;
}

std::optional<std::uint64_t> Db::copy_log_back(Conn& c) {
    // A copy the checkpoint thread is making (a long write's commit asked for it) holds the log:
    // it is waited for, as it copies what this one would. A copy into a file that must grow for it
    // needs room the disk may not have even though the log holds more than that: the reserve gives
    // it a step at a time, since a copy made gives the whole log back.
    for (int tries = 0; tries < 16; ++tries) {
        const LogCut cut = try_cut_log(c);
        if (cut.done) return log_size(c, cut.frames);
        if (cut.busy) {
            wait_for_checkpoint();
            continue;
        }
        if (!cut.for_room || !reserve_) return std::nullopt;
        std::lock_guard lk(reserve_mu_);
        if (reserve_->give() == 0) return std::nullopt;
        log().warn("db: rezerva de pe discul datelor a dat loc pentru copierea jurnalului bazei în fișier");
    }
    log().warn("db: jurnalul bazei nu a putut fi golit: e citit de altă conexiune");
    return std::nullopt;
}

void Db::bound_log(std::optional<std::uint64_t> room) {
    if (!room) return;
    const std::int64_t limit =
        std::min<std::int64_t>(kLogLimitBytes, static_cast<std::int64_t>(*room / 8) / kLogLimitStep * kLogLimitStep);
    // The lock only for a change: a look most often finds the bound it set.
    if (limit == log_limit_.load()) return;
    auto g = lock();
    if (!g) return;
    Conn& file = upgrade_file_ ? *upgrade_file_ : conn_;
    if (file.exec(fmt::format("PRAGMA journal_size_limit = {}", limit))) log_limit_.store(limit);
}

bool Db::room_again(Conn& c, AppError& error) {
    // A record's write is one statement: the connection alone tells whether room was its lack.
    if (!reserve_ || !c.out_of_room()) {
        settle_failure(c, error, failed_for_room(c, error));
        return false;
    }
    enter_full();
    std::uint64_t given = 0;
    {
        std::lock_guard lk(reserve_mu_);
        given = reserve_->give();
    }
    if (given == 0) {
        error = full_error();
        return false;
    }
    log().warn("db: rezerva de pe discul datelor a dat {} KiB pentru ce stochează apelurile", given >> 10);
    room_cv_.notify_all();
    return true;
}

std::optional<UpgradeRoom> Db::upgrade_room() const {
    const auto needed = upgrade_needs_.load();
    if (!upgrade_waits_.load() || needed == 0) return std::nullopt;
    return UpgradeRoom{needed, free_room(folder_).value_or(0)};
}

AppError Db::full_error() const {
    if (const auto room = upgrade_room()) return upgrade_room_error(folder_, *room);
    return disk_full_error(folder_);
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
    wake_room_watch();
}

void Db::wake_room_watch() {
    {
        std::lock_guard lk(room_mu_);
    }
    room_cv_.notify_all();
}

void Db::leave_full() {
    auto g = lock();
    if (!g || !full_.load() || upgrade_waits_.load()) return;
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
            const bool settled = look_at_room();
            room_looks_.fetch_add(1);
            lk.lock();
            if (room_stop_) break;
            // A whole reserve on a disk with room, nothing waiting for it: looked at again when
            // the disk fills or a write comes to wait (or its owner deletes the reserve
            // meanwhile, which a slower look finds).
            room_cv_.wait_for(lk, settled ? every * 30 : every, [&] {
                return room_stop_ || (settled && (full_.load() || anything_waits_.load()));
            });
        }
    });
}

bool Db::look_at_room() {
    // While the disk reads full, what the log holds goes into the file first, so that the room it
    // held counts at this very look: the frames of a write that failed for room, those the calls'
    // records added since, what another program of the data folder left.
    if (full_.load()) {
        std::error_code ec;
        if (const auto size = std::filesystem::file_size(log_path_, ec); !ec && size > 0) {
            if (auto g = lock()) (void)copy_log_back(upgrade_file_ ? *upgrade_file_ : conn_);
        }
    }
    bool whole = false;
    std::optional<std::uint64_t> room;
    // While the file waits for its upgrade the reserve is not taken: the room is the upgrade's.
    const bool for_the_upgrade = upgrade_waits_.load();
    {
        std::lock_guard r(reserve_mu_);
        if (!for_the_upgrade) whole = reserve_->take();
        room = reserve_->free_room();
    }
    // Said once each time it comes to be so.
    if (for_the_upgrade) {
        // Nothing to say of the reserve: it waits for the upgrade.
    } else if (whole && std::exchange(reserve_told_, false)) {
        log().info("db: rezerva pentru un disc plin e iar întreagă ({})", reserve_->path().string());
    } else if (!whole && !std::exchange(reserve_told_, true)) {
        if (reserve_->blocked()) {
            log().warn("db: rezerva pentru un disc plin nu se poate face: în locul ei ({}) e altceva decât fișierul "
                       "ei; se face când acela nu mai e acolo",
                       reserve_->path().string());
        } else {
            log().warn("db: rezerva pentru un disc plin nu se poate face acum: îi trebuie {} MiB, iar discul datelor "
                       "are {} MiB liberi; se face când are loc pentru ea de două ori",
                       reserve_->bytes() >> 20, room.value_or(0) >> 20);
        }
    }
    auto has_room = [&] { return room && *room >= kRoomAbove; };
    if (room && upgrade_waits_.load()) {
        // The lock only for a try: the room watch looks every room_check while the file waits.
        if (*room >= upgrade_tried_from(upgrade_wait())) {
            if (auto g = lock()) try_upgrade(*room);
            room = free_room(folder_);
        } else {
            tell_upgrade_waits(*room);
        }
    }
    // The waiting start-up works (a repair holds the lock for as long as it takes) come a look
    // after the full state ended: the writes that waited for room meanwhile (the telephony's
    // start, the calls' kept records) go first.
    const bool was_full = full_.load();
    if (has_room() && was_full) leave_full();
    if (has_room() && !was_full && anything_waits_.load()) {
        if (auto g = lock()) run_waiting(*room);
        room = free_room(folder_);
    }
    bound_log(room);
    return whole && !full_.load() && !anything_waits_.load();
}

std::uint64_t upgrade_tried_from(const UpgradeWait& wait) {
    const std::uint64_t past_last = wait.tried_with + DiskReserve::kChunkBytes;
    if (wait.needs == 0) return std::max(kRoomAbove, past_last);
    return wait.failed_otherwise ? std::max(wait.needs, past_last) : wait.needs;
}

UpgradeWait Db::upgrade_wait() const {
    return {upgrade_needs_.load(), upgrade_tried_with_.load(), upgrade_failed_otherwise_.load()};
}

void Db::tell_upgrade_waits(std::uint64_t room) {
    if (room < upgrade_told_ + kUpgradeToldStep) return;
    upgrade_told_ = room;
    const UpgradeWait wait = upgrade_wait();
    log().info("db: discul datelor are {} MiB liberi; aducerea bazei la schema v{} mai așteaptă: se încearcă de la {} "
               "MiB{}",
               mib_text(room), SCHEMA_VERSION, mib_text(upgrade_tried_from(wait)),
               wait.needs > 0 ? fmt::format(" (îi trebuie circa {} MiB)", mib_text(wait.needs)) : std::string());
}

void Db::try_upgrade(std::uint64_t room) {
    if (!upgrade_file_ || room < upgrade_tried_from(upgrade_wait())) return;
    Conn& file = *upgrade_file_;
    upgrade_tries_.fetch_add(1);
    log().info("db: discul datelor are {} MiB liberi; baza se aduce la schema v{}", mib_text(room), SCHEMA_VERSION);
    const std::int64_t before = file.pragma_i64("user_version").value_or(0);
    bool for_room = false;
    Result<void> migrated = try_cut_log(file).done ? migrate_to(file, SCHEMA_VERSION, &for_room)
                                                   : fail(AppError::db("the log can't be copied into the file"));
    if (!migrated) {
        for_room = for_room || short_of_room(folder_);
        (void)cut_log(file);
        const std::uint64_t left = free_room(folder_).value_or(room);
        upgrade_tried_with_.store(left);
        upgrade_failed_otherwise_.store(!for_room);
        // It needs more than it was given, whatever the copy's measure said.
        if (for_room) upgrade_needs_.store(std::max(upgrade_needs_.load(), room + DiskReserve::kChunkBytes));
        upgrade_told_ = left;
        log().warn("db: baza nu a putut fi adusă la schema v{} ({}): ce a scris a fost dat înapoi și fișierul a rămas "
                   "neschimbat; se încearcă iar când discul datelor are {} MiB (acum are {} MiB; îi trebuie circa {} "
                   "MiB)",
                   SCHEMA_VERSION, for_room ? "nu are loc pe disc" : migrated.error().message,
                   mib_text(upgrade_tried_from(upgrade_wait())), mib_text(left), mib_text(upgrade_needs_.load()));
        return;
    }
    if (auto settled = settle(file, before > 0); !settled) {
        log().warn("db: după migrare: {}", settled.error().message);
    } else if (!*settled) {
        waiting_.push_back(Waiting{kKeepLanguage, keep_language, 0});
    }
    // The upgrade's log holds about as much as the rows it rewrote: the disk's room again.
    (void)copy_log_back(file);
    log_limit_.store(-1);  // the bound is set on the file at the next look
    // The file is the handle's connection from now on; its copy in memory goes.
    attach(file);
    conn_ = std::move(file);
    upgrade_file_.reset();
    gate_.upgrade_waits = false;
    upgrade_waits_.store(false);
    upgrade_needs_.store(0);
    upgrade_tried_with_.store(0);
    upgrade_failed_otherwise_.store(false);
    anything_waits_.store(!waiting_.empty());
    log().info("db: baza a fost adusă la schema v{}; se citește și se scrie iar în fișier", SCHEMA_VERSION);
}

Result<bool> Db::attempt(Waiting& w) {
    if (!copy_log_back(conn_)) {
        // What the log holds can't even be copied into the file: no room for more.
        w.tried_with = free_room(folder_).value_or(0);
        return false;
    }
    gate_.refused = false;
    Result<void> r;
    try {
        r = w.work(conn_);
    } catch (...) {
        conn_.rollback_quietly();
        r = fail(detail::escaped(std::current_exception()));
    }
    if (r) {
        // What it wrote is in the file now, and the room its log took the disk's again.
        (void)copy_log_back(conn_);
        return true;
    }
    // Refused: the disk read full (nothing of it is kept: the work rolled back).
    const bool refused = std::exchange(gate_.refused, false);
    if (!refused && !failed_for_room(conn_, r.error())) return fail(std::move(r).error());
    (void)copy_log_back(conn_);
    if (refused) return false;
    const auto left = free_room(folder_);
    w.tried_with = left.value_or(0);
    if (left && *left < kFullBelow) enter_full();
    return false;
}

void Db::run_waiting(std::uint64_t room) {
    while (!waiting_.empty() && !full_.load()) {
        Waiting& w = waiting_.front();
        if (room < std::max(kRoomAbove, w.tried_with + DiskReserve::kChunkBytes) || a_call_is_live(conn_)) return;
        log().info("db: {} se reia: discul datelor are {} MiB liberi", w.name, room >> 20);
        auto done = attempt(w);
        if (done && !*done) {
            log().warn("db: {} tot nu are loc pe disc; ce a scris a fost dat înapoi, se reia când discul are mai "
                       "mult loc",
                       w.name);
            return;
        }
        if (!done) log().error("db: {} a eșuat: {}", w.name, done.error().message);
        waiting_.erase(waiting_.begin());
        room = free_room(folder_).value_or(0);
    }
    anything_waits_.store(upgrade_waits_.load() || !waiting_.empty());
}

Result<bool> Db::when_room(std::string name, std::function<Result<void>(Conn&)> work) {
    auto g = lock();
    if (!g) return fail(std::move(g).error());
    Waiting w{std::move(name), std::move(work), 0};
    if (!reserve_) {
        // No room is kept, and nothing waits for it: a plain work.
        try {
            VT_CHECK(w.work(conn_));
        } catch (...) {
            conn_.rollback_quietly();
            return fail(detail::escaped(std::current_exception()));
        }
        return true;
    }
    if (!full_.load() && !upgrade_waits_.load()) {
        auto done = VT_TRY(attempt(w));
        if (done) return true;
        log().warn("db: {} nu a avut loc pe disc; ce a scris a fost dat înapoi (jurnalul bazei golit) și se reia când "
                   "discul datelor are mai mult loc",
                   w.name);
    } else {
        log().warn("db: {} așteaptă loc pe discul datelor", w.name);
    }
    waiting_.push_back(std::move(w));
    anything_waits_.store(true);
    wake_room_watch();
    return false;
}

Result<std::uint32_t> Db::schema_version() {
    return with([](Conn& c) -> Result<std::uint32_t> {
        return static_cast<std::uint32_t>(VT_TRY(c.pragma_i64("user_version")));
    });
}

Result<bool> Db::give_back_free_pages() {
    const std::int64_t mode = VT_TRY(with([](Conn& c) { return c.pragma_i64("auto_vacuum"); }));
    if (mode != 2) return false;
    const std::int64_t page = VT_TRY(with([](Conn& c) { return c.pragma_i64("page_size"); }));
    for (;;) {
        // Each pass moves pages from the file's end into the free ones, through the log: a pass
        // takes in log at most a quarter of the room the disk has, and its log is copied back
        // before the next, so that a nearly full disk gets its room back too.
        const auto room = folder_.empty() ? std::nullopt : free_room(folder_);
        const std::int64_t page_bytes = std::max<std::int64_t>(page, 512);
        const std::int64_t pages =
            room ? std::clamp<std::int64_t>(static_cast<std::int64_t>(*room / 4) / page_bytes, 16, 512) : 512;
        auto pass = VT_TRY(step_making_room([pages](Conn& c) -> Result<std::int64_t> {
            VT_CHECK(c.exec(fmt::format("PRAGMA incremental_vacuum({});", pages)));
            return c.pragma_i64("freelist_count");
        }));
        if (!pass.value) {
            // No room even for a pass of its least: the free pages stay in the file for now.
            log().warn("db: paginile libere ale bazei rămân în fișier: discul datelor nu are loc nici pentru o "
                       "trecere");
            return true;
        }
        if (*pass.value == 0) return true;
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
