#include "platform/runtime/thread_priority.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include <pthread.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vortell::runtime {
namespace {

// sched_setattr's argument (glibc has no wrapper): the first version of the structure, which
// every kernel since 3.14 accepts.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime_ns;
    std::uint64_t deadline_ns;
    std::uint64_t period_ns;
};

// The slice a favoured thread asks for. The kernel's default is 0.7 ms times a factor growing
// with the CPU count (2.8 ms on eight); a waking thread with a shorter slice than the running one
// takes the CPU at once instead of waiting for the other's slice to end.
constexpr std::uint64_t kShortSliceNs = 200'000;

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

RealtimeBroker& broker() {
    static RealtimeBroker b;
    return b;
}

PriorityBroker& priority_broker() {
    static PriorityBroker b;
    return b;
}

}  // namespace

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

void set_realtime_broker(RealtimeBroker b) { broker() = std::move(b); }

void set_priority_broker(PriorityBroker b) { priority_broker() = std::move(b); }

std::expected<int, std::string> raise_this_thread(int nice) {
    const PriorityBroker& ask = priority_broker();
    if (!ask) return std::unexpected(std::string("niciun serviciu nu acordă prioritate"));
    return ask(this_thread_id(), nice);
}

namespace {

// The thread's real-time priority now, when its policy is real-time.
// Asked of the kernel (0 is the calling thread), not of the thread library, which may answer
// from what it set itself; the reset-on-fork flag the service adds is not part of the policy.
std::optional<int> realtime_priority() {
    const int policy = ::sched_getscheduler(0);
    if (policy < 0) return std::nullopt;
    const int base = policy & ~SCHED_RESET_ON_FORK;
    if (base != SCHED_RR && base != SCHED_FIFO) return std::nullopt;
    sched_param param{};
    if (::sched_getparam(0, &param) != 0) return std::nullopt;
    return param.sched_priority;
}

}  // namespace

Scheduling favour_this_thread_wakeups() {
    // The lowest real-time priority is enough to go ahead of every normal thread; the kernel
    // still keeps 5 % of each second for them, so a runaway thread cannot freeze the desktop.
    // Refused without the right to it, which is the usual case for a desktop user.
    constexpr int kPriority = 1;
    sched_param param{};
    param.sched_priority = kPriority;
    // Reset on fork, as RealtimeKit insists: a child program never inherits real time.
    if (::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
        return Scheduling{Scheduling::Kind::realtime, kPriority, {}};
    }
    Scheduling out;
    if (const RealtimeBroker& ask = broker()) {
        auto granted = ask(this_thread_id(), kPriority);
        if (granted && realtime_priority()) return Scheduling{Scheduling::Kind::realtime_broker, *granted, {}};
        out.refusal = granted ? std::string("prioritatea nu s-a schimbat") : granted.error();
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()));
    if (errno != 0) return out;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime_ns = kShortSliceNs;  // kernels before 6.12 ignore it for normal threads
    if (::syscall(SYS_sched_setattr, this_thread_id(), &attr, 0u) == 0) out.kind = Scheduling::Kind::short_slice;
    return out;
}

void lower_this_thread_priority(int nice) {
    nice = std::clamp(nice, 0, 19);
    const auto tid = static_cast<id_t>(this_thread_id());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && now >= nice) return;
    (void)::setpriority(PRIO_PROCESS, tid, nice);
}

}  // namespace vortell::runtime
