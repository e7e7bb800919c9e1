/*
 * Forwards each call to the `places` library and, for the awaited index, reduces the result to a
 * yes or no.
 */
#include "engine/tools/places_link.h"

#include "engine/common/log_impl.h"
#include "places/blocking.h"
#include "places/hints.h"
#include "places/index.h"
#include "places/lookup.h"

namespace vortell::engine::places_link {

std::string answer(std::string_view locality, std::optional<std::string_view> county, std::uint32_t attempt) {
    return places::answer(locality, county, attempt);
}

void warm_up() { (void)places::index(); }

void warm_up(boost::asio::thread_pool& pool) { places::warm_up(pool); }

boost::asio::awaitable<bool> index_ready(boost::asio::thread_pool& pool) {
    auto built = co_await places::index_ready(pool);
    // A cancelled wait also returns false, but without a warning, since it doesn't mean that the
    // build itself failed.
    if (!built && built.error().code != runtime::Errc::cancelled) {
        session_logger().warn("localități: indexul nu s-a construit: {}", built.error().message);
    }
    co_return built.has_value();
}

std::vector<std::string> hints(std::string_view text, std::size_t budget) {
    return places::stt_place_hints(text, budget);
}

}  // namespace vortell::engine::places_link
