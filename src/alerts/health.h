// The hourly health check: finds problems before a call runs into them.
//
// A pass, once an hour from pass start to pass start (the first 120 s after start-up):
//   run_once        every cloud provider an active agent's stages (and their fallbacks) use is
//                   tested once; a failure is a Health alert; Health entries of the throttle that
//                   this pass did not raise again are cleared (a relapse then alerts at once).
//                   Skipped while no alert channel is configured.
//   telephony_once  each connected carrier account (Twilio, Telnyx, Zadarma) is checked; a
//                   refusal for credit or key is a Health alert; an account that answers gets its
//                   numbers in error repaired ("data:changed" for numbers when any was) and its
//                   balance read: below 5.0 is a Balance alert; when every balance read is fine,
//                   the Balance entries go. A failed account check asks for a retry of this part
//                   alone after 60, 120, 240, 480 s, then every 900 s, while before the next pass.
//
// Threads: one task on the runtime; requests one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "alerts/service.h"
#include "core/error.h"
#include "db/db.h"
#include "models/stage.h"

namespace vortell::alerts::health {

struct HealthEnv {
    std::shared_ptr<Service> alerts;
    // One cheap authenticated request to a provider for a stage.
    std::function<boost::asio::awaitable<Result<void>>(std::string id, models::PipelineStage stage)> test_provider;
    // Re-points the carrier's numbers in error; how many were repaired.
    std::function<boost::asio::awaitable<std::uint64_t>(std::string carrier)> repair_numbers;
    // "data:changed" for the numbers.
    std::function<void()> numbers_changed;
};

inline constexpr std::chrono::seconds kFirstPass{120};
inline constexpr std::chrono::seconds kPeriod{3600};
inline constexpr double kLowBalance = 5.0;

// Distinct provider ids with the stage they were first met in, from the active agents (oldest
// first): stt, its fallback, llm, its fallback, tts, its fallback; local stages, blank ids,
// "rime" and "sarvam" left out. A database error gives none.
std::vector<std::pair<std::string, models::PipelineStage>> providers_in_use(db::Db& db);

boost::asio::awaitable<void> run_once(const HealthEnv& env);
// True when an account check failed (a retry is wanted).
boost::asio::awaitable<bool> telephony_once(const HealthEnv& env);
// The pause before account retry `n` (0-based): 60 s × 2^min(n, 4), at most 900 s.
std::chrono::seconds retry_pause(std::uint32_t n);

// Starts the loop on `ex`; it runs until the process ends.
void spawn_loop(HealthEnv env, boost::asio::any_io_executor ex);

}  // namespace vortell::alerts::health
