// Scheduling of the process's own threads, without privileges.
//
// Call audio is sent on a 20 ms clock by one thread that sleeps most of the time; the runtime's
// workers and the blocking pool share the same cores and can run for milliseconds at a stretch
// (a speech detector window, a database write). When they all want the CPU, the kernel's default
// choice makes the waking media thread wait up to a whole time slice, and the caller hears it as
// jitter. An unprivileged process cannot raise a thread above the others, but it can lower the
// threads no call waits for and ask for short time slices, which is what these do. Each is best effort: a refusal
// (an old kernel, a sandbox) leaves the thread as it was, quietly.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <sys/types.h>

namespace vortell::runtime {

// A system service that grants real-time scheduling to a thread of this process when the process
// may not take it itself (RealtimeKit on Linux desktops, platform/rtkit): asked for thread `tid`
// at `priority`, it answers the priority granted or why it refused. It may block briefly.
using RealtimeBroker = std::function<std::expected<int, std::string>(pid_t tid, int priority)>;
// Installed once at start-up, before the threads that ask for it start; none: no such service.
void set_realtime_broker(RealtimeBroker broker);

// The same service raising a thread of this process to a nice value below 0 (RealtimeKit's high
// priority): asked for thread `tid` at `nice`, it answers the nice value granted or why it refused.
using PriorityBroker = std::function<std::expected<int, std::string>(pid_t tid, int nice)>;
void set_priority_broker(PriorityBroker broker);

// For a thread whose work every call waits for, all through the call (the frame clock's lanes,
// the runtime's workers that run the sessions), or now and then (the blocking pool: a call's
// tools): the broker (when one is installed) is asked for `nice` (0 or below), so that other
// programs' busy threads on the same CPUs do not take its time.
// The nice value granted, or the refusal (the thread stays as it was). It may block briefly.
std::expected<int, std::string> raise_this_thread(int nice);

// What `favour_this_thread_wakeups` got for the thread.
struct Scheduling {
    enum class Kind { realtime, realtime_broker, short_slice, unchanged };
    Kind kind = Kind::unchanged;
    int priority = 0;    // the real-time priority, for the first two
    std::string refusal;  // why the broker refused, when it was asked and did
};

// The CPUs this process may run on: its affinity (taskset, a container's cpuset), which
// `std::thread::hardware_concurrency` does not count; the machine's count when the affinity
// cannot be read. At least 1. Threads beyond it never run at once, they only take turns.
unsigned usable_cpus();

// For a thread that must wake on time (the calls' media threads). With the right to real-time
// scheduling (RLIMIT_RTPRIO above 0 or CAP_SYS_NICE), the thread gets the lowest real-time
// priority, round-robin. Without it, the broker (when one is installed) is asked for the same;
// a refusal leaves the thread as it was. Otherwise the thread keeps its normal priority but asks
// for a short time slice (Linux 6.12 and later), so a waking media thread goes ahead of a thread
// in the middle of a long slice. None of these spins: the thread still sleeps between its
// wake-ups. A new thread inherits the nice value of the thread that starts it and an
// unprivileged thread cannot lower its own, so start such a thread from one at normal priority
// (the start-up thread), not from the runtime's.
Scheduling favour_this_thread_wakeups();

// For a thread whose work may wait (the blocking pool): its nice value goes to `nice` (0 to 19;
// only raised, never lowered), so a thread favoured as above wins the CPU against it. Against
// other processes it weighs less too: never for a thread that a call's frames or its start wait
// for. A thread it starts inherits the lowered value.
void lower_this_thread_priority(int nice);

// The nice values the runtime gives its threads, by one rule: no thread that a call's frames
// pass through, or that holds a lock they take, and none that a call's start runs on, runs below
// an ordinary program. The frame clock's lanes (and their watchdog and wake-up relay) run at the
// start-up thread's priority, and their jobs wait for no other thread (frame_clock.h); the
// runtime's workers run every call's session, which the lanes' nudges wake, and hold the locks
// those wake-ups take (a session's inbox, the runtime's own). A worker below normal priority lost
// its CPU to every busy program beside it (two busy loops per CPU leave a worker at nice 5 a
// seventh of a CPU: one ran 104 ms and waited 1.1 s for a CPU), and with it its sessions and
// every wake-up behind its locks. So the workers keep the start-up thread's priority; the media
// threads still go first on their wake-ups (short slices, or real time where allowed:
// `favour_this_thread_wakeups`). A call's start (its routing decision, its session's making, its
// recognition hints) runs on threads of its own at the workers' priority (call_setup.h): at the
// blocking pool's, two busy loops per CPU made the first call after a start ring 15-17 s before
// its session was made, 21-27 s with three. So does the long work a call waits for (the locality
// index, the speech model's check and load), on the prepare pool (prepared.h), apart from the
// set-up threads so that no call's start waits behind another call's. Only the blocking pool,
// whose work (database calls of the window's commands, model loads and indexing no call waits
// for, file work) neither a call's frames nor its start wait for, runs below normal, so a long
// load there never takes a CPU from a call. The database's one lock, which a call's start takes
// too, is never held at the pool's priority: a work of the pool runs under it on a thread of the
// database handle's own, at the start-up thread's priority, while the pool's thread waits
// (db/lock_holder.h).
inline constexpr int kWorkerNice = 0;
inline constexpr int kBlockingNice = 10;
static_assert(kWorkerNice <= 0, "the sessions never run below an ordinary program");
// What the runtime's workers and the frame clock's lanes ask the broker for (RealtimeKit allows
// down to -15; an audio server takes -11). The workers also run commands: a little less, still
// above every ordinary program, as the rule above asks.
inline constexpr int kRaisedWorkerNice = -5;
inline constexpr int kRaisedLaneNice = -10;
// What the blocking pool asks for once the calls' threads have been raised: a normal priority.
// A call's tools, its language switches and the cleaning of its caller's words run there, and the
// conversation waits for them; at `kBlockingNice` a busy program in the application's own session
// took nine tenths of every CPU it shared with the pool. Still below the sessions, so the pool's
// long work (model loads, indexing) never goes ahead of a call's frames. (A call's set-up runs at
// a normal priority whether or not the calls' threads are raised: call_setup.h.)
inline constexpr int kRaisedBlockingNice = 0;
static_assert(kRaisedWorkerNice < kRaisedBlockingNice && kRaisedBlockingNice < kBlockingNice,
              "the pool stays below the sessions it serves");
static_assert(kRaisedLaneNice <= kRaisedWorkerNice && kRaisedWorkerNice < 0, "the sessions stay above other programs");
// What the SIP signalling thread asks for: the lanes' own. Its work is short, and every call's
// answers, retransmissions and BYEs wait for it; left at a normal priority it waited for a CPU
// behind the calls' raised threads under load, and carriers resent their requests.
inline constexpr int kRaisedSignallingNice = kRaisedLaneNice;
static_assert(kRaisedSignallingNice <= kRaisedWorkerNice, "signalling never waits behind the sessions");

}  // namespace vortell::runtime
