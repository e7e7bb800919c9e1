/*
 * Stores what calls write straight away while the disk has room, and keeps it in memory, in order,
 * once the disk refuses. Public writes go through put(), which runs them on the caller's thread if
 * nothing is waiting and queues them otherwise; loop() retries the oldest on its own thread until
 * the queue is empty. mu_ guards the queue and the maps about it, and is released around database
 * writes, file writes and callbacks. Waiting ends and turn counts are copied to the unsaved-ends
 * file for the next start. stop() ends the thread and counts what is left.
 */
#include "engine/store/call_writer.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/i18n.h"
#include "core/log.h"
#include "engine/common/log_impl.h"

namespace vortell::engine {

namespace {

using steady = std::chrono::steady_clock;

// Becomes a call's error when some of its writes were lost and its end brings no error of its own.
constexpr i18n::Text kNotAllSaved{"Discul datelor a fost plin: o parte din apel nu s-a putut salva.",
                                  "The data disk was full: part of the call couldn't be saved.",
                                  "Il disco dei dati era pieno: non è stato possibile salvare una parte della chiamata.",
                                  "El disco de datos estaba lleno: no se ha podido guardar una parte de la llamada."};

// The count comes last, after a colon, so that one form reads right for one line or many.
constexpr i18n::Text kTurnsNotSaved{
    "Discul datelor a fost plin la oprire; replici ale apelului care nu s-au putut salva: {}.",
    "The data disk was full at the stop; turns of the call that couldn't be saved: {}.",
    "Il disco dei dati era pieno all'arresto; battute della chiamata che non è stato possibile salvare: {}.",
    "El disco de datos estaba lleno al detenerse; turnos de la llamada que no se han podido guardar: {}."};

// For close_stale(): the number is the count of turns handed to it, and with a count of zero this
// text is not used.
constexpr i18n::Text kClosedTurnsNotSaved{
    "Aplicația s-a închis în timpul apelului, cu discul datelor plin; replici ale apelului care nu s-au putut salva: "
    "{}.",
    "The app was closed during the call, with the data disk full; turns of the call that couldn't be saved: {}.",
    "L'app è stata chiusa durante la chiamata, con il disco dei dati pieno; battute della chiamata che non è stato "
    "possibile salvare: {}.",
    "La aplicación se cerró durante la llamada, con el disco de datos lleno; turnos de la llamada que no se han podido "
    "guardar: {}."};

// A kept write costs its texts and about this much besides (the entry, its strings' and the
// queue's own bookkeeping).
constexpr std::size_t kEntryCost = 192;

std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

std::size_t meta_bytes(const models::TurnMeta& m) {
    return text_bytes(m.tool_name) + text_bytes(m.tool_args) + text_bytes(m.tool_result);
}

std::size_t finish_bytes(const db::calls::CallFinish& f) {
    std::size_t n = text_bytes(f.error) + text_bytes(f.recording_path);
    if (f.end_reason) n += text_bytes(f.end_reason->detail);
    if (f.latency) {
        // A switch counts as much as an entry of its own besides its texts, since each one is a
        // separate element with several strings.
        for (const auto& sw : f.latency->switches) n += kEntryCost + sw.cause.size() + sw.to.provider.size() + sw.to.model.size();
    }
    return n;
}

// Runs a store write under the lock and tells whether its failure was the storage's. A call's
// record is what the room a full disk keeps is for: the write is given it (`with_room`). While
// the file waits for its upgrade the database refuses even these, saying the disk is full: that
// is the storage's too, and the write is kept until the file takes it.
template <class T, class F>
Result<T> with_storage(db::Db& db, bool& storage, F&& write) {
    // `storage` is only ever set here, never cleared, so the caller has to pass a flag that starts
    // out false.
    Result<T> r = db.with_room([&](db::Conn& c) -> Result<T> {
        Result<T> written = write(c);
        // Asked right after the failed write, while the connection that failed is still at hand.
        if (!written) storage = c.storage_failed();
        return written;
    });
    // with_room() can refuse without running the closure, which then had no chance to set
    // `storage`; the upgrade state and the error itself tell instead.
    if (!r && (db.upgrade_waits() || r.error() == db::disk_full_error(db.folder()))) storage = true;
    return r;
}

}  // namespace

i18n::Phrase not_all_saved() { return i18n::Phrase(kNotAllSaved); }
i18n::Phrase turns_not_saved(std::uint32_t n_turns) { return i18n::Phrase(kTurnsNotSaved, n_turns); }
i18n::Phrase closed_turns_not_saved(std::uint32_t n_turns) { return i18n::Phrase(kClosedTurnsNotSaved, n_turns); }

// Brings a Call in memory to what the stored end amounts to, with stored texts turned into shown
// ones. Error and latency are replaced even by nothing; recording path and end reason only when
// the end brings them.
void apply_end(models::Call& call, const db::calls::CallFinish& end) {
    call.status = end.status;
    call.ended_at = end.ended_at;
    // A wall clock set back during the call must not give a negative length: a start at 5000 and
    // an end at 4000 give 0.
    call.duration_ms = std::max<std::int64_t>(0, end.ended_at - call.started_at);
    call.cost_usd = end.cost_usd;
    call.error = end.error.transform([](const std::string& e) { return i18n::shown(e); });
    call.latency = end.latency;
    if (call.latency) {
        for (auto& sw : call.latency->switches) sw.cause = i18n::shown(sw.cause);
    }
    if (end.recording_path) call.recording_path = end.recording_path;
    if (end.end_reason) {
        call.end_reason = end.end_reason;
        if (call.end_reason->detail) call.end_reason->detail = i18n::shown(*call.end_reason->detail);
    }
}

std::shared_ptr<CallWriter> CallWriter::start(db::DbPtr db, Options options) {
    std::shared_ptr<CallWriter> w(new CallWriter(std::move(db), std::move(options)));
    // The thread starts once the constructor has finished, so loop() sees a complete object. It
    // gets a plain pointer: a shared one would keep the writer alive from its own thread, and the
    // destructor that stops the thread would never run.
    w->thread_ = std::thread([raw = w.get()] {
        ::pthread_setname_np(::pthread_self(), "vortell-writer");
        raw->loop();
    });
    return w;
}

CallWriter::CallWriter(db::DbPtr db, Options options) : db_(std::move(db)), options_(std::move(options)) {
    if (options_.unsaved_ends) {
        ends_file_ = store::UnsavedEnds::open(*options_.unsaved_ends);
        previous_ends_ = ends_file_.previous();
        previous_waiting_ = ends_file_.previous_waiting();
    }
    // Entries left by an earlier run must not be overwritten before they have been taken over, so
    // the file is not rewritten until previous_ends_taken().
    ends_held_ = !previous_ends_.empty() || !previous_waiting_.empty();
    next_file_try_ = steady::now() + options_.unsaved_ends_retry;
}

// No grace: what is still queued is not tried again. After an earlier stop() there is no thread
// left to join and this does nothing more.
CallWriter::~CallWriter() { stop(std::chrono::milliseconds(0)); }

void CallWriter::set_ports(Ports ports) {
    std::lock_guard lk(mu_);
    ports_ = std::move(ports);
    // A notice of a full disk may be waiting for ports_.full to exist, so the loop has to look
    // again.
    wake_.notify_one();
}

// ---- writes -------------------------------------------------------------------------------------

CallWriter::Ran CallWriter::run(Entry& entry) {
    // Runs without mu_, from put() or from loop(). Nothing is moved out of the entry, because a
    // write refused for lack of room is run again later with the same content.
    Ran ran;
    const std::string& id = entry.call_id;
    auto done = [&](Result<void> r) { ran.result = std::move(r); };
    std::visit(
        [&](auto& w) {
            using W = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<W, Turn>) {
                auto r = with_storage<models::CallTurn>(*db_, ran.storage, [&](db::Conn& c) {
                    return db::calls::append_turn(c, id, w.role, w.text, w.at_ms, w.meta);
                });
                if (r) ran.turn = std::move(*r);
                done(r ? Result<void>{} : fail(r.error()));
            } else if constexpr (std::is_same_v<W, End>) {
                bool lost = false;
                {
                    // Held just for the lookup, so that other callers are not blocked during the
                    // database write.
                    std::lock_guard lk(mu_);
                    lost = incomplete_.contains(id);
                }
                // Works on a copy: whether the call is incomplete is decided anew at each try, and
                // the entry keeps the end as it was given.
                db::calls::CallFinish finish = w.finish;
                if (lost && !finish.error) finish.error = not_all_saved().stored();
                auto r = with_storage<models::Call>(*db_, ran.storage,
                                                    [&](db::Conn& c) { return db::calls::finish(c, id, finish); });
                if (r) {
                    ran.call = std::move(*r);
                    std::lock_guard lk(mu_);
                    // The stored end now carries the notice, so the mark has served its purpose.
                    // After a failed write it stays for the next try.
                    incomplete_.erase(id);
                }
                done(r ? Result<void>{} : fail(r.error()));
            } else if constexpr (std::is_same_v<W, Clock>) {
                done(with_storage<void>(*db_, ran.storage, [&](db::Conn& c) { return db::calls::set_clock(c, id, w.clock); }));
            } else if constexpr (std::is_same_v<W, Recording>) {
                done(with_storage<void>(*db_, ran.storage,
                                        [&](db::Conn& c) { return db::calls::set_recording(c, id, w.path); }));
            } else if constexpr (std::is_same_v<W, Outcome>) {
                done(with_storage<void>(*db_, ran.storage,
                                        [&](db::Conn& c) { return db::calls::set_outcome(c, id, w.outcome, w.reason); }));
            } else if constexpr (std::is_same_v<W, Summary>) {
                done(with_storage<void>(*db_, ran.storage, [&](db::Conn& c) {
                    return db::calls::set_summary(c, id, w.summary, w.extracted);
                }));
            } else if constexpr (std::is_same_v<W, Webhook>) {
                done(with_storage<void>(*db_, ran.storage,
                                        [&](db::Conn& c) { return db::calls::set_webhook_status(c, id, w.delivery); }));
            } else if constexpr (std::is_same_v<W, StaleEnd>) {
                done(with_storage<void>(*db_, ran.storage, [&](db::Conn& c) {
                    return db::calls::set_stale_end(c, id, w.ended_at, w.recording);
                }));
            } else if constexpr (std::is_same_v<W, StaleClose>) {
                std::optional<std::string> error;
                if (w.turns_lost > 0) error = closed_turns_not_saved(w.turns_lost).stored();
                auto r = with_storage<bool>(*db_, ran.storage,
                                            [&](db::Conn& c) { return db::calls::close_stale(c, id, error); });
                // The bool from close_stale() is not passed on; only success or failure counts
                // here.
                done(r ? Result<void>{} : fail(r.error()));
            } else if constexpr (std::is_same_v<W, Step>) {
                // A step hands its work on; should it throw, that is its own fault, logged, and
                // the writes behind it go on.
                try {
                    w.run();
                } catch (const std::exception& e) {
                    logger().error("motor: apelul {}: pasul de după salvare a eșuat: {}", id, e.what());
                } catch (...) {
                    logger().error("motor: apelul {}: pasul de după salvare a eșuat", id);
                }
                // Success even after an exception, so a step never holds up the queue.
                done({});
            }
        },
        entry.write);
    return ran;
}

