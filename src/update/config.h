// Whether this build updates itself, and from where.
//
// The packaged configuration's "updater" entry holds "endpoints" (release feed addresses) and
// "pubkey" (Base64 of a minisign public-key text). Both come from build settings
// (-DVORTELL_UPDATE_FEED=https://... -DVORTELL_UPDATE_PUBKEY=...), empty by default: a build from
// source or a distribution package (which updates through its package manager) has no updater,
// and its screens say so. In the test mode only (VORTELL_TEST_BRIDGE=1), the feed may be pointed
// at a loopback https fake through VORTELL_TEST_PROVIDER_BASE ("update_feed=https://127.0.0.1:N/...")
// and the key replaced by VORTELL_TEST_UPDATE_PUBKEY.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vortell::update {

inline constexpr std::string_view kTestKeyVariable = "VORTELL_TEST_UPDATE_PUBKEY";

// True only when "endpoints" is an array with at least one text longer than 7 characters that
// begins with "https://", and "pubkey" is text that, trimmed, decodes as standard Base64 into
// UTF-8 text whose first line (without CR LF) is longer than 17 bytes and begins
// "untrusted comment:", followed by a LF and a second line that, trimmed, has at least 40
// characters. `updater` null or absent: false.
bool configured(const nlohmann::json* updater);
// `configured` of the packaged configuration's plug-in entry "updater" (none: false).
bool configured_in(const nlohmann::json& packaged);

// The packaged configuration of this build: {"version": ..., "plugins": {"updater": {...}}} with
// the build settings and, in the test mode, the overrides described above.
nlohmann::json packaged_configuration(std::string_view version);

// The first https feed address of a configured "updater" entry.
std::optional<std::string> feed_address(const nlohmann::json& updater);

// The packaging marker of this build (-DVORTELL_PACKAGE_KIND=deb|rpm|...; empty for a build that
// installs its own updates).
std::string_view package_kind();

}  // namespace vortell::update
