// The engine's one door to the place lookup: the locality tool's answer, the locality index and
// the place names handed to speech recognition. Everything else in the engine goes through here,
// so the place lookup's own interface shows up in one file.
//
// `answer`, `warm_up()` and `hints` block while the locality index is built (a fifth of a second of
// one CPU in the test build, seconds on a busy machine): a call waits for the index through
// `index_ready` first, holding no thread, and runs them on the blocking pool or where its set-up
// runs only once it is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vortell::engine::places_link {

// "REZULTAT: ..." and what to say next, in Romanian.
std::string answer(std::string_view locality, std::optional<std::string_view> county, std::uint32_t attempt);
// Builds the locality index on this thread when it is not built yet.
void warm_up();
// Starts building it on `pool` (the prepare pool) and returns at once.
void warm_up(boost::asio::thread_pool& pool);
// Waits for it holding no thread, starting its build on `pool` (the prepare pool) when nobody has;
// false when the build failed or the wait was cancelled (logged).
boost::asio::awaitable<bool> index_ready(boost::asio::thread_pool& pool);
// The place names a text makes likely (the towns it names, those of the counties it names, then
// the largest towns), within `budget` characters counting ", " between names.
std::vector<std::string> hints(std::string_view text, std::size_t budget);

}  // namespace vortell::engine::places_link
