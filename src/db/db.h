// The shared database handle: one SQLite connection behind one lock.
//
// Every query of every subsystem runs through `Db::with` (a piece of work under the lock) or
// `Db::tx` (the same inside one deferred transaction). A work is a callable taking `Conn&` and
// returning `Result<T>`; it runs synchronously, on the caller's thread (or, for a caller below the
// priority of the thread that opened the handle, on a thread of the handle's own while the caller
// waits: db/lock_holder.h), and must never call `with`, `tx` or `lock` of the same handle (that
// fails at once with code `internal` instead of deadlocking) and never hold the lock across a
// suspension point.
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
//
// The log's room. The log's file keeps the size of the largest write it held, and that room is
// the disk's only once the log is cut. So the log is never what keeps a disk full:
//  - with a reserve, what the log holds is copied into the file and the log cut to nothing after
//    every write that failed for lack of room, after each step of a long write made in steps
//    (`step`: a deletion of many calls, the giving back of free pages), after an upgrade and the
//    start-up repair, at the open (a killed run's leftovers) and at each look while the disk
//    reads full;
//  - once emptied by a checkpoint, the log keeps at most an eighth of the disk's free room (and
//    64 MiB), set again at each look.
//
// A full disk. Opened with a reserve (`OpenOptions::reserve`, db/reserve.h), the handle keeps
// room on the data disk for the day it fills, and the disk "reads full" from the moment a work
// fails for lack of room and, its log given back, less than `kFullBelow` is left, or the file
// opens with less than that left (a work that failed for its own size on a disk that has room for
// smaller ones fails alone: `no_room_for_this_error`, and the writes go on):
//  - every work through `with` or `tx` that writes is refused (the connection's authorizer denies
//    its statements), with the one error that says the data disk is full and where (`io`, "The
//    data disk is full (…)…"), so that nothing but the calls' records takes the room that is
//    left; reading works as ever, and so do writes of temporary tables (which live elsewhere);
//  - a work through `with_room` (the calls' records: the call writer, the close of calls left
//    live) writes all the same and, should it fail for lack of room, is given the reserve's room
//    one step at a time and run again until it passes or the reserve is spent; so does a step
//    that makes room (`step_making_room`: a deletion of calls, the giving back of free pages), the
//    way an owner makes room on a full disk from the application;
//  - the disk reads full no more, and writes resume, once it has `kRoomAbove` free (looked at
//    every `room_check` by a thread of the handle's own, without the lock), whether or not the
//    reserve can be made whole; the reserve is taken again whenever the disk has room for it
//    twice over, full or not, and while it can't be the log says so once;
//  - each change is told to the listener (`on_room`) and to the other writers of the data folder
//    (core/data_disk.h).
// The open itself needs room (the log's shared index is made again by each first open): it is
// given the reserve's room as a write would; with none left, the file is opened in exclusive
// mode, whose index is kept in memory: it reads and, once room comes back, writes as ever, but no
// other program can read it until the next start (the log says so). Without a reserve nothing
// of this happens: a write that fails for room just fails.
// The write-ahead log and its index are kept (emptied) when the handle closes, so that the next
// start on a full disk needs no room to make them.
//
// Long writes of the open and the start (an upgrade's migrations, the start-up repair) never keep
// the disk's last room: one that fails for it is rolled back and the write-ahead log it filled is
// cut back to nothing, so the disk has again what it had before; it runs again, on the room
// watch's thread, once the disk has the room it needs: a start-up work once the disk has
// `kRoomAbove` free and more than the failed attempt had, an upgrade as `upgrade_tried_from` says.
//  - An upgrade (a file of an older schema) has the first call on the disk's room: the reserve
//    holds nothing until it is made (one an earlier run left is given up for it), since nothing
//    else is written before it. One that can't be made for room opens the file as it is
//    and reads through a copy of it in memory brought to this version's schema, so every reader
//    of this version reads its own schema: the disk reads full meanwhile and every write is
//    refused, the calls' records too (the call writer keeps them in memory), since none could
//    reach the file; the file is not written before the upgrade is, whatever is killed
//    meanwhile. Once it is made, the handle reads the file again and everything resumes. The
//    copy is made only where it takes at most a quarter of the memory the system has free; where
//    it can't be, the open fails with the full disk's error. The room the upgrade needs is measured
//    on the copy (the pages its migrations changed there): the log and every refused write name
//    it with the room the disk has. The upgrade is tried at the first look that finds that room
//    (in bytes: the owner is told it rounded up), and never below it, where it could only fill the
//    disk for the seconds it takes and fail; a try that fails for room all the same raises the
//    need past the room it had. While it waits, the log says so each time the room grows by
//    kUpgradeToldStep past what it said last.
//  - A start-up work (`when_room`) waits for room the same way, and for no call to be live (an
//    attempt that fails fills the disk for a moment, which a call's recording would meet); where
//    the disk read full, it runs a look after it read full no more, so that the writes that
//    waited meanwhile (the telephony's start, the calls' kept records) go before it. The open's
//    own first write is one: the row that keeps Romanian as the interface's language of a file
//    from before that setting (without it, the first-run choice of a new folder would be made),
//    which a disk without room for it, at the open or after the upgrade, leaves for then.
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

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/lock_holder.h"
#include "db/reserve.h"
#include "db/sqlite.h"