// Gives `now` when the write ran, whether it succeeded or failed for a reason other than room,
// with the outcome in `ran`; `kept` when it waits; `dropped` when it is lost.
CallWriter::Put CallWriter::put(Entry entry, Ran& ran) {
    std::unique_lock lk(mu_);
    // An empty queue means nothing older is waiting, so writing directly cannot overtake anything.
    // With entries in it, even a write that might succeed has to line up behind them.
    if (queue_.empty()) {
        lk.unlock();
        ran = run(entry);
        // Only a lack of room is worth waiting for; another error goes back to the caller through
        // `ran`.
        if (ran.result || !ran.storage) return Put::now;
        lk.lock();
        // Looked at again because mu_ was free during the write: another thread may have queued
        // its own refused write meanwhile, and the counters and pause are then already set up.
        if (queue_.empty()) {
            // The first write the disk refused: from now on every write waits behind it.
            logger().error("motor: baza de date nu mai are loc pe disc ({}); ce stochează apelurile se păstrează în "
                           "memorie și se scrie când se face loc",
                           ran.result.error().message);
            dropped_ = 0;
            taken_ = 0;
            pause_ = options_.first_retry;
            next_try_ = steady::now() + pause_;
            // Limits how often the user is told: a disk that fills again within notice_every of
            // the last notice gives no second one.
            if (!told_at_ || steady::now() - *told_at_ >= options_.notice_every) notice_due_ = true;
        }
    }
    return keep_locked(std::move(entry)) ? Put::kept : Put::dropped;
}

