// The provider key commands: the catalogue with the state of each key, and setting or deleting a
// key. Keys live only in the vault ("provider:{id}"); the front end sees their masked form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "core/catalog.h"
#include "models/provider_info.h"

namespace vortell::commands::providers {

// A pasted key without invisible characters anywhere, surrounding white space and surrounding
// quotes (" ' ` « » “ ” „), in that order, white space trimmed again last.
std::string clean_api_key(std::string_view pasted);

// The Azure Speech region as the client will use it (`providers::azure::clean_region`): trimmed,
// ASCII lower case; empty or absent gives "westeurope"; more than 40 bytes or anything but ASCII
// letters and digits is invalid_input. Checked on saving so a region that could never be used
// is not stored.
Result<std::string> clean_region(std::optional<std::string_view> region);

Result<models::ProviderInfo> info(app::AppState& state, const catalog::ProviderSpec& spec,
                                  const std::map<std::string, std::uint32_t>& usage);
Result<std::vector<models::ProviderInfo>> list(app::AppState& state);
Result<models::ProviderInfo> set_key(app::AppState& state, std::string_view id, std::string_view key,
                                     std::optional<std::string_view> region);
Result<models::ProviderInfo> delete_key(app::AppState& state, std::string_view id);

}  // namespace vortell::commands::providers
