// The test-mode base-address overrides of the outside services: the browser tests and the
// real-call test point the application's clients at small fake services on this machine.
//
//   VORTELL_TEST_PROVIDER_BASE=openai=http://127.0.0.1:4010,deepgram=http://127.0.0.1:4011
//
// The variable is read once at start-up (`load_from_environment`), and only counts when the
// application runs in its test mode (VORTELL_TEST_BRIDGE=1). Each pair names a provider id of the
// catalogue, or one of the few further service names listed in test_bases.cpp (`kExtraNames`),
// and an http(s) address on the loopback (127.0.0.0/8, localhost, [::1]). Anything else is
// ignored with a warning in the log: an override can never send a key to another machine, and
// nothing outside the test mode (settings, imported files) ever fills one.
//
// Clients do not read this table themselves: the provider registry copies it into every provider
// environment (`ProviderEnv::base_url`), and other areas ask `lookup` with their service's name.
// Safe from any thread; installing happens before the first command runs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::test_bases {

inline constexpr std::string_view kVariable = "VORTELL_TEST_PROVIDER_BASE";

using Map = std::map<std::string, std::string, std::less<>>;

struct Parsed {
    Map bases;                          // name -> address, exactly as given
    std::vector<std::string> warnings;  // Romanian log lines, one per ignored thing
};

// Whether `name` may take an override: a catalogue provider id or one of the extra names.
bool known_name(std::string_view name);

// Whether `url` is an http or https address whose host is on the loopback (127.0.0.0/8,
// "localhost", "[::1]"), with an optional port, no user part and no blanks or control bytes.
bool is_loopback_url(std::string_view url);

// The overrides of the variable's value. Outside the test mode (or without the variable) the
// table is empty; a set variable is then one warning. Pairs are split at ",", name and address at
// the first "=", both trimmed of blanks; an empty pair is skipped silently, a later pair for the
// same name replaces an earlier one.
Parsed parse(std::optional<std::string_view> value, bool test_mode);

// Reads VORTELL_TEST_BRIDGE and the variable, logs the warnings (area "test") and the overrides
// taken, installs the table and returns it.
Map load_from_environment();

// Replaces the installed table (start-up; tests put back an empty one).
void install(Map bases);
// A copy of the installed table.
Map installed();
// The override installed for `name`.
std::optional<std::string> lookup(std::string_view name);

}  // namespace vortell::test_bases