// Needs mu_ held. Returns false when the entry was lost, which also marks its call as incomplete.
bool CallWriter::keep_locked(Entry entry) {
    if (stopped_) {
        // Stopped: nobody would write it.
        ++dropped_;
        incomplete_.insert(entry.call_id);
        return false;
    }
    const bool text = std::holds_alternative<Turn>(entry.write) || std::holds_alternative<Summary>(entry.write);
    const bool step = std::holds_alternative<Step>(entry.write);
    // Turns and summaries stop at max_bytes, while the other writes may also use the reserve, so
    // an end still fits after the texts have filled their share. With 100 and a reserve of 10, a
    // turn is refused above 100 and an end above 110.
    const std::size_t limit = options_.max_bytes + (text ? 0 : options_.small_reserve);
    // A step is one per call and what after-call work waits on: never dropped.
    if (!step && bytes_ + entry.bytes > limit) {
        // Logged for the first loss only; put() sets the count back to zero when a new shortage
        // begins.
        if (dropped_++ == 0) {
            logger().warn("motor: scrierile păstrate ale apelurilor au ajuns la {} MB; ce nu mai încape se pierde până "
                          "se face loc pe disc",
                          (bytes_ + (1 << 20) - 1) >> 20);
        }
        incomplete_.insert(entry.call_id);
        return false;
    }
    if (const auto* end = std::get_if<End>(&entry.write)) {
        ends_dirty_ = true;
        // Filed a second time for the same call, an end replaces the first and takes a new number;
        // the number gives the order in the file.
        kept_ends_.insert_or_assign(entry.call_id, KeptEnd{end->finish, ++ends_kept_});
    } else if (std::holds_alternative<Turn>(entry.write)) {
        // Counted in the file while it waits: a kill loses it.
        ends_dirty_ = true;
        ++kept_turns_[entry.call_id];
    } else if (const auto* end = std::get_if<StaleEnd>(&entry.write)) {
        // StaleEnd and StaleClose share one record per call, so show_kept_end() finds both halves
        // together.
        auto& stale = kept_stale_[entry.call_id];
        stale.has_end = true;
        stale.ended_at = end->ended_at;
        stale.recording = end->recording;
    } else if (const auto* close = std::get_if<StaleClose>(&entry.write)) {
        auto& stale = kept_stale_[entry.call_id];
        stale.closing = true;
        stale.turns_lost = close->turns_lost;
        // The file carries only the count of lost turns, so a close without any leaves it as it
        // is.
        if (close->turns_lost > 0) ends_dirty_ = true;
    }
    bytes_ += entry.bytes;
    // Counts the call's queued entries; keeps(), the `whole` flag in the file and the caught_up
    // callback depend on it matching the queue.
    ++per_call_[entry.call_id];
    queue_.push_back(std::move(entry));
    wake_.notify_one();
    return true;
}

