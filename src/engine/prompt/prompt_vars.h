// The facts of one call from which the agent's texts are filled in (`CallVars`), and what is
// computed from them: the greeting and the word for the part of the day, the long local date, the
// clock time, the one-line statement of the local date and time that the system prompt carries,
// and the caller-local clock stored with the call.
//
// Local time is the call's instant (UTC) plus the offset of the effective time zone at that
// instant, so a zone east or west of UTC moves the date, weekday and greeting with it. The
// greeting follows two per-agent thresholds: morning from 05:00 until `morning_until`, day from
// there (or from 05:00) until `day_until`, evening and night afterwards; Spanish splits the day
// into three parts of its own (mañana, tarde, noche).
//
// Texts come in the variables' language (`lang`; "auto" reads as Romanian). Pure computations on
// an owned record; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/timezone.h"
#include "models/call_measurements.h"
#include "models/language_profile.h"

namespace vortell::engine::prompt_vars {

// Greeting thresholds used when the agent's settings do not read as a time [min after midnight].
inline constexpr std::uint32_t kDefaultMorningUntil = 600;  // 10:00
inline constexpr std::uint32_t kDefaultDayUntil = 1080;     // 18:00

// A time of day "H:MM" or "HH:MM" as minutes after midnight. The text is trimmed and split at its
// first ":"; both parts are trimmed and must be unsigned decimal numbers (an optional leading
// "+"); hours at most 24, minutes at most 59, the total at most 1440. "9:05" gives 545, "24:00"
// 1440; "24:30", "18", "18:60", ":30" and "7h" give none.
std::optional<std::uint32_t> parse_hm(std::string_view text);

// A threshold as the clock shows it: two-digit hours and minutes, 1440 as "24:00".
std::string format_hm(std::uint32_t minutes);

struct CallVars {
    std::string agent_name;
    std::optional<std::string> caller_number;
    std::optional<std::string> called_number;
    std::optional<std::string> forwarded_number;  // the number the call was forwarded from
    std::optional<std::string> call_id;
    std::int64_t at_ms = 0;         // the call's instant [ms since the Unix epoch, UTC]
    std::string zone = "UTC";       // IANA name of the effective time zone
    std::int32_t offset_min = 0;    // the zone's offset from UTC at `at_ms` [min]
    std::uint32_t morning_until = kDefaultMorningUntil;  // [min after midnight]
    std::uint32_t day_until = kDefaultDayUntil;          // [min after midnight]
    models::AgentLanguage lang = models::AgentLanguage::ro_ro;

    // Sets the instant and the zone with its offset at that instant.
    void set_now(std::int64_t instant_ms, const timezone::Effective& zone_now);
    // Reads the agent's thresholds with `parse_hm`, the defaults where a text does not read.
    void set_thresholds(std::string_view morning_text, std::string_view day_text);

    // The text language: 0 Romanian, 1 English, 2 Italian, 3 Spanish ("auto" is 0).
    std::uint8_t text_lang() const;
    // Local minute of the day (0..1439) and weekday (0 Monday .. 6 Sunday).
    std::uint32_t local_minute() const;
    std::uint32_t local_weekday() const;

    std::string greeting() const;   // "Bună dimineața", "Good afternoon", "Buenas noches", ...
    std::string moment() const;     // "dimineață", "day", "sera", "noche", ...
    std::string date() const;       // "21 noiembrie 2026", "November 21, 2026", "21 de noviembre de 2026"
    std::string weekday() const;    // "sâmbătă", "Saturday", ...
    std::string clock_time() const; // "09:05"
    // "Data și ora locală: sâmbătă, 21 noiembrie 2026, ora 09:05 (Europe/Bucharest); momentul
    // zilei: dimineață — salutul potrivit acum este „Bună dimineața”.\n" and its translations.
    std::string prompt_line() const;
    // The caller-local clock stored with the call.
    models::CallClock clock(timezone::TzSource source) const;
};

}  // namespace vortell::engine::prompt_vars
