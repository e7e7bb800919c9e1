/*
 * Runs place lookups on a thread pool so that coroutines can await them, and starts, awaits or
 * probes the shared index.
 */
#include "places/blocking.h"

#include "places/lookup.h"
#include "places/index_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::places {

// The texts are taken by value so that the coroutine owns them while it is suspended.
boost::asio::awaitable<runtime::Outcome<std::string>> answer_on(boost::asio::thread_pool& pool,
                                                                std::string localitate,
                                                                std::optional<std::string> judet,
                                                                unsigned attempt) {
    // Named before the co_await: g++ 12 destroys a capturing lambda made inside one twice.
    auto work = [localitate = std::move(localitate), judet = std::move(judet), attempt] {
        // The view borrows from the captured string, which outlives this call.
        return answer(localitate, judet ? std::optional<std::string_view>(*judet) : std::nullopt,
                      attempt);
    };
    auto text = co_await runtime::spawn_blocking(pool, std::move(work));
    co_return text;
}

void warm_up(boost::asio::thread_pool& pool) { shared_index().start(pool); }

boost::asio::awaitable<runtime::Outcome<void>> index_ready(boost::asio::thread_pool& pool) {
    auto built = co_await shared_index().wait(pool);
    // Only the error is passed on; on success the built value is dropped, leaving plain readiness.
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return runtime::Outcome<void>{};
}

// Only looks: unlike the two functions above, it takes no pool and awaits nothing.
bool index_built() { return shared_index().if_made() != nullptr; }

}  // namespace vortell::places