// True means stored and false means kept or dropped; an error means the database refused for a
// reason other than room.
template <class T>
Result<bool> CallWriter::put_void(const std::string& call_id, T write) {
    Ran ran;
    Entry entry{call_id, Write{std::move(write)}, kEntryCost};
    // Adds the write's own strings to the basic cost. This has to happen before put(), which moves
    // the entry into the queue and counts its bytes there.
    std::visit(
        [&](const auto& w) {
            using W = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<W, Recording>) entry.bytes += text_bytes(w.path);
            if constexpr (std::is_same_v<W, Outcome>) entry.bytes += w.reason ? w.reason->stored().size() : 0;
            if constexpr (std::is_same_v<W, Webhook>) entry.bytes += text_bytes(w.delivery.error);
            if constexpr (std::is_same_v<W, StaleEnd>) entry.bytes += text_bytes(w.recording);
            if constexpr (std::is_same_v<W, Clock>) {
                entry.bytes += w.clock.timezone.size() + w.clock.greeting.size() + w.clock.moment.size();
            }
            if constexpr (std::is_same_v<W, Summary>) {
                entry.bytes += text_bytes(w.summary);
                for (const auto& f : w.extracted) entry.bytes += f.key.size() + f.label.size() + f.value.size() + 96;
            }
        },
        entry.write);
    if (put(std::move(entry), ran) != Put::now) return false;
    if (!ran.result) return fail(std::move(ran.result).error());
    return true;
}