namespace vortell::db {

// The schema version after the last migration.
inline constexpr std::uint32_t SCHEMA_VERSION = 28;

class Db;

// Pages of write-ahead log after which the handle's checkpoint thread copies it back.
inline constexpr std::int64_t kCheckpointPages = 1000;

// With less room than this [bytes] the disk reads full as the file opens: the log's index alone
// takes 32 KiB, and a write a few pages of log more.
inline constexpr std::uint64_t kFullBelow = 1 << 20;
// With this much room [bytes] a disk that read full has room again. The gap between the two is
// the hysteresis that keeps a disk hovering near its last byte from flipping at every look:
//  - it is more than the room a full disk ever finds free by the reserve's doing (what an open
//    found, under kFullBelow, and the one step of the reserve a record's failure has just been
//    given, kChunkBytes), so the room given to the calls' records never ends the full state by
//    itself and goes to the ordinary writes it was not kept for;
//  - the full state begins only when a write fails for lack of room, so once it has ended, this
//    much must be written (by this process or another) before it can begin again: a disk whose
//    room comes and goes by less never flips, and one that does flips at most once per 4 MiB
//    written, each time with two log lines and, at most once an hour, the owner's notice.
inline constexpr std::uint64_t kRoomAbove = 4 << 20;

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

// What the connection's authorizer sees: while the disk reads full, every write of a work that
// is no `with_room` one is refused (before it runs, as its statement is prepared), and the
// refusal noted so that the work's error says why. Read and written under the handle's lock.
struct WriteGate {
    const std::atomic<bool>* full = nullptr;
    bool room_work = false;
    bool refused = false;          // since the running work began
    bool upgrade_waits = false;    // the file waits for its upgrade: the records are refused too
};
}  // namespace detail

struct OpenOptions {
    // The file of the room kept for a full disk (db/reserve.h); none: no room is kept and the
    // disk never reads full.
    std::optional<std::filesystem::path> reserve;
    // At least kRoomAbove, so that a disk that has room for the reserve has room after it too.
    std::uint64_t reserve_bytes = DiskReserve::kBytes;
    // How often the disk is looked at while it reads full, the reserve is not whole or a write
    // waits for room (30 times as seldom otherwise).
    std::chrono::milliseconds room_check{2000};
};

// What a file that waits for its upgrade knows of the room it needs.
struct UpgradeWait {
    std::uint64_t needs = 0;        // [bytes] about: measured on its copy, raised by each try that failed
                                    // for room; 0: not measured
    std::uint64_t tried_with = 0;   // [bytes] the room its last failed try had; 0: none failed
    bool failed_otherwise = false;  // that try failed for another reason than room
};
// The room [bytes] from which the waiting upgrade is tried (the room watch tries it at the first look
// that finds that much free):
//  - its measured need, and no less: a try with less room could only fail;
//  - after a try that failed for another reason than room (a migration's error, a log that could
//    not be copied), more room than that try had by DiskReserve::kChunkBytes too, so that the same
//    failure is not made again at every look;
//  - without a measure, what every other waiting write needs: kRoomAbove, and more than the last
//    try had by DiskReserve::kChunkBytes.
std::uint64_t upgrade_tried_from(const UpgradeWait& wait);
// The log of a waiting upgrade names the room it sees once more of it has come than this [bytes]
// since it said it last: a line per step of room given back, never one per look.
inline constexpr std::uint64_t kUpgradeToldStep = 256 << 10;

