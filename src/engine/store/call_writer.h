// What a call stores — its row's clock and recording, its turns, its end, outcome, summary and
// webhook result — kept until the database takes it.
//
// Every such write goes through the process's one `CallWriter`. While the database takes them,
// each is written at once on the caller's thread (the session's strand, a short hold of the
// database lock like any store call) and its result comes back. When one cannot be written for
// lack of room (the data folder's disk is full: `Conn::storage_failed`), it is kept in memory,
// and from then on every write of every call is kept behind it without trying the disk, until
// the writer's own thread has written them all: so a call's writes reach the database in the
// order they were made, and a full disk costs one failed attempt, not one per turn. That thread
// tries the oldest kept write again after `first_retry`, doubling the pause up to `last_retry`
// while the disk stays full; once one is taken it writes the rest at once, one short hold of the
// lock each, and tells the window (`Ports::caught_up`) for every call it brought up to date.
// Neither the session's strand nor any thread the calls share ever waits for a retry.
//
// Bounds. Kept writes hold at most `max_bytes` of memory (64 MiB: the turns of hundreds of
// calls). Past that, a turn or a summary is dropped (logged once per time the disk fills) and its
// call is marked as not wholly saved: its end then says so in `error` ("The data disk was full:
// part of the call couldn't be saved.") unless it has an error of its own. The small writes that
// finish a row (end, outcome, webhook result, recording, clock) are still kept up to
// `max_bytes + small_reserve`; past that they are dropped too, and a call whose end was dropped
// stays live until the next start closes it.
//
// Room. Every write goes through `db::Db::with_room`: while the disk reads full the database
// refuses every other write, and gives these the room it keeps for them (db/db.h), so they are
// kept in memory only once that room is spent too.
//
// Reads: a call whose end is kept reads as ended (`show_kept_end`, which the call list and the
// call's detail apply to the rows they read), so that neither the window nor a start on a disk
// still full shows a hung-up call as live while its row waits for room. So does a call an
// earlier run left live whose close at start waits (`close_stale`).
//
// A stop (`stop`) gives what is kept one more try, bounded; what still cannot be written is lost,
// except the calls' ends: those are copied, while they wait, into the unsaved-ends file (made as
// soon as the disk has room for it, when a start could not)
// (unsaved_ends.h), whose ends the next start writes (`previous_ends`) instead of closing those
// calls as ones the application was closed during. The file also counts, while they wait, the
// lines of talk of calls still live (`previous_waiting`): after a kill the next start closes such
// a call saying how many it lost.
//
// The owner is told once (`Ports::full`: a notification in the interface language) when writes
// begin to be kept, and not again within `notice_every` should the disk fill once more.
//
// After-call work: `then` runs a step once every write of the call kept before it is in the
// database (at once, on the caller's thread, when none is kept; else on the writer's thread,
// where the step must only hand its work on, never do it).
//
// Threads: every function may be called from any thread, never while holding the database lock.
// A write made now holds the database lock for that write only; nothing here waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/phrase.h"
#include "db/calls.h"
#include "db/db.h"
#include "engine/store/unsaved_ends.h"
#include "models/call.h"

namespace vortell::engine {

// The error text of a call whose record lacks something that a full disk kept from being saved.
i18n::Phrase not_all_saved();
// The error of a call whose `n_turns` lines of talk a stop on a full disk lost.
i18n::Phrase turns_not_saved(std::uint32_t n_turns);
// The error of a call the application was closed during (killed) while `n_turns` of its lines
// waited in memory for room.
i18n::Phrase closed_turns_not_saved(std::uint32_t n_turns);

// `call` (as the call store reads it) with `end` applied, as `db::calls::finish` will write it.
void apply_end(models::Call& call, const db::calls::CallFinish& end);

class CallWriter {
public:
    struct Options {
        std::size_t max_bytes = 64 * 1024 * 1024;
        std::size_t small_reserve = 4 * 1024 * 1024;
        std::chrono::milliseconds first_retry{250};
        std::chrono::milliseconds last_retry{4000};
        std::chrono::milliseconds notice_every{std::chrono::hours(1)};
        // The unsaved-ends file; none: ends are kept in memory only.
        std::optional<std::filesystem::path> unsaved_ends;
        // How often a file that could not be made is tried again: as often as the database looks
        // at the disk's room (db/db.h), so that it comes back with the reserve.
        std::chrono::milliseconds unsaved_ends_retry{2000};
    };
    // What the writer tells. Each is called on the writer's thread, never under its lock.
    struct Ports {
        // Writes began to be kept: the owner's notice.
        std::function<void()> full;
        // Every kept write of the call is in the database now.
        std::function<void(const std::string& call_id)> caught_up;
    };