Result<std::optional<models::CallTurn>> CallWriter::append_turn(const std::string& call_id, models::TurnRole role,
                                                                std::string text, std::int64_t at_ms,
                                                                models::TurnMeta meta) {
    // Measured before the text and its details are moved into the entry.
    const std::size_t bytes = kEntryCost + text.size() + meta_bytes(meta);
    Ran ran;
    // An empty value is not an error: the turn waits or was lost, and there is no stored row to
    // return.
    if (put(Entry{call_id, Turn{role, std::move(text), at_ms, std::move(meta)}, bytes}, ran) != Put::now) {
        return std::optional<models::CallTurn>{};
    }
    if (!ran.result) return fail(std::move(ran.result).error());
    return std::move(ran.turn);
}

Result<std::optional<models::Call>> CallWriter::finish(const std::string& call_id, db::calls::CallFinish end) {
    const std::size_t bytes = kEntryCost + finish_bytes(end);
    Ran ran;
    // As in append_turn(), an empty value means that the end was not stored now; show_kept_end()
    // can lay a kept one over the call.
    if (put(Entry{call_id, End{std::move(end)}, bytes}, ran) != Put::now) return std::optional<models::Call>{};
    if (!ran.result) return fail(std::move(ran.result).error());
    return std::move(ran.call);
}

Result<bool> CallWriter::set_clock(const std::string& call_id, models::CallClock clock) {
    return put_void(call_id, Clock{std::move(clock)});
}
Result<bool> CallWriter::set_recording(const std::string& call_id, std::optional<std::string> path) {
    return put_void(call_id, Recording{std::move(path)});
}
Result<bool> CallWriter::set_outcome(const std::string& call_id, models::CallOutcome outcome,
                                     std::optional<i18n::Phrase> reason) {
    return put_void(call_id, Outcome{outcome, std::move(reason)});
}
Result<bool> CallWriter::set_summary(const std::string& call_id, std::optional<std::string> summary,
                                     std::vector<models::ExtractedField> extracted) {
    return put_void(call_id, Summary{std::move(summary), std::move(extracted)});
}
Result<bool> CallWriter::set_webhook_status(const std::string& call_id, models::WebhookDelivery delivery) {
    return put_void(call_id, Webhook{std::move(delivery)});
}
Result<bool> CallWriter::set_stale_end(const std::string& call_id, std::int64_t ended_at,
                                       std::optional<std::string> recording) {
    return put_void(call_id, StaleEnd{ended_at, std::move(recording)});
}
Result<bool> CallWriter::close_stale(const std::string& call_id, std::uint32_t turns_lost) {
    return put_void(call_id, StaleClose{turns_lost});
}

// Runs the step at once on the caller's thread if nothing is queued, otherwise on the writer's
// thread after all that was queued before it. `bytes` is the caller's estimate of what the step
// holds in memory.
void CallWriter::then(const std::string& call_id, std::size_t bytes, std::function<void()> step) {
    Ran ran;
    (void)put(Entry{call_id, Step{std::move(step)}, kEntryCost + bytes}, ran);
}

bool CallWriter::keeps(const std::string& call_id) const {
    std::lock_guard lk(mu_);
    return per_call_.contains(call_id);
}

