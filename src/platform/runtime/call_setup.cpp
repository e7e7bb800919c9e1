#include "platform/runtime/call_setup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <pthread.h>

#include <boost/asio/post.hpp>

#include "platform/runtime/thread_priority.h"

namespace vortell::runtime {

boost::asio::thread_pool& call_setup_pool() {
    // Never destroyed: a call's set-up may still run on it while the process exits.
    static boost::asio::thread_pool* const pool = [] {
        const unsigned threads = std::clamp(usable_cpus(), 2u, 4u);
        auto* p = new boost::asio::thread_pool(threads);
        // Each thread names itself: one job per thread, each held until all have arrived.
        struct Gate {
            std::mutex mu;
            std::condition_variable cv;
            unsigned arrived = 0;  // GUARDED_BY(mu)
        };
        auto gate = std::make_shared<Gate>();
        for (unsigned i = 0; i < threads; ++i) {
            boost::asio::post(*p, [gate, threads] {
                ::pthread_setname_np(::pthread_self(), "vortell-setup");
                std::unique_lock lock(gate->mu);
                if (++gate->arrived == threads) gate->cv.notify_all();
                gate->cv.wait_for(lock, std::chrono::seconds(1), [&] { return gate->arrived >= threads; });
            });
        }
        return p;
    }();
    return *pool;
}

}  // namespace vortell::runtime