    // Starts the writer's thread.
    static std::shared_ptr<CallWriter> start(db::DbPtr db, Options options);
    static std::shared_ptr<CallWriter> start(db::DbPtr db) { return start(std::move(db), Options{}); }
    // Stops it (`stop` with no grace) if that was not done.
    ~CallWriter();
    CallWriter(const CallWriter&) = delete;
    CallWriter& operator=(const CallWriter&) = delete;

    // Set once, when the engine that owns the window is built; until then nobody is told.
    void set_ports(Ports ports);

    // Each write: the value when it was written now, none when it was kept (or dropped past the
    // bound, which the writer logs), and the database's error when it refused the write for
    // another reason than room (nothing is kept then; the caller logs it as before).
    Result<std::optional<models::CallTurn>> append_turn(const std::string& call_id, models::TurnRole role,
                                                        std::string text, std::int64_t at_ms, models::TurnMeta meta);
    Result<std::optional<models::Call>> finish(const std::string& call_id, db::calls::CallFinish end);
    // The void writes: true written now, false kept.
    Result<bool> set_clock(const std::string& call_id, models::CallClock clock);
    Result<bool> set_recording(const std::string& call_id, std::optional<std::string> path);
    Result<bool> set_outcome(const std::string& call_id, models::CallOutcome outcome, std::optional<i18n::Phrase> reason);
    Result<bool> set_summary(const std::string& call_id, std::optional<std::string> summary,
                             std::vector<models::ExtractedField> extracted);
    Result<bool> set_webhook_status(const std::string& call_id, models::WebhookDelivery delivery);
    // Start-up's repair of a call an earlier run left live (`db::calls::set_stale_end`,
    // `db::calls::close_stale`); `turns_lost`: lines of it the earlier run lost, which its error
    // then counts.
    Result<bool> set_stale_end(const std::string& call_id, std::int64_t ended_at, std::optional<std::string> recording);
    Result<bool> close_stale(const std::string& call_id, std::uint32_t turns_lost = 0);

    // `bytes`: about what the step holds (it counts against the bound, but is never dropped: it is
    // one per call and what the call's after-call work waits on).
    void then(const std::string& call_id, std::size_t bytes, std::function<void()> step);
    // Whether writes of the call wait in memory.
    bool keeps(const std::string& call_id) const;
    // The end of the call that waits for room, as it will be written; none when none waits.
    std::optional<db::calls::CallFinish> kept_end(const std::string& call_id) const;
    // `call`, read from the database while its end waits here, as it will read once written.
    void show_kept_end(models::Call& call) const;
    // The writes waiting, and the bytes they hold.
    std::size_t kept() const;
    std::size_t kept_bytes() const;

    // The ends an earlier run could not write (read from the unsaved-ends file at start).
    const std::vector<store::UnsavedEnd>& previous_ends() const { return previous_ends_; }
    // The calls whose lines of talk waited in memory when an earlier run ended (killed).
    const std::vector<store::UnsavedTurns>& previous_waiting() const { return previous_waiting_; }
    // Start-up has written or kept them: the file may now be rewritten with this run's ends.
    void previous_ends_taken();