std::optional<db::calls::CallFinish> CallWriter::kept_end(const std::string& call_id) const {
    std::lock_guard lk(mu_);
    const auto it = kept_ends_.find(call_id);
    if (it == kept_ends_.end()) return std::nullopt;
    db::calls::CallFinish end = it->second.finish;
    // Adds the same notice that run() will add, so a reader already sees the error the row will
    // get.
    if (incomplete_.contains(call_id) && !end.error) end.error = not_all_saved().stored();
    return end;
}

// While an end waits in memory the stored row still says live; this lays the waiting end over it.
// A call with another status is left untouched, as its row already has an end.
void CallWriter::show_kept_end(models::Call& call) const {
    if (call.status != models::CallStatus::live) return;
    if (auto end = kept_end(call.id)) {
        apply_end(call, *end);
        return;
    }
    std::optional<KeptStale> stale;
    {
        std::lock_guard lk(mu_);
        // A StaleEnd alone changes nothing, since only the close ends the call. The record is
        // copied so that the rest runs without the lock.
        if (auto it = kept_stale_.find(call.id); it != kept_stale_.end() && it->second.closing) stale = it->second;
    }
    if (!stale) return;
    // As `set_stale_end` and `close_stale` will leave the row: what it has already is kept.
    if (stale->has_end) {
        // An end before the start is raised to the start: 4000 against a start of 5000 gives an
        // end at 5000 and a length of 0.
        call.ended_at = std::max(*stale->ended_at, call.started_at);
        call.duration_ms = *call.ended_at - call.started_at;
        call.recording_path = stale->recording;
    }
    call.status = models::CallStatus::error;
    // With no known end the call counts as ending where it began, so that it has an end and a
    // length at all.
    if (!call.ended_at) call.ended_at = call.started_at;
    if (!call.duration_ms) call.duration_ms = 0;
    if (!call.error) {
        call.error = stale->turns_lost > 0 ? closed_turns_not_saved(stale->turns_lost).str() : db::calls::app_closed().str();
    }
    if (!call.end_reason) call.end_reason = models::CallEndReason::with(models::EndReasonKind::app_stopped, std::nullopt);
}

std::size_t CallWriter::kept() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

std::size_t CallWriter::kept_bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

// ---- the unsaved-ends file ---------------------------------------------------------------------

store::Unsaved CallWriter::ends_locked() const {
    // Needs mu_ held. The result is a copy, which lets the file be written after the lock has been
    // released.
    store::Unsaved out;
    // In the order they were kept (the file keeps the first ones when they do not all fit); one
    // per call, without a walk of the queue, which the file is rewritten for at each kept line.
    std::vector<std::pair<std::uint64_t, const std::string*>> order;
    order.reserve(kept_ends_.size());
    for (const auto& [id, kept] : kept_ends_) order.emplace_back(kept.seq, &id);
    // The sequence numbers differ for each end, so the pointers beside them never decide the
    // order.
    std::sort(order.begin(), order.end());
    for (const auto& [seq, id] : order) {
        const auto n = per_call_.find(*id);
        // True when the end is the only write of its call still waiting and none was lost. One
        // waiting turn makes the count 2 and the call not whole.
        const bool whole = (n == per_call_.end() || n->second <= 1) && !incomplete_.contains(*id);
        const auto turns = kept_turns_.find(*id);
        out.ends.push_back(store::UnsavedEnd{*id, kept_ends_.at(*id).finish, whole,
                                             turns == kept_turns_.end() ? 0 : turns->second});
    }
    // Calls still live whose lines wait, and closes at start that carry an earlier run's count.
    for (const auto& [id, n] : kept_turns_) {
        // A call whose end waits already carries its turn count in `ends`.
        if (!kept_ends_.contains(id)) out.waiting.push_back(store::UnsavedTurns{id, n});
    }
    for (const auto& [id, stale] : kept_stale_) {
        // Skips a call already listed with its own waiting turns, so that it does not appear
        // twice.
        if (stale.closing && stale.turns_lost > 0 && !kept_turns_.contains(id)) {
            out.waiting.push_back(store::UnsavedTurns{id, stale.turns_lost});
        }
    }
    return out;
}