// The error of a write refused while the data disk of `folder` is full.
AppError disk_full_error(const std::filesystem::path& folder);
// What the file's upgrade waits for: the room it needs, about [bytes] (measured on its copy in
// memory), and the room the disk has [bytes].
struct UpgradeRoom {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
};
// The error of a write refused while the file of `folder` waits for room for its upgrade: it names
// both figures, so that the owner knows how much room to make.
AppError upgrade_room_error(const std::filesystem::path& folder, UpgradeRoom room);
// [bytes] as MiB with one decimal in the current UI language, for the owner: rounded `up` (a room
// needed) or down (a room there is).
std::string mib_for_owner(std::uint64_t bytes, bool up);
// The error of a write too large for the room the data disk of `folder` has, which it gave back:
// the disk does not read full, and smaller writes go on.
AppError no_room_for_this_error(const std::filesystem::path& folder);

class Db {
public:
    // Opens (creating when missing) and migrates the database file. Called once, by start-up.
    static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path, OpenOptions options = {});
    // Wraps an already configured connection (tests, in-memory databases).
    static std::shared_ptr<Db> adopt(Conn conn);

    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Takes the lock, on the calling thread whatever its priority (the handle's own steps; works
    // go through `with`, `with_room` or `tx`). Fails with code `internal` when the calling thread
    // already holds it.
    Result<DbGuard> lock();

    template <class F>
    auto with(F&& work) -> detail::WorkResult<F> {
        using R = detail::WorkResult<F>;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        return under_lock([&]() -> R {
            auto g = lock();
            if (!g) return std::unexpected(std::move(g).error());
            gate_.refused = false;
            try {
                R r = work(g->conn());
                if (!r) settle_failure(g->conn(), r.error(), failed_for_room(g->conn(), r.error()));
                return r;
            } catch (...) {
                // A work that opened its own transaction must not leave it open.
                g->conn().rollback_quietly();
                return std::unexpected(detail::escaped(std::current_exception()));
            }
        });
    }

    // As `with`, for the calls' records: the work writes even while the disk reads full, and one
    // that fails for lack of room runs again each time the reserve gives it room. REQUIRES: the
    // work may run again after it failed (one statement, or a transaction of its own).
    template <class F>
    auto with_room(F&& work) -> detail::WorkResult<F> {
        using R = detail::WorkResult<F>;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        return under_lock([&]() -> R {
            auto g = lock();
            if (!g) return std::unexpected(std::move(g).error());
            Conn& c = g->conn();
            RoomWork room(gate_);
            try {
                for (;;) {
                    R r = work(c);
                    if (r || !room_again(c, r.error())) return r;
                }
            } catch (...) {
                c.rollback_quietly();
                return std::unexpected(detail::escaped(std::current_exception()));
            }
        });
    }

    template <class F>
    auto tx(F&& work) -> detail::WorkResult<F> {
        using R = detail::WorkResult<F>;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        return in_transaction<R>(
            work, [](Conn&, R&& made) { return std::move(made); },
            [this](Conn& c, AppError&& error, bool room) -> R {
                settle_failure(c, error, room);
                return std::unexpected(std::move(error));
            });
    }

    // One step of a long write made in steps (a deletion of many calls, a pass that gives free
    // pages back): `work` in a transaction of its own, committed, then what the log holds copied
    // into the file and the log cut, so that the log never holds more than one step and the next
    // step has the room this one had. A step that fails for lack of room is rolled back and its log
    // cut, which leaves the disk the room it had before the step: the answer then holds no value,
    // and the disk reads full only where less than kFullBelow is left. Any other failure is the
    // work's own error (the full disk's while the disk reads full, as for `tx`).
    // REQUIRES: `work` returns Result<T> with a T that is not void.
    template <class T>
    struct Step {
        std::optional<T> value;       // none: the step had no room (and gave back what it took)
        std::uint64_t log_bytes = 0;  // [bytes] the log the step left before it was cut
    };
    template <class F>
    auto step(F&& work) -> Result<Step<typename detail::WorkResult<F>::value_type>> {
        using R = detail::WorkResult<F>;
        using T = typename R::value_type;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        return in_transaction<Result<Step<T>>>(
            work,
            [this](Conn& c, R&& made) -> Result<Step<T>> {
                return Step<T>{std::move(*made), copy_log_back(c).value_or(0)};
            },
            [this](Conn& c, AppError&& error, bool room) -> Result<Step<T>> {
                if (step_had_no_room(c, error, room)) return Step<T>{};
                return std::unexpected(std::move(error));
            });
    }

    // As `step`, for a step that makes room (a deletion of calls, a pass that gives free pages
    // back): the reserve's room is kept for it as for the calls' records. It writes even while the
    // disk reads full, and one that fails for lack of room is rolled back, its log cut, and made
    // again each time the reserve gives it room (`DiskReserve::kChunkBytes`): the answer holds no
    // value only once the reserve is spent (or there is none). Its own log is given back once it
    // committed, as for `step`, so that the reserve's room serves the next step too.
    template <class F>
    auto step_making_room(F&& work) -> Result<Step<typename detail::WorkResult<F>::value_type>> {
        using R = detail::WorkResult<F>;
        using T = typename R::value_type;
        static_assert(detail::is_result<R>::value, "a database work returns Result<T>");
        for (;;) {
            bool again = false;
            auto r = in_transaction<Result<Step<T>>>(
                work,
                [this](Conn& c, R&& made) -> Result<Step<T>> {
                    return Step<T>{std::move(*made), copy_log_back(c).value_or(0)};
                },
                [this, &again](Conn& c, AppError&& error, bool room) -> Result<Step<T>> {
                    if (room_for_step(c, room)) {
                        again = true;
                        return Step<T>{};
                    }
                    if (step_had_no_room(c, error, room)) return Step<T>{};
                    return std::unexpected(std::move(error));
                },
                true);
            if (!again) return r;
        }
    }

    // The file's user_version.
    Result<std::uint32_t> schema_version();
    // Gives freed pages back to the file system in passes of 512 pages, converting a file that
    // predates incremental auto-vacuum when no call is live, then truncates the write-ahead log.
    Result<void> reclaim_space();
    // Only the passes of 512 pages, each one short hold of the lock and a step that makes room
    // (`step_making_room`: made on a disk that reads full too); false (and nothing done) for a file
    // that predates incremental auto-vacuum, whose conversion would hold it throughout.
    Result<bool> give_back_free_pages();
    // A long series of writes calls this between two of them (never holding the lock): while the
    // log waits to be copied back, or is being copied, it waits (at most `limit`), so the copy
    // reaches the log's end and the log restarts instead of growing to the backstop.
    void wait_for_checkpoint(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // A long write of the start's on the file (the start-up repair), made now when the disk has
    // room, or later (see the top of this file): true when it was made now, false when it waits
    // for room; the work's own error when it failed otherwise. `name` names it in the log.
    // REQUIRES: the work runs outside any transaction and opens its own, so that a failure
    // leaves nothing behind, and it may run again; it must not keep references to the caller's
    // frame (it may run on the room watch's thread, after this returns).
    Result<bool> when_room(std::string name, std::function<Result<void>(Conn&)> work);

    // Whether the data disk reads full (see the top of this file). Always false without a
    // reserve.
    bool disk_full() const { return full_.load(); }
    // Whether the file waits for its upgrade (and is read through its migrated copy in memory).
    bool upgrade_waits() const { return upgrade_waits_.load(); }
    // While it waits: the room the upgrade needs and the room the disk has now; none otherwise (or
    // when its need could not be measured). Refused writes say it too (`upgrade_room_error`).
    std::optional<UpgradeRoom> upgrade_room() const;
    // The folder of the database file (the data folder), which the full disk's texts name.
    const std::filesystem::path& folder() const { return folder_; }
    // Told `true` when the disk comes to read full and `false` when it has room again, on the
    // thread that saw the change, with the handle's lock held: it must return at once and never
    // use the handle. Replaces the one told before; empty: nobody is told.
    void on_room(std::function<void(bool full)> listener);

    // How many times the room watch has looked at the disk, and the waiting upgrade has been tried
    // (at the open and by the watch; tests wait on them).
    std::uint64_t test_room_looks() const { return room_looks_.load(); }
    std::uint64_t test_upgrade_tries() const { return upgrade_tries_.load(); }

    ~Db();

private:
    explicit Db(Conn conn);
    // Runs `body`, which takes the lock, on this thread, or on the holder's when this thread runs
    // below the one that opened the handle (db/lock_holder.h), and gives back what it returned.
    template <class Body>
    auto under_lock(Body&& body) -> std::invoke_result_t<Body&> {
        if (!holder_ || !holder_->caller_below()) return body();
        std::optional<std::invoke_result_t<Body&>> out;
        auto run = [&] { out.emplace(body()); };
        holder_->run(run);
        return std::move(*out);
    }
    // The body of `tx` and `step`: `work` in a deferred transaction under the lock, committed and
    // handed to `made(conn, result)`; a failure of the work or of its commit rolled back, then
    // handed to `failed(conn, error, room)` (`room`: it failed for lack of room), which settles it.
    // `making_room`: the work writes while the disk reads full (a `RoomWork`).
    template <class Answer, class F, class Made, class Failed>
    Answer in_transaction(F& work, Made made, Failed failed, bool making_room = false) {
        return under_lock([&]() -> Answer {
            auto g = lock();
            if (!g) return std::unexpected(std::move(g).error());
            Conn& c = g->conn();
            gate_.refused = false;
            std::optional<RoomWork> room_work;
            if (making_room) room_work.emplace(gate_);
            if (auto b = c.exec("BEGIN DEFERRED"); !b) return std::unexpected(std::move(b).error());
            try {
                auto r = work(c);
                Result<void> committed = r ? c.exec("COMMIT") : Result<void>{};
                if (r && committed) return made(c, std::move(r));
                AppError error = r ? std::move(committed).error() : std::move(r).error();
                const bool room = failed_for_room(c, error);
                c.rollback_quietly();
                return failed(c, std::move(error), room);
            } catch (...) {
                c.rollback_quietly();
                return std::unexpected(detail::escaped(std::current_exception()));
            }
        });
    }
    // The running work is a `with_room` one, until it ends.
    class RoomWork {
    public:
        explicit RoomWork(detail::WriteGate& gate) : gate_(gate) {
            gate_.room_work = true;
            gate_.refused = false;
        }
        ~RoomWork() { gate_.room_work = false; }
        RoomWork(const RoomWork&) = delete;
        RoomWork& operator=(const RoomWork&) = delete;

    private:
        detail::WriteGate& gate_;
    };
    // REQUIRES: the lock is held, right after a failed work, its transaction rolled back; `room`:
    // it failed for lack of room (`failed_for_room`, asked before the rollback). What such a
    // work left in the log is given back at once; the disk then reads full where less than
    // kFullBelow is left, and otherwise the work alone fails, for its own size
    // (`no_room_for_this_error`). While the disk reads full, a write's failure becomes
    // `disk_full_error`.
    void settle_failure(Conn& c, AppError& error, bool room);
    // REQUIRES: the lock is held, right after a failed step, rolled back. True when it failed for
    // room and gave it back (see `step`); else `error` is settled as a work's.
    bool step_had_no_room(Conn& c, AppError& error, bool room);
    // REQUIRES: the lock is held, right after a failed step that makes room, rolled back. True
    // when it failed for room and the reserve gave some (what the step left in the log given back
    // first): it may run again.
    bool room_for_step(Conn& c, bool room);
    // REQUIRES: the lock is held, outside a transaction. What the log of `c` holds copied into the
    // file and the log cut to nothing (a copy the checkpoint thread is making waited for; the
    // reserve's room given, a step at a time, to a copy that needs the file to grow on a full
    // disk); the log's size before the cut [bytes], none when it could not be cut.
    std::optional<std::uint64_t> copy_log_back(Conn& c);
    // The look's bound of the log's size (journal_size_limit) for a disk with `room` [bytes] free.
    void bound_log(std::optional<std::uint64_t> room);
    // REQUIRES: the lock is held, right after a failed `with_room` work. True when it failed for
    // room and the reserve gave some: it may run again; else the failure is settled.
    bool room_again(Conn& c, AppError& error);
    // REQUIRES: the lock is held, right after a failed work: whether it failed for lack of room.
    bool failed_for_room(const Conn& c, const AppError& error) const;
    // The error of a write the full disk refused: the upgrade's room while the file waits for it.
    AppError full_error() const;
    // REQUIRES: the lock is held.
    void enter_full();
    void leave_full();
    void tell_room(bool full);
    void wake_room_watch();
    void start_room_watch(std::chrono::milliseconds every);
    // One look of the room watch: the reserve, the waiting writes, the full state. True when
    // nothing waits for room and the reserve is whole.
    bool look_at_room();
    // What the waiting upgrade knows of its room now.
    UpgradeWait upgrade_wait() const;
    // The waiting upgrade at a look that found `room` [bytes]: said in the log when that is more than
    // it said last by kUpgradeToldStep, while it is less than `upgrade_tried_from`.
    void tell_upgrade_waits(std::uint64_t room);
    // REQUIRES: the lock is held. The waiting upgrade, tried where the disk's `room` [bytes] is at
    // least `upgrade_tried_from`; made, the file becomes the handle's connection.
    void try_upgrade(std::uint64_t room);
    // REQUIRES: the lock is held, outside a transaction. The waiting start-up works in order,
    // each tried where the disk's `room` [bytes] allows and no call is live.
    void run_waiting(std::uint64_t room);
    // REQUIRES: the lock is held, outside a transaction. One attempt of a waiting work: true when
    // it was made, false when it must wait for room (what it wrote given back), else its error.
    struct Waiting;
    Result<bool> attempt(Waiting& w);
    // Makes `c` what the handle's works run on: the gate on its statements, the checkpoints' hook.
    void attach(Conn& c);

    // The checkpoint thread over its own connection to `path`.
    void start_checkpoints(const std::filesystem::path& path);

    // The room of a full disk. Declared before the connection, whose authorizer reads the gate.
    std::filesystem::path folder_;
    std::unique_ptr<DiskReserve> reserve_;  // none: no room kept; its file is used under reserve_mu_
    std::mutex reserve_mu_;
    std::atomic<bool> full_{false};         // written under mu_
    detail::WriteGate gate_{&full_};
    std::mutex room_mu_;
    std::condition_variable room_cv_;
    bool room_stop_ = false;                   // GUARDED_BY(room_mu_)
    std::function<void(bool)> room_listener_;  // GUARDED_BY(room_mu_)
    bool reserve_told_ = false;                // the watch's own: the log said the reserve can't be made
    std::atomic<std::uint64_t> room_looks_{0};
    std::thread room_watch_;

    // Writes that wait for room (the top of this file).
    struct Waiting {
        std::string name;
        std::function<Result<void>(Conn&)> work;
        std::uint64_t tried_with = 0;  // [bytes] the room its last failed attempt had
    };
    std::vector<Waiting> waiting_;           // GUARDED_BY(mu_)
    std::optional<Conn> upgrade_file_;       // GUARDED_BY(mu_): the file while it waits for its upgrade
    // What `upgrade_wait` gives, read by the room watch before it takes the lock (written under mu_).
    std::atomic<std::uint64_t> upgrade_tried_with_{0};  // [bytes]
    std::atomic<bool> upgrade_failed_otherwise_{false};
    std::atomic<std::uint64_t> upgrade_needs_{0};  // [bytes] about; 0: not measured
    std::uint64_t upgrade_told_ = 0;               // the watch's own: the room [bytes] the log named last
    std::atomic<std::uint64_t> upgrade_tries_{0};
    std::atomic<bool> upgrade_waits_{false};
    std::atomic<bool> anything_waits_{false};  // an upgrade or a start-up work waits
    std::filesystem::path log_path_;           // the write-ahead log's file
    std::atomic<std::int64_t> log_limit_{-1};  // [bytes] the log's bound set last (written under mu_)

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

    // Where the works of lowered threads run (made by `open`; none: every work runs on its
    // caller's thread). Last, so it ends first.
    std::unique_ptr<LockHolder> holder_;
};

using DbPtr = std::shared_ptr<Db>;

// Applies the connection settings, SQL functions and migrations of `Db::open` to a connection
// opened on `path` (exposed for tests of the open sequence).
Result<Conn> init_connection(Conn conn);

}  // namespace vortell::db
