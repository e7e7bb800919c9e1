/*
 * Works out what a call's instant looks like in its local time zone and words it in one of four
 * languages. set_now and set_thresholds fill the record; the other methods store nothing and
 * compute afresh from at_ms, offset_min and the thresholds, so their results agree as long as the
 * record is not changed between them. The local day count feeds date and weekday, the local minute
 * feeds clock time, greeting and part of the day, and prompt_line and clock put these together.
 */
#include "engine/prompt/prompt_vars.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"

namespace vortell::engine::prompt_vars {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::uint32_t kDayStart = 300;  // 05:00: before it, it is still night

using Names7 = std::array<std::string_view, 7>;
using Names12 = std::array<std::string_view, 12>;

// Rows follow text_lang (Romanian, English, Italian, Spanish) and columns follow local_weekday,
// Monday first; kMonths has the same rows.
constexpr std::array<Names7, 4> kWeekdays = {{
    {"luni", "marți", "miercuri", "joi", "vineri", "sâmbătă", "duminică"},
    {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"},
    {"lunedì", "martedì", "mercoledì", "giovedì", "venerdì", "sabato", "domenica"},
    {"lunes", "martes", "miércoles", "jueves", "viernes", "sábado", "domingo"},
}};

constexpr std::array<Names12, 4> kMonths = {{
    {"ianuarie", "februarie", "martie", "aprilie", "mai", "iunie", "iulie", "august", "septembrie", "octombrie",
     "noiembrie", "decembrie"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre", "ottobre",
     "novembre", "dicembre"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre",
     "diciembre"},
}};

// Weekday, date, clock time, zone, part of the day, greeting.
constexpr i18n::Text kPromptLine{
    "Data și ora locală: {}, {}, ora {} ({}); momentul zilei: {} — salutul potrivit acum este „{}”.\n",
    "Local date and time: {}, {}, {} ({}); time of day: {} — the fitting greeting is \"{}\".\n",
    "Data e ora locali: {} {}, ore {} ({}); momento della giornata: {} — il saluto adatto ora è «{}».\n",
    "Fecha y hora locales: {}, {}, a las {} ({}); momento del día: {} — el saludo adecuado ahora es «{}».\n"};

// Rounds towards minus infinity, where / rounds towards zero, so instants before 1970 fall on the
// right day: -1 ms gives day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's civil_from_days).
Civil civil_from_days(std::int64_t z) {
    // Moves the origin to 1 March of year 0, so that a leap day is the last day of its year.
    // 1970-01-01 becomes 719468: era 4, day 135080 of it, year 1969 counted from March, day 306 of
    // that year, hence 1 January.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 1969 above becomes 1970.
    return {m <= 2 ? y + 1 : y, m, d};
}

// The part of the day by the thresholds, tested in this order: morning, day, the rest.
enum class Span { morning, day, rest };

Span span_of(std::uint32_t m, std::uint32_t morning_until, std::uint32_t day_until) {
    if (m >= kDayStart && m < morning_until) return Span::morning;
    // With morning_until before 05:00 there is no morning and the day starts at 05:00; without the
    // max, minutes of the night would count as day.
    if (m >= std::max(kDayStart, morning_until) && m < day_until) return Span::day;
    return Span::rest;
}

// Spanish: 0 mañana, 1 tarde, 2 noche.
std::size_t spanish_part(std::uint32_t m, Span span) {
    if (span == Span::morning || (span == Span::day && m < 840)) return 0;
    // With day_until at 18:00, 19:00 lies in the rest yet still gives tarde, up to 21:00. With
    // day_until at 22:30, 21:40 is still day and gives tarde too.
    if (span == Span::day || (m >= kDayStart && m < 1260)) return 1;
    return 2;
}

std::optional<std::uint32_t> read_unsigned(std::string_view s) {
    s = util::trim(s);
    // std::from_chars takes no plus sign, so one is removed; a minus sign fails there for an
    // unsigned type.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow shows in ec; the end check turns away trailing text, so “9:05:00” does not read as
    // a time.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint32_t> parse_hm(std::string_view text) {
    text = util::trim(text);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto h = read_unsigned(text.substr(0, colon));
    const auto m = read_unsigned(text.substr(colon + 1));
    // Bounding the hours here also keeps the product below from overflowing.
    if (!h || !m || *h > 24 || *m > 59) return std::nullopt;
    const std::uint32_t total = *h * 60 + *m;
    if (total > 1440) return std::nullopt;
    return total;
}

std::string format_hm(std::uint32_t minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

void CallVars::set_now(std::int64_t instant_ms, const timezone::Effective& zone_now) {
    at_ms = instant_ms;
    zone = zone_now.name;
    // Zones change their offset with summer time, so the offset belongs to this instant and the
    // two are set together.
    offset_min = zone_now.offset_min(instant_ms);
}

void CallVars::set_thresholds(std::string_view morning_text, std::string_view day_text) {
    // A text that does not read puts the default back, whatever was set before.
    morning_until = parse_hm(morning_text).value_or(kDefaultMorningUntil);
    day_until = parse_hm(day_text).value_or(kDefaultDayUntil);
}

std::uint8_t CallVars::text_lang() const {
    const auto i = models::core_language_index(lang);
    return i > 3 ? 0 : i;
}

namespace {
// 22:00 UTC on day 0 (79,200,000 ms) with an offset of 120 minutes gives 86,400,000 ms, which is
// minute 0 of day 1.
std::int64_t local_ms(const CallVars& v) { return v.at_ms + static_cast<std::int64_t>(v.offset_min) * 60'000; }
std::int64_t local_days(const CallVars& v) { return floor_div(local_ms(v), kMsPerDay); }
}  // namespace

std::uint32_t CallVars::local_minute() const {
    const std::int64_t in_day = local_ms(*this) - local_days(*this) * kMsPerDay;
    return static_cast<std::uint32_t>(in_day / 60'000);
}

// The remainder of a negative day count can be negative, hence the + 7: day -1 gives (-1 + 7 + 3)
// % 7 = 2, a Wednesday.
std::uint32_t CallVars::local_weekday() const {
    // 1970-01-01 was a Thursday (3, counting from Monday).
    return static_cast<std::uint32_t>((local_days(*this) % 7 + 7 + 3) % 7);
}

std::string CallVars::greeting() const {
    const auto m = local_minute();
    const auto span = span_of(m, morning_until, day_until);
    const auto lang_i = text_lang();
    if (lang_i == 3) return std::string(models::kClockGreetings[spanish_part(m, span)].in(3));
    // Evening and night share row 2 here, while moment() tells them apart.
    const std::size_t row = span == Span::morning ? 0 : span == Span::day ? 1 : 2;
    return std::string(models::kClockGreetings[row].in(lang_i));
}

std::string CallVars::moment() const {
    const auto m = local_minute();
    const auto span = span_of(m, morning_until, day_until);
    const auto lang_i = text_lang();
    const auto words = models::clock_moments(lang_i);
    if (lang_i == 3) return std::string(words[spanish_part(m, span)]);
    std::size_t i = 3;  // night, 22:00 to 04:59
    if (span == Span::morning) i = 0;
    else if (span == Span::day) i = 1;
    else if (m >= kDayStart && m < 1320) i = 2;
    return std::string(words[i]);
}

std::string CallVars::date() const {
    const auto c = civil_from_days(local_days(*this));
    const auto lang_i = text_lang();
    const auto month = kMonths[lang_i][c.month - 1];
    switch (lang_i) {
        case 1: return fmt::format("{} {}, {}", month, c.day, c.year);
        case 3: return fmt::format("{} de {} de {}", c.day, month, c.year);
        default: return fmt::format("{} {} {}", c.day, month, c.year);
    }
}

std::string CallVars::weekday() const { return std::string(kWeekdays[text_lang()][local_weekday()]); }

std::string CallVars::clock_time() const { return format_hm(local_minute()); }

std::string CallVars::prompt_line() const {
    // A run-time format string is checked only as it is used, so a translation with more
    // placeholders than arguments would throw here.
    return fmt::format(fmt::runtime(kPromptLine.in(text_lang())), weekday(), date(), clock_time(), zone, moment(),
                       greeting());
}

// The date is in digits, year first, whatever the language, while greeting and moment follow lang.
// The thresholds are written as used, so a default shows where the agent's text did not read.
models::CallClock CallVars::clock(timezone::TzSource source) const {
    const auto c = civil_from_days(local_days(*this));
    return models::CallClock{
        .local_time = clock_time(),
        .local_date = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day),
        .timezone = zone,
        .source = source,
        .morning_until = format_hm(morning_until),
        .day_until = format_hm(day_until),
        .greeting = greeting(),
        .moment = moment(),
    };
}

}  // namespace vortell::engine::prompt_vars