// Called from the writer's thread alone, without mu_, so a slow disk does not block callers. The
// file may take fewer ends than it is given; how many it took is logged.
void CallWriter::write_ends(const store::Unsaved& unsaved) {
    if (!ends_file_.usable()) return;
    auto written = ends_file_.write(unsaved.ends, unsaved.waiting);
    if (!written) {
        logger().warn("motor: sfârșiturile nesalvate ale apelurilor nu s-au putut copia în fișierul lor: {}",
                      written.error().message);
    } else if (*written < unsaved.ends.size()) {
        logger().warn("motor: fișierul sfârșiturilor nesalvate ține {} din {} apeluri", *written, unsaved.ends.size());
    }
}

// Takes back what keep_locked() noted, with mu_ held, for a write that was stored and for one
// refused for good. A StaleEnd changes nothing here: its record must last until the close behind
// it is through, or show_kept_end() would lose the end time.
void CallWriter::taken_locked(const Entry& done) {
    if (std::holds_alternative<End>(done.write)) {
        ends_dirty_ = true;
        kept_ends_.erase(done.call_id);
    } else if (std::holds_alternative<Turn>(done.write)) {
        ends_dirty_ = true;
        if (auto n = kept_turns_.find(done.call_id); n != kept_turns_.end() && --n->second == 0) kept_turns_.erase(n);
    } else if (const auto* close = std::get_if<StaleClose>(&done.write)) {
        if (close->turns_lost > 0) ends_dirty_ = true;
        kept_stale_.erase(done.call_id);
    }
}

void CallWriter::previous_ends_taken() {
    std::lock_guard lk(mu_);
    ends_held_ = false;
    // Has the file rewritten with the present state, which replaces the entries of the earlier
    // run.
    ends_dirty_ = true;
    wake_.notify_one();
}

// ---- the writer's thread ---------------------------------------------------------------------

