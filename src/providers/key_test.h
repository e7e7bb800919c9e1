// The provider key test: one cheap request that needs a valid key, reported in one line with how
// long it took and, where a model list was read, how many models there are. Run from the
// providers page and by the hourly health check; it never changes stored data.
//
// Every request sent here carries a limit of `kKeyTestLimit`; keys travel only in headers marked
// sensitive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "platform/runtime/clock.h"
#include "providers/registry.h"

namespace vortell::providers {

inline constexpr std::chrono::seconds kKeyTestLimit{15};

// The result of a passed check; a failed check is an AppError.
struct ProviderTestResult {
    std::uint32_t latency_ms = 0;  // the provider's own check, after the catalogue lookup
    std::string detail;            // UI language
    std::optional<std::uint32_t> models_count;
    bool operator==(const ProviderTestResult&) const = default;
};
constexpr auto json_record(const ProviderTestResult*) {
    using R = ProviderTestResult;
    return json::record<R>("ProviderTestResult", json::req("latency_ms", &R::latency_ms),
                           json::req("detail", &R::detail), json::opt("models_count", &R::models_count));
}

// Checks one provider: unknown id "not_found", coming soon "coming_soon" (before any request),
// else the provider's own check (table in key_test.cpp).
Task<ProviderTestResult> test_provider(std::shared_ptr<const ProviderRegistry> registry, ProviderEnv env,
                                       std::string id, runtime::Clock& clock = runtime::system_clock());

}  // namespace vortell::providers
