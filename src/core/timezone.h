// The one effective time zone of the application: opening hours, the caller's local clock, the
// dates of previews and the day boundaries of statistics are all computed in it.
//
// The user's setting `timezone` is "auto" (follow the computer) or an IANA zone name. The
// effective zone is resolved at every use, with fallbacks (the computer's zone, then UTC), so a
// change of the computer's zone takes effect at the next call. Nothing here fails: every
// problem ends in a usable zone and a warning in the log. Zone rules come from the system's
// IANA database (/usr/share/zoneinfo).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "core/json.h"

namespace vortell::timezone {

// Where the effective zone came from. JSON: "auto", "chosen", "fallback".
enum class TzSource {
    automatic,  // the computer's zone (setting "auto", empty or unknown)
    chosen,     // the zone named in the setting
    fallback,   // neither gave a usable zone: UTC
};
VORTELL_JSON_ENUM(TzSource, "auto", "chosen", "fallback")

// The answer of `settings_timezone_info`.
struct TimezoneInfo {
    std::optional<std::string> system;  // the computer's zone when it is a zone of the database
    std::string effective;              // IANA name of the effective zone ("UTC" for the fallback)
    TzSource source = TzSource::fallback;
    std::vector<std::string> zones;     // as `zones()` gives them
    bool operator==(const TimezoneInfo&) const = default;
};
constexpr auto json_record(const TimezoneInfo*) {
    return json::record<TimezoneInfo>(
        "TimezoneInfo", json::opt("system", &TimezoneInfo::system),
        json::req("effective", &TimezoneInfo::effective), json::req("source", &TimezoneInfo::source),
        json::req("zones", &TimezoneInfo::zones));
}

// A resolved zone. `zone` points into the process-wide database and stays valid for the
// process's lifetime; it is null only when the database itself cannot be read, and then the
// zone is UTC (`name` "UTC"). Convert through the members, which handle that case.
struct Effective {
    std::string name;
    TzSource source = TzSource::fallback;
    const date::time_zone* zone = nullptr;

    // Offset from UTC at an instant [min], as `util::format_local_datetime` takes it.
    std::int32_t offset_min(std::int64_t at_ms) const;
    // The local wall-clock time of an instant.
    date::local_time<std::chrono::milliseconds> to_local(std::int64_t at_ms) const;
};

// Stores the `timezone` setting, trimmed; called whenever the settings are loaded or stored.
// Empty (the state before the first load) counts as "auto".
void set_setting(std::string_view setting);
// The stored setting as it is now.
std::string setting();

// The computer's zone name: the TZ environment variable (a leading ':' stripped; a path under a
// zoneinfo folder gives the name after it), else the target of the /etc/localtime link under a
// zoneinfo folder, else the first line of /etc/timezone. Absent (with a warning in the log)
// when none of them gives a name. The name is not checked against the database here.
std::optional<std::string> system();

// Where `system` looks; tests point it at their own files.
struct SystemSources {
    std::optional<std::string> tz_env;  // the value of TZ, absent when unset
    std::filesystem::path localtime = "/etc/localtime";
    std::filesystem::path timezone_file = "/etc/timezone";
};
std::optional<std::string> system_from(const SystemSources& sources);

// The effective zone for a setting and the computer's zone; logs a warning for an unknown
// setting and for a computer's zone that is unknown or absent.
Effective resolve(std::string_view setting, const std::optional<std::string>& system_zone);

// `resolve` of the stored setting and the computer's zone as they are now (nothing cached).
Effective effective();

// Whether a name is a zone of the database, spelled exactly as there.
bool is_zone(std::string_view name);

// The selectable names, sorted by byte order: the database names under Africa, America,
// Antarctica, Arctic, Asia, Atlantic, Australia, Europe, Indian and Pacific, plus "UTC".
std::vector<std::string> zones();

// The effective zone, the computer's zone (read again; null unless a zone of the database) and
// the selectable zones.
TimezoneInfo info();

}  // namespace vortell::timezone