void CallWriter::loop() {
    // Holds mu_ except where it is released on purpose. Branches that release it and then
    // `continue` start over from the top, because anything may have changed meanwhile.
    std::unique_lock lk(mu_);
    for (;;) {
        // Told once the engine is there to tell (a start on a full disk keeps writes before it),
        // unless the disk had room again meanwhile.
        if (notice_due_ && (ports_.full || queue_.empty())) {
            notice_due_ = false;
            // The queue emptied before anyone could be told, so the notice lapses and told_at_
            // stays as it was.
            if (queue_.empty()) continue;
            told_at_ = steady::now();
            // Copied, because set_ports() may replace the callback while the lock is released for
            // the call.
            auto full = ports_.full;
            lk.unlock();
            full();
            lk.lock();
            continue;
        }
        if (ends_dirty_ && !ends_held_) {
            // Cleared before the copy is taken: a change that comes in during the file write sets
            // it again and causes another write.
            ends_dirty_ = false;
            auto ends = ends_locked();
            lk.unlock();
            write_ends(ends);
            lk.lock();
            continue;
        }
        const auto now = steady::now();
        // The unsaved-ends file a start could not make is made as soon as there is room for it,
        // looked for as often as the database looks at the disk's room; what it is to hold then
        // is written into it at once.
        const bool file_waits = options_.unsaved_ends && !ends_file_.usable() && !stopping_;
        if (file_waits && now >= next_file_try_) {
            // Set before the try, so a failed one also waits a full interval instead of looping.
            next_file_try_ = now + options_.unsaved_ends_retry;
            lk.unlock();
            const bool made = ends_file_.try_again();
            lk.lock();
            if (made) {
                logger().info("motor: fișierul sfârșiturilor nesalvate a fost făcut acum că discul datelor are loc");
                ends_dirty_ = true;
            }
            continue;
        }
        if (queue_.empty()) {
            // With the queue empty there is nothing left to save, so a stop does not wait out its
            // grace.
            if (stopping_) break;
            if (file_waits) {
                wake_.wait_until(lk, next_file_try_);
            } else {
                // Sleeps without a limit; a kept write, new ports, previous_ends_taken() and
                // stop() are what wake it.
                wake_.wait(lk);
            }
            continue;
        }
        // Checked before each try, so a long queue cannot outlast the grace by more than the write
        // in progress. With a grace of zero nothing more is tried.
        if (stopping_ && stop_by_ && now >= *stop_by_) break;
        if (now < next_try_) {
            auto until = next_try_;
            // Wakes for whichever comes first: the next try, the end of the grace or the next try
            // at the file.
            if (stopping_ && stop_by_) until = std::min(until, *stop_by_);
            if (file_waits) until = std::min(until, next_file_try_);
            wake_.wait_until(lk, until);
            continue;
        }
        // The oldest write stays in the queue while it is written, so every later one (of its
        // call too) waits behind it; only this thread pops, and a deque's elements stay where
        // they are while others push behind them.
        Entry& entry = queue_.front();
        lk.unlock();
        Ran ran = run(entry);
        lk.lock();
        if (!ran.result && ran.storage) {
            // Still no room. Stopping: that was the last try.
            if (stopping_) break;
            // Doubles up to a ceiling: with a first pause of 1 s, set by put(), and a last of 30
            // s, the pauses run 1, 2, 4, 8, 16, 30, 30.
            pause_ = std::min(std::max(pause_ * 2, options_.first_retry), options_.last_retry);
            next_try_ = steady::now() + pause_;
            continue;
        }
        // The database refused the write itself, so trying again would only block those behind it.
        // It is given up and its call marked incomplete.
        if (!ran.result) {
            logger().error("motor: apelul {}: o scriere păstrată a fost refuzată de baza de date: {}", entry.call_id,
                           ran.result.error().message);
            incomplete_.insert(entry.call_id);
        } else {
            ++taken_;
        }
        // Moved out before the pop, which ends the life of what `entry` refers to; from here on
        // only `done` may be used.
        Entry done = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= done.bytes;
        taken_locked(done);
        // There is room again, so the rest of the queue follows without pauses.
        pause_ = options_.first_retry;
        next_try_ = steady::now();
        // That was the call's last waiting write. The callback runs without the lock, so it may
        // call back into the writer.
        if (auto n = per_call_.find(done.call_id); n != per_call_.end() && --n->second == 0) {
            per_call_.erase(n);
            auto caught_up = ports_.caught_up;
            lk.unlock();
            if (caught_up) caught_up(done.call_id);
            lk.lock();
        }
        // Looked at after the callback, which may itself have led to new writes being queued.
        if (queue_.empty()) {
            logger().info("motor: baza de date are iar loc pe disc: {} scrieri păstrate ale apelurilor au fost salvate",
                          taken_);
            if (dropped_ > 0) logger().warn("motor: {} scrieri ale apelurilor s-au pierdut cât discul a fost plin", dropped_);
        }
    }
    // The file says what is left, as it is now.
    if (!ends_held_) {
        auto ends = ends_locked();
        lk.unlock();
        write_ends(ends);
        lk.lock();
    }
}

// Gives the writer up to `grace` to empty the queue and returns how many writes are lost. A second
// call finds no thread and returns only the queue's size.
std::size_t CallWriter::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) return queue_.size();
        stopping_ = true;
        stop_by_ = steady::now() + grace;
        // Makes the next try due at once; otherwise a long pause could use up the whole grace.
        next_try_ = steady::now();
        wake_.notify_all();
    }
    // Joined without holding mu_, which the loop needs in order to finish.
    thread_.join();
    std::lock_guard lk(mu_);
    // Set only after the join, so writes that arrive during the last tries can still be queued;
    // later ones are refused by keep_locked().
    stopped_ = true;
    std::size_t lost = 0, ends = 0;
    for (const Entry& e : queue_) {
        // A step stores nothing itself, so it does not count as a lost write.
        if (std::holds_alternative<Step>(e.write)) continue;
        ++lost;
        if (std::holds_alternative<End>(e.write)) ++ends;
    }
    if (lost > 0) {
        logger().error("motor: la oprire, {} scrieri ale apelurilor nu au putut fi salvate (discul datelor e plin); "
                       "sfârșitul a {} apeluri rămâne pentru pornirea următoare",
                       lost, ends_file_.usable() ? ends : 0);
    }
    return lost;
}

}  // namespace vortell::engine
