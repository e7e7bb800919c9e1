// Real-time scheduling from RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus,
// Debian's rtkit), for threads of a process that may not take it itself: the way PipeWire and
// PulseAudio get it for their audio threads on a desktop.
//
// RealtimeKit makes a thread of the asking process SCHED_RR (reset on fork) at a priority up to
// its MaxRealtimePriority, for a process whose RLIMIT_RTTIME is at most its RTTimeUSecMax: the
// kernel then stops a real-time thread that runs that long without sleeping, so a runaway thread
// cannot freeze the desktop. `make_realtime` reads those limits, lowers RLIMIT_RTTIME to the
// service's maximum (never raising it), asks for the thread at the priority given (lowered to the
// service's maximum) and answers the priority granted. A refusal changes nothing of the thread.
//
// Each call opens a connection of its own to the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set) and blocks for at most `timeout` per D-Bus call: ask once per
// thread, when it starts, not on a path that must not wait.
#pragma once

#include <chrono>

#include <sys/types.h>

#include "core/error.h"

namespace vortell::platform::rtkit {

Result<int> make_realtime(pid_t tid, int priority, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// RealtimeKit's high priority: thread `tid` of this process gets the nice value `nice` (raised to
// the service's MinNiceLevel when below it); the nice value granted.
Result<int> make_high_priority(pid_t tid, int nice, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Installs `make_realtime` and `make_high_priority` as the runtime's brokers
// (runtime/thread_priority.h): threads that may not take real time or a raised priority
// themselves ask RealtimeKit. Call at start-up, before they start.
void install();

}  // namespace vortell::platform::rtkit
