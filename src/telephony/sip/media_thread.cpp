#include "telephony/sip/media_thread.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "platform/runtime/thread_priority.h"

namespace vortell::telephony::sip {
namespace {

// Two threads, one per core of a two-core share: with every call on one thread, a call's send
// waits behind the other calls' packets at the 99th percentile (about 2 ms late at 200 calls).
// One when the process may use a single CPU only.
unsigned media_thread_count() { return runtime::usable_cpus() >= 2 ? 2u : 1u; }

// Which scheduling a media thread got: with real time its sends are late by well under a
// millisecond under load, without it by a few (a desktop user without RealtimeKit).
void log_scheduling(unsigned thread, const runtime::Scheduling& got) {
    static auto& log = log::get("telephony.sip");
    using Kind = runtime::Scheduling::Kind;
    switch (got.kind) {
        case Kind::realtime:
            log.info("sip: firul media {} rulează în timp real (SCHED_RR {})", thread, got.priority);
            break;
        case Kind::realtime_broker:
            log.info("sip: firul media {} rulează în timp real (SCHED_RR {}, acordat de RealtimeKit)", thread, got.priority);
            break;
        case Kind::short_slice:
        case Kind::unchanged:
            log.info("sip: firul media {} rulează fără timp real{}{} ({})", thread,
                     got.refusal.empty() ? "" : "; RealtimeKit: ", got.refusal,
                     got.kind == Kind::short_slice ? "cu felii scurte de timp" : "cu prioritatea obișnuită");
            break;
    }
}

}  // namespace

boost::asio::any_io_executor media_executor() {
    namespace asio = boost::asio;
    // Never destroyed: a call's socket may still be on them while the process exits.
    static const std::vector<asio::io_context*> contexts = [] {
        std::vector<asio::io_context*> out;
        for (unsigned i = 0; i < media_thread_count(); ++i) {
            auto* c = new asio::io_context();
            std::thread([c, i] {
                ::pthread_setname_np(::pthread_self(), "vortell-media");
                log_scheduling(i, runtime::favour_this_thread_wakeups());
                auto work = asio::make_work_guard(*c);
                c->run();
            }).detach();
            out.push_back(c);
        }
        return out;
    }();
    // Calls take the threads in turn.
    static std::atomic<unsigned> next{0};
    return contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]->get_executor();
}

}  // namespace vortell::telephony::sip
