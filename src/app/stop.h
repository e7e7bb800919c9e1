// The time limit of a stop: whatever still runs, a stop ends the process.
//
// A stop (SIGTERM, the tray's Quit, the window closed, the updater's restart) shuts the services
// down in order, each step bounded; but work that cannot be interrupted (a blocking call inside
// a command on the blocking pool, a lock another thread never lets go of) can hold the last
// steps, and joining such a thread would wait for ever. So once a stop is asked for, a
// `StopDeadline` watches the clock: at its limit it says in the log what was still running and
// ends the process without waiting for it (`end_process_now`).
//
// Why ending there loses and damages nothing stored:
//   the database   every change is a SQLite transaction in write-ahead-log mode: a transaction
//                  cut short has no commit frame and is not seen by the next open, a committed
//                  one is in the log (in the kernel's cache, which a process's end does not lose);
//   recordings     a call still live keeps its row "live"; the next start repairs the recording's
//                  header from the file's size and closes the call (engine/finish/stale_calls.h);
//   an import      its journal finishes (after the commit) or undoes (before it) at the next
//                  start (transfer/journal.h); an export writes a temporary file and renames it, so
//                  a cut export leaves no half backup under the chosen name;
//   the data folder's lock and socket   the kernel drops the lock with the process; the next
//                  start removes the stale socket before binding its own.
// The log is flushed before the end, and standard output and error as well.
//
// Why `_exit` and not `exit`: `exit` runs the static destructors and the atexit handlers (the
// leak checker of the sanitized build among them) while the abandoned threads still use what
// they destroy. `_exit` ends every thread at once and reports nothing more; the orderly path,
// where nothing is left running, still returns from `main` and is checked for leaks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace vortell::app {

class Dispatcher;

// A stop ends the process within this time of being asked for (the promise is 10 s; the rest is
// left for a starved machine to get the last log line out).
inline constexpr auto kStopLimit = std::chrono::seconds(8);

// Flushes the log and the standard streams, then ends the process with `status` at once, leaving
// every other thread where it is.
[[noreturn]] void end_process_now(int status);

class StopDeadline {
public:
    // `on_expiry` runs on the deadline's own thread when the limit passes before `disarm`; it must
    // end the process (it may log first).
    explicit StopDeadline(std::function<void()> on_expiry);
    // Disarms and joins.
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // Starts the clock; later calls keep the first deadline. Any thread.
    void arm(std::chrono::steady_clock::duration limit = kStopLimit);
    // The stop ended in time: the expiry will not run. Waits for the deadline's thread (which, if
    // the expiry is already running, never returns: the process ends there).
    void disarm();
    // The deadline once armed; `time_point::max()` before.
    std::chrono::steady_clock::time_point deadline() const;

private:
    std::function<void()> on_expiry_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();  // GUARDED_BY(mu_)
    bool disarmed_ = false;  // GUARDED_BY(mu_)
    std::thread watcher_;    // started by the first `arm`; GUARDED_BY(mu_)
};

// ---- the stop signals ----------------------------------------------------------------------------
//
// SIGINT and SIGTERM are caught from the first instruction of `main` on, before any thread
// exists, so that no moment of start-up ends the process by the signal. The handler only keeps
// the first signal's number and makes a pipe readable; start-up watches that pipe from the moment
// it can stop in order (the runtime's first turn), so a stop that came earlier is honoured then,
// and one that comes before the window's loop runs ends that loop as soon as it starts.
//
// Why a handler and not a blocked mask read through a signalfd: the mask is inherited by every
// program started from here (tool servers, the web view's processes, the browser, a restart),
// which would then never see SIGTERM; a caught signal goes back to its default at `exec`.
// A child between its fork and its exec still has the handler: a signal sent to it is its own,
// and ends it as it would have.

// Installs the handlers and makes the pipe. First thing in `main`; once.
void catch_stop_signals();
// The default handling back, for the process's modes that are no application (`vortell invoke`,
// the page reader, `--version`): they end by the signals as any program does. A signal caught
// meanwhile is raised again.
void release_stop_signals();
// The first stop signal caught (SIGINT or SIGTERM), or 0.
int first_stop_signal();
// The pipe's read end: readable from the first stop signal on, and never read, so it stays so.
// -1 when it could not be made (the signals then keep their default handling).
int stop_signal_fd();

// While one exists, a stop signal ends the process at once with status 0, and one caught before
// ends it as it is made: for the phases that hold nothing a stop must put in order but may wait
// (a second start's question to the running application and its message window, the wait for a
// command-line run's lock), which would otherwise hold a stop until they are done.
class StopEndsAtOnce {
public:
    StopEndsAtOnce();
    ~StopEndsAtOnce();
    StopEndsAtOnce(const StopEndsAtOnce&) = delete;
    StopEndsAtOnce& operator=(const StopEndsAtOnce&) = delete;
};

// The test mode's pause: with VORTELL_TEST_PAUSE_AT=<phase>, start-up writes
// "test: pauză la <phase>" on standard error when it reaches that phase and waits there until a
// stop signal has been caught, so a test stops the start at that very moment. The phases, in
// order: "start" (nothing done yet), "log" (the log open, no window), "runtime" (the window made,
// the runtime not started), "loop" ("pornire: gata" logged, the loop or the headless wait next).
void test_pause_at(std::string_view phase, bool test_mode);

// The test mode's stand-in for a command stuck for ever on the blocking pool (an open that never
// returns): "test_stuck_job" {"in_transaction": bool} takes a thread of the pool and never gives
// it back, never answering; with "in_transaction" it first writes the setting "test.stuck_job"
// inside a transaction it then holds open (the database lock with it). It logs
// "test: o lucrare blocată rulează" once it holds what it holds. Registered only in the test mode.
Result<void> register_stuck_job_command(Dispatcher& dispatcher);

}  // namespace vortell::app