    // Gives what is kept one more try, for at most `grace` while writes pass, then stops the
    // thread. The number of writes lost.
    std::size_t stop(std::chrono::milliseconds grace);

private:
    struct Turn {
        models::TurnRole role;
        std::string text;
        std::int64_t at_ms;
        models::TurnMeta meta;
    };
    struct End {
        db::calls::CallFinish finish;
    };
    struct Clock {
        models::CallClock clock;
    };
    struct Recording {
        std::optional<std::string> path;
    };
    struct Outcome {
        models::CallOutcome outcome;
        std::optional<i18n::Phrase> reason;
    };
    struct Summary {
        std::optional<std::string> summary;
        std::vector<models::ExtractedField> extracted;
    };
    struct Webhook {
        models::WebhookDelivery delivery;
    };
    struct StaleEnd {
        std::int64_t ended_at;
        std::optional<std::string> recording;
    };
    struct StaleClose {
        std::uint32_t turns_lost = 0;
    };
    // A start-up close that waits, as the call will read once it is written.
    struct KeptStale {
        std::optional<std::int64_t> ended_at;  // from `set_stale_end`
        std::optional<std::string> recording;
        bool has_end = false;                  // `set_stale_end` is kept
        bool closing = false;                  // `close_stale` is kept
        std::uint32_t turns_lost = 0;
    };
    struct Step {
        std::function<void()> run;
    };
    using Write = std::variant<Turn, End, Clock, Recording, Outcome, Summary, Webhook, StaleEnd, StaleClose, Step>;
    struct Entry {
        std::string call_id;
        Write write;
        std::size_t bytes = 0;
    };
    // What running a write gave.
    struct Ran {
        Result<void> result;
        bool storage = false;  // the failure was the storage's: try again later
        std::optional<models::CallTurn> turn;
        std::optional<models::Call> call;
    };
    enum class Put { now, kept, dropped };

    CallWriter(db::DbPtr db, Options options);
    void loop();
    // Writes `entry` now, or keeps it; a write made now leaves what it gave in `ran`.
    Put put(Entry entry, Ran& ran);
    Ran run(Entry& entry);
    // REQUIRES: mu_ is held. Keeps `entry` within the bounds; false when it was dropped.
    bool keep_locked(Entry entry);
    // What the unsaved-ends file is to hold now. REQUIRES: mu_ is held.
    store::Unsaved ends_locked() const;
    void write_ends(const store::Unsaved& unsaved);
    // The call's bookkeeping once its write `done` left the queue. REQUIRES: mu_ is held.
    void taken_locked(const Entry& done);
    template <class T>
    Result<bool> put_void(const std::string& call_id, T write);

    const db::DbPtr db_;
    const Options options_;
    store::UnsavedEnds ends_file_;  // the writer's thread alone writes it
    std::vector<store::UnsavedEnd> previous_ends_;
    std::vector<store::UnsavedTurns> previous_waiting_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    Ports ports_;                                          // GUARDED_BY(mu_)
    std::deque<Entry> queue_;                              // GUARDED_BY(mu_); only the thread pops
    std::unordered_map<std::string, std::size_t> per_call_;  // GUARDED_BY(mu_): kept writes per call
    std::set<std::string> incomplete_;                     // GUARDED_BY(mu_): calls that lost a write
    struct KeptEnd {
        db::calls::CallFinish finish;
        std::uint64_t seq = 0;  // the order in which the ends were kept
    };
    std::unordered_map<std::string, KeptEnd> kept_ends_;                 // GUARDED_BY(mu_): by call
    std::uint64_t ends_kept_ = 0;                                        // GUARDED_BY(mu_)
    std::unordered_map<std::string, KeptStale> kept_stale_;              // GUARDED_BY(mu_): by call
    std::unordered_map<std::string, std::uint32_t> kept_turns_;          // GUARDED_BY(mu_): by call
    std::size_t bytes_ = 0;                                // GUARDED_BY(mu_)
    std::size_t dropped_ = 0;                              // GUARDED_BY(mu_): in this episode
    std::size_t taken_ = 0;                                // GUARDED_BY(mu_): in this episode
    bool ends_dirty_ = false;                              // GUARDED_BY(mu_)
    bool ends_held_ = true;                                // GUARDED_BY(mu_): the file still holds previous_ends_
    bool notice_due_ = false;                              // GUARDED_BY(mu_)
    std::optional<std::chrono::steady_clock::time_point> told_at_;  // GUARDED_BY(mu_)
    std::chrono::milliseconds pause_{0};                   // GUARDED_BY(mu_)
    std::chrono::steady_clock::time_point next_try_{};     // GUARDED_BY(mu_)
    std::chrono::steady_clock::time_point next_file_try_{};  // GUARDED_BY(mu_): the unsaved-ends file's
    bool stopping_ = false;                                // GUARDED_BY(mu_)
    bool stopped_ = false;                                 // GUARDED_BY(mu_): the thread has ended
    std::optional<std::chrono::steady_clock::time_point> stop_by_;  // GUARDED_BY(mu_)
    std::thread thread_;
};

}  // namespace vortell::engine
